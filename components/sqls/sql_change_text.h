// Reading the statements that change data or structure: INSERT, UPDATE and DELETE taken apart into
// their table, columns, values and condition (the pieces the component runs as queries and then as
// record operations), the transaction statements, and CREATE/ALTER/DROP of tables and indexes.
// The text is the engine text of a prepared statement: its language references are already
// numbered parameters (?N), so that every piece keeps its parameters as they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One token of a statement: a name (bare or quoted, given unquoted), a text literal (its value), a
// number, a parameter (?N) or a punctuation mark; where it is in the text.
struct SQLToken {
  enum Kind { kName, kQuotedName, kText, kNumber, kParameter, kPunct };
  Kind fKind = kPunct;
  std::u16string fValue;  // a name or text unquoted, a keyword in capitals for a bare name
  std::u16string fRaw;    // as written (a bare name as written too)
  size_t fBegin = 0, fEnd = 0;
};

// The tokens of text, comments left out; false (outError says why) for a text or quoted name left open.
bool TokenizeSQL(std::u16string_view text, std::vector<SQLToken>& outTokens, std::u16string& outError);

// An INSERT, UPDATE or DELETE.
struct SQLChangeStatement {
  enum Kind { kInsert, kUpdate, kDelete };
  Kind fKind = kInsert;
  std::u16string fTable;       // the table's name, unquoted
  std::u16string fTableText;   // the table as written (for the queries that find the rows)
  std::vector<std::u16string> fColumns;  // INSERT's column list or UPDATE's assigned fields
  std::vector<std::u16string> fValues;   // UPDATE's value expressions, in the order of fColumns
  // INSERT: its rows as VALUES or a query. fSimpleRows holds the rows of a VALUES whose every value is
  // a literal or a parameter (each a token), which need no query; otherwise fSource is the query.
  std::u16string fSource;
  std::vector<std::vector<SQLToken>> fSimpleRows;
  std::u16string fWhere;  // UPDATE and DELETE: from "WHERE" to the end, empty for every row
};

// Reads an INSERT, UPDATE or DELETE; false with outError for a statement of another shape.
bool ParseChangeStatement(std::u16string_view text, SQLChangeStatement& out, std::u16string& outError);

// What a transaction statement asks.
enum class SQLTransactionVerb { kNone, kStart, kCommit, kRollback };
// START [TRANSACTION], BEGIN [TRANSACTION], COMMIT [TRANSACTION|WORK], ROLLBACK [TRANSACTION|WORK],
// END [TRANSACTION]; kNone for anything else.
SQLTransactionVerb ParseTransactionStatement(std::u16string_view text);

// One column of CREATE TABLE or ALTER TABLE ADD.
struct SQLColumnDefinition {
  std::u16string fName;
  std::u16string fType;  // the type's first word in capitals
  bool fPrimaryKey = false, fNotNull = false, fUnique = false, fAutoIncrement = false;
};

// A structure statement.
struct SQLDefinitionStatement {
  enum Kind { kCreateTable, kDropTable, kRenameTable, kAddColumn, kDropColumn, kCreateIndex, kDropIndex };
  Kind fKind = kCreateTable;
  std::u16string fTable;    // the table's name
  std::u16string fName;     // the index's name; the new name of a renamed table; the column dropped
  std::vector<SQLColumnDefinition> fColumns;  // the columns of a table made or added
  std::vector<std::u16string> fIndexColumns;  // the indexed fields
  bool fUnique = false;     // a unique index
  bool fIfExists = false, fIfNotExists = false;
};

// Reads a CREATE, ALTER or DROP; false with outError for one the component does not run.
bool ParseDefinitionStatement(std::u16string_view text, SQLDefinitionStatement& out, std::u16string& outError);
