// The INTO clause of a pass-through statement and the splitting of SQL text (see sql_tokenizer_into.h).
#include "sql/sql_tokenizer_into.h"

using namespace kelp;

namespace {

// Strips the INTO clause from the end of a pass-through statement and splits SQL text at its
// semicolons. Tokenize reads backwards from the end of a copy: GetNextToken takes a "<<name>>"
// reference or a ":name", ":$name" or ":table.field" name, and commas and blanks are dropped
// between tokens until an INTO preceded by a blank is found. Only then are the statement and names
// changed; otherwise the names are empty and the statement is untouched. TokenizeBySemiColon reads
// forwards instead, copying quoted, bracketed and comment runs whole so their semicolons never
// split.
constexpr std::u16string_view kBlanks = u" \t\r\n";

bool IsPlainNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

void TrimEnd(std::u16string& text, std::u16string_view chars) {
  while (!text.empty() && chars.find(text.back()) != std::u16string_view::npos) text.pop_back();
}

// A name read backwards from the end of text: bracketed ("[...]", "]]" standing for "]", ending at
// the "[" after ":" or ".") or a run of letters, digits and "_". text loses it; false when none.
bool NameBackwards(std::u16string& text, std::u16string& outName) {
  outName.clear();
  if (!text.empty() && text.back() == u']') {
    size_t i = text.size() - 1;  // the closing bracket
    while (i > 0) {
      const char16_t c = text[i - 1];
      if (c == u']') {
        // Example: ":[a]]b]" gives the name "a]b" and leaves ":" in text.
        if (i >= 2 && text[i - 2] == u']') {
          outName.insert(outName.begin(), u']');
          i -= 2;
          continue;
        }
        return false;  // a single "]" inside the name
      }
      // A "[" only opens the name after ":" or "."; reaching the start of text without one gives
      // false.
      if (c == u'[' && i >= 2 && (text[i - 2] == u':' || text[i - 2] == u'.')) {
        text.resize(i - 1);
        return true;
      }
      outName.insert(outName.begin(), c);
      --i;
    }
    return false;
  }
  size_t i = text.size();
  while (i > 0 && IsPlainNameChar(text[i - 1])) --i;
  if (i == text.size()) return false;
  outName = text.substr(i);
  text.resize(i);
  return true;
}

}  // namespace

void SQLTokenizerINTO::RightTrim(VString& text, std::u16string_view chars) {
  std::u16string copy(text.View());
  TrimEnd(copy, chars);
  text = VString(copy);
}

void SQLTokenizerINTO::LeftTrim(VString& text, std::u16string_view chars) {
  std::u16string_view view = text.View();
  size_t i = 0;
  while (i < view.size() && chars.find(view[i]) != std::u16string_view::npos) ++i;
  text = VString(view.substr(i));
}

bool SQLTokenizerINTO::GetNextLessLess(std::u16string& text, VString& outName) {
  // A reference ends with ">>".
  if (text.size() <= 4 || text.compare(text.size() - 2, 2, u">>") != 0) return false;
  size_t open = text.rfind(u"<<", text.size() - 2);
  if (open == std::u16string::npos) return false;
  // Example: "x <<aP>>" (size 8, open 2) takes 8-2-2-2 = 2 characters, "aP"; "<< [aP] >>" also
  // gives "aP" after trimming and unbracketing.
  std::u16string name = text.substr(open + 2, text.size() - 2 - open - 2);
  size_t first = name.find_first_not_of(kBlanks), last = name.find_last_not_of(kBlanks);
  name = first == std::u16string::npos ? std::u16string() : name.substr(first, last - first + 1);
  if (name.size() >= 2 && name.front() == u'[' && name.back() == u']') name = name.substr(1, name.size() - 2);
  // A blank or empty reference leaves text unchanged.
  if (name.empty()) return false;
  text.resize(open);
  outName = VString(name);
  return true;
}

bool SQLTokenizerINTO::GetNextName(std::u16string& text, VString& outName) {
  // Works on a copy so that a refused name leaves text as it was.
  std::u16string work = text, name;
  if (!NameBackwards(work, name) || work.empty()) return false;
  const char16_t before = work.back();
  if (before == u':') {
    work.pop_back();
  } else if (before == u'$' && work.size() >= 2 && work[work.size() - 2] == u':') {
    work.resize(work.size() - 2);
    name = u"$" + name;
  } else if (before == u'.') {
    work.pop_back();
    std::u16string table;
    // The table part must itself follow ":", so ":People.Name" gives "People.Name" and ".Name"
    // alone fails.
    if (!NameBackwards(work, table) || work.empty() || work.back() != u':') return false;
    work.pop_back();
    name = table + u"." + name;
  } else {
    return false;
  }
  text = work;
  outName = VString(name);
  return true;
}

bool SQLTokenizerINTO::GetNextToken(std::u16string& text, VString& outName) {
  if (text.empty()) return false;
  return text.back() == u'>' ? GetNextLessLess(text, outName) : GetNextName(text, outName);
}

bool SQLTokenizerINTO::ConsumeINTO(std::u16string& text) {
  // At least one character must come before INTO, for the blank test below.
  if (text.size() < 5) return false;
  const size_t at = text.size() - 4;
  for (size_t i = 0; i < 4; ++i) {
    char16_t c = text[at + i];
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    if (c != u"INTO"[i]) return false;
  }
  // The blank keeps a name ending in "into", such as "XINTO", from counting as the keyword; the
  // blank itself stays in text.
  if (kBlanks.find(text[at - 1]) == std::u16string_view::npos) return false;
  text.resize(at);
  return true;
}

VError SQLTokenizerINTO::Tokenize(VString& statement, std::vector<VString>& names) {
  names.clear();
  std::u16string copy(statement.View());
  TrimEnd(copy, u"; \t\r\n");
  std::vector<VString> found;
  while (true) {
    VString name;
    if (!GetNextToken(copy, name)) break;
    // Tokens come last-first, so each is put in front to keep source order.
    found.insert(found.begin(), name);
    TrimEnd(copy, kBlanks);
    if (ConsumeINTO(copy)) {
      // copy only ever loses characters from its end, so its length is also the length of the
      // statement's kept prefix.
      statement = VString(statement.View().substr(0, copy.size()));
      names = std::move(found);
      return VE_OK;
    }
    // Anything but a comma before a token means there is no INTO clause. Example: "SELECT a INTO
    // :x, <<y>>;" gives "SELECT a " and the names x, y.
    if (copy.empty() || copy.back() != u',') break;
    copy.pop_back();
    TrimEnd(copy, kBlanks);
  }
  return VE_OK;  // no clause: the statement stays as it was
}

void SQLTokenizerINTO::ConsumeUntilSingleChar(std::u16string_view text, size_t& ioPos, char16_t close,
                                              std::u16string& out) {
  while (ioPos < text.size()) {
    const char16_t c = text[ioPos++];
    out.push_back(c);
    if (c != close) continue;
    // A doubled closer, like '' in a quoted text, stands for the closer and does not end the run;
    // an unclosed run goes to the end of text.
    if (ioPos < text.size() && text[ioPos] == close) {
      out.push_back(text[ioPos++]);
      continue;
    }
    return;
  }
}

VError SQLTokenizerINTO::TokenizeBySemiColon(VString& text, std::vector<VString>& statements) {
  const std::u16string all(text.View());
  const std::u16string_view view(all);
  size_t i = 0;
  while (true) {
    while (i < view.size() && (view[i] == u';' || kBlanks.find(view[i]) != std::u16string_view::npos)) ++i;
    if (i >= view.size()) break;
    std::u16string statement;
    while (i < view.size() && view[i] != u';') {
      const char16_t c = view[i];
      if (c == u'\'' || c == u'"' || c == u'`' || c == u'[') {
        statement.push_back(c);
        ++i;
        ConsumeUntilSingleChar(view, i, c == u'[' ? u']' : c, statement);
      } else if (c == u'-' && view.substr(i, 2) == u"--") {
        // The newline is left to the loop, so it stays in the statement.
        size_t end = view.find(u'\n', i);
        end = end == std::u16string_view::npos ? view.size() : end;
        statement.append(view.substr(i, end - i));
        i = end;
      } else if (c == u'/' && view.substr(i, 2) == u"/*") {
        size_t end = view.find(u"*/", i + 2);
        end = end == std::u16string_view::npos ? view.size() : end + 2;
        statement.append(view.substr(i, end - i));
        i = end;
      } else {
        statement.push_back(c);
        ++i;
      }
    }
    // Example: "SELECT ';'; SELECT 2" gives "SELECT ';'" and " SELECT 2" loses its leading blank,
    // giving "SELECT 2".
    statements.push_back(VString(statement));
  }
  text = VString();
  return VE_OK;
}
