// Queries: the token list, its tree, the SQL of plain criteria (with the q7like and q7keyword
// functions over the base's collator) and the record-by-record run of expression criteria.
#include "engine/strata_query_sqlite.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <optional>

#include "engine/strata_errors.h"
#include "engine/strata_index_sqlite.h"
#include "engine/strata_query_text.h"
#include "engine/strata_records_sqlite.h"
#include "engine/strata_selection_sqlite.h"
#include "engine/strata_subtable_sqlite.h"
#include "platform/basalt/utf.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vword_breaker.h"

using namespace kelp;
using Locker = StLocker<VCriticalSection>;

namespace strata_sqlite {

// ---------------------------------------------------------------------------------------------
// The language's text equality, and the SQL functions over it

namespace {

bool IsWild(char16_t c) { return c == VCollator::kWildChar; }

}  // namespace

bool WildcardEqual(const VCollator& collator, std::u16string_view text, std::u16string_view pattern, uBYTE options) {
  auto like = [&](std::u16string_view a, std::u16string_view b) {
    return collator.EqualString_Like(a.data(), VIndex(a.size()), b.data(), VIndex(b.size()), false);
  };
  if (!(options & kStrataCollation_IgnoreMiddleWildChar) || pattern.size() < 3) return like(text, pattern);
  bool leading = IsWild(pattern.front()), trailing = IsWild(pattern.back());
  std::u16string_view core = pattern.substr(leading ? 1 : 0);
  if (trailing && !core.empty()) core.remove_suffix(1);
  if (core.find(VCollator::kWildChar) == std::u16string_view::npos) return like(text, pattern);
  // A '@' inside stands for itself: the core equals the whole text, or a part of it at the end, at
  // the start or anywhere, as the ends of the pattern allow.
  auto equal = [&](std::u16string_view part) {
    return collator.EqualString(part.data(), VIndex(part.size()), core.data(), VIndex(core.size()), false);
  };
  const size_t n = text.size();
  for (size_t start = 0; start <= (leading ? n : 0); ++start)
    for (size_t end = trailing ? start : n; end <= n; ++end)
      if (equal(text.substr(start, end - start))) return true;
  return false;
}

namespace {

struct TextFunctions {
  VRefPtr<VCollator> fCollator;
  uBYTE fOptions = 0;
  bool fRootOrder = false;  // the collator's order is the root one (or English): no ASCII contraction
  std::u16string fText, fPattern;  // buffers
  std::vector<std::pair<VIndex, VIndex>> fWords;

  // The two arguments as UTF-16 in the buffers; false when one is NULL.
  bool Read(sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) return false;
    fText.clear();
    fPattern.clear();
    auto view = [](sqlite3_value* v) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
      return std::string_view(text ? text : "", size_t(sqlite3_value_bytes(v)));
    };
    AppendUTF8AsUTF16(view(argv[0]), fText);
    AppendUTF8AsUTF16(view(argv[1]), fPattern);
    return true;
  }
};

// Two values of different kinds (a number in an object against a text) are never equal.
bool BothTexts(sqlite3_value** argv) {
  return sqlite3_value_type(argv[0]) == SQLITE_TEXT && sqlite3_value_type(argv[1]) == SQLITE_TEXT;
}

bool IsASCIIAlnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// "Begins with" a prefix of ASCII letters and digits (the pattern "prefix@") decided on the bytes
// when the text begins with such characters too: in the root order they equal only themselves,
// case aside, and form no contraction. -1 when the collator must decide.
int BeginsWithASCII(std::string_view text, std::string_view pattern) {
  if (pattern.size() < 2 || pattern.back() != '@') return -1;
  const size_t n = pattern.size() - 1;
  for (size_t i = 0; i < n; ++i)
    if (!IsASCIIAlnum(static_cast<unsigned char>(pattern[i]))) return -1;
  for (size_t i = 0; i < n; ++i) {
    if (i >= text.size()) return 0;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!IsASCIIAlnum(c)) return c < 0x80 && c != '@' ? 0 : -1;
    if ((c | 0x20) != (static_cast<unsigned char>(pattern[i]) | 0x20)) return 0;
  }
  // A mark that follows could change the last character's order only outside ASCII.
  return n == text.size() || static_cast<unsigned char>(text[n]) < 0x80 ? 1 : -1;
}

void LikeFunction(sqlite3_context* context, int, sqlite3_value** argv) {
  auto& state = *static_cast<TextFunctions*>(sqlite3_user_data(context));
  if (state.fRootOrder && BothTexts(argv)) {
    auto view = [](sqlite3_value* v) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
      return std::string_view(text ? text : "", size_t(sqlite3_value_bytes(v)));
    };
    int answer = BeginsWithASCII(view(argv[0]), view(argv[1]));
    if (answer >= 0) return sqlite3_result_int(context, answer);
  }
  if (!state.Read(argv)) return sqlite3_result_null(context);
  if (!BothTexts(argv)) return sqlite3_result_int(context, 0);
  sqlite3_result_int(context, WildcardEqual(*state.fCollator, state.fText, state.fPattern, state.fOptions));
}

void KeywordFunction(sqlite3_context* context, int, sqlite3_value** argv) {
  auto& state = *static_cast<TextFunctions*>(sqlite3_user_data(context));
  if (!state.Read(argv)) return sqlite3_result_null(context);
  if (!BothTexts(argv)) return sqlite3_result_int(context, 0);
  // The words as a keyword index keeps them (strata_index_sqlite.h).
  std::u16string_view text = state.fText;
  SplitWords(text, state.fCollator->GetLocaleName(), state.fWords);
  for (auto [start, end] : state.fWords)
    if (WildcardEqual(*state.fCollator, text.substr(size_t(start), size_t(end - start)), state.fPattern, state.fOptions))
      return sqlite3_result_int(context, 1);
  sqlite3_result_int(context, 0);
}

void DeleteFunctions(void* state) { delete static_cast<TextFunctions*>(state); }

}  // namespace

int RegisterQueryFunctions(sqlite3* db, const StrataIntlSettings& intl) {
  VRefPtr<VCollator> collator = CollatorFor(intl);
  if (!collator) return SQLITE_ERROR;
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  const std::string& locale = collator->GetLocaleName();
  const bool root = locale.empty() || locale == "en" || locale.rfind("en_", 0) == 0 || locale.rfind("en-", 0) == 0;
  // Each function owns its state: SQLite deletes it when the function is replaced or the
  // connection closes, even when the registration fails.
  int rc = sqlite3_create_function_v2(db, "q7like", 2, flags, new TextFunctions{collator, intl.fOptions, root, {}, {}, {}},
                                      LikeFunction, nullptr, nullptr, DeleteFunctions);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function_v2(db, "q7keyword", 2, flags, new TextFunctions{collator, intl.fOptions, false, {}, {}, {}},
                                    KeywordFunction, nullptr, nullptr, DeleteFunctions);
}

// ---------------------------------------------------------------------------------------------
// The token list

namespace {

bool KnownComparator(sLONG comparator) {
  switch (comparator) {
    case kStrataCompare_EqualStrict:
    case kStrataCompare_NotEqualStrict:
    case kStrataCompare_Equal:
    case kStrataCompare_NotEqual:
    case kStrataCompare_Greater:
    case kStrataCompare_GreaterOrEqual:
    case kStrataCompare_Less:
    case kStrataCompare_LessOrEqual:
    case kStrataCompare_Keyword:
    case kStrataCompare_IsNull:
    case kStrataCompare_IsNotNull:
      return true;
    default:
      return false;
  }
}

bool IsText(const FieldImpl& field) {
  sLONG type = field.GetType();
  return (type == kStrataField_String && field.GetTextSubKind() != kStrataTextSubKind_UUID) ||
         type == kStrataField_Text;
}

// Whether comparator fits a field of that kind (a path: a value inside an object).
bool Fits(const FieldImpl& field, bool withPath, sLONG comparator) {
  if (comparator == kStrataCompare_IsNull || comparator == kStrataCompare_IsNotNull) return true;
  if (withPath) return true;
  switch (field.GetType()) {
    case kStrataField_Picture:
    case kStrataField_Blob:
    case kStrataField_SubTable:
    case kStrataField_Object:
      return false;
    default:
      return comparator != kStrataCompare_Keyword || IsText(field);
  }
}

// The SQLite JSON path of a list of names ("[n]" names an element).
std::string JSONPath(const std::vector<VString>& names) {
  std::string path = "$";
  for (const VString& name : names) {
    std::string text = name.ToUTF8();
    if (text.size() > 2 && text.front() == '[' && text.back() == ']' &&
        text.find_first_not_of("0123456789", 1) == text.size() - 1) {
      path += text;
    } else {
      path += ".\"";
      for (char c : text) {
        if (c == '"' || c == '\\') path += '\\';
        path += c;
      }
      path += '"';
    }
  }
  return path;
}

}  // namespace

CStrataQuery* TableImpl::NewQuery() { return new QueryImpl(VRefPtr<TableImpl>(this)); }

CStrataTable* QueryImpl::RetainTable() const { return VRefPtr<TableImpl>(fTable).Forget(); }

bool QueryImpl::Add(CStrataField* field, std::string path, sLONG comparator, const VValueSingle& value, bool negate) {
  auto* impl = dynamic_cast<FieldImpl*>(field);
  // A field of the table, or of the sub-records of one of its subtable fields.
  if (!impl || (impl->Owner() != fTable.Get() && !SubTableKeyFor(*fTable, *impl)))
    return _ThrowError(VE_DB_NO_SUCH_FIELD), false;
  if (!KnownComparator(comparator)) return _ThrowError(VE_INVALID_PARAMETER), false;
  if (!Fits(*impl, !path.empty(), comparator)) return _ThrowError(VE_DB_BAD_FIELD_TYPE), false;
  Criterion criterion;
  criterion.fField = VRefPtr<FieldImpl>(impl);
  criterion.fPath = std::move(path);
  criterion.fComparator = comparator;
  criterion.fValue.reset(static_cast<VValueSingle*>(value.Clone()));
  if (!criterion.fValue) return _ThrowError(VE_MEMORY_FULL), false;
  criterion.fNegate = negate;
  fCriteria.push_back(std::move(criterion));
  fTokens.push_back(Token{Token::kCriterion, fCriteria.size() - 1, 0});
  return true;
}

bool QueryImpl::AddCriteria(CStrataField* field, sLONG comparator, const VValueSingle& value, bool negate) {
  return Add(field, std::string(), comparator, value, negate);
}

bool QueryImpl::AddCriteriaWithPath(CStrataField* field, const std::vector<VString>& path, sLONG comparator,
                                    const VValueSingle& value, bool negate) {
  auto* impl = dynamic_cast<FieldImpl*>(field);
  if (impl && impl->Owner() == fTable.Get() && (impl->GetType() != kStrataField_Object || path.empty()))
    return _ThrowError(VE_DB_BAD_FIELD_TYPE), false;
  return Add(field, JSONPath(path), comparator, value, negate);
}

bool QueryImpl::AddCriteriaByNumber(sLONG table, sLONG field, sLONG comparator, const VValueSingle& value) {
  if (table != fTable->GetID()) return _ThrowError(VE_DB_NO_SUCH_TABLE), false;
  auto object = VRefPtr<CStrataField>::Adopt(fTable->RetainNthField(field));
  if (!object) return _ThrowError(VE_DB_NO_SUCH_FIELD), false;
  static const sLONG kByNumber[] = {kStrataCompare_EqualStrict, kStrataCompare_NotEqualStrict,
                                    kStrataCompare_Greater};
  if (comparator < 1 || comparator > 3) return _ThrowError(VE_INVALID_PARAMETER), false;
  return Add(object.Get(), std::string(), kByNumber[comparator - 1], value, false);
}

bool QueryImpl::AddExpression(StrataLanguageExpression* expression, sLONG) {
  if (!expression) return _ThrowError(VE_INVALID_PARAMETER), false;
  fExpressions.emplace_back(expression);
  fTokens.push_back(Token{Token::kExpression, fExpressions.size() - 1, 0});
  return true;
}

bool QueryImpl::AddLogicalOperator(sLONG op) {
  if (op < kStrataQuery_And || op > kStrataQuery_Except) return _ThrowError(VE_INVALID_PARAMETER), false;
  fTokens.push_back(Token{Token::kOperator, 0, op});
  return true;
}

VError QueryImpl::BuildFromString(const VString& text, VString& outMessage, bool, CStrataBase*, void*) {
  outMessage.Clear();
  std::vector<TextToken> read;
  std::string message;
  auto refuse = [&](VError error, const std::string& why) {
    outMessage = VString(std::string_view(why));
    StThrowError thrown(error);
    thrown.SetParameter("message", outMessage);
    return error;
  };
  if (!ParseQueryText(text.ToUTF8(), read, message)) return refuse(VE_DB_BAD_QUERY, message);
  // Added to the end of the list, taken back whole on error.
  const size_t tokens = fTokens.size(), criteria = fCriteria.size();
  auto undo = [&] {
    fTokens.resize(tokens);
    fCriteria.resize(criteria);
  };
  VString tableName;
  fTable->GetName(tableName);
  for (const TextToken& token : read) {
    switch (token.fKind) {
      case TextToken::kOperator: AddLogicalOperator(token.fOperator); continue;
      case TextToken::kOpen: OpenParenthesis(); continue;
      case TextToken::kClose: CloseParenthesis(); continue;
      default: break;
    }
    size_t first = 0;
    if (token.fPath.size() > 1 && VString(std::string_view(token.fPath[0])).EqualTo(tableName)) first = 1;
    auto field = VRefPtr<CStrataField>::Adopt(fTable->FindAndRetainField(VString(std::string_view(token.fPath[first]))));
    if (!field) return undo(), refuse(VE_DB_NO_SUCH_FIELD, "No field named \"" + token.fPath[first] + "\".");
    std::unique_ptr<VValueSingle> value;
    switch (token.fValueKind) {
      case TextToken::kBoolean: value = std::make_unique<VBoolean>(token.fBoolean); break;
      case TextToken::kNumber:
        if (token.fNumber == std::floor(token.fNumber) && std::fabs(token.fNumber) < 9e15)
          value = std::make_unique<VLong8>(sLONG8(token.fNumber));
        else
          value = std::make_unique<VReal>(token.fNumber);
        break;
      case TextToken::kString: value = std::make_unique<VStringValue>(VString(std::string_view(token.fString))); break;
      case TextToken::kPlaceholder:
        return undo(), refuse(VE_DB_BAD_QUERY, "A placeholder has no value in a table query.");
      default: value = std::make_unique<VLong>(0); break;  // 23, 24: no value
    }
    std::vector<VString> path;
    for (size_t i = first + 1; i < token.fPath.size(); ++i) path.emplace_back(std::string_view(token.fPath[i]));
    StErrorContextInstaller keep(true);
    bool added = path.empty() ? AddCriteria(field.Get(), token.fComparator, *value)
                              : AddCriteriaWithPath(field.Get(), path, token.fComparator, *value);
    if (!added) {
      undo();
      VString name;
      field->GetName(name);
      return refuse(VE_DB_BAD_FIELD_TYPE, "The comparison does not fit the field \"" + name.ToUTF8() + "\".");
    }
  }
  return VE_OK;
}

bool QueryImpl::OpenParenthesis() {
  fTokens.push_back(Token{Token::kOpen, 0, 0});
  return true;
}

bool QueryImpl::CloseParenthesis() {
  fTokens.push_back(Token{Token::kClose, 0, 0});
  return true;
}

// ---------------------------------------------------------------------------------------------
// The tree

namespace {

struct Node {
  enum Kind : uBYTE { kCriterion, kExpression, kOperator } fKind = kCriterion;
  size_t fIndex = 0;
  sLONG fOperator = 0;
  std::unique_ptr<Node> fLeft, fRight;
  bool fPlain = true;  // no expression below: the subtree is one SQL condition
};

class TreeReader {
 public:
  explicit TreeReader(const std::vector<QueryImpl::Token>& tokens) : fTokens(tokens) {}

  // The tree of the whole list, or null (VE_DB_BAD_QUERY pushed).
  std::unique_ptr<Node> Read() {
    auto root = Sequence();
    if (!root || fPos != fTokens.size()) {
      _ThrowError(VE_DB_BAD_QUERY);
      return nullptr;
    }
    return root;
  }

 private:
  // operand (operator operand)*, left to right.
  std::unique_ptr<Node> Sequence() {
    auto left = Operand();
    while (left && fPos < fTokens.size() && fTokens[fPos].fKind == QueryImpl::Token::kOperator) {
      auto node = std::make_unique<Node>();
      node->fKind = Node::kOperator;
      node->fOperator = fTokens[fPos++].fOperator;
      node->fLeft = std::move(left);
      node->fRight = Operand();
      if (!node->fRight) return nullptr;
      node->fPlain = node->fLeft->fPlain && node->fRight->fPlain;
      left = std::move(node);
    }
    return left;
  }

  std::unique_ptr<Node> Operand() {
    if (fPos >= fTokens.size() || ++fDepth > kMaxDepth) return nullptr;
    const auto& token = fTokens[fPos++];
    std::unique_ptr<Node> node;
    switch (token.fKind) {
      case QueryImpl::Token::kCriterion:
      case QueryImpl::Token::kExpression:
        node = std::make_unique<Node>();
        node->fKind = token.fKind == QueryImpl::Token::kCriterion ? Node::kCriterion : Node::kExpression;
        node->fIndex = token.fIndex;
        node->fPlain = node->fKind == Node::kCriterion;
        break;
      case QueryImpl::Token::kOpen:
        node = Sequence();
        if (node && (fPos >= fTokens.size() || fTokens[fPos++].fKind != QueryImpl::Token::kClose)) node = nullptr;
        break;
      default:
        break;
    }
    --fDepth;
    return node;
  }

  static constexpr int kMaxDepth = 1000;  // parentheses nested deeper are refused, not recursed into
  const std::vector<QueryImpl::Token>& fTokens;
  size_t fPos = 0;
  int fDepth = 0;
};

// ---------------------------------------------------------------------------------------------
// Execution

// Record numbers as words of bits (bit n of word n / 64 is record n).
using Bits = std::vector<uLONG8>;

void Mark(Bits& bits, sLONG8 id) {
  size_t word = size_t(id) >> 6;
  if (word >= bits.size()) bits.resize(word + 1, 0);
  bits[word] |= uLONG8(1) << (id & 63);
}

template <class F>
void ForEach(const Bits& bits, F&& f) {
  auto each = [&](size_t w) {
    for (uLONG8 word = bits[w]; word; word &= word - 1) f(sLONG8((w << 6) + size_t(std::countr_zero(word))));
  };
  // Eight words at a time past the empty ones: an index's few answers among a million numbers
  // leave most words empty.
  const size_t n = bits.size();
  size_t w = 0;
  for (; w + 8 <= n; w += 8) {
    uLONG8 any = 0;
    for (size_t k = 0; k < 8; ++k) any |= bits[w + k];
    if (any)
      for (size_t k = 0; k < 8; ++k) each(w + k);
  }
  for (; w < n; ++w) each(w);
}

class Executor {
 public:
  Executor(QueryImpl& query, BaseContextImpl* ctx, RecordStore& store, StrataIntlSettings intl, bool describe)
      : fQuery(query), fTable(*query.Table()), fContext(ctx), fStore(store), fIntl(std::move(intl)),
        fDescribe(describe) {}

  // The tree as text: each criterion with its field, comparator and value, and how each part ran.
  std::string Describe(const Node& node) const {
    if (node.fKind == Node::kOperator) {
      static const char* const kNames[] = {"", " and ", " or ", " except "};
      std::string text = "(" + Describe(*node.fLeft) + kNames[node.fOperator] + Describe(*node.fRight) + ")";
      return node.fPlain ? text + " [SQL]" : text;
    }
    if (node.fKind == Node::kExpression) {
      VString description;
      fQuery.Expressions()[node.fIndex]->GetDescription(description);
      return "{expression " + description.ToUTF8() + "} [per record]";
    }
    const auto& criterion = fQuery.Criteria()[node.fIndex];
    VString name, value;
    criterion.fField->GetName(name);
    criterion.fValue->GetString(value);
    std::string text = name.ToUTF8() + (criterion.fPath.empty() ? "" : criterion.fPath.substr(1)) + " " +
                       std::to_string(criterion.fComparator) + " \"" + value.ToUTF8() + "\"";
    if (criterion.fNegate) text = "not " + text;
    return text + " [SQL]";
  }

  // The records under node among candidates (all the table's records when null).
  VError Run(const Node& node, const Bits* candidates, Bits& out) {
    if (node.fPlain) return RunSQL(node, candidates, out);
    if (node.fKind == Node::kExpression) return RunExpression(node, candidates, out);
    Bits left;
    if (VError error = Run(*node.fLeft, candidates, left)) return error;
    switch (node.fOperator) {
      case kStrataQuery_And:
        return Run(*node.fRight, &left, out);
      case kStrataQuery_Except: {
        Bits right;
        if (VError error = Run(*node.fRight, &left, right)) return error;
        for (size_t w = 0; w < right.size() && w < left.size(); ++w) left[w] &= ~right[w];
        out.swap(left);
        return VE_OK;
      }
      default: {  // or: the right side looks only at the records the left one left out
        Bits rest;
        const Bits* restPtr = nullptr;
        if (!node.fRight->fPlain) {
          if (VError error = Candidates(candidates, rest)) return error;
          for (size_t w = 0; w < left.size() && w < rest.size(); ++w) rest[w] &= ~left[w];
          restPtr = &rest;
        } else {
          restPtr = candidates;
        }
        Bits right;
        if (VError error = Run(*node.fRight, restPtr, right)) return error;
        if (right.size() > left.size()) left.resize(right.size(), 0);
        for (size_t w = 0; w < right.size(); ++w) left[w] |= right[w];
        out.swap(left);
        return VE_OK;
      }
    }
  }

 private:
  // candidates, or every record of the table when null.
  VError Candidates(const Bits* candidates, Bits& out) {
    if (candidates) {
      out = *candidates;
      return VE_OK;
    }
    std::vector<sLONG8> all;
    if (VError error = fStore.AllNumbers(fTable, all)) return error;
    out.clear();
    for (sLONG8 id : all) Mark(out, id);
    return VE_OK;
  }

  VError RunExpression(const Node& node, const Bits* candidates, Bits& out) {
    Bits ids;
    if (VError error = Candidates(candidates, ids)) return error;
    StrataLanguageExpression* expression = fQuery.Expressions()[node.fIndex].Get();
    void* data = nullptr;
    VError result = VE_OK;
    out.clear();
    ForEach(ids, [&](sLONG8 id) {
      if (result) return;
      VRefPtr<RecordImpl> record;
      {
        StErrorContextInstaller quiet(false);  // a record deleted meanwhile meets nothing
        record = VRefPtr<RecordImpl>::Adopt(fContext->LoadRecord(fTable, id, kStrataLoad_ReadOnly));
      }
      if (!record) return;
      VError error = VE_OK;
      bool met = expression->ExecuteForQuery(fContext, data, record.Get(), error);
      if (error)
        result = _ThrowError(error);
      else if (met)
        Mark(out, id);
    });
    VError ignored = VE_OK;
    expression->ResetSelectionsAndRecords(fContext, data, fTable.GetID(), ignored);
    return result;
  }

  VError RunSQL(const Node& node, const Bits* candidates, Bits& out) {
    out.clear();
    if (candidates && std::all_of(candidates->begin(), candidates->end(), [](uLONG8 w) { return w == 0; }))
      return VE_OK;
    VError valueError = VE_OK;
    VError error = fStore.Query(fTable, fIntl, [&](Connection& db, const std::string& dataTable) {
      if (dataTable.empty()) return SQLITE_DONE;  // no row in the file: no record to find
      const LayoutPtr& layout = fTable.LayoutLocked();
      fValues.clear();
      fPaths.clear();
      std::string where;
      if (!Condition(node, *layout, where, valueError)) return SQLITE_DONE;
      // Candidates lead: each row is found by its number.
      std::string sql = "SELECT t.rec FROM ";
      if (candidates) sql += "q7ids(?1) AS s JOIN ";
      sql += QuoteIdentifier(dataTable) + " AS t";
      if (candidates) sql += " ON t.rec = s.value";
      sql += " WHERE " + where;
      int rc = SQLITE_OK;
      Statement& st = fStore.CachedStatementLocked(sql, rc);
      if (rc != SQLITE_OK) return rc;
      StatementReset reset(st);
      IDList list{nullptr, 0, candidates ? candidates->data() : nullptr, candidates ? candidates->size() : 0};
      if (candidates) sqlite3_bind_pointer(st.Get(), 1, &list, kQ7IDsPointerType, nullptr);
      for (const auto& [index, value] : fValues) {
        rc = BindValue(st.Get(), index, value);
        if (rc != SQLITE_OK) return rc;
      }
      for (const auto& [index, path] : fPaths)
        if ((rc = sqlite3_bind_text(st.Get(), index, path->data(), int(path->size()), SQLITE_STATIC)) != SQLITE_OK)
          return rc;
      // Read first, then marked in words sized once: an index answers in key order, and words
      // grown record by record would be copied again at each higher number.
      std::vector<sLONG8>& found = fFound;
      found.clear();
      while ((rc = sqlite3_step(st.Get())) == SQLITE_ROW) found.push_back(sqlite3_column_int64(st.Get(), 0));
      if (!found.empty()) out.resize(std::max(out.size(), size_t(*std::max_element(found.begin(), found.end()) >> 6) + 1));
      for (sLONG8 id : found) Mark(out, id);
      if (rc == SQLITE_DONE && fDescribe) Explain(db, sql);
      return rc;
    });
    return error ? error : valueError;
  }

  static int BindValue(sqlite3_stmt* st, int index, const Cell& cell) {
    switch (cell.fKind) {
      case Cell::kInt: return sqlite3_bind_int64(st, index, cell.fInt);
      case Cell::kReal: return sqlite3_bind_double(st, index, cell.fReal);
      case Cell::kText:
        return sqlite3_bind_text64(st, index, cell.fBytes.data(), cell.fBytes.size(), SQLITE_STATIC, SQLITE_UTF8);
      case Cell::kBlob: return sqlite3_bind_blob64(st, index, cell.fBytes.data(), cell.fBytes.size(), SQLITE_STATIC);
      default: return sqlite3_bind_null(st, index);
    }
  }

  // The criterion's value as SQL compares it with the column (or the value at its path).
  static bool MakeValue(const QueryImpl::Criterion& criterion, const ColumnInfo* column, Cell& out,
                        VError& outError) {
    const VValueSingle& value = *criterion.fValue;
    ValueKind kind = value.GetValueKind();
    auto text = [&] {
      VString string;
      value.GetString(string);
      out.fKind = Cell::kText;
      out.fBytes = string.ToUTF8();
    };
    if (value.IsNull()) {
      out = Cell();
      return true;
    }
    bool numeric = kind == VK_BYTE || kind == VK_WORD || kind == VK_LONG || kind == VK_LONG8 ||
                   kind == VK_BOOLEAN;
    bool real = kind == VK_REAL || kind == VK_FLOAT;
    if (!criterion.fPath.empty() || !column) {
      // A value inside an object: as JSON holds it.
      if (real) {
        out.fKind = Cell::kReal;
        out.fReal = value.GetReal();
      } else if (numeric) {
        out = Cell::Int(value.GetLong8());
      } else {
        text();
      }
      return true;
    }
    if (IsText(*criterion.fField)) {
      text();
      return true;
    }
    // A real against a column of whole numbers compares as a real, not rounded.
    if (real && column->fType != kStrataField_Time) {
      out.fKind = Cell::kReal;
      out.fReal = value.GetReal();
      return true;
    }
    outError = EncodeValue(*column, &value, out);
    return outError == VE_OK;
  }

  // The SQL condition of a subtree of plain criteria ("t" being the data table); false with
  // outError for a value that cannot be compared with its field.
  bool Condition(const Node& node, const TableLayout& layout, std::string& out, VError& outError) {
    if (node.fKind == Node::kOperator) {
      std::string left, right;
      if (!Condition(*node.fLeft, layout, left, outError) || !Condition(*node.fRight, layout, right, outError))
        return false;
      if (node.fOperator == kStrataQuery_And)
        out = "(" + left + " AND " + right + ")";
      else if (node.fOperator == kStrataQuery_Or)
        out = "(" + left + " OR " + right + ")";
      else
        out = "(" + left + " AND NOT ifnull(" + right + ", 0))";  // a null right side excludes nothing
      return true;
    }
    const auto& criterion = fQuery.Criteria()[node.fIndex];
    const FieldImpl& field = *criterion.fField;
    // A field of the sub-records of a subtable field: the criterion holds when one of the record's
    // sub-records meets it, a search joined through the sub-records' key.
    const FieldImpl* subKey = field.Owner() != &fTable ? SubTableKeyFor(fTable, field) : nullptr;
    const TableLayout* fieldLayout = &layout;
    if (subKey) fieldLayout = subKey->Owner()->LayoutLocked().get();
    const std::string alias = subKey ? "c" : "t";
    sLONG number = field.GetNumber();
    int at = number > 0 && size_t(number) <= fieldLayout->fByField.size() ? fieldLayout->fByField[size_t(number - 1)] : -1;
    if (at < 0 || (field.Owner() != &fTable && !subKey)) {
      outError = _ThrowError(VE_DB_NO_SUCH_FIELD);  // the field was deleted since
      return false;
    }
    const ColumnInfo& column = fieldLayout->fColumns[size_t(at)];
    std::string operand = alias + "." + QuoteIdentifier(column.fColumn);
    if (!criterion.fPath.empty()) {
      int index = NextParameter();
      fPaths.emplace_back(index, &criterion.fPath);
      operand = "json_extract(" + operand + ", ?" + std::to_string(index) + ")";
    }
    std::string condition;
    const sLONG comparator = criterion.fComparator;
    if (comparator == kStrataCompare_IsNull || comparator == kStrataCompare_IsNotNull) {
      condition = operand + (comparator == kStrataCompare_IsNull ? " IS NULL" : " IS NOT NULL");
    } else {
      Cell value;
      if (!MakeValue(criterion, &column, value, outError)) return false;
      bool texts = value.fKind == Cell::kText && (criterion.fPath.empty() ? IsText(field) : true);
      const bool wild = value.fBytes.find('@') != std::string::npos;
      int index = NextParameter();
      fValues.emplace_back(index, std::move(value));
      std::string parameter = "?" + std::to_string(index);
      std::string collate = texts ? " COLLATE q7" : "";
      switch (comparator) {
        case kStrataCompare_Equal:
          condition = texts ? "q7like(" + operand + ", " + parameter + ")" : operand + " = " + parameter;
          break;
        case kStrataCompare_NotEqual:
          condition = texts ? "NOT q7like(" + operand + ", " + parameter + ")" : operand + " <> " + parameter;
          break;
        case kStrataCompare_EqualStrict: condition = operand + " = " + parameter + collate; break;
        case kStrataCompare_NotEqualStrict: condition = operand + " <> " + parameter + collate; break;
        case kStrataCompare_Greater: condition = operand + " > " + parameter + collate; break;
        case kStrataCompare_GreaterOrEqual: condition = operand + " >= " + parameter + collate; break;
        case kStrataCompare_Less: condition = operand + " < " + parameter + collate; break;
        case kStrataCompare_LessOrEqual: condition = operand + " <= " + parameter + collate; break;
        default: {
          // A keyword index answers from its word table.
          std::string words = criterion.fPath.empty() ? KeywordTableOf(field) : std::string();
          std::string narrow = wild ? "" : "q7pkey(word) = q7pkey(" + parameter + ") AND ";
          condition = words.empty() ? "q7keyword(" + operand + ", " + parameter + ")"
                                    : alias + ".rec IN (SELECT rec FROM " + QuoteIdentifier(words) + " WHERE " + narrow +
                                          "q7like(word, " + parameter + "))";
          break;
        }
      }
      // An index of the field's texts holds their keys at the collation's first level (q7pkey): a
      // condition on the key, implied by the comparison, lets the planner search a range of it.
      if (texts && criterion.fPath.empty() && HasTextIndex(field)) {
        std::string key = "q7pkey(" + operand + ")", bound = "q7pkey(" + parameter + ")";
        std::string narrow;
        switch (comparator) {
          case kStrataCompare_Equal: narrow = wild ? "" : key + " = " + bound; break;
          case kStrataCompare_EqualStrict: narrow = key + " = " + bound; break;
          case kStrataCompare_Greater:
          case kStrataCompare_GreaterOrEqual: narrow = key + " >= " + bound; break;
          case kStrataCompare_Less:
          case kStrataCompare_LessOrEqual: narrow = key + " <= " + bound; break;
          default: break;
        }
        if (!narrow.empty()) condition = narrow + " AND " + condition;
      }
      // A NaN is stored as the text "NaN", which SQLite orders after every number: it meets no
      // comparison, as in the language.
      const bool real = criterion.fPath.empty() &&
                        (field.GetType() == kStrataField_Real || field.GetType() == kStrataField_Float);
      if (real && (comparator == kStrataCompare_Greater || comparator == kStrataCompare_GreaterOrEqual ||
                   comparator == kStrataCompare_NotEqual || comparator == kStrataCompare_NotEqualStrict))
        // Not a bound on the column ("< ''" would be one): the planner keeps the criterion's own
        // bounds for a search in an index.
        condition = condition + " AND typeof(" + operand + ") <> 'text'";
    }
    if (subKey)
      condition = "EXISTS (SELECT 1 FROM " + QuoteIdentifier(subKey->Owner()->DataTableName()) + " AS c WHERE c." +
                  QuoteIdentifier(subKey->ColumnName()) + " = t.rec AND " + condition + ")";
    // A null comparison is false in a WHERE, in AND and in OR; under NOT it must be made false first.
    out = criterion.fNegate ? "NOT ifnull(" + condition + ", 0)" : "(" + condition + ")";
    return true;
  }

  // Appends SQLite's plan of the statement (its parameters unbound: the plan does not depend on them).
  void Explain(Connection& db, const std::string& sql) {
    Statement st;
    if (db.Prepare("EXPLAIN QUERY PLAN " + sql, st) != SQLITE_OK) return;
    while (sqlite3_step(st.Get()) == SQLITE_ROW) {
      const auto* detail = reinterpret_cast<const char*>(sqlite3_column_text(st.Get(), 3));
      fPlan += detail ? detail : "";
      fPlan += '\n';
    }
  }

  int NextParameter() { return int(fValues.size() + fPaths.size()) + 2; }  // ?1 is the candidates

  QueryImpl& fQuery;
  TableImpl& fTable;
  BaseContextImpl* fContext;
  RecordStore& fStore;
  StrataIntlSettings fIntl;
  std::vector<std::pair<int, Cell>> fValues;               // the bound values of a statement
  std::vector<std::pair<int, const std::string*>> fPaths;  // the bound paths of a statement
  std::vector<sLONG8> fFound;                              // the numbers a statement answered
  const bool fDescribe;

 public:
  std::string fPlan;  // with fDescribe: the plans of the statements run, in order
};

}  // namespace

namespace {

// The records of table that meet query, in record order, at most limit of them (all when
// limit <= 0). The filter must be of table.
VError FindRecords(TableImpl& table, QueryImpl* query, BaseContextImpl* context, const SelectionImpl* filter,
                   sLONG limit, std::vector<sLONG8>& outIDs) {
  std::unique_ptr<Node> root = TreeReader(query->Tokens()).Read();
  if (!root) return VE_DB_BAD_QUERY;
  BaseImpl* base = table.Owner();
  VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>();
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED);
  std::optional<Bits> candidates;
  if (filter) {
    candidates.emplace();
    for (sLONG8 id : filter->IDs())
      if (id >= 0) Mark(*candidates, id);
  }
  Executor executor(*query, context, *store, base->GetIntlMgr(), context->DescribesQueries());
  Bits found;
  VError error = executor.Run(*root, candidates ? &*candidates : nullptr, found);
  if (context->DescribesQueries()) context->SetLastQuery(executor.Describe(*root), executor.fPlan);
  if (error) return error;
  outIDs.clear();
  ForEach(found, [&](sLONG8 id) {
    if (limit <= 0 || sLONG8(outIDs.size()) < limit) outIDs.push_back(id);
  });
  return VE_OK;
}

// The query and the filter as the implementation's, or VE_INVALID_PARAMETER (pushed).
VError CheckQuery(TableImpl& table, CStrataQuery* query, CStrataSelection* filter, QueryImpl*& outQuery,
                  const SelectionImpl*& outFilter) {
  outQuery = dynamic_cast<QueryImpl*>(query);
  if (!outQuery || outQuery->Table() != &table) return _ThrowError(VE_INVALID_PARAMETER);
  outFilter = nullptr;
  if (filter) {
    outFilter = dynamic_cast<const SelectionImpl*>(filter);
    if (!outFilter || outFilter->Table() != &table) return _ThrowError(VE_INVALID_PARAMETER);
  }
  return VE_OK;
}

}  // namespace

CStrataSelection* TableImpl::ExecuteQuery(CStrataQuery* query, CStrataBaseContext* ctx, CStrataSelection* filter,
                                          VProgressIndicator*, sLONG, sLONG limit, VError* outErr) {
  VError error = VE_OK;
  VRefPtr<SelectionImpl> selection;
  QueryImpl* impl = nullptr;
  const SelectionImpl* filterImpl = nullptr;
  BaseContextImpl* context = ContextFor(*this, ctx);
  if (!context) {
    error = VE_INVALID_PARAMETER;
  } else if (!(error = CheckQuery(*this, query, filter, impl, filterImpl))) {
    selection = VRefPtr<SelectionImpl>::Adopt(new SelectionImpl(VRefPtr<TableImpl>(this), kStrataSelection_Array));
    error = FindRecords(*this, impl, context, filterImpl, limit, selection->IDs());
  }
  if (outErr) *outErr = error;
  return error ? nullptr : selection.Forget();
}

CStrataQueryResult* TableImpl::ExecuteQueryForResult(CStrataQuery* query, CStrataBaseContext* ctx,
                                                     CStrataQueryOptions* options, VProgressIndicator*,
                                                     VError* outErr) {
  auto fail = [&](VError error) -> CStrataQueryResult* {
    if (outErr) *outErr = error;
    return nullptr;
  };
  if (outErr) *outErr = VE_OK;
  BaseContextImpl* context = ContextFor(*this, ctx);
  if (!context) return fail(VE_INVALID_PARAMETER);
  auto defaults = VRefPtr<QueryOptionsImpl>::Adopt(new QueryOptionsImpl);
  const CStrataQueryOptions& settings = options ? *options : *defaults;
  QueryImpl* impl = nullptr;
  const SelectionImpl* filterImpl = nullptr;
  if (VError error = CheckQuery(*this, query, settings.GetFilter(), impl, filterImpl)) return fail(error);
  std::vector<sLONG8> ids;
  if (VError error = FindRecords(*this, impl, context, filterImpl, settings.GetLimit(), ids)) return fail(error);
  return MakeQueryResult(*this, ctx, context, settings, std::move(ids));
}

CStrataQueryResult* MakeQueryResult(TableImpl& table, CStrataBaseContext* ctx, BaseContextImpl* context,
                                    const CStrataQueryOptions& settings, std::vector<sLONG8> ids) {
  sLONG destination = settings.GetDestination();
  if (!(destination & (kStrataDestination_Selection | kStrataDestination_Set | kStrataDestination_Count)))
    destination = kStrataDestination_Selection;
  VRefPtr<SelectionImpl> selection;
  VRefPtr<SetImpl> set, locked;
  if (destination & kStrataDestination_Set) {
    set = VRefPtr<SetImpl>::Adopt(new SetImpl(VRefPtr<TableImpl>(&table)));
    set->Mark(ids.cbegin(), ids.cend());
  }
  if (settings.WantsLockedSet()) {
    BaseImpl* base = table.Owner();
    VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>();
    locked = VRefPtr<SetImpl>::Adopt(new SetImpl(VRefPtr<TableImpl>(&table)));
    std::vector<sLONG8> held;
    if (store)
      for (sLONG8 id : ids)
        if (store->HeldByOther(table, id, context)) held.push_back(id);
    locked->Mark(held.cbegin(), held.cend());
  }
  VRefPtr<CStrataRecord> first;
  if (settings.WantsFirstRecord() && !ids.empty()) {
    sLONG mode = settings.WantsWriteAccess() ? kStrataLoad_Write : kStrataLoad_ReadOnly;
    StErrorContextInstaller quiet(false);  // deleted since the search: no first record
    first = VRefPtr<CStrataRecord>::Adopt(table.LoadRecord(ids.front(), mode, ctx));
  }
  sLONG8 count = sLONG8(ids.size());
  if (destination & kStrataDestination_Selection) {
    selection = VRefPtr<SelectionImpl>::Adopt(new SelectionImpl(VRefPtr<TableImpl>(&table), kStrataSelection_Array));
    selection->IDs().swap(ids);
  }
  return new QueryResultImpl(selection.Get(), set.Get(), count, locked.Get(), first.Get());
}

CStrataQueryResult* TableImpl::ConvertQueryResult(CStrataSelection* selection, CStrataSet* set,
                                                  CStrataSet* lockedSet, CStrataRecord* firstRecord) {
  sLONG8 count = selection ? selection->CountRecordsInSelection() : set ? set->CountMarkedRecords() : 0;
  return new QueryResultImpl(selection, set, count, lockedSet, firstRecord);
}

CStrataQueryOptions* BaseImpl::NewQueryOptions() { return new QueryOptionsImpl; }

void BaseContextImpl::SetLastQuery(const std::string& path, const std::string& plan) {
  Locker locker(fSection);
  fLastQueryPath = path;
  fLastQueryPlan = plan;
}

void BaseContextImpl::GetLastQueryPath(VString& outText, sLONG) const {
  Locker locker(fSection);
  outText = VString(std::string_view(fLastQueryPath));
}

void BaseContextImpl::GetLastQueryPlan(VString& outText, sLONG) const {
  Locker locker(fSection);
  outText = VString(std::string_view(fLastQueryPlan));
}

}  // namespace strata_sqlite
