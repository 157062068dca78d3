// The record loop and the selection loop of the record commands, as stand-ins until forms can be
// shown, and the in-use message.
#include "forms/runtime/record_loops.h"

#include <utility>

#include "core/text/localization_manager.h"
#include "language/runtime/base_context.h"
#include "language/runtime/table_context.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "process/q7_task.h"
#include "structure/headless_dialogs.h"

namespace {

// No window to show the form in.
constexpr int16_t kNoWindowError = -9909;
// The alert strings of the in-use message.
constexpr int16_t kInUseGroup = 176;
constexpr int16_t kInUseReadOnlyIndex = 2;
constexpr int16_t kInUseByIndex = 3;
constexpr int16_t kInUseIndex = 4;
// Load options: the record with both directions of its automatic relations.
constexpr uint32_t kLoadWithRelations = 3;
// Save option of a record saved from its form.
constexpr uint32_t kSaveFromForm = 2;

RecordLoopScript& Script() {
  static RecordLoopScript script;
  return script;
}

std::vector<InUseAlert>& InUseAlerts() {
  static std::vector<InUseAlert> alerts;
  return alerts;
}

// The host context of the calling process, where the loop's error code lives; null outside one.
VDBLanguageContext* ProcessContext() {
  VDBLanguageContext* context = VDBLanguageContext::GetCurrent();
  return context ? context->GetParentOwner() : nullptr;
}

VDBBaseContext* ProcessBaseContext() {
  if (calcblock* block = calcblock::GetCurrent())
    if (VDBBaseContext* base = block->GetBaseContext()) return base;
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  return process ? process->GetBaseContext() : nullptr;
}

// What a loop does when it finds no window for its form: the error on the process's current block,
// and the form counts as cancelled.
bool NoWindow() {
  ThrowErrorQ7(calcblock::GetCurrent(), kNoWindowError);
  return false;
}

int16_t ErrorCode() {
  VDBLanguageContext* context = ProcessContext();
  return context ? context->GetError() : 0;
}

void ResetErrorCode() {
  if (VDBLanguageContext* context = ProcessContext()) context->SetError(0);
}

// Saves the current record of the form's table after the form's validation (saverec). The
// validation cycle runs the form's methods, and there are none until forms run. False when a record
// was there to save and the engine refused it.
bool SaveFormRecord(VDBTableContext* table, bool withOption) {
  ResetErrorCode();
  if (!table->IsCurrentRecordLoaded()) return true;
  if (table->IsCurrentRecordNew()) table->ReserveCurrentRecordNumber();
  return table->SaveCurrentRecord(withOption ? kSaveFromForm : 0);
}

// The loop's save step (savepagemodif) on the shown record: whether the form may be left. A refused
// save fails, whether or not it left an error code, so that an unsaved record is never taken for a
// saved one.
bool SaveShownRecord(VDBTableContext* table, int32_t recordNumberAtOpen, bool modifyMode) {
  if (!modifyMode || !table->IsCurrentRecordModified(false)) return true;
  if (recordNumberAtOpen == kNewRecordNumber) {
    bool saved = SaveFormRecord(table, true);
    if (!saved || table->IsCurrentRecordNew() || ErrorCode() != 0) return false;
    table->OneRecordSelect();
    return true;
  }
  ResetErrorCode();
  // The form's methods may have loaded another record: that one is not the loop's to save.
  if (table->GetCurrentLoadedRecordNumber() != recordNumberAtOpen) return true;
  bool saved = SaveFormRecord(table, true);
  return saved && ErrorCode() == 0;
}

}  // namespace

bool modif(VStrataTableProxy* table, int32_t recordNumber, int32_t tableNumber, bool modifyMode, bool subrecordForm,
           bool withScrollBars) {
  if (!Script()) return NoWindow();
  RecordLoopTurn turn;
  turn.kind = RecordLoopTurn::kRecordLoop;
  turn.table = table;
  turn.recordNumber = recordNumber;
  turn.tableNumber = tableNumber;
  turn.modifyMode = modifyMode;
  turn.subrecordForm = subrecordForm;
  turn.withScrollBars = withScrollBars;
  VDBBaseContext* base = ProcessBaseContext();
  VDBTableContext* context = base && table ? base->GetTableContext(table, true) : nullptr;
  // Copied: the script may replace itself while it runs.
  RecordLoopScript script = Script();
  while (script(turn)) {
    if (subrecordForm || !context) return true;
    if (SaveShownRecord(context, recordNumber, modifyMode)) return true;
  }
  return false;
}

bool visualise(int16_t tableNumber, bool modifyMode, uint8_t forceList, uint8_t inputScrollBars,
               EListSelectionMode mode, bool enterableList) {
  VDBBaseContext* base = ProcessBaseContext();
  VDBTableContext* table = base ? base->GetTableContext(tableNumber, true) : nullptr;
  if (table && !forceList && table->CountSelectedRecords() == 1) {
    table->GotoSelectedRecord(0, kLoadWithRelations);
    bool readOnly = table->IsCurrentRecordReadOnly();
    if (readOnly && modifyMode && !table->IsReadOnly()) dejaoccupe(table, nullptr);
    return modif(table->GetTable(), table->GetRecordNumber(0), tableNumber, modifyMode && !readOnly, false,
                 inputScrollBars != 0);
  }
  if (!Script()) return NoWindow();
  RecordLoopTurn turn;
  turn.kind = RecordLoopTurn::kSelectionLoop;
  turn.table = table ? table->GetTable() : nullptr;
  turn.tableNumber = tableNumber;
  turn.modifyMode = modifyMode;
  turn.forceList = forceList;
  turn.inputScrollBars = inputScrollBars;
  turn.mode = mode;
  turn.enterableList = enterableList;
  RecordLoopScript script = Script();
  return script(turn);
}

void dejaoccupe(VDBTableContext* table, VWindowRecord*) {
  if (!table) return;
  InUseAlert alert;
  alert.status = table->WhoLockedCurrentRecord(&alert.process, &alert.user, alert.userName, alert.machineName,
                                               alert.processName);
  if (alert.status == 5 || alert.status == 6) {
    LocalizeQ7String(kInUseGroup, kInUseIndex, alert.text);
  } else if (alert.status != 0) {
    LocalizeQ7String(kInUseGroup, kInUseByIndex, alert.text);
    alert.text.AppendUTF8(" ").AppendString(alert.userName).AppendUTF8(" (").AppendString(alert.machineName);
    alert.text.AppendUTF8(", ").AppendString(alert.processName).AppendUTF8(")");
  } else if (table->IsCurrentRecordReadOnly()) {
    LocalizeQ7String(kInUseGroup, kInUseReadOnlyIndex, alert.text);
  } else {
    return;
  }
  attention(alert.text);
  InUseAlerts().push_back(std::move(alert));
}

void SetScriptedRecordLoop(RecordLoopScript script) { Script() = std::move(script); }

const std::vector<InUseAlert>& GetRecordedInUseAlerts() { return InUseAlerts(); }

void ClearRecordedInUseAlerts() { InUseAlerts().clear(); }
