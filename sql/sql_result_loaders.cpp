// The loaders of SQL results into variables, arrays and new records (see sql_result_loaders.h).
#include "sql/sql_result_loaders.h"

#include <memory>
#include <vector>

#include "components/sqls/sql_server.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "engine/strata_base.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "language/runtime/base_context.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/data_source.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/value_proxies.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_single.h"
#include "sql/odbc/odbc_bind.h"
#include "sql/sql_compiled_statement_info.h"
#include "sql/sql_sessions.h"
#include "structure/q7_database.h"

using namespace kelp;

namespace {

constexpr uLONG kSQLErrInternal = 1002;

VRefPtr<VDataSource> AdoptSource(VDataSource* source) { return VRefPtr<VDataSource>::Adopt(source); }

// The target of column i (from 0): the INTO variable of the compiled description (at key), else the
// session's bound item i.
VRefPtr<VDataSource> TargetOf(runtimeq7Link* link, const VODBC_SQL_BindingsForExecute& session,
                              const VSQLCompiledStatementInfo* info, size_t i, int32_t keyOffset) {
  // INTO variables are numbered from 1 and shifted by keyOffset: column 0 with keyOffset 2 looks
  // up variable 3.
  if (info)
    if (const vardef* variable = info->GetINTOVariable(int32_t(i) + 1 + keyOffset))
      return AdoptSource(new VDataSource_variable(GetLinkContext(link), *variable, kDSOption_Convert));
  return AdoptSource(session.RetainBoundSource(link, i));
}

size_t TargetCount(const VODBC_SQL_BindingsForExecute& session, const VSQLCompiledStatementInfo* info,
                   int32_t keyOffset) {
  // The count starts at the session's bound items and grows while the next INTO variable exists.
  // With no bound items, INTO variables 1 to 3 and keyOffset 0, the count is 3.
  size_t count = session.GetBoundCount();
  if (info)
    while (info->INTOVariableExists(int32_t(count) + 1 + keyOffset)) ++count;
  return count;
}

// One row's values, from the component (row from 0) or from the result set's current row.
class RowReader {
 public:
  RowReader(CSQLServer* server, sLONG8 session, VSQLQ7ResultSet* resultSet)
      : fServer(server), fSession(session), fResultSet(resultSet) {}
  CSQLServer* Server() const { return fServer; }
  sLONG8 Session() const { return fSession; }
  // Moves the result set to its next row (nothing for the component).
  VError Next() { return fResultSet ? fResultSet->Next() : VE_OK; }
  // The value of column (from 0) of row, borrowed until the next call; null for SQL NULL.
  const VValueSingle* Value(sLONG row, sLONG column, VError& outError) {
    if (fResultSet) return fResultSet->GetValue(column, outError);
    outError = fServer ? fServer->GetResultValue(fSession, row, column, fOwned) : MakeSQLServerError(kSQLErrInternal);
    return fOwned.get();
  }

 private:
  CSQLServer* fServer;
  sLONG8 fSession;
  VSQLQ7ResultSet* fResultSet;
  std::unique_ptr<VValueSingle> fOwned;
};

VError LoadOneRow(runtimeq7Link* link, VODBC_SQL_BindingsForExecute& session, RowReader& reader,
                  const VSQLCompiledStatementInfo* info) {
  // The number of columns is the smaller of the target count and the result's column count; a
  // negative column count is treated as 0.
  const size_t columns = std::min<size_t>(TargetCount(session, info, 0), size_t(std::max<sLONG8>(session.GetResultColumns(), 0)));
  // The current row is advanced before reading, and the new value is the row index passed to the
  // component: from current row 0, row 1 is read.
  session.SetCurrentRow(session.GetCurrentRow() + 1);
  if (VError error = reader.Next()) return error;
  for (size_t c = 0; c < columns; ++c) {
    VError error = VE_OK;
    const VValueSingle* value = reader.Value(sLONG(session.GetCurrentRow()), sLONG(c), error);
    if (error) return error;
    // Each target is resolved per column. If a store fails, the columns before it keep their new
    // values.
    VRefPtr<VDataSource> target = TargetOf(link, session, info, c, 0);
    if (!target) return MakeSQLServerError(kSQLErrValueNotStored);
    if (VError stored = do_ODBC_SQL_UpdateVariable(link, target.Get(), value)) return stored;
  }
  return VE_OK;
}

VError LoadArrays(runtimeq7Link* link, sLONG commandType, VODBC_SQL_BindingsForExecute& session, RowReader& reader,
                  bool allRows, sLONG8 rowsAsked, const VSQLCompiledStatementInfo* info, bool inProcess) {
  // INSERT and UPDATE skip the first two INTO variables when numbering targets.
  const int32_t keyOffset =
      commandType == CSQLServerTypes::SQL_COMMAND_INSERT || commandType == CSQLServerTypes::SQL_COMMAND_UPDATE ? 2 : 0;
  const size_t columns =
      std::min<size_t>(TargetCount(session, info, keyOffset), size_t(std::max<sLONG8>(session.GetResultColumns(), 0)));
  const sLONG8 rows = SQLRowsToLoad(session, allRows, rowsAsked);
  // Array sizes and row indexes are passed as 32-bit integers, so a larger count is refused before
  // anything is allocated.
  if (rows > 0x7FFFFFFF) return MakeSQLServerError(kSQLErrValueNotStored);
  auto progress = VRefPtr<VProgressIndicator>::Adopt(new VProgressIndicator);
  // Progress counts cells: 3 columns over 250 rows gives 750 units.
  progress->BeginSession(sLONG8(columns) * rows, VString("Getting data"));

  // Each target's array is filled in a working copy of its own, written back at the end.
  std::vector<VRefPtr<VDataSource>> targets;
  std::vector<std::unique_ptr<VDataSource_array>> arrays;
  for (size_t c = 0; c < columns; ++c) {
    VRefPtr<VDataSource> target = TargetOf(link, session, info, c, keyOffset);
    if (target) target = AdoptSource(RetainSQLTarget(GetLinkContext(link), target.Get()));
    if (!target) return MakeSQLServerError(kSQLErrPointerLeadsNowhere);
    int16_t length = 0;
    const uint8_t kind = target->GetValueKind(&length);
    // An element kind equal to its own kind means the target is not an array.
    if (SQLElementKind(kind) == kind) return MakeSQLServerError(kSQLErrValueNotStored);  // not an array
    auto array = std::make_unique<VDataSource_array>(kind, length);
    // Each array is sized to the rows up front; row r is written at index r, starting from 1.
    if (array->ResizeForKind(int32_t(rows), kCV_Undefined, 0, true) != kDS_OK) return MakeSQLServerError(kSQLErrValueNotStored);
    targets.push_back(target);
    arrays.push_back(std::move(array));
  }
  // The component numbers rows first to first+rows-1, and store maps them back to r. From current
  // row 10, first is 11, and component row 11 becomes r 1.
  const sLONG8 first = session.GetCurrentRow() + 1;
  auto store = [&](sLONG8 r, size_t c, const VValueSingle* value) -> VError {
    VDataSource_array& array = *arrays[c];
    uLONG adaptError = 0;
    // A null adapted value means the original is stored as is; any adapt error stops the load.
    std::unique_ptr<VValueSingle> adapted(AdaptSQLValue(array.GetWorkingCopy().kind, value, adaptError));
    if (adaptError) return MakeSQLServerError(adaptError);
    if (array.SetVValue(int32_t(r), adapted ? *adapted : *value, kDSOption_Touch | kDSOption_Convert, -1) != kDS_OK)
      return MakeSQLServerError(kSQLErrValueNotStored);
    return VE_OK;
  };
  // For example, with 250 rows the batches are 100, 100 and 50. Progress, yielding and the stop
  // check happen only between batches, after rows 100 and 200.
  if (inProcess && reader.Server()) {
    // The component lends the values of 100 rows at a time.
    for (sLONG8 r = 1; r <= rows; r += 100) {
      const sLONG8 batch = std::min<sLONG8>(100, rows - r + 1);
      if (VError error = reader.Server()->VisitResultValues(
              reader.Session(), sLONG(first + r - 1), sLONG(batch), sLONG(columns),
              [&](sLONG row, sLONG column, const VValueSingle* value) { return store(row - first + 1, size_t(column), value); }))
        return error;
      if (r + batch <= rows) {
        progress->Progress(sLONG8(columns) * (r + batch - 1));
        VTask::Yield();
        if (progress->IsStopAsked()) return MakeSQLServerError(kSQLErrStoppedByUser);
      }
    }
  }
  // This row-by-row loop runs only when the batch path did not. It yields every 100th row but
  // honours a stop request only when inProcess is set.
  for (sLONG8 r = 1; r <= rows && !(inProcess && reader.Server()); ++r) {
    if (r % 100 == 0) {
      progress->Progress(sLONG8(columns) * r);
      VTask::Yield();
      if (inProcess && progress->IsStopAsked()) return MakeSQLServerError(kSQLErrStoppedByUser);
    }
    // For the component, Next does nothing; the row is chosen by the index passed to Value.
    if (VError error = reader.Next()) return error;
    for (size_t c = 0; c < columns; ++c) {
      VError error = VE_OK;
      const VValueSingle* value = reader.Value(sLONG(first + r - 1), sLONG(c), error);
      if (error) return error;
      if (VError stored = store(r, c, value)) return stored;
    }
  }
  // ForgetOwnedValue moves each array's value into the cell, and the HandOver option gives that
  // cell to the target. If a later column fails, the earlier ones are already written.
  for (size_t c = 0; c < columns; ++c) {
    ChampVar cell{};
    BuildEmptyCV(kCV_Undefined, 0, cell);
    if (arrays[c]->ForgetOwnedValue(&cell) != kDS_OK ||
        targets[c]->SetValue(cell, kDSOption_Touch | kDSOption_HandOver | kDSOption_Convert) != kDS_OK)
      return MakeSQLServerError(kSQLErrValueNotStored);
  }
  // The current row advances only after every column is stored; an earlier error leaves it
  // unchanged.
  session.SetCurrentRow(session.GetCurrentRow() + rows);
  return VE_OK;
}

}  // namespace

VError do_ODBC_SQL_UpdateVariable(runtimeq7Link* link, VDataSource* target, const VValueSingle* value) {
  const uLONG error = StoreSQLValue(GetLinkContext(link), target, value, false);
  return error ? MakeSQLServerError(error) : VE_OK;
}

// A temporary binding of the single name resolves the variable as bound item 0.
VError SQL_UpdateVariable(runtimeq7Link* link, const VString& variableName, const VValueSingle* value) {
  VODBC_SQL_BindingsForExecute binding(0, VString());
  if (binding.StoreBindDefinitions({variableName}, -1, link, nullptr, false) != VE_OK)
    return MakeSQLServerError(kSQLErrValueNotStored);
  auto target = AdoptSource(binding.RetainBoundSource(link, 0));
  return do_ODBC_SQL_UpdateVariable(link, target.Get(), value);
}

// For example, with 40 rows remaining: asking 100 loads 40, asking -1 or all loads 40, and asking
// -5 loads 1. With none remaining, every case loads 0.
sLONG8 SQLRowsToLoad(const VODBC_SQL_BindingsForExecute& session, bool all, sLONG8 rowsAsked) {
  const sLONG8 remaining = session.GetRemainingRows();
  sLONG8 rows = all || rowsAsked == -1 ? remaining : rowsAsked < -1 ? 1 : rowsAsked;
  return std::min(rows, remaining);
}

VError SQL_LoadRecordToScalarVars(runtimeq7Link* link, VODBC_SQL_BindingsForExecute& session,
                                  VSQLQ7ResultSet* resultSet, const VSQLCompiledStatementInfo* intoInfo) {
  if (!resultSet) return MakeSQLServerError(kSQLErrLoadEOF);
  RowReader reader(nullptr, 0, resultSet);
  return LoadOneRow(link, session, reader, intoInfo);
}

VError do_ODBC_SQL_LoadRecordToScalarVars(runtimeq7Link* link, VODBC_SQL_BindingsForExecute& session, sLONG8 sessionId,
                                          sLONG statementNumber, const VSQLCompiledStatementInfo* intoInfo) {
  (void)statementNumber;  // the component keeps the result of the session's last statement
  // Unlike the result-set path, this one refuses before reading when no rows remain.
  if (session.GetRemainingRows() <= 0) return MakeSQLServerError(kSQLErrLoadEOF);
  RowReader reader(GetSQLServerComponent(), sessionId, nullptr);
  return LoadOneRow(link, session, reader, intoInfo);
}

VError SQL_LoadRecordsToArrayVars(runtimeq7Link* link, sLONG commandType, VODBC_SQL_BindingsForExecute& session,
                                  VSQLQ7ResultSet* resultSet, bool allRows, sLONG8 rowsAsked,
                                  const VSQLCompiledStatementInfo* intoInfo) {
  if (!resultSet) return MakeSQLServerError(kSQLErrLoadEOF);
  RowReader reader(nullptr, 0, resultSet);
  return LoadArrays(link, commandType, session, reader, allRows, rowsAsked, intoInfo, false);
}

VError do_ODBC_SQL_LoadRecordToArrayVars(runtimeq7Link* link, VODBC_SQL_BindingsForExecute& session, sLONG8 sessionId,
                                         sLONG statementNumber, bool allRows, sLONG8 rowsAsked,
                                         const VSQLCompiledStatementInfo* intoInfo) {
  (void)statementNumber;
  RowReader reader(GetSQLServerComponent(), sessionId, nullptr);
  return LoadArrays(link, CSQLServerTypes::SQL_COMMAND_SELECT, session, reader, allRows, rowsAsked, intoInfo, true);
}

// Each link in the chain from the language context to the engine context and base is checked, and
// a missing one yields the internal error.
VError SQL_LoadRecordsToColumns(runtimeq7Link* link, VODBC_SQL_BindingsForExecute& session, VSQLQ7ResultSet* resultSet,
                                bool allRows, sLONG8 rowsAsked) {
  if (!resultSet) return MakeSQLServerError(kSQLErrLoadEOF);
  if (session.GetIntoTableNumber() == -1) return MakeSQLServerError(kSQLErrInternal);
  VDBLanguageContext* context = GetLinkContext(link);
  VDBBaseContext* baseContext = context ? context->GetBaseContext() : nullptr;
  CStrataBaseContext* engineContext = baseContext ? baseContext->GetStrataBaseContext() : nullptr;
  VQ7Database* database = link ? link->GetHostDatabase() : nullptr;
  CStrataBase* base = database ? database->GetStrataBase() : nullptr;
  if (!engineContext || !base) return MakeSQLServerError(kSQLErrInternal);
  auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(session.GetIntoTableNumber(), engineContext));
  if (!table) return MakeSQLServerError(kSQLErrLoad);
  const std::vector<sLONG>& fields = session.GetIntoFields();
  const sLONG8 rows = SQLRowsToLoad(session, allRows, rowsAsked < -1 ? 1 : rowsAsked);
  const size_t columns = std::min<size_t>(fields.size(), size_t(std::max<sLONG8>(session.GetResultColumns(), 0)));
  auto progress = VRefPtr<VProgressIndicator>::Adopt(new VProgressIndicator);
  progress->BeginSession(rows, VString("Getting data"));
  // Each row is read, turned into a new record and saved before the next row is read.
  for (sLONG8 r = 1; r <= rows; ++r) {
    if (VError error = resultSet->Next()) return error;
    auto record = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(engineContext));
    if (!record) return MakeSQLServerError(kSQLErrLoad);
    for (size_t c = 0; c < columns; ++c) {
      VError error = VE_OK;
      const VValueSingle* value = resultSet->GetValue(sLONG(c), error);
      if (error) return error;
      // An SQL NULL sets the field to null instead of converting a value.
      if (!value) {
        if (record->SetFieldToNull(fields[c]) != VE_OK) return MakeSQLServerError(kSQLErrLoad);
        continue;
      }
      VValueSingle* target = record->GetFieldValue(fields[c]);
      if (!target || target->FromValue(*value) != VE_OK) return MakeSQLServerError(kSQLErrLoad);
      // The field is marked as changed after FromValue converts the value into the record's own
      // field value.
      record->TouchField(fields[c]);
    }
    // A refused save (a trigger, a unique value) stops the load where it is.
    if (!record->Save()) return MakeSQLServerError(kSQLErrLoad);
    // The current row advances after each save, so a refused save leaves it at the last saved row.
    session.SetCurrentRow(session.GetCurrentRow() + 1);
    if (r % 100 == 0) {
      // Progress is reported every 100 rows, with no stop check.
      progress->Progress(r);
      VTask::Yield();
    }
  }
  return VE_OK;
}

VError do_ODBC_SQL_LoadRecordToColumns(runtimeq7Link* link, VODBC_SQL_BindingsForExecute& session, sLONG8 sessionId,
                                       sLONG statementNumber, bool allRows, sLONG8 rowsAsked) {
  (void)statementNumber;
  CSQLServer* server = GetSQLServerComponent();
  // The component loads and saves the records itself, starting at the row after the current one.
  if (!server || session.GetIntoTableNumber() == -1) return MakeSQLServerError(kSQLErrInternal);
  // The field loader loads one row for any count below 0 but -1.
  const sLONG8 rows = SQLRowsToLoad(session, allRows, rowsAsked < -1 ? 1 : rowsAsked);
  const sLONG8 columns = std::min<sLONG8>(sLONG8(session.GetIntoFields().size()), session.GetResultColumns());
  VQ7Database* database = link ? link->GetHostDatabase() : nullptr;
  auto progress = VRefPtr<VProgressIndicator>::Adopt(new VProgressIndicator);
  progress->BeginSession(rows, VString("Getting data"));
  const VError error =
      server->LoadResultIntoFields(sessionId, database ? database->GetStrataBase() : nullptr, session.GetIntoTableNumber(),
                                   session.GetIntoFields(), sLONG(rows), sLONG(columns), sLONG(session.GetCurrentRow() + 1));
  if (error) return error;
  // The current row advances by the whole count, and only when the component reports success.
  session.SetCurrentRow(session.GetCurrentRow() + rows);
  return VE_OK;
}
