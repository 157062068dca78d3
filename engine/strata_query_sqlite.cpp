// Queries: the token list, its tree, the SQL of plain criteria (with the q7like and q7keyword
// functions over the base's collator) and the record-by-record run of expression criteria.
#include "engine/strata_query_sqlite.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "engine/strata_errors.h"
#include "engine/strata_index_sqlite.h"
#include "engine/strata_overlay_tables_sqlite.h"
#include "engine/strata_query_text.h"
#include "engine/strata_records_sqlite.h"
#include "engine/strata_selection_sqlite.h"
#include "engine/strata_subtable_sqlite.h"
#include "platform/basalt/utf.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vtime.h"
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

// ---------------------------------------------------------------------------------------------
// Arrays of values: their elements read from the stream form, and q7in over them

bool ReadArrayValues(OsType signature, const void* data, size_t size,
                     std::vector<std::unique_ptr<VValueSingle>>& outValues) {
  outValues.clear();
  StErrorContextInstaller quiet(false);  // a form cut short is only not read
  VConstPtrStream stream(data, size);
  if (stream.OpenReading() != VE_OK) return false;
  auto good = [&] { return stream.GetLastError() == VE_OK; };
  if (signature == kStrataArrayOfValues_Values) {
    sLONG count = stream.GetLong();
    // Each value takes bytes: a forged count ends with the stream, it allocates nothing ahead.
    for (sLONG i = 0; good() && i < count; ++i) {
      sWORD kind = stream.GetWord();
      std::unique_ptr<VValueSingle> value(good() ? VValue::NewValueFromKind(ValueKind(kind)) : nullptr);
      if (!value || value->ReadFromStream(&stream) != VE_OK) return outValues.clear(), false;
      outValues.push_back(std::move(value));
    }
    return good() && count >= 0;
  }
  if (signature != kStrataArrayOfValues_Native) return false;
  const uBYTE target = stream.GetByte();
  const sLONG count = stream.GetLong();
  const uBYTE arrayKind = stream.GetByte();  // absent for the kinds written without their data
  if (!good() || count < 0) return false;
  for (sLONG i = 0; good() && i < count; ++i) {
    std::unique_ptr<VValueSingle> value;
    switch (target) {
      case VK_BOOLEAN:
        i = count;  // two bytes stand for the whole array
        if (stream.GetByte()) outValues.push_back(std::make_unique<VBoolean>(true));
        if (stream.GetByte()) outValues.push_back(std::make_unique<VBoolean>(false));
        continue;
      case VK_WORD:
      case VK_LONG:
        if (arrayKind == 15)
          value = std::make_unique<VLong>(stream.GetWord());
        else if (arrayKind == 16)
          value = std::make_unique<VLong>(stream.GetLong());
        else
          return outValues.clear(), false;
        break;
      case VK_LONG8: value = std::make_unique<VLong8>(stream.GetLong8()); break;
      case VK_REAL: value = std::make_unique<VReal>(stream.GetReal()); break;
      case VK_TIME: {
        auto time = std::make_unique<VTime>();
        if (time->FromMilliseconds(stream.GetLong8())) value = std::move(time);
        break;
      }
      case VK_DURATION: value = std::make_unique<VDuration>(stream.GetLong8()); break;
      case VK_STRING:
      case VK_TEXT: {
        VString text;
        if (i == 0) stream.GetString(text);  // element 0 is no value
        stream.GetString(text);
        value = std::make_unique<VStringValue>(text);
        break;
      }
      default: return outValues.clear(), false;
    }
    if (good() && value) outValues.push_back(std::move(value));
  }
  if (!good()) outValues.clear();
  return good();
}

namespace {

constexpr const char* kValueListPointerType = "q7values";

// What q7in(value, list) compares a value with: numbers, texts or bytes sorted for a binary search,
// or the program's array asked per value when its elements could not be read.
struct ValueList {
  std::vector<sLONG8> fInts;
  std::vector<double> fReals;
  std::vector<std::string> fBlobs;
  bool fTextual = false;
  bool fLike = false;  // texts: the language's equality ('@', accents ignored); else strict
  std::vector<std::u16string> fTexts;     // sorted by the collator
  std::vector<std::u16string> fPatterns;  // texts with a '@' (fLike)
  VRefPtr<VCollator> fCollator;
  uBYTE fOptions = 0;
  StrataArrayOfValues* fArray = nullptr;  // asked per value
  LayoutPtr fLayout;                      // holds fColumn
  const ColumnInfo* fColumn = nullptr;
  StrataCompareOptions fCompare;
  std::u16string fBuffer;

  bool Less(const std::u16string& a, const std::u16string& b) const {
    return fCollator->CompareString(a.data(), VIndex(a.size()), b.data(), VIndex(b.size()), !fLike) < 0;
  }

  // 1 when value equals an element, 0 when not, -1 (NULL) for a null value or one of another kind
  // (a NaN stored as text meets no comparison).
  int Test(sqlite3_value* value) {
    const int type = sqlite3_value_type(value);
    if (type == SQLITE_NULL) return -1;
    if (fArray) {
      CellRef cell;
      if (type == SQLITE_INTEGER) {
        cell.fKind = Cell::kInt;
        cell.fInt = sqlite3_value_int64(value);
      } else if (type == SQLITE_FLOAT) {
        cell.fKind = Cell::kReal;
        cell.fReal = sqlite3_value_double(value);
      } else {
        const void* bytes = type == SQLITE_BLOB ? sqlite3_value_blob(value) : sqlite3_value_text(value);
        cell.fKind = type == SQLITE_BLOB ? Cell::kBlob : Cell::kText;
        cell.fBytes = std::string_view(static_cast<const char*>(bytes), size_t(sqlite3_value_bytes(value)));
      }
      StErrorContextInstaller quiet(false);
      std::unique_ptr<VValueSingle> read(DecodeCell(*fColumn, cell));
      return read && !read->IsNull() ? fArray->Find(*read, fCompare) : -1;
    }
    if (fTextual) {
      if (type != SQLITE_TEXT) return -1;
      fBuffer.clear();
      AppendUTF8AsUTF16(std::string_view(reinterpret_cast<const char*>(sqlite3_value_text(value)),
                                         size_t(sqlite3_value_bytes(value))),
                        fBuffer);
      auto like = [&](const std::u16string& element) {
        return WildcardEqual(*fCollator, fBuffer, element, fOptions);
      };
      // A text holding '@' is itself a pattern to the language's equality.
      if (fLike && fBuffer.find(VCollator::kWildChar) != std::u16string::npos)
        return std::any_of(fTexts.begin(), fTexts.end(), like) || std::any_of(fPatterns.begin(), fPatterns.end(), like);
      auto at = std::lower_bound(fTexts.begin(), fTexts.end(), fBuffer,
                                 [&](const std::u16string& a, const std::u16string& b) { return Less(a, b); });
      if (at != fTexts.end() && !Less(fBuffer, *at)) return 1;
      return std::any_of(fPatterns.begin(), fPatterns.end(), like);
    }
    switch (type) {
      case SQLITE_INTEGER: {
        sLONG8 n = sqlite3_value_int64(value);
        return std::binary_search(fInts.begin(), fInts.end(), n) ||
               std::binary_search(fReals.begin(), fReals.end(), double(n));
      }
      case SQLITE_FLOAT: {
        double x = sqlite3_value_double(value);
        if (std::binary_search(fReals.begin(), fReals.end(), x)) return 1;
        return x == std::floor(x) && std::fabs(x) < 9.2e18 && std::binary_search(fInts.begin(), fInts.end(), sLONG8(x));
      }
      case SQLITE_BLOB: {
        std::string bytes(static_cast<const char*>(sqlite3_value_blob(value)), size_t(sqlite3_value_bytes(value)));
        return std::binary_search(fBlobs.begin(), fBlobs.end(), bytes);
      }
      default: return -1;
    }
  }
};

void InFunction(sqlite3_context* context, int, sqlite3_value** argv) {
  auto* list = static_cast<ValueList*>(sqlite3_value_pointer(argv[1], kValueListPointerType));
  int answer = list ? list->Test(argv[0]) : -1;
  if (answer < 0) return sqlite3_result_null(context);
  sqlite3_result_int(context, answer);
}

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
  rc = sqlite3_create_function_v2(db, "q7in", 2, SQLITE_UTF8, nullptr, InFunction, nullptr, nullptr, nullptr);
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

// The SQLite JSON path of a list of names ("[n]" names an element, "[]" any element, written "[*]",
// which SQLite's paths do not know: the query reaches the elements through json_each).
std::string JSONPath(const std::vector<VString>& names) {
  std::string path = "$";
  for (const VString& name : names) {
    std::string text = name.ToUTF8();
    if (text == "[]") {
      path += "[*]";
    } else if (text.size() > 2 && text.front() == '[' && text.back() == ']' &&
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

// path cut at each "[*]" outside the quoted names, each part a path of its own ("$...").
std::vector<std::string> SplitAtAnyElement(const std::string& path) {
  std::vector<std::string> parts{"$"};
  bool quoted = false;
  for (size_t i = 1; i < path.size(); ++i) {
    char c = path[i];
    if (quoted && c == '\\' && i + 1 < path.size()) {
      parts.back() += c;
      parts.back() += path[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!quoted && path.compare(i, 3, "[*]") == 0) {
      parts.emplace_back("$");
      i += 2;
      continue;
    }
    parts.back() += c;
  }
  return parts;
}

}  // namespace

CStrataQuery* TableImpl::NewQuery() { return new QueryImpl(VRefPtr<TableImpl>(this)); }

CStrataTable* QueryImpl::RetainTable() const { return VRefPtr<TableImpl>(fTable).Forget(); }

bool FindRoute(const TableImpl& from, const TableImpl& to, Route& outRoute) {
  outRoute.clear();
  if (&from == &to) return true;
  BaseImpl* base = from.Owner();
  if (!base || base != to.Owner()) return false;
  Locker locker(base->Lock().fSection);
  // Breadth first, so that the first way found is a shortest one.
  std::map<const TableImpl*, std::pair<const TableImpl*, Hop>> reached{{&from, {nullptr, Hop{}}}};
  std::deque<const TableImpl*> queue{&from};
  while (!queue.empty() && !reached.count(&to)) {
    const TableImpl* at = queue.front();
    queue.pop_front();
    for (const auto& relation : base->Relations()) {
      FieldImpl* source = relation->Source();
      FieldImpl* destination = relation->Destination();
      if (!source || !destination || destination->GetType() == kStrataField_SubTable ||
          source->GetType() == kStrataField_SubTableKey)
        continue;
      for (bool toOne : {true, false}) {
        const FieldImpl* near = toOne ? source : destination;
        TableImpl* next = (toOne ? destination : source)->Owner();
        if (near->Owner() != at || !next || reached.count(next)) continue;
        reached.emplace(next, std::make_pair(at, Hop{relation, toOne}));
        queue.push_back(next);
      }
    }
  }
  if (!reached.count(&to)) return false;
  for (const TableImpl* at = &to; at != &from; at = reached[at].first) outRoute.insert(outRoute.begin(), reached[at].second);
  return true;
}

void QueryImpl::Push(Criterion criterion) {
  fCriteria.push_back(std::move(criterion));
  fTokens.push_back(Token{Token::kCriterion, fCriteria.size() - 1, 0});
}

bool QueryImpl::Add(CStrataField* field, std::string path, sLONG comparator, const VValueSingle* value,
                    StrataArrayOfValues* values, bool negate) {
  auto* impl = dynamic_cast<FieldImpl*>(field);
  TableImpl* owner = impl ? impl->Owner() : nullptr;
  // A field of the table, of a table its relations reach, or of the sub-records of one of its
  // subtable fields.
  const bool subRecords = owner && owner != fTable.Get() && SubTableKeyFor(*fTable, *impl);
  Criterion criterion;
  if (!owner || (!subRecords && !FindRoute(*fTable, *owner, criterion.fRoute)))
    return _ThrowError(VE_DB_NO_SUCH_FIELD), false;
  if (!KnownComparator(comparator)) return _ThrowError(VE_INVALID_PARAMETER), false;
  if (values && comparator != kStrataCompare_EqualStrict && comparator != kStrataCompare_NotEqualStrict &&
      comparator != kStrataCompare_Equal && comparator != kStrataCompare_NotEqual)
    return _ThrowError(VE_INVALID_PARAMETER), false;
  if (!Fits(*impl, !path.empty(), comparator)) return _ThrowError(VE_DB_BAD_FIELD_TYPE), false;
  criterion.fField = VRefPtr<FieldImpl>(impl);
  criterion.fPath = std::move(path);
  if (!criterion.fPath.empty()) criterion.fPathParts = SplitAtAnyElement(criterion.fPath);
  criterion.fComparator = comparator;
  if (values) {
    criterion.fArray = VRefPtr<StrataArrayOfValues>(values);
  } else {
    criterion.fValue.reset(static_cast<VValueSingle*>(value->Clone()));
    if (!criterion.fValue) return _ThrowError(VE_MEMORY_FULL), false;
  }
  criterion.fNegate = negate;
  Push(std::move(criterion));
  return true;
}

bool QueryImpl::AddCriteria(CStrataField* field, sLONG comparator, const VValueSingle& value, bool negate) {
  return Add(field, std::string(), comparator, &value, nullptr, negate);
}

bool QueryImpl::AddCriteriaWithPath(CStrataField* field, const std::vector<VString>& path, sLONG comparator,
                                    const VValueSingle& value, bool negate) {
  auto* impl = dynamic_cast<FieldImpl*>(field);
  if (impl && impl->Owner() && (impl->GetType() != kStrataField_Object || path.empty()))
    return _ThrowError(VE_DB_BAD_FIELD_TYPE), false;
  return Add(field, JSONPath(path), comparator, &value, nullptr, negate);
}

bool QueryImpl::AddCriteriaWithArray(CStrataField* field, sLONG comparator, StrataArrayOfValues* values,
                                     bool negate) {
  if (!values) return _ThrowError(VE_INVALID_PARAMETER), false;
  return Add(field, std::string(), comparator, nullptr, values, negate);
}

bool QueryImpl::AddJoinCriteria(CStrataField* field, sLONG comparator, CStrataField* other, bool negate) {
  auto* a = dynamic_cast<FieldImpl*>(field);
  auto* b = dynamic_cast<FieldImpl*>(other);
  TableImpl* tableA = a ? a->Owner() : nullptr;
  TableImpl* tableB = b ? b->Owner() : nullptr;
  if (!tableA || !tableB || tableA->Owner() != fTable->Owner() || tableB->Owner() != fTable->Owner())
    return _ThrowError(VE_DB_NO_SUCH_FIELD), false;
  if (tableA == tableB || !KnownComparator(comparator) || comparator == kStrataCompare_Keyword ||
      comparator == kStrataCompare_IsNull || comparator == kStrataCompare_IsNotNull)
    return _ThrowError(VE_INVALID_PARAMETER), false;
  if (!Fits(*a, false, comparator) || !Fits(*b, false, comparator) || IsText(*a) != IsText(*b))
    return _ThrowError(VE_DB_BAD_FIELD_TYPE), false;
  Criterion criterion;
  criterion.fField = VRefPtr<FieldImpl>(a);
  criterion.fOther = VRefPtr<FieldImpl>(b);
  criterion.fComparator = comparator;
  criterion.fNegate = negate;
  // The query's table itself is linked first; else the first of the two relations lead to.
  if (tableB == fTable.Get())
    criterion.fOtherLinked = true;
  else if (!FindRoute(*fTable, *tableA, criterion.fRoute) && !(criterion.fOtherLinked = FindRoute(*fTable, *tableB, criterion.fRoute)))
    return _ThrowError(VE_DB_NO_SUCH_FIELD), false;
  Push(std::move(criterion));
  return true;
}

bool QueryImpl::AddCriteriaByNumber(sLONG table, sLONG field, sLONG comparator, const VValueSingle& value) {
  if (table != fTable->GetID()) return _ThrowError(VE_DB_NO_SUCH_TABLE), false;
  auto object = VRefPtr<CStrataField>::Adopt(fTable->RetainNthField(field));
  if (!object) return _ThrowError(VE_DB_NO_SUCH_FIELD), false;
  static const sLONG kByNumber[] = {kStrataCompare_EqualStrict, kStrataCompare_NotEqualStrict,
                                    kStrataCompare_Greater};
  if (comparator < 1 || comparator > 3) return _ThrowError(VE_INVALID_PARAMETER), false;
  return Add(object.Get(), std::string(), kByNumber[comparator - 1], &value, nullptr, false);
}

bool QueryImpl::AddExpression(StrataLanguageExpression* expression, sLONG firstJoinedTable) {
  if (!expression) return _ThrowError(VE_INVALID_PARAMETER), false;
  Expression entry{VRefPtr<StrataLanguageExpression>(expression), fTable, {}};
  if (firstJoinedTable != 0 && firstJoinedTable != fTable->GetID()) {
    BaseImpl* base = fTable->Owner();
    auto joined = VRefPtr<CStrataTable>::Adopt(base ? base->RetainNthTable(firstJoinedTable) : nullptr);
    auto* impl = dynamic_cast<TableImpl*>(joined.Get());
    if (!impl || !FindRoute(*fTable, *impl, entry.fRoute)) return _ThrowError(VE_DB_NO_SUCH_TABLE), false;
    entry.fTable = VRefPtr<TableImpl>(impl);
  }
  fExpressions.push_back(std::move(entry));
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
    // "Table.field": the query's table, or a related one when no field of the query's table has the
    // name.
    size_t first = 0;
    VRefPtr<CStrataTable> table(fTable.Get());
    if (token.fPath.size() > 1) {
      VString name(std::string_view(token.fPath[0]));
      if (name.EqualTo(tableName)) {
        first = 1;
      } else if (BaseImpl* base = fTable->Owner(); base && !fTable->FindFieldNumber(name)) {
        if (auto other = VRefPtr<CStrataTable>::Adopt(base->FindAndRetainTable(name))) {
          table = other;
          first = 1;
        }
      }
    }
    auto field = VRefPtr<CStrataField>::Adopt(table->FindAndRetainField(VString(std::string_view(token.fPath[first]))));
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
    if (table.Get() != fTable.Get()) {
      Route route;
      if (!FindRoute(*fTable, *static_cast<TableImpl*>(table.Get()), route))
        return undo(), refuse(VE_DB_NO_SUCH_FIELD, "No relation leads to the table \"" + token.fPath[0] + "\".");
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
  // overlay: the context's uncommitted changes, inside a transaction (null outside one). onOverlay:
  // the query's own table is read from the overlay's rows instead of the data table.
  Executor(QueryImpl& query, BaseContextImpl* ctx, RecordStore& store, StrataIntlSettings intl, bool describe,
           OverlayTables* overlay = nullptr, bool onOverlay = false)
      : fQuery(query), fTable(*query.Table()), fContext(ctx), fOverlay(overlay), fOnOverlay(onOverlay), fStore(store),
        fIntl(std::move(intl)), fDescribe(describe) {}

  // The tree as text: each criterion with its field, comparator and value, and how each part ran.
  std::string Describe(const Node& node) const {
    if (node.fKind == Node::kOperator) {
      static const char* const kNames[] = {"", " and ", " or ", " except "};
      std::string text = "(" + Describe(*node.fLeft) + kNames[node.fOperator] + Describe(*node.fRight) + ")";
      return node.fPlain ? text + " [SQL]" : text;
    }
    if (node.fKind == Node::kExpression) {
      const auto& entry = fQuery.Expressions()[node.fIndex];
      VString description;
      entry.fExpression->GetDescription(description);
      std::string on;
      if (!entry.fRoute.empty()) {
        VString name;
        entry.fTable->GetName(name);
        on = " on " + name.ToUTF8();
      }
      return "{expression " + description.ToUTF8() + "}" + on + " [per record]";
    }
    const auto& criterion = fQuery.Criteria()[node.fIndex];
    std::string text = Name(*criterion.fField) + (criterion.fPath.empty() ? "" : criterion.fPath.substr(1)) + " " +
                       std::to_string(criterion.fComparator) + " ";
    if (criterion.fOther) {
      text += Name(*criterion.fOther);
    } else if (criterion.fArray) {
      text += "[" + std::to_string(criterion.fArray->Count()) + " values]";
    } else {
      VString value;
      criterion.fValue->GetString(value);
      text += "\"" + value.ToUTF8() + "\"";
    }
    if (criterion.fNegate) text = "not " + text;
    return text + " [SQL]";
  }

  // As Run, but a node run as one statement may hand back its answers as numbers in order in
  // outIDs (outListed true, out empty) when there are few of them among many numbers.
  VError RunListed(const Node& node, const Bits* candidates, Bits& out, std::vector<sLONG8>& outIDs,
                   bool& outListed) {
    fListed = false;
    fListInto = node.fPlain ? &outIDs : nullptr;
    VError error = Run(node, candidates, out);
    fListInto = nullptr;
    outListed = fListed && !error;
    return error;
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
  // The tables a route joins, each with the condition that links it to the one before.
  struct Path {
    std::vector<std::string> fTables;  // "<data table> AS <alias>"; empty: a table on the way has no row
    std::vector<std::string> fLinks;
    std::string fAlias;  // the last table's
  };

  // A field's name, after its table's when that is not the query's.
  std::string Name(const FieldImpl& field) const {
    VString name;
    field.GetName(name);
    TableImpl* owner = field.Owner();
    if (!owner || owner == &fTable) return name.ToUTF8();
    VString table;
    owner->GetName(table);
    return table.ToUTF8() + "." + name.ToUTF8();
  }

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
    const QueryImpl::Expression& entry = fQuery.Expressions()[node.fIndex];
    // On the query's table, each candidate; on a joined table, each record related to a candidate.
    Bits ids;
    VError result = entry.fRoute.empty() ? Candidates(candidates, ids) : Related(entry.fRoute, candidates, ids);
    if (result) return result;
    StrataLanguageExpression* expression = entry.fExpression.Get();
    TableImpl& table = *entry.fTable;
    void* data = nullptr;
    Bits met;
    // The candidates are read from the file a block at a time, as a walk reads them, not a
    // statement each: Load still answers each record as it is now (a stale block is dropped there).
    BaseImpl* owner = table.Owner();
    VRefPtr<RecordStore> store = owner ? owner->RetainStore() : VRefPtr<RecordStore>();
    std::vector<sLONG8> window;  // the next candidates, at most a block of them
    window.reserve(RecordStore::kAheadRows);
    size_t word = 0;
    uLONG8 rest = ids.empty() ? 0 : ids[0];
    auto refill = [&] {
      window.clear();
      while (window.size() < RecordStore::kAheadRows) {
        while (!rest) {
          if (++word >= ids.size()) return;
          rest = ids[word];
        }
        window.push_back(sLONG8((word << 6) + size_t(std::countr_zero(rest))));
        rest &= rest - 1;
      }
    };
    // The last record may take the next row: the load checks that nothing else holds it (the
    // expression may have kept it), and makes a new one otherwise.
    VRefPtr<RecordImpl> record;
    for (refill(); !window.empty() && !result; refill()) {
      for (size_t at = 0; at < window.size() && !result; ++at) {
        sLONG8 id = window[at];
        if (store) store->ReadAhead(table, window.data() + at, window.size() - at);
        {
          StErrorContextInstaller quiet(false);  // a record deleted meanwhile meets nothing
          record = VRefPtr<RecordImpl>::Adopt(fContext->LoadRecord(table, id, kStrataLoad_ReadOnly, record.Get()));
        }
        if (!record) continue;
        VError error = VE_OK;
        bool yes = expression->ExecuteForQuery(fContext, data, record.Get(), error);
        if (error)
          result = _ThrowError(error);
        else if (yes)
          Mark(met, id);
      }
    }
    VError ignored = VE_OK;
    expression->ResetSelectionsAndRecords(fContext, data, table.GetID(), ignored);
    if (result) return result;
    if (entry.fRoute.empty()) {
      out.swap(met);
      return VE_OK;
    }
    return RelatedTo(entry.fRoute, candidates, met, out);
  }

  // The records of the route's last table related to a candidate.
  VError Related(const Route& route, const Bits* candidates, Bits& out) {
    return Select(candidates, out, [&](std::string& sql, VError& outError) {
      Path path;
      if (!Along(route, "t", path, outError) || path.fTables.empty()) return false;
      sql = "SELECT DISTINCT " + path.fAlias + ".rec" + From(candidates);
      for (size_t i = 0; i < path.fTables.size(); ++i) sql += " JOIN " + path.fTables[i] + " ON " + path.fLinks[i];
      return true;
    });
  }

  // The candidates related to one of the records found at the route's end.
  VError RelatedTo(const Route& route, const Bits* candidates, const Bits& found, Bits& out) {
    return Select(candidates, out, [&](std::string& sql, VError& outError) {
      Path path;
      if (!Along(route, "t", path, outError) || path.fTables.empty()) return false;
      int index = NextParameter();
      fIDs.emplace_back(index, IDList{nullptr, 0, found.data(), found.size()});
      sql = "SELECT t.rec" + From(candidates) + " WHERE " +
            Exists(path, path.fAlias + ".rec IN (SELECT value FROM q7ids(?" + std::to_string(index) + "))");
      return true;
    });
  }

  VError RunSQL(const Node& node, const Bits* candidates, Bits& out) {
    return Select(candidates, out, [&](std::string& sql, VError& outError) {
      // A tree of simple criteria is written once per shape; the next query of that shape only
      // binds its values. Inside a transaction the overlay decides what the SQL reads: written anew.
      std::string shape;
      std::vector<Cell> values;
      bool keep = !fOverlay && !fOnOverlay;
      if (keep) {
        shape = fDataTable;
        shape += candidates ? "\x1e+" : "\x1e";
        keep = Shape(node, fTable.LayoutLocked(), shape, values, outError);
        if (outError) return false;
      }
      if (keep) {
        if (const std::string* kept = fStore.KeptQueryTextLocked(shape)) {
          for (size_t i = 0; i < values.size(); ++i) fValues.emplace_back(int(i) + 2, std::move(values[i]));
          fKeptSQL = kept;  // run as it stands: no copy
          return true;
        }
      }
      std::string where;
      if (!Condition(node, where, outError)) return false;
      sql = "SELECT t.rec" + From(candidates) + " WHERE " + where;
      // Kept only when the text took its values as Shape numbers them, one each, in order.
      if (keep && fValues.size() == values.size() && fPaths.empty() && fLists.empty() && fIDs.empty()) {
        // The kinds too: an index made meanwhile turns a text into its key.
        for (size_t i = 0; keep && i < values.size(); ++i)
          keep = fValues[i].first == int(i) + 2 && fValues[i].second.fKind == values[i].fKind;
        if (keep) fStore.KeepQueryTextLocked(shape, sql);
      }
      return true;
    });
  }

  // Appends to outShape what the SQL of node depends on, and to outValues the values it binds
  // (?2, ?3, ... in order), when each criterion compares a field of the query's own table with one
  // value: its column, the field's kind, the comparator, the negation and the kind of the value (and
  // a '@' in a text). The text index of a field is not in it: the conditions on its keys hold with or
  // without the index, and the kept texts go when an index is made or dropped. False for any other
  // tree (paths, routes, joins, arrays, keywords, null tests), which is written each time; false with
  // outError for a value its column refuses.
  bool Shape(const Node& node, const LayoutPtr& layout, std::string& outShape, std::vector<Cell>& outValues,
             VError& outError) {
    if (node.fKind == Node::kOperator) {
      outShape += char('0' + node.fOperator);
      outShape += '(';
      if (!Shape(*node.fLeft, layout, outShape, outValues, outError) ||
          !Shape(*node.fRight, layout, outShape, outValues, outError))
        return false;
      outShape += ')';
      return true;
    }
    if (node.fKind != Node::kCriterion) return false;
    const auto& criterion = fQuery.Criteria()[node.fIndex];
    const sLONG comparator = criterion.fComparator;
    if (criterion.fOther || criterion.fArray || !criterion.fValue || !criterion.fRoute.empty() ||
        !criterion.fPath.empty() || comparator == kStrataCompare_Keyword || comparator == kStrataCompare_IsNull ||
        comparator == kStrataCompare_IsNotNull)
      return false;
    const FieldImpl& field = *criterion.fField;
    if (field.Owner() != &fTable || !layout) return false;
    const int at = layout->ColumnOf(field.GetNumber());
    if (at < 0) return false;  // written in full, which reports it
    const ColumnInfo& column = layout->fColumns[size_t(at)];
    Cell value;
    // A value the column refuses is the query's error, as the full writing would find it: every
    // criterion before this one was simple and fine.
    if (!MakeValue(*criterion.fValue, field, false, column, value, outError)) return false;
    outShape += column.fColumn;
    outShape += '\x1f';
    outShape += std::to_string(comparator);
    outShape += criterion.fNegate ? 'n' : '-';
    outShape += char('0' + value.fKind);
    outShape += IsText(field) ? 't' : '-';
    outShape += IsReal(field) ? 'r' : '-';
    outShape += value.fKind == Cell::kText && value.fBytes.find('@') != std::string::npos ? '@' : '-';
    // The value bound as its key makes another text: the index's presence is part of the shape then.
    const bool byKey = ByKeyAlone(field, comparator, value);
    outShape += byKey ? 'k' : '-';
    outShape += '\x1f';
    if (byKey) ToKey(value);
    outValues.push_back(std::move(value));
    return true;
  }

  // Whether an equality of field with value is decided by the first-level keys alone: a text
  // without '@' against a field whose texts are indexed by their keys. The value is then bound as
  // its key (ToKey), and the condition compares the stored keys with it.
  bool ByKeyAlone(const FieldImpl& field, sLONG comparator, const Cell& value) const {
    return comparator == kStrataCompare_Equal && value.fKind == Cell::kText && IsText(field) &&
           value.fBytes.find('@') == std::string::npos && fStore.KeyCollatorLocked() && HasTextIndex(field);
  }

  // value's text replaced by its first-level key, byte for byte what q7pkey answers for the text: its
  // UTF-8 read as q7pkey reads it, keyed by a collator of the same settings.
  void ToKey(Cell& value) {
    fKeyText.clear();
    AppendUTF8AsUTF16(value.fBytes, fKeyText);
    std::string key;
    fStore.KeyCollatorLocked()->GetSortKey(fKeyText.data(), VIndex(fKeyText.size()), false, key);
    value.fKind = Cell::kBlob;
    value.fBytes = std::move(key);
  }

  // " FROM" the data table as t, joined to the candidates when there are some: each row is found by
  // its number.
  std::string From(const Bits* candidates) const {
    std::string from = " FROM ";
    if (candidates) from += "q7ids(?1) AS s JOIN ";
    from += QuoteIdentifier(fDataTable) + " AS t";
    if (candidates) from += " ON t.rec = s.value";
    return from;
  }

  // Runs the statement that make writes (its first column a record number), among candidates;
  // make answers false for no statement (with outError, or finding nothing).
  template <class Make>
  VError Select(const Bits* candidates, Bits& out, Make&& make) {
    out.clear();
    std::vector<sLONG8>* listInto = std::exchange(fListInto, nullptr);  // the first statement's only
    if (candidates && std::all_of(candidates->begin(), candidates->end(), [](uLONG8 w) { return w == 0; }))
      return VE_OK;
    VError makeError = VE_OK;
    VError error = fStore.Query(fTable, fIntl, [&](Connection& db, const std::string& dataTable) {
      if (dataTable.empty() && !fOnOverlay) return SQLITE_DONE;  // no row in the file: no record to find
      fDB = &db;
      fFileTable = dataTable;
      fSourceRC = SQLITE_OK;
      if (fOnOverlay) {
        OverlayTables::Entry* own = fOverlay->Find(fTable);
        if (!own) return SQLITE_DONE;
        if (int rc = fOverlay->Fill(fTable, *own, db)) return rc;
        fDataTable = own->fName;
      } else {
        fDataTable = dataTable;
      }
      fValues.clear();
      fPaths.clear();
      fLists.clear();
      fIDs.clear();
      fAliases = 0;
      fHasData.clear();
      fKeptSQL = nullptr;
      std::string written;
      bool made = make(written, makeError);
      const std::string& sql = fKeptSQL ? *fKeptSQL : written;
      if (fSourceRC != SQLITE_OK) return fSourceRC;
      if (!made) return SQLITE_DONE;
      int rc = SQLITE_OK;
      Statement& st = fStore.CachedStatementLocked(sql, rc);
      if (rc != SQLITE_OK) return rc;
      StatementReset reset(st);
      IDList list{nullptr, 0, candidates ? candidates->data() : nullptr, candidates ? candidates->size() : 0};
      if (candidates) sqlite3_bind_pointer(st.Get(), 1, &list, kQ7IDsPointerType, nullptr);
      for (const auto& [index, value] : fValues)
        if ((rc = BindCell(st.Get(), index, value.Ref())) != SQLITE_OK) return rc;
      for (const auto& [index, path] : fPaths)
        if ((rc = sqlite3_bind_text(st.Get(), index, path->data(), int(path->size()), SQLITE_STATIC)) != SQLITE_OK)
          return rc;
      for (const auto& [index, values] : fLists)
        if ((rc = sqlite3_bind_pointer(st.Get(), index, values.get(), kValueListPointerType, nullptr)) != SQLITE_OK)
          return rc;
      for (auto& [index, ids] : fIDs)
        if ((rc = sqlite3_bind_pointer(st.Get(), index, &ids, kQ7IDsPointerType, nullptr)) != SQLITE_OK) return rc;
      // Read first, then marked in words sized once: an index answers in key order, and words
      // grown record by record would be copied again at each higher number.
      std::vector<sLONG8>& found = fFound;
      found.clear();
      while ((rc = sqlite3_step(st.Get())) == SQLITE_ROW) found.push_back(sqlite3_column_int64(st.Get(), 0));
      const size_t words = found.empty() ? 0 : size_t(*std::max_element(found.begin(), found.end()) >> 6) + 1;
      if (listInto && rc == SQLITE_DONE && ListIsCheaper(found.size(), words)) {
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        listInto->swap(found);
        fListed = true;
      } else {
        out.resize(std::max(out.size(), words));
        for (sLONG8 id : found) Mark(out, id);
      }
      if (rc == SQLITE_DONE && fDescribe) Explain(db, sql);
      return rc;
    });
    fDB = nullptr;
    return error ? error : makeError;
  }

  // value as SQL compares it with the column of field (or, withPath, the value at a path in it).
  static bool MakeValue(const VValueSingle& value, const FieldImpl& field, bool withPath, const ColumnInfo& column,
                        Cell& out, VError& outError) {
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
    if (withPath) {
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
    if (IsText(field)) {
      text();
      return true;
    }
    // A real against a column of whole numbers compares as a real, not rounded.
    if (real && column.fType != kStrataField_Time) {
      out.fKind = Cell::kReal;
      out.fReal = value.GetReal();
      return true;
    }
    outError = EncodeValue(column, &value, out);
    return outError == VE_OK;
  }

  // The values of an array criterion on column, as q7in compares them; null with outError when the
  // program's array fails to write itself.
  std::unique_ptr<ValueList> MakeList(const QueryImpl::Criterion& criterion, const LayoutPtr& layout,
                                      const ColumnInfo& column, VError& outError) {
    auto list = std::make_unique<ValueList>();
    const sLONG comparator = criterion.fComparator;
    list->fLike = comparator == kStrataCompare_Equal || comparator == kStrataCompare_NotEqual;
    StrataArrayOfValues& array = *criterion.fArray;
    VMemoryStream stream;
    std::vector<std::unique_ptr<VValueSingle>> values;
    bool read = false;
    {
      StErrorContextInstaller quiet(false);  // a form the engine does not read is asked per value instead
      read = stream.OpenWriting() == VE_OK && array.PutInto(stream) == VE_OK && stream.CloseWriting() == VE_OK &&
             ReadArrayValues(array.GetSignature(), stream.GetDataPtr(), stream.GetDataSize(), values);
    }
    if (!read) {
      list->fArray = &array;
      list->fLayout = layout;
      list->fColumn = &column;
      list->fCompare.fDiacritical = !list->fLike;
      list->fCompare.fLike = list->fLike;
      return list;
    }
    const FieldImpl& field = *criterion.fField;
    if (IsText(field)) {
      list->fTextual = true;
      list->fCollator = Collator();
      list->fOptions = fIntl.fOptions;
      if (!list->fCollator) return outError = _ThrowError(VE_UNIMPLEMENTED), nullptr;
      for (const auto& value : values) {
        if (value->IsNull()) continue;
        VString text;
        value->GetString(text);
        std::u16string units(text.View());
        auto& into = list->fLike && units.find(VCollator::kWildChar) != std::u16string::npos ? list->fPatterns
                                                                                          : list->fTexts;
        into.push_back(std::move(units));
      }
      auto less = [&](const std::u16string& a, const std::u16string& b) { return list->Less(a, b); };
      std::sort(list->fTexts.begin(), list->fTexts.end(), less);
      return list;
    }
    for (const auto& value : values) {
      Cell cell;
      VError ignored = VE_OK;
      StErrorContextInstaller quiet(false);  // a value no field value can equal is left out
      if (value->IsNull() || !MakeValue(*value, field, false, column, cell, ignored)) continue;
      switch (cell.fKind) {
        case Cell::kInt: list->fInts.push_back(cell.fInt); break;
        case Cell::kReal: list->fReals.push_back(cell.fReal); break;
        case Cell::kBlob: list->fBlobs.push_back(std::move(cell.fBytes)); break;
        default: break;  // a NaN: equal to nothing
      }
    }
    std::sort(list->fInts.begin(), list->fInts.end());
    std::sort(list->fReals.begin(), list->fReals.end());
    std::sort(list->fBlobs.begin(), list->fBlobs.end());
    return list;
  }

  VRefPtr<VCollator> Collator() {
    if (!fCollator) fCollator = CollatorFor(fIntl);
    return fCollator;
  }

  // The column of a field and the layout that holds it; false with outError once the field or its
  // table is gone.
  static bool Column(const FieldImpl& field, LayoutPtr& outLayout, const ColumnInfo*& outColumn, VError& outError) {
    TableImpl* owner = field.Owner();
    int at = -1;
    if (owner) {
      outLayout = owner->LayoutLocked();
      at = outLayout->ColumnOf(field.GetNumber());
    }
    if (at < 0) {
      outError = _ThrowError(VE_DB_NO_SUCH_FIELD);  // deleted since the criterion was added
      return false;
    }
    outColumn = &outLayout->fColumns[size_t(at)];
    return true;
  }

  // The rows of table as the query sees them, an SQL table expression with its columns and rec:
  // the data table, or inside a transaction that changed the table, its committed rows without the
  // records the overlay changed and the overlay's rows. Empty when the table has no row at all.
  std::string Source(TableImpl& table) {
    std::string committed = HasData(table) ? QuoteIdentifier(table.DataTableName()) : std::string();
    OverlayTables::Entry* overlay = fOverlay ? fOverlay->Find(table) : nullptr;
    if (!overlay) return committed;
    if (int rc = fOverlay->Fill(table, *overlay, *fDB)) {
      fSourceRC = rc;
      return committed;
    }
    LayoutPtr layout = fOverlay->Layout(table);
    std::string columns = "rec";
    for (const ColumnInfo& column : layout->fColumns) columns += ", " + QuoteIdentifier(column.fColumn);
    std::string sql = "(SELECT " + columns + " FROM temp." + QuoteIdentifier(overlay->fName);
    if (!committed.empty()) {
      int index = NextParameter();
      fIDs.emplace_back(index, IDList{overlay->fChanged.data(), overlay->fChanged.size(), nullptr, 0});
      sql += " UNION ALL SELECT " + columns + " FROM " + committed + " WHERE rec NOT IN (SELECT value FROM q7ids(?" +
             std::to_string(index) + "))";
    }
    return sql + ")";
  }

  // Whether table has its data table in the file (the cache is flushed: every saved row is there).
  bool HasData(TableImpl& table) {
    if (&table == &fTable) return !fFileTable.empty();
    auto known = fHasData.find(&table);
    if (known != fHasData.end()) return known->second;
    Statement st;
    bool exists = false;
    if (fDB->Prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?", st) == SQLITE_OK) {
      st.BindText(1, std::string_view(table.DataTableName()));
      exists = st.Step() == SQLITE_ROW;
    }
    fHasData.emplace(&table, exists);
    return exists;
  }

  std::string NewAlias() { return "j" + std::to_string(++fAliases); }

  // The tables route joins from the table at alias from.
  bool Along(const Route& route, const std::string& from, Path& outPath, VError& outError) {
    outPath = Path();
    std::string alias = from;
    for (const Hop& hop : route) {
      const FieldImpl& near = hop.fToOne ? *hop.fRelation->Source() : *hop.fRelation->Destination();
      const FieldImpl& far = hop.fToOne ? *hop.fRelation->Destination() : *hop.fRelation->Source();
      LayoutPtr nearLayout, farLayout;
      const ColumnInfo *nearColumn = nullptr, *farColumn = nullptr;
      if (!Column(near, nearLayout, nearColumn, outError) || !Column(far, farLayout, farColumn, outError)) return false;
      std::string source = Source(*far.Owner());
      if (source.empty()) {
        outPath.fTables.clear();
        return true;
      }
      std::string next = NewAlias();
      outPath.fTables.push_back(source + " AS " + next);
      outPath.fLinks.push_back(next + "." + QuoteIdentifier(farColumn->fColumn) + " = " + alias + "." +
                               QuoteIdentifier(nearColumn->fColumn) + (IsText(near) && IsText(far) ? " COLLATE q7" : ""));
      alias = next;
    }
    outPath.fAlias = alias;
    return true;
  }

  // condition on the last table of path, for one of its rows related to the row before.
  static std::string Exists(const Path& path, const std::string& condition) {
    std::string sql = "EXISTS (SELECT 1 FROM " + path.fTables[0];
    for (size_t i = 1; i < path.fTables.size(); ++i) sql += " JOIN " + path.fTables[i] + " ON " + path.fLinks[i];
    return sql + " WHERE " + path.fLinks[0] + " AND " + condition + ")";
  }

  // left op right as SQL; texts under the collation, 13 and 14 as the language compares them.
  static std::string Comparison(const std::string& left, sLONG comparator, const std::string& right, bool texts) {
    std::string collate = texts ? " COLLATE q7" : "";
    switch (comparator) {
      case kStrataCompare_Equal: return texts ? "q7like(" + left + ", " + right + ")" : left + " = " + right;
      case kStrataCompare_NotEqual: return texts ? "NOT q7like(" + left + ", " + right + ")" : left + " <> " + right;
      case kStrataCompare_EqualStrict: return left + " = " + right + collate;
      case kStrataCompare_NotEqualStrict: return left + " <> " + right + collate;
      case kStrataCompare_Greater: return left + " > " + right + collate;
      case kStrataCompare_GreaterOrEqual: return left + " >= " + right + collate;
      case kStrataCompare_Less: return left + " < " + right + collate;
      case kStrataCompare_LessOrEqual: return left + " <= " + right + collate;
      default: return "q7keyword(" + left + ", " + right + ")";
    }
  }

  static bool IsReal(const FieldImpl& field) {
    return field.GetType() == kStrataField_Real || field.GetType() == kStrataField_Float;
  }

  // Not a NaN (kept as the text "NaN"). Not a bound on the column ("< ''" would be one): the planner
  // keeps a criterion's own bounds for a search in an index.
  static std::string NotText(const std::string& operand) { return "typeof(" + operand + ") <> 'text'"; }

  // The SQL condition of a subtree of plain criteria ("t" being the data table); false with
  // outError for a value that cannot be compared with its field.
  bool Condition(const Node& node, std::string& out, VError& outError) {
    if (node.fKind == Node::kOperator) {
      std::string left, right;
      if (!Condition(*node.fLeft, left, outError) || !Condition(*node.fRight, right, outError)) return false;
      if (node.fOperator == kStrataQuery_And)
        out = "(" + left + " AND " + right + ")";
      else if (node.fOperator == kStrataQuery_Or)
        out = "(" + left + " OR " + right + ")";
      else
        out = "(" + left + " AND NOT ifnull(" + right + ", 0))";  // a null right side excludes nothing
      return true;
    }
    const auto& criterion = fQuery.Criteria()[node.fIndex];
    // A criterion on a related table: on the row at the end of the way.
    Path path;
    std::string alias = "t";
    if (!criterion.fRoute.empty()) {
      if (!Along(criterion.fRoute, "t", path, outError)) return false;
      if (path.fTables.empty()) {  // no record related to any
        out = criterion.fNegate ? "1" : "0";
        return true;
      }
      alias = path.fAlias;
    }
    // A field of the sub-records of a subtable field: the criterion holds when one of the record's
    // sub-records meets it, a search joined through the sub-records' key.
    const FieldImpl* subKey =
        criterion.fRoute.empty() && criterion.fField->Owner() != &fTable ? SubTableKeyFor(fTable, *criterion.fField) : nullptr;
    std::string subRecords;
    if (subKey) {
      subRecords = Source(*subKey->Owner());
      if (subRecords.empty()) {  // no sub-record saved yet
        out = criterion.fNegate ? "1" : "0";
        return true;
      }
      alias = "c";
    }
    const sLONG comparator = criterion.fComparator;
    std::string condition;
    if (criterion.fOther) {
      // A join: the field of the linked table against the other field in any row of its table.
      const FieldImpl& linked = criterion.fOtherLinked ? *criterion.fOther : *criterion.fField;
      const FieldImpl& free = criterion.fOtherLinked ? *criterion.fField : *criterion.fOther;
      LayoutPtr linkedLayout, freeLayout;
      const ColumnInfo *linkedColumn = nullptr, *freeColumn = nullptr;
      if (!Column(linked, linkedLayout, linkedColumn, outError) || !Column(free, freeLayout, freeColumn, outError))
        return false;
      std::string freeRows = Source(*free.Owner());
      if (freeRows.empty()) {
        condition = "0";
      } else {
        std::string other = NewAlias();
        std::string a = alias + "." + QuoteIdentifier(linkedColumn->fColumn);
        std::string b = other + "." + QuoteIdentifier(freeColumn->fColumn);
        if (criterion.fOtherLinked) std::swap(a, b);
        std::string compare = Comparison(a, comparator, b, IsText(linked));
        // A NaN (the text "NaN") on either side meets no comparison.
        if (IsReal(linked) || IsReal(free))
          compare = "(" + compare + ") AND " + NotText(a) + " AND " + NotText(b);
        condition = "EXISTS (SELECT 1 FROM " + freeRows + " AS " + other + " WHERE " + compare + ")";
      }
    } else {
      const FieldImpl& field = *criterion.fField;
      LayoutPtr layout;
      const ColumnInfo* column = nullptr;
      if (!Column(field, layout, column, outError)) return false;
      std::string operand = alias + "." + QuoteIdentifier(column->fColumn);
      // Each "any element" of the path is a json_each over the array reached so far; the condition
      // holds when it holds for one element.
      std::vector<std::string> elements;
      if (!criterion.fPath.empty()) {
        const std::vector<std::string>& parts = criterion.fPathParts;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
          int index = NextParameter();
          fPaths.emplace_back(index, &parts[i]);
          std::string each = NewAlias();
          elements.push_back("json_each(" + operand + ", ?" + std::to_string(index) + ") AS " + each);
          operand = each + ".value";
        }
        if (parts.size() == 1 || parts.back() != "$") {
          int index = NextParameter();
          fPaths.emplace_back(index, &parts.back());
          operand = "json_extract(" + operand + ", ?" + std::to_string(index) + ")";
        }
      }
      if (comparator == kStrataCompare_IsNull || comparator == kStrataCompare_IsNotNull) {
        condition = operand + (comparator == kStrataCompare_IsNull ? " IS NULL" : " IS NOT NULL");
      } else if (criterion.fArray) {
        std::unique_ptr<ValueList> list = MakeList(criterion, layout, *column, outError);
        if (!list) return false;
        int index = NextParameter();
        fLists.emplace_back(index, std::move(list));
        condition = "q7in(" + operand + ", ?" + std::to_string(index) + ")";
        if (comparator == kStrataCompare_NotEqual || comparator == kStrataCompare_NotEqualStrict)
          condition = "NOT " + condition;
      } else {
        Cell value;
        if (!MakeValue(*criterion.fValue, field, !criterion.fPath.empty(), *column, value, outError)) return false;
        bool texts = value.fKind == Cell::kText && (criterion.fPath.empty() ? IsText(field) : true);
        const bool wild = value.fBytes.find('@') != std::string::npos;
        // As Shape decides it, so that a kept text binds what it was written for.
        const bool byKey = criterion.fPath.empty() && ByKeyAlone(field, comparator, value);
        if (byKey) ToKey(value);
        int index = NextParameter();
        fValues.emplace_back(index, std::move(value));
        const std::string parameter = "?" + std::to_string(index);
        condition = Comparison(operand, comparator, parameter, texts);
        if (comparator == kStrataCompare_Keyword) {
          // A keyword index answers from its word table, which holds the committed rows' words only:
          // rows a transaction changed are split into words on the fly.
          bool overlaid = fOverlay && field.Owner() && fOverlay->Find(*field.Owner());
          std::string words = criterion.fPath.empty() && !overlaid ? KeywordTableOf(field) : std::string();
          std::string narrow = wild ? "" : "q7pkey(word) = q7pkey(" + parameter + ") AND ";
          if (!words.empty())
            condition = alias + ".rec IN (SELECT rec FROM " + QuoteIdentifier(words) + " WHERE " + narrow +
                        "q7like(word, " + parameter + "))";
        }
        // An index of the field's texts holds their keys at the collation's first level (q7pkey): a
        // condition on the key, implied by the comparison, lets the planner search a range of it.
        if (texts && criterion.fPath.empty() && HasTextIndex(field)) {
          std::string key = "q7pkey(" + operand + ")", bound = "q7pkey(" + parameter + ")";
          std::string narrow;
          switch (comparator) {
            case kStrataCompare_Equal:
              // Without a '@' in the value, equal first-level keys always make q7like true (it compares
              // at that level): the key decides alone, and the index answers without reading the rows.
              if (!wild) condition = key + " = " + (byKey ? parameter : bound);
              break;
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
        if (criterion.fPath.empty() && IsReal(field) &&
            (comparator == kStrataCompare_Greater || comparator == kStrataCompare_GreaterOrEqual ||
             comparator == kStrataCompare_NotEqual || comparator == kStrataCompare_NotEqualStrict))
          condition = condition + " AND " + NotText(operand);
      }
      for (auto each = elements.rbegin(); each != elements.rend(); ++each)
        condition = "EXISTS (SELECT 1 FROM " + *each + " WHERE " + condition + ")";
    }
    if (!criterion.fRoute.empty()) condition = Exists(path, "(" + condition + ")");
    if (subKey)
      condition = "EXISTS (SELECT 1 FROM " + subRecords + " AS c WHERE c." + QuoteIdentifier(subKey->ColumnName()) +
                  " = t.rec AND " + condition + ")";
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

  // Whether n numbers sorted cost less than words of bits cleared and walked: an index's few
  // answers among a million records are many times cheaper as a list.
  static bool ListIsCheaper(size_t n, size_t words) { return n * 16 < words; }

  int NextParameter() const {  // ?1 is the candidates
    return int(fValues.size() + fPaths.size() + fLists.size() + fIDs.size()) + 2;
  }

  QueryImpl& fQuery;
  TableImpl& fTable;
  BaseContextImpl* fContext;
  OverlayTables* fOverlay;
  const bool fOnOverlay;
  RecordStore& fStore;
  StrataIntlSettings fIntl;
  VRefPtr<VCollator> fCollator;  // made when a text array needs it
  // While a statement is made and run:
  Connection* fDB = nullptr;
  std::string fDataTable;  // what "t" reads: the data table, or the overlay's rows of the table
  std::string fFileTable;  // the data table, empty while the file has none
  int fSourceRC = SQLITE_OK;  // a failure to make an overlay's table (Source)
  std::map<TableImpl*, bool> fHasData;  // per table met: its data table is in the file
  int fAliases = 0;
  std::vector<std::pair<int, Cell>> fValues;                         // the bound values
  std::vector<std::pair<int, const std::string*>> fPaths;            // the bound paths
  std::vector<std::pair<int, std::unique_ptr<ValueList>>> fLists;    // the bound arrays of values
  std::vector<std::pair<int, IDList>> fIDs;                          // the bound lists of records
  std::vector<sLONG8> fFound;                                         // the numbers a statement answered
  std::u16string fKeyText;  // ToKey's UTF-16 of the text it keys
  const std::string* fKeptSQL = nullptr;  // the store's kept text a statement runs, when it runs one
  std::vector<sLONG8>* fListInto = nullptr;  // set by RunListed: where the next statement may list its answers
  bool fListed = false;                      // the answers went to fListInto, in order, the bits left empty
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
  // Inside a transaction every table is read with the context's changes (OverlayTables); the
  // query's own table in two runs: its committed rows, less the records the overlay changed, then
  // the overlay's rows, asked the same criteria.
  std::optional<OverlayTables> overlay;
  if (context->InOverlay()) overlay.emplace(*context);
  OverlayTables* tables = overlay ? &*overlay : nullptr;
  Executor executor(*query, context, *store, base->GetIntlMgr(), context->DescribesQueries(), tables);
  Bits found;
  VError error = VE_OK;
  if (!tables) {  // no overlay to merge: the answers may come as a list
    std::vector<sLONG8> listed;
    bool isListed = false;
    error = executor.RunListed(*root, candidates ? &*candidates : nullptr, found, listed, isListed);
    if (context->DescribesQueries()) context->SetLastQuery(executor.Describe(*root), executor.fPlan);
    if (error) return error;
    if (isListed) {
      if (limit > 0 && sLONG8(listed.size()) > limit) listed.resize(size_t(limit));
      outIDs.swap(listed);
      return VE_OK;
    }
  } else {
    error = executor.Run(*root, candidates ? &*candidates : nullptr, found);
    if (context->DescribesQueries()) context->SetLastQuery(executor.Describe(*root), executor.fPlan);
  }
  if (OverlayTables::Entry* own = !error && tables ? tables->Find(table) : nullptr) {
    for (sLONG8 id : own->fChanged)
      if (size_t(id >> 6) < found.size()) found[size_t(id >> 6)] &= ~(uLONG8(1) << (id & 63));
    Bits rows;
    for (const auto& [id, row] : own->fRows)
      if (!candidates || (size_t(id >> 6) < candidates->size() && ((*candidates)[size_t(id >> 6)] >> (id & 63)) & 1))
        Mark(rows, id);
    if (!rows.empty()) {
      Executor onRows(*query, context, *store, base->GetIntlMgr(), false, tables, true);
      Bits met;
      error = onRows.Run(*root, &rows, met);
      if (met.size() > found.size()) found.resize(met.size(), 0);
      for (size_t w = 0; w < met.size(); ++w) found[w] |= met[w];
    }
  }
  if (tables) tables->DropAll(*store, table, base->GetIntlMgr());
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
  // Lock wait mode 3 asks for the locked set as well: no load waits for a record another context
  // holds, the query reports it instead.
  const bool lockedSet = settings.WantsLockedSet() || settings.GetLockWaitMode() == kStrataLoad_WriteForLockedSet;
  if (lockedSet) {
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
    sLONG mode = !settings.WantsWriteAccess() ? kStrataLoad_ReadOnly
                 : lockedSet                   ? kStrataLoad_WriteForLockedSet
                                               : kStrataLoad_Write;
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
