// The order-by editor: the model of the sorted list, the dialog's delegate and its entry point.
#include "data/order_by_editor.h"

#include "data/formula_editor.h"
#include "language/syntax/tokens/formula.h"
#include "structure/field_lists.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"
#include "structure/tree_model.h"

using kelp::VString;

namespace {

// Object names of the form's two lists: the field list and the sorted list. They are used both to
// hand each list's tree to the form and to tell which object an event came from.
const VString kFields("tFields");
const VString kSortedFields("tSortedFields");

// Key codes that remove the selected key.
constexpr int32_t kKeyBackspace = 12;
constexpr int32_t kKeyDelete = 46;
// The formula editor's options for a sort key: subfields refused, names shown as the caller asks.
constexpr uint32_t kSortFormulaOptions = 2;

// The first selected item of list at any depth (the field list nests fields of related tables).
VTreeItem* FirstSelectedItem(const VTree* list) {
  // Searches depth-first: first the selected items of this level, then each child's subtree in
  // order. The children are numbered from 1. A null list, as at a leaf, ends that branch.
  if (!list) return nullptr;
  if (VTreeItem* item = VTreeTools::DD_GetFirstSelectedItem(list)) return item;
  for (int32_t i = 1; i <= list->GetChildrenCount(); ++i)
    if (VTreeItem* item = FirstSelectedItem(list->GetNthChild(i)->GetChildren())) return item;
  return nullptr;
}

// The position of the first selected row of the sorted list; 0 when none.
int32_t SelectedRow(const ATriArray* model) {
  // Only the top level of the sorted list is looked at, since each key has one row there. Callers
  // use the row's index as the 1-based position of its key.
  VTreeItem* item = model ? VTreeTools::DD_GetFirstSelectedItem(model->GetSortedList()) : nullptr;
  return item ? item->GetIndexInParent() : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The sorted list's model

ATriArray::ATriArray(VStrataTableProxy* table, VTree* sortedList) : fSortedList(sortedList), fTable(table) {
  // The model takes its own reference and gives it back in the destructor. The caller keeps and
  // releases its own reference (see DoDialogLoaded).
  if (fSortedList) fSortedList->Retain();
}

ATriArray::~ATriArray() {
  if (fSortedList) fSortedList->Release();
}

// Row i stands for key i. The rows carry no text and only point back to this model.
void ATriArray::ReinitList() {
  if (!fSortedList) return;
  fSortedList->MakeEmpty();
  // The rows carry no text and only point back to this model, so they stay in step with the keys
  // by count and order alone.
  for (int32_t i = 1; i <= fLines.Count(); ++i) fSortedList->NewChild(VString(), 0, 0, this);
}

bool ATriArray::_InsertInList(int32_t position) {
  // Without a list, there is no row to make, so the key stays.
  if (!fSortedList) return true;
  if (position < 1) position = 1;
  // fLines already holds the new key here. For example, with 3 keys after the insert, position 1
  // puts the row first, while position 3 (the last) is not below the count and passes 0, which
  // adds the row at the end.
  VTreeItem* row = fSortedList->NewChild(VString(), 0, 0, this, position < fLines.Count() ? position : 0);
  if (!row) return false;
  VTreeTools::DD_SelectItem(fSortedList, row);
  return true;
}

bool ATriArray::InsertField(VStrataTableProxy* table, int16_t field, int32_t position) {
  // Counted before the key is added. For example, with 2 keys, a position of 0 or 5 becomes 3,
  // which appends the key.
  if (position < 1 || position > fLines.Count()) position = fLines.Count() + 1;
  if (!fLines.AddField(table, field, true, position)) return false;
  if (_InsertInList(position)) return true;
  // This undoes the add, so the keys and the rows keep the same count.
  fLines.DeleteNth(position);
  return false;
}

bool ATriArray::InsertFormula(VQ7Database* database, calcrec** formula, int32_t position) {
  if (position < 1 || position > fLines.Count()) position = fLines.Count() + 1;
  if (!fLines.AddFormula(database, formula, true, position)) return false;
  if (_InsertInList(position)) return true;
  fLines.DeleteNth(position);
  return false;
}

void ATriArray::DeleteNth(int32_t position) {
  // An out-of-range position changes nothing. Callers therefore pass SelectedRow's 0 (no
  // selection) without checking it.
  if (position < 1 || position > fLines.Count()) return;
  fLines.DeleteNth(position);
  if (fSortedList) fSortedList->RemoveNth(position);
}

bool ATriArray::MoveNth(int32_t source, int32_t destination) {
  if (source < 1 || source > fLines.Count() || destination < 1) return false;
  // The clamp uses the count before the key is taken out. For example, with 3 keys, moving key 1
  // to 9 gives destination 3. Once one key is removed, 2 remain, so 3 puts the key last.
  if (destination > fLines.Count()) destination = fLines.Count();
  VQ7Database* database = nullptr;
  calcrec** formula = nullptr;
  bool ascending = true;
  // Each key, a field key included, is read back as a formula plus its order. This lets one path
  // re-add any key.
  if (!fLines.GetNthFormula(source, &database, &formula) || !fLines.GetNthAscending(source, &ascending)) {
    DisposeFormula(formula);
    return false;
  }
  fLines.DeleteNth(source);
  // Back at the destination among the keys that remain: a one-field formula becomes a field key again.
  if (!fLines.AddFormula(database, formula, ascending, destination)) {
    // The moved key is gone from the lines, so the rows are rebuilt from the keys that remain.
    ReinitList();
    return false;
  }
  if (fSortedList) fSortedList->MoveNth(source, destination);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The delegate

VEditSortsDelegate::VEditSortsDelegate(VStrataTableProxy* table, uint32_t options, const VSortLines& lines)
    : fTable(table), fOptions(options), fLines(lines) {}

VEditSortsDelegate::~VEditSortsDelegate() {
  // Frees what DoDialogClosed did not, for example when the dialog never closed.
  delete fModel;
  if (fFieldList) fFieldList->Release();
}

void VEditSortsDelegate::DoDialogLoaded(VEditorDialog& dialog) {
  VQ7Database* dialogs = VEditorDialog::GetDialogsDatabase();
  // The field list is made once and reused if the dialog loads again. The model, however, is
  // rebuilt.
  if (!fFieldList) fFieldList = new VTree(dialogs);
  auto* sorted = new VTree(dialogs);
  delete fModel;
  fModel = new ATriArray(fTable, sorted);
  // The model now holds the only reference to the sorted tree.
  sorted->Release();
  // The model edits its own copy. fLines changes only in DoDialogClosed.
  fModel->GetLines() = fLines;
  int32_t itemRef = 0;
  // Only the virtual-structure bit of the caller's options is passed on to the field tree.
  wFillFieldTree(fTable, kFieldListNested, 0x67 | (fOptions & kEditSortsVirtualStructure), fFieldList, itemRef);
  dialog.SetLong(kFields, fFieldList->GetTreeRef());
  // The rows are made before the tree is handed to the form, so the form sees one row per key.
  fModel->ReinitList();
  dialog.SetLong(kSortedFields, fModel->GetSortedList()->GetTreeRef());
  dialog.SetLong(VString("Form_C_UseVirtualStructure"), (fOptions & kEditSortsVirtualStructure) ? 1 : 0);
}

void VEditSortsDelegate::DoDialogWillShow(VEditorDialog& dialog) {
  const bool keys = fModel && fModel->GetLines().Count() > 0;
  // Nothing is selected yet, so Edit starts disabled.
  dialog.SetEnabled(VString("bEdit"), false);
  dialog.SetEnabled(VString("bRemoveAll"), keys);
  dialog.SetEnabled(VString("bOK"), keys);
  dialog.SetEnabled(VString("bRemoveOne"),
                    fModel && VTreeTools::DD_GetSelectedItemCount(fModel->GetSortedList()) == 1);
}

void VEditSortsDelegate::UpdateButtons(VEditorDialog& dialog) const {
  if (!fModel) return;
  // Edit and Remove need exactly one selected row. OK needs at least one key.
  const bool one = VTreeTools::DD_GetSelectedItemCount(fModel->GetSortedList()) == 1;
  dialog.SetEnabled(VString("bEdit"), one);
  dialog.SetEnabled(VString("bRemoveOne"), one);
  dialog.SetEnabled(VString("bRemoveAll"), fModel->GetSortedList()->GetChildrenCount() > 0);
  dialog.SetEnabled(VString("bOK"), fModel->GetLines().Count() > 0);
}

void VEditSortsDelegate::_InsertSelectedField(VEditorDialog&, int32_t position) {
  VTreeItem* item = FirstSelectedItem(fFieldList);
  if (!item || !fModel) return;
  // The item reference packs the table number in its high 16 bits and the field number in its low
  // 16. For example, 0x00030005 is field 5 of table 3.
  const int32_t reference = item->GetItemRef();
  VStrataTableProxy* table = GetCritHandle(VQ7Database::GetApplicationDatabase(), int16_t(reference >> 16));
  const int16_t field = int16_t(reference & 0xFFFF);
  // Field 0 is refused, as is a field that is already a key.
  if (!table || field == 0 || fModel->GetLines().FindField(table, field) >= 0) return;
  // A position of 0 appends the key (see InsertField).
  fModel->InsertField(table, field, position <= 0 ? 0 : position);
}

void VEditSortsDelegate::AddFormulaKey() {
  // Callers check fModel before calling this.
  calcrec** formula = nullptr;
  if (wEditCalc(GetMasterTable(fTable), formula, kCalcDialog_Formula,
                kSortFormulaOptions | (fOptions & kEditSortsVirtualStructure))) {
    // A validated formula is appended as an ascending key. A cancelled edit frees the formula.
    fModel->InsertFormula(VQ7Database::GetApplicationDatabase(), formula, 0);
  } else {
    DisposeFormula(formula);
  }
}

void VEditSortsDelegate::EditSelectedKey() {
  const int32_t position = SelectedRow(fModel);
  // Nothing happens unless a row is selected.
  if (position < 1) return;
  VQ7Database* database = nullptr;
  calcrec** formula = nullptr;
  // A field key also comes back as a formula here, so editing can turn it into a formula key.
  if (!fModel->GetLines().GetNthFormula(position, &database, &formula)) return;
  if (!wEditCalc(GetMasterTable(fTable), formula, kCalcDialog_Formula,
                 kSortFormulaOptions | (fOptions & kEditSortsVirtualStructure))) {
    DisposeFormula(formula);
    return;
  }
  // An empty formula is no key: the key goes.
  if (!fModel->GetLines().SetNthFormula(position, database, formula)) fModel->DeleteNth(position);
}

void VEditSortsDelegate::DoUserAction(VEditorDialog& dialog, const VString& action) {
  if (!fModel) return;
  // After any known action, the sorted list is handed to the form again so that it redraws.
  // Unknown actions only refresh the buttons.
  bool listChanged = true;
  if (action == VString("bOne")) {
    _InsertSelectedField(dialog, 0);
  } else if (action == VString("bRemoveOne")) {
    // With no selection, this deletes position 0, which does nothing.
    fModel->DeleteNth(SelectedRow(fModel));
  } else if (action == VString("bRemoveAll")) {
    // The keys are emptied first, so ReinitList makes no rows.
    fModel->GetLines().Kill();
    fModel->ReinitList();
  } else if (action == VString("bAdd")) {
    AddFormulaKey();
  } else if (action == VString("bEdit")) {
    EditSelectedKey();
  } else {
    listChanged = false;
  }
  if (listChanged) dialog.SetLong(kSortedFields, fModel->GetSortedList()->GetTreeRef());
  UpdateButtons(dialog);
}

void VEditSortsDelegate::DoObjectMouseEvent(VEditorDialog& dialog, const VString& object, int32_t clickCount,
                                            int32_t row, bool nearRightEnd) {
  if (!fModel) return;
  if (object == kSortedFields) {
    // A double-click anywhere on the sorted list adds a formula key.
    if (clickCount >= 2) {
      AddFormulaKey();
    } else if (row >= 1 && row <= fModel->GetLines().Count()) {
      // A single click on a key's row selects it. A click near the row's right end also flips that
      // key between ascending and descending.
      VTreeTools::DD_SelectItem(fModel->GetSortedList(), fModel->GetSortedList()->GetNthChild(row));
      if (nearRightEnd) {
        bool ascending = true;
        fModel->GetLines().GetNthAscending(row, &ascending);
        fModel->GetLines().SetNthAscending(row, !ascending);
      }
    }
    // The list is handed to the form again even when a click outside the rows changed nothing.
    dialog.SetLong(kSortedFields, fModel->GetSortedList()->GetTreeRef());
  } else if (object == kFields && clickCount >= 2) {
    // The clicked field's row number is used as the position among the keys (past them: appended).
    _InsertSelectedField(dialog, row);
  }
  UpdateButtons(dialog);
}

void VEditSortsDelegate::DoObjectOnDrop(VEditorDialog& dialog, const VString& source, int32_t position) {
  if (!fModel) return;
  if (source == kFields) {
    _InsertSelectedField(dialog, position);
  } else if (source == kSortedFields) {
    // A drag within the sorted list moves its selected key. With nothing selected, from is 0 and
    // MoveNth refuses.
    const int32_t from = SelectedRow(fModel);
    fModel->MoveNth(from, position < 0 ? fModel->GetLines().Count() : position);
  } else {
    // A drop from any other source changes nothing and refreshes nothing.
    return;
  }
  dialog.SetLong(kSortedFields, fModel->GetSortedList()->GetTreeRef());
  UpdateButtons(dialog);
}

bool VEditSortsDelegate::DoDialogShortcut(VEditorDialog& dialog, const VString& current, int32_t keyCode) {
  // Only Backspace or Delete while the sorted list is current is consumed. Every other key is left
  // to the form.
  if (!fModel || current != kSortedFields || (keyCode != kKeyBackspace && keyCode != kKeyDelete)) return false;
  fModel->DeleteNth(SelectedRow(fModel));
  dialog.SetLong(kSortedFields, fModel->GetSortedList()->GetTreeRef());
  // The form's own code updates the buttons when it is called from outside.
  UpdateButtons(dialog);
  return true;
}

void VEditSortsDelegate::DoDialogClosed(VEditorDialog&, bool) {
  // The model's keys are copied back whether or not the user validated. EditSorts reads them only
  // after a validated run.
  if (fModel) fLines = fModel->GetLines();
  if (fFieldList) fFieldList->Release();
  fFieldList = nullptr;
  // Both pointers are nulled, so the destructor does not free them again.
  delete fModel;
  fModel = nullptr;
}

bool EditSorts(VStrataTableProxy* table, VSortLines& lines, uint32_t options) {
  VEditSortsDelegate delegate(table, options, lines);
  VEditorDialog dialog(VString("Order By"), &delegate);
  // On cancel, the caller's lines are left untouched.
  if (!dialog.RunModal()) return false;
  lines = delegate.GetLines();
  return true;
}
