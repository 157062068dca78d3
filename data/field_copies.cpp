// Copies between the fields of the current records and language values.
#include "data/field_copies.h"

#include <algorithm>

#include "core/value/conversions.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "language/runtime/field_data_source.h"
#include "language/runtime/table_context.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/field_attributes.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"

namespace {

// The language error of a read that ran out of memory.
constexpr int16_t kErrQ7OutOfMemory = -108;

// The table context of table in the process of context, made when missing; null without one.
VDBTableContext* ProcessTableContext(VStrataTableProxy* table, VDBLanguageContext* context) {
  // GetTableContext is asked to create the context when it is missing, so a table without one
  // still gets one.
  if (!table || !context) return nullptr;
  VDBBaseContext* base = context->GetBaseContext();
  return base ? base->GetTableContext(table, true) : nullptr;
}

// The field value read as the interpreter holds values: every number a real, short strings a text.
void TakeAsInterpreterValue(ChampVar& value, ChampVar* out) {
  // A numeric kind other than real is converted with CVToReal and out is built as a fresh real;
  // for example a longint 3 becomes 3.0. The read value is disposed.
  uint8_t kind = value.kind;
  if (IsNumericalKind(kind) && kind != kCV_Real) {
    double number = 0;
    CVToReal(value, &number, false);
    DisposeCV(value);
    BuildEmptyCV(kCV_Real, 0, *out);
    CVSet<double>(*out, kCVOff_Payload, number);
    return;
  }
  // String and fixed-string values are converted to text. When the conversion fails, out becomes
  // undefined. The read value is disposed in both cases.
  if (kind == kCV_String || kind == kCV_FixedString) {
    ChampVar text;
    BuildEmptyCV(kCV_Undefined, 0, text);
    bool converted = copycv_adjustetype_uninitialized(value, text, kCV_Text, 0, kCVAdjust_Convert);
    DisposeCV(value);
    if (converted) *out = text;
    else BuildEmptyCV(kCV_Undefined, 0, *out);
    return;
  }
  *out = value;
}

// The field value into a typed target: out's kind and declared length are the request.
void TakeAsRequested(ChampVar& value, ChampVar* out) {
  // The request is out's kind, read before out is overwritten. Undefined, any-number or the
  // value's own kind take the value unchanged.
  uint8_t requested = out->kind;
  if (requested == kCV_Undefined || requested == kCV_AnyNumber || requested == value.kind) {
    *out = value;
    return;
  }
  // Only fixed strings carry a declared length, taken from out; other kinds pass 0.
  int16_t declared = requested == kCV_FixedString ? CVGet<int16_t>(*out, kCVOff_FixedLength) : 0;
  ChampVar converted;
  BuildEmptyCV(kCV_Undefined, 0, converted);
  if (copycv_adjustetype_uninitialized(value, converted, requested, declared, kCVAdjust_Convert)) {
    DisposeCV(value);
    *out = converted;
    return;
  }
  // The request cannot hold it: the value keeps its own kind.
  *out = value;
}

}  // namespace

void convcrit2(int16_t tableNumber, int16_t field, int16_t levels, const int16_t path[kMaxFieldLevels],
               VStrataTableProxy** outTable, int16_t* outField, VStrataTableProxy* defaultTable) {
  VStrataTableProxy* table = tableNumber != 0 ? GetCritHandle(kelp::sWORD(tableNumber)) : defaultTable;
  // levels is clamped before the loop: 7 becomes 5 and -1 becomes 0. This way path is never read
  // beyond kMaxFieldLevels entries.
  levels = std::clamp<int16_t>(levels, 0, kMaxFieldLevels);
  for (int16_t level = 0; table && level < levels; ++level) {
    // Each level moves to the subtable of the current field and takes the next path entry as the
    // field; a null path gives field 0. For example, levels 2 and path {3, 5} end on field 5 of
    // the second subtable. A null table stops the walk and gives field 0.
    table = GetCritHandle(table, field);
    field = path ? path[level] : 0;
  }
  *outTable = table;
  *outField = table ? field : 0;
}

void movecrit(VStrataTableProxy* table, int16_t field, ChampVar* out, VDBLanguageContext* context, bool keepKind) {
  VDBTableContext* tableContext = ProcessTableContext(table, context);
  if (!tableContext) {
    BuildEmptyCV(kCV_Undefined, 0, *out);
    return;
  }
  ChampVar value;
  BuildEmptyCV(kCV_Undefined, 0, value);
  // The value is read from the table context's current record.
  EDataSourceError code = tableContext->GetCurrentRecord()->GetFieldValue(field, false, &value);
  if (code == kDS_OK) {
    if (keepKind) TakeAsRequested(value, out);
    else TakeAsInterpreterValue(value, out);
  } else {
    DisposeCV(value);
    // With keepKind, a failed read leaves out untouched; without it, out becomes undefined.
    if (!keepKind) BuildEmptyCV(kCV_Undefined, 0, *out);
  }
  // A memory failure also sets language error -108 on context, after out has been settled.
  if (code == kDS_Memory) context->SetError(kErrQ7OutOfMemory);
}

void setcrit(VStrataTableProxy* table, int16_t field, const ChampVar& value, VDBLanguageContext* context) {
  // Field 0 returns before any table context is looked up or made.
  if (field == 0) return;
  VDBTableContext* tableContext = ProcessTableContext(table, context);
  if (!tableContext) return;
  tableContext->GetCurrentRecord()->SetFieldValue(field, value, kDSOption_Convert);
}

void updatechamps(VDBTableContext* tableContext) {
  VStrataTableProxy* table = tableContext ? tableContext->GetTable() : nullptr;
  VDBBaseContext* base = tableContext ? tableContext->GetBaseContext() : nullptr;
  if (!table || !base) return;
  // The iterator ends when its field number is 0.
  for (VFieldIterator it(table); it.GetFieldNo() != 0; ++it) {
    kelp::sWORD field = it.GetFieldNo();
    VStrataTableProxy* destinationTable = nullptr;
    kelp::sWORD destinationField = 0;
    // A field is skipped unless it links to a destination, is marked auto-fill, and has the same
    // kind as that destination.
    if (!GetFieldLinkDestination(table, field, &destinationTable, &destinationField)) continue;
    if (!IsFieldLinkAutoFill(table, field)) continue;
    if (VStrataTableProxy::GetFieldKind(table, field, nullptr, false) !=
        VStrataTableProxy::GetFieldKind(destinationTable, destinationField, nullptr, false))
      continue;
    VDBTableContext* destinationContext = base->GetTableContext(destinationTable, true);
    if (!destinationContext) continue;
    // The target is this record's field and the source is the related table's current record.
    // Adopt hands each new data source to a VRefPtr, which releases it at the end of the
    // iteration.
    auto target = kelp::VRefPtr<VDataSource>::Adopt(new VDataSource_field(tableContext, field, kDSOption_Convert));
    auto source = kelp::VRefPtr<VDataSource>::Adopt(
        new VDataSource_field(destinationContext, destinationField, kDSOption_Convert));
    const kelp::VValueSingle* value = nullptr;
    // A failed or null read leaves the field unchanged.
    if (source->GetVValue(&value) == kDS_OK && value) target->SetVValue(value, kDSOption_HandOver);
  }
}
