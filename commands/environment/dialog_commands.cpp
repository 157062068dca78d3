// The folder dialog command, which remembers the folder chosen under a number of the caller's, and
// the file-type filter command kept for older methods.
#include <vector>

#include "commands/environment/file_command_support.h"
#include "commands/file_manager.h"
#include "core/value/champvar.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/path_parameters.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vfolder.h"
#include "ui/file_dialogs.h"
#include "ui/window_parameters.h"

using kelp::VFolder;
using kelp::VRefPtr;
using kelp::VString;

// Reads an optional prompt, a start folder given as a number or a language path, and option bits.
// Cancelling sets OK to false and returns empty text, while a choice sets OK to true and returns
// the folder's language path.
void do_selectfolder(runtimeq7Link* link) {
  constexpr int32_t kOptionPackages = 2, kOptionSheet = 16;
  VString prompt;
  if (IsParamPassed(link, 1) && !GetStringParam(link, 1, prompt)) return;
  VDBLanguageContext* context = GetLinkContext(link);
  VQ7FileManager* files = context ? context->GetQ7FileManager() : nullptr;
  int32_t memory = 0;
  VRefPtr<VFolder> folder;
  bool withDefault = IsParamPassed(link, 2);
  if (withDefault) {
    uint8_t kind = GetParamKind(link, 2);
    // A numeric second parameter is an ID for a remembered folder, and zero looks nothing up; any
    // other kind is read as a path.
    if (kind == kCV_Longint || kind == kCV_Integer || kind == kCV_Real) {
      memory = GetLongParam(link, 2);
      if (memory != 0 && files) folder = VRefPtr<VFolder>::Adopt(files->RetainFolderByID(memory));
    } else {
      VString text;
      if (!GetStringParam(link, 2, text)) return;
      folder = VRefPtr<VFolder>::Adopt(CreateVFolderFromLanguagePath(link->GetDatabase(), text, false));
    }
    // Falls back to the home folder only when no positive ID was given and nothing resolved. For
    // example, ID 5 with nothing stored keeps no default folder.
    if (memory < 1 && !folder) folder = VRefPtr<VFolder>::Adopt(VFolder::RetainUserHomeFolder());
  }
  int32_t options = 0;
  GetLongOptParam(link, 3, &options);
  VSelectFolderDialog dialog;
  dialog.SetMessage(prompt);
  if (folder) dialog.SetDefaultFolder(folder->GetPath());
  // Both bits are cleared before option 2 sets them together, so only that option decides them.
  uint32_t bits = dialog.GetOptions() & ~(VFileDialog::kOption_Packages | VFileDialog::kOption_AllowMultiple);
  if (options & kOptionPackages) bits |= VFileDialog::kOption_Packages | VFileDialog::kOption_AllowMultiple;
  dialog.SetOptions(bits);
  if (options & kOptionSheet) dialog.SetParentWindow(GetParentWindowForSheetWindow(context));
  auto chosen = VRefPtr<VFolder>::Adopt(dialog.RetainFolder());
  if (!chosen) {
    SetOKVariable(link, false);
    return returnString(link, VString());
  }
  // Stores the chosen path under any nonzero ID, so the next call with that ID starts there.
  if (memory != 0 && files) files->UpdatePath(memory, chosen->GetPath().GetPath().ToUTF8());
  SetOKVariable(link, true);
  returnString(link, GetLanguagePathFromVFilePath(chosen->GetPath()));
}

void do_AddFileFilter(runtimeq7Link* link) {
  VString type, first, second;
  if (!GetStringParam(link, 1, type) || !GetStringParam(link, 2, first) || !GetStringParam(link, 3, second)) return;
  // A type whose length is not exactly four raises syntax error 65.
  if (type.GetLength() != 4) zsyntax(65, link);
}
