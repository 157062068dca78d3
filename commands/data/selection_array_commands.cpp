// The selection and array transfers (260, 261, 368) and the distinct values and attribute paths
// (339, 1395, 1397): they read their arguments, gather the transfer pairs in the process's base
// context and leave the per-record work to the table context.
#include "commands/data/selection_array_commands.h"

#include "core/value/champvar.h"
#include "language/runtime/base_context.h"
#include "language/runtime/table_context.h"
#include "language/runtime/transfer_settings.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/structured_parameters.h"
#include "language/runtime/value_proxies.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "structure/strata_table_proxy.h"

namespace {

// Language errors of these commands.
constexpr int16_t kErrSubtableFieldNotIndexed = 19;
constexpr int16_t kErrBlobField = 59;

constexpr int32_t kRangeToArrays = 368;

using SourceRef = kelp::VRefPtr<VDataSource>;

VDBBaseContext* BaseContextOf(runtimeq7Link* link) { return link->fBlock ? link->fBlock->GetBaseContext() : nullptr; }

// The number of arguments before a final "*", and whether there was one.
int32_t ArgumentsBeforeMarker(const runtimeq7Link* link, bool* marker) {
  int32_t count = link->fParameterCount;
  *marker = count > 0 && IsStarParam(link, count);
  return *marker ? count - 1 : count;
}

// The source of argument n, null when it names nothing a value can be read from or written to.
SourceRef SourceParam(runtimeq7Link* link, int32_t n) {
  return IsParamPassed(link, n) ? SourceRef::Adopt(CreateDataSource(link, n, false)) : SourceRef();
}

// Parameter 1 as a field (error 2 otherwise) and the context of its table, which is made when
// missing; false when either is missing.
bool FieldAndContext(runtimeq7Link* link, VStrataTableProxy** table, int16_t* field, VDBTableContext** context) {
  if (!GetFieldParam(link, 1, table, field, true)) return false;
  *context = link->GetTableContext(*table);
  return *context != nullptr;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Columns between the selection and arrays

void do_seltoarray(runtimeq7Link* link) {
  VDBBaseContext* base = BaseContextOf(link);
  if (!base) return;
  bool marker = false;
  int32_t count = ArgumentsBeforeMarker(link, &marker);
  int32_t first = 0;
  int32_t last = -1;
  int32_t n = 1;
  if (link->fCommandNumber == kRangeToArrays) {
    // The range has no continuation: a "*" there is no marker.
    marker = false;
    count = link->fParameterCount;
    VSelectionToArraySettings::RangePositions(GetLongParam(link, 1), GetLongParam(link, 2), &first, &last);
    n = 3;
  }
  VSelectionToArraySettings& settings = base->GetSelectionToArraySettings();
  bool added = true;
  for (; n <= count; n += 2) {
    VStrataTableProxy* table = nullptr;
    int16_t field = 0;
    if (!GetFieldOrTableParam(link, n, &table, &field, true)) {
      added = false;
      break;
    }
    SourceRef array = SourceParam(link, n + 1);
      if (int16_t error = settings.Add(array.Get(), table, field)) {
      zsyntax(error, link);
      added = false;
      break;
    }
  }
  if (!added) {
    // Pairs gathered by earlier calls would otherwise be filled by the next unrelated transfer.
    settings.Clear();
    return;
  }
  if (marker) return;
  settings.Perform(GetLinkContext(link), first, last);
  settings.Clear();
}

void do_arrtosel(runtimeq7Link* link) {
  VDBBaseContext* base = BaseContextOf(link);
  if (!base) return;
  bool marker = false;
  int32_t count = ArgumentsBeforeMarker(link, &marker);
  VArrayToSelectionSettings& settings = base->GetArrayToSelectionSettings();
  for (int32_t n = 1; n <= count; n += 2) {
    SourceRef array = SourceParam(link, n);
    VStrataTableProxy* table = nullptr;
    int16_t field = 0;
    int16_t error = GetFieldParam(link, n + 1, &table, &field, true) ? settings.Add(array.Get(), table, field) : -1;
    if (error == 0) continue;
    // A refused pair drops what earlier calls gathered too: the columns are written together or
    // not at all, whichever call names the bad one.
    if (error > 0) zsyntax(error, link);
    settings.Clear();
    return;
  }
  if (marker) return;
  settings.Perform(GetLinkContext(link), true, false);
  settings.Clear();
}

// ------------------------------------------------------------------------------------------------
// Distinct values and attribute paths

void do_builddistinct(runtimeq7Link* link) {
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  VDBTableContext* context = nullptr;
  if (!FieldAndContext(link, &table, &field, &context)) {
    SetOKVariable(link, false);
    return;
  }
  // The values of a subtable's field are gathered from its index alone.
  if (table->GetParent() && !VStrataTableProxy::IsFieldIndexed(table, field)) {
    zsyntax(kErrSubtableFieldNotIndexed, link);
    SetOKVariable(link, false);
    return;
  }
  uint8_t kind = GetCVKindForField(GetLinkContext(link), table, field, nullptr);
  if (kind == kCV_Blob) {
    zsyntax(kErrBlobField, link);
    SetOKVariable(link, false);
    return;
  }
  // Fixed-length strings would cut values longer than their length: texts keep them whole.
  if (kind == kCV_LegacyPicture || kind == kCV_FixedString) kind = kCV_Unicode;
  VDataSource_array_link values(link, 2);
  if (!values.ResizeForKindAndReport(0, kind, 0, true)) {
    SetOKVariable(link, false);
    return;
  }
  if (!IsParamPassed(link, 3)) {
    SetOKVariable(link, context->GetDistinctValues(GetLinkContext(link), field, values, nullptr, nullptr));
    return;
  }
  VDataSource_array_link counts(link, 3);
  if (!counts.ResizeForKindAndReport(0, kCV_Longint, 0, true)) {
    SetOKVariable(link, false);
    return;
  }
  SetOKVariable(link, context->GetDistinctValues(GetLinkContext(link), field, values, &counts, nullptr));
}

void do_DistinctAttributePaths(runtimeq7Link* link) {
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  VDBTableContext* context = nullptr;
  if (!FieldAndContext(link, &table, &field, &context)) {
    SetOKVariable(link, false);
    return;
  }
  VDataSource_array_link paths(link, 2);
  if (!paths.ResizeForKindAndReport(0, kCV_Unicode, 0, true)) {
    SetOKVariable(link, false);
    return;
  }
  SetOKVariable(link, context->GetDistinctAttributePaths(field, paths));
}

void do_DistinctAttributeValues(runtimeq7Link* link) {
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  VDBTableContext* context = nullptr;
  kelp::VString path;
  if (!FieldAndContext(link, &table, &field, &context) || !GetStringParam(link, 2, path)) {
    SetOKVariable(link, false);
    return;
  }
  VDataSource_array_link values(link, 3);
  uint8_t kind = IsArrayKind(values.GetValueKind()) ? uint8_t(kCV_Undefined) : uint8_t(kCV_Unicode);
  if (!values.ResizeForKindAndReport(0, kind, 0, true)) {
    SetOKVariable(link, false);
    return;
  }
  SetOKVariable(link, context->GetDistinctValues(GetLinkContext(link), field, values, nullptr, &path));
}
