// The field data sources: a field of the current record of a table context, and the criterion of a
// field in a query-by-example form.
#include "language/runtime/field_data_source.h"

#include <cstring>
#include <memory>

#include "core/text/legacy_handles.h"
#include "core/value/conversions.h"
#include "core/value/values_json.h"
#include "language/runtime/db_record.h"
#include "language/runtime/table_context.h"
#include "engine/strata_context.h"
#include "engine/strata_record.h"
#include "language/runtime/operand_access.h"
#include "language/runtime/operand_reference.h"
#include "language/runtime/q7_pointer.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/strata_table_proxy.h"

namespace {

// The bytes of a cell's payload that identify the storage it owns: a handle, a pointer, an inline
// string's buffer or an array's header all lie within them.
constexpr size_t kIdentifyingBytes = 24;

// Whether value carries the very payload that cache holds (a value lent by GetValue written back).
bool SharesPayload(const ChampVar& value, const ChampVar& cache) {
  // Compares only the first kIdentifyingBytes of the two payloads, so two cells with equal
  // contents but separate storage do not match; the same storage does. An undefined cache never
  // matches, so before the first GetValue, or after a reset, nothing is taken as lent.
  return cache.kind != kCV_Undefined && value.kind == cache.kind &&
         std::memcmp(CVPayload(value), CVPayload(cache), kIdentifyingBytes) == 0;
}

// The answer of a JSON conversion as a source error: kinds -2, memory -3, anything else -4.
EDataSourceError JSONConversionError(int32_t code) {
  // The three conversion codes kept here are returned as the same numbers as source errors; every
  // other conversion failure becomes kDS_NoValueObject.
  if (code == kCVErr_None || code == kCVErr_KindRefused || code == kCVErr_Memory) return code;
  return kDS_NoValueObject;
}

// The cell kind a JSON value is read into before it becomes a field's value object: texts as Unicode
// text (an alpha field's declared length is the engine's to enforce), the other kinds as the field's
// value kind.
uint8_t JSONCellKind(const VStrataTableProxy* table, int16_t field) {
  // For example, a float field reads its JSON number into a real cell, and a legacy picture field
  // reads into a picture cell.
  uint8_t kind = VStrataTableProxy::GetFieldKind(table, field, nullptr, false);
  if (IsAlphaKind(kind)) return kCV_Unicode;
  if (kind == kCV_LegacyPicture) return kCV_Picture;
  if (kind == kCV_Float) return kCV_Real;
  return kind;
}

// A time from a JSON date-time string or date; false for any other JSON value.
bool JSONToTime(const kelp::VJSONValue& json, kelp::VTime& out) {
  // FromXMLString decides the rest: a string that does not parse as a date-time also gives false.
  if (!json.IsDate() && !json.IsString()) return false;
  kelp::VString text;
  json.GetString(text);
  return out.FromXMLString(text);
}

}  // namespace

// ================================================================================================
// VDataSource_field

VDataSource_field::VDataSource_field(VDBTableContext* table, int16_t field, uint32_t options)
    : VDataSource(options), fTable(table), fField(field) {
  // Starting undefined means the destructor's DisposeCV has a valid cell to free, and
  // SharesPayload cannot match before any value is lent.
  BuildEmptyCV(kCV_Undefined, 0, fCache);
}

// Frees whatever the last GetValue left in the cache, so cells lent from it are invalid after
// destruction.
VDataSource_field::~VDataSource_field() { DisposeCV(fCache); }

VStrataTableProxy* VDataSource_field::Table() const { return fTable ? fTable->GetTable() : nullptr; }

// Only the table context, field and options are copied; the clone starts with its own empty cache.
VDataSource* VDataSource_field::Clone() const { return new VDataSource_field(fTable, fField, fOptions); }

EDataSourceError VDataSource_field::GetValue(ChampVar* cell) {
  // The previous value is freed first, so a cell lent by an earlier GetValue stops being valid at
  // the next call.
  DisposeCV(fCache);
  BuildEmptyCV(kCV_Undefined, 0, fCache);
  // With no table context, the base class decides the cell and the code.
  if (!fTable) return VDataSource::GetValue(cell);
  EDataSourceError code = fTable->GetCurrentRecord()->GetFieldValue(fField, false, &fCache);
  // On failure the cache is emptied again, so the caller gets an undefined cell along with the
  // error code.
  if (code != kDS_OK) {
    DisposeCV(fCache);
    BuildEmptyCV(kCV_Undefined, 0, fCache);
  }
  *cell = fCache;
  return code;
}

EDataSourceError VDataSource_field::SetValue(const ChampVar& value, uint32_t flags) {
  // The record frees what is handed over to it: a payload the cache lent must not be freed again.
  if ((flags & kDSOption_HandOver) && SharesPayload(value, fCache)) BuildEmptyCV(kCV_Undefined, 0, fCache);
  // Without a table, a handed-over value is still freed here, because nobody else will take it.
  if (!fTable) {
    DisposeHandedOver(value, flags);
    return kDS_NoValue;
  }
  return fTable->GetCurrentRecord()->SetFieldValue(fField, value, flags);
}

// Only the kind and, for strings, the fixed length are set; no payload is built. For example, a
// string field declared with length 20 gives kCV_FixedString with fixed length 20.
void VDataSource_field::InitCV(ChampVar* cell) {
  kelp::sWORD length = 0;
  uint8_t kind = VStrataTableProxy::GetFieldKind(Table(), fField, &length, false);
  int16_t declared = 0;
  switch (kind) {
    case kCV_String:
      kind = kCV_FixedString;
      declared = length;
      break;
    case kCV_LegacyPicture: kind = kCV_Picture; break;
    case kCV_Float: kind = kCV_Real; break;
    default: break;
  }
  cell->kind = kind;
  if (kind == kCV_FixedString) CVSet<int16_t>(*cell, kCVOff_FixedLength, declared);
}

uint8_t VDataSource_field::GetValueKind(int16_t* declaredLength) {
  ChampVar cell;
  // The cell is zeroed so that InitCV works on a known cell and nothing needs disposing
  // afterwards.
  std::memset(&cell, 0, sizeof cell);
  InitCV(&cell);
  if (declaredLength) *declaredLength = cell.kind == kCV_FixedString ? CVGet<int16_t>(cell, kCVOff_FixedLength) : 0;
  return cell.kind;
}

// Without a table context the stamp is always 0.
uint32_t VDataSource_field::GetStamp() { return fTable ? fTable->GetCurrentRecordFieldStamp(fField) : 0; }

void VDataSource_field::TouchStamp() {
  if (fTable) fTable->GetCurrentRecord()->TouchField(fField);
}

// When owned comes back true the caller must delete *out; otherwise the value belongs to the
// record.
EDataSourceError VDataSource_field::GetVValueVolatile(const kelp::VValueSingle** out, bool* owned) {
  *out = nullptr;
  *owned = false;
  if (!fTable) return kDS_NoValue;
  return fTable->GetCurrentRecord()->GetFieldVValue(fField, false, out, owned);
}

EDataSourceError VDataSource_field::SetVValue(const kelp::VValueSingle* value, uint32_t flags) {
  if (!fTable) {
    // A handed-over value is deleted even though nothing is stored, so it does not leak.
    if (flags & kDSOption_HandOver) delete value;
    return kDS_NoValue;
  }
  return fTable->GetCurrentRecord()->SetFieldVValue(fField, value, flags);
}

EDataSourceError VDataSource_field::GetString(kelp::VString& out) {
  out.Clear();
  if (!fTable) return kDS_NoValue;
  return fTable->GetCurrentRecord()->GetFieldString(fField, false, out);
}

EDataSourceError VDataSource_field::SetString(const kelp::VString& value) {
  if (!fTable) return kDS_NoValue;
  return fTable->GetCurrentRecord()->SetFieldString(fField, value);
}

EDataSourceError VDataSource_field::GetStringLength(int32_t* length, bool unicode) {
  *length = 0;
  if (!fTable) return kDS_NoValue;
  return fTable->GetCurrentRecord()->GetFieldStringLength(fField, length, unicode);
}

EDataSourceError VDataSource_field::SetBlobData(const void* bytes, uint64_t size) {
  // Sizes above INT32_MAX are refused before the table is checked. A zero size passes null bytes,
  // so the blob is emptied.
  if (size > uint64_t(INT32_MAX)) return kDS_Memory;
  if (!fTable) return kDS_NoValue;
  return fTable->GetCurrentRecord()->SetFieldBlobData(fField, size ? bytes : nullptr, size_t(size));
}

EDataSourceError VDataSource_field::SetBlob(char** handle) {
  // A null handle empties the blob through the zero-size path.
  if (!handle) return SetBlobData(nullptr, 0);
  wlock(handle);
  // The handle is locked while its bytes are copied; a negative size is treated as 0.
  int64_t size = gethsize(handle);
  EDataSourceError code = SetBlobData(*handle, uint64_t(size > 0 ? size : 0));
  effhandle(handle);
  return code;
}

EDataSourceError VDataSource_field::GetBlobSize(uint64_t* size) {
  *size = 0;
  if (!fTable) return kDS_NoValue;
  size_t fieldSize = 0;
  EDataSourceError code = fTable->GetCurrentRecord()->GetFieldBlobSize(fField, &fieldSize);
  *size = fieldSize;
  return code;
}

EDataSourceError VDataSource_field::SetBlobSize(uint64_t size, bool fill, char fillByte) {
  if (size > uint64_t(INT32_MAX)) return kDS_Memory;
  if (!fTable) return kDS_NoValue;
  return fTable->GetCurrentRecord()->SetFieldBlobSize(fField, size_t(size), fill, fillByte);
}

EDataSourceError VDataSource_field::GetJSONValue(kelp::VJSONValue& out) {
  const kelp::VValueSingle* value = nullptr;
  bool owned = false;
  EDataSourceError code = GetVValueVolatile(&value, &owned);
  // The unique_ptr takes the value only when it is owned, so it is deleted on every return path
  // and a borrowed value is left alone.
  std::unique_ptr<const kelp::VValueSingle> made(owned ? value : nullptr);
  // Success without a value object is reported as kDS_NoValueObject.
  if (code == kDS_OK && !value) code = kDS_NoValueObject;
  if (code != kDS_OK) {
    out = kelp::VJSONValue();
    return code;
  }
  if (value->IsNull()) {
    out = kelp::VJSONValue(kelp::JSON_null);
    return kDS_OK;
  }
  if (value->GetValueKind() == kelp::VK_TIME) {
    kelp::VTime shown;
    value->GetTime(shown);
    // The option reverses SetJSONValue's storing: for example, stored UTC parts 10:00 are shown as
    // local 10:00. If FromLocalTime fails, the stored time is shown unchanged.
    if (fOptions & kDSOption_JSONLocalTime) {
      // The stored parts are what the user entered: show them as local time.
      kelp::sLONG year, month, day, hour, minute, second, millisecond;
      shown.GetUTCTime(year, month, day, hour, minute, second, millisecond);
      kelp::VTime local;
      if (local.FromLocalTime(year, month, day, hour, minute, second, millisecond)) shown = local;
    }
    kelp::VString text;
    shown.GetJSONString(text);
    out = kelp::VJSONValue(text);
    return kDS_OK;
  }
  // The commonest kinds straight to their JSON values, as their cells would give them.
  switch (value->GetValueKind()) {
    case kelp::VK_BOOLEAN: out.SetBool(value->GetBoolean() != 0); return kDS_OK;
    case kelp::VK_BYTE:
    case kelp::VK_WORD:
    case kelp::VK_LONG:
    // These integer kinds all pass through int32_t before becoming a JSON number.
    case kelp::VK_SUBTABLE_KEY: out.SetNumber(double(int32_t(value->GetLong()))); return kDS_OK;
    case kelp::VK_LONG8: out.SetNumber(double(int64_t(value->GetLong8()))); return kDS_OK;
    case kelp::VK_REAL:
    case kelp::VK_FLOAT: out.SetNumber(value->GetReal()); return kDS_OK;
    case kelp::VK_STRING: {
      kelp::VString text;
      value->GetString(text);
      out.SetString(text);
      return kDS_OK;
    }
    default: break;
  }
  // Kinds without a direct case are converted to a cell first and then to JSON with the source's
  // options; the temporary cell is freed either way.
  ChampVar cell;
  BuildEmptyCV(kCV_Undefined, 0, cell);
  int32_t result = VValueToCV(value, cell);
  if (result == kCVErr_None) result = CVToVJSONValue(cell, out, ConvertSVOOptions(int32_t(fOptions)));
  DisposeCV(cell);
  code = JSONConversionError(result);
  // On a failed conversion, out is reset so that no partial JSON is left behind.
  if (code != kDS_OK) out = kelp::VJSONValue();
  return code;
}

EDataSourceError VDataSource_field::SetJSONValue(const kelp::VJSONValue& json, uint8_t kind) {
  VStrataTableProxy* table = Table();
  // kCV_AnyNumber skips the kind check. Otherwise alpha fields take any alpha kind, numeric fields
  // any numeric kind, and legacy picture fields picture or legacy picture; every other field kind
  // needs an exact match.
  if (kind != kCV_AnyNumber) {
    uint8_t fieldKind = VStrataTableProxy::GetFieldKind(table, fField, nullptr, false);
    bool suits = kind == fieldKind;
    if (IsAlphaKind(fieldKind)) suits = IsAlphaKind(kind);
    else if (IsNumericalKind(fieldKind)) suits = IsNumericalKind(kind);
    else if (fieldKind == kCV_LegacyPicture) suits = kind == kCV_Picture || kind == kCV_LegacyPicture;
    if (!suits) return kDS_KindMismatch;
  }
  CStrataRecord* record = fTable ? fTable->GetCurrentRecord()->GetStrataRecord() : nullptr;
  // With no current record the call succeeds without writing anything. The kind check above still
  // applies.
  if (!record) return kDS_OK;
  if (!table || !table->IsFieldValid(fField)) return kDS_KindMismatch;

  kelp::StErrorContextInstaller errors(false);
  // A JSON null makes the field null and skips conversion and TouchField.
  if (json.IsNull()) return record->SetFieldToNull(fField) == kelp::VE_OK ? kDS_OK : kDS_KindMismatch;
  // The record's own value object is changed in place; it is not freed here.
  kelp::VValueSingle* value = record->GetFieldValue(fField);
  if (!value) return kDS_KindMismatch;
  if (value->GetValueKind() == kelp::VK_TIME) {
    kelp::VTime time;
    if (!JSONToTime(json, time)) return kDS_KindMismatch;
    // Local date-time parts are stored as UTC parts, the inverse of GetJSONValue's local-time
    // option.
    if (fOptions & kDSOption_JSONLocalTime) {
      // Local time as entered is what gets stored, as the UTC parts.
      kelp::sLONG year, month, day, hour, minute, second, millisecond;
      time.GetLocalTime(year, month, day, hour, minute, second, millisecond);
      if (!time.FromUTCTime(year, month, day, hour, minute, second, millisecond)) return kDS_KindMismatch;
    }
    if (value->FromValue(time) != kelp::VE_OK) return kDS_KindMismatch;
  } else {
    ChampVar cell;
    // The cell kind comes from JSONCellKind, so texts arrive as Unicode and the engine enforces
    // the alpha length when the cell is converted into the field value.
    BuildEmptyCV(JSONCellKind(table, fField), 0, cell);
    bool replaced = false;
    int32_t result = VJSONValueToCV(json, cell, ConvertSVOOptions(int32_t(fOptions)), replaced);
    if (result == kCVErr_None) result = CVToVValue(cell, *value);
    effcv(cell);
    if (result != kCVErr_None) return kDS_KindMismatch;
  }
  // Only a successful write reaches the touch; every failure returns before it.
  record->TouchField(fField);
  return kDS_OK;
}

VQ7Pointer* VDataSource_field::RetainSourcePointer() { return VQ7Pointer::CreateFieldPointer(Table(), fField); }

// A missing table context, base context or owner anywhere along the chain gives null.
VDBLanguageContext* VDataSource_field::GetLanguageContext() {
  CStrataBaseContext* base = fTable ? fTable->GetStrataBaseContext() : nullptr;
  CStrataContext* owner = base ? base->GetContextOwner() : nullptr;
  return owner ? owner->GetLanguageContext() : nullptr;
}

calcrec** VDataSource_field::CreateFormula() {
  VStrataTableProxy* table = Table();
  if (!table) return nullptr;
  champoper_runtime reference;
  std::memset(&reference, 0, sizeof reference);
  // GetCyFromField fills a field reference, whose number, table and path are copied into a token
  // below.
  GetCyFromField(table, fField, &reference);
  // A field reference and a field token share the layout of number, table and path.
  champoper token;
  std::memset(&token, 0, sizeof token);
  token.kind = kToken_Field;
  int16_t count = RefGet<int16_t>(reference, kRefOff_FieldPathCount);
  // An out-of-range path count is treated as 0, so the loop never reads past the path. For
  // example, a count of 3 copies three int16 entries at byte offsets 0, 2 and 4.
  if (count < 0 || count > kMaxFieldPathCount) count = 0;
  TokenSet<int16_t>(token, kTokenOff_FieldNumber, RefGet<int16_t>(reference, kRefOff_FieldNumber));
  TokenSet<int16_t>(token, kTokenOff_FieldTable, RefGet<int16_t>(reference, kRefOff_FieldTable));
  TokenSet<int16_t>(token, kTokenOff_FieldPathCount, count);
  for (int16_t i = 0; i < count; ++i)
    TokenSet<int16_t>(token, kTokenOff_FieldPath + 2 * i, RefGet<int16_t>(reference, kRefOff_FieldPath + 2 * i));
  VQ7FormulaBuilder builder;
  // Null when the builder refuses the token; otherwise a one-token formula naming this field.
  return builder.Put(token) ? builder.Create() : nullptr;
}

// ================================================================================================
// VDataSource_field_qbe

VDataSource_field_qbe::VDataSource_field_qbe(VStrataTableProxy* table, int16_t field, bool options)
    : VDataSource(options ? 1 : 0), fTable(table), fField(field) {
  // Undefined at first, so the destructor and SharesPayload always see a valid cell.
  BuildEmptyCV(kCV_Undefined, 0, fCache);
}

VDataSource_field_qbe::~VDataSource_field_qbe() { DisposeCV(fCache); }

// The field kind decides everything this source does: boolean fields keep the three-state number,
// all others the criterion text.
bool VDataSource_field_qbe::IsBooleanField() const {
  return VStrataTableProxy::GetFieldKind(fTable, fField, nullptr, false) == kCV_Boolean;
}

// The constructor maps options to 1 or 0, so a clone keeps only whether options were nonzero.
VDataSource* VDataSource_field_qbe::Clone() const { return new VDataSource_field_qbe(fTable, fField, fOptions != 0); }

uint8_t VDataSource_field_qbe::GetValueKind(int16_t* declaredLength) {
  if (declaredLength) *declaredLength = 0;
  // Boolean fields report longint, all others Unicode text; there is never a declared length.
  return IsBooleanField() ? kCV_Longint : kCV_Unicode;
}

// The cache is rebuilt from the stored criterion on each call and always succeeds; the lent cell
// stays valid only until the next GetValue.
EDataSourceError VDataSource_field_qbe::GetValue(ChampVar* cell) {
  DisposeCV(fCache);
  if (IsBooleanField()) {
    BuildEmptyCV(kCV_Longint, 0, fCache);
    CVSet<int32_t>(fCache, kCVOff_Payload, fThreeState);
  } else {
    BuildEmptyCV(kCV_Undefined, 0, fCache);
    VStringToCV(fCriterion, fCache);
  }
  *cell = fCache;
  return kDS_OK;
}

void VDataSource_field_qbe::DisposeHandedOverValue(const ChampVar& value, uint32_t flags) {
  if (!(flags & kDSOption_HandOver)) return;
  // A value lent from the cache is freed through the cache, which owns it, so it is freed once and
  // the cache cannot free it a second time.
  if (SharesPayload(value, fCache)) {
    DisposeCV(fCache);
    BuildEmptyCV(kCV_Undefined, 0, fCache);
    return;
  }
  DisposeHandedOver(value, flags);
}

EDataSourceError VDataSource_field_qbe::SetValue(const ChampVar& value, uint32_t flags) {
  EDataSourceError code = kDS_OK;
  if (IsBooleanField()) {
    int32_t number = 0;
    // A failed conversion leaves fThreeState unchanged and reports kDS_KindMismatch.
    if (CVToLong(value, &number, true)) fThreeState = number;
    else code = kDS_KindMismatch;
  } else {
    kelp::VString text;
    if (CVToString(value, text)) fCriterion = text;
    else code = kDS_KindMismatch;
  }
  // Disposal comes after the conversion, which still reads the value's payload; a handed-over
  // value is freed even when the kinds do not match.
  DisposeHandedOverValue(value, flags);
  return code;
}

EDataSourceError VDataSource_field_qbe::SetString(const kelp::VString& value) {
  // Boolean fields take their criterion only as a number through SetValue.
  if (IsBooleanField()) return kDS_KindMismatch;
  fCriterion = value;
  return kDS_OK;
}
