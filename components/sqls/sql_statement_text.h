// Reading SQL text as the component prepares it: statements split at their semicolons, the language
// references each holds (":name", "<<name>>"), its INTO clause and its kind. Texts, quoted names and
// comments are read as SQL reads them, so that nothing inside them splits or references.
#pragma once

#include <string>
#include <vector>

#include "components/sqls/sql_server.h"

// One statement of a text.
struct SQLStatementText {
  std::u16string fText;        // as written, less its INTO clause
  std::u16string fEngineText;  // the same with each parameter reference replaced by ?N (N from 1)
  std::vector<kelp::VString> fParameters;
  std::vector<kelp::VString> fIntoTargets;
  CSQLServerTypes::SQL_COMMAND_TYPE fKind = CSQLServerTypes::SQL_COMMAND_OTHER;
  size_t fOffset = 0;  // where the statement starts in the whole text
  // For each character of fEngineText, its offset in the whole text.
  std::vector<size_t> fSourceOffsets;
};

// The statements of text, empty ones (blanks and comments only) left out.
std::vector<SQLStatementText> SplitSQLStatements(std::u16string_view text);

// Whether text ends with a complete statement: its last token, outside texts and comments, is ";".
bool EndsWithCompleteStatement(std::u16string_view text);

// The line and the position in it (both from 1) of offset in text.
void SQLTextLineAndPosition(std::u16string_view text, size_t offset, kelp::sLONG& outLine, kelp::sLONG& outPosition);
