// Query lines, query formulas, query settings and sort lines turned into the engine's queries,
// options and sorting criteria.
#include "data/query_conversion.h"

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "structure/q7_database.h"
#include "core/value/conversions.h"
#include "language/runtime/base_context.h"
#include "data/language_expression.h"
#include "language/runtime/query_lines.h"
#include "language/runtime/sort_lines.h"
#include "engine/strata_base.h"
#include "engine/strata_query.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_root.h"
#include "language/runtime/q7_pointer.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/strata_table_proxy.h"

using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueSingle;

namespace {

// Operator codes of operation tokens read here.
enum : uint8_t {
  // The parser below matches only these codes. An operation with any other code never becomes a
  // comparator, and its segment falls to per-record evaluation.
  kOpLess = 4,
  kOpGreater = 5,
  kOpEqual = 6,
  kOpNotEqual = 7,
  kOpAnd = 8,
  kOpOr = 9,
  kOpLessOrEqual = 11,
  kOpGreaterOrEqual = 12,
  kOpModulo = 17,  // the keyword comparison in a query
  kOpXor = 18,     // except in a query
};

// The tokens of a formula from start to end, unpacked, with where each starts and ends.
struct TokenAt {
  // The unpacked token, as getchamp filled it.
  champoper token;
  // Offset where the token starts; it bounds the recursive parses and locates the value in a
  // segment.
  int32_t position;
  // Offset just after the token, as getchamp advanced it.
  int32_t next;
};

// Reads the tokens between start and end. False when a token cannot be read or runs past end.
bool ReadTokens(calcrec** formula, int32_t start, int32_t end, std::vector<TokenAt>& out) {
  out.clear();
  int32_t position = start;
  // An empty range (start >= end) gives true with no tokens; callers check the count themselves.
  while (position < end) {
    TokenAt at;
    at.position = position;
    getchamp(formula, at.token, position);
    // Meeting the formula's end token before end, or a token running past end, means the range
    // does not fall on token boundaries.
    if (at.token.kind == kToken_End || position > end) return false;
    at.next = position;
    out.push_back(at);
  }
  return true;
}

// The operator code is the first payload byte of an operation token, compared against the enum
// above.
uint8_t OperatorOf(const champoper& token) { return token.payload[0]; }

// The engine table of number (0: table itself), a new reference.
CStrataTable* RetainTableByNumber(CStrataTable* table, int16_t number) {
  // Number 0 and the table's own number both mean table itself. It is retained so that every path
  // returns a reference the caller must release.
  if (number == 0 || number == table->GetID()) {
    table->Retain();
    return table;
  }
  CStrataBase* base = table->GetOwner();
  // A table with no owning base cannot reach other tables and gives null.
  return base ? base->RetainNthTable(number) : nullptr;
}

// The database the language context's code belongs to.
VQ7Database* ContextDatabase(VDBLanguageContext* context) {
  VDBLanguageRoot* root = context ? context->GetRoot() : nullptr;
  return root ? root->GetDatabase() : nullptr;
}

bool ShouldAutoJoin(VDBLanguageContext* context) {
  VDBBaseContext* base = context ? context->GetBaseContext() : nullptr;
  return base && base->ShouldAutoJoinInQueryFormula();
}

// The text of a name field (length byte then UTF-8 bytes) at offset of a token.
VString TokenText(const champoper& token, int offset) {
  // The length byte limits a name to 255 UTF-8 bytes, read from the byte after it.
  const uint8_t* field = reinterpret_cast<const uint8_t*>(&token) + offset;
  VString text;
  text.FromUTF8(std::string_view(reinterpret_cast<const char*>(field + 1), field[0]));
  return text;
}

// A constant token as a toolbox value (a new one), or null for a constant type without one.
VValueSingle* ConstantValue(const champoper& token) {
  // The caller owns the returned value. Constant types not listed give null, and the caller then
  // tries computing the tokens or evaluating them per record.
  switch (token.payload[0]) {
    case kTokenConst_Text:
    case 24:
      return new kelp::VStringValue(TokenText(token, kTokenOff_ConstValue));
    case kTokenConst_Real:
      return new kelp::VReal(TokenGet<double>(token, kTokenOff_ConstValue));
    case kTokenConst_Date: {
      auto* time = new kelp::VTime();
      // Day, month and year are three consecutive int16 values in the constant payload.
      int16_t day = TokenGet<int16_t>(token, kTokenOff_ConstValue);
      int16_t month = TokenGet<int16_t>(token, kTokenOff_ConstValue + 2);
      int16_t year = TokenGet<int16_t>(token, kTokenOff_ConstValue + 4);
      // An empty or impossible date stays a null time.
      time->FromUTCTime(year, month, day);
      return time;
    }
    case kTokenConst_Longint:
      return new kelp::VLong(TokenGet<int32_t>(token, kTokenOff_ConstValue));
    case kTokenConst_Time: {
      auto* duration = new kelp::VDuration();
      // Time constants hold a count of seconds, which becomes a duration.
      duration->FromNbSeconds(TokenGet<int32_t>(token, kTokenOff_ConstValue));
      return duration;
    }
    case kTokenConst_Long8:
      return new kelp::VLong8(TokenGet<int64_t>(token, kTokenOff_ConstValue));
    default:
      return nullptr;
  }
}

// A cell as a new toolbox value; null when it holds nothing or has no toolbox form.
VValueSingle* CellValue(const ChampVar& cell) {
  // Undefined and null cells give no value, which callers treat as no value found.
  if (cell.kind == kCV_Undefined || cell.kind == kCV_Null) return nullptr;
  VValueSingle* value = nullptr;
  // When the conversion fails, any partly built value is deleted so nothing leaks.
  if (CVToVValue(cell, &value) != 0) {
    delete value;
    return nullptr;
  }
  return value;
}

// A variable or parameter token as a new toolbox value; null when it has none.
VValueSingle* VariableValue(VDBLanguageContext* context, const champoper& token, int32_t count, ChampVar** parameters) {
  if (token.kind == kToken_Parameter) {
    int16_t n = TokenGet<int16_t>(token, kTokenOff_Payload);
    // A parameter token holds an index into the parameter array. A missing array, or an index
    // outside 0..count, gives null.
    if (!parameters || !*parameters || n < 0 || n > count) return nullptr;
    return CellValue((*parameters)[n]);
  }
  // Process variables, local variables and every other variable kind map to the three scope codes
  // the variable source takes.
  uint8_t scope = token.kind == kToken_ProcessVariable ? 1 : token.kind == kToken_LocalVariable ? 0 : 2;
  const auto* name = reinterpret_cast<const unsigned char*>(&token) + kTokenOff_Name;
  auto source = VRefPtr<VDataSource_variable>::Adopt(new VDataSource_variable(context, scope, name, 0));
  ChampVar cell;
  BuildEmptyCV(kCV_Undefined, 0, cell);
  if (source->GetValue(&cell) != kDS_OK) return nullptr;  // the cell is borrowed: not disposed
  // CellValue builds a new toolbox value, so the result does not depend on the borrowed cell.
  return CellValue(cell);
}

// Commands whose result does not depend on the record: calculations, string, date and time functions.
bool IsRecordIndependentCommand(int16_t number) {
  // A fixed list of command numbers. Any command not listed makes its segment record-dependent.
  if (number >= 8 && number <= 25) return true;
  switch (number) {
    case 33: case 34: case 90: case 91: case 94: case 95: case 98: case 99: case 102: case 114: case 179:
    case 180: case 182: case 187: case 188: case 214: case 215: case 230:
      return true;
    default:
      return false;
  }
}

bool IsComputableToken(const champoper& token) {
  // Tokens of the kinds listed here may be computed once before the query runs. Any other kind
  // sends the segment to per-record evaluation.
  switch (token.kind) {
    case 0: case 2: case 4: case 5: case 6: case 9: case 13: case 24: case 25: case 26: case 33: case 34: case 35:
    case 36:
      return true;
    case kToken_Command:
      return IsRecordIndependentCommand(TokenGet<int16_t>(token, kTokenOff_Payload));
    default:
      return false;
  }
}

// A new formula of tokens [first, last) of the list; null when memory runs out.
calcrec** CopyTokens(const std::vector<TokenAt>& tokens, size_t first, size_t last) {
  // Tokens are re-packed in order into a new formula, which the caller disposes. A failed Put
  // gives null.
  VQ7FormulaBuilder builder;
  for (size_t i = first; i < last; ++i)
    if (!builder.Put(tokens[i].token)) return nullptr;
  return builder.Create();
}

// Runs record-independent tokens at once: the value they compute (new), or null when they fail or
// the result has no toolbox form.
VValueSingle* ComputeValue(VDBLanguageContext* context, const std::vector<TokenAt>& tokens, size_t first,
                           CStrataTable* table, int32_t count, ChampVar** parameters) {
  // Without a context nothing can run; the caller then falls back to per-record evaluation.
  if (!context) return nullptr;
  calcrec** formula = CopyTokens(tokens, first, tokens.size());
  if (!formula) return nullptr;
  VQ7Database* database = ContextDatabase(context);
  // The tokens run against the queried table's crit handle, or against no table when the database
  // is unknown.
  VStrataTableProxy* proxy = database ? database->GetCritHandle(table->GetID()) : nullptr;
  ChampVar result;
  BuildEmptyCV(kCV_Undefined, 0, result);
  // Parameters are passed only when an array exists. The token copy is disposed after the run,
  // whatever the result.
  int16_t error = context->ExecuteFormula(formula, proxy, nullptr, 0, &result, parameters ? count : 0,
                                          reinterpret_cast<char**>(parameters));
  DisposeFormula(formula);
  // A nonzero error gives null. The result cell is disposed in both cases because CellValue made a
  // value of its own.
  VValueSingle* value = error == 0 ? CellValue(result) : nullptr;
  DisposeCV(result);
  return value;
}

// Whether proxy's table holds the sub-records of a subtable field of table.
bool IsSubRecordTableOf(VDBLanguageContext* context, int16_t number, CStrataTable* table) {
  // Goes from number's crit handle to its linked proxy, then to that proxy's parent, and compares
  // the parent's engine table with table by ID. Any missing link gives false.
  VQ7Database* database = ContextDatabase(context);
  VStrataTableProxy* proxy = database ? database->GetCritHandle(number) : nullptr;
  VStrataTableProxy* sub = proxy ? proxy->GetLinked() : nullptr;
  VStrataTableProxy* parent = sub ? sub->GetParent() : nullptr;
  if (!parent) return false;
  // The retained engine table is adopted, so its reference is released on return.
  auto parentTable = VRefPtr<CStrataTable>::Adopt(parent->RetainStrataTable());
  return parentTable && parentTable->GetID() == table->GetID();
}

// The table number a pointer parameter designates (0 none): a field pointer's, or a legacy pointer's
// table or field.
int16_t PointerTable(const ChampVar& cell) {
  if (cell.kind == kCV_Pointer) {
    auto* pointer = CVGet<VQ7Pointer*>(cell, kCVOff_Payload);
    int16_t table = 0, field = 0;
    // A field pointer gives its table; any other pointer resolves to nothing and gives 0.
    if (pointer && pointer->ResolveFieldPointer(table, field)) return table;
    return 0;
  }
  if (cell.kind == kCV_LegacyPointer) {
    auto** record = CVGet<pointeurrec**>(cell, kCVOff_Payload);
    // Only legacy pointers of kind 0 carry a table. Its number is copied byte by byte from offset
    // 2 of the name, which need not be aligned for an int16.
    if (!record || !*record || (*record)->kind != 0) return 0;
    int16_t table = 0;
    std::memcpy(&table, (*record)->name + 2, sizeof(table));
    return table;
  }
  return 0;
}

// Adds a criterion on an attribute path with a date: dates in objects are JSON date strings, so a
// day becomes the range of instants it covers.
bool AddDateOnPath(CStrataQuery* query, VDBLanguageContext* context, CStrataField* field,
                   const std::vector<VString>& path, kelp::sLONG comparator, const kelp::VTime& date) {
  int32_t conversion = 0;
  // The conversion setting comes from the parent context when there is one, otherwise from this
  // context.
  if (context) conversion = context->GetParent() ? context->GetParent()->GetJSONConversion() : context->GetJSONConversion();
  bool bracket = false;
  // A path element with '[' marks an indexed path. Such paths are compared with the exact JSON
  // string, never as a day range.
  for (const VString& element : path)
    if (element.View().find(u'[') != std::u16string_view::npos) bracket = true;
  kelp::sLONG year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  bool empty = date.IsNull();
  if (!empty) date.GetUTCTime(year, month, day, hour, minute, second, millisecond);
  kelp::VTime time;
  if (!empty) {
    // With conversion 1, the date's UTC components are rebuilt as a local time, so the searched
    // day starts at local midnight.
    if (conversion == 1 && !bracket)
      time.FromLocalTime(year, month, day, hour, minute, second, millisecond);
    else
      time.FromUTCTime(year, month, day, hour, minute, second, millisecond);
  }
  VString text;
  time.GetJSONString(text);
  kelp::VStringValue dayValue(text);
  bool timePart = hour != 0 || minute != 0 || second != 0 || millisecond != 0;
  // A date with a time of day, a null date, or an indexed path gives one criterion on the date's
  // JSON string.
  if (timePart || empty || bracket) return query->AddCriteriaWithPath(field, path, comparator, dayValue, false);

  // A whole day covers the instants from its start up to, but not including, the next day's start.
  kelp::VTime next = time;
  next.AddDays(1);
  next.GetJSONString(text);
  kelp::VStringValue nextValue(text);
  // Each comparison maps onto that range. = is start <= x < next. # is x < start, x >= next, or
  // null. > is x >= next. <= is x < next. < and >= need only the day's start.
  switch (comparator) {
    case kStrataCompare_Equal:
      return query->OpenParenthesis() &&
             query->AddCriteriaWithPath(field, path, kStrataCompare_GreaterOrEqual, dayValue, false) &&
             query->AddLogicalOperator(kStrataQuery_And) &&
             query->AddCriteriaWithPath(field, path, kStrataCompare_Less, nextValue, false) &&
             query->CloseParenthesis();
    case kStrataCompare_NotEqual:
      return query->OpenParenthesis() &&
             query->AddCriteriaWithPath(field, path, kStrataCompare_Less, dayValue, false) &&
             query->AddLogicalOperator(kStrataQuery_Or) &&
             query->AddCriteriaWithPath(field, path, kStrataCompare_GreaterOrEqual, nextValue, false) &&
             query->AddLogicalOperator(kStrataQuery_Or) &&
             query->AddCriteriaWithPath(field, path, kStrataCompare_IsNull, kelp::VLong(0), false) &&
             query->CloseParenthesis();
    case kStrataCompare_Greater:
      return query->AddCriteriaWithPath(field, path, kStrataCompare_GreaterOrEqual, nextValue, false);
    case kStrataCompare_LessOrEqual:
      return query->AddCriteriaWithPath(field, path, kStrataCompare_Less, nextValue, false);
    default:
      return query->AddCriteriaWithPath(field, path, comparator, dayValue, false);
  }
}

// Adds one query line's criterion. False when the engine refuses it.
bool AddLineCriterion(CStrataQuery* query, VDBLanguageContext* context, CStrataField* field,
                      const std::vector<VString>& path, kelp::sLONG comparator, const VValueSingle& value) {
  // Without a path, the value is compared to the field as it is.
  if (path.empty()) return query->AddCriteria(field, comparator, value, false);
  const auto* date = dynamic_cast<const kelp::VTime*>(&value);
  int32_t conversion = 0;
  if (context) conversion = context->GetParent() ? context->GetParent()->GetJSONConversion() : context->GetJSONConversion();
  // Non-date values, and every value under conversion 2, go on the path unchanged; otherwise dates
  // become day ranges.
  if (!date || conversion == 2) return query->AddCriteriaWithPath(field, path, comparator, value, false);
  return AddDateOnPath(query, context, field, path, comparator, *date);
}

// The engine comparator of a line's comparison code; 0 for a code that converts to nothing.
kelp::sLONG LineComparator(uint8_t code) {
  // Contains and not-contains share the equality comparators, because AddQueryLines frames their
  // text with wildcards.
  switch (code) {
    case kQueryComp_Equal: return kStrataCompare_Equal;
    case kQueryComp_NotEqual: return kStrataCompare_NotEqual;
    case kQueryComp_Greater: return kStrataCompare_Greater;
    case kQueryComp_GreaterOrEqual: return kStrataCompare_GreaterOrEqual;
    case kQueryComp_Less: return kStrataCompare_Less;
    case kQueryComp_LessOrEqual: return kStrataCompare_LessOrEqual;
    case kQueryComp_Contains: return kStrataCompare_Equal;
    case kQueryComp_NotContains: return kStrataCompare_NotEqual;
    case kQueryComp_ContainsKeyword: return kStrataCompare_Keyword;
    default: return 0;
  }
}

// Converts every line into query; false at the first line that cannot be converted.
bool AddQueryLines(CStrataQuery* query, VDBLanguageContext* context, const VQueryLines& lines) {
  // Whether a criterion is already in the query; a logical operator is only placed between two
  // criteria.
  bool criterionPlaced = false;
  // Lines are numbered from 1.
  for (int32_t n = 1; n <= lines.Count(); ++n) {
    VStrataTableProxy* proxy = nullptr;
    int16_t fieldNumber = 0;
    uint8_t comparison = 0, conjunction = 0;
    std::vector<VString> path;
    VValueSingle* raw = nullptr;
    if (!lines.GetNth(n, &proxy, &fieldNumber, &comparison, &conjunction, &path, &raw)) {
      // GetNth may have built a value before failing, so it is deleted here.
      delete raw;
      return false;
    }
    std::unique_ptr<VValueSingle> value(raw);
    // Conjunction codes above Except are not logical operators, so the whole conversion fails.
    if (conjunction > kQueryOp_Except) return false;
    kelp::sLONG comparator = LineComparator(comparison);
    // An unknown comparison, or a line with no value or no table, stops the conversion with false.
    if (comparator == 0 || !value || !proxy) return false;

    // A null value (an object line's empty value) asks for null or not null; texts searched for
    // "contains" are framed by the wildcard.
    if ((comparison == kQueryComp_Equal || comparison == kQueryComp_NotEqual) &&
        value->GetValueKind() == kelp::VK_EMPTY) {
      // The engine's null tests still take a value; a zero long fills that place.
      value = std::make_unique<kelp::VLong>(0);
      comparator = comparison == kQueryComp_Equal ? kStrataCompare_IsNull : kStrataCompare_IsNotNull;
    } else if (comparison == kQueryComp_Contains || comparison == kQueryComp_NotContains) {
      // Only text values are framed: "abc" becomes wildcard, abc, wildcard, so equality matches it
      // anywhere in the field. Non-text contains lines compare as plain equality.
      if (auto* text = dynamic_cast<kelp::VStringValue*>(value.get())) {
        VString framed;
        framed.AppendUniChar(kelp::VCollator::kWildChar);
        framed.AppendString(text->Get());
        framed.AppendUniChar(kelp::VCollator::kWildChar);
        text->Set(framed);
      }
    }

    auto field = VRefPtr<CStrataField>::Adopt(proxy->RetainStrataField(fieldNumber));
    // A line on a field the engine does not know is passed over with its line operator, so that
    // the operator never dangles.
    if (!field) continue;
    // The first placed criterion's conjunction is ignored, and so is None; otherwise the operator
    // is added before its own line's criterion.
    if (criterionPlaced && conjunction != kQueryOp_None && !query->AddLogicalOperator(conjunction)) return false;
    if (!AddLineCriterion(query, context, field.Get(), path, comparator, *value)) return false;
    criterionPlaced = true;
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Queries

CStrataQuery* ConvertQueryLinesToStrataQuery(VDBLanguageContext* context, const VQueryLines& lines,
                                             CStrataTable* table) {
  if (!table) return nullptr;
  // A formula held by the lines takes precedence, and their separate lines are not read.
  if (calcrec** formula = lines.GetFormula()) return ConvertFormulaToStrataQuery(context, formula, 0, nullptr, table);
  CStrataQuery* query = table->NewQuery();
  if (!query) return nullptr;
  // On failure the partly filled query is released; on success the caller owns the returned query.
  if (!AddQueryLines(query, context, lines)) {
    query->Release();
    return nullptr;
  }
  return query;
}

CStrataQuery* ConvertFormulaToStrataQuery(VDBLanguageContext* context, calcrec** formula, int32_t count,
                                          ChampVar** parameters, CStrataTable* table) {
  if (!table || !formula || !*formula) return nullptr;
  CStrataQuery* query = table->NewQuery();
  if (!query) return nullptr;
  // The whole token line is parsed. Its length is narrowed to int16, the type of the offsets used
  // below.
  int16_t end = int16_t(GetTokenLineLength(formula));
  if (!ParseQueryFormula(query, context, formula, count, parameters, 0, end, table)) {
    query->Release();
    return nullptr;
  }
  return query;
}

bool ParseQueryFormula(CStrataQuery* query, VDBLanguageContext* context, calcrec** formula, int32_t count,
                       ChampVar** parameters, int16_t start, int16_t end, CStrataTable* table) {
  // An empty range is never a valid criterion.
  if (start >= end) return false;
  std::vector<TokenAt> tokens;
  if (!ReadTokens(formula, start, end, tokens)) return false;

  // Splits the range at logical operators outside parentheses, left to right with no precedence:
  // "a & b | c" becomes "(a) & (b) | c". Each segment before an operator is parsed recursively
  // inside parentheses; the last one is handled after the loop.
  int32_t depth = 0;
  size_t segment = 0;           // first token of the current segment
  int32_t openAfter = -1;       // the segment's first token is "(": the position after it
  int32_t firstClose = -1;      // the first ")" bringing the depth back to 0, and after it
  int32_t firstCloseAfter = -1;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const TokenAt& at = tokens[i];
    if (at.token.kind == kToken_OpenParen) {
      // Only a "(" that opens the segment at depth 0 is noted, to find a segment wrapped whole in
      // parentheses.
      if (depth == 0 && i == segment) openAfter = at.next;
      ++depth;
    } else if (at.token.kind == kToken_CloseParen) {
      // A ")" with no matching "(" makes the range invalid.
      if (depth == 0) return false;
      if (--depth == 0 && firstClose < 0) {
        firstClose = at.position;
        firstCloseAfter = at.next;
      }
    } else if (depth == 0 && at.token.kind == kToken_Operation &&
               (OperatorOf(at.token) == kOpAnd || OperatorOf(at.token) == kOpOr || OperatorOf(at.token) == kOpXor)) {
      kelp::sLONG op = OperatorOf(at.token) == kOpAnd ? kStrataQuery_And
                       : OperatorOf(at.token) == kOpOr ? kStrataQuery_Or
                                                       : kStrataQuery_Except;
      // When the operator starts its segment, the recursive range is empty and fails, so "& a" and
      // "a & | b" are refused.
      int16_t segmentStart = int16_t(segment < i ? tokens[segment].position : at.position);
      if (!query->OpenParenthesis() ||
          !ParseQueryFormula(query, context, formula, count, parameters, segmentStart, int16_t(at.position), table) ||
          !query->CloseParenthesis() || !query->AddLogicalOperator(op))
        return false;
      segment = i + 1;
      openAfter = firstClose = firstCloseAfter = -1;
    }
  }
  if (depth != 0) return false;
  // The last segment needs at least two tokens, which also refuses a trailing operator.
  if (tokens.size() - segment < 2) return false;
  // Example: in "(a = 1)" the first closing parenthesis ends exactly at end, so the parse recurses
  // inside it. "(a) + 1 = b" closes early and goes whole to AddQueryFormula.
  if (openAfter >= 0 && firstCloseAfter == end) {
    return query->OpenParenthesis() &&
           ParseQueryFormula(query, context, formula, count, parameters, int16_t(openAfter), int16_t(firstClose),
                             table) &&
           query->CloseParenthesis();
  }
  return AddQueryFormula(query, context, formula, count, parameters, int16_t(tokens[segment].position), end, table);
}

bool _RetainFieldFromFormula(calcrec** formula, int16_t& position, int16_t end, CStrataTable* table,
                             CStrataField** outField) {
  *outField = nullptr;
  // On success the caller owns the returned field reference, and position has moved past the field
  // token. On failure position is unchanged.
  if (!table || position >= end) return false;
  champoper token;
  int32_t next = position;
  getchamp(formula, token, next);
  if (token.kind != kToken_Field || next > end) return false;
  // A field of a subtable, reached through a path, is left to the per-record evaluation.
  if (TokenGet<int16_t>(token, kTokenOff_FieldPathCount) != 0) return false;
  int16_t fieldNumber = TokenGet<int16_t>(token, kTokenOff_FieldNumber);
  int16_t tableNumber = TokenGet<int16_t>(token, kTokenOff_FieldTable);
  // The owning table's reference is released at scope end; the field keeps its own reference.
  auto owner = VRefPtr<CStrataTable>::Adopt(RetainTableByNumber(table, tableNumber));
  CStrataField* field = owner ? owner->RetainNthField(fieldNumber) : nullptr;
  if (!field) return false;
  *outField = field;
  position = int16_t(next);
  return true;
}

bool AddQueryFormula(CStrataQuery* query, VDBLanguageContext* context, calcrec** formula, int32_t count,
                     ChampVar** parameters, int16_t start, int16_t end, CStrataTable* table) {
  std::vector<TokenAt> tokens;
  if (!ReadTokens(formula, start, end, tokens) || tokens.empty()) return false;
  const int16_t queriedTable = table->GetID();
  const bool autoJoin = ShouldAutoJoin(context);

  // 1. The shape "field comparator value".
  VRefPtr<CStrataField> first, second;
  std::unique_ptr<VValueSingle> value;
  int16_t position = start;
  kelp::sLONG comparator = 0;
  CStrataField* raw = nullptr;
  // Step 1 takes the field as tokens[0] and the operator, if any, as tokens[1].
  if (_RetainFieldFromFormula(formula, position, end, table, &raw)) {
    first = VRefPtr<CStrataField>::Adopt(raw);
    size_t i = 1;
    if (i < tokens.size() && tokens[i].token.kind == kToken_Operation) {
      // Two equal operators in a row, "==" or "##", choose the strict comparators, and the second
      // token is consumed.
      bool doubled = i + 1 < tokens.size() && tokens[i + 1].token.kind == kToken_Operation &&
                     OperatorOf(tokens[i + 1].token) == OperatorOf(tokens[i].token);
      switch (OperatorOf(tokens[i].token)) {
        case kOpLess: comparator = kStrataCompare_Less; break;
        case kOpGreater: comparator = kStrataCompare_Greater; break;
        case kOpLessOrEqual: comparator = kStrataCompare_LessOrEqual; break;
        case kOpGreaterOrEqual: comparator = kStrataCompare_GreaterOrEqual; break;
        case kOpEqual:
          comparator = doubled ? kStrataCompare_EqualStrict : kStrataCompare_Equal;
          if (doubled) ++i;
          break;
        case kOpNotEqual:
          comparator = doubled ? kStrataCompare_NotEqualStrict : kStrataCompare_NotEqual;
          if (doubled) ++i;
          break;
        case kOpModulo: {
          // Keyword search needs a string, text or picture field. On other types the comparator
          // stays 0, and the segment is evaluated per record.
          kelp::sLONG type = first->GetType();
          if (type == kStrataField_String || type == kStrataField_Text || type == kStrataField_Picture)
            comparator = kStrataCompare_Keyword;
          break;
        }
        default: break;
      }
      ++i;
    }

    // 2. The value: the first form that matches and ends the segment.
    if (comparator != 0 && i < tokens.size()) {
      int16_t valuePosition = int16_t(tokens[i].position);
      CStrataField* other = nullptr;
      const champoper& only = tokens[i].token;
      const bool single = i + 1 == tokens.size();
      // A field on the right must end the segment. In "a = b + 1" it is dropped and no value is
      // tried, so the segment goes to per-record evaluation.
      if (_RetainFieldFromFormula(formula, valuePosition, end, table, &other)) {
        second = VRefPtr<CStrataField>::Adopt(other);
        if (valuePosition != end) second = nullptr;
      } else {
        // The forms are tried in order: a lone constant, then a lone variable or parameter, then a
        // run of computable tokens computed now. Each later form is tried only when the earlier
        // ones gave no value.
        if (single && only.kind == kToken_Constant) value.reset(ConstantValue(only));
        if (!value && single &&
            (only.kind == kToken_ProcessVariable || only.kind == kToken_LocalVariable ||
             only.kind == kToken_InterprocessVariable || only.kind == kToken_Parameter))
          value.reset(VariableValue(context, only, count, parameters));
        if (!value) {
          bool computable = true;
          // Every remaining token must be computable; one field or one record-dependent command
          // leaves value null.
          for (size_t k = i; k < tokens.size() && computable; ++k) computable = IsComputableToken(tokens[k].token);
          if (computable) value.reset(ComputeValue(context, tokens, i, table, count, parameters));
        }
      }
    }
  }

  // 3. A criterion, or a join.
  if (first && (value || second)) {
    CStrataTable* firstOwner = first->GetOwner();
    CStrataTable* secondOwner = second ? second->GetOwner() : nullptr;
    // Two fields of the same table cannot form a join, so they go to per-record evaluation.
    bool sameTable = second && firstOwner && secondOwner && firstOwner->GetID() == secondOwner->GetID();
    if (!sameTable && firstOwner) {
      bool onQueried = firstOwner->GetID() == queriedTable;
      // A value criterion is placed for the queried table, for any table when auto-join is on, or
      // for the table holding the sub-records of one of the queried table's subtable fields.
      if (value && (onQueried || autoJoin || IsSubRecordTableOf(context, firstOwner->GetID(), table)))
        return query->AddCriteria(first.Get(), comparator, *value, false);
      // A comparison between fields of two tables becomes a join only when auto-join is on.
      if (second && autoJoin) return query->AddJoinCriteria(first.Get(), comparator, second.Get(), false);
    }
  }

  // 4. The segment evaluated record by record.
  if (!context || !context->GetBaseContext()) return false;
  int16_t joined = 0;
  // With auto-join, the expression is tied to the first field token's table that is neither 0 nor
  // the queried table, or else to a table named by a pointer parameter. Without auto-join, joined
  // stays 0.
  if (autoJoin) {
    for (const TokenAt& at : tokens) {
      if (at.token.kind != kToken_Field) continue;
      int16_t number = TokenGet<int16_t>(at.token, kTokenOff_FieldTable);
      if (number != 0 && number != queriedTable) {
        joined = number;
        break;
      }
    }
    for (int32_t n = 1; joined == 0 && parameters && *parameters && n <= count; ++n) {
      int16_t number = PointerTable((*parameters)[n]);
      if (number != 0 && number != queriedTable) joined = number;
    }
  }
  // The segment's tokens are copied into a new formula handed to the expression, whose description
  // is the database ID.
  calcrec** segment = CopyTokens(tokens, 0, tokens.size());
  if (!segment) return false;
  VQ7Database* database = ContextDatabase(context);
  VString description = database ? database->GetID() : VString();
  VDBLanguageExpression* expression =
      parameters ? new VDBLanguageExpression(description, segment, count, reinterpret_cast<char**>(parameters))
                 : new VDBLanguageExpression(description, segment);
  bool added = query->AddExpression(expression, joined);
  // The creation reference is released once AddExpression has been called, whether or not it
  // succeeded.
  expression->Release();
  return added;
}

bool ParametersContainsVariablePointer(int32_t count, ChampVar** parameters) {
  // True when any of parameters 1..count is a variable pointer, or a legacy pointer of kind 1.
  if (!parameters || !*parameters) return false;
  for (int32_t n = 1; n <= count; ++n) {
    const ChampVar& cell = (*parameters)[n];
    if (cell.kind == kCV_Pointer) {
      auto* pointer = CVGet<VQ7Pointer*>(cell, kCVOff_Payload);
      if (pointer && pointer->IsVariablePointer()) return true;
    } else if (cell.kind == kCV_LegacyPointer) {
      auto** record = CVGet<pointeurrec**>(cell, kCVOff_Payload);
      if (record && *record && (*record)->kind == 1) return true;
    }
  }
  return false;
}

// ------------------------------------------------------------------------------------------------
// Query options

CStrataQueryOptions* ConvertQuerySettingsToQueryOptions(const VQuerySettings& settings, CStrataTable* table,
                                                        CStrataSelection* currentSelection, bool readOnly) {
  CStrataBase* base = table ? table->GetOwner() : nullptr;
  CStrataQueryOptions* options = base ? base->NewQueryOptions() : nullptr;
  if (!options) return nullptr;
  uint8_t mode = settings.GetSelectionMode();
  // The in-selection and remove-from-selection modes filter on the current selection. The remove
  // and add modes choose the set-producing destination code instead of the selection one.
  bool withinSelection = mode == kQueryMode_InSelection || mode == kQueryMode_RemoveFromSelection;
  bool wantsSet = mode == kQueryMode_RemoveFromSelection || mode == kQueryMode_AddToSelection;
  bool lock = settings.GetLockFlag();
  options->SetFilter(withinSelection ? currentSelection : nullptr);
  options->SetLimit(settings.GetLimit());
  // The lock flag sets the wait mode and the locked-set request together; write access follows
  // readOnly.
  options->SetLockWaitMode(lock ? 3 : 0);
  options->SetWantsWriteAccess(!readOnly);
  options->SetWantsLockedSet(lock);
  switch (settings.GetDestination()) {
    case kQueryDest_CurrentSelection:
      // Current selection and named selection share destination codes and differ only in whether
      // the first record is wanted.
      options->SetDestination(wantsSet ? 3 : 1);
      options->SetWantsFirstRecord(true);
      break;
    case kQueryDest_Set:
      options->SetDestination(2);
      options->SetWantsFirstRecord(false);
      break;
    case kQueryDest_NamedSelection:
      options->SetDestination(wantsSet ? 3 : 1);
      options->SetWantsFirstRecord(false);
      break;
    case kQueryDest_Variable:
      options->SetDestination(wantsSet ? 6 : 4);
      options->SetWantsFirstRecord(false);
      break;
    // An unknown destination leaves the destination as NewQueryOptions set it.
    default:
      break;
  }
  return options;
}

CStrataQueryOptions* CreateStandardQueryOptions(CStrataTable* table, bool readOnly) {
  CStrataBase* base = table ? table->GetOwner() : nullptr;
  CStrataQueryOptions* options = base ? base->NewQueryOptions() : nullptr;
  if (!options) return nullptr;
  // Defaults: no filter, no lock wait, no locked set, and a selection destination with the first
  // record wanted.
  options->SetFilter(nullptr);
  options->SetLockWaitMode(0);
  options->SetWantsLockedSet(false);
  options->SetDestination(kStrataDestination_Selection);
  options->SetWantsFirstRecord(true);
  options->SetWantsWriteAccess(!readOnly);
  return options;
}

// ------------------------------------------------------------------------------------------------
// Sorts

CStrataSortingCriteria* ConvertSortLinesToStrataSortingCriteria(const VSortLines& lines, VStrataTableProxy* proxy,
                                                                bool* outPlain) {
  // outPlain starts true and only a formula line can change it; with several formula lines, the
  // last one decides.
  if (outPlain) *outPlain = true;
  auto table = VRefPtr<CStrataTable>::Adopt(proxy ? proxy->RetainStrataTable() : nullptr);
  if (!table) return nullptr;
  CStrataSortingCriteria* criteria = table->NewSortingCriteria();
  if (!criteria) return nullptr;
  for (int32_t n = 1; n <= lines.Count(); ++n) {
    VStrataTableProxy* lineTable = nullptr;
    int16_t fieldNumber = 0;
    calcrec** lineFormula = nullptr;
    bool ascending = true;
    VString text, path;
    lines.GetNth(n, &lineTable, &fieldNumber, &lineFormula, &ascending, &text, &path);
    // An empty path passes no path argument to the engine.
    const VString* pathArgument = path.IsEmpty() ? nullptr : &path;
    bool ok = false;
    // A field line of the sorted table sorts on that field. A formula line, or a field of another
    // table, sorts through its formula as an expression.
    if (!lineFormula && lineTable == proxy) {
      auto field = VRefPtr<CStrataField>::Adopt(proxy->RetainStrataField(fieldNumber));
      ok = field && criteria->AddCriteria(field.Get(), pathArgument, ascending);
    } else {
      VQ7Database* database = nullptr;
      calcrec** formula = nullptr;
      if (lines.GetNthFormula(n, &database, &formula)) {
        // A formula length of -1 marks the sort as not plain.
        if (outPlain) *outPlain = (*formula)->length != -1;
        auto* expression = new VDBLanguageExpression(database ? database->GetID() : VString(), formula);
        ok = criteria->AddExpression(expression, pathArgument, ascending);
        expression->Release();
      }
    }
    // Any failing line releases the whole criteria and gives null; otherwise the caller owns the
    // criteria.
    if (!ok) {
      criteria->Release();
      return nullptr;
    }
  }
  return criteria;
}

// ------------------------------------------------------------------------------------------------
// Small conversions

EStrataRelationAutoLoad ConvertAutoLoadState(ELinkAutoLoadState state) {
  // States 1..3 map by 4 - state, so 1 gives 3, 2 gives 2 and 3 gives 1. Any other state gives
  // AsStructure.
  if (state < 1 || state > 3) return kStrataRelation_AsStructure;
  return EStrataRelationAutoLoad(4 - state);
}

ELinkAutoLoadState ConvertAutoLoadState(EStrataRelationAutoLoad state) {
  // The same reversal backwards; an engine state out of range gives 1.
  if (state < 1 || state > 3) return 1;
  return ELinkAutoLoadState(4 - state);
}

// action and shown are ignored.
kelp::VProgressIndicator* CreateProgressIndicator(int16_t /*action*/, bool /*shown*/) {
  // No progress window exists yet: every operation gets the silent indicator, which the engine
  // advances and which Stop still interrupts.
  return new kelp::VProgressIndicator();
}
