// ABreakManager: the breakpoints of a database's methods, saved in its design resources; the
// compiler's error list as the code editor reads it.
#include "language/syntax/editor/break_manager.h"

#include <algorithm>
#include <map>
#include <memory>

#include "language/runtime/code_descriptor.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/vstream.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"

namespace {

// One manager per database. The map is allocated once and never deleted, so it stays usable during
// static destruction.
std::map<VQ7Database*, std::unique_ptr<ABreakManager>>& Managers() {
  static auto* managers = new std::map<VQ7Database*, std::unique_ptr<ABreakManager>>();
  return *managers;
}

// The identifiers of every breakpoint come from one sequence; 0 means none and is never given.
int16_t sLastBreakId = 0;

// On overflow, the int16_t wraps to a negative value and restarts at 1, so 32767 is followed by 1.
int16_t NextBreakId() {
  if (++sLastBreakId <= 0) sLastBreakId = 1;
  return sLastBreakId;
}

// The stream form's version, and the most entries a list may claim.
constexpr int32_t kBreakListVersion = 1;
// The largest value an int16_t identifier can take.
constexpr int32_t kMaxBreaks = 32767;

// Installed with SetEditorCompilerErrors. It is not owned here.
IEditorCompilerErrors* sCompilerErrors = nullptr;

}  // namespace

// Each entry holds a retained descriptor, released here.
ABreakManager::~ABreakManager() {
  for (Break& entry : fBreaks) entry.descriptor->Release();
}

// The new manager is in the map before its saved list is read.
ABreakManager* ABreakManager::GetForDatabase(VQ7Database* database, bool create) {
  if (!database) return nullptr;
  auto& managers = Managers();
  auto it = managers.find(database);
  if (it != managers.end()) return it->second.get();
  if (!create) return nullptr;
  ABreakManager* manager = managers.emplace(database, std::make_unique<ABreakManager>(database)).first->second.get();
  manager->aLoadBreakList();
  return manager;
}

// Erasing destroys the manager and releases its descriptors. Any pointer GetForDatabase returned
// for this database is no longer valid.
void ABreakManager::ForgetDatabase(VQ7Database* database) { Managers().erase(database); }

// The duplicate check compares the line cut to 16 bits, the same way the line is stored. The
// descriptor is retained only once the breakpoint will be added.
int16_t ABreakManager::aAddSimpleBreak(VCodeDescriptor* descriptor, int32_t line, bool save) {
  if (!descriptor || !descriptor->Validate()) return 0;
  for (const Break& entry : fBreaks)
    if (entry.line == int16_t(line) && entry.descriptor->IsEqual(descriptor)) return 0;
  descriptor->Retain();
  int16_t id = NextBreakId();
  while (Find(id)) id = NextBreakId();  // the sequence wrapped onto one still in use
  fBreaks.push_back({id, descriptor, int16_t(line), false, save});
  if (save) aSaveBreakList();
  return id;
}

// The list is saved even when nothing was removed.
void ABreakManager::aRemoveBreak(VCodeDescriptor* descriptor, int32_t line) {
  if (!descriptor) return;
  std::erase_if(fBreaks, [&](Break& entry) {
    if (entry.line != int16_t(line) || !entry.descriptor->IsEqual(descriptor)) return false;
    entry.descriptor->Release();
    return true;
  });
  aSaveBreakList();
}

// The outputs are cleared even when descriptor is null. The reverse walk yields the newest entries
// first.
void ABreakManager::aGetBreaks(VCodeDescriptor* descriptor, std::vector<int32_t>& lines, std::vector<int32_t>& ids,
                               std::vector<bool>& flags) const {
  lines.clear();
  ids.clear();
  flags.clear();
  if (!descriptor) return;
  for (auto it = fBreaks.rbegin(); it != fBreaks.rend(); ++it) {
    const Break& entry = *it;
    if (!entry.saved || !entry.descriptor->IsEqual(descriptor)) continue;
    lines.push_back(entry.line);
    ids.push_back(entry.id);
    flags.push_back(entry.flag);
  }
}

const ABreakManager::Break* ABreakManager::Find(int16_t id) const {
  for (const Break& entry : fBreaks)
    if (entry.id == id) return &entry;
  return nullptr;
}

// Only the first entry with this id moves. Nothing is saved here: the caller saves.
bool ABreakManager::MoveBreak(int16_t id, int32_t line) {
  for (Break& entry : fBreaks) {
    if (entry.id != id) continue;
    if (entry.line == int16_t(line)) return false;
    entry.line = int16_t(line);
    return true;
  }
  return false;
}

// The count includes only saved entries. The error carried is that of the count or the last
// descriptor written. Once it is not VE_OK, the remaining entries are skipped.
kelp::VError ABreakManager::WriteBreaks(kelp::VStream* stream, const std::vector<Break>& breaks) {
  int32_t count = 0;
  for (const Break& entry : breaks) count += entry.saved ? 1 : 0;
  stream->PutLong(kBreakListVersion);
  kelp::VError error = stream->PutLong(count);
  for (const Break& entry : breaks) {
    if (!entry.saved || error != kelp::VE_OK) continue;
    stream->PutWord(entry.id);
    stream->PutWord(entry.line);
    stream->PutByte(entry.flag ? 1 : 0);
    error = VCodeDescriptor::WriteCodeDescToStream(stream, entry.descriptor);
  }
  return error;
}

// version starts at 0, so a failed read of it fails the version check. Entries are appended after
// what breaks already holds.
bool ABreakManager::ReadBreaks(kelp::VStream* stream, std::vector<Break>& breaks) {
  int32_t version = 0, count = 0;
  stream->GetLong(version);
  if (stream->GetLong(count) != kelp::VE_OK || version != kBreakListVersion || count < 0 || count > kMaxBreaks)
    return false;
  for (int32_t i = 0; i < count; ++i) {
    int16_t id = 0, line = 0;
    uint8_t flag = 0;
    stream->GetWord(id);
    stream->GetWord(line);
    // An identifier of 0 or less stops reading, since identifiers are always from 1 up.
    if (stream->GetByte(flag) != kelp::VE_OK || id <= 0) return false;
    VCodeDescriptor* descriptor = nullptr;
    if (VCodeDescriptor::ReadCodeDescFromStream(stream, 0, descriptor) != kelp::VE_OK || !descriptor) return false;
    // The breakpoints of a method deleted since they were saved go with it.
    if (!descriptor->Validate()) {
      descriptor->Release();
      continue;
    }
    breaks.push_back({id, descriptor, line, flag != 0, true});
  }
  return true;
}

// The save is counted even when there is no database or file to write to.
int16_t ABreakManager::aSaveBreakList() {
  ++fSaves;
  CPseudoResManager* resources = fDatabase ? fDatabase->GetResourceManager() : nullptr;
  if (!resources) return 0;
  CPseudoResContainer* container = resources->GetCurFile();
  if (!container) return 0;
  kelp::VMemoryStream stream;
  stream.OpenWriting();
  WriteBreaks(&stream, fBreaks);
  stream.CloseWriting(true);
  return container->AddResData(stream.GetDataPtr(), int32_t(stream.GetDataSize()), kBreakListResType,
                               kBreakListResID, nullptr, nullptr, true);
}

// A missing resource, or one whose blob cannot be read, adds nothing and answers 0.
int32_t ABreakManager::aLoadBreakList() {
  CPseudoResManager* resources = fDatabase ? fDatabase->GetResourceManager() : nullptr;
  CPseudoResContainer* container = resources ? resources->FindID(kBreakListResType, kBreakListResID) : nullptr;
  kelp::VBlobWithPtr blob;
  if (!container || container->GetResBlob(kBreakListResType, kBreakListResID, false, blob, nullptr) != 0) return 0;
  kelp::VConstPtrStream stream(blob.GetDataPtr(), blob.GetSize());
  stream.OpenReading();
  std::vector<Break> read;
  ReadBreaks(&stream, read);  // a damaged tail is left out: the breakpoints before it are kept
  stream.CloseReading();
  int32_t added = 0;
  for (Break& entry : read) {
    // A read entry is skipped if its identifier is taken, or if the same method already has a
    // breakpoint on its line. The reference of a skipped entry is released.
    const bool taken = std::any_of(fBreaks.begin(), fBreaks.end(), [&](const Break& held) {
      return held.id == entry.id || (held.line == entry.line && held.descriptor->IsEqual(entry.descriptor));
    });
    if (!taken) {
      // Raising the sequence to the largest identifier read makes new breakpoints get identifiers
      // after it.
      sLastBreakId = std::max(sLastBreakId, entry.id);
      fBreaks.push_back(entry);
      ++added;
    } else {
      entry.descriptor->Release();
    }
  }
  return added;
}

// Always answers 0 and edits nothing.
int32_t editBreak(ABreakManager*, int16_t) { return 0; }

IEditorCompilerErrors* GetEditorCompilerErrors() { return sCompilerErrors; }
void SetEditorCompilerErrors(IEditorCompilerErrors* errors) { sCompilerErrors = errors; }
