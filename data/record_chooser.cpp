// The record chooser: its rows filled by the engine, and the dialog run by whoever is installed.
#include "data/record_chooser.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "core/text/localization_manager.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "core/value/value_text_forms.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/structure.h"
#include "structure/tree_model.h"
#include "structure/virtual_structure.h"

using kelp::sLONG;
using kelp::sLONG8;
using kelp::VError;
using kelp::VString;

namespace {

// Serializes SetRecordChooserDialog with the copy of the runner that ChooseRecordInSelection
// takes.
std::mutex& DialogMutex() {
  static std::mutex mutex;
  return mutex;
}

// A function-local static created on first use; it stays empty until a runner is installed.
RecordChooserDialogRunner& DialogRunner() {
  static RecordChooserDialogRunner runner;
  return runner;
}

// Stored with release and loaded with acquire, so ChooseRelatedRecord reads it without a lock.
std::atomic<RecordChooser> sChooser{nullptr};

// The text of a value as a form shows it without a format; empty when it has no language form.
VString DisplayText(const kelp::VValueSingle& value) {
  // Zeroed and marked undefined, so the cell holds no value when conversion fails and DisposeCV
  // still runs on it.
  ChampVar cell;
  std::memset(&cell, 0, sizeof cell);
  cell.kind = kCV_Undefined;
  VString text;
  // A nonzero answer from VValueToCV leaves the text empty.
  if (VValueToCV(&value, cell) == 0) wChampVarToString(cell, 0, text, 0, nullptr);
  DisposeCV(cell);
  return text;
}

}  // namespace

VCollectionRecordChooser::VCollectionRecordChooser(VTree* tree, CStrataField* first, CStrataField* second)
    : fTree(tree), fFirst(first), fSecond(second) {}

VError VCollectionRecordChooser::SetCollectionSize(sLONG8, bool) { return kelp::VE_OK; }

VError VCollectionRecordChooser::SetNthElement(sLONG8 row, sLONG column, const kelp::VValueSingle& value) {
  const VString text = DisplayText(value);
  // Column 1 starts a new row's text, and the second column is appended only when its text is not
  // empty, giving "Ann  (A)" or just "Bob".
  if (column == 1) {
    fRowText = text;
  } else if (!text.IsEmpty()) {
    fRowText += VString("  (");
    fRowText += text;
    fRowText += VString(")");
  }
  // The row is complete after its last column.
  if (fTree && (column == 2 || !fSecond))
    fTree->NewChild(fRowText, int32_t(row), 0, reinterpret_cast<void*>(intptr_t(row)));
  return kelp::VE_OK;
}

VError VCollectionRecordChooser::GetNthElement(sLONG8, sLONG, const kelp::VValueSingle*& outValue,
                                               bool& outOwned) const {
  outValue = nullptr;
  outOwned = false;
  // Reading back is refused, and the out parameters are cleared so callers see no value.
  return kelp::VE_UNIMPLEMENTED;
}

VError VCollectionRecordChooser::AddOneElement(sLONG, const kelp::VValueSingle&) { return kelp::VE_UNIMPLEMENTED; }

bool VRecordChooserDialog::IsAcceptEnabled() const {
  return rows && VTreeTools::DD_GetSelectedItemCount(rows) > 0;
}

void SetRecordChooserDialog(RecordChooserDialogRunner runner) {
  std::lock_guard<std::mutex> lock(DialogMutex());
  DialogRunner() = std::move(runner);
}

int32_t GereTakeFicModalClick(VRecordChooserDialog* dialog, void*, const VString& variable, int32_t eventCode) {
  if (dialog && eventCode == 13 && variable == VString("tRecords")) {
    dialog->accepted = true;
    dialog->ended = true;
  }
  return 0;
}

bool ChooseRecordInSelection(CStrataBaseContext* context, CStrataSelection* selection, int16_t destinationField,
                             int16_t choiceField, VFormContext* form, int64_t* outPosition) {
  // Set to 0 first, so every false answer also leaves 0.
  if (outPosition) *outPosition = 0;
  RecordChooserDialogRunner runner;
  {
    std::lock_guard<std::mutex> lock(DialogMutex());
    // The runner is copied under the lock and called after the lock is released, so the dialog
    // runs without holding the mutex.
    runner = DialogRunner();
  }
  // Without a dialog to run there is nothing to list for.
  if (!selection || !runner) return false;
  auto table = kelp::VRefPtr<CStrataTable>::Adopt(selection->RetainTable());
  if (!table) return false;
  const sLONG8 count = selection->CountRecordsInSelection(context);
  auto first = kelp::VRefPtr<CStrataField>::Adopt(table->RetainNthField(destinationField, context));
  kelp::VRefPtr<CStrataField> second;
  // A choiceField below 1 leaves second null, giving one column per row.
  if (choiceField >= 1) second = kelp::VRefPtr<CStrataField>::Adopt(table->RetainNthField(choiceField, context));
  if (!first) return false;

  auto rows = kelp::VRefPtr<VTree>::Adopt(new VTree(nullptr));
  {
    VCollectionRecordChooser chooser(rows.Get(), first.Get(), second.Get());
    // Rows 0 to last of the selection are filled, at most kRecordChooserMaxRows of them; for 1500
    // records, last is 999.
    const sLONG8 last = (count <= kRecordChooserMaxRows ? count : kRecordChooserMaxRows) - 1;
    if (last >= 0) selection->DataToArrays(chooser, context, 0, last);
  }
  // An empty list ends the choice before any dialog is run.
  if (rows->GetChildrenCount() == 0) return false;

  VRecordChooserDialog dialog;
  // The title is the virtual name when the table has a proxy, otherwise the engine table's own
  // name.
  if (VStrataTableProxy* proxy = GetCritHandle(table->GetID(context)))
    GetVirtualTableName(proxy, dialog.title);
  else
    table->GetName(dialog.title, context);
  dialog.count = VString(std::to_string(count).c_str());
  if (count > kRecordChooserMaxRows)
    GetApplicationResourceString(852, 51, dialog.warning, "Only the first 1000 records are listed.");
  dialog.rows = rows.Get();
  dialog.parent = form;
  // The first row starts out selected.
  VTreeTools::DD_SelectItem(rows.Get(), rows->GetNthChild(1));
  runner(dialog);
  if (!dialog.accepted) return false;
  VTreeItem* chosen = VTreeTools::DD_GetFirstSelectedItem(rows.Get());
  // The position is read back through the row's anonymous data; with no row selected the answer is
  // true with position 0.
  const int64_t position = chosen ? int32_t(reinterpret_cast<intptr_t>(chosen->GetAnonymousData())) : 0;
  if (outPosition) *outPosition = position;
  return true;
}

void SetRecordChooser(RecordChooser chooser) { sChooser.store(chooser, std::memory_order_release); }

bool ChooseRelatedRecord(CStrataBaseContext* context, CStrataSelection* selection, int16_t destinationField,
                         int16_t choiceField, VFormContext* form, int64_t* outPosition) {
  RecordChooser chooser = sChooser.load(std::memory_order_acquire);
  // With no chooser installed, the call falls back to ChooseRecordInSelection.
  if (!chooser) chooser = &ChooseRecordInSelection;
  return chooser(context, selection, destinationField, choiceField, form, outPosition);
}
