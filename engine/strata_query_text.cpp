// The query text reader: a hand-written scanner and a recursive reader of the grammar of
// strata_query.h.
#include "engine/strata_query_text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>

#include "engine/strata_errors.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_query.h"
#include "engine/strata_query_sqlite.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vvalue_single.h"

namespace strata_sqlite {

namespace {

// Reads query text byte by byte and appends tokens to the caller's vector in reading order:
// criteria, operators, and open and close marks for parentheses. Operators carry no precedence;
// the executor below combines them strictly left to right, so "a or b and c" means "(a or b) and
// c".
class TextReader {
 public:
  // The reader keeps a reference to the output vector, so that vector must outlive the reader.
  TextReader(std::string_view text, std::vector<TextToken>& out) : fText(text), fOut(out) {}

  // Runs the whole read. Trailing text is an error even when a leading part forms a full query: "a
  // = 1 b = 2" stops after "a = 1" and fails at the offset of "b".
  bool Read(std::string& outMessage) {
    SkipSpaces();
    if (!Sequence()) {
      outMessage = fMessage;
      return false;
    }
    SkipSpaces();
    if (fPos != fText.size()) {
      outMessage = Error("an operator (and, or, except) or the end");
      return false;
    }
    return true;
  }

 private:
  static constexpr int kMaxDepth = 256;

  // Only the first message is kept, so the deepest failure that is reported first survives the
  // unwinding of the recursion. The offset is a byte offset into the text.
  std::string Error(const std::string& expected) {
    if (fMessage.empty()) fMessage = "Expected " + expected + " at offset " + std::to_string(fPos) + ".";
    return fMessage;
  }
  void SkipSpaces() {
    while (fPos < fText.size() && std::isspace(static_cast<unsigned char>(fText[fPos]))) ++fPos;
  }
  bool Peek(std::string_view what) const { return fText.substr(fPos, what.size()) == what; }
  // Any byte with the high bit set counts, so UTF-8 encoded letters can start and continue names.
  static bool NameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$' || (c & 0x80); }
  static bool NameChar(char c) { return NameStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

  // A word (and, or, except, true, false, null) at the position, not followed by a name character.
  bool Word(std::string_view word) {
    // The word arguments are lower case, while the text is lowered before comparing, so "AND" and
    // "And" both match. The check after the loop keeps "order" from being read as "or" followed by
    // "der".
    if (fText.size() - fPos < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(fText[fPos + i])) != word[i]) return false;
    if (fPos + word.size() < fText.size() && NameChar(fText[fPos + word.size()])) return false;
    fPos += word.size();
    return true;
  }

  // "and", "&&" or "&"; "or", "||" or "|"; "except".
  bool Symbol(std::string_view word, char symbol) {
    if (Word(word)) return true;
    if (fPos < fText.size() && fText[fPos] == symbol) {
      // A doubled symbol is taken as one operator, so "&&" and "&" both mean and. With "&&&", two
      // characters are consumed and the third then fails as an operand.
      fPos += fPos + 1 < fText.size() && fText[fPos + 1] == symbol ? 2 : 1;
      return true;
    }
    return false;
  }

  // Spaces are skipped even when no operator follows. This is harmless because Read skips spaces
  // again before its end check.
  bool Operator(kelp::sLONG& outOperator) {
    SkipSpaces();
    if (Symbol("and", '&'))
      outOperator = kStrataQuery_And;
    else if (Symbol("or", '|'))
      outOperator = kStrataQuery_Or;
    else if (Word("except"))
      outOperator = kStrataQuery_Except;
    else
      return false;
    return true;
  }

  // Emits the operand tokens, then an operator token and its operand for each pair. The first
  // failing operand aborts the whole read.
  bool Sequence() {
    if (!Operand()) return false;
    kelp::sLONG op = 0;
    while (Operator(op)) {
      TextToken token;
      token.fKind = TextToken::kOperator;
      token.fOperator = op;
      fOut.push_back(std::move(token));
      if (!Operand()) return false;
    }
    return true;
  }

  bool Operand() {
    SkipSpaces();
    if (fPos < fText.size() && fText[fPos] == '(') {
      // Depth counts only currently open parentheses. It is not restored on failure because any
      // failure ends the read.
      if (++fDepth > kMaxDepth) return Error("fewer nested parentheses"), false;
      ++fPos;
      fOut.emplace_back().fKind = TextToken::kOpen;
      if (!Sequence()) return false;
      SkipSpaces();
      if (fPos >= fText.size() || fText[fPos] != ')') return Error("')'"), false;
      ++fPos;
      --fDepth;
      fOut.emplace_back().fKind = TextToken::kClose;
      return true;
    }
    return Criterion();
  }

  // Path parts are kept as text. Element numbers keep their brackets, so "items[2].name" becomes
  // "items", "[2]", "name"; the executor tells them apart by the leading '['.
  bool Criterion() {
    TextToken token;
    // The path: name ("." name | "[" digits "]")*.
    if (fPos >= fText.size() || !NameStart(fText[fPos])) return Error("a field name or '('"), false;
    for (;;) {
      size_t start = fPos;
      while (fPos < fText.size() && NameChar(fText[fPos])) ++fPos;
      token.fPath.emplace_back(fText.substr(start, fPos - start));
      while (fPos < fText.size() && fText[fPos] == '[') {
        size_t open = fPos++;
        while (fPos < fText.size() && std::isdigit(static_cast<unsigned char>(fText[fPos]))) ++fPos;
        // "[]", a non-digit inside the brackets, or a missing ']' all fail here.
        if (fPos == open + 1 || fPos >= fText.size() || fText[fPos] != ']') return Error("an element number"), false;
        ++fPos;
        token.fPath.emplace_back(fText.substr(open, fPos - open));
      }
      // A dot is part of the path only when a name starts right after it. In "a.", the path ends
      // at "a", and the dot then fails as a comparator.
      if (fPos < fText.size() && fText[fPos] == '.' && fPos + 1 < fText.size() && NameStart(fText[fPos + 1])) {
        ++fPos;
        continue;
      }
      break;
    }
    SkipSpaces();
    // The comparator: the longest that matches.
    static const struct {
      const char* text;
      kelp::sLONG comparator;
    } kComparators[] = {{"===", kStrataCompare_EqualStrict}, {"!==", kStrataCompare_NotEqualStrict},
                        {"==", kStrataCompare_Equal},        {"!=", kStrataCompare_NotEqual},
                        {">=", kStrataCompare_GreaterOrEqual}, {"<=", kStrataCompare_LessOrEqual},
                        {"=", kStrataCompare_Equal},         {"#", kStrataCompare_NotEqual},
                        {">", kStrataCompare_Greater},       {"<", kStrataCompare_Less},
                        {"%", kStrataCompare_Keyword}};
    // The first match in the table wins, so longer forms are listed before their prefixes. For ">=
    // 3", ">=" matches before ">" is tried, and "===" is tried before "==" and "=".
    for (const auto& c : kComparators)
      if (Peek(c.text)) {
        token.fComparator = c.comparator;
        fPos += std::string_view(c.text).size();
        break;
      }
    // A comparator of zero means no table entry matched.
    if (!token.fComparator) return Error("a comparator (=, ==, ===, !=, #, !==, >, >=, <, <=, %)"), false;
    SkipSpaces();
    if (!Value(token)) return false;
    if (token.fValueKind == TextToken::kNull) {
      // "= null" and "!= null" ask whether the value is null; other comparisons with null have no sense.
      if (token.fComparator == kStrataCompare_Equal || token.fComparator == kStrataCompare_EqualStrict)
        token.fComparator = kStrataCompare_IsNull;
      else if (token.fComparator == kStrataCompare_NotEqual || token.fComparator == kStrataCompare_NotEqualStrict)
        token.fComparator = kStrataCompare_IsNotNull;
      else
        return Error("a value other than null for this comparator"), false;
    }
    fOut.push_back(std::move(token));
    return true;
  }

  bool Value(TextToken& token) {
    if (fPos >= fText.size()) return Error("a value"), false;
    char c = fText[fPos];
    // Either quote opens a text and only the same quote closes it. A backslash takes the next
    // character as is, with no translation, so 'it\'s' gives it's and "\n" gives the letter n.
    if (c == '"' || c == '\'') {
      ++fPos;
      std::string value;
      for (;;) {
        if (fPos >= fText.size()) return Error("the end of the text value"), false;
        char d = fText[fPos++];
        if (d == c) break;
        if (d == '\\') {
          if (fPos >= fText.size()) return Error("an escaped character"), false;
          d = fText[fPos++];
        }
        value += d;
      }
      token.fValueKind = TextToken::kString;
      token.fString = std::move(value);
      return true;
    }
    if (c == ':') {
      ++fPos;
      size_t start = fPos;
      while (fPos < fText.size() && std::isdigit(static_cast<unsigned char>(fText[fPos]))) ++fPos;
      kelp::sLONG n = 0;
      // The digit run is parsed only after it is scanned, so an empty run or an overflow of sLONG
      // is reported by the check below. For example, ":0" and ":" both fail.
      auto [end, ec] = std::from_chars(fText.data() + start, fText.data() + fPos, n);
      if (fPos == start || ec != std::errc() || n < 1) return Error("a placeholder number from 1"), false;
      token.fValueKind = TextToken::kPlaceholder;
      token.fPlaceholder = n;
      return true;
    }
    if (Word("true") || Word("false")) {
      token.fValueKind = TextToken::kBoolean;
      // The last consumed character is 'e' for both words, so the character four back decides.
      // After "true" it is 't'; after "false" it is 'a', giving false.
      token.fBoolean = std::tolower(static_cast<unsigned char>(fText[fPos - 1])) == 'e' &&
                       std::tolower(static_cast<unsigned char>(fText[fPos - 4])) == 't';
      return true;
    }
    if (Word("null")) {
      token.fValueKind = TextToken::kNull;
      return true;
    }
    size_t start = fPos;
    // The scan is loose, taking digits, dots, e and E, and signs right after an exponent mark.
    // Parsing then decides: "1.2.3" is scanned whole but fails because parsing stops before its
    // end.
    if (fPos < fText.size() && (fText[fPos] == '-' || fText[fPos] == '+')) ++fPos;
    while (fPos < fText.size() && (std::isdigit(static_cast<unsigned char>(fText[fPos])) || fText[fPos] == '.' ||
                                   fText[fPos] == 'e' || fText[fPos] == 'E' ||
                                   ((fText[fPos] == '-' || fText[fPos] == '+') &&
                                    (fText[fPos - 1] == 'e' || fText[fPos - 1] == 'E'))))
      ++fPos;
    std::string number(fText.substr(start, fPos - start));
    // A leading plus is removed because from_chars does not accept one.
    if (!number.empty() && number[0] == '+') number.erase(0, 1);
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
      // Rewinding makes the error offset point at the start of the bad value rather than past it.
      fPos = start;
      return Error("a value (a number, a quoted text, true, false, null or :n)"), false;
    }
    token.fValueKind = TextToken::kNumber;
    token.fNumber = value;
    return true;
  }

  std::string_view fText;
  std::vector<TextToken>& fOut;
  size_t fPos = 0;
  int fDepth = 0;
  std::string fMessage;
};

}  // namespace

// Tokens are built in a local vector and swapped in only on success, so outTokens keeps its old
// contents when the text is rejected.
bool ParseQueryText(std::string_view text, std::vector<TextToken>& outTokens, std::string& outMessage) {
  std::vector<TextToken> tokens;
  outMessage.clear();
  if (!TextReader(text, tokens).Read(outMessage)) return false;
  outTokens.swap(tokens);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The query over a collection

namespace {

using namespace kelp;

// Filters a JSON array with a query parsed from text. BuildFromString must succeed before
// ExecuteOnCollection can run, and placeholder values set in between fill the ":n" slots.
class CollectionQueryImpl final : public CStrataCollectionQuery {
 public:
  VError BuildFromString(const VString& text) override {
    std::string message;
    fTokens.clear();
    // The tokens are cleared first, so a failed build leaves no tokens from an earlier query in
    // place.
    fBuilt = ParseQueryText(text.ToUTF8(), fTokens, message);
    if (!fBuilt) {
      // The reader's message travels as the "message" parameter of a VE_DB_BAD_QUERY error.
      StThrowError error(VE_DB_BAD_QUERY);
      error.SetParameter("message", VString(std::string_view(message)));
      return VE_DB_BAD_QUERY;
    }
    return VE_OK;
  }

  // Each value is held through a unique_ptr to the result of Clone, which the query deletes. A
  // null entry keeps its slot and is later read as JSON null.
  void SetPlaceholderValues(const std::vector<const VValueSingle*>& values) override {
    fPlaceholders.clear();
    for (const VValueSingle* value : values)
      fPlaceholders.emplace_back(value ? static_cast<VValueSingle*>(value->Clone()) : nullptr);
  }

  VError ExecuteOnCollection(const VJSONValue& collection, bool wantPositions, VJSONValue& outCollection) override {
    VJSONArray* array = collection.GetArray();
    if (!array) return _ThrowError(VE_INVALID_PARAMETER);
    if (!fBuilt || fTokens.empty()) return _ThrowError(VE_DB_BAD_QUERY);
    // Wanted values are resolved once per execution into a vector parallel to fTokens. Only
    // criterion slots are filled, and each is used for every element.
    std::vector<VJSONValue> values(fTokens.size());
    for (size_t i = 0; i < fTokens.size(); ++i) {
      const TextToken& token = fTokens[i];
      if (token.fKind != TextToken::kCriterion) continue;
      if (token.fValueKind == TextToken::kPlaceholder) {
        size_t n = size_t(token.fPlaceholder);
        // Placeholders count from 1. With two values set, ":3" fails here, and ":2" reads
        // fPlaceholders[1].
        if (n > fPlaceholders.size()) return _ThrowError(VE_DB_BAD_QUERY);
        values[i] = ToJSON(fPlaceholders[n - 1].get());
      } else {
        values[i] = ToJSON(token);
      }
    }
    // The collator is taken at each execution and used by Meets and HasWord for text comparisons.
    fCollator = VCollator::GetCurrent();
    auto out = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
    for (VIndex i = 0; i < array->GetCount(); ++i) {
      VJSONValue element = array->GetNth(i);
      size_t pos = 0;
      if (!Sequence(element, values, pos)) continue;
      // The result holds either each matching element or its index as a real number. If a push
      // fails, the error is returned and outCollection is left unchanged.
      if (VError error = out->Push(wantPositions ? VJSONValue(Real(i)) : element)) return error;
    }
    outCollection.SetArray(out.Get());
    return VE_OK;
  }

 private:
  ~CollectionQueryImpl() override = default;

  // Placeholder and null tokens fall to the default. Placeholders are resolved from fPlaceholders
  // instead, and null tokens carry IsNull or IsNotNull, which ignore the wanted value.
  static VJSONValue ToJSON(const TextToken& token) {
    switch (token.fValueKind) {
      case TextToken::kBoolean: return VJSONValue(token.fBoolean);
      case TextToken::kNumber: return VJSONValue(Real(token.fNumber));
      case TextToken::kString: return VJSONValue(VString(std::string_view(token.fString)));
      default: return VJSONValue(JSON_null);
    }
  }
  static VJSONValue ToJSON(const VValueSingle* value) {
    if (!value || value->IsNull()) return VJSONValue(JSON_null);
    switch (value->GetValueKind()) {
      case VK_BOOLEAN: return VJSONValue(value->GetBoolean());
      // Every numeric kind becomes a JSON number. Any other kind becomes its text form through
      // GetString.
      case VK_BYTE: case VK_WORD: case VK_LONG: case VK_LONG8: case VK_REAL: case VK_FLOAT: case VK_DURATION:
        return VJSONValue(value->GetReal());
      default: {
        VString text;
        value->GetString(text);
        return VJSONValue(text);
      }
    }
  }

  // The value at path in element (undefined when missing).
  static VJSONValue At(const VJSONValue& element, const std::vector<std::string>& path) {
    VJSONValue value = element;
    for (const std::string& name : path) {
      // Bracketed parts are read as array indexes with atol past the '['; for example, "[2]"
      // becomes index 2. A part that meets a non-array, or a name that meets a non-object, ends
      // the walk with an undefined value.
      if (name.front() == '[') {
        VJSONArray* array = value.GetArray();
        if (!array) return VJSONValue();
        value = array->GetNth(VIndex(std::atol(name.c_str() + 1)));
      } else {
        VJSONObject* object = value.GetObject();
        if (!object) return VJSONValue();
        value = object->GetProperty(VString(std::string_view(name)));
      }
    }
    return value;
  }

  bool Meets(const TextToken& token, const VJSONValue& element, const VJSONValue& wanted) const {
    VJSONValue value = At(element, token.fPath);
    // A missing property counts as null. Except for the null tests, a criterion on a null or
    // missing value is false, so "a != 5" is false for an element without a.
    bool isNull = value.IsNull() || value.IsUndefined();
    if (token.fComparator == kStrataCompare_IsNull) return isNull;
    if (token.fComparator == kStrataCompare_IsNotNull) return !isNull;
    if (isNull || wanted.IsNull()) return false;
    int order = 0;
    bool equal = false, ordered = true;
    if (value.IsString() && wanted.IsString()) {
      VString a, b;
      value.GetString(a);
      wanted.GetString(b);
      // Without a collator, texts compare with CompareTo, and "%" falls through to the default
      // case below, which always returns false.
      if (!fCollator) {
        order = a.CompareTo(b);
        equal = order == 0;
      } else if (token.fComparator == kStrataCompare_Keyword) {
        return HasWord(a.View(), b.View());
      } else {
        order = fCollator->CompareString(a, b, true);
        // With a collator, "=" and "!=" go through WildcardEqual, while "===" and "!==" need the
        // collator order to be exactly zero.
        equal = token.fComparator == kStrataCompare_Equal || token.fComparator == kStrataCompare_NotEqual
                    ? WildcardEqual(*fCollator, a.View(), b.View(), kStrataCollation_Default)
                    : order == 0;
      }
    } else if (value.IsNumber() && wanted.IsNumber()) {
      // Order is -1, 0 or 1; comparing 2 with 5 gives -1.
      order = value.GetNumber() < wanted.GetNumber() ? -1 : value.GetNumber() > wanted.GetNumber();
      equal = order == 0;
    } else if (value.IsBool() && wanted.IsBool()) {
      // false sorts before true: false against true gives order -1.
      order = int(value.GetBool()) - int(wanted.GetBool());
      equal = order == 0;
    } else {
      ordered = false;  // kinds apart: never equal, never ordered
    }
    switch (token.fComparator) {
      case kStrataCompare_Equal: case kStrataCompare_EqualStrict: return ordered && equal;
      // Values of different kinds are never equal, so "a != 5" holds when a is the text "5".
      case kStrataCompare_NotEqual: case kStrataCompare_NotEqualStrict: return !(ordered && equal);
      case kStrataCompare_Greater: return ordered && order > 0;
      case kStrataCompare_GreaterOrEqual: return ordered && order >= 0;
      case kStrataCompare_Less: return ordered && order < 0;
      case kStrataCompare_LessOrEqual: return ordered && order <= 0;
      default: return false;
    }
  }

  // Splits the text into runs of ASCII letters and digits or characters from 0x80 up, and matches
  // the word against each run. For example, "red-hot chili" yields red, hot and chili, so "hot"
  // matches.
  bool HasWord(std::u16string_view text, std::u16string_view word) const {
    size_t i = 0;
    auto isWordChar = [](char16_t c) { return c >= 0x80 || (c < 0x80 && std::isalnum(int(c))); };
    while (i < text.size()) {
      while (i < text.size() && !isWordChar(text[i])) ++i;
      size_t start = i;
      while (i < text.size() && isWordChar(text[i])) ++i;
      if (i > start && WildcardEqual(*fCollator, text.substr(start, i - start), word, kStrataCollation_Default))
        return true;
    }
    return false;
  }

  // The tokens from pos read as operands joined by operators, left to right (the reader checked
  // their order); pos ends past them.
  bool Sequence(const VJSONValue& element, const std::vector<VJSONValue>& values, size_t& pos) const {
    bool result = Operand(element, values, pos);
    while (pos < fTokens.size() && fTokens[pos].fKind == TextToken::kOperator) {
      sLONG op = fTokens[pos++].fOperator;
      // The right operand is always evaluated, even when the result is already known. Evaluating
      // it is what moves pos past its tokens, so skipping it would misalign every later token.
      bool right = Operand(element, values, pos);
      // "except" keeps the left result only where the right one fails.
      result = op == kStrataQuery_And ? result && right : op == kStrataQuery_Or ? result || right : result && !right;
    }
    return result;
  }
  bool Operand(const VJSONValue& element, const std::vector<VJSONValue>& values, size_t& pos) const {
    if (fTokens[pos].fKind == TextToken::kOpen) {
      ++pos;
      bool result = Sequence(element, values, pos);
      // The reader guaranteed that every open mark has its close mark, so this skips the close
      // without checking it.
      ++pos;  // the closing parenthesis
      return result;
    }
    size_t at = pos++;
    return Meets(fTokens[at], element, values[at]);
  }

  std::vector<TextToken> fTokens;
  bool fBuilt = false;
  std::vector<std::unique_ptr<VValueSingle>> fPlaceholders;
  VCollator* fCollator = nullptr;  // the calling task's, during ExecuteOnCollection
};

}  // namespace

// The new query has no tokens and fBuilt false, so ExecuteOnCollection fails with VE_DB_BAD_QUERY
// until BuildFromString succeeds.
CStrataCollectionQuery* ManagerImpl::NewCollectionQuery() { return new CollectionQueryImpl; }

}  // namespace strata_sqlite
