// One prepared statement run once per parameter set (see sql_executor.h).
#include "sql/sql_executor.h"

#include "components/sqls/sql_server.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_single.h"
#include "sql/sql_sessions.h"

using namespace kelp;

namespace {

using kelp::AdoptRef;

}  // namespace

VError ForEachSQLParameterSet(runtimeq7Link* link, VODBC_SQL_BindingsForExecute* bindings,
                              const VSQLReferenceList& parameterNames, const VSQLCompiledStatementInfo* info,
                              CStrataBase* base, const SQLParameterSetRunner& run,
                              std::vector<std::unique_ptr<VValueSingle>>& outValues) {
  outValues.clear();
  // Null bindings are replaced by empty ones, which are neither columns nor arrays, so exactly one
  // set runs.
  VODBC_SQL_BindingsForExecute none(0, VString());
  const VODBC_SQL_BindingsForExecute& used = bindings ? *bindings : none;

  // The number of parameter sets, and the records of a parameter table.
  sLONG8 sets = 1;
  VRefPtr<CStrataSelection> records;
  VRefPtr<CStrataTable> table;
  VRefPtr<CStrataBaseContext> context;
  // With column parameters the set count is the record count of the parameter table's selection;
  // without a base, selection or table it is 0, so run is never called and outValues stays empty.
  if (used.ParametersAreColumns()) {
    records = AdoptRef(used.RetainParameterTableSelection(base));
    context = base ? AdoptRef(base->NewContext()) : VRefPtr<CStrataBaseContext>();
    table = base ? AdoptRef(base->RetainNthTable(used.GetTableNumber(), context.Get())) : VRefPtr<CStrataTable>();
    sets = records && table ? records->CountRecordsInSelection(context.Get()) : 0;
  } else if (used.ParametersAreArrays()) {
    // A negative row count (no array) gives one set; a row count of 0 (empty arrays) gives none.
    sets = used.GetRowCount() < 0 ? 1 : used.GetRowCount();
  }
  // Which values are columns: the explicit parameters of kind column, in the order of the null references.
  std::vector<sLONG> columnField(parameterNames.size(), 0);
  size_t nextExplicit = 0;
  // Each null reference takes the next explicit parameter in order; e.g. references {null, "a"}
  // with explicit {column, field 2} give columnField {2, 0}. Null references beyond the explicit
  // parameters keep 0, meaning no column.
  for (size_t i = 0; i < parameterNames.size(); ++i)
    if (!parameterNames[i] && nextExplicit < used.ExplicitParameters().size()) {
      const VSQLExplicitParameter& parameter = used.ExplicitParameters()[nextExplicit++];
      if (parameter.fKind == VSQLExplicitParameter::kColumn) columnField[i] = parameter.fField;
    }

  std::vector<std::unique_ptr<VValueSingle>> values;
  for (sLONG8 set = 0; set < sets; ++set) {
    // Cleared per set, so after the loop only the last set's values remain.
    values.clear();
    if (VError error = GatherCommandParameterValues(link, parameterNames, used, values, int32_t(set), info, false))
      return error;
    if (records) {
      const sLONG8 id = records->GetSelectedRecordID(set + 1, context.Get());  // positions from 1
      // A negative record ID or a record that fails to load ends the loop with ('SQLS', 1002).
      auto record = id >= 0 ? AdoptRef(table->LoadRecord(id, kStrataLoad_ReadOnly, context.Get())) : VRefPtr<CStrataRecord>();
      if (!record) return MakeSQLServerError(1002);
      for (size_t i = 0; i < values.size() && i < columnField.size(); ++i)
        if (columnField[i] > 0) {
          const VValueSingle* field = record->GetFieldValue(columnField[i]);
          // The gathered value is replaced by a clone of the field's value; a missing or null
          // field leaves a null pointer, an undefined value.
          values[i].reset(field && !field->IsNull() ? field->Clone() : nullptr);
        }
    }
    std::vector<const VValueSingle*> bound;
    // bound holds non-owning pointers; values keeps ownership for as long as run uses them.
    for (const auto& value : values) bound.push_back(value.get());
    if (VError error = run(bound)) return error;
    // True for sets 0, 10, 20 and so on, so the first set yields too.
    if (set % 10 == 0) VTask::Yield();
  }
  // Reached only when every set succeeded; on an early error outValues stays empty from the clear
  // above.
  outValues = std::move(values);
  return VE_OK;
}

VError ODBC_SQL_Executor(runtimeq7Link* link, CSQLServer* server, sLONG8 session, sLONG index,
                         VODBC_SQL_BindingsForExecute* bindings, const VSQLReferenceList& parameterNames,
                         sLONG8& outRows, sLONG8& outColumns, std::vector<std::unique_ptr<VValueSingle>>& outValues,
                         const VSQLCompiledStatementInfo* info, CStrataBase* base) {
  outRows = outColumns = 0;
  outValues.clear();
  // A null server fails with ('SQLS', 1007) before any set is gathered.
  if (!server) return MakeSQLServerError(1007);
  return ForEachSQLParameterSet(
      link, bindings, parameterNames, info, base,
      [&](const std::vector<const VValueSingle*>& bound) {
        sLONG rows = 0;
        if (VError error = server->ExecuteSQLStatement(session, index, bound, rows)) return error;
        // Overwritten by each set, so only the last set's count is reported.
        outRows = rows;
        sLONG resultRows = 0, resultColumns = 0;
        // The column count falls back to 0 when the result size cannot be read; resultRows is not
        // used.
        outColumns = server->GetResultSize(session, resultRows, resultColumns) == VE_OK ? resultColumns : 0;
        return VE_OK;
      },
      outValues);
}
