// The transaction commands: start, validate, cancel, suspend and resume the process's transaction,
// and answer its state, under the database's rule on nested transactions.
#include "commands/data/transaction_commands.h"

#include "structure/q7_database.h"
#include "language/runtime/base_context.h"
#include "forms/runtime/form_context.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/runtime_link.h"
#include "process/q7_event_hooks.h"

namespace {

// The data context of the running code; null without an execution block.
VDBBaseContext* BaseContextOf(runtimeq7Link* link) { return link->fBlock ? link->fBlock->GetBaseContext() : nullptr; }

// Whether the running code's database nests transactions; the setting's default (yes) without one.
bool NestedAllowed(runtimeq7Link* link) {
  VQ7Database* database = link->GetDatabase();
  return !database || database->AreMultiLevelTransactionsAllowed();
}

// The record being entered in a list subform belongs to the transaction about to be cancelled: when
// the running code belongs to an input form's data entry whose focused subform is a list, and no
// trigger is running (a trigger must not pull the entry from under the form), that record is closed.
void CloseRecordOfFocusedListSubform(runtimeq7Link* link, VDBBaseContext* base) {
  saisierec* entry = link->fBlock ? link->fBlock->GetZ() : nullptr;
  if (!entry || base->CountTriggersInProgress() != 0) return;
  IQ7FormRuntime* runtime = GetQ7FormRuntime();
  if (!runtime || runtime->IsListForm(entry)) return;
  if (VFormListContext* list = runtime->GetFocusedListSubform(entry)) list->CloseRecordInList(true);
}

}  // namespace

void do_StartTransaction(runtimeq7Link* link) {
  VDBBaseContext* base = BaseContextOf(link);
  if (!base) return;
  if (NestedAllowed(link) || !base->InTransaction()) base->StartTransaction();
}

void do_CommitTransaction(runtimeq7Link* link) {
  VDBBaseContext* base = BaseContextOf(link);
  if (!base || !base->InTransaction()) {
    SetOKVariable(link, true);
    return;
  }
  if (NestedAllowed(link)) {
    SetOKVariable(link, base->CommitTransaction());
    return;
  }
  // Every level, innermost first. Each validation takes one level off, so the starting level bounds
  // the loop even if the context misreports.
  bool ok = true;
  for (int32_t levels = base->GetTransactionLevel(); ok && levels > 0 && base->InTransaction(); --levels)
    ok = base->CommitTransaction();
  SetOKVariable(link, ok);
}

void do_RollBackTransaction(runtimeq7Link* link) {
  VDBBaseContext* base = BaseContextOf(link);
  if (!base || !base->InTransaction()) return;
  CloseRecordOfFocusedListSubform(link, base);
  if (NestedAllowed(link)) {
    base->RollBackTransaction();
    return;
  }
  for (int32_t levels = base->GetTransactionLevel(); levels > 0; --levels)
    if (!base->RollBackTransaction() || !base->InTransaction()) break;
}

void do_InTransaction(runtimeq7Link* link) {
  VDBBaseContext* base = BaseContextOf(link);
  returnBool(link, base && base->InTransaction());
}

void do_PauseTransaction(runtimeq7Link* link) {
  if (VDBBaseContext* base = BaseContextOf(link)) base->PauseTransaction();
}

void do_ResumeTransaction(runtimeq7Link* link) {
  if (VDBBaseContext* base = BaseContextOf(link)) base->ResumeTransaction();
}

void do_CurrentTransActive(runtimeq7Link* link) {
  VDBBaseContext* base = BaseContextOf(link);
  returnBool(link, base && base->CurrentTransActive());
}

void do_TransactionLevel(runtimeq7Link* link) {
  VDBBaseContext* base = BaseContextOf(link);
  returnLong(link, base ? base->GetTransactionLevel() : 0);
}
