// The language references of an SQL statement, checked and evaluated in the running process: how
// many parameter sets they make, and the values of one set for the SQL component.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "components/sqls/sql_server.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VValueSingle;
}
struct runtimeq7Link;
class VODBC_SQL_BindingsForExecute;
class VSQLCompiledStatementInfo;

// The errors of the references (signature 'SQLS').
enum : kelp::uLONG {
  kSQLErrCannotEvaluate = 1413,   // a reference cannot be evaluated (or holds an object)
  kSQLErrMixedParameters = 1414,  // arrays of different sizes; fields of two tables; fields with scalars
  kSQLErrTooFewExplicit = 1415,   // more null references than explicit parameters
  kSQLErrNoVariable = 1430,       // "Variable '<name>' does not exist."
  kSQLErrPointerToNothing = 1432, // "Pointer '<name>' is not pointing to a variable."
};

// A reference list: the text of each reference as written, or none for a parameter given explicitly
// (the bindings' explicit parameters, in order).
using VSQLReferenceList = std::vector<std::optional<kelp::VString>>;
// The references the SQL component lists for a statement: an empty name is a bare "?", a parameter
// the language gives explicitly.
VSQLReferenceList SQLReferenceList(const std::vector<kelp::VString>& names);

// Checks the references of a statement of kind in the process of link and records in bindings the
// number of parameter sets (the arrays' size, -1 without array) and the parameter table (table: the
// one so far, -1 for none). errorText, when given, receives the text of a missing variable or of a
// pointer to nothing. info: the compiled description of the statement, or null in interpreted code.
// intoTargets: the references are INTO targets (arrays of any sizes). Answers 0 or an 'SQLS' error.
// No form or list box runs yet: a boolean array is an array like the others.
kelp::VError ValidateCommandParameters(runtimeq7Link* link, CSQLServerTypes::SQL_COMMAND_TYPE kind,
                                       const VSQLReferenceList& references, VODBC_SQL_BindingsForExecute& bindings,
                                       int32_t table, kelp::VString* errorText, const VSQLCompiledStatementInfo* info,
                                       bool intoTargets);

// Appends to outValues one value per reference for parameter set setIndex (from 0): a scalar itself,
// an array its element setIndex + 1, an explicit column a 64-bit integer holding its field number;
// none for an INTO target the compiled description supplies. A null value stands for an undefined
// one. Answers 0, or 1413 at the first failure (the values so far stay in outValues).
kelp::VError GatherCommandParameterValues(runtimeq7Link* link, const VSQLReferenceList& references,
                                          const VODBC_SQL_BindingsForExecute& bindings,
                                          std::vector<std::unique_ptr<kelp::VValueSingle>>& outValues,
                                          int32_t setIndex, const VSQLCompiledStatementInfo* info, bool intoTargets);
