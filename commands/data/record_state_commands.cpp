// The record state commands: where the current record stands in the selection, whether it is loaded,
// new, read-only or modified, record counts and numbers, a field's modification, old value and null
// state, and who holds the lock on the current record.
#include "structure/q7_database.h"
#include "commands/data/record_commands.h"
#include "language/runtime/db_record.h"
#include "language/runtime/table_context.h"
#include "engine/strata_record.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/data_source.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/structured_parameters.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue.h"
#include "structure/security_manager.h"

namespace {

// The record number of a new record that was never saved.
constexpr int32_t kNewRecordNumber = -3;
// Lock statuses of a record the engine holds for itself rather than for a process.
constexpr int32_t kLockedByEngine5 = 5;
constexpr int32_t kLockedByEngine6 = 6;
// The kind an old value that cannot be copied is reported for.
constexpr uint8_t kOldValueKind = 9;
// How the old value is written into the result.
constexpr uint32_t kSetValueOptions = 6;

// The table of the optional first parameter (else the default table; none: error 5), its context, and
// the parameter after it.
VDBTableContext* TableContextParam(runtimeq7Link* link, int32_t* next = nullptr) {
  int16_t table = 0;
  int32_t after = ParseFirstTableParam(link, &table, true);
  if (next) *next = after;
  return table > 0 ? link->GetTableContext(table) : nullptr;
}

// The field of parameter 1 (error 2 when it is not one) and the current record of its table's context.
VDBRecord* FieldRecordParam(runtimeq7Link* link, int16_t* field) {
  VStrataTableProxy* table = nullptr;
  if (!GetFieldParam(link, 1, &table, field, true)) return nullptr;
  VDBTableContext* context = link->GetTableContext(table);
  return context ? context->GetCurrentRecord() : nullptr;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// The table's state

void do_TableFlags(runtimeq7Link* link) {
  VDBTableContext* context = TableContextParam(link);
  bool answer = false;
  if (context) {
    switch (link->fCommandNumber) {
      case 36: answer = context->EndSelection(); break;
      case 147: answer = context->IsCurrentRecordLoaded() && context->IsCurrentRecordReadOnly(); break;
      case 198: answer = context->BeforeSelection(); break;
      case 314: answer = context->IsCurrentRecordModified(false); break;
      case 668: answer = context->GetCurrentLoadedRecordNumber() == kNewRecordNumber; break;
      case 669: answer = context->IsCurrentRecordLoaded(); break;
      default: break;
    }
  }
  returnBool(link, answer);
}

void do_RecordsInSelection(runtimeq7Link* link) {
  VDBTableContext* context = TableContextParam(link);
  returnLong(link, context ? context->CountSelectedRecords() : 0);
}

void do_RecordsInTable(runtimeq7Link* link) {
  VDBTableContext* context = TableContextParam(link);
  returnLong(link, context ? context->CountRecords() : 0);
}

void do_recnum(runtimeq7Link* link) {
  VDBTableContext* context = TableContextParam(link);
  int32_t answer = 0;
  if (context) {
    switch (link->fCommandNumber) {
      case 243: answer = context->GetCurrentLoadedRecordNumber(); break;
      case 244: answer = context->GetSequenceNumber(); break;
      case 246: answer = context->GetCurrentSelectedRecordNumber() + 1; break;
      default: break;
    }
  }
  returnLong(link, answer);
}

void do_readonlystate(runtimeq7Link* link) {
  if (VDBTableContext* context = TableContextParam(link)) returnBool(link, context->IsReadOnly());
}

// ------------------------------------------------------------------------------------------------
// A field of the current record

void do_IsFiedModified(runtimeq7Link* link) {
  int16_t field = 0;
  VDBRecord* record = FieldRecordParam(link, &field);
  returnBool(link, record && record->IsFieldModifiedInCycle(field));
}

void do_ancien(runtimeq7Link* link) {
  int16_t field = 0;
  VDBRecord* record = FieldRecordParam(link, &field);
  if (!record) return;
  ChampVar old;
  BuildEmptyCV(kCV_Undefined, 0, old);
  if (record->GetFieldValue(field, true, &old) != 0) {
    effcv(old);
    return;
  }
  // The options hand the value over: the result takes its payload, whatever the answer.
  VDataSource_value result(link->fResult, 0, true);
  EDataSourceError error = result.SetValue(old, kSetValueOptions);
  if (error != 0) ReportDataSourceError(link->fBlock, error, kOldValueKind, false, 0);
}

void do_IsFieldNull(runtimeq7Link* link) {
  int16_t field = 0;
  VDBRecord* record = FieldRecordParam(link, &field);
  CStrataRecord* engineRecord = record ? record->GetStrataRecord() : nullptr;
  kelp::VValueSingle* value = engineRecord ? engineRecord->GetFieldValue(field, false) : nullptr;
  returnBool(link, value && value->IsNull());
}

void do_SetFieldToNull(runtimeq7Link* link) {
  int16_t field = 0;
  VDBRecord* record = FieldRecordParam(link, &field);
  CStrataRecord* engineRecord = record ? record->GetStrataRecord() : nullptr;
  bool done = false;
  if (engineRecord) {
    kelp::VError error = kelp::VE_OK;
    engineRecord->SetFieldToNull(field, &error);
    done = error == kelp::VE_OK;
  }
  SetOKVariable(link, done);
}

// ------------------------------------------------------------------------------------------------
// The lock holder

void do_wholockedrec(runtimeq7Link* link) {
  int32_t next = 1;
  VDBTableContext* context = TableContextParam(link, &next);
  if (!context) return;
  int32_t process = 0;
  int32_t userID = 0;
  kelp::VString engineUser, host, processName, userName;
  int32_t status = context->WhoLockedCurrentRecord(&process, &userID, engineUser, host, processName);
  if (status == kLockedByEngine5 || status == kLockedByEngine6) process = -1;
  if (status != 0) {
    VQ7Database* database = link->GetHostDatabase();
    if (VSecurityManager* security = database ? database->GetSecurityManager() : nullptr)
      security->GetUserNameByID(userID, userName);
  }
  // The host name stays with the engine: the command does not hand it out.
  if (!SetLongParam(link, next, process)) return;
  if (!SetStringParam(link, next + 1, userName)) return;
  if (!SetStringParam(link, next + 2, engineUser)) return;
  SetStringParam(link, next + 3, processName);
}
