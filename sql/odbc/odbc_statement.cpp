// The statement commands of a process's ODBC state: parameters, execution (once per element of array
// parameters), row loading into variables, arrays or new records, and cancel.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "core/value/champvar.h"
#include "language/runtime/data_source.h"
#include "language/runtime/field_data_source.h"
#include "language/runtime/table_context.h"
#include "sql/odbc/odbc_commands.h"
#include "sql/odbc/odbc_errors.h"
#include "sql/odbc/odbc_toolbox.h"

using kelp::VString;

namespace {

// The parameter directions the record set's BindParam takes: 1 input, 2 input-output, 4 output.
bool IsKnownDirection(int16_t direction) { return direction == 1 || direction == 2 || direction == 4; }

// Kinds whose long values are sent while the statement executes, when the driver can take them so.
bool IsLongKind(uint8_t kind) {
  switch (kind) {
    case kCV_Text: case kCV_LegacyPicture: case kCV_Picture: case kCV_TextArray: case kCV_PictureArray:
    case kCV_Blob: case kCV_Unicode: case kCV_UnicodeArray:
      return true;
    default:
      return false;
  }
}

bool IsPictureKind(uint8_t kind) { return kind == kCV_Picture || kind == kCV_LegacyPicture || kind == kCV_PictureArray; }

}  // namespace

// A cursor counts as open only while an executed statement with result columns still has rows to
// fetch; GetRecordSet may make the record set on the way.
bool ODBCCommands::HasOpenCursor() const {
  VODBCRecordSet* statement = fConnection ? fConnection->GetRecordSet() : nullptr;
  return statement && statement->IsExecuted() && statement->HasResultColumns() && !statement->IsEOF();
}

// Forgets every binding, count and execution flag of the command; the record set itself stays
// open.
void ODBCCommands::DropStatementState() {
  fColumnBinds.clear();
  fParamBinds.clear();
  fParamEntries.clear();
  fParamCounter = 0;
  fExecuted = false;
  fArrays = false;
  fRowCount = fRowsRemaining = 0;
  fFieldBindCount = 0;
  fBoundTable = 0;
  fBoundTableContext = nullptr;
}

// Queues a parameter for the next Execute, which turns queued entries into binds only when it is
// given no placeholders.
int16_t ODBCCommands::AddParam(const VODBCBindItem& item, int16_t direction) {
  // The first parameter added after an execution starts a new list: the previous entries, binds
  // and row counts go.
  if (fExecuted) {
    // The statement ran: this parameter starts the list of the next one.
    fParamBinds.clear();
    fParamEntries.clear();
    fExecuted = false;
    fParamCounter = 0;
    fRowCount = fRowsRemaining = 0;
  }
  if (!GetConnection()) {
    Report(kODBCErr_NoConnection);
    return 1;
  }
  // The counter moves before the checks, so a refused item still takes a number: valid, refused,
  // valid queues entries 1 and 3.
  ++fParamCounter;
  if (item.fKind == VODBCBindItem::kOther || !item.fSource || !IsKnownDirection(direction)) {
    Report(kODBCErr_WrongKind);
    return 1;
  }
  fParamEntries[fParamCounter] = ParamEntry{item, direction};
  return 0;
}

// Makes the bind at once and keys it by the next counter value; the counter advances even when the
// connection is missing.
int16_t ODBCCommands::_AddParam(const VODBCBindItem& item, int16_t direction) {
  ++fParamCounter;
  VODBCConnection* connection = GetConnection();
  if (!connection) {
    Report(kODBCErr_NoConnection);
    return 1;
  }
  if (!item.fSource) {
    Report(kODBCErr_WrongKind);
    return 1;
  }
  fParamBinds[fParamCounter] = std::make_unique<VODBCBind>(connection, item.fSource.Get(), direction);
  return 0;
}

// Column binds are either all variables or all fields of one table; binding a column number again
// replaces its earlier bind.
int16_t ODBCCommands::Bindcol(int16_t column, const VODBCBindItem& item) {
  VODBCConnection* connection = GetConnection();
  if (!connection || !connection->GetRecordSet()) return 1;
  if (item.fKind == VODBCBindItem::kField && item.fSource) {
    // Every column bound to a field goes to the same new record.
    if ((fFieldBindCount > 0 && fBoundTable != item.fTable)) {
      Report(kODBCErr_SeveralTables);
      return 1;
    }
    if (fFieldBindCount == 0 && !fColumnBinds.empty()) {
      Report(kODBCErr_MixedBindings);
      return 1;
    }
    ++fFieldBindCount;
    fBoundTable = item.fTable;
    auto* field = dynamic_cast<VDataSource_field*>(item.fSource.Get());
    // A field source gives the table context that LoadRow creates records in; any other source
    // leaves it null, which turns record creation off.
    fBoundTableContext = field ? field->GetTableContext() : nullptr;
  } else if (item.fKind == VODBCBindItem::kVariable && item.fSource) {
    if (fFieldBindCount > 0) {
      Report(kODBCErr_MixedBindings);
      return 1;
    }
  } else {
    Report(kODBCErr_WrongKind);
    return 1;
  }
  auto bind = std::make_unique<VODBCBind>(connection, item.fSource.Get(), 0);
  bind->ResetArray();
  fColumnBinds[column] = std::move(bind);
  return 0;
}

// Parameters are numbered 1, 2, … in the order of their keys, whatever those keys are, matching
// the numbering UpdateParam uses.
int16_t ODBCCommands::BindParam(int32_t row) {
  VODBCConnection* connection = GetConnection();
  VODBCRecordSet* statement = connection ? connection->GetRecordSet() : nullptr;
  if (!statement) return 1;
  const bool wide = connection->UsesWideCharacters();
  int16_t number = 0;
  for (const auto& [key, bind] : fParamBinds) {
    ++number;
    const uint8_t kind = bind->GetValueKind();
    const int16_t cType = ODBCToolBox::QsevenToCType(wide, kind);
    const int16_t sqlType = ODBCToolBox::QsevenToSQL(wide, kind);
    int32_t precision = bind->GetPrecision(std::max(row, 1));
    // Decided before the precision fallback: a value of length 0 is bound ordinarily with the
    // type's default size, and a long value goes at execution only when the driver supports
    // SQLPutData.
    const bool atExecution = precision > 0 && IsLongKind(kind) && connection->CanPutData();
    if (precision == 0) precision = ODBCToolBox::GetPrecision(sqlType, kind);
    if (statement->BindParam(number, bind->GetDirection(), cType, sqlType, precision, 0,
                             atExecution ? eBindAtExecution : eBindOrdinary) != 0) {
      Report(kODBCErr_Statement);
      return 1;
    }
  }
  return 0;
}

// Before execution, copies row's values of input and input-output parameters into the statement's
// buffers; after it, copies output and input-output buffers back into their variables.
int16_t ODBCCommands::UpdateParam(bool beforeExecution, int32_t row) {
  VODBCConnection* connection = GetConnection();
  VODBCRecordSet* statement = connection ? connection->GetRecordSet() : nullptr;
  if (!statement) return 1;
  int16_t number = 0;
  if (beforeExecution) {
    std::set<VDBTableContext*> tables;
    int32_t fieldArraySize = 0;
    for (const auto& [key, bind] : fParamBinds) {
      ++number;
      if (bind->GetDirection() != 1 && bind->GetDirection() != 2) continue;
      if (bind->UpdateBuffer(statement->GetParam(number), row) != 0) {
        Report(kODBCErr_Statement);
        return 1;
      }
      if (VDataSource_field* field = bind->GetFieldSource(); field && field->GetTableContext()) {
        tables.insert(field->GetTableContext());
        // The array size of the last field parameter decides when the tables rewind.
        fieldArraySize = bind->ArraySize();
      }
      statement->RebindIfNull(number);
    }
    // Successive rows read successive records of the tables' selections; the last row goes back to
    // the first record.
    for (VDBTableContext* table : tables) {
      if (fieldArraySize == row)
        table->FirstRecord(0);
      else
        table->NextRecord(0);
    }
    return 0;
  }
  for (const auto& [key, bind] : fParamBinds) {
    ++number;
    if (bind->GetDirection() != 2 && bind->GetDirection() != 4) continue;
    if (bind->UpdateVar(statement->GetParam(number)) != 0) {
      Report(kODBCErr_Statement);
      return 1;
    }
  }
  return 0;
}

// Runs the statement once, or with arrays once per remaining row, binding, filling, executing and
// committing each time; with 5 rows and 3 remaining it starts at row 3.
int16_t ODBCCommands::ExecuteWrapper() {
  VODBCConnection* connection = GetConnection();
  VODBCRecordSet* statement = connection ? connection->GetRecordSet() : nullptr;
  if (!statement) return 1;
  // Progress shows only when more than one row is left.
  if (fRowsRemaining > 1) statement->ProgressStart(VString("Binding in progress..."), fRowsRemaining);
  int32_t row = fArrays ? fRowCount - fRowsRemaining + 1 : 1;
  for (;;) {
    if (BindParam(row) != 0 || UpdateParam(true, row) != 0) return 1;
    if (statement->Execute() != 0 || connection->Commit() != 0) {
      Report(kODBCErr_Statement);
      return 1;
    }
    if (UpdateParam(false, row) != 0) {
      // A failure copying outputs still marks the statement executed, so the next AddParam starts
      // a new list.
      fExecuted = true;
      return 1;
    }
    if (!fArrays) break;
    if (--fRowsRemaining <= 0) break;
    // The rows not run when the user stops stay counted: loading runs them after this result.
    if (!statement->ProgressRun()) {
      fFailed = true;
      break;
    }
    ++row;
  }
  if (fArrays && fRowsRemaining <= 0) statement->ProgressStop();
  fExecuted = true;
  return 0;
}

// Closes the previous statement, sets the commit mode, prepares the text, binds the result
// columns, then turns placeholders or queued entries into parameter binds, checks their array
// sizes and executes.
int16_t ODBCCommands::Execute(const VString& text, const std::vector<VODBCBindItem>& placeholders,
                              const std::vector<VODBCBindItem>& columns) {
  // Cleared before Bindcol so the new columns' field rules start fresh.
  fBoundTable = 0;
  fBoundTableContext = nullptr;
  fFieldBindCount = 0;
  VODBCConnection* connection = GetConnection();
  VODBCRecordSet* statement = connection ? connection->GetRecordSet() : nullptr;
  if (!connection || !statement) {
    Report(kODBCErr_NoConnection);
    return 1;
  }
  if (HasOpenCursor()) {
    Report(kODBCErr_ExecuteWithCursor);
    return 1;
  }
  // The statement before (its state, parameters and bound columns) goes.
  statement->Close();
  fColumnBinds.clear();
  // The record set is fetched again after closing.
  statement = connection->GetRecordSet();
  // Without anything to bind, the driver runs the text at once.
  statement->SetDirectExecution(placeholders.empty() && fParamBinds.empty() && fParamEntries.empty());
  // A refused commit mode would leave changes waiting for a commit that never comes: it fails the
  // command (reported, OK 0) instead of passing silently.
  if (connection->SetAutoCommit() != 0) {
    Report(kODBCErr_Connection);
    return 1;
  }
  if (statement->PrepareSQL(text) != 0) {
    Report(kODBCErr_Statement);
    return 1;
  }
  // No form holds array list boxes here: every item is a result column.
  for (size_t i = 0; i < columns.size(); ++i)
    if (Bindcol(int16_t(i + 1), columns[i]) != 0) return 1;

  fParamBinds.clear();
  fParamCounter = 0;
  // Placeholders, all as inputs, replace any queued entries; without them the queued entries are
  // bound with their own directions in number order.
  if (!placeholders.empty()) {
    fParamEntries.clear();
    for (const VODBCBindItem& item : placeholders)
      if (_AddParam(item, 1) != 0) return 1;
  } else {
    // Moved out first, so the queue is empty even when a later _AddParam fails.
    const auto entries = std::move(fParamEntries);
    fParamEntries.clear();
    for (const auto& [number, entry] : entries)
      if (_AddParam(entry.fItem, entry.fDirection) != 0) return 1;
  }

  fArrays = false;
  fRowCount = fRowsRemaining = 0;
  if (!fParamBinds.empty()) {
    const VODBCBind& first = *fParamBinds.begin()->second;
    // The row count is the absolute array size of the first bind; every bind must match it, so
    // sizes 3 and -3 agree.
    fRowCount = std::abs(first.ArraySize());
    for (const auto& [key, bind] : fParamBinds) {
      const uint8_t kind = bind->GetValueKind();
      // Any field source or any array kind (whose element kind differs) makes the statement run
      // per row.
      if (bind->GetFieldSource() || SQLElementKind(kind) != kind) fArrays = true;
      if (std::abs(bind->ArraySize()) != fRowCount) {
        Report(kODBCErr_ArraySizes);
        return 1;
      }
    }
    if (fArrays) fRowsRemaining = fRowCount;
  }
  // A zero row count with only input parameters is refused, and marked executed so the next
  // AddParam starts a new list.
  if (fRowCount == 0 && !fParamBinds.empty()) {
    bool allInputs = true;
    for (const auto& [key, bind] : fParamBinds) allInputs = allInputs && bind->GetDirection() == 1;
    if (allInputs) {
      Report(kODBCErr_OnlyInputs);
      fExecuted = true;
      return 1;
    }
  }
  const int16_t result = ExecuteWrapper();
  // Record-creation mode: the loaded rows become the table's selection.
  if (fFieldBindCount > 0 && fBoundTableContext) fBoundTableContext->ReduceCurrentSelection(0);
  return result;
}

// Fetches the next row into the bound columns; at the end of a result, array parameters run their
// next row instead, and further results are read only when parameters are bound.
int16_t ODBCCommands::LoadRow() {
  VODBCConnection* connection = GetConnection();
  VODBCRecordSet* statement = connection ? connection->GetRecordSet() : nullptr;
  if (!connection || !statement) {
    Report(kODBCErr_NoConnection);
    Report(kODBCErr_Connection);
    return 1;
  }
  // Only reported: loading still goes on when the statement is not at its end.
  if (!statement->IsEOF() && !HasOpenCursor()) Report(kODBCErr_LoadWithoutCursor);
  if (statement->IsEOF()) {
    Report(kODBCErr_Connection);
    return 1;
  }
  if (statement->MoveNext() != 0) {
    Report(kODBCErr_Connection);
    return 1;
  }
  while (statement->IsEOF()) {
    // The next row's execution answers for this call; no values are loaded.
    if (fArrays && fRowsRemaining > 0) return ExecuteWrapper();
    // Without parameters the end of the result is the end: 0 and nothing loaded.
    if (fParamBinds.empty()) return 0;
    if (statement->MoreResults() != 0) {
      Report(kODBCErr_Statement);
      return 1;
    }
    if (statement->IsEOF()) return 0;
    if (statement->MoveNext() != 0) {
      Report(kODBCErr_Connection);
      return 1;
    }
  }
  const bool creating = fFieldBindCount > 0 && fBoundTableContext;
  // In record-creation mode a new record takes the values and is saved even when some value failed
  // to copy; that failure is reported after the save.
  if (creating && !fBoundTableContext->CreateRecord(0)) {
    Report(kODBCErr_Statement);
    return 1;
  }
  int16_t result = 0;
  for (const auto& [column, bind] : fColumnBinds) {
    // CreateVValue may answer null, which UpdateVar is then handed; the value is freed after each
    // column.
    std::unique_ptr<kelp::VValueSingle> value(statement->CreateVValue(column, IsPictureKind(bind->GetValueKind())));
    if (bind->UpdateVar(value.get()) != 0) result = 1;
  }
  if (creating && !fBoundTableContext->SaveCurrentRecord(1)) {
    Report(kODBCErr_Statement);
    return 1;
  }
  if (result != 0) Report(kODBCErr_Statement);
  return result;
}

void ODBCCommands::EndLoad() {
  // Each column bind flushes its array at the end of a load.
  for (const auto& [column, bind] : fColumnBinds) bind->FlushArray();
}

int16_t ODBCCommands::CancelLoadRow() {
  // The state is dropped before the connection check, so even a failing call leaves nothing bound.
  DropStatementState();
  fPendingOptions.clear();
  VODBCConnection* connection = GetConnection();
  VODBCRecordSet* statement = connection ? connection->GetRecordSet() : nullptr;
  if (!statement) {
    Report(kODBCErr_NoConnection);
    return 1;
  }
  statement->Close();
  return 0;
}

bool ODBCCommands::IsEOF() {
  VODBCConnection* connection = GetConnection();
  VODBCRecordSet* statement = connection ? connection->GetRecordSet() : nullptr;
  // No statement counts as the end.
  return !statement || statement->IsEOF();
}
