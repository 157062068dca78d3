// The headless stand-ins of the first process's environments and of the display, keyboard and legacy
// services it calls.
#include "app/shell/headless_environment.h"

#include <atomic>
#include <cstdio>

#include "app/shell/application.h"
#include "app/shell/open_dialogs.h"
#include "app/shell/startup_choice.h"
#include "app/shell/startup_parameters.h"
#include "core/text/file_kinds.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "process/q7_event_scope.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

bool ApplicationIsQuitting() {
  VQ7Application* application = VQ7Application::sSingleton;
  return !application || application->IsQuitting();
}

void PushMissingFile(const kelp::VFilePath& path) {
  kelp::StThrowError error(kelp::VE_FILE_NOT_FOUND);
  error.SetParameter(VString("path"), path.GetPath());
}

}  // namespace

namespace {
std::atomic<bool> sOptionKeyDown{false};
}  // namespace

bool optionenfoncee() { return sOptionKeyDown.load(std::memory_order_relaxed); }

void SetHeadlessOptionKeyDown(bool down) { sOptionKeyDown.store(down, std::memory_order_relaxed); }

bool shiftenfoncee() { return false; }

namespace {
int sServingDepth = 0;  // usemenu loops running (process 1's; main thread)
}  // namespace

bool IsApplicationEnvironmentServing() { return sServingDepth > 0; }

void usemenu(bool, bool) {
  // The database's first menu bar is what the environment shows: menu choices translate against it.
  if (VQ7Application* application = VQ7Application::sSingleton) application->ShowDatabaseMenuBar(1);
  ++sServingDepth;
  // Each pass waits at most the idle period of the process's forms, so a quit asked by another process
  // or by a signal is seen even when no event comes.
  while (!ApplicationIsQuitting()) {
    VQ7EventScope scope;
    scope.RunEventLoop(nullptr);
  }
  --sServingDepth;
}

void UserModeWithoutDatabase() {
  if (VQ7Application* application = VQ7Application::sSingleton) application->QuitAsynchronously(nullptr);
}

void CloseAutoCloseModelessDialogs(bool) {}

bool MSC_Verify::Show(int32_t, VDatabaseStartupParameters* parameters) {
  VString path;
  if (parameters && parameters->GetStructureFile()) path = parameters->GetStructureFile()->GetPath().GetPath();
  std::fprintf(stderr, "Q7: the maintenance centre is not available in this program (%s)\n", path.ToUTF8().c_str());
  return false;
}

kelp::VFile* VMissingDataFileDialog::ShowAndRetainFile(kelp::VFile* structure, VDatabaseStartupParameters* parameters,
                                                       bool* outCreate) {
  *outCreate = false;
  if (!structure) return nullptr;
  if (parameters && parameters->GetDataFile()) {
    PushMissingFile(parameters->GetDataFile()->GetPath());
    return nullptr;
  }
  VString stored, resolved, cleared;
  SDBType type = 3;
  if (GetDatabaseInfos(structure, stored, resolved, cleared, type, nullptr, nullptr) == kelp::VE_OK &&
      !stored.IsEmpty()) {
    // The structure links a data file that is not there: it was moved or lost, and opening a new empty
    // one in its place would hide that.
    auto linked = VRefPtr<kelp::VFile>::Adopt(ResolveDataFileLink(structure, stored));
    if (linked && linked->Exists()) return linked.Forget();
    PushMissingFile(linked ? linked->GetPath() : kelp::VFilePath(stored));
    return nullptr;
  }
  kelp::VFilePath path = structure->GetPath();
  path.SetExtension(VString(kQ7DataFileExtension));
  auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
  *outCreate = !file->Exists();
  return file.Forget();
}

bool ConvertDatabaseToFP(kelp::VFile*, VDatabaseStartupParameters*) { return false; }

bool AskConvertOnlyDataFileToFP(VDatabaseStartupParameters*, kelp::VFile*, kelp::VFile*) { return false; }

void BuildFontsSubstitutes(bool) {}
