// The stored forms of a database's settings and the scoped settings writer.
#include "structure/database_settings.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "core/text/file_kinds.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vxml_bag.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "structure/user_lock.h"

namespace {

using kelp::VString;
using kelp::VValueBag;

// The lock option that waits for the design lock without showing anything.
constexpr kelp::uLONG kWaitForSettingsLock = 2;

}  // namespace

// ------------------------------------------------------------------------------------------------
// The settings resource

bool VDBSettingsDelegate::WritePreferences(CPseudoResContainer* container, const VValueBag& bag) {
  if (!container) return false;
  kelp::VMemoryStream stream;
  if (stream.OpenWriting() != kelp::VE_OK) return false;
  kelp::VError error = bag.WriteToStream(&stream);
  // The stream is closed before the write error is checked, so it is closed on failure as well.
  stream.CloseWriting(true);
  if (error != kelp::VE_OK) return false;
  // The resource adder reports success as 0.
  return container->AddResData(stream.GetDataPtr(), int32_t(stream.GetDataSize()), kDBSettingsResType,
                               kDBSettingsResID, nullptr, nullptr, true) == 0;
}

bool VDBSettingsDelegate::ReadPreferences(CPseudoResContainer* container, VValueBag& bag) {
  if (!container) return false;
  kelp::VBlobWithPtr data;
  // The lookup's own result is not checked; a missing resource shows up as empty data below.
  container->GetResBlob(kDBSettingsResType, kDBSettingsResID, false, data, nullptr);
  if (data.GetSize() == 0) {
    // No data means no stored settings: an empty bag, reported as success.
    bag.Clear();
    return true;
  }
  kelp::VConstPtrStream stream(data.GetDataPtr(), data.GetSize());
  if (stream.OpenReading() != kelp::VE_OK) return false;
  kelp::VError error = bag.ReadFromStream(&stream);
  stream.CloseReading();
  return error == kelp::VE_OK;
}

// ------------------------------------------------------------------------------------------------
// Settings files

VString GetSettingsFileName() { return VString("settings.") + VString(std::u16string_view(kQ7SettingsExtension)); }

bool ReadSettingsFile(const kelp::VFilePath& path, VValueBag& bag) {
  // Emptied first, so the unopenable-file path returns with an empty bag.
  bag.Clear();
  std::ifstream in(path.GetPath().ToUTF8(), std::ios::binary);
  if (!in) return false;
  // The whole file is read as raw bytes and given to the XML loader in one piece.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  kelp::StErrorContextInstaller silent(false);
  return kelp::LoadBagFromXML(bytes, path.GetPath(), VString("preferences"), bag) == kelp::VE_OK;
}

bool WriteSettingsFile(const kelp::VFilePath& path, const VValueBag& bag) {
  std::string target = path.GetPath().ToUTF8();
  // Writing goes to a sibling ".tmp" file first and is renamed over the target only after it
  // succeeds, so a failed write leaves the existing file untouched.
  std::string temporary = target + ".tmp";
  std::string text = kelp::WriteBagToXML(bag, VString("preferences"));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
    // Flushing before the check lets write errors show in the stream state. The enclosing block
    // closes the file before the rename.
    out.flush();
    if (!out) {
      std::remove(temporary.c_str());
      return false;
    }
  }
  // If the rename fails, the temporary file is removed and the target keeps its old content.
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

void OverlaySettings(VValueBag& into, const VValueBag& stored) {
  for (kelp::VIndex i = 0; i < stored.GetAttributesCount(); ++i) {
    VString name;
    if (const kelp::VValueSingle* value = stored.GetNthAttribute(i, &name)) into.SetAttribute(name, *value);
  }
  for (kelp::VIndex i = 0; i < stored.GetElementNamesCount(); ++i) {
    const kelp::VBagArray* list = nullptr;
    VString name = stored.GetNthElementName(i, &list);
    if (!list) continue;
    // A single stored element is merged into into's element when into has at most one of that
    // name. For example, one stored "misc" over one default "misc" keeps the default attributes
    // that stored lacks. Two stored "user" elements instead replace into's whole "user" list.
    if (list->size() == 1 && into.GetElementsCount(name) <= 1) {
      // Passing true makes the element when into lacks it; Adopt takes over the returned
      // reference.
      auto element = kelp::VRefPtr<VValueBag>::Adopt(into.RetainUniqueElement(name, true));
      OverlaySettings(*element, *list->front());
      continue;
    }
    into.RemoveElements(name);
    for (const kelp::VRefPtr<VValueBag>& bag : *list) {
      // Clones are added, so into never shares bags with stored.
      auto copy = kelp::VRefPtr<VValueBag>::Adopt(bag->Clone());
      into.AddElement(name, copy.Get());
    }
  }
}

VValueBag* SettingsElement(VValueBag* settings, const char* path, bool create) {
  // A null or empty path returns settings itself.
  std::string rest = path ? path : "";
  VValueBag* bag = settings;
  while (bag && !rest.empty()) {
    size_t slash = rest.find('/');
    std::string name = rest.substr(0, slash);
    // For "database/misc", the first pass takes "database" and leaves "misc"; the second takes
    // "misc" and leaves "", ending the loop.
    rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    // Empty names, from a leading, trailing or doubled "/", are skipped.
    if (name.empty()) continue;
    VValueBag* next = bag->GetUniqueElement(VString(name));
    if (!next && create) {
      // made gives back its reference at the end of this block. The pointer kept in next is
      // borrowed from the parent bag.
      auto made = kelp::VRefPtr<VValueBag>::Adopt(bag->RetainUniqueElement(VString(name), true));
      next = made.Get();
    }
    // A missing element without create makes bag null, which ends the loop and returns null.
    bag = next;
  }
  return bag;
}

const VValueBag* SettingsElement(const VValueBag* settings, const char* path) {
  // With create false, nothing is added, so settings is only read.
  return SettingsElement(const_cast<VValueBag*>(settings), path, false);
}

// ------------------------------------------------------------------------------------------------
// The settings writer

VQ7SettingsWriter::VQ7SettingsWriter(VQ7Database* database, VQ7UserLock* parentLock, bool structure)
    : fDatabase(nullptr) {
  // Only a database that is not a component and has a user lock manager writes its own settings.
  bool ownSettings = database && !database->IsComponent() && database->GetUserLockManager();
  if (ownSettings) {
    fLock = database->GetUserLockManager()->AcquireDatabaseSettings(kWaitForSettingsLock, nullptr, parentLock);
    // A lock that could not be acquired marks the writer invalid; the writer then falls back to a
    // throwaway bag below.
    fValid = fLock != nullptr;
  }
  if (ownSettings && fValid) {
    fDatabase = database;
    fSettings = structure ? database->GetStructureSettings() : database->GetSettingsForWriting();
    // Retained because the destructor releases fSettings whichever branch supplied it.
    fSettings->Retain();
  } else {
    // A fresh bag keeps GetSettings non-null; changes to it are dropped in the destructor.
    fSettings = new VValueBag();
  }
}

VQ7SettingsWriter::~VQ7SettingsWriter() {
  // Storing happens only when the lock was acquired, and before the lock is released.
  if (fDatabase) fDatabase->StoreSettings(fSettings);
  fSettings->Release();
  if (fLock) fLock->Release();
}
