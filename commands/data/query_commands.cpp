// The query commands: criteria read from the arguments into the table context's query lines (or a
// formula, an array, a query text), the process's query mode set for the time of the command, and
// the query run by the table context where the process's query settings send its result.
#include "commands/data/query_commands.h"

#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/text/dates.h"
#include "core/text/datum.h"
#include "core/text/number_formats.h"
#include "core/value/conversions.h"
#include "data/formula_editor.h"
#include "data/query_by_example.h"
#include "data/query_editor.h"
#include "structure/strata_table_proxy.h"
#include "language/runtime/base_context.h"
#include "language/runtime/query_lines.h"
#include "language/runtime/table_context.h"
#include "design/debugger/runtime_explorer.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/operand_reference.h"
#include "language/runtime/operators.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/structured_parameters.h"
#include "language/runtime/value_proxies.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/os/handles.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// Language errors of the query commands.
constexpr int16_t kErrSyntax = 48;        // a conjunction or comparison without what must follow
constexpr int16_t kErrKind = 54;          // a value, array or path the field cannot take
constexpr int16_t kErrNotConvertible = 18;  // a search value that does not convert to the field's kind

// The editor flags of a query editor opened by a command.
constexpr uint32_t kEditQueryFromCommand = 8;

// Value-conversion options of the value written back by the key lookup: the payload handed over,
// converted into the variable's kind.
constexpr uint32_t kWriteBackOptions = kDSOption_HandOver | kDSOption_Convert;

// Stand-in for the compiled code's formula of an identifier: no compiled code runs here.
calcrec** GetCompiledFormulaByID(int32_t /*id*/) { return nullptr; }

// ------------------------------------------------------------------------------------------------
// The query mode

// Sets the process's query mode for one command and sets it back to 0 on every way out, so that a
// failed search within the selection never leaves the next plain query searching the selection.
// Every change of the mode counts as a change of the settings.
class StQueryMode {
 public:
  StQueryMode(VQuerySettings* settings, uint8_t mode) : fSettings(settings) { Set(mode); }
  StQueryMode(const StQueryMode&) = delete;
  StQueryMode& operator=(const StQueryMode&) = delete;
  ~StQueryMode() { Set(kQueryMode_New); }

  void Set(uint8_t mode) {
    if (fSettings && fSettings->GetSelectionMode() != mode) fSettings->ChangeSelectionMode(mode);
  }
  uint8_t Get() const { return fSettings ? fSettings->GetSelectionMode() : uint8_t(kQueryMode_New); }

 private:
  VQuerySettings* fSettings;  // borrowed: the process's base context owns it
};

// ------------------------------------------------------------------------------------------------
// Arguments

VDBBaseContext* BaseContextOf(runtimeq7Link* link) { return link->fBlock ? link->fBlock->GetBaseContext() : nullptr; }

// The operator code of argument n when it is an operator token.
bool OperatorParam(const runtimeq7Link* link, int32_t n, uint8_t* code) {
  if (!IsParamPassed(link, n) || link->fParameters[n - 1] == 0) return false;
  const auto* reference = reinterpret_cast<const champoper_runtime*>(link->fParameters[n - 1]);
  if (reference->refmark != kMarkReference || reference->kind != kRef_Operator) return false;
  *code = RefGet<uint8_t>(*reference, kRefOff_Operator);
  return true;
}

// The table argument of the commands: the one written first, else the default table; 0 (with the
// language's error) when there is none.
int32_t ReadTable(runtimeq7Link* link, VDBTableContext** outContext) {
  int16_t table = 0;
  int32_t next = ParseFirstTableParam(link, &table, true);
  *outContext = table > 0 ? link->GetTableContext(table) : nullptr;
  return next;
}

// ------------------------------------------------------------------------------------------------
// Criteria given as arguments

// The criterion of one call of the argument-list commands.
struct Criterion {
  Criterion() { BuildEmptyCV(kCV_Undefined, 0, fValue); }
  Criterion(const Criterion&) = delete;
  Criterion& operator=(const Criterion&) = delete;
  ~Criterion() { DisposeCV(fValue); }

  VStrataTableProxy* fTable = nullptr;
  int16_t fField = 0;
  uint8_t fComparison = kQueryComp_Equal;
  uint8_t fConjunction = kQueryOp_And;
  std::vector<VString> fPath;
  ChampVar fValue;
};

// Reads the criterion from argument n on (conjunction already read) into c; false after raising the
// language error. *continued tells whether "*" follows the value.
bool ReadCriterion(runtimeq7Link* link, int32_t n, bool byAttribute, Criterion& c, bool* continued) {
  const int32_t needed = byAttribute ? 4 : 3;
  if (link->fParameterCount - n + 1 < needed) {
    zsyntax(kErrSyntax, link);
    return false;
  }
  if (!GetFieldParam(link, n, &c.fTable, &c.fField, true)) return false;
  ++n;
  VDBLanguageContext* context = GetLinkContext(link);
  int16_t declaredLength = 0;
  uint8_t kind = GetCVKindForField(context, c.fTable, c.fField, &declaredLength);
  if (byAttribute) {
    if (kind != kCV_Object) {
      zsyntax(kErrKind, link);
      return false;
    }
    VString path;
    if (!GetStringParam(link, n, path)) return false;
    c.fPath = SplitAttributePath(path);
    if (c.fPath.empty()) {
      zsyntax(kErrKind, link);
      return false;
    }
    ++n;
  }
  n = ParseComparisonOperator(link, n, &c.fComparison);
  ChampVar given;
  GetParamCV(link, n, &given);
  bool converted = true;
  if (byAttribute) {
    // An attribute holds values of any kind: the value is compared as it is.
    DisposeCV(c.fValue);
    c.fValue = given;
  } else {
    converted = copycv_adjustetype_forquery(given, c.fValue, kind, declaredLength);
    DisposeCV(given);
  }
  if (!converted) {
    zsyntax(kErrKind, link);
    return false;
  }
  *continued = IsStarParam(link, n + 1);
  return true;
}

// The body of 277, 341, 1331 and 1424.
void QueryWithArguments(runtimeq7Link* link, bool byAttribute, bool inSelection) {
  VDBTableContext* table = nullptr;
  int32_t n = ReadTable(link, &table);
  VDBBaseContext* base = BaseContextOf(link);
  if (!table || !base) {
    SetOKVariable(link, false);
    return;
  }
  VQueryLines& lines = table->GetQueryLines();
  Criterion criterion;
  n = ParseLogicalOperator(link, n, &criterion.fConjunction);
  bool continued = false;
  if (n <= link->fParameterCount) {
    // A failed criterion drops the whole query in progress: its earlier lines must not join the next
    // query of the process.
    if (!ReadCriterion(link, n, byAttribute, criterion, &continued)) {
      lines.Kill();
      SetOKVariable(link, false);
      return;
    }
    if (!lines.Add(criterion.fTable, criterion.fField, criterion.fComparison, criterion.fConjunction,
                   criterion.fValue, criterion.fPath)) {
      lines.Kill();
      ReportDataSourceError(link->fBlock, kDS_Memory, kCV_AnyNumber, false, 0);
      SetOKVariable(link, false);
      return;
    }
  }
  if (continued) {
    SetOKVariable(link, true);
    return;
  }

  VQuerySettings& settings = base->GetQuerySettings();
  StQueryMode mode(&settings, inSelection ? kQueryMode_InSelection : kQueryMode_New);
  if (lines.Count() == 0 && !lines.GetFormula()) {
    // A validated editor whose text gave no formula leaves nothing to look for: no query runs. Names
    // go through the virtual structure, except in the user environment after start-up.
    const uint32_t options = IsUserEnvironmentOutsideStartup() ? 0 : kEditQueryFromCommand;
    if (!EditQuery(table->GetTable(), lines, settings, inSelection, options) || !lines.GetFormula()) {
      lines.Kill();
      SetOKVariable(link, false);
      return;
    }
    if (inSelection && (mode.Get() == kQueryMode_New || mode.Get() == kQueryMode_AddToSelection))
      mode.Set(kQueryMode_InSelection);
  }
  bool ok = table->Query(GetLinkContext(link), lines, settings);
  lines.Kill();
  SetOKVariable(link, ok);
}

// ------------------------------------------------------------------------------------------------
// Values and variables

// The text of a text cell, read as the kind of a field.
bool TextForKind(const VString& text, uint8_t kind, ChampVar& target) {
  switch (kind) {
    case kCV_Real:
      BuildEmptyCV(kCV_Real, 0, target);
      CVSet<double>(target, kCVOff_Payload, EvalReal(text));
      return true;
    case kCV_Date: {
      datum date{};
      EvalDate(text, &date);
      BuildEmptyCV(kCV_Date, 0, target);
      std::memcpy(CVPayload(target), &date, sizeof date);
      return true;
    }
    case kCV_Boolean:
      BuildEmptyCV(kCV_Boolean, 0, target);
      CVSet<uint8_t>(target, kCVOff_Payload, EvalBool(text) ? 1 : 0);
      return true;
    case kCV_Integer: {
      int64_t value = text.GetLong8();
      if (value < INT16_MIN || value > INT16_MAX) return false;
      BuildEmptyCV(kCV_Integer, 0, target);
      CVSet<int16_t>(target, kCVOff_Payload, int16_t(value));
      return true;
    }
    case kCV_Longint: {
      int64_t value = text.GetLong8();
      if (value < INT32_MIN || value > INT32_MAX) return false;
      BuildEmptyCV(kCV_Longint, 0, target);
      CVSet<int32_t>(target, kCVOff_Payload, int32_t(value));
      return true;
    }
    case kCV_Time: {
      int32_t seconds = 0;
      EvalTime(text, &seconds);
      BuildEmptyCV(kCV_Time, 0, target);
      CVSet<int32_t>(target, kCVOff_Payload, seconds);
      return true;
    }
    default:
      return false;
  }
}

// A copy of the value of a source (borrowed by GetValue) in cell, which holds no value.
EDataSourceError CopySourceValue(VDataSource* source, ChampVar& cell) {
  BuildEmptyCV(kCV_Undefined, 0, cell);
  if (!source) return kDS_NoValue;
  ChampVar borrowed;
  BuildEmptyCV(kCV_Undefined, 0, borrowed);
  EDataSourceError error = source->GetValue(&borrowed);
  if (error != kDS_OK) return error;
  ChampVar copy = borrowed;
  copy.refmark = 0;
  if (!copycv(copy, cell)) {
    BuildEmptyCV(kCV_Undefined, 0, cell);
    return kDS_Memory;
  }
  return kDS_OK;
}

// A new handle of count + 1 empty cells.
ChampVar** NewParameterCells(int32_t count) {
  auto** cells = reinterpret_cast<ChampVar**>(os::NewHandleClear(int64_t(count + 1) * int64_t(sizeof(ChampVar))));
  if (!cells) return nullptr;
  for (int32_t i = 0; i <= count; ++i) BuildEmptyCV(kCV_Undefined, 0, (*cells)[i]);
  return cells;
}

bool IsVariableToken(uint8_t kind) {
  return kind == kToken_ProcessVariable || kind == kToken_LocalVariable || kind == kToken_InterprocessVariable ||
         kind == kToken_Parameter;
}

// What names one variable of a formula: its token kind and its name (or parameter number).
std::string VariableKey(const champoper& token) {
  std::string key(1, char(token.kind));
  if (token.kind == kToken_Parameter) {
    key += std::to_string(TokenGet<int16_t>(token, kTokenOff_Payload));
  } else {
    const uint8_t* name = token.payload + (kTokenOff_Name - 2);
    key.append(reinterpret_cast<const char*>(name + 1), name[0]);
  }
  return key;
}

// The value of a variable or method parameter token as the calling code sees it now.
EDataSourceError ReadVariableToken(runtimeq7Link* link, const champoper& token, ChampVar& cell) {
  VDBLanguageContext* context = GetLinkContext(link);
  if (token.kind == kToken_Parameter) {
    if (!link->fBlock) return kDS_NoValue;
    auto source = VRefPtr<VDataSource>::Adopt(
        new VDataSource_parameter(link->fBlock, TokenGet<int16_t>(token, kTokenOff_Payload), 0));
    return CopySourceValue(source.Get(), cell);
  }
  if (!context) return kDS_NoValue;
  uint8_t scope = token.kind == kToken_LocalVariable ? 0 : token.kind == kToken_ProcessVariable ? 1 : 2;
  const auto* name = reinterpret_cast<const unsigned char*>(&token) + kTokenOff_Name;
  auto source = VRefPtr<VDataSource>::Adopt(new VDataSource_variable(context, scope, name, 0));
  return CopySourceValue(source.Get(), cell);
}

// The body of 48 and 207.
void QueryByFormula(runtimeq7Link* link, bool inSelection) {
  VDBTableContext* table = nullptr;
  int32_t n = ReadTable(link, &table);
  VDBBaseContext* base = BaseContextOf(link);
  if (!table || !base) {
    SetOKVariable(link, false);
    return;
  }
  VQuerySettings& settings = base->GetQuerySettings();
  StQueryMode mode(&settings, inSelection ? kQueryMode_InSelection : kQueryMode_New);
  VDBLanguageContext* context = GetLinkContext(link);

  // A formula argument takes three slots: the line, the position and the companion of compiled code.
  bool compiled = false;
  calcrec** formula = ParseFormula(link, n + 1, &compiled);
  if (!formula) {
    // The editor's answer: validated with a formula, or cancelled (a query text that gives no
    // formula counts as a cancel).
    EditQuery(table->GetTable(), &formula, settings, inSelection, kEditQueryFromCommand);
    if (!formula) {
      SetOKVariable(link, false);
      return;
    }
  }

  bool ok = false;
  if (!compiled) {
    ChampVar** cells = nullptr;
    int32_t count = 0;
    calcrec** locked = nullptr;
    if (ExtractVariablesFromLockedFormula(link, formula, &cells, &count, &locked)) {
      ok = table->QueryByFormula(context, locked, cells ? count : -1, cells, settings);
      DisposeFormula(locked);
      DisposeParameterCells(cells, count);
    }
  } else if (link->fParameterCount < n + 3) {
    ok = table->QueryByFormula(context, formula, -1, nullptr, settings);
  } else {
    // Compiled code passes the identifier of its formula after the formula, then the variables the
    // formula reads.
    calcrec** byID = GetCompiledFormulaByID(GetLongParam(link, n + 3));
    int32_t count = link->fParameterCount - (n + 3);
    ChampVar** cells = nullptr;
    if (byID && GetVariablesValues(link, n + 4, count, &cells)) {
      ok = table->QueryByFormula(context, byID, count, cells, settings);
      DisposeParameterCells(cells, count);
    }
  }
  DisposeFormula(formula);
  SetOKVariable(link, ok);
}

// Whether an array of arrayKind may give the values of a field of the language kind fieldKind.
bool ArrayKindSuitsField(uint8_t arrayKind, uint8_t fieldKind) {
  switch (arrayKind) {
    case kCV_RealArray: return fieldKind == kCV_Real;
    case kCV_IntegerArray: return fieldKind == kCV_Integer;
    case kCV_LongintArray: return fieldKind == kCV_Longint || fieldKind == kCV_Time;
    // A time array holds what a time field holds.
    case kCV_TimeArray: return fieldKind == kCV_Time;
    case kCV_DateArray: return fieldKind == kCV_Date;
    case kCV_TextArray:
    case kCV_StringArray:
    case kCV_UnicodeArray: return IsAlphaKind(fieldKind);
    case kCV_BooleanArray: return fieldKind == kCV_Boolean;
    case kCV_Long8Array: return fieldKind == kCV_Long8;
    default: return false;
  }
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Argument readers

int32_t ParseLogicalOperator(runtimeq7Link* link, int32_t n, uint8_t* code) {
  *code = kQueryOp_And;
  uint8_t op = 0;
  if (!OperatorParam(link, n, &op)) return n;
  switch (op) {
    case kOperAnd: *code = kQueryOp_And; return n + 1;
    case kOperOr: *code = kQueryOp_Or; return n + 1;
    case kOperNotEqual: *code = kQueryOp_Except; return n + 1;
    default: return n;
  }
}

uint8_t ComparisonOfOperator(uint8_t operatorCode) {
  switch (operatorCode) {
    case kOperNotEqual: return kQueryComp_NotEqual;
    case kOperGreater: return kQueryComp_Greater;
    case kOperGreaterOrEqual: return kQueryComp_GreaterOrEqual;
    case kOperLess: return kQueryComp_Less;
    case kOperLessOrEqual: return kQueryComp_LessOrEqual;
    case kOperModulo: return kQueryComp_ContainsKeyword;
    default: return kQueryComp_Equal;
  }
}

uint8_t ComparisonOfText(const VString& text) {
  static const std::pair<std::u16string_view, uint8_t> kTexts[] = {
      {u"#", kQueryComp_NotEqual}, {u">=", kQueryComp_GreaterOrEqual}, {u"<=", kQueryComp_LessOrEqual},
      {u">", kQueryComp_Greater},  {u"<", kQueryComp_Less},            {u"%", kQueryComp_ContainsKeyword},
  };
  for (const auto& [known, code] : kTexts)
    if (text.View() == known) return code;
  return kQueryComp_Equal;
}

int32_t ParseComparisonOperator(runtimeq7Link* link, int32_t n, uint8_t* code) {
  *code = kQueryComp_Equal;
  uint8_t op = 0;
  if (OperatorParam(link, n, &op)) {
    *code = ComparisonOfOperator(op);
  } else if (IsAlphaKind(GetParamKind(link, n))) {
    VString text;
    if (GetStringParam(link, n, text)) *code = ComparisonOfText(text);
  }
  return n + 1;
}

// ------------------------------------------------------------------------------------------------
// Values

bool copycv_adjustetype_forquery(const ChampVar& source, ChampVar& target, uint8_t kind, int16_t declaredLength) {
  BuildEmptyCV(kCV_Undefined, 0, target);
  if (source.kind == kCV_Null) {
    BuildEmptyCV(kCV_Null, 0, target);
    return true;
  }
  if (IsAlphaKind(source.kind)) {
    // A picture or a BLOB is searched for words or bytes of the text itself.
    if (kind == kCV_LegacyPicture || kind == kCV_Picture || kind == kCV_Blob) {
      ChampVar copy = source;
      copy.refmark = 0;
      return copycv(copy, target) && target.kind != kCV_Undefined;
    }
    VString text;
    if (CVToString(source, text) && TextForKind(text, kind, target)) return true;
    if (kind == kCV_Real || kind == kCV_Date || kind == kCV_Boolean || kind == kCV_Integer || kind == kCV_Longint ||
        kind == kCV_Time)
      return false;
  }
  if (!copycv_adjustetype_uninitialized(source, target, kind, declaredLength,
                                        kCVAdjust_Convert | kCVAdjust_BoolNumbers)) {
    BuildEmptyCV(kCV_Undefined, 0, target);
    return false;
  }
  return true;
}

std::vector<VString> SplitAttributePath(const VString& path) {
  std::u16string_view text = path.View();
  std::u16string normalised;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'[' && i + 1 < text.size() && text[i + 1] == u']') {
      normalised += u".[]";
      ++i;
    } else {
      normalised += text[i];
    }
  }
  std::vector<VString> elements;
  size_t start = 0;
  while (start <= normalised.size()) {
    size_t end = normalised.find(u'.', start);
    if (end == std::u16string::npos) end = normalised.size();
    if (end > start) elements.emplace_back(std::u16string_view(normalised).substr(start, end - start));
    start = end + 1;
  }
  return elements;
}

// ------------------------------------------------------------------------------------------------
// Variables of formulas

void DisposeParameterCells(ChampVar** cells, int32_t count) {
  if (!cells) return;
  for (int32_t i = 0; i <= count; ++i) effcv((*cells)[i]);
  os::DisposeHandle(reinterpret_cast<char**>(cells));
}

bool GetVariablesValues(runtimeq7Link* link, int32_t first, int32_t count, ChampVar*** outCells) {
  *outCells = nullptr;
  if (count <= 0) return true;
  ChampVar** cells = NewParameterCells(count);
  if (!cells) {
    ReportDataSourceError(link->fBlock, kDS_Memory, kCV_AnyNumber, false, 0);
    return false;
  }
  for (int32_t i = 0; i < count; ++i) {
    auto source = VRefPtr<VDataSource>::Adopt(CreateDataSource(link, first + i, true));
    EDataSourceError error = CopySourceValue(source.Get(), (*cells)[i + 1]);
    if (error != kDS_OK) {
      ReportDataSourceError(link->fBlock, error, kCV_AnyNumber, false, 0);
      DisposeParameterCells(cells, count);
      return false;
    }
  }
  *outCells = cells;
  return true;
}

bool ExtractVariablesFromLockedFormula(runtimeq7Link* link, calcrec** formula, ChampVar*** outCells,
                                       int32_t* outCount, calcrec*** outFormula) {
  *outCells = nullptr;
  *outCount = 0;
  *outFormula = nullptr;
  std::map<std::string, int16_t> numbers;  // variable -> its parameter number in the copy
  std::vector<ChampVar> values;            // the value of parameter i + 1
  auto dropValues = [&values] {
    for (ChampVar& value : values) effcv(value);
  };
  VQ7FormulaBuilder builder;
  int32_t length = GetTokenLineLength(formula);
  for (int32_t at = 0; at < length;) {
    champoper token;
    getchamp(formula, token, at);
    if (token.kind == kToken_End) break;
    bool put = false;
    if (IsVariableToken(token.kind)) {
      std::string key = VariableKey(token);
      auto known = numbers.find(key);
      int16_t number = 0;
      if (known != numbers.end()) {
        number = known->second;
      } else {
        ChampVar value;
        EDataSourceError error = ReadVariableToken(link, token, value);
        if (error != kDS_OK) {
          ReportDataSourceError(link->fBlock, error, kCV_AnyNumber, false, 0);
          dropValues();
          return false;
        }
        values.push_back(value);
        number = int16_t(values.size());
        numbers.emplace(key, number);
      }
      put = builder.PutParameter(number);
    } else {
      put = builder.Put(token);
    }
    if (!put) {
      ReportDataSourceError(link->fBlock, kDS_Memory, kCV_AnyNumber, false, 0);
      dropValues();
      return false;
    }
  }
  calcrec** copy = builder.Create();
  ChampVar** cells = values.empty() ? nullptr : NewParameterCells(int32_t(values.size()));
  if (!copy || (!values.empty() && !cells)) {
    DisposeFormula(copy);
    DisposeParameterCells(cells, int32_t(values.size()));
    ReportDataSourceError(link->fBlock, kDS_Memory, kCV_AnyNumber, false, 0);
    dropValues();
    return false;
  }
  // The cells take over the values.
  for (size_t i = 0; i < values.size(); ++i) (*cells)[i + 1] = values[i];
  *outCells = cells;
  *outCount = int32_t(values.size());
  *outFormula = copy;
  return true;
}

// ------------------------------------------------------------------------------------------------
// The commands

void do_Query(runtimeq7Link* link) { QueryWithArguments(link, false, link->fCommandNumber == 341); }

void do_QueryByAttribute(runtimeq7Link* link) { QueryWithArguments(link, true, link->fCommandNumber == 1424); }

void do_QueryByFormula(runtimeq7Link* link) { QueryByFormula(link, link->fCommandNumber == 207); }

void do_EditFormula(runtimeq7Link* link) {
  int16_t table = 0;
  if (!GetTableParam(link, 1, &table, true)) return;
  auto target = VRefPtr<VDataSource>::Adopt(CreateDataSource(link, 2, false));
  VString text;
  EDataSourceError code = target ? target->GetString(text) : kDS_NotAssignable;
  if (code != kDS_OK) {
    ReportDataSourceError(link->fBlock, code, kCV_Text, false, 0);
    return;
  }
  const bool validated = EditFormula(table, text);
  if (validated) code = target->SetString(text);
  if (code != kDS_OK) {
    ReportDataSourceError(link->fBlock, code, kCV_Text, false, 0);
    return;
  }
  SetOKVariable(link, validated);
}

void do_QueryByExample(runtimeq7Link* link) {
  VDBTableContext* table = nullptr;
  int32_t n = ReadTable(link, &table);
  VDBBaseContext* base = BaseContextOf(link);
  if (!table || !base) {
    SetOKVariable(link, false);
    return;
  }
  closetrace();
  VQueryLines& lines = table->GetUserModeQueryLines();
  lines.Kill();
  // The star as last argument builds the lines without querying; the form gets the query flag.
  if (!QueryByExample(GetLinkContext(link), GetTableNo(table->GetTable()), lines, !IsStarParam(link, n))) {
    SetOKVariable(link, false);
    return;
  }
  if (IsStarParam(link, n)) {
    SetOKVariable(link, true);
    return;
  }
  VQuerySettings& settings = base->GetQuerySettings();
  StQueryMode mode(&settings, kQueryMode_New);
  bool ok = table->Query(GetLinkContext(link), lines, settings);
  lines.Kill();
  SetOKVariable(link, ok);
}

void do_QueryWithArray(runtimeq7Link* link) {
  VStrataTableProxy* proxy = nullptr;
  int16_t field = 0;
  VDBBaseContext* base = BaseContextOf(link);
  if (!GetFieldParam(link, 1, &proxy, &field, true) || !base) {
    SetOKVariable(link, false);
    return;
  }
  VDBTableContext* table = link->GetTableContext(proxy);
  VDataSource_array_link values(link, 2);
  uint8_t fieldKind = GetCVKindForField(GetLinkContext(link), proxy, field, nullptr);
  if (!table || !ArrayKindSuitsField(values.GetValueKind(), fieldKind)) {
    if (table) zsyntax(kErrKind, link);
    SetOKVariable(link, false);
    return;
  }
  // The process's settings stay as they are: the mode belongs to this query alone.
  VQuerySettings settings(base->GetQuerySettings());
  settings.SetSelectionMode(link->fCommandNumber == 1050 ? kQueryMode_InSelection : kQueryMode_New);
  SetOKVariable(link, table->QueryWithArray(GetLinkContext(link), field, values, settings));
}

void do_QueryWithString(runtimeq7Link* link) {
  VDBTableContext* table = nullptr;
  int32_t n = ReadTable(link, &table);
  VDBBaseContext* base = BaseContextOf(link);
  VString text;
  if (!table || !base || !GetStringParam(link, n, text)) {
    SetOKVariable(link, false);
    return;
  }
  VQuerySettings& settings = base->GetQuerySettings();
  StQueryMode mode(&settings, kQueryMode_New);
  calcblock* block = link->fBlock;
  SetOKVariable(link, table->QueryByString(GetLinkContext(link), text, settings, *block, link->GetDatabase()));
}

void do_FindKey(runtimeq7Link* link) {
  VStrataTableProxy* proxy = nullptr;
  int16_t field = 0;
  if (!GetFieldParam(link, 1, &proxy, &field, true)) return;
  VDBTableContext* table = link->GetTableContext(proxy);
  auto source = VRefPtr<VDataSource>::Adopt(CreateDataSource(link, 2, true));
  if (!table || !source) {
    if (!source) ReportDataSourceError(link->fBlock, kDS_NoValue, kCV_AnyNumber, false, 0);
    returnLong(link, -1);
    return;
  }
  int16_t declaredLength = 0;
  uint8_t kind = GetCVKindForField(GetLinkContext(link), proxy, field, &declaredLength);
  ChampVar given;
  EDataSourceError error = CopySourceValue(source.Get(), given);
  if (error != kDS_OK) {
    ReportDataSourceError(link->fBlock, error, kCV_AnyNumber, false, 0);
    returnLong(link, -1);
    return;
  }
  ChampVar value;
  BuildEmptyCV(kCV_Undefined, 0, value);
  bool converted = copycv_adjustetype_uninitialized(given, value, kind, declaredLength,
                                                    kCVAdjust_Convert | kCVAdjust_BoolNumbers);
  DisposeCV(given);
  kelp::VValueSingle* searched = nullptr;
  if (!converted || CVToVValue(value, &searched) != 0 || !searched) {
    delete searched;
    DisposeCV(value);
    zsyntax(kErrNotConvertible, link);
    returnLong(link, -1);
    return;
  }
  DisposeCV(value);
  kelp::VValueSingle* stored = nullptr;
  int32_t recordNumber = -1;
  table->QuerySingle(field, *searched, false, IsAlphaKind(kind) ? &stored : nullptr, &recordNumber);
  delete searched;
  if (recordNumber >= 0 && stored) {
    // The value as the record holds it, which the index found through case and accents.
    ChampVar found;
    BuildEmptyCV(kCV_Undefined, 0, found);
    if (VValueToCV(stored, found) == 0) {
      error = source->SetValue(found, kWriteBackOptions);
      if (error != kDS_OK) ReportDataSourceError(link->fBlock, error, kind, false, 0);
    } else {
      DisposeCV(found);
    }
  }
  delete stored;
  returnLong(link, recordNumber);
}
