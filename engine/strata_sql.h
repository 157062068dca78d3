// SQL queries over a base's data under the structure's names: what the SQL server component runs on
// the engine. The engine maps the names onto its own tables and columns, reads what the context
// sees (saved records whether flushed or not, the context's own transaction) and checks every
// table the statement reads against the caller's rights.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VValueSingle;
}
class CStrataBaseContext;

// One column of a query's result.
struct StrataSQLColumn {
  kelp::VString fName;     // as the statement names it
  kelp::sLONG fTable = 0;  // the table whose field (or record number) the column reads as it is; 0: none
  kelp::sLONG fField = 0;  // that field's number; 0 for the record number ("rec")
};

// What one statement asks of the engine.
struct StrataSQLRequest {
  kelp::VString fText;  // one statement; its parameters are SQLite's (?, ?NNN, :name...)
  // The values of the parameters, in parameter index order (index 1 first); a null pointer or a
  // missing value binds NULL.
  std::vector<const kelp::VValueSingle*> fParameters;
  // Whether the caller may read the table of that number; null: every table.
  std::function<bool(kelp::sLONG table)> fMayRead;
  bool fPrepareOnly = false;  // check the statement, run nothing
};

// Why a statement was refused or failed.
enum class StrataSQLFailure {
  kNone,
  kSyntax,       // the text does not compile: unknown names, syntax (fMessage and fOffset say where)
  kNotReadable,  // it reads a table the caller may not read (fMessage names it)
  kNotQuery,     // it would change something, or reads outside the structure's tables
  kTooMany,      // more than one statement
  kRun,          // it failed while running
  kNoData,       // the base has no data open
};

// The outcome of a statement: its columns and rows, read whole, or why it failed.
struct StrataSQLResult {
  StrataSQLFailure fFailure = StrataSQLFailure::kNone;
  kelp::VString fMessage;  // SQLite's message, or the refused table's name
  kelp::sLONG fOffset = -1;  // the failure's character offset in the text, -1 when unknown
  kelp::sLONG fParameterCount = 0;
  std::vector<StrataSQLColumn> fColumns;
  // Each row holds one value per column: a column read as it is takes its field's kind back, a
  // computed one the kind SQLite answers (64-bit integer, real, text, BLOB); null for SQL NULL.
  std::vector<std::vector<std::unique_ptr<kelp::VValueSingle>>> fRows;

  StrataSQLResult();
  ~StrataSQLResult();
  StrataSQLResult(StrataSQLResult&&) noexcept;
  StrataSQLResult& operator=(StrataSQLResult&&) noexcept;
};

// Runs request in context (a base context of the engine): the tables are seen by their names, their
// fields by theirs, with the record number as "rec", as the data file's v_<table name> views show
// them. Only queries run. Answers VE_OK when the statement ran (outResult holds the rows) and
// VE_DB_BAD_QUERY when it was refused or failed (outResult says why; nothing is pushed); an error of
// the file is pushed and answered.
kelp::VError StrataRunSQL(CStrataBaseContext* context, const StrataSQLRequest& request, StrataSQLResult& outResult);
