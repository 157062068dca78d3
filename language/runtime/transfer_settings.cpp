// VArrayToSelectionSettings and VSelectionToArraySettings: gathering, checking and performing the
// transfers between language arrays and the current selection.
#include "language/runtime/transfer_settings.h"

#include <memory>
#include <new>

#include "core/value/champvar.h"
#include "language/runtime/base_context.h"
#include "language/runtime/table_context.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/data_source.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/structured_parameters.h"
#include "language/runtime/value_proxies.h"
#include "structure/strata_table_proxy.h"

namespace {

// The working copies of one transfer; destroying them writes the arrays back.
class TransferArrays {
 public:
  // Deleting each working array writes it back, so this runs when Perform returns on any path,
  // after the transfer or an error.
  ~TransferArrays() {
    for (FieldAndSourceArray& column : fColumns) delete column.fArray;
  }
  FieldAndSourceArray& Add(const FieldAndSource& entry) {
    // Wraps the entry's source in a new array view owned by this object, with an empty name.
    fColumns.push_back({new VDataSource_array(entry.fSource), entry.fTable, entry.fField, kelp::VString()});
    return fColumns.back();
  }
  std::vector<FieldAndSourceArray>& Columns() { return fColumns; }

 private:
  std::vector<FieldAndSourceArray> fColumns;
};

// Creates the table's context if the base context has none yet; a null language context or base
// context gives nullptr.
VDBTableContext* TableContextOf(VDBLanguageContext* context, VStrataTableProxy* table) {
  VDBBaseContext* base = context ? context->GetBaseContext() : nullptr;
  return base ? base->GetTableContext(table, true) : nullptr;
}

calcblock* CurrentBlock(VDBLanguageContext* context) { return context ? context->GetCalcBlock() : nullptr; }

}  // namespace

// ------------------------------------------------------------------------------------------------
// The gathered pairs

VTransferSettings::~VTransferSettings() { Clear(); }

void VTransferSettings::Clear() {
  // Releases the reference Append took on each source, skipping null sources.
  for (FieldAndSource& entry : fEntries)
    if (entry.fSource) entry.fSource->Release();
  fEntries.clear();
}

int16_t VTransferSettings::Append(VDataSource* source, VStrataTableProxy* table, int16_t field) {
  try {
    // The entry is stored before the source is retained, so a failed allocation returns -108 with
    // no reference taken and nothing for Clear to release.
    fEntries.push_back({source, table, field});
  } catch (const std::bad_alloc&) {
    return -108;
  }
  source->Retain();
  return 0;
}

// ------------------------------------------------------------------------------------------------
// Arrays to the selection

int16_t VArrayToSelectionSettings::CheckSourceAndField(VDataSource* source, VStrataTableProxy* table, int16_t field) {
  if (!source) return 52;
  // The array must hold values of the field's kind; a blob field also takes a picture array.
  uint8_t kind = VStrataTableProxy::GetFieldKind(table, field, nullptr, false);
  // The language holds a float field's values as reals.
  if (kind == kCV_Float) kind = kCV_Real;
  VDataSource_array array(source);
  if (array.CompatibleKind(kind) || (kind == kCV_Blob && array.CompatibleKind(kCV_Picture))) return 0;
  // An incompatible array gives 73 for numeric fields, 72 for pointer-array kinds and otherwise
  // 52, the same code as a null source.
  switch (kind) {
    case kCV_Real:
    case kCV_Integer:
    case kCV_Longint: return 73;
    case kCV_LegacyPointerArray:
    case kCV_PointerArray: return 72;
    default: return 52;
  }
}

int16_t VArrayToSelectionSettings::Add(VDataSource* source, VStrataTableProxy* table, int16_t field) {
  if (int16_t error = CheckSourceAndField(source, table, field)) return error;
  return Append(source, table, field);
}

bool VArrayToSelectionSettings::Perform(VDBLanguageContext* context, bool flag1, bool flag2) {
  // Only entries on the first entry's table take part; entries on other tables are skipped without
  // an error.
  if (fEntries.empty() || !fEntries.front().fTable) return false;
  VStrataTableProxy* table = fEntries.front().fTable;
  TransferArrays arrays;
  int32_t size = 0;
  for (const FieldAndSource& entry : fEntries) {
    if (entry.fTable != table) continue;
    // Each entry is checked again here; a failure raises a syntax error on the current block and
    // nothing is transferred.
    if (int16_t error = CheckSourceAndField(entry.fSource, entry.fTable, entry.fField)) {
      SyntaxError(CurrentBlock(context), error, 0);
      return false;
    }
    FieldAndSourceArray& column = arrays.Add(entry);
    int32_t count = column.fArray->GetCount();
    // The first column's count fixes the size, and any column of another length stops with error
    // 74, so arrays of 3, 3 and 2 elements fail at the third.
    if (arrays.Columns().size() == 1) {
      size = count;
    } else if (count != size) {
      SyntaxError(CurrentBlock(context), 74, 0);
      return false;
    }
  }
  VDBTableContext* tableContext = TableContextOf(context, table);
  if (!tableContext) return false;
  // The current record is unloaded, without keeping the position, before the arrays replace the
  // selection.
  tableContext->UnloadCurrentRecord(false);
  tableContext->ArraysToSelection(context, arrays.Columns(), flag1, flag2);
  // Reports true once the transfer is handed to the table context.
  return true;
}

// ------------------------------------------------------------------------------------------------
// The selection to arrays

int16_t VSelectionToArraySettings::Add(VDataSource* source, VStrataTableProxy* table, int16_t field) {
  if (!source) return 52;
  return Append(source, table, field);
}

bool VSelectionToArraySettings::Perform(VDBLanguageContext* context, int32_t first, int32_t last) {
  if (fEntries.empty() || !fEntries.front().fTable) return false;
  TransferArrays arrays;
  for (const FieldAndSource& entry : fEntries) {
    uint8_t kind = kCV_Longint;
    int16_t length = 0;
    // Field 0 gets a longint array; other fields take their language kind and length.
    if (entry.fField != 0) {
      // The kind a value of the field takes in the language; 64-bit integers travel as reals.
      kind = GetCVKindForField(context, entry.fTable, entry.fField, &length);
      if (kind == kCV_Long8) kind = kCV_Real;
    }
    FieldAndSourceArray& column = arrays.Add(entry);
    // Each array is prepared for its kind and length before the transfer; a failure raises error
    // 74.
    if (!ResizeArrayForKindAndReport(column.fArray, CurrentBlock(context), 0, kind, length, true)) {
      SyntaxError(CurrentBlock(context), 74, 0);
      return false;
    }
  }
  // The table context comes from the first entry's table.
  VDBTableContext* tableContext = TableContextOf(context, fEntries.front().fTable);
  if (!tableContext) return false;
  // Unloads while keeping the position, so the selection's place is not lost.
  tableContext->UnloadCurrentRecord(true);
  return tableContext->SelectionToArrays(arrays.Columns(), first, last);
}

// Turns a 1-based range into 0-based positions: a first of 0 or less starts at 0, and a last not
// past the start ends there, so 3 to 5 gives 2 to 4 and 5 to 2 gives 4 to 4.
void VSelectionToArraySettings::RangePositions(int32_t first, int32_t last, int32_t* outFirst, int32_t* outLast) {
  int32_t start = first > 0 ? first - 1 : 0;
  *outFirst = start;
  *outLast = last > start ? last - 1 : start;
}
