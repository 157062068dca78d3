// Reading SQL text on the program's side: the INTO clause at the end of a statement passed through to
// an ODBC data source (its targets are language variables and fields, which the source never sees),
// and a block of statements split at its semicolons.
#pragma once

#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

class SQLTokenizerINTO {
 public:
  // Takes the INTO clause off the end of statement: names receives its targets in their written
  // order (":name" gives name, ":$n" gives $n, ":Table.Field" and ":[My Table].[My Field]" give
  // Table.Field, "<<name>>" and "<<[my name]>>" give the name). Without a clause, or with one that
  // does not read, statement is unchanged and names empty. Answers 0.
  static kelp::VError Tokenize(kelp::VString& statement, std::vector<kelp::VString>& names);
  // Splits text into its statements at the semicolons that stand outside texts ('...'), quoted
  // names ("...", `...`, [...]) and comments (-- and /* */), which are kept as written; the
  // semicolons and the blanks between statements are dropped. text is consumed (left empty).
  // Answers 0.
  static kelp::VError TokenizeBySemiColon(kelp::VString& text, std::vector<kelp::VString>& statements);
  // Forgets the texts of a list.
  static void DisposeTokenized(std::vector<kelp::VString>& texts) { texts.clear(); }

  // Removes any of chars from the end / the start of text.
  static void RightTrim(kelp::VString& text, std::u16string_view chars);
  static void LeftTrim(kelp::VString& text, std::u16string_view chars);

 private:
  // One target read backwards from the end of text, which loses it; false when none reads there.
  static bool GetNextToken(std::u16string& text, kelp::VString& outName);
  static bool GetNextLessLess(std::u16string& text, kelp::VString& outName);
  static bool GetNextName(std::u16string& text, kelp::VString& outName);
  // Whether text ends with "INTO" after a blank; it then loses the word.
  static bool ConsumeINTO(std::u16string& text);
  // Copies text[ioPos..] up to and with the closing close into out (a doubled close stands for
  // itself); the position moves past it.
  static void ConsumeUntilSingleChar(std::u16string_view text, size_t& ioPos, char16_t close, std::u16string& out);
};
