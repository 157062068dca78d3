// The alternate-open and missing-data-file dialogs and the file dialogs that choose a data or
// structure file.
#include "app/shell/open_dialogs.h"

#include <deque>
#include <mutex>

#include "core/text/file_kinds.h"
#include "core/text/localization_manager.h"
#include "engine/strata_errors.h"
#include "engine/strata_manager.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/headless_dialogs.h"
#include "structure/strata_bag_keys.h"
#include "ui/file_dialogs.h"

using kelp::VFile;
using kelp::VFilePath;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// Options given to every data-file dialog through DataFileFilter; the structure dialog in
// SelectStructureFile uses its own set.
constexpr uint32_t kDataFileDialogOptions = 0x410000;
constexpr uint32_t kStructureFileDialogOptions = 0x410002;

// Guards both scripted queues and both last views. Each accessor holds it only briefly and never
// while a file dialog runs.
std::mutex sScriptLock;
// Filled by ScriptNextAnswer and read first-in, first-out, one answer per RunModal. An empty queue
// or an empty answer cancels the dialog.
std::deque<VString> sAltOpenAnswers;
// ShowAndRetainFile takes these one by one until one closes the dialog. Any that remain wait for
// its next call.
std::deque<VString> sMissingDataActions;
// Each dialog's view as it was when it closed, returned by the GetLastView methods.
VQ7DialogView sLastAltOpenView;
VQ7DialogView sLastMissingDataView;

// The order matters: DoDialogValidated turns a button's position into an action by counting up
// from kAltOpen_Continue. For example, rCreateNew at position 2 must give kAltOpen_CreateNew for
// _DispatchAction to create a file.
const VString kRadioButtons[] = {VString("rContinue"), VString("rSelectOther"), VString("rCreateNew"),
                                 VString("rRestore"), VString("rMSC")};

// The localized text of key, or fallback (the key itself when none is given).
VString Localized(const char* key, const char* fallback = nullptr) {
  VString text;
  // Used when localization fails or gives an empty text. Localized("Select a Q7 Data File") with
  // no fallback shows the key itself.
  if (!LocalizeQ7String(key, text) || text.IsEmpty()) text = VString(fallback ? fallback : key);
  return text;
}

// text with "{name}" replaced by value (the localized texts' placeholders).
VString Formatted(VString text, const char* name, const VString& value) {
  // Only the first "{name}" is replaced. Text without the placeholder comes back unchanged.
  std::string utf8 = text.ToUTF8();
  std::string placeholder = std::string("{") + name + "}";
  size_t at = utf8.find(placeholder);
  if (at == std::string::npos) return text;
  utf8.replace(at, placeholder.size(), value.ToUTF8());
  return VString(utf8);
}

// Pops the front entry under the lock; false when the queue is empty.
bool TakeScripted(std::deque<VString>& queue, VString& out) {
  std::lock_guard<std::mutex> lock(sScriptLock);
  if (queue.empty()) return false;
  out = queue.front();
  queue.pop_front();
  return true;
}

// Retaining before releasing keeps the file alive when slot already holds that same file. Null is
// accepted on either side, so Assign(slot, nullptr) just lets go.
void Assign(VFile*& slot, VFile* file) {
  if (file) file->Retain();
  if (slot) slot->Release();
  slot = file;
}

// An empty path when the file has no parent folder. The callers only pass a file they have checked
// for null.
VFilePath FolderOf(const VFile* file) {
  VFilePath folder = file->GetPath();
  if (!folder.ToParent()) return {};
  return folder;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The alternate-open dialog

VQ7AltOpenDialog::VQ7AltOpenDialog(VFile* structureFile) { Assign(fStructureFile, structureFile); }

VQ7AltOpenDialog::~VQ7AltOpenDialog() {
  Assign(fResultFile, nullptr);
  Assign(fStructureFile, nullptr);
}

// fAction and the result are reset on each call. A call made while the dialog is already running
// skips it and reports Continue with no file.
void VQ7AltOpenDialog::RunModal(AltOpenDialogResult& result) {
  fAction = kAltOpen_Continue;
  Assign(fResultFile, nullptr);
  if (!fRunning) {
    fRunning = true;
    VQ7DialogView view;
    for (const VString& name : kRadioButtons) view.fValues[name] = 0;
    // rContinue is preselected, so an answer that names no button still leaves Continue.
    view.fValues[VString("rContinue")] = 1;
    DoDialogWillShow(view);
    VString answer;
    // A scripted answer that matches no button sets every value to 0. DoDialogValidated then finds
    // no 1 and fAction stays Continue.
    if (TakeScripted(sAltOpenAnswers, answer) && !answer.IsEmpty()) {
      for (const VString& name : kRadioButtons) view.fValues[name] = name == answer ? 1 : 0;
      DoDialogValidated(view);
    } else {
      DoDialogCanceled();
    }
    {
      std::lock_guard<std::mutex> lock(sScriptLock);
      // The view is stored after the answer was applied, so GetLastView shows the chosen button.
      sLastAltOpenView = view;
    }
    fRunning = false;
    // Runs once the dialog is closed, so the file dialog it may open works on the final fAction.
    _DispatchAction();
  }
  result.fTold = fTold;
  result.fAction = fAction;
  result.fResultFile = fResultFile;
}

void VQ7AltOpenDialog::DoDialogWillShow(VQ7DialogView& view) {
  view.fTitles[VString("oMess")] =
      Formatted(Localized("AltKeyPressed_OpenData_Message",
                          "The {AltKeyName} key was held down while the database was opened. What do you want to do?"), "AltKeyName", VString("option (alt)"));
  view.fTitles[VString("oCancel")] = Localized("CommonQuit", "Quit");
}

// Walks the buttons in kRadioButtons order with action counting up beside them. With rSelectOther
// at 1, the loop stops on its second pass and fAction becomes kAltOpen_Continue + 1.
void VQ7AltOpenDialog::DoDialogValidated(const VQ7DialogView& view) {
  int32_t action = kAltOpen_Continue;
  for (const VString& name : kRadioButtons) {
    auto it = view.fValues.find(name);
    if (it != view.fValues.end() && it->second == 1) {
      fAction = action;
      return;
    }
    ++action;
  }
}

// Only cancelling sets fTold; a validated answer leaves it as it was.
void VQ7AltOpenDialog::DoDialogCanceled() {
  Assign(fResultFile, nullptr);
  fAction = kAltOpen_Quit;
  fTold = true;
}

// Only CreateNew and SelectOther open a file dialog. Continue, Restore, MSC and Quit return here
// without a file.
void VQ7AltOpenDialog::_DispatchAction() {
  Assign(fResultFile, nullptr);
  int32_t answer = kFileDialogCancelled;
  if (fAction == kAltOpen_CreateNew) {
    answer = CreateDataFile(fStructureFile, &fResultFile);
  } else if (fAction == kAltOpen_SelectOther) {
    answer = SelectDataFile(fStructureFile, &fResultFile, true);
  } else {
    return;
  }
  if (answer == kFileDialogChosen) return;
  // Cancelling the file dialog quits.
  Assign(fResultFile, nullptr);
  fAction = kAltOpen_Quit;
}

void VQ7AltOpenDialog::ScriptNextAnswer(const VString& radioButton) {
  std::lock_guard<std::mutex> lock(sScriptLock);
  sAltOpenAnswers.push_back(radioButton);
}

void VQ7AltOpenDialog::ClearScriptedAnswers() {
  std::lock_guard<std::mutex> lock(sScriptLock);
  sAltOpenAnswers.clear();
}

VQ7DialogView VQ7AltOpenDialog::GetLastView() {
  std::lock_guard<std::mutex> lock(sScriptLock);
  return sLastAltOpenView;
}

// ---------------------------------------------------------------------------------------------
// The missing-data-file dialog

VMissingDataFileDialog::VMissingDataFileDialog(VFile* structureFile) { Assign(fStructureFile, structureFile); }

VMissingDataFileDialog::~VMissingDataFileDialog() {
  Assign(fResultFile, nullptr);
  Assign(fStructureFile, nullptr);
}

// The delegate lives only for this call. Its file is retained before its destructor releases its
// own reference, so the caller gets a reference it must release; null when none was chosen.
VFile* VMissingDataFileDialog::ShowAndRetainFile(VFile* structureFile, bool* outCreated, bool* outNoData) {
  VMissingDataFileDialog delegate(structureFile);
  VQ7DialogView view;
  delegate.DoDialogLoaded(view);
  delegate.DoDialogWillShow(view);
  // The stand-in's event loop: the scripted buttons until one closes the dialog.
  VString action;
  // An action that fails keeps the loop going, such as a cancelled file dialog or an unknown name.
  // If the queue runs dry, the dialog ends with no file and the flags as they stand.
  while (TakeScripted(sMissingDataActions, action))
    if (delegate.DoUserAction(action)) break;
  {
    std::lock_guard<std::mutex> lock(sScriptLock);
    sLastMissingDataView = view;
  }
  if (outCreated) *outCreated = delegate.fCreated;
  if (outNoData) *outNoData = delegate.fNoData;
  VFile* file = delegate.fResultFile;
  if (file) file->Retain();
  return file;
}

void VMissingDataFileDialog::DoDialogLoaded(VQ7DialogView&) {}

void VMissingDataFileDialog::DoDialogWillShow(VQ7DialogView& view) {
  VString name;
  if (fStructureFile) fStructureFile->GetName(name);
  view.fTitles[VString("Mess0")] = Formatted(Localized("MissingDataFile", "The data file of the database \"{BaseName}\" cannot be found."), "BaseName", name);
}

// Each action clears fCreated and the file, but once bNoData has set fNoData it stays set.
bool VMissingDataFileDialog::DoUserAction(const VString& actionName) {
  fCreated = false;
  Assign(fResultFile, nullptr);
  if (actionName == VString("bOpen")) return SelectDataFile(fStructureFile, &fResultFile, true) == kFileDialogChosen;
  if (actionName == VString("bCreate")) {
    if (CreateDataFile(fStructureFile, &fResultFile) != kFileDialogChosen) return false;
    fCreated = true;
    return true;
  }
  if (actionName == VString("bNoData")) {
    fNoData = true;
    return true;
  }
  return false;
}

void VMissingDataFileDialog::ScriptNextAction(const VString& actionName) {
  std::lock_guard<std::mutex> lock(sScriptLock);
  sMissingDataActions.push_back(actionName);
}

void VMissingDataFileDialog::ClearScriptedActions() {
  std::lock_guard<std::mutex> lock(sScriptLock);
  sMissingDataActions.clear();
}

bool VMissingDataFileDialog::HasScriptedActions() {
  std::lock_guard<std::mutex> lock(sScriptLock);
  return !sMissingDataActions.empty();
}

VQ7DialogView VMissingDataFileDialog::GetLastView() {
  std::lock_guard<std::mutex> lock(sScriptLock);
  return sLastMissingDataView;
}

// ---------------------------------------------------------------------------------------------
// The file dialogs

namespace {

void DataFileFilter(VFileDialog& dialog) {
  VFileDialogFilter filter;
  filter.AddFileKind(VString(kQ7DataFileKind));
  dialog.SetFilter(filter);
  dialog.SetOptions(kDataFileDialogOptions);
}

// Whether structure only opens other structures (its property bag says so).
bool IsStructureOpener(const VFile* structure) {
  // The silent error context keeps a failed read of the property bag from reporting an error. No
  // manager, no structure or no bag means false.
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (!manager || !structure) return false;
  kelp::StErrorContextInstaller silent(false);
  kelp::VError error = kelp::VE_OK;
  auto bag = VRefPtr<kelp::VValueBag>::Adopt(manager->RetainDataFileExtraProperties(structure, nullptr, nullptr, &error));
  return bag && StrataBagKeys::structure_opener.Get(bag.Get());
}

// Whether data belongs to another structure; a file the engine cannot judge is accepted.
bool BelongsToAnotherStructure(const VFile* structure, const VFile* data) {
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (!manager || !structure) return false;
  kelp::StErrorContextInstaller silent(false);
  // Only a refusal counts. Any other result, errors included, accepts the data file.
  return manager->CheckDataFileOfStructure(structure, data, false) == VE_DB_DATA_REFUSED;
}

}  // namespace

int32_t SelectDataFile(VFile* structure, VFile** outFile, bool checkStructure) {
  // *outFile must be null or a retained file, since Assign releases whatever it holds.
  Assign(*outFile, nullptr);
  if (!structure) return kFileDialogCancelled;
  // For such a structure, a structure file is chosen in place of a data file.
  if (IsStructureOpener(structure)) {
    auto chosen = VRefPtr<VFile>::Adopt(SelectStructureFile());
    Assign(*outFile, chosen.Get());
    return chosen ? kFileDialogChosen : kFileDialogCancelled;
  }
  // Repeats the dialog after each refused file until one is accepted. A cancel, a non-file path or
  // a file that does not exist ends the loop as cancelled.
  for (;;) {
    VGetFileDialog dialog;
    DataFileFilter(dialog);
    dialog.SetMessage(Localized("Select a Q7 Data File"));
    dialog.SetDefaultFolder(FolderOf(structure));
    VFilePath path;
    if (!dialog.RunAndGetFilePath(path) || !path.IsFile()) return kFileDialogCancelled;
    auto file = VRefPtr<VFile>::Adopt(new VFile(path));
    if (!file->Exists()) return kFileDialogCancelled;
    if (checkStructure && BelongsToAnotherStructure(structure, file.Get())) {
      // Alerts the user, then shows the dialog again.
      attention(169, 1);
      continue;
    }
    Assign(*outFile, file.Get());
    return kFileDialogChosen;
  }
}

int32_t CreateDataFile(VFile* structure, VFile** outFile) {
  Assign(*outFile, nullptr);
  if (!structure) return kFileDialogCancelled;
  VPutFileDialog dialog;
  DataFileFilter(dialog);
  dialog.SetMessage(Localized("Create a new Q7 Data File"));
  VFilePath folder = FolderOf(structure);
  dialog.SetDefaultFolder(folder);
  // The base name is the structure's name without its extension or a trailing dot. From
  // "Shop.xyz", the loop tries "Shop", then "Shop1" up to "Shop99", each with the data extension.
  // It proposes the first one free; if none is free or a path cannot be built, it proposes plain
  // "Shop" with the extension.
  VFilePath basePath = structure->GetPath();
  basePath.SetExtension(VString());
  VString baseName;
  basePath.GetName(baseName);
  if (baseName.EndsWith(VString("."))) baseName.Truncate(baseName.GetLength() - 1);
  VString extension(".");
  extension.AppendString(VString(kQ7DataFileExtension));
  VString proposed = baseName + extension;
  for (int suffix = 0; suffix < 100; ++suffix) {
    VString name = baseName;
    if (suffix > 0) name.AppendUTF8(std::to_string(suffix).c_str());
    name.AppendString(extension);
    VFilePath candidate = folder;
    if (!candidate.ToSubFile(name)) break;
    if (!VRefPtr<VFile>::Adopt(new VFile(candidate))->Exists()) {
      proposed = name;
      break;
    }
  }
  dialog.SetDefaultName(proposed);
  static_cast<VFileDialog&>(dialog).SetDefaultName(proposed);  // what the stand-in records
  VFilePath path;
  if (!dialog.RunAndGetFilePath(path) || !path.IsFile()) return kFileDialogCancelled;
  // A path chosen without the data extension is given it before the file object is made.
  if (!path.MatchExtension(VString(kQ7DataFileExtension), false)) path.SetExtension(VString(kQ7DataFileExtension));
  Assign(*outFile, VRefPtr<VFile>::Adopt(new VFile(path)).Get());
  return kFileDialogChosen;
}

// The returned file, or null on cancel, comes retained for the caller. SelectDataFile adopts it
// this way.
VFile* SelectStructureFile() {
  VGetFileDialog dialog;
  VFileDialogFilter filter;
  filter.AddFileKind(VString(kQ7StructureFileKind));
  filter.AddFileKind(VString(kQ7InterpretedStructureFileKind));
  filter.AddFileKind(VString(kQ7CompiledStructureFileKind));
  dialog.SetFilter(filter);
  dialog.SetOptions(kStructureFileDialogOptions);
  dialog.SetMessage(VString("Select a Q7 Structure File"));
  return dialog.RunAndRetainFile();
}

// Unlike the three-argument form, this sets no default folder and checks no structure.
VFile* SelectDataFile() {
  VGetFileDialog dialog;
  DataFileFilter(dialog);
  dialog.SetMessage(Localized("Select a Q7 Data File"));
  return dialog.RunAndRetainFile();
}
