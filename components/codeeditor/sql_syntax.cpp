// The built-in language syntax component ('lscm') and its one language, SQL: the lines of an SQL
// block coloured by the classes of SQL text (keywords, function names, numbers, strings, names,
// comparisons), token by token.
#include <array>
#include <mutex>
#include <string_view>

#include "components/codeeditor/code_editor_interfaces.h"

using kelp::UniChar;
using kelp::VString;

namespace {

// The SQL classes of the code editor.
enum : int32_t {
  // Class numbers are the values passed to SetRunStyle; each SQL token kind gets its own number,
  // and anything unrecognised falls back to kSQLNormal.
  kSQLNormal = 50,
  kSQLKeyword = 14,
  kSQLNumber = 51,
  kSQLString = 52,
  kSQLName = 53,
  kSQLComparison = 54,
  kSQLFunction = 55,
};

// Upper-case spellings only: InList upper-cases the word before comparing, so "select" and
// "Select" both match "SELECT".
constexpr std::array<std::string_view, 52> kKeywords = {
    "ADD",    "ALL",    "ALTER",   "AND",    "AS",       "ASC",     "BETWEEN", "BY",     "CASE",   "CREATE",  "DELETE",
    "DESC",   "DISTINCT", "DROP",  "ELSE",   "END",      "EXISTS",  "FROM",    "GROUP",  "HAVING", "IN",      "INDEX",
    "INNER",  "INSERT", "INTO",    "IS",     "JOIN",     "LEFT",    "LIKE",    "LIMIT",  "NOT",    "NULL",    "OFFSET",
    "ON",     "OR",     "ORDER",   "OUTER",  "PRIMARY",  "KEY",     "RIGHT",   "SELECT", "SET",    "TABLE",   "THEN",
    "UNION",  "UPDATE", "VALUES",  "VIEW",   "WHEN",     "WHERE",   "WITH",    "SCHEMA"};
constexpr std::array<std::string_view, 16> kFunctions = {"ABS", "AVG", "CAST", "COALESCE", "CONCAT", "COUNT",
                                                         "LENGTH", "LOWER", "MAX", "MIN", "NULLIF", "ROUND",
                                                         "SUBSTRING", "SUM", "TRIM", "UPPER"};

// Letters, digits, underscore, dollar, and every character from 0x80 up, so non-ASCII words are
// read as one name.
bool IsNameChar(UniChar c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

template <size_t N>
bool InList(const std::array<std::string_view, N>& list, const VString& word) {
  // A word with any non-ASCII character is never a keyword or function, so it is coloured as a
  // name.
  if (!word.IsASCII()) return false;
  std::string upper = word.ToUpperCase().ToUTF8();
  // Linear scan of the whole list on each call.
  for (std::string_view entry : list)
    if (entry == upper) return true;
  return false;
}

class VSQLSyntax : public ISyntaxInterface {
 public:
  // Splits the line into back-to-back runs that cover every character exactly once. Each run ends
  // after it starts, so the loop always finishes. Example: "a<=1" gives the runs a [0,1) name, <=
  // [1,3) comparison and 1 [3,4) number.
  int32_t SetLine(ICodeEditorDocument* doc, int32_t line, bool) override {
    VString text;
    doc->GetLineText(line, text);
    const int32_t length = int32_t(text.GetLength());
    int32_t i = 0;
    while (i < length) {
      const UniChar c = text[i];
      int32_t end = i + 1;
      int32_t styleClass = kSQLNormal;
      if (c == '\'' || c == '"') {
        while (end < length && text[end] != c) ++end;
        // Takes in the closing quote. An unclosed string or quoted name runs to the end of the
        // line.
        if (end < length) ++end;
        styleClass = c == '\'' ? kSQLString : kSQLName;
      } else if (c == '-' && i + 1 < length && text[i + 1] == '-') {
        // The comment keeps the kSQLNormal class.
        end = length;  // a comment runs to the end of the line
      } else if (c >= '0' && c <= '9') {
        while (end < length && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
        // Dots are taken anywhere after the first digit, so "1.2.3" is one number run.
        styleClass = kSQLNumber;
      } else if (IsNameChar(c)) {
        while (end < length && IsNameChar(text[end])) ++end;
        VString word = text.SubString(i, end - i);
        // Keywords are checked before functions; a name in neither list is coloured kSQLName.
        styleClass = InList(kKeywords, word) ? kSQLKeyword : InList(kFunctions, word) ? kSQLFunction : kSQLName;
      } else if (c == '=' || c == '<' || c == '>' || c == '!') {
        while (end < length && (text[end] == '=' || text[end] == '>')) ++end;
        // Following '=' and '>' join the run, so "<>", "<=", ">=", "!=" and "=>" are single runs.
        // A lone '!' also becomes a comparison.
        styleClass = kSQLComparison;
      }
      doc->SetRunStyle(line, i, end, styleClass);
      i = end;
    }
    return 0;
  }
};

class VBuiltInLanguageSyntaxComponent : public CLanguageSyntaxComponent {
 public:
  ISyntaxInterface* RetainSyntaxForLanguage(const VString& language) override {
    // Any other language name gets null.
    if (!language.EqualTo(VString("sql"), kelp::CompareOptions::Diacritical)) return nullptr;
    // One SQL syntax object serves the whole run, whoever asks.
    static VSQLSyntax* sql = new VSQLSyntax();
    return sql;
  }
};

}  // namespace

void CLanguageSyntaxComponent::RegisterComponent() {
  static std::once_flag registered;
  // std::call_once lets concurrent first calls register only once; every later call returns at
  // once.
  std::call_once(registered, [] {
    kelp::VComponentManager::RegisterComponent(kComponentType, [] { return new VBuiltInLanguageSyntaxComponent(); });
  });
}
