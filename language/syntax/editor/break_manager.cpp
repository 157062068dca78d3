// ABreakManager: the breakpoints of a database's methods, in memory; the compiler's error list as
// the code editor reads it.
#include "language/syntax/editor/break_manager.h"

#include <map>
#include <memory>

#include "language/runtime/code_descriptor.h"

namespace {

std::map<VQ7Database*, std::unique_ptr<ABreakManager>>& Managers() {
  static auto* managers = new std::map<VQ7Database*, std::unique_ptr<ABreakManager>>();
  return *managers;
}

// The identifiers of every breakpoint come from one sequence; 0 means none and is never given.
int16_t NextBreakId() {
  static int16_t last = 0;
  if (++last <= 0) last = 1;
  return last;
}

IEditorCompilerErrors* sCompilerErrors = nullptr;

}  // namespace

ABreakManager::~ABreakManager() {
  for (Break& entry : fBreaks) entry.descriptor->Release();
}

ABreakManager* ABreakManager::GetForDatabase(VQ7Database* database, bool create) {
  if (!database) return nullptr;
  auto& managers = Managers();
  auto it = managers.find(database);
  if (it != managers.end()) return it->second.get();
  if (!create) return nullptr;
  return managers.emplace(database, std::make_unique<ABreakManager>()).first->second.get();
}

void ABreakManager::ForgetDatabase(VQ7Database* database) { Managers().erase(database); }

int16_t ABreakManager::aAddSimpleBreak(VCodeDescriptor* descriptor, int32_t line, bool save) {
  if (!descriptor || !descriptor->Validate()) return 0;
  for (const Break& entry : fBreaks)
    if (entry.line == int16_t(line) && entry.descriptor->IsEqual(descriptor)) return 0;
  descriptor->Retain();
  const int16_t id = NextBreakId();
  fBreaks.push_back({id, descriptor, int16_t(line), false});
  if (save) aSaveBreakList();
  return id;
}

void ABreakManager::aRemoveBreak(VCodeDescriptor* descriptor, int32_t line) {
  if (!descriptor) return;
  std::erase_if(fBreaks, [&](Break& entry) {
    if (entry.line != int16_t(line) || !entry.descriptor->IsEqual(descriptor)) return false;
    entry.descriptor->Release();
    return true;
  });
  aSaveBreakList();
}

void ABreakManager::aGetBreaks(VCodeDescriptor* descriptor, std::vector<int32_t>& lines, std::vector<int32_t>& ids,
                               std::vector<bool>& flags) const {
  lines.clear();
  ids.clear();
  flags.clear();
  if (!descriptor) return;
  for (const Break& entry : fBreaks) {
    if (!entry.descriptor->IsEqual(descriptor)) continue;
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

bool ABreakManager::MoveBreak(int16_t id, int32_t line) {
  for (Break& entry : fBreaks) {
    if (entry.id != id) continue;
    if (entry.line == int16_t(line)) return false;
    entry.line = int16_t(line);
    return true;
  }
  return false;
}

int32_t editBreak(ABreakManager*, int16_t) { return 0; }

IEditorCompilerErrors* GetEditorCompilerErrors() { return sCompilerErrors; }
void SetEditorCompilerErrors(IEditorCompilerErrors* errors) { sCompilerErrors = errors; }
