// The query editor: its delegate, its entry points and the private methods its form calls.
#include "data/query_editor.h"

#include <string>

#include "core/text/localization_manager.h"
#include "core/value/champvar.h"
#include "core/value/formula_utilities.h"
#include "data/formula_editor.h"
#include "data/query_file.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/formula_checks.h"
#include "language/runtime/path_parameters.h"
#include "language/runtime/query_lines.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/value_proxies.h"
#include "language/syntax/tokens/formula.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vjson_value.h"
#include "structure/field_lists.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"
#include "structure/tree_model.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// Names of the form variables that EditQuery seeds before the dialog runs and reads back after it
// closes.
const VString kQueryString("C_QueryString");
const VString kQueryDestination("C_QueryDestination");
const VString kRestrict("C_RestrictToCurrentSelection");

// The selection mode of a destination read back from the form; false for an unknown destination.
bool ModeOfDestination(int32_t destination, uint8_t* mode) {
  // EditQuery writes the current selection mode plus one into this form value; any value outside 1
  // to 4 leaves *mode untouched and returns false, so the caller keeps its settings.
  switch (destination) {
    case 1: *mode = kQueryMode_New; return true;
    case 2: *mode = kQueryMode_InSelection; return true;
    case 3: *mode = kQueryMode_AddToSelection; return true;
    case 4: *mode = kQueryMode_RemoveFromSelection; return true;
    default: return false;
  }
}

// The query's text as a formula for table, or null when it gives none or does not pass the check:
// a query runs no assignment and names no missing field.
calcrec** QueryFormula(VStrataTableProxy* table, const VString& text) {
  // Empty text gives a null formula without tokenizing.
  if (text.IsEmpty()) return nullptr;
  calcrec** formula = wTokenize(table, text, VQ7Database::GetApplicationDatabase(), false, false);
  VString message;
  if (formula && !wCheckCalc(formula, true, message)) DisposeFormula(formula);
  return formula;
}

}  // namespace

// The delegate keeps the table and settings pointers without owning them; the two trees are
// created later, in DoDialogLoaded.
VQueryDialogDelegate::VQueryDialogDelegate(VStrataTableProxy* table, VQuerySettings* settings, uint32_t options)
    : fTable(table), fSettings(settings), fOptions(options) {}

// Releases any tree still held when DoDialogClosed did not run, since that method clears both
// pointers.
VQueryDialogDelegate::~VQueryDialogDelegate() {
  if (fFieldList) fFieldList->Release();
  if (fRoutineList) fRoutineList->Release();
}

// Registers the three project methods the form calls back into, then builds the field and routine
// trees and passes their references and the table number to the form.
void VQueryDialogDelegate::DoDialogLoaded(VEditorDialog& dialog) {
  if (VQ7Database* dialogs = VEditorDialog::GetDialogsDatabase()) {
    dialogs->RegisterProjectMethodPatch(VString("C_CHECK_SYNTAX"), &Patch_CheckSyntax);
    dialogs->RegisterProjectMethodPatch(VString("C_GET_COMMAND_LIST"), &Patch_GetCommandList);
    dialogs->RegisterProjectMethodPatch(VString("C_CONVERT_QUERY"), &Patch_ReadQuery);
  }
  // The virtual-structure option reaches both the form variable, which Patch_CheckSyntax reads
  // back, and the field-tree filter, so the names listed and the names accepted use the same
  // structure.
  const bool virtualNames = (fOptions & kEditQueryVirtualStructure) != 0;
  dialog.SetBool(VString("C_UseVirtualStructure"), virtualNames);
  // Created only when absent, so loading the dialog again reuses the existing tree.
  if (!fFieldList) fFieldList = new VTree(VEditorDialog::GetDialogsDatabase());
  int32_t itemRef = 0;
  wFillFieldTree(fTable, kFieldListRelatedTables, kFieldListSorted | kFieldListNoObjects | (virtualNames ? uint32_t(kFieldListVirtual) : 0u),
                 fFieldList, itemRef);
  if (!fRoutineList) fRoutineList = new VTree(VEditorDialog::GetDialogsDatabase());
  FillRoutineTree(fRoutineList, kCalcDialog_QueryByFormula);
  dialog.SetLong(VString("C_fieldList"), fFieldList->GetTreeRef());
  dialog.SetLong(VString("tRoutines"), fRoutineList->GetTreeRef());
  dialog.SetLong(VString("C_tableID"), GetTableNo(fTable));
}

// Pointers are set to null after release so the destructor does not release them a second time.
void VQueryDialogDelegate::DoDialogClosed(VEditorDialog&, bool) {
  if (fFieldList) fFieldList->Release();
  if (fRoutineList) fRoutineList->Release();
  fFieldList = nullptr;
  fRoutineList = nullptr;
}

bool EditQuery(VStrataTableProxy* table, calcrec*** outFormula, VQuerySettings& settings, bool restrict,
               uint32_t options) {
  VQueryDialogDelegate delegate(table, &settings, options);
  VEditorDialog dialog(VString("Query"), &delegate);
  // The query text always starts empty, whatever the settings hold.
  dialog.SetText(kQueryString, VString());
  // The destination shown is the stored selection mode plus one; for example, a stored mode of 2
  // shows destination 3.
  dialog.SetLong(kQueryDestination, settings.GetSelectionMode() + 1);
  dialog.SetBool(kRestrict, restrict);
  const bool validated = dialog.RunModal();
  calcrec** formula = nullptr;
  if (validated) {
    // A formula is built only when the dialog was validated; a cancelled dialog leaves it null.
    formula = QueryFormula(table, dialog.GetText(kQueryString));
    uint8_t mode = 0;
    // The selection mode changes only when a formula came back and the destination maps to a known
    // mode.
    if (formula && ModeOfDestination(dialog.GetLong(kQueryDestination), &mode)) settings.ChangeSelectionMode(mode);
  }
  // Ownership passes to the caller through outFormula; without one, the formula is disposed here.
  if (outFormula)
    *outFormula = formula;
  else
    DisposeFormula(formula);
  return validated;
}

bool EditQuery(VStrataTableProxy* table, VQueryLines& lines, VQuerySettings& settings, bool restrict, uint32_t options) {
  calcrec** formula = nullptr;
  // The lines receive the formula, which is null when the dialog was cancelled or the text gave
  // none.
  const bool validated = EditQuery(table, &formula, settings, restrict, options);
  lines.SetFormula(formula);
  return validated;
}

// Form callback: takes the text in parameter 1 and returns the check's message; a failed check
// with no message of its own gets a fixed localized message, so a failure never returns empty.
void Patch_CheckSyntax(runtimeq7Link* link) {
  VString text;
  GetStringParam(link, 1, text);
  bool virtualNames = false;
  if (VDBLanguageContext* context = GetLinkContext(link)) {
    VDataSource_proxy variable(context, 1, VString("C_UseVirtualStructure"));
    ChampVar cell;
    BuildEmptyCV(kCV_Undefined, 0, cell);
    // Only a Boolean cell turns virtual names on; a missing context, a read failure or any other
    // kind keeps them off.
    if (variable.GetValue(&cell) == kDS_OK && cell.kind == kCV_Boolean)
      virtualNames = CVGet<uint8_t>(cell, kCVOff_Payload) != 0;
  }
  VString message;
  // Tokenized with no table, unlike QueryFormula, so the check works without the dialog's table.
  calcrec** formula = wTokenize(nullptr, text, VQ7Database::GetApplicationDatabase(), false, virtualNames);
  bool ok = formula != nullptr;
  if (formula) ok = wCheckCalc(formula, true, message);
  DisposeFormula(formula);
  if (!ok && message.IsEmpty()) gs(message, 29, 48);
  returnString(link, message);
}

// Form callback: reads the query file named by parameter 1 for the main table in parameter 3 and
// stores the description in the data source of parameter 2, which gets a null object when the file
// is missing, unreadable or not a valid description; it returns 1 in every case.
void Patch_ReadQuery(runtimeq7Link* link) {
  VString path;
  GetStringParam(link, 1, path);
  const int16_t mainTable = GetShortParam(link, 3);
  VRefPtr<kelp::VJSONObject> result;
  {
    kelp::StErrorContextInstaller silent(false);
    // Adopt takes ownership of the created file, so it is released when this scope ends.
    auto file = VRefPtr<kelp::VFile>::Adopt(CreateVFileFromLanguagePath(link->GetDatabase(), path));
    std::string bytes;
    if (file && file->Exists() && file->GetContent(bytes) == kelp::VE_OK) {
      kelp::VJSONValue description;
      if (ReadQueryDescription(bytes, mainTable, description, nullptr)) result = VRefPtr<kelp::VJSONObject>(description.GetObject());
    }
  }
  if (VDataSource* target = CreateDataSourceFromPointerParam(link, 2)) {
    target->SetJSONObject(result.Get());
    target->Release();
  }
  returnLong(link, 1);
}
