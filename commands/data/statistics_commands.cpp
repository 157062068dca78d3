// The statistics, apply and sort commands: statistics of a field over the selection or of an array,
// a formula applied to every selected record, and the sorts by formula and by fields.
#include "commands/data/statistics_commands.h"

#include "core/value/array_statistics.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "data/formula_editor.h"
#include "data/order_by_editor.h"
#include "language/runtime/sort_lines.h"
#include "language/runtime/table_context.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/structured_parameters.h"
#include "language/runtime/value_proxies.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"

namespace {

// Language errors of these commands.
constexpr int16_t kErrFieldExpected = 2;
constexpr int16_t kErrNoTable = 5;
constexpr int16_t kErrFieldCannotBeSorted = 18;
constexpr int16_t kErrNotNumeric = 28;
constexpr int16_t kErrBadSortArgument = 48;
constexpr int16_t kErrFieldOrArrayExpected = 52;

// The kind an array's failure is reported with.
constexpr uint8_t kArrayReportKind = 13;

// Operator codes of the directions written after a sort key.
constexpr uint8_t kOperatorLess = 4;
constexpr uint8_t kOperatorGreater = 5;

constexpr int32_t kSortWithoutDialog = 1407;

// A formula argument takes three slots (line, position, companion).
constexpr int32_t kFormulaSlots = 3;

using SourceRef = kelp::VRefPtr<VDataSource>;

// Parameter 1 as a field reference (not a table): its table and field.
bool FieldParam(runtimeq7Link* link, VStrataTableProxy** table, int16_t* field) {
  return GetFieldOrTableParam(link, 1, table, field, false) && *table && *field != 0;
}

// Whether parameter 1 holds an array (a variable or an expression of an array kind).
bool ArrayParam(runtimeq7Link* link) { return IsParamPassed(link, 1) && IsArrayKind(GetParamKind(link, 1)); }

// The statistic of the array of parameter 1 into value (a new value the caller deletes, null when
// the statistic has none). A failure is reported as the array's error; false then.
bool ArrayStatistic(runtimeq7Link* link, EStatisticalFunction function, kelp::VValueSingle** value) {
  *value = nullptr;
  SourceRef source = SourceRef::Adopt(CreateDataSource(link, 1, true));
  VDataSource_array array(source.Get());
  VDBLanguageContext* context = GetLinkContext(link);
  EDataSourceError code = array.ComputeStatistics(function, context ? context->GetCollator() : nullptr, value);
  if (code == kDS_OK) return true;
  delete *value;
  *value = nullptr;
  ReportDataSourceError(link->fBlock, code, kArrayReportKind, false, 0);
  return false;
}

// Copies a computed cell into the command's result, converting to the result's kind when it has one.
void ReturnCell(runtimeq7Link* link, const ChampVar& cell) {
  if (link->fResult) copycv_adjustetype(cell, *link->fResult, true, true);
}

// The value of a statistic as a real: 0 when the cell holds no number.
double CellAsReal(const ChampVar& cell) {
  switch (cell.kind) {
    case kCV_Real: return CVGet<double>(cell, kCVOff_Payload);
    case kCV_Longint: return CVGet<int32_t>(cell, kCVOff_Payload);
    case kCV_Integer: return CVGet<int16_t>(cell, kCVOff_Payload);
    case kCV_Long8: return double(CVGet<int64_t>(cell, kCVOff_Payload));
    default: return 0;
  }
}

// The attribute path of an object field given as parameter 2, when it is a text.
bool AttributePathParam(runtimeq7Link* link, kelp::VString& path) {
  return IsParamPassed(link, 2) && IsAlphaKind(GetParamKind(link, 2)) && GetStringParam(link, 2, path);
}

// The table of a command whose last argument is a formula: given in parameter 1 when a parameter
// precedes the formula's slots, else the process's default table (error 5 without one). The first
// slot of the formula goes into formulaSlot. Parameter 1 is read as a reference only when it is not
// the formula's line.
int16_t TableBeforeFormula(runtimeq7Link* link, int32_t* formulaSlot) {
  int16_t table = 0;
  bool tableGiven = link->fParameterCount > kFormulaSlots;
  ParseTableParam(link, tableGiven ? 1 : 0, &table, true);
  *formulaSlot = tableGiven ? 2 : 1;
  return table;
}

// The one token of a sub-formula, when it has exactly one.
bool SingleToken(calcrec** formula, champoper& token) {
  int32_t position = 0;
  getchamp(formula, token, position);
  return token.kind != kToken_End && position == GetTokenLineLength(formula);
}

// Reads the arguments of the formula at formulaSlot into lines: a direction token sets the last
// line's order, a field adds a field line, anything else a formula line. False after a language
// error.
bool ReadSortFormula(runtimeq7Link* link, int32_t formulaSlot, VSortLines& lines) {
  int32_t positionParam = formulaSlot + 1;
  if (!IsParamPassed(link, positionParam)) return true;
  if (int16_t(link->fParameters[positionParam - 1]) == -1) {
    // Compiled code hands over its expression as one compiled formula.
    bool compiled = false;
    calcrec** formula = ParseFormula(link, positionParam, &compiled);
    if (formula) lines.AddFormula(link->GetDatabase(), formula, true, 0);
    return true;
  }
  auto* line = reinterpret_cast<calcrec**>(link->fParameters[formulaSlot - 1]);
  int16_t position = int16_t(link->fParameters[positionParam - 1]);
  for (;;) {
    int32_t count = 0;
    calcrec** formula = ParseSubFormula(line, position, &count);
    if (count == 0) {
      DisposeFormula(formula);
      return true;
    }
    if (!formula) {
      zsyntax(kErrBadSortArgument, link);
      return false;
    }
    champoper token;
    bool single = SingleToken(formula, token);
    if (single && token.kind == kToken_Operation) {
      DisposeFormula(formula);
      uint8_t code = token.payload[0];
      if (code != kOperatorLess && code != kOperatorGreater) {
        zsyntax(kErrBadSortArgument, link);
        return false;
      }
      lines.SetLastOrder(code == kOperatorGreater);
      continue;
    }
    // A single field becomes a field line; one that cannot be sorted (a picture, a BLOB) is refused.
    if (!lines.AddFormula(link->GetDatabase(), formula, true, 0) && single && token.kind == kToken_Field) {
      zsyntax(kErrFieldCannotBeSorted, link);
      return false;
    }
  }
}

// Sorts the context's selection by lines and goes to its first record; the sort's success.
bool SortAndGoFirst(VDBTableContext* context, const VSortLines& lines) {
  bool ok = context->SortCurrentSelection(lines);
  context->FirstRecord(0);
  return ok;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Statistics

void do_sommoy(runtimeq7Link* link) {
  auto function = EStatisticalFunction(link->fCommandNumber);
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  if (FieldParam(link, &table, &field)) {
    VDBTableContext* context = link->GetTableContext(table);
    kelp::VString path;
    bool withPath = AttributePathParam(link, path);
    ChampVar result;
    BuildEmptyCV(kCV_Undefined, 0, result);
    bool ok = context && context->ComputeStatistics(field, function, &result, withPath ? &path : nullptr);
    ReturnCell(link, result);
    DisposeCV(result);
    SetOKVariable(link, ok);
    return;
  }
  if (ArrayParam(link)) {
    kelp::VValueSingle* value = nullptr;
    bool ok = ArrayStatistic(link, function, &value);
    if (ok && value) {
      ChampVar cell;
      BuildEmptyCV(kCV_Undefined, 0, cell);
      if (VValueToCV(value, cell) == 0) ReturnCell(link, cell);
      DisposeCV(cell);
    }
    delete value;
    SetOKVariable(link, ok);
    return;
  }
  // A variable's statistic exists only over the records a form prints, and no form prints here.
  vardef variable{};
  SetOKVariable(link, GetVariableParam(link, 1, &variable, true));
}

void do_stati(runtimeq7Link* link) {
  EStatisticalFunction function = link->fCommandNumber == 26   ? kStatistic_StandardDeviation
                                  : link->fCommandNumber == 27 ? kStatistic_Variance
                                                               : kStatistic_SumOfSquares;
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  if (FieldParam(link, &table, &field)) {
    if (!IsNumericalKind(VStrataTableProxy::GetFieldKind(table, field, nullptr, false))) {
      zsyntax(kErrNotNumeric, link);
      SetOKVariable(link, false);
      return;
    }
    double value = 0;
    // A table's field is summed by the printing's accumulator, which holds nothing outside printing;
    // a subtable's field over the master record's subrecords.
    if (table->GetParent()) {
      VDBTableContext* context = link->GetTableContext(table);
      ChampVar result;
      BuildEmptyCV(kCV_Undefined, 0, result);
      if (context && context->ComputeStatistics(field, function, &result, nullptr)) value = CellAsReal(result);
      DisposeCV(result);
    }
    returnReal(link, value);
    return;
  }
  if (ArrayParam(link)) {
    kelp::VValueSingle* value = nullptr;
    bool ok = ArrayStatistic(link, function, &value);
    returnReal(link, ok && value ? double(value->GetReal()) : 0);
    delete value;
    SetOKVariable(link, ok);
    return;
  }
  zsyntax(kErrFieldOrArrayExpected, link);
  SetOKVariable(link, false);
}

// ------------------------------------------------------------------------------------------------
// Formulas over the selection

void do_apply(runtimeq7Link* link) {
  int32_t formulaSlot = 1;
  int16_t table = TableBeforeFormula(link, &formulaSlot);
  calcrec** formula = table > 0 ? ParseFormula(link, formulaSlot + 1, nullptr) : nullptr;
  VDBTableContext* context = formula ? link->GetTableContext(table) : nullptr;
  bool ok = context && context->ApplyFormula(GetLinkContext(link), formula);
  DisposeFormula(formula);
  SetOKVariable(link, ok);
}

// ------------------------------------------------------------------------------------------------
// Sorts

void do_triparformule(runtimeq7Link* link) {
  int32_t formulaSlot = 1;
  int16_t table = TableBeforeFormula(link, &formulaSlot);
  if (table <= 0) {
    SetOKVariable(link, false);
    return;
  }
  if (link->fParameterCount < 2) {
    zsyntax(kErrFieldExpected, link);
    SetOKVariable(link, false);
    return;
  }
  VDBTableContext* context = link->GetTableContext(table);
  if (!context) {
    SetOKVariable(link, false);
    return;
  }
  VSortLines& lines = context->GetSortLines();
  lines.Kill();
  bool ok = ReadSortFormula(link, formulaSlot, lines);
  if (ok && lines.Count() > 0) ok = SortAndGoFirst(context, lines);
  lines.SetDone(true);
  SetOKVariable(link, ok);
}

void do_tri(runtimeq7Link* link) {
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  int32_t first = 1;
  if (GetFieldOrTableParam(link, 1, &table, &field, false) && table) {
    // A table argument comes first; otherwise the first field's table is sorted.
    if (field == 0) first = 2;
  } else {
    table = nullptr;
  }
  VDBTableContext* context = table ? link->GetTableContext(table) : nullptr;
  if (!context) {
    zsyntax(kErrNoTable, link);
    SetOKVariable(link, false);
    return;
  }
  VSortLines& lines = context->GetSortLines();
  if (lines.IsDone()) lines.Kill();
  bool ok = ParseSortLines(link, first, lines, nullptr);
  if (ok && lines.Count() == 0) {
    if (link->fCommandNumber == kSortWithoutDialog) {
      lines.SetDone(true);
      SetOKVariable(link, true);
      return;
    }
    // Names through the virtual structure, except in the user environment after start-up.
    ok = EditSorts(table, lines, IsUserEnvironmentOutsideStartup() ? 0 : kEditSortsVirtualStructure);
  }
  if (ok && lines.Count() > 0) ok = SortAndGoFirst(context, lines);
  lines.SetDone(true);
  SetOKVariable(link, ok);
}
