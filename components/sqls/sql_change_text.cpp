// Reading the statements that change data or structure (see sql_change_text.h).
#include "components/sqls/sql_change_text.h"

namespace {

bool IsNameStart(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c >= 0x80; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsNameChar(char16_t c) { return IsNameStart(c) || IsDigit(c) || c == u'$'; }
bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f'; }

std::u16string Upper(std::u16string_view word) {
  std::u16string out(word);
  for (char16_t& c : out)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return out;
}

// A cursor over the tokens of one statement.
class Reader {
 public:
  // The reader keeps a view of text and a reference to tokens, so both must outlive it; each
  // token's fBegin and fEnd index into this same text, which Span relies on.
  Reader(std::u16string_view text, const std::vector<SQLToken>& tokens) : fText(text), fTokens(tokens) {}

  bool AtEnd() const { return fAt >= fTokens.size(); }
  // Peek gives null past the end instead of reading out of range, and every test below goes
  // through it, so they all answer false once the tokens run out.
  const SQLToken* Peek(size_t ahead = 0) const { return fAt + ahead < fTokens.size() ? &fTokens[fAt + ahead] : nullptr; }
  // Whether the next token is the keyword word (a bare name, any case).
  bool IsKeyword(const char16_t* word, size_t ahead = 0) const {
    const SQLToken* t = Peek(ahead);
    // A bare name's fValue is in capitals, so the word must be given in capitals: "insert" in the
    // text matches u"INSERT", but a quoted "INSERT" never does because its kind is kQuotedName.
    return t && t->fKind == SQLToken::kName && t->fValue == word;
  }
  // Keyword and Punct consume only on a match, so a chain such as Keyword(u"START") ||
  // Keyword(u"BEGIN") tries each alternative at the same place.
  bool Keyword(const char16_t* word) {
    if (!IsKeyword(word)) return false;
    ++fAt;
    return true;
  }
  bool IsPunct(char16_t c) const {
    const SQLToken* t = Peek();
    // A two-character mark such as "<=" has size 2 and never matches a single character.
    return t && t->fKind == SQLToken::kPunct && t->fValue.size() == 1 && t->fValue[0] == c;
  }
  bool Punct(char16_t c) {
    if (!IsPunct(c)) return false;
    ++fAt;
    return true;
  }
  // A name (bare or quoted): its value unquoted and its text as written.
  bool Name(std::u16string& outName, std::u16string* outRaw = nullptr) {
    const SQLToken* t = Peek();
    if (!t || (t->fKind != SQLToken::kName && t->fKind != SQLToken::kQuotedName)) return false;
    // A bare name gives fRaw, its case as written, while a quoted one gives its unquoted value:
    // [My Table] yields "My Table", and Orders yields "Orders", not "ORDERS".
    outName = t->fKind == SQLToken::kName ? t->fRaw : t->fValue;
    if (outRaw) *outRaw = t->fRaw;
    ++fAt;
    return true;
  }
  // The text of the tokens from here up to (not including) a "," or a stop keyword at depth 0, or
  // the end; empty when there is none.
  std::u16string Expression(std::initializer_list<const char16_t*> stops = {}) {
    size_t first = fAt;
    // depth counts the "(" not yet closed since first, and a "," or stop word ends the expression
    // only at depth 0, so "f(a, b), c" yields "f(a, b)".
    int depth = 0;
    for (; !AtEnd(); ++fAt) {
      const SQLToken& t = fTokens[fAt];
      if (t.fKind == SQLToken::kPunct) {
        if (t.fValue == u"(") ++depth;
        if (t.fValue == u")") {
          // A ")" with no "(" of its own closes an enclosing list, so it ends the expression
          // without being taken.
          if (depth == 0) break;
          --depth;
        }
        if (depth == 0 && t.fValue == u",") break;
      }
      // Stop words are compared with the capitalized value of bare names only, so a quoted name
      // never stops the expression.
      if (depth == 0 && t.fKind == SQLToken::kName) {
        bool stop = false;
        for (const char16_t* word : stops) stop = stop || t.fValue == word;
        if (stop) break;
      }
    }
    // The text runs from the first token's start to the last taken token's end, keeping the
    // spacing and comments between them; when no token was taken it is empty.
    return Span(first, fAt);
  }
  // The text from the current token to the end.
  std::u16string Rest() {
    size_t first = fAt;
    // The cursor moves to the end, so AtEnd is true afterwards.
    fAt = fTokens.size();
    return Span(first, fAt);
  }
  size_t Position() const { return fAt; }
  void Skip() { ++fAt; }
  std::u16string Span(size_t first, size_t last) const {
    // first >= last gives an empty string, which covers an empty range and a cursor already at the
    // end.
    if (first >= last) return {};
    return std::u16string(fText.substr(fTokens[first].fBegin, fTokens[last - 1].fEnd - fTokens[first].fBegin));
  }

 private:
  std::u16string_view fText;
  const std::vector<SQLToken>& fTokens;
  size_t fAt = 0;
};

// A "(name, name...)" list.
bool NameList(Reader& in, std::vector<std::u16string>& out, std::u16string& outError) {
  // At least one name is required: "()" fails with the message for a missing name.
  if (!in.Punct(u'(')) {
    outError = u"A list of names in parentheses is expected.";
    return false;
  }
  do {
    std::u16string name;
    if (!in.Name(name)) {
      outError = u"A name is expected in the list.";
      return false;
    }
    // Names are appended to out without clearing it, so the caller's vector keeps what it held
    // before.
    out.push_back(name);
  } while (in.Punct(u','));
  if (!in.Punct(u')')) {
    outError = u"The list of names is not closed.";
    return false;
  }
  return true;
}

// A value of VALUES that needs no query: one literal or parameter token, perhaps signed.
bool IsSimpleValue(const std::vector<SQLToken>& tokens) {
  if (tokens.size() == 1) {
    const SQLToken& t = tokens[0];
    // NULL, TRUE and FALSE match in capitals, so any case of the bare word counts, while a quoted
    // NULL does not.
    return t.fKind == SQLToken::kText || t.fKind == SQLToken::kNumber || t.fKind == SQLToken::kParameter ||
           (t.fKind == SQLToken::kName && (t.fValue == u"NULL" || t.fValue == u"TRUE" || t.fValue == u"FALSE"));
  }
  // Only a minus before a number counts as two tokens; "+5" or "-?1" are not simple, so their rows
  // go through the query.
  return tokens.size() == 2 && tokens[0].fKind == SQLToken::kPunct && tokens[0].fValue == u"-" &&
         tokens[1].fKind == SQLToken::kNumber;
}

// Reads VALUES (...), (...) into simple rows when every value is simple; false otherwise.
bool SimpleRows(const std::vector<SQLToken>& tokens, size_t first, std::vector<std::vector<SQLToken>>& outRows) {
  // first is the index of the VALUES token, and i starts just past it.
  size_t i = first + 1;  // past VALUES
  while (true) {
    // Each row must open with "("; this also fails when VALUES is the last token.
    if (i >= tokens.size() || tokens[i].fValue != u"(" || tokens[i].fKind != SQLToken::kPunct) return false;
    ++i;
    std::vector<SQLToken> row;
    while (true) {
      std::vector<SQLToken> value;
      // A value is every token up to the next "," or ")" with no depth tracking, so in "(f(1), 2)"
      // the tokens "f", "(" and "1" form one value, which IsSimpleValue rejects, sending the whole
      // list to the query.
      while (i < tokens.size() && !(tokens[i].fKind == SQLToken::kPunct &&
                                    (tokens[i].fValue == u"," || tokens[i].fValue == u")")))
        value.push_back(tokens[i++]);
      // Reaching the end with no ")" fails, as does an empty value, as in "()" or "(1,)".
      if (i >= tokens.size() || !IsSimpleValue(value)) return false;
      if (value.size() == 2) {  // a negative number: one token
        // Example: "-5" arrives as "-" and "5"; the number token keeps its own fValue and position
        // but its fRaw becomes "-5", and the "-" token is dropped.
        value[1].fRaw = u"-" + value[1].fRaw;
        value.erase(value.begin());
      }
      row.push_back(value[0]);
      // The "," or ")" that ended the value is consumed here, and a ")" closes the row.
      if (tokens[i++].fValue == u")") break;
    }
    outRows.push_back(std::move(row));
    // Rows are separated by ",", and the list must end the statement: anything after the last ")"
    // gives false. Rows of different lengths are not checked here.
    if (i == tokens.size()) return true;
    if (tokens[i].fKind != SQLToken::kPunct || tokens[i].fValue != u",") return false;
    ++i;
  }
}

}  // namespace

bool TokenizeSQL(std::u16string_view text, std::vector<SQLToken>& outTokens, std::u16string& outError) {
  // outTokens is cleared first, so after a failure it holds only the tokens read before the error.
  outTokens.clear();
  size_t i = 0;
  while (i < text.size()) {
    const char16_t c = text[i];
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    // "--" is tested before any punctuation, so "5--3" is the number 5 followed by a comment to
    // the end of the line; a comment on the last line runs to the end of text.
    if (c == u'-' && i + 1 < text.size() && text[i + 1] == u'-') {
      size_t end = text.find(u'\n', i);
      i = end == std::u16string_view::npos ? text.size() : end + 1;
      continue;
    }
    if (c == u'/' && i + 1 < text.size() && text[i + 1] == u'*') {
      size_t end = text.find(u"*/", i + 2);
      if (end == std::u16string_view::npos) {
        outError = u"A comment is not closed.";
        return false;
      }
      i = end + 2;
      continue;
    }
    SQLToken token;
    token.fBegin = i;
    // Single quotes give text; double quotes, backquotes and square brackets give quoted names,
    // with "]" closing a "[".
    if (c == u'\'' || c == u'"' || c == u'`' || c == u'[') {
      const char16_t close = c == u'[' ? u']' : c;
      size_t j = i + 1;
      bool closed = false;
      for (; j < text.size(); ++j) {
        if (text[j] != close) {
          token.fValue.push_back(text[j]);
          continue;
        }
        // Example: 'it''s' gives the value it's; inside brackets "]]" stands for one "]", while a
        // "[" is plain.
        if (j + 1 < text.size() && text[j + 1] == close) {  // a doubled quote stands for itself
          token.fValue.push_back(close);
          ++j;
          continue;
        }
        closed = true;
        break;
      }
      if (!closed) {
        outError = c == u'\'' ? u"A text is not closed." : u"A quoted name is not closed.";
        return false;
      }
      token.fKind = c == u'\'' ? SQLToken::kText : SQLToken::kQuotedName;
      // i moves past the closing quote, so fEnd and fRaw include both quotes.
      i = j + 1;
    } else if (c == u'?') {
      size_t j = i + 1;
      while (j < text.size() && IsDigit(text[j])) ++j;
      token.fKind = SQLToken::kParameter;
      i = j;
    } else if (IsDigit(c) || (c == u'.' && i + 1 < text.size() && IsDigit(text[i + 1]))) {
      size_t j = i;
      while (j < text.size() && (IsDigit(text[j]) || text[j] == u'.')) ++j;
      // An exponent is taken only when a digit follows the e and its optional sign: "1e5" and
      // "2E-3" are whole numbers, while in "1e" the number ends before the e, which then starts a
      // name.
      if (j < text.size() && (text[j] == u'e' || text[j] == u'E')) {
        size_t k = j + 1;
        if (k < text.size() && (text[k] == u'+' || text[k] == u'-')) ++k;
        if (k < text.size() && IsDigit(text[k])) {
          j = k;
          while (j < text.size() && IsDigit(text[j])) ++j;
        }
      }
      token.fKind = SQLToken::kNumber;
      i = j;
    } else if (IsNameStart(c)) {
      size_t j = i;
      while (j < text.size() && IsNameChar(text[j])) ++j;
      token.fKind = SQLToken::kName;
      // fValue holds the capitalized name for keyword tests, and fRaw, set below, keeps it as
      // written.
      token.fValue = Upper(text.substr(i, j - i));
      i = j;
    } else {
      token.fKind = SQLToken::kPunct;
      size_t length = 1;
      // Each listed pair becomes one token; any other character, including a lone "!", is a
      // one-character mark.
      static const char16_t* const kPairs[] = {u"<=", u">=", u"<>", u"!=", u"==", u"||", u"<<", u">>"};
      for (const char16_t* pair : kPairs)
        if (text.substr(i, 2) == pair) length = 2;
      token.fValue = std::u16string(text.substr(i, length));
      i += length;
    }
    token.fEnd = i;
    token.fRaw = std::u16string(text.substr(token.fBegin, token.fEnd - token.fBegin));
    // For numbers, parameters and marks fValue is the written text itself; texts and quoted names
    // keep their unquoted value, and bare names keep their capitals.
    if (token.fKind != SQLToken::kText && token.fKind != SQLToken::kQuotedName && token.fKind != SQLToken::kName)
      token.fValue = token.fRaw;
    outTokens.push_back(std::move(token));
  }
  return true;
}

bool ParseChangeStatement(std::u16string_view text, SQLChangeStatement& out, std::u16string& outError) {
  // out is reset first, so after a failure it holds only what was read before the error.
  out = SQLChangeStatement();
  std::vector<SQLToken> tokens;
  if (!TokenizeSQL(text, tokens, outError)) return false;
  Reader in(text, tokens);
  // fail records the reason and returns false, so each branch can return it directly.
  auto fail = [&](const char16_t* why) {
    outError = why;
    return false;
  };
  // The kind is chosen by the first keyword only; comments before it were already dropped by the
  // tokenizer.
  if (in.Keyword(u"INSERT")) {
    out.fKind = SQLChangeStatement::kInsert;
    if (!in.Keyword(u"INTO")) return fail(u"INSERT needs INTO and a table.");
    if (!in.Name(out.fTable, &out.fTableText)) return fail(u"INSERT INTO needs a table.");
    // The column list is optional, but when "(" follows the table it must be a complete name list,
    // or NameList's own message is returned.
    if (in.IsPunct(u'(') && !NameList(in, out.fColumns, outError)) return false;
    if (in.IsKeyword(u"VALUES")) {
      // SimpleRows starts at the VALUES token; on false it may have pushed some rows, which are
      // cleared so fSimpleRows holds either every row or none.
      if (!SimpleRows(tokens, in.Position(), out.fSimpleRows)) out.fSimpleRows.clear();
    } else if (!in.IsKeyword(u"SELECT") && !in.IsKeyword(u"WITH")) {
      return fail(u"INSERT takes its rows from VALUES or a SELECT.");
    }
    // fSource always gets the text from VALUES, SELECT or WITH to the end, even when the simple
    // rows were read, so it can run as a query either way.
    out.fSource = in.Rest();
    return true;
  }
  if (in.Keyword(u"UPDATE")) {
    out.fKind = SQLChangeStatement::kUpdate;
    if (!in.Name(out.fTable, &out.fTableText)) return fail(u"UPDATE needs a table.");
    if (!in.Keyword(u"SET")) return fail(u"UPDATE needs SET.");
    do {
      std::u16string column;
      if (!in.Name(column)) return fail(u"SET needs a field's name.");
      if (!in.Punct(u'=')) return fail(u"SET needs \"=\" after a field's name.");
      // Each value runs to the next top-level ",", to WHERE or to an unmatched ")": "SET a = f(x,
      // y), b = 2 WHERE id = ?1" gives a "f(x, y)" and b "2".
      std::u16string value = in.Expression({u"WHERE"});
      // "SET a = , b = 1" and "SET a = WHERE" fail here.
      if (value.empty()) return fail(u"SET needs a value after \"=\".");
      out.fColumns.push_back(column);
      out.fValues.push_back(value);
    } while (in.Punct(u','));
    // Whatever stopped the values but is neither the end nor WHERE, such as a stray ")", is
    // refused.
    if (!in.AtEnd() && !in.IsKeyword(u"WHERE")) return fail(u"UPDATE ends with its WHERE condition.");
    // fWhere keeps the word WHERE with its condition, as "WHERE id = ?1", and is empty when the
    // statement ends after its assignments.
    out.fWhere = in.Rest();
    return true;
  }
  if (in.Keyword(u"DELETE")) {
    out.fKind = SQLChangeStatement::kDelete;
    if (!in.Keyword(u"FROM")) return fail(u"DELETE needs FROM and a table.");
    if (!in.Name(out.fTable, &out.fTableText)) return fail(u"DELETE FROM needs a table.");
    // "DELETE FROM t" with nothing after it leaves fWhere empty.
    if (!in.AtEnd() && !in.IsKeyword(u"WHERE")) return fail(u"DELETE ends with its WHERE condition.");
    out.fWhere = in.Rest();
    return true;
  }
  return fail(u"The statement is not an INSERT, an UPDATE or a DELETE.");
}

SQLTransactionVerb ParseTransactionStatement(std::u16string_view text) {
  std::vector<SQLToken> tokens;
  std::u16string error;
  // A text that does not tokenize is not a transaction statement, and its error text is dropped.
  if (!TokenizeSQL(text, tokens, error)) return SQLTransactionVerb::kNone;
  Reader in(text, tokens);
  SQLTransactionVerb verb = SQLTransactionVerb::kNone;
  // START and BEGIN both start, and COMMIT and END both commit.
  if (in.Keyword(u"START") || in.Keyword(u"BEGIN"))
    verb = SQLTransactionVerb::kStart;
  else if (in.Keyword(u"COMMIT") || in.Keyword(u"END"))
    verb = SQLTransactionVerb::kCommit;
  else if (in.Keyword(u"ROLLBACK"))
    verb = SQLTransactionVerb::kRollback;
  else
    return SQLTransactionVerb::kNone;
  // After any verb one TRANSACTION or one WORK may follow, but not both: "BEGIN WORK" gives
  // kStart, while "COMMIT TRANSACTION WORK" gives kNone because WORK remains.
  if (!in.Keyword(u"TRANSACTION")) in.Keyword(u"WORK");
  // Anything after the optional word, as in "ROLLBACK TO x", gives kNone.
  return in.AtEnd() ? verb : SQLTransactionVerb::kNone;
}

bool ParseDefinitionStatement(std::u16string_view text, SQLDefinitionStatement& out, std::u16string& outError) {
  out = SQLDefinitionStatement();
  std::vector<SQLToken> tokens;
  if (!TokenizeSQL(text, tokens, outError)) return false;
  Reader in(text, tokens);
  auto fail = [&](const char16_t* why) {
    outError = why;
    return false;
  };
  // The phrase is checked by looking ahead before consuming, so "IF NOT EXISTS" or "IF EXISTS" is
  // taken whole or not at all; withNot picks the three-word form for CREATE and the two-word form
  // for DROP.
  auto ifExists = [&](bool& flag, bool withNot) {
    if (in.IsKeyword(u"IF") && (withNot ? in.IsKeyword(u"NOT", 1) && in.IsKeyword(u"EXISTS", 2)
                                        : in.IsKeyword(u"EXISTS", 1))) {
      for (int i = withNot ? 3 : 2; i > 0; --i) in.Skip();
      flag = true;
    }
  };
  // end succeeds only when every token was used; otherwise it sets the message and returns the
  // false that fail gives.
  auto end = [&]() { return in.AtEnd() || fail(u"Unexpected words at the end of the statement."); };
  // A column's definition: its name, type (with its size in parentheses, read and set aside) and
  // constraints.
  auto column = [&](SQLColumnDefinition& def) {
    if (!in.Name(def.fName)) return fail(u"A field's name is expected.");
    const SQLToken* type = in.Peek();
    // The type must be a bare word, so a quoted or missing type fails.
    if (!type || type->fKind != SQLToken::kName) return fail(u"A field needs a type.");
    def.fType = type->fValue;
    in.Skip();
    while (in.IsKeyword(u"PRECISION") || in.IsKeyword(u"VARYING")) in.Skip();
    if (in.Punct(u'(')) {
      while (!in.AtEnd() && !in.IsPunct(u')')) in.Skip();
      if (!in.Punct(u')')) return fail(u"A type's size is not closed.");
    }
    // Constraints run until the "," or ")" that ends a field of CREATE TABLE, or to the end for
    // ALTER TABLE ADD.
    while (!in.AtEnd() && !in.IsPunct(u',') && !in.IsPunct(u')')) {
      if (in.Keyword(u"PRIMARY")) {
        if (!in.Keyword(u"KEY")) return fail(u"PRIMARY needs KEY.");
        def.fPrimaryKey = true;
      } else if (in.Keyword(u"NOT")) {
        if (!in.Keyword(u"NULL")) return fail(u"NOT needs NULL.");
        def.fNotNull = true;
      } else if (in.Keyword(u"NULL")) {
      } else if (in.Keyword(u"UNIQUE")) {
        def.fUnique = true;
      } else if (in.Keyword(u"AUTOINCREMENT") || in.Keyword(u"AUTO_INCREMENT")) {
        def.fAutoIncrement = true;
      } else {
        // Any other word, such as DEFAULT or CHECK, refuses the whole statement.
        return fail(u"A field's constraint the component does not take.");
      }
    }
    return true;
  };

  if (in.Keyword(u"CREATE")) {
    if (in.Keyword(u"TABLE")) {
      out.fKind = SQLDefinitionStatement::kCreateTable;
      ifExists(out.fIfNotExists, true);
      if (!in.Name(out.fTable)) return fail(u"CREATE TABLE needs a table's name.");
      if (!in.Punct(u'(')) return fail(u"CREATE TABLE needs its fields in parentheses.");
      do {
        // A table-level PRIMARY KEY may stand among the fields, but it must list exactly one name.
        if (in.Keyword(u"PRIMARY")) {
          std::vector<std::u16string> key;
          // The message depends on what failed: a missing KEY gets its own text, while a bad list
          // keeps the text NameList set.
          if (!in.Keyword(u"KEY") || !NameList(in, key, outError)) return outError.empty() ? fail(u"PRIMARY needs KEY.") : false;
          if (key.size() != 1) return fail(u"A primary key of several fields is not taken.");
          bool found = false;
          // Only fields defined before this entry are searched, so a "PRIMARY KEY (id)" placed
          // before the field id fails as naming no field.
          for (SQLColumnDefinition& def : out.fColumns)
            if (def.fName == key[0]) def.fPrimaryKey = found = true;
          if (!found) return fail(u"The primary key names no field of the table.");
          // continue jumps to the loop's condition, so a "," is still needed before the next
          // entry.
          continue;
        }
        SQLColumnDefinition def;
        if (!column(def)) return false;
        out.fColumns.push_back(def);
      } while (in.Punct(u','));
      // A closed list followed by more words is refused by end().
      if (!in.Punct(u')')) return fail(u"The fields' list is not closed.");
      return end();
    }
    // Any CREATE not followed by TABLE is read as an index, and fKind is set before INDEX is
    // confirmed.
    out.fKind = SQLDefinitionStatement::kCreateIndex;
    // UNIQUE is optional and must come right before INDEX.
    out.fUnique = in.Keyword(u"UNIQUE");
    if (!in.Keyword(u"INDEX")) return fail(u"CREATE makes a TABLE or an INDEX.");
    ifExists(out.fIfNotExists, true);
    if (!in.Name(out.fName)) return fail(u"CREATE INDEX needs the index's name.");
    if (!in.Keyword(u"ON") || !in.Name(out.fTable)) return fail(u"CREATE INDEX needs ON and a table.");
    if (!NameList(in, out.fIndexColumns, outError)) return false;
    return end();
  }
  if (in.Keyword(u"DROP")) {
    if (in.Keyword(u"TABLE")) {
      out.fKind = SQLDefinitionStatement::kDropTable;
      // DROP takes the two-word IF EXISTS, and the flag stays false when it is absent.
      ifExists(out.fIfExists, false);
      if (!in.Name(out.fTable)) return fail(u"DROP TABLE needs a table's name.");
      return end();
    }
    if (in.Keyword(u"INDEX")) {
      out.fKind = SQLDefinitionStatement::kDropIndex;
      ifExists(out.fIfExists, false);
      if (!in.Name(out.fName)) return fail(u"DROP INDEX needs the index's name.");
      return end();
    }
    return fail(u"DROP removes a TABLE or an INDEX.");
  }
  if (in.Keyword(u"ALTER")) {
    // The table's name comes before the action, and all three actions share it.
    if (!in.Keyword(u"TABLE") || !in.Name(out.fTable)) return fail(u"ALTER needs TABLE and a table's name.");
    if (in.Keyword(u"RENAME")) {
      out.fKind = SQLDefinitionStatement::kRenameTable;
      if (!in.Keyword(u"TO") || !in.Name(out.fName)) return fail(u"RENAME needs TO and the new name.");
      return end();
    }
    if (in.Keyword(u"ADD")) {
      out.fKind = SQLDefinitionStatement::kAddColumn;
      // COLUMN is optional here and after DROP.
      in.Keyword(u"COLUMN");
      SQLColumnDefinition def;
      // ADD reads one field under the same rules as CREATE TABLE, so a second field after a "," is
      // left over and refused by end().
      if (!column(def)) return false;
      out.fColumns.push_back(def);
      return end();
    }
    if (in.Keyword(u"DROP")) {
      out.fKind = SQLDefinitionStatement::kDropColumn;
      in.Keyword(u"COLUMN");
      if (!in.Name(out.fName)) return fail(u"DROP needs the field's name.");
      return end();
    }
    return fail(u"ALTER TABLE takes RENAME TO, ADD or DROP.");
  }
  return fail(u"The statement is not a CREATE, an ALTER or a DROP.");
}
