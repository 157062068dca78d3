// The file dialogs' stand-in: scripted answers, else cancelled.
#include "ui/file_dialogs.h"

#include <deque>
#include <mutex>

#include "language/runtime/path_parameters.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_kind.h"
#include "platform/basalt/vfolder.h"
#include "ui/window_parameters.h"

namespace {

struct Script {
  std::mutex mutex;                                  // guards the fields below
  std::deque<std::optional<kelp::VFilePath>> answers;  // the next runs' answers, first first
  // The number of Run calls, counted whether the run confirmed or was cancelled.
  int32_t runs = 0;
  VFileDialog last;  // the settings of the last run
};

// A function-local static is made on first use, so it exists whenever any dialog runs or any test
// scripts an answer.
Script& TheScript() {
  static Script script;
  return script;
}

}  // namespace

// A linear scan keeps fKinds free of duplicates; adding a kind that is already present does
// nothing.
void VFileDialogFilter::AddFileKind(const kelp::VString& kind) {
  for (const kelp::VString& known : fKinds)
    if (known == kind) return;
  fKinds.push_back(kind);
}

bool VFileDialogFilter::HasFileKind(const kelp::VString& kind) const {
  for (const kelp::VString& known : fKinds)
    if (known == kind) return true;
  return false;
}

// An identifier already in fKinds, plain or transient, is not added again, so the first extension
// given for it is the one kept.
void VFileDialogFilter::AddTransientFileKind(const kelp::VString& identifier, const kelp::VString& /*description*/,
                                             const kelp::VString& extension) {
  if (HasFileKind(identifier)) return;
  fKinds.push_back(identifier);
  fTransient.emplace_back(identifier, extension);
}

// Answers the first match in fTransient, so a plain kind gets an empty string.
kelp::VString VFileDialogFilter::GetTransientExtension(const kelp::VString& identifier) const {
  for (const auto& [id, extension] : fTransient)
    if (id == identifier) return extension;
  return {};
}

void SetFileDialogFilterFromQ7LanguageKind(VFileDialogFilter& filter, const kelp::VString& typeList) {
  kelp::VFileKindManager* kinds = kelp::VFileKindManager::Get();
  std::u16string list(typeList.View());
  size_t start = 0;
  // The test is "<=" so that the text after the last ';' is read too. For example, "TEXT;.pdf"
  // yields "TEXT" and then ".pdf". A trailing ';' yields an empty item, which is skipped. Once
  // start passes the size, the loop ends.
  while (start <= list.size()) {
    size_t end = list.find(u';', start);
    if (end == std::u16string::npos) end = list.size();
    kelp::VString item(list.substr(start, end - start));
    start = end + 1;
    if (item.IsEmpty()) continue;
    bool any = false;
    for (const char* wildcard : {"*", ".*", "*.*"})
      if (item.EqualTo(kelp::VString(wildcard), kelp::CompareOptions::Insensitive)) any = true;
    if (any) continue;
    // This match is exact and case-sensitive, so "text" is left as it is.
    if (item == kelp::VString("TEXT")) item = kelp::VString("txt");
    kelp::VFileKind* kind = nullptr;
    // Only an item of exactly four characters is tried as an OS kind code.
    if (item.GetLength() == 4) kind = kinds->RetainFirstFileKindMatchingWithOsKind(item);
    kelp::VString bare = item;
    // One leading '.' is dropped unless the item is only ".": for example, ".pdf" gives "pdf" for
    // the extension lookup.
    if (bare.GetLength() > 1 && bare.GetUniChar(0) == u'.') bare = kelp::VString(std::u16string(item.View().substr(1)));
    if (!kind) kind = kinds->RetainFirstFileKindMatchingWithExtension(bare);
    // The last lookup uses the full item, leading '.' included.
    if (!kind) kind = kinds->RetainFileKind(item);
    if (kind) {
      // The kinds found above are retained, so the reference is released once the identifier has
      // been copied into the filter.
      if (!filter.HasFileKind(kind->GetIdentifier())) filter.AddFileKind(kind->GetIdentifier());
      kind->Release();
    } else {
      // For example, an unknown ".xyz" becomes a transient kind ".xyz" with the extension "xyz".
      filter.AddTransientFileKind(item, kelp::VString(), bare);
    }
  }
}

// Answers are queued first in, first out; a nullopt queued here makes that run a cancel.
void VFileDialog::ScriptNextAnswer(const std::optional<kelp::VFilePath>& path) {
  Script& script = TheScript();
  std::lock_guard lock(script.mutex);
  script.answers.push_back(path);
}

void VFileDialog::ClearScriptedAnswers() {
  Script& script = TheScript();
  std::lock_guard lock(script.mutex);
  script.answers.clear();
}

int32_t VFileDialog::GetRunCount() {
  Script& script = TheScript();
  std::lock_guard lock(script.mutex);
  return script.runs;
}

VFileDialog VFileDialog::GetLastRun() {
  Script& script = TheScript();
  std::lock_guard lock(script.mutex);
  return script.last;
}

// Every run is counted and records a copy of its settings before the queue is looked at, so
// GetLastRun also reports cancelled runs. The method can be const because all the state it changes
// lives in the shared script.
std::optional<kelp::VFilePath> VFileDialog::Run() const {
  Script& script = TheScript();
  std::lock_guard lock(script.mutex);
  ++script.runs;
  script.last = *this;
  if (script.answers.empty()) return std::nullopt;
  std::optional<kelp::VFilePath> answer = script.answers.front();
  script.answers.pop_front();
  // A scripted path that is not valid is still taken off the queue, but it answers as a cancel.
  if (answer && !answer->IsValid()) answer.reset();
  return answer;
}

bool VGetFileDialog::RunAndGetFilePath(kelp::VFilePath& outPath) {
  std::optional<kelp::VFilePath> answer = Run();
  // On cancel, outPath is reset to an empty path rather than left with its old value.
  outPath = answer ? *answer : kelp::VFilePath();
  return answer.has_value();
}

kelp::VFile* VGetFileDialog::RunAndRetainFile() {
  std::optional<kelp::VFilePath> answer = Run();
  // A path that is valid but not a file path is consumed and gives null, as a cancel would.
  if (!answer || !answer->IsFile()) return nullptr;
  return new kelp::VFile(*answer);
}

bool VPutFileDialog::RunAndGetFilePath(kelp::VFilePath& outPath) {
  std::optional<kelp::VFilePath> answer = Run();
  // Only a file path confirms a save; any other answer empties outPath and reports a cancel.
  outPath = answer && answer->IsFile() ? *answer : kelp::VFilePath();
  return answer && answer->IsFile();
}

kelp::VFolder* VSelectFolderDialog::RetainFolder() {
  std::optional<kelp::VFilePath> answer = Run();
  if (!answer || !answer->IsValid()) return nullptr;
  kelp::VFilePath folder = *answer;
  // A file path has "/" appended so that it names the folder of that name: for example, "/a/b"
  // becomes "/a/b/".
  if (folder.IsFile()) folder = kelp::VFilePath(folder.GetPath() + kelp::VString("/"));
  return new kelp::VFolder(folder);
}

namespace {

// Builds the filter from request.fileTypes. A save request gets a put dialog, with the default
// name when one is given. Otherwise a get dialog is used, widened to any file and to missing files
// when acceptAnyPath is set.
bool RunPathDialog(const VPathDialogRequest& request, kelp::VFilePath& chosen) {
  VFileDialogFilter filter;
  SetFileDialogFilterFromQ7LanguageKind(filter, request.fileTypes);
  auto prepare = [&](VFileDialog& dialog) {
    dialog.SetFilter(filter);
    // The parent is set only when the context has a sheet parent window, so otherwise the dialog
    // stays free.
    if (VWindowRecord* parent = GetParentWindowForSheetWindow(request.context)) dialog.SetParentWindow(parent);
  };
  if (request.save) {
    VPutFileDialog dialog;
    prepare(dialog);
    if (!request.defaultName.IsEmpty()) dialog.SetDefaultName(request.defaultName);
    return dialog.RunAndGetFilePath(chosen);
  }
  VGetFileDialog dialog;
  prepare(dialog);
  if (request.acceptAnyPath) {
    dialog.SetOptions(dialog.GetOptions() | VFileDialog::kOption_AllowAnyFile | VFileDialog::kOption_AllowMissingFile);
  }
  return dialog.RunAndGetFilePath(chosen);
}

}  // namespace

bool SelectDocument(const kelp::VFolder* defaultFolder, const kelp::VString& defaultName, const kelp::VString& typeList,
                    const kelp::VString& prompt, int32_t options, std::vector<kelp::VFilePath>& outPaths,
                    VWindowRecord* parent) {
  constexpr int32_t kOptionSave = 32, kOptionSheet = 16;
  outPaths.clear();
  VFileDialogFilter filter;
  SetFileDialogFilterFromQ7LanguageKind(filter, typeList);
  VPutFileDialog save;
  VGetFileDialog open;
  bool saving = (options & kOptionSave) != 0;
  // Both dialogs are made and the reference picks one, so the shared settings below are written
  // once. VFileDialog has no RunAndGetFilePath, so the run itself goes through the concrete
  // object.
  VFileDialog& dialog = saving ? static_cast<VFileDialog&>(save) : static_cast<VFileDialog&>(open);
  if (saving) save.SetDefaultName(defaultName);
  dialog.SetFilter(filter);
  if ((options & kOptionSheet) && parent) dialog.SetParentWindow(parent);
  // A missing or absent defaultFolder falls back to the user's home folder. The home folder is
  // released once its path is copied; if neither is available, no default folder is set.
  if (defaultFolder && defaultFolder->Exists()) {
    dialog.SetDefaultFolder(defaultFolder->GetPath());
  } else if (kelp::VFolder* home = kelp::VFolder::RetainUserHomeFolder()) {
    dialog.SetDefaultFolder(home->GetPath());
    home->Release();
  }
  dialog.SetMessage(prompt);
  // Four bits are cleared: 0x1 (the same bit as kOption_AllowAnyFile), 0x8, packages and multiple.
  // They are then set again from options, and other option bits stay as they were. For example,
  // options 2 sets packages and multiple, options 4 sets packages only, and options 9 sets 0x1 and
  // 0x8.
  uint32_t bits = dialog.GetOptions() & ~(0x1u | 0x8u | VFileDialog::kOption_Packages | VFileDialog::kOption_AllowMultiple);
  if (options & 1) bits |= 0x1;
  if (options & 8) bits |= VFileDialog::kOption_ShowInvisible;
  if (options & (2 | 4)) bits |= VFileDialog::kOption_Packages;
  if (options & 2) bits |= VFileDialog::kOption_AllowMultiple;
  dialog.SetOptions(bits);
  kelp::VFilePath chosen;
  bool confirmed = saving ? save.RunAndGetFilePath(chosen) : open.RunAndGetFilePath(chosen);
  // At most one path is stored, even with multiple selection allowed, because a run answers a
  // single path.
  if (confirmed) outPaths.push_back(chosen);
  return confirmed;
}

// From here on, the commands' path parameters run RunPathDialog, so they get the scripted answers
// too.
void InstallPathDialogs() { SetPathDialogRunner(&RunPathDialog); }
