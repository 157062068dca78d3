// SQL text as users and programs write it: split at its semicolons, its INTO clause taken off, and
// each statement read as the SQL component reads a change, a structure statement or a transaction
// statement. Any text reads or is refused; nothing reads outside the text, and splitting keeps every
// character that is not a separator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "components/sqls/sql_change_text.h"
#include "components/sqls/sql_statement_text.h"
#include "platform/basalt/vstring.h"
#include "sql/sql_tokenizer_into.h"

using namespace kelp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  VString text(bytes);
  const size_t length = size_t(text.GetLength());

  VString copy = text;
  std::vector<VString> statements;
  SQLTokenizerINTO::TokenizeBySemiColon(copy, statements);
  size_t kept = 0;
  for (const VString& statement : statements) kept += size_t(statement.GetLength());
  if (kept > length) abort();

  for (VString statement : statements) {
    const size_t before = size_t(statement.GetLength());
    std::vector<VString> names;
    SQLTokenizerINTO::Tokenize(statement, names);
    if (size_t(statement.GetLength()) > before || (names.empty() && size_t(statement.GetLength()) != before)) abort();
  }

  for (const SQLStatementText& statement : SplitSQLStatements(text.View())) {
    // Where a statement starts, as an error names it: a line and a position from 1.
    sLONG line = 0, position = 0;
    SQLTextLineAndPosition(text.View(), statement.fOffset, line, position);
    if (line < 1 || position < 1 || size_t(line) > length + 1 || size_t(position) > length + 1) abort();
    std::u16string error;
    SQLChangeStatement change;
    ParseChangeStatement(statement.fEngineText, change, error);
    SQLDefinitionStatement definition;
    ParseDefinitionStatement(statement.fEngineText, definition, error);
    ParseTransactionStatement(statement.fEngineText);
  }
  return 0;
}
