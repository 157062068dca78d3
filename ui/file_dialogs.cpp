// The file dialogs' stand-in: scripted answers, else cancelled.
#include "ui/file_dialogs.h"

#include <deque>
#include <mutex>

#include "language/runtime/path_parameters.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "ui/window_parameters.h"

namespace {

struct Script {
  std::mutex mutex;                                  // guards the fields below
  std::deque<std::optional<kelp::VFilePath>> answers;  // the next runs' answers, first first
  int32_t runs = 0;
};

Script& TheScript() {
  static Script script;
  return script;
}

}  // namespace

void VFileDialogFilter::AddFileKind(const kelp::VString& kind) {
  for (const kelp::VString& known : fKinds)
    if (known == kind) return;
  fKinds.push_back(kind);
}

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

std::optional<kelp::VFilePath> VFileDialog::Run() {
  Script& script = TheScript();
  std::lock_guard lock(script.mutex);
  ++script.runs;
  if (script.answers.empty()) return std::nullopt;
  std::optional<kelp::VFilePath> answer = script.answers.front();
  script.answers.pop_front();
  if (answer && !answer->IsValid()) answer.reset();
  return answer;
}

bool VGetFileDialog::RunAndGetFilePath(kelp::VFilePath& outPath) {
  std::optional<kelp::VFilePath> answer = Run();
  outPath = answer ? *answer : kelp::VFilePath();
  return answer.has_value();
}

kelp::VFile* VGetFileDialog::RunAndRetainFile() {
  std::optional<kelp::VFilePath> answer = Run();
  if (!answer || !answer->IsFile()) return nullptr;
  return new kelp::VFile(*answer);
}

bool VPutFileDialog::RunAndGetFilePath(kelp::VFilePath& outPath) {
  std::optional<kelp::VFilePath> answer = Run();
  outPath = answer && answer->IsFile() ? *answer : kelp::VFilePath();
  return answer && answer->IsFile();
}

kelp::VFolder* VSelectFolderDialog::RetainFolder() {
  std::optional<kelp::VFilePath> answer = Run();
  if (!answer || !answer->IsValid()) return nullptr;
  kelp::VFilePath folder = *answer;
  if (folder.IsFile()) folder = kelp::VFilePath(folder.GetPath() + kelp::VString("/"));
  return new kelp::VFolder(folder);
}

namespace {

bool RunPathDialog(const VPathDialogRequest& request, kelp::VFilePath& chosen) {
  VFileDialogFilter filter;
  if (!request.fileTypes.IsEmpty()) filter.AddFileKind(request.fileTypes);
  auto prepare = [&](VFileDialog& dialog) {
    dialog.SetFilter(filter);
    if (VWindowRecord* parent = GetParentWindowForSheetWindow(request.context)) dialog.SetParentWindow(parent);
  };
  if (request.save) {
    VPutFileDialog dialog;
    prepare(dialog);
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

void InstallPathDialogs() { SetPathDialogRunner(&RunPathDialog); }
