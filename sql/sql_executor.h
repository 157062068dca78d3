// ODBC_SQL_Executor: runs one prepared statement of an SQL session once per parameter set, with the
// values of its language references, for the embedded SQL blocks, QUERY BY SQL and the SQL commands.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/basalt/types.h"
#include "sql/sql_command_parameters.h"

class CSQLServer;
class CStrataBase;

// Runs statement index of the component's session once per parameter set of bindings (one set
// without bindings or without arrays and columns; the arrays' row count; one per record of the
// parameter table of base): the references' values of each set are gathered in the process of link
// and bound, never pasted into the text. A column parameter takes the field's value of the set's
// record. Yields to the other processes every ten sets. outRows and outColumns: the shape of the
// last set's result (a change: the records it changed, 0 columns); outValues: the last set's
// parameter values. Answers 0, ('SQLS', 1002) for a parameter record that does not load, or the
// first error of a gathering or an execution (the loop stops there).
kelp::VError ODBC_SQL_Executor(runtimeq7Link* link, CSQLServer* server, kelp::sLONG8 session, kelp::sLONG index,
                               VODBC_SQL_BindingsForExecute* bindings, const VSQLReferenceList& parameterNames,
                               kelp::sLONG8& outRows, kelp::sLONG8& outColumns,
                               std::vector<std::unique_ptr<kelp::VValueSingle>>& outValues,
                               const VSQLCompiledStatementInfo* info, CStrataBase* base);

// Calls run once per parameter set of bindings (as ODBC_SQL_Executor counts them) with that set's
// values, in the order of parameterNames; stops at the first error of a gathering or of run.
// outValues: the last set's values. Yields every ten sets.
using SQLParameterSetRunner = std::function<kelp::VError(const std::vector<const kelp::VValueSingle*>& values)>;
kelp::VError ForEachSQLParameterSet(runtimeq7Link* link, VODBC_SQL_BindingsForExecute* bindings,
                                    const VSQLReferenceList& parameterNames, const VSQLCompiledStatementInfo* info,
                                    CStrataBase* base, const SQLParameterSetRunner& run,
                                    std::vector<std::unique_ptr<kelp::VValueSingle>>& outValues);
