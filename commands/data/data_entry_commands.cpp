// The data entry and current form commands.
#include "commands/data/data_entry_commands.h"

#include <cstdint>

#include "core/text/legacy_handles.h"
#include "core/value/champvar.h"
#include "language/runtime/table_context.h"
#include "design/debugger/runtime_explorer.h"
#include "forms/runtime/form_context.h"
#include "forms/runtime/record_loops.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/stack_alert.h"
#include "forms/runtime/form_parameters.h"
#include "language/runtime/structured_parameters.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "process/q7_event_hooks.h"
#include "process/q7_task.h"
#include "structure/current_form.h"
#include "structure/headless_dialogs.h"

namespace {

// The stack a list display needs: at this many bytes left or fewer it is refused.
constexpr size_t kListDisplayStackLimit = 11999;
// Language error and its message when the stack is too low.
constexpr int16_t kStackFullError = -9996;
constexpr int32_t kStackFullMessage = 43;
// Command numbers.
constexpr int32_t kEditSelection = 204;
// Load options of a record entered in a form: both directions of its automatic relations.
constexpr uint32_t kLoadWithRelations = 3;
// The alert for a record that no longer exists.
constexpr int16_t kRecordGoneGroup = 103;
constexpr int16_t kRecordGoneIndex = 1;
// The form event whose code draws one row of a list.
constexpr uint32_t kDisplayDetailEvent = 8;

// What every entry command does first: a process being ended gives its turn and stops the command
// (OK unchanged); where no modal dialog may open, OK becomes 0. False when the command stops.
bool DataEntryPrologue(runtimeq7Link* link) {
  kelp::VTask* task = kelp::VTask::GetCurrent();
  if (task && task->IsDying()) {
    kelp::VTaskMgr::YieldNow();
    return false;
  }
  if (!IsModalDialogOK(link)) {
    SetOKVariable(link, false);
    return false;
  }
  return true;
}

bool IsPrintingProcess() {
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  return process && process->GetFormPrinting();
}

// The table of the command (first parameter, else the default table), and whether "*" follows it
// (the loop then shows no scroll bars). 0 when there is no table.
int16_t ReadTableAndStar(runtimeq7Link* link, bool* withScrollBars) {
  int16_t table = 0;
  int32_t next = ParseFirstTableParam(link, &table, true);
  *withScrollBars = !IsStarParam(link, next);
  return table;
}

// Reads the table and the form of 54 and 55 and makes the form the table context's input or output
// form. The form read (undefined when none) and the next parameter go to the caller.
int32_t SetCurrentForm(runtimeq7Link* link, bool input, VCurrentForm& form, VDBTableContext** outContext) {
  int32_t next = ParseFirstFormParam(link, true, true, form, true);
  *outContext = nullptr;
  if (!form.IsDefined()) return next;
  VDBTableContext* context = link->GetTableContext(form.GetTable());
  if (!context) return next;
  (input ? context->GetInputForm() : context->GetOutputForm()).FromOtherSameTable(form);
  *outContext = context;
  return next;
}

// The process keeps the size and title of the table's new input form, when that form loads.
void StoreInputFormSize(runtimeq7Link* link, VDBTableContext* context) {
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  VFormContext form(link->GetDatabase(), GetLinkContext(link), context->GetTable(), false);
  if (!form.LoadForm(context->GetInputForm(), true, true, false)) return;
  int32_t width = 0, height = 0;
  form.ComputeFormVirtualSize(&width, &height);
  kelp::VString title;
  // The title's references are resolved by the form runtime that gives it.
  form.GetFormTitle(title);
  if (!process) return;
  process->SetStoredFormSize(int16_t(width), int16_t(height));
  process->SetStoredFormTitle(title);
}

}  // namespace

void do_Visualise(runtimeq7Link* link) {
  if (!DataEntryPrologue(link)) return;
  erreure = 0;
  int16_t table = 0;
  int32_t n = ParseFirstTableParam(link, &table, true);
  if (table == 0) {
    SetOKVariable(link, false);
    return;
  }
  EListSelectionMode mode = kListSelectionMultiple;
  bool modeOutOfRange = false;
  if (IsParamPassed(link, n) && !IsStarParam(link, n) && IsNumericalKind(GetParamKind(link, n))) {
    int32_t value = GetLongParam(link, n++);
    if (value >= kListSelectionNone && value <= kListSelectionMultiple)
      mode = EListSelectionMode(value);
    else
      modeOutOfRange = true;
  }
  bool enterableList = false;
  if (IsParamPassed(link, n) && !IsStarParam(link, n) && GetParamKind(link, n) == kCV_Boolean)
    enterableList = GetBoolParam(link, n++);
  bool firstStar = false, secondStar = false;
  if (IsParamPassed(link, n) && IsStarParam(link, n)) {
    firstStar = true;
    ++n;
    if (IsParamPassed(link, n) && IsStarParam(link, n)) {
      secondStar = true;
      ++n;
    }
  }
  // Every parameter must have been read: one left over is as wrong as several.
  if (modeOutOfRange || n <= link->fParameterCount) {
    zsyntax(48, link);
    SetOKVariable(link, false);
    return;
  }
  if (freestack() <= kListDisplayStackLimit) {
    procerr7(link->fBlock, kStackFullMessage, kStackFullError);
    SetOKVariable(link, false);
    return;
  }
  closetrace();
  bool ok = visualise(table, link->fCommandNumber == kEditSelection, firstStar ? 1 : 0,
                      (secondStar || !firstStar) ? 1 : 0, mode, enterableList);
  SetOKVariable(link, ok);
}

void do_ajout(runtimeq7Link* link) {
  if (!DataEntryPrologue(link)) return;
  bool withScrollBars = true;
  int16_t table = ReadTableAndStar(link, &withScrollBars);
  VDBTableContext* context = table != 0 && !IsPrintingProcess() ? link->GetTableContext(table) : nullptr;
  if (!context) {
    SetOKVariable(link, false);
    return;
  }
  context->CreateRecord(kLoadWithRelations);
  SetOKVariable(link, modif(context->GetTable(), kNewRecordNumber, table, true, false, withScrollBars));
}

void do_modif(runtimeq7Link* link) {
  if (!DataEntryPrologue(link)) return;
  bool withScrollBars = true;
  int16_t table = ReadTableAndStar(link, &withScrollBars);
  VDBTableContext* context = table != 0 && !IsPrintingProcess() ? link->GetTableContext(table) : nullptr;
  int32_t position = context ? context->GetCurrentSelectedRecordNumber() : -1;
  if (!context || position < 0 || position >= context->CountSelectedRecords()) {
    SetOKVariable(link, false);
    return;
  }
  context->UnloadCurrentRecord(true);
  int32_t recordNumber = context->GetRecordNumber(position);
  if (!context->IsRecordLoadable(recordNumber)) {
    attention(kRecordGoneGroup, kRecordGoneIndex);
    SetOKVariable(link, false);
    return;
  }
  context->GotoSelectedRecord(position, kLoadWithRelations);
  if (context->IsCurrentRecordReadOnly()) {
    dejaoccupe(context, nullptr);
    SetOKVariable(link, false);
    return;
  }
  SetOKVariable(link, modif(context->GetTable(), recordNumber, table, true, false, withScrollBars));
}

void do_DisplayedLineNumber(runtimeq7Link* link) {
  int32_t row = 0;
  calcblock* block = link->fBlock;
  VFormContext* form = block ? block->GetExecutingFormContext() : nullptr;
  if (form && block->fFormEvent == kDisplayDetailEvent) {
    if (VFormListContext* list = form->GetListContext()) {
      row = list->GetCurrentRow() + 1;
    } else if (saisierec* entry = block->GetZ()) {
      IQ7FormRuntime* runtime = GetQ7FormRuntime();
      row = runtime ? runtime->GetDisplayedRowNumber(entry) : 0;
    }
  }
  returnLong(link, row);
}

void do_OutputForm(runtimeq7Link* link) {
  VCurrentForm form(link->GetDatabase());
  VDBTableContext* context = nullptr;
  SetCurrentForm(link, false, form, &context);
}

void do_InputForm(runtimeq7Link* link) {
  VCurrentForm form(link->GetDatabase());
  VDBTableContext* context = nullptr;
  int32_t next = SetCurrentForm(link, true, form, &context);
  if (context && IsParamPassed(link, next) && IsStarParam(link, next)) StoreInputFormSize(link, context);
}
