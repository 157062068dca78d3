// Reading SQL text: statements, references, INTO clauses and kinds (see sql_statement_text.h).
#include "components/sqls/sql_statement_text.h"

#include <algorithm>

namespace {

// Every code unit at or above 0x80 counts as a name character, so any non-ASCII unit continues a
// name.
bool IsNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c >= 0x80;
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f'; }

// The end of the quoted part that starts at i (a text, a quoted name or a comment), or i when none
// starts there.
size_t SkipQuoted(std::u16string_view text, size_t i) {
  const char16_t c = text[i];
  if (c == u'\'' || c == u'"' || c == u'`' || c == u'[') {
    const char16_t close = c == u'[' ? u']' : c;
    for (size_t j = i + 1; j < text.size(); ++j) {
      if (text[j] != close) continue;
      // Only quotes can be doubled: in 'a''b' the quote at index 2 sees another at index 3, skips
      // it and the scan ends after index 5, while a "]" always closes a bracketed name.
      if (close != u']' && j + 1 < text.size() && text[j + 1] == close) {
        ++j;  // a doubled quote stands for itself
        continue;
      }
      return j + 1;
    }
    // A quote that never closes runs to the end of the text it was given.
    return text.size();
  }
  // A line comment takes its newline with it; with no newline, it runs to the end.
  if (c == u'-' && i + 1 < text.size() && text[i + 1] == u'-') {
    size_t end = text.find(u'\n', i);
    return end == std::u16string_view::npos ? text.size() : end + 1;
  }
  if (c == u'/' && i + 1 < text.size() && text[i + 1] == u'*') {
    size_t end = text.find(u"*/", i + 2);
    return end == std::u16string_view::npos ? text.size() : end + 2;
  }
  return i;
}

// The end of a reference after ":" at i (a name, $n, <>name, [Table]Field, with an {index}), or i.
size_t ReferenceEnd(std::u16string_view text, size_t i) {
  // For ":[T]F{2}" the scan goes past "]", reads the name F, then past "}", so the reference is
  // "[T]F{2}"; with no name after the prefix the whole reference is rejected, and an unclosed "{"
  // is left out of it.
  size_t j = i;
  if (j < text.size() && text[j] == u'[') {
    size_t close = text.find(u']', j);
    if (close == std::u16string_view::npos) return i;
    j = close + 1;
  } else if (text.substr(j, 2) == u"<>") {
    j += 2;
  } else if (j < text.size() && text[j] == u'$') {
    ++j;
  }
  size_t name = j;
  while (j < text.size() && IsNameChar(text[j])) ++j;
  if (j == name) return i;
  if (j < text.size() && text[j] == u'{') {
    size_t close = text.find(u'}', j);
    if (close != std::u16string_view::npos) j = close + 1;
  }
  return j;
}

// Only ASCII letters are changed, which is enough for the keyword tests that follow.
std::u16string Upper(std::u16string_view word) {
  std::u16string out(word);
  for (char16_t& c : out)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return out;
}

// Expects the first word already upper-cased; any word not listed gives SQL_COMMAND_OTHER.
CSQLServerTypes::SQL_COMMAND_TYPE KindOf(const std::u16string& first) {
  using T = CSQLServerTypes;
  if (first == u"SELECT" || first == u"WITH" || first == u"VALUES") return T::SQL_COMMAND_SELECT;
  if (first == u"INSERT" || first == u"REPLACE") return T::SQL_COMMAND_INSERT;
  if (first == u"UPDATE") return T::SQL_COMMAND_UPDATE;
  if (first == u"DELETE") return T::SQL_COMMAND_DELETE;
  if (first == u"CREATE" || first == u"ALTER" || first == u"DROP") return T::SQL_COMMAND_DEFINITION;
  if (first == u"START" || first == u"BEGIN" || first == u"COMMIT" || first == u"ROLLBACK" || first == u"END")
    return T::SQL_COMMAND_TRANSACTION;
  if (first == u"EXECUTE") return T::SQL_COMMAND_EXECUTE_IMMEDIATE;
  return T::SQL_COMMAND_OTHER;
}

// The keywords that end a SELECT's INTO clause.
bool EndsInto(const std::u16string& word) {
  static const char16_t* const kWords[] = {u"FROM", u"WHERE", u"GROUP", u"ORDER", u"LIMIT", u"UNION", u"HAVING",
                                           u"EXCEPT", u"INTERSECT", u"WINDOW", u"OFFSET"};
  return std::any_of(std::begin(kWords), std::end(kWords), [&](const char16_t* w) { return word == w; });
}

// Reads one statement (text[begin, end)) into out; false when it holds nothing but blanks and comments.
bool ReadStatement(std::u16string_view text, size_t begin, size_t end, SQLStatementText& out) {
  // fEngineText and fSourceOffsets grow in step, one source offset per engine code unit, while
  // fText keeps each reference as written.
  out.fOffset = begin;
  int depth = 0;
  bool any = false, inInto = false, firstWord = true;
  size_t i = begin;
  // Inside an INTO clause nothing is kept, so the clause's blanks and targets reach neither text.
  auto keep = [&](size_t from, size_t to) {
    if (inInto) return;
    for (size_t k = from; k < to; ++k) {
      out.fText.push_back(text[k]);
      out.fEngineText.push_back(text[k]);
      out.fSourceOffsets.push_back(k);
    }
  };
  // Parameters are numbered from 1 in the order met: the third becomes "?3", and both of its units
  // map to the reference's own offset; INTO targets are only collected, never numbered.
  auto reference = [&](size_t at, std::u16string_view name, size_t to) {
    kelp::VString ref{std::u16string(name)};
    if (inInto) {
      out.fIntoTargets.push_back(ref);
      return;
    }
    out.fParameters.push_back(ref);
    for (size_t k = at; k < to; ++k) out.fText.push_back(text[k]);
    std::u16string number = u"?";
    for (char c : std::to_string(out.fParameters.size())) number.push_back(char16_t(c));
    for (char16_t c : number) {
      out.fEngineText.push_back(c);
      out.fSourceOffsets.push_back(at);
    }
  };
  while (i < end) {
    const char16_t c = text[i];
    // Cutting the view at end keeps an unclosed quote or comment from running past this statement.
    size_t skipped = SkipQuoted(text.substr(0, end), i);
    if (skipped != i) {
      // Comments do not make a statement count as content, but quoted text does.
      bool comment = c == u'-' || c == u'/';
      any = any || !comment;
      keep(i, skipped);
      i = skipped;
      continue;
    }
    if (IsSpace(c)) {
      keep(i, i + 1);
      ++i;
      continue;
    }
    any = true;
    // A ":" not followed by a valid reference falls through and is kept as an ordinary character.
    if (c == u':' && i + 1 < end) {
      size_t stop = ReferenceEnd(text.substr(0, end), i + 1);
      if (stop != i + 1) {
        reference(i, text.substr(i + 1, stop - i - 1), stop);
        i = stop;
        continue;
      }
    }
    // A bare "?" is a parameter given by the language's parameter command: a reference without a name.
    if (c == u'?' && !inInto && (i + 1 >= end || text[i + 1] < u'0' || text[i + 1] > u'9')) {
      reference(i, std::u16string_view(), i + 1);
      ++i;
      continue;
    }
    // "<< name >>" becomes a reference only when its trimmed inside is exactly one reference;
    // otherwise the characters are kept as they are.
    if (c == u'<' && text.substr(i, 2) == u"<<") {
      size_t close = text.substr(0, end).find(u">>", i + 2);
      if (close != std::u16string_view::npos) {
        std::u16string_view inner = text.substr(i + 2, close - i - 2);
        while (!inner.empty() && IsSpace(inner.front())) inner.remove_prefix(1);
        while (!inner.empty() && IsSpace(inner.back())) inner.remove_suffix(1);
        if (!inner.empty() && ReferenceEnd(inner, 0) == inner.size()) {
          reference(i, inner, close + 2);
          i = close + 2;
          continue;
        }
      }
    }
    // Only a SELECT's INTO at depth 0 starts a clause; the INTO word itself is dropped.
    if (IsNameChar(c)) {
      size_t j = i;
      while (j < end && IsNameChar(text[j])) ++j;
      std::u16string word = Upper(text.substr(i, j - i));
      if (firstWord) out.fKind = KindOf(word);
      firstWord = false;
      if (depth == 0 && out.fKind == CSQLServerTypes::SQL_COMMAND_SELECT) {
        if (word == u"INTO") {
          inInto = true;
          i = j;
          continue;
        }
        // The blank added here keeps the ending keyword apart from the text before INTO, since the
        // blanks inside the clause were dropped; it maps to the keyword's offset.
        if (inInto && EndsInto(word)) {
          inInto = false;
          out.fText.push_back(u' ');
          out.fEngineText.push_back(u' ');
          out.fSourceOffsets.push_back(i);
        }
      }
      keep(i, j);
      i = j;
      continue;
    }
    // Depth counts brackets outside quotes, so an INTO inside a subquery stays in the text.
    if (c == u'(') ++depth;
    if (c == u')') --depth;
    // A statement that opens with a symbol such as "(" never gets its kind set here.
    firstWord = false;
    keep(i, i + 1);
    ++i;
  }
  return any;
}

}  // namespace

// Splits on ";" outside quotes and comments; a part that holds only blanks and comments, such as
// the gap in ";;", is dropped, and each statement's offsets index the whole text.
std::vector<SQLStatementText> SplitSQLStatements(std::u16string_view text) {
  std::vector<SQLStatementText> statements;
  size_t begin = 0;
  // Running to i == size flushes the last statement even without a final ";".
  for (size_t i = 0; i <= text.size();) {
    if (i == text.size() || text[i] == u';') {
      SQLStatementText statement;
      if (ReadStatement(text, begin, i, statement)) statements.push_back(std::move(statement));
      begin = ++i;
      continue;
    }
    size_t skipped = SkipQuoted(text, i);
    i = skipped != i ? skipped : i + 1;
  }
  return statements;
}

// Tracks the last character that is not a blank and not inside a comment: "SELECT 1; -- done" ends
// complete, while a quoted part records its opening quote, so a ";" inside "'a;'" does not count.
bool EndsWithCompleteStatement(std::u16string_view text) {
  char16_t last = 0;
  for (size_t i = 0; i < text.size();) {
    size_t skipped = SkipQuoted(text, i);
    if (skipped != i) {
      const char16_t c = text[i];
      if (c != u'-' && c != u'/') last = c;
      i = skipped;
      continue;
    }
    if (!IsSpace(text[i])) last = text[i];
    ++i;
  }
  return last == u';';
}

void SQLTextLineAndPosition(std::u16string_view text, size_t offset, kelp::sLONG& outLine, kelp::sLONG& outPosition) {
  outLine = 1;
  size_t lineStart = 0;
  // Lines end at LF, CR (method text joins a block's lines with CR) or CR LF.
  for (size_t i = 0; i < offset && i < text.size(); ++i)
    if (text[i] == u'\n' || (text[i] == u'\r' && (i + 1 >= text.size() || text[i + 1] != u'\n'))) {
      ++outLine;
      lineStart = i + 1;
    }
  // An offset past the end is clamped to the text size.
  outPosition = kelp::sLONG(std::min(offset, text.size()) - lineStart + 1);
}
