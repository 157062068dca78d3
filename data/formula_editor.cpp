// The formula editor: its delegate, its entry points, the method and command lists and formula files.
#include "data/formula_editor.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "core/text/localization_manager.h"
#include "core/text/mac_text.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/formula_checks.h"
#include "language/runtime/path_parameters.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/value_proxies.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/parser/command_enabler.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/tokens/formula.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/verror.h"
#include "platform/os/handles.h"
#include "structure/headless_dialogs.h"
#include "structure/method_list.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"
#include "structure/tree_model.h"

using kelp::VRefPtr;
using kelp::VString;

// The extension serves both as the file dialog's file type and as the suffix of the default save
// name.
const char* const kQ7FormulaFileKind = "com.q7.q7.formula";
const char* const kQ7FormulaFileExtension = "q7fr";

namespace {

// Names of dialog objects: the formula text variable, the message variable and the OK button.
const VString kVarFormula("vFormula");
const VString kVarMessage("vMessage");
const VString kButtonOK("bOK");

// Copies formula into handle, resized to its size; false (handle unchanged) when it cannot grow.
bool CopyFormulaInto(calcrec** formula, calcrec** handle) {
  auto** source = reinterpret_cast<char**>(formula);
  auto** target = reinterpret_cast<char**>(handle);
  const int64_t size = os::GetHandleSize(source);
  if (os::SetHandleSize(target, size) != 0) return false;
  std::memcpy(*target, *source, size_t(size));
  return true;
}

// Makes handle the empty formula (32 bytes, nothing used).
void MakeEmptyFormula(calcrec** handle) {
  // If CreateFormula fails, handle is left as it was; otherwise the temporary empty formula is
  // copied in and then disposed.
  calcrec** empty = CreateFormula();
  if (!empty) return;
  CopyFormulaInto(empty, handle);
  DisposeFormula(empty);
}

// The installed file dialog for a formula file; false when cancelled or when there is none.
bool ChooseFormulaFile(bool save, const VString& defaultName, kelp::VFilePath& chosen) {
  // Without an installed dialog runner no dialog is shown. A chosen path that is not a file counts
  // as a failure.
  PathDialogRunner runner = GetPathDialogRunner();
  if (!runner) return false;
  VPathDialogRequest request;
  request.save = save;
  request.fileTypes = VString(kQ7FormulaFileExtension);
  request.defaultName = defaultName;
  return runner(request, chosen) && chosen.IsFile();
}

// Shows the last error collected in context, if any.
void ReportCollectedError(kelp::StErrorContextInstaller& context) {
  // Only the last error collected by the installer is shown, with its number as given by
  // NumberOfError.
  kelp::VError error = context.GetLastError();
  if (error == kelp::VE_OK) return;
  VString text("The formula file could not be used (error ");
  text.AppendLong(int64_t(kelp::NumberOfError(error)));
  text.AppendString(VString(")."));
  ShowErrorDialog(text);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The delegate

VEditCalcDelegate::VEditCalcDelegate(VStrataTableProxy* table, eCalcDialogType type, uint32_t options, VTree* routines)
    : fTable(table), fType(type), fOptions(options), fRoutines(routines) {
  // The delegate holds its own reference to the routine tree for its whole life and releases it in
  // the destructor.
  if (fRoutines) fRoutines->Retain();
}

VEditCalcDelegate::~VEditCalcDelegate() {
  if (fRoutines) fRoutines->Release();
}

void VEditCalcDelegate::DoDialogLoaded(VEditorDialog& dialog) {
  // The dialog variables get the dialog type, the two option flags as 0/1, the table number and
  // the tree reference, which is -1 when there is no tree.
  dialog.SetLong(VString("ope_type"), fType);
  dialog.SetLong(VString("acceptSubfields"), (fOptions & kEditCalcSubfields) ? 1 : 0);
  dialog.SetBool(VString("EnCm_C_Display"), ACommandEnabler::CanBypassCommandEnabler());
  dialog.SetLong(VString("Form_C_UseVirtualStructure"), (fOptions & kEditCalcVirtualStructure) ? 1 : 0);
  dialog.SetLong(VString("nfe_table"), GetTableNo(fTable));
  dialog.SetLong(VString("tRoutines"), fRoutines ? fRoutines->GetTreeRef() : -1);
}

// After any action, Save and Load included, the syntax is checked again from the formula variable,
// so the message and the OK button follow any loaded text.
void VEditCalcDelegate::DoUserAction(VEditorDialog& dialog, const VString& action) {
  if (action == VString("bSave"))
    Save(dialog);
  else if (action == VString("bLoad"))
    Load(dialog);
  DoCheckSyntax(dialog, true, VString());
}

void VEditCalcDelegate::DoObjectAfterEdit(VEditorDialog& dialog, const VString& object) {
  // Only edits of the formula variable trigger a check, and the edited text is passed in directly.
  if (object == kVarFormula) DoCheckSyntax(dialog, false, dialog.GetText(object));
}

calcrec** VEditCalcDelegate::Tokenize(const VString& text) const {
  // The parser reads the text against the application database, with names taken through the
  // virtual structure when that option is set. The result may be null, and callers dispose it.
  CParser parser(true, VQ7Database::GetApplicationDatabase(), (fOptions & kEditCalcVirtualStructure) != 0, nullptr, 0);
  parser.Parse(fTable, text, 0, ACommandEnabler::GetEnabler());
  return parser.GetBuilder().Create();
}

VString VEditCalcDelegate::Detokenize(calcrec** formula) const {
  VString text;
  if (formula) wDetokenize(fTable, formula, text, (fOptions & kEditCalcVirtualStructure) != 0);
  return text;
}

void VEditCalcDelegate::SetCalc(VEditorDialog& dialog, calcrec** formula) const {
  dialog.SetText(kVarFormula, Detokenize(formula));
}

void VEditCalcDelegate::GetCalc(VEditorDialog& dialog, calcrec** handle) const {
  // When tokenizing fails, the caller's handle becomes the empty formula. Either way the temporary
  // result is disposed.
  calcrec** result = Tokenize(dialog.GetText(kVarFormula));
  if (handle) {
    if (result)
      CopyFormulaInto(result, handle);
    else
      MakeEmptyFormula(handle);
  }
  DisposeFormula(result);
}

void VEditCalcDelegate::DoCheckSyntax(VEditorDialog& dialog, bool fromVariable, const VString& text) const {
  calcrec** formula = Tokenize(fromVariable ? dialog.GetText(kVarFormula) : text);
  VString message;
  // The check runs in query mode only for the query-by-formula dialog. An empty message enables
  // OK. When tokenizing gives no formula, no check runs and the message stays empty.
  if (formula) wCheckCalc(formula, fType == kCalcDialog_QueryByFormula, message);
  DisposeFormula(formula);
  dialog.SetText(kVarMessage, message);
  dialog.SetEnabled(kButtonOK, message.IsEmpty());
}

void VEditCalcDelegate::Save(VEditorDialog& dialog) const {
  const VString text = dialog.GetText(kVarFormula);
  // The default name is the localized "MyFormula" followed by ".q7fr".
  VString name = gs(VString("MyFormula"), "MyFormula");
  name.AppendString(VString("."));
  name.AppendString(VString(kQ7FormulaFileExtension));
  kelp::VFilePath chosen;
  if (!ChooseFormulaFile(true, name, chosen)) return;
  // The installer collects the errors raised by the file calls, so they can be reported once at
  // the end.
  kelp::StErrorContextInstaller context(false);
  auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(chosen));
  file->SetContent(MakeFormulaFileBytes(text));
  ReportCollectedError(context);
}

void VEditCalcDelegate::Load(VEditorDialog& dialog) const {
  kelp::VFilePath chosen;
  if (!ChooseFormulaFile(false, VString(), chosen)) return;
  kelp::StErrorContextInstaller context(false);
  auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(chosen));
  std::string bytes;
  VString text;
  // The formula text is replaced only when the file is read and its length prefix matches.
  if (file->GetContent(bytes) == kelp::VE_OK && ReadFormulaFileBytes(bytes, text)) dialog.SetText(kVarFormula, text);
  ReportCollectedError(context);
}

// ---------------------------------------------------------------------------------------------
// Formula files

std::string MakeFormulaFileBytes(const VString& text) {
  char** handle = nullptr;
  // The file is a two-byte big-endian length followed by the text bytes. For a 300-byte text the
  // prefix is 0x01, 0x2C. If the text cannot be converted, only a zero-length prefix is written.
  std::string bytes(2, '\0');
  if (VStringToQ7TextHandle(text, &handle) == 0 && handle) {
    const int64_t size = os::GetHandleSize(handle);
    bytes.append(*handle, size_t(size));
    os::DisposeHandle(handle);
  }
  const size_t length = bytes.size() - 2;
  bytes[0] = char(length >> 8);
  bytes[1] = char(length & 0xFF);
  return bytes;
}

bool ReadFormulaFileBytes(std::string_view bytes, VString& text) {
  // Fewer than two bytes, or a total other than length + 2, is rejected. For example "\x00\x03abc"
  // gives length 3 and total 5, which is accepted.
  if (bytes.size() < 2) return false;
  const size_t length = size_t(uint8_t(bytes[0])) << 8 | uint8_t(bytes[1]);
  if (bytes.size() != length + 2) return false;
  return MacStringToVString(bytes.data() + 2, int64_t(length), text);
}

// ---------------------------------------------------------------------------------------------
// Lists

void FillRoutineTree(VTree* tree, eCalcDialogType type) {
  if (!tree) return;
  // The tree is emptied even when there is no database or method list. Methods are numbered from 1
  // to count.
  tree->MakeEmpty();
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  VMethodList_resource* list = database ? database->GetMethodList() : nullptr;
  if (!list) return;
  ACommandEnabler* enabler = ACommandEnabler::GetEnabler();
  const int32_t count = list->GetCount();
  for (int32_t n = 1; n <= count; ++n) {
    auto info = VRefPtr<VMethodInfo_resource>::Adopt(list->RetainNthMethodInfo(n));
    if (!info) continue;
    // Invisible methods are offered to the debugger only.
    if (!info->IsVisible(type == kCalcDialog_DebuggerWatch)) continue;
    VString name;
    info->GetName(name);
    // Methods that the command enabler disables are left out. Each remaining one is added under
    // its ID, with the same ID stored as custom data, and shown in italics.
    if (!enabler->IsMethodEnabled(name)) continue;
    VTreeItem* item = tree->NewChild(name, info->GetID(), 0, nullptr);
    item->SetCustomDataX(info->GetID());
    item->SetFontStyle(kTreeStyleItalic);
  }
}

void Patch_GetCommandList(runtimeq7Link* link) {
  VLegacyLanguage& language = VLegacyLanguage::sInstance;
  calcblock* block = link->fBlock;
  // Each array parameter is wrapped as an array source, and the reference returned by
  // CreateDataSourceFromPointerParam is released right after wrapping. A missing parameter gives
  // null.
  auto array = [&](int32_t n) {
    VDataSource* source = CreateDataSourceFromPointerParam(link, n);
    auto* result = source ? new VDataSource_array(source) : nullptr;
    if (source) source->Release();
    return std::unique_ptr<VDataSource_array>(result);
  };
  std::unique_ptr<VDataSource_array> names = array(1), themes = array(2), themeNames = array(3);
  const int32_t count = language.GetCommandCount();
  // Each array is filled only when its parameter is present and resizing it to the count succeeds:
  // names as texts, theme IDs per command as longs, and theme names by theme ID.
  if (names && ResizeArrayForKindAndReport(names.get(), block, count, kCV_Unicode, 0, true)) {
    for (int32_t i = 1; i <= count; ++i) {
      VString name;
      language.GetCommandName(i, name);
      names->SetString(i, name);
    }
  }
  if (themes && ResizeArrayForKindAndReport(themes.get(), block, count, kCV_Longint, 0, true)) {
    for (int32_t i = 1; i <= count; ++i) themes->SetLong(i, int32_t(language.GetCommandThemaID(i)));
  }
  const int32_t themeCount = language.GetThemaCount();
  if (themeNames && ResizeArrayForKindAndReport(themeNames.get(), block, themeCount, kCV_Unicode, 0, true)) {
    for (int32_t i = 1; i <= themeCount; ++i) {
      VString name;
      language.GetThemaNameByID(i, name);
      themeNames->SetString(i, name);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Entry points

bool editcalc(VStrataTableProxy* table, calcrec** formula, eCalcDialogType type, uint32_t options, uint32_t) {
  // The routine tree is filled before the delegate takes it. The dialogs database gets the
  // C_GET_COMMAND_LIST patch, and the formula's text and syntax state are shown before the dialog
  // runs.
  auto routines = VRefPtr<VTree>::Adopt(new VTree(VEditorDialog::GetDialogsDatabase()));
  FillRoutineTree(routines.Get(), type);
  VEditCalcDelegate delegate(table, type, options, routines.Get());
  VEditorDialog dialog(VString("Calc Editor"), &delegate);
  if (VQ7Database* dialogs = VEditorDialog::GetDialogsDatabase())
    dialogs->RegisterProjectMethodPatch(VString("C_GET_COMMAND_LIST"), &Patch_GetCommandList);
  delegate.SetCalc(dialog, formula);
  delegate.DoCheckSyntax(dialog, true, VString());
  const bool validated = dialog.RunModal();
  // The caller's formula is written back only when the dialog is validated. The escape flag
  // records a cancel.
  if (validated) delegate.GetCalc(dialog, formula);
  SetEscapeFlag(!validated);
  return validated;
}

bool wEditCalc(int16_t table, calcrec**& formula, eCalcDialogType type, uint32_t options) {
  // A null formula makes a new one here. A copy of the incoming one is taken first, so that a
  // cancel can restore it.
  const bool madeHere = formula == nullptr;
  if (madeHere) formula = CreateFormula();
  if (!formula) return false;
  char** copy = nullptr;
  if (os::HandToHand(reinterpret_cast<char**>(formula), &copy) != 0 || !copy) {
    if (madeHere) DisposeFormula(formula);
    return false;
  }
  // A table number of 0 or less edits with no table.
  VStrataTableProxy* proxy = table > 0 ? GetCritHandle(VQ7Database::GetApplicationDatabase(), table) : nullptr;
  const bool validated = editcalc(proxy, formula, type, options, 0);
  if (validated) {
    os::DisposeHandle(copy);
  } else if (madeHere) {
    os::DisposeHandle(copy);
    DisposeFormula(formula);
  } else {
    CopyFormulaInto(reinterpret_cast<calcrec**>(copy), formula);
    os::DisposeHandle(copy);
  }
  return validated;
}

namespace {
// No reader is set at first, and IsUserEnvironmentOutsideStartup answers false until one is.
std::atomic<UserEnvironmentReader> sUserEnvironmentReader{nullptr};
}  // namespace

void SetUserEnvironmentReader(UserEnvironmentReader reader) { sUserEnvironmentReader.store(reader); }

bool IsUserEnvironmentOutsideStartup() {
  UserEnvironmentReader reader = sUserEnvironmentReader.load();
  return reader && reader();
}

bool EditFormula(int16_t table, VString& text) {
  VStrataTableProxy* proxy = table > 0 ? GetCritHandle(VQ7Database::GetApplicationDatabase(), table) : nullptr;
  // Outside the user environment names go through the virtual structure.
  const uint32_t options = IsUserEnvironmentOutsideStartup() ? 6 : 14;
  // This delegate has no routine tree and is used only to turn the text into a formula. If that
  // gives nothing, editing starts from an empty formula.
  VEditCalcDelegate tokenizer(proxy, kCalcDialog_Formula, options, nullptr);
  calcrec** formula = tokenizer.Tokenize(text);
  if (!formula) formula = CreateFormula();
  if (!formula) return false;
  const bool validated = editcalc(proxy, formula, kCalcDialog_Formula, options, 0);
  // On validation the text is rebuilt from the edited formula without the virtual-structure flag.
  // The formula is disposed in every case.
  if (validated) wDetokenize(proxy, formula, text, false);
  DisposeFormula(formula);
  return validated;
}
