// VDBRecord, VDBRecord_strata and VDBRecord_null: the field operations of a table context's record.
#include "language/runtime/db_record.h"

#include <vector>

#include "core/value/conversions.h"
#include "core/value/legacy_forms.h"
#include "language/runtime/base_context.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/strata_table_proxy.h"

using kelp::VValueSingle;

namespace {

// Option bit for the setters: when set, the callee takes the cell or value it is given and
// disposes or deletes it, whatever the outcome, so the caller must not use it afterwards.
constexpr uint32_t kHandOver = 2;

// A cell the caller handed over loses its payload.
void DisposeHandedCell(const ChampVar& cell, uint32_t options) {
  // The cell is const in the signature but is still disposed here when handed over.
  if (options & kHandOver) DisposeCV(const_cast<ChampVar&>(cell));
}

// The field's kind as a language value kind, with its declared length (alpha fields); the proxy's
// field kinds that have no value of their own (legacy picture, float) become the value's kind.
uint8_t FieldValueKind(const VStrataTableProxy* table, int16_t field, int16_t* length) {
  // Starts at 0, so the answered length stays 0 unless GetFieldKind reports a declared length.
  kelp::sWORD declared = 0;
  uint8_t kind = VStrataTableProxy::GetFieldKind(table, field, &declared, false);
  // Folding these two kinds lets callers compare against the plain value kinds only.
  if (kind == kCV_LegacyPicture) kind = kCV_Picture;
  if (kind == kCV_Float) kind = kCV_Real;
  *length = declared;
  return kind;
}

// The cell converted to the field's kind and length, then stored into value.
EDataSourceError StoreAdjusted(const VStrataTableProxy* table, int16_t field, const ChampVar& cell,
                               VValueSingle& value, uint32_t options) {
  int16_t length = 0;
  uint8_t kind = FieldValueKind(table, field, &length);
  // Built as an undefined cell first so the conversion below has a defined target to fill.
  ChampVar converted;
  BuildEmptyCV(kCV_Undefined, 0, converted);
  // The hand-over bit is stripped so the conversion does not take the caller's cell; disposing
  // that cell stays with the caller (DisposeHandedCell or DisposeCV).
  if (!copycv_adjustetype_uninitialized(cell, converted, kind, length, int32_t(options & ~kHandOver)))
    return kDS_KindMismatch;
  EDataSourceError code = CVToVValue(converted, value);
  // The converted cell is a temporary of this function; its content has already been stored into
  // value.
  DisposeCV(converted);
  return code;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// VDBRecord

bool VDBRecord::IsValidField(int16_t field) const {
  VStrataTableProxy* table = fTableContext ? fTableContext->GetTable() : nullptr;
  // Field numbers are 1-based: field 0, a number above CountFields, or a field the proxy reports
  // invalid all fail, as does a record with no table context or no table.
  return table && field >= 1 && field <= table->CountFields() && table->IsFieldValid(field);
}

// The base record has nothing to touch; VDBRecord_strata overrides this to touch its record.
void VDBRecord::TouchField(int16_t) {}

EDataSourceError VDBRecord::GetFieldString(int16_t field, bool oldValue, kelp::VString& out) {
  ChampVar cell;
  BuildEmptyCV(kCV_Undefined, 0, cell);
  // Goes through the virtual GetFieldValue, so any record kind can answer text through a cell
  // conversion.
  EDataSourceError code = GetFieldValue(field, oldValue, &cell);
  if (code == kDS_OK && !CVToString(cell, out)) code = kDS_KindMismatch;
  // On any failure, including a cell that does not convert to text, out is emptied so callers
  // never see partial text.
  if (code != kDS_OK) out.Clear();
  DisposeCV(cell);
  return code;
}

EDataSourceError VDBRecord::SetFieldString(int16_t field, const kelp::VString& text) {
  ChampVar cell;
  BuildEmptyCV(kCV_Undefined, 0, cell);
  VStringToCV(text, cell);
  // The cell is handed over, so SetFieldValue disposes it and this method must not.
  return SetFieldValue(field, cell, kHandOver);
}

// ------------------------------------------------------------------------------------------------
// VDBRecord_strata

VDBRecord_strata::VDBRecord_strata(VDBTableContext* context, CStrataRecord* record)
    : VDBRecord(context), fRecord(record), fWasNew(record && record->IsNew()) {
  // Takes one reference of its own, released in the destructor or by Rewrap; fWasNew keeps whether
  // the record was new when wrapped.
  if (fRecord) fRecord->Retain();
}

VDBRecord_strata::~VDBRecord_strata() {
  if (fRecord) fRecord->Release();
}

CStrataRecord* VDBRecord_strata::TakeRecord() {
  CStrataRecord* record = fRecord;
  // The reference moves to the caller, who must release it; afterwards the wrapper reads as having
  // no record (GetRecordNumber -1, no values).
  fRecord = nullptr;
  return record;
}

void VDBRecord_strata::Rewrap(CStrataRecord* record) {
  // Retaining before releasing keeps the record alive when it is rewrapped onto itself.
  if (record) record->Retain();
  if (fRecord) fRecord->Release();
  fRecord = record;
  fWasNew = record && record->IsNew();
  // The per-cycle marks belonged to the previous record, so they are dropped.
  fModifiedInCycle.clear();
}

EDataSourceError VDBRecord_strata::FetchValue(int16_t field, bool oldValue, VValueSingle** out) {
  *out = nullptr;
  // A field outside the table answers kDS_NoValue; a missing record or a record that makes no
  // value object answers kDS_NoValueObject.
  if (!IsValidField(field)) return kDS_NoValue;
  *out = fRecord ? fRecord->GetFieldValue(field, oldValue, 0, 0) : nullptr;
  return *out ? kDS_OK : kDS_NoValueObject;
}

void VDBRecord_strata::Mark(int16_t field) {
  // Each write records the field both in this wrapper's per-cycle set and on the record itself.
  fModifiedInCycle.insert(field);
  if (fRecord) fRecord->TouchField(field);
}

EDataSourceError VDBRecord_strata::WriteConverted(int16_t field, const ChampVar& cell, VValueSingle& value,
                                                  uint32_t options) {
  // A direct conversion is tried first; only a kind mismatch falls back to converting the cell to
  // the field's declared kind and length.
  EDataSourceError code = CVToVValue(cell, value);
  if (code == kDS_KindMismatch) code = StoreAdjusted(GetTableContext()->GetTable(), field, cell, value, options);
  return code;
}

VDBRecord* VDBRecord_strata::Clone() {
  CStrataRecord* copy = fRecord ? fRecord->Clone() : nullptr;
  if (!copy) return nullptr;
  // The constructor takes its own reference, so the clone's initial reference is released next,
  // leaving the new wrapper as its only holder; null when there is no record or cloning fails.
  auto* clone = new VDBRecord_strata(GetTableContext(), copy);
  copy->Release();
  return clone;
}

// -1 when the wrapper holds no record.
int32_t VDBRecord_strata::GetRecordNumber() { return fRecord ? RecordIDToRecordNumber(fRecord->GetID()) : -1; }

bool VDBRecord_strata::IsFieldModified(int16_t field) { return fRecord && fRecord->IsFieldModified(field); }

void VDBRecord_strata::SetFieldModified(int16_t field) {
  // Fields outside the table are ignored rather than marked.
  if (IsValidField(field)) Mark(field);
}

bool VDBRecord_strata::IsAnyFieldModified() { return fRecord && fRecord->IsModified(); }

// The per-cycle set is separate from the record's own modification flags read by IsFieldModified.
bool VDBRecord_strata::IsFieldModifiedInCycle(int16_t field) { return fModifiedInCycle.count(field) != 0; }

void VDBRecord_strata::SetFieldModifiedInCycle(int16_t field, bool on) {
  // Clearing here only removes the field from the per-cycle set; the record's flag is left as it
  // is.
  if (on)
    fModifiedInCycle.insert(field);
  else
    fModifiedInCycle.erase(field);
}

void VDBRecord_strata::ClearAllFieldsModifiedInCycle() { fModifiedInCycle.clear(); }

// Reads the record's current state, unlike fWasNew, which was fixed when the record was wrapped.
bool VDBRecord_strata::IsNewRecord() { return fRecord && fRecord->IsNew(); }

bool VDBRecord_strata::IsValueMissingForMandatoryField(int16_t field) {
  VValueSingle* value = nullptr;
  // A field that cannot be fetched is not reported as missing.
  if (FetchValue(field, false, &value) != kDS_OK) return false;
  if (value->IsNull()) return true;
  switch (value->GetValueKind()) {
    case kelp::VK_WORD:
    case kelp::VK_LONG: return value->GetLong8() == 0;
    case kelp::VK_REAL: return value->GetReal() == 0.0;
    case kelp::VK_TIME: {
      kelp::sLONG year, month, day, hour, minute, second, millisecond;
      static_cast<kelp::VTime*>(value)->GetLocalTime(year, month, day, hour, minute, second, millisecond);
      return year == 0 && month == 0 && day == 0;
    }
    // Integer division by 1000 makes any value whose magnitude is below 1000 count as missing,
    // e.g. 999 / 1000 = 0.
    case kelp::VK_DURATION: return value->GetLong8() / 1000 == 0;
    case kelp::VK_STRING: return static_cast<kelp::VStringValue*>(value)->Get().IsEmpty();
    case kelp::VK_BLOB: return static_cast<kelp::VBlob*>(value)->GetSize() == 0;
    // Every other kind, such as VK_BOOLEAN or VK_LONG8, is never reported as missing.
    default: return false;
  }
}

uint32_t VDBRecord_strata::GetFieldModificationStamp(int16_t field) {
  return fRecord ? fRecord->GetFieldModificationStamp(field) : 0;
}

void VDBRecord_strata::TouchField(int16_t field) {
  if (fRecord) fRecord->TouchField(field);
}

namespace {

// The cell VValueToCV makes of the value the record would decode from stored; false for a kind it
// leaves to that way.
bool StoredToCV(const CStrataRecord::StoredField& stored, ChampVar& out) {
  // Only these kinds are converted straight from the stored form; any other kind answers false and
  // the caller falls back to the value object.
  switch (stored.fKind) {
    case kelp::VK_BOOLEAN:
      BuildEmptyCV(kCV_Boolean, 0, out);
      // Any nonzero stored integer reads as true.
      out.payload[0] = stored.fInt != 0;
      return true;
    case kelp::VK_BYTE:
    case kelp::VK_WORD:
    case kelp::VK_LONG:
      // Byte, word and long fields all become longint cells, e.g. a word field storing 5 reads as
      // longint 5.
      BuildEmptyCV(kCV_Longint, 0, out);
      CVSet<int32_t>(out, kCVOff_Payload, int32_t(stored.fInt));
      return true;
    case kelp::VK_LONG8:
      BuildEmptyCV(kCV_Long8, 0, out);
      CVSet<int64_t>(out, kCVOff_Payload, stored.fInt);
      return true;
    case kelp::VK_REAL:
      BuildEmptyCV(kCV_Real, 0, out);
      CVSet<double>(out, kCVOff_Payload, stored.fReal);
      return true;
    case kelp::VK_TIME: {
      // A number outside the calendar reads as the empty date, as the decoded value does.
      kelp::VTime time;
      if (stored.fNull || !time.FromUnixMilliseconds(stored.fInt)) time.SetNull(true);
      VValueToCV(&time, out);
      return true;
    }
    case kelp::VK_STRING:
      VStringToCV(kelp::VString(stored.fUTF8), out);
      return true;
    default: return false;
  }
}

}  // namespace

EDataSourceError VDBRecord_strata::GetFieldValue(int16_t field, bool oldValue, ChampVar* out) {
  // A field neither read nor set yet converts from what the record holds: no value object is made
  // for a read that only copies it out (a walk, a query's test, a table context's reads).
  CStrataRecord::StoredField stored;
  // Old values skip the stored form and always go through the value object.
  if (!oldValue && fRecord && fRecord->ReadStored(field, stored) && IsValidField(field) && StoredToCV(stored, *out))
    return kDS_OK;
  VValueSingle* value = nullptr;
  EDataSourceError code = FetchValue(field, oldValue, &value);
  if (code != kDS_OK) {
    // Even on failure out holds a defined undefined cell, so the caller can dispose it the same
    // way on every path.
    BuildEmptyCV(kCV_Undefined, 0, *out);
    return code;
  }
  return VValueToCV(value, *out);
}

EDataSourceError VDBRecord_strata::SetFieldValue(int16_t field, const ChampVar& cell, uint32_t options) {
  VValueSingle* value = nullptr;
  EDataSourceError code = FetchValue(field, false, &value);
  if (code == kDS_OK) {
    code = WriteConverted(field, cell, *value, options);
    // The field is marked whenever it could be fetched, whatever the conversion answered.
    Mark(field);
  }
  // A handed-over cell is disposed on every path, including a failed fetch.
  DisposeHandedCell(cell, options);
  return code;
}

EDataSourceError VDBRecord_strata::GetFieldVValue(int16_t field, bool oldValue, const VValueSingle** out,
                                                  bool* outOwned) {
  VValueSingle* value = nullptr;
  EDataSourceError code = FetchValue(field, oldValue, &value);
  *out = value;
  // The value is the record's own, so callers must never delete it.
  if (outOwned) *outOwned = false;
  return code;
}

// A value that cannot be brought to the field's kind writes nothing and answers -2, as a cell does.
EDataSourceError VDBRecord_strata::SetFieldVValue(int16_t field, const VValueSingle* given, uint32_t options) {
  if (!given) return kDS_Invalid;
  VValueSingle* value = nullptr;
  EDataSourceError code = FetchValue(field, false, &value);
  if (code == kDS_OK) {
    // Same kind copies directly; any other kind goes through a cell and StoreAdjusted, without
    // first trying CVToVValue as WriteConverted does.
    if (value->GetValueKind() == given->GetValueKind()) {
      value->FromValueSameKind(given);
      code = kDS_OK;
    } else {
      ChampVar cell;
      BuildEmptyCV(kCV_Undefined, 0, cell);
      code = VValueToCV(given, cell);
      if (code == kDS_OK) code = StoreAdjusted(GetTableContext()->GetTable(), field, cell, *value, options);
      DisposeCV(cell);
    }
    Mark(field);
  }
  // A handed-over value is deleted whatever the outcome once it is non-null.
  if (options & kHandOver) delete given;
  return code;
}

EDataSourceError VDBRecord_strata::GetFieldString(int16_t field, bool oldValue, kelp::VString& out) {
  VValueSingle* value = nullptr;
  EDataSourceError code = FetchValue(field, oldValue, &value);
  // Unlike the base method, no conversion happens: a non-string field answers kDS_KindMismatch
  // with out empty.
  if (code == kDS_OK && value->GetValueKind() == kelp::VK_STRING) {
    out = static_cast<kelp::VStringValue*>(value)->Get();
    return kDS_OK;
  }
  out.Clear();
  return code != kDS_OK ? code : kDS_KindMismatch;
}

EDataSourceError VDBRecord_strata::SetFieldString(int16_t field, const kelp::VString& text) {
  VValueSingle* value = nullptr;
  EDataSourceError code = FetchValue(field, false, &value);
  if (code != kDS_OK) return code;
  // Only string-kind fields take text here; nothing is converted and nothing is marked on failure.
  if (value->GetValueKind() != kelp::VK_STRING) return kDS_KindMismatch;
  static_cast<kelp::VStringValue*>(value)->Set(text);
  Mark(field);
  return kDS_OK;
}

EDataSourceError VDBRecord_strata::GetFieldIndexedValue(int16_t field, int32_t index, ChampVar* out, bool unicode) {
  VValueSingle* value = nullptr;
  EDataSourceError code = FetchValue(field, false, &value);
  BuildEmptyCV(kCV_Undefined, 0, *out);
  if (code != kDS_OK) return code;
  switch (value->GetValueKind()) {
    case kelp::VK_BLOB: {
      auto* blob = static_cast<kelp::VBlob*>(value);
      // Out is a longint cell before the range check, so an out-of-range read still leaves longint
      // 0; e.g. for a 3-byte blob index 4 is out of range and index 1 reads offset 0.
      BuildEmptyCV(kCV_Longint, 0, *out);
      if (index < 1 || kelp::VSize(index) > blob->GetSize()) return kDS_IndexOutOfRange;
      uint8_t byte = 0;
      kelp::VSize read = 0;
      if (blob->GetData(&byte, 1, kelp::VSize(index - 1), &read) != kelp::VE_OK || read != 1)
        return kDS_NoValueObject;
      CVSet<int32_t>(*out, kCVOff_Payload, byte);
      return kDS_OK;
    }
    case kelp::VK_STRING: {
      const kelp::VString& text = static_cast<kelp::VStringValue*>(value)->Get();
      if (unicode) {
        if (index < 1 || index > text.GetLength()) {
          // An out-of-range character answers an empty Unicode cell.
          BuildEmptyCV(kCV_Unicode, 0, *out);
          return kDS_IndexOutOfRange;
        }
        kelp::VString character;
        character.AppendUniChar(text.GetUniChar(index - 1));
        kelp::VStringValue one(character);
        return VValueToCV(&one, *out);
      }
      // The non-Unicode path converts the whole value to a cell and indexes it with
      // GetCVIndexedChar.
      ChampVar cell;
      BuildEmptyCV(kCV_Undefined, 0, cell);
      code = VValueToCV(value, cell);
      if (code != kDS_OK) {
        DisposeCV(cell);
        // A failed conversion still leaves an empty string cell in out.
        BuildEmptyCV(kCV_String, 0, *out);
        return code;
      }
      code = GetCVIndexedChar(cell, index, *out, false);
      DisposeCV(cell);
      return code;
    }
    default: return kDS_KindMismatch;
  }
}

EDataSourceError VDBRecord_strata::SetFieldIndexedValue(int16_t field, int32_t index, const ChampVar& cell,
                                                        bool unicode) {
  VValueSingle* value = nullptr;
  EDataSourceError code = FetchValue(field, false, &value);
  if (code != kDS_OK) return code;
  switch (value->GetValueKind()) {
    case kelp::VK_BLOB: {
      auto* blob = static_cast<kelp::VBlob*>(value);
      int16_t number = 0;
      // The cell must convert to a word; only its low 8 bits are stored, e.g. 300 (0x12C) stores
      // 44 (0x2C).
      if (!CVToWord(cell, &number, false)) return kDS_KindMismatch;
      if (index < 1 || kelp::VSize(index) > blob->GetSize()) return kDS_IndexOutOfRange;
      uint8_t byte = uint8_t(number & 0xFF);
      kelp::VError error = blob->PutData(&byte, 1, kelp::VSize(index - 1));
      // Marked once the write is attempted, even if PutData fails.
      Mark(field);
      return error == kelp::VE_OK ? kDS_OK : kDS_NoValueObject;
    }
    case kelp::VK_STRING: {
      auto* text = static_cast<kelp::VStringValue*>(value);
      if (unicode) {
        if (index < 1 || index > text->Get().GetLength()) return kDS_IndexOutOfRange;
        kelp::VString character;
        if (!CVToString(cell, character)) return kDS_KindMismatch;
        // Only the first character of the given text is used; e.g. "abc" at index 2 with "XY"
        // becomes "aXc", and empty text answers kDS_IndexOutOfRange.
        if (character.IsEmpty()) return kDS_IndexOutOfRange;
        kelp::VString changed = text->Get();
        changed.Replace(character.SubString(0, 1), index - 1, 1);
        text->Set(changed);
        Mark(field);
        return kDS_OK;
      }
      ChampVar bytes;
      BuildEmptyCV(kCV_Undefined, 0, bytes);
      code = VValueToCV(value, bytes);
      // The value round-trips through a cell: changed there, then written back, and marked only
      // when every step succeeds.
      if (code == kDS_OK) code = SetCVIndexedChar(bytes, index, cell, false);
      if (code == kDS_OK) code = CVToVValue(bytes, *value);
      DisposeCV(bytes);
      if (code == kDS_OK) Mark(field);
      return code;
    }
    default: return kDS_KindMismatch;
  }
}

EDataSourceError VDBRecord_strata::GetFieldStringLength(int16_t field, int32_t* out, bool unicode) {
  *out = 0;
  VValueSingle* value = nullptr;
  EDataSourceError code = FetchValue(field, false, &value);
  if (code != kDS_OK) return code;
  if (value->GetValueKind() != kelp::VK_STRING) return kDS_KindMismatch;
  // Unicode length is the VString's length; otherwise the length is counted on the converted cell.
  if (unicode) {
    *out = static_cast<kelp::VStringValue*>(value)->Get().GetLength();
    return kDS_OK;
  }
  ChampVar cell;
  BuildEmptyCV(kCV_Undefined, 0, cell);
  code = VValueToCV(value, cell);
  if (code == kDS_OK) code = GetCVCharLength(cell, out, false);
  DisposeCV(cell);
  return code;
}

EDataSourceError VDBRecord_strata::GetFieldBlobSize(int16_t field, size_t* out) {
  *out = 0;
  VValueSingle* value = nullptr;
  EDataSourceError code = FetchValue(field, false, &value);
  if (code != kDS_OK) return code;
  if (value->GetValueKind() != kelp::VK_BLOB) return kDS_KindMismatch;
  *out = static_cast<kelp::VBlob*>(value)->GetSize();
  return kDS_OK;
}

EDataSourceError VDBRecord_strata::SetFieldBlobSize(int16_t field, size_t size, bool fill, char fillByte) {
  VValueSingle* value = nullptr;
  EDataSourceError code = FetchValue(field, false, &value);
  if (code != kDS_OK) return code;
  if (value->GetValueKind() != kelp::VK_BLOB) return kDS_KindMismatch;
  auto* blob = static_cast<kelp::VBlob*>(value);
  size_t oldSize = blob->GetSize();
  // A failed resize answers kDS_Memory; the field is still marked below.
  code = blob->SetSize(size) == kelp::VE_OK ? kDS_OK : kDS_Memory;
  // Only growth with fill writes the new tail, e.g. growing from 4 to 10 bytes writes 6 fill bytes
  // at offset 4.
  if (code == kDS_OK && fill && size > oldSize) {
    std::vector<char> bytes(size - oldSize, fillByte);
    if (blob->PutData(bytes.data(), bytes.size(), oldSize) != kelp::VE_OK) code = kDS_Memory;
  }
  Mark(field);
  return code;
}

EDataSourceError VDBRecord_strata::SetFieldBlobData(int16_t field, const void* data, size_t length) {
  VValueSingle* value = nullptr;
  EDataSourceError code = FetchValue(field, false, &value);
  if (code != kDS_OK) return code;
  if (value->GetValueKind() != kelp::VK_BLOB) return kDS_KindMismatch;
  auto* blob = static_cast<kelp::VBlob*>(value);
  // The blob is resized first, then written from offset 0; a length of 0 skips the write and
  // leaves an empty blob.
  bool written = blob->SetSize(length) == kelp::VE_OK && (length == 0 || blob->PutData(data, length, 0) == kelp::VE_OK);
  code = written ? kDS_OK : kDS_Memory;
  Mark(field);
  return code;
}

bool VDBRecord_strata::ReserveRecordNumber() {
  // Only a new record can reserve a number; false without a record.
  if (!fRecord || !fRecord->IsNew()) return false;
  return fRecord->ReserveRecordNumber() == kelp::VE_OK;
}

void VDBRecord_strata::NullifyAllFields() {
  CStrataTable* table = fRecord ? fRecord->RetainTable() : nullptr;
  if (!table) return;
  std::vector<CStrataField*> fields;
  table->RetainAllFields(fields);
  for (CStrataField* field : fields) {
    fRecord->SetFieldToNullByField(field);
    // Fields are added to the per-cycle set directly rather than through Mark.
    fModifiedInCycle.insert(field->GetNumber());
    // RetainAllFields hands out one reference per field, released here; the table's reference is
    // released after the loop.
    field->Release();
  }
  table->Release();
}

// ------------------------------------------------------------------------------------------------
// VDBRecord_null

VDBRecord* VDBRecord_null::Clone() {
  // No new object is made: the table context's shared default null record, or this record without
  // a context, is answered with one more reference for the caller to release.
  VDBRecord* record = GetTableContext() ? GetTableContext()->GetDefaultNullRecord() : this;
  record->Retain();
  return record;
}

bool VDBRecord_null::FieldKind(int16_t field, uint8_t* kind, int16_t* length) const {
  *kind = kCV_Undefined;
  *length = 0;
  // An invalid field leaves the kind undefined and the length 0.
  if (!IsValidField(field)) return false;
  *kind = FieldValueKind(GetTableContext()->GetTable(), field, length);
  return true;
}

EDataSourceError VDBRecord_null::GetFieldValue(int16_t field, bool, ChampVar* out) {
  uint8_t kind;
  int16_t length;
  if (!FieldKind(field, &kind, &length)) {
    BuildEmptyCV(kCV_Undefined, 0, *out);
    return kDS_NoValue;
  }
  // Integer fields read as empty longints; string fields as empty Unicode cells with their
  // declared length dropped, e.g. an alpha field of length 20 gives length 0.
  if (kind == kCV_Integer) kind = kCV_Longint;
  if (kind == kCV_String) kind = kCV_Unicode, length = 0;
  BuildEmptyCV(kind, length, *out);
  return kDS_OK;
}

EDataSourceError VDBRecord_null::SetFieldValue(int16_t, const ChampVar& value, uint32_t options) {
  // Writes to a null record are ignored and answer success, but a handed-over cell is still
  // disposed, as for a real record.
  DisposeHandedCell(value, options);
  return kDS_OK;
}

EDataSourceError VDBRecord_null::GetFieldVValue(int16_t field, bool oldValue, const VValueSingle** out,
                                                bool* outOwned) {
  *out = nullptr;
  if (outOwned) *outOwned = false;
  ChampVar cell;
  // GetFieldValue builds the cell on every path, so disposing it below is valid either way.
  EDataSourceError code = GetFieldValue(field, oldValue, &cell);
  if (code == kDS_OK) {
    VValueSingle* made = nullptr;
    code = CVToVValue(cell, &made);
    *out = made;
    // The value made from the empty cell is new, so the caller owns it and must delete it when
    // outOwned is true.
    if (outOwned) *outOwned = made != nullptr;
  }
  DisposeCV(cell);
  return code;
}

EDataSourceError VDBRecord_null::SetFieldVValue(int16_t, const VValueSingle* value, uint32_t options) {
  if (options & kHandOver) delete value;
  return kDS_OK;
}

EDataSourceError VDBRecord_null::GetFieldIndexedValue(int16_t field, int32_t, ChampVar* out, bool) {
  BuildEmptyCV(kCV_Undefined, 0, *out);
  uint8_t kind;
  int16_t length;
  if (!FieldKind(field, &kind, &length)) return kDS_NoValue;
  // A null record has no characters or bytes, so every index of a string, text or blob field is
  // out of range; other kinds answer kDS_KindMismatch.
  return kind == kCV_String || kind == kCV_Text || kind == kCV_Blob ? kDS_IndexOutOfRange : kDS_KindMismatch;
}

EDataSourceError VDBRecord_null::GetFieldStringLength(int16_t field, int32_t* out, bool) {
  *out = 0;
  uint8_t kind;
  int16_t length;
  if (!FieldKind(field, &kind, &length)) return kDS_NoValue;
  // String and text fields have length 0.
  return kind == kCV_String || kind == kCV_Text ? kDS_OK : kDS_KindMismatch;
}

EDataSourceError VDBRecord_null::GetFieldBlobSize(int16_t field, size_t* out) {
  *out = 0;
  uint8_t kind;
  int16_t length;
  if (!FieldKind(field, &kind, &length)) return kDS_NoValue;
  // A blob field has size 0.
  return kind == kCV_Blob ? kDS_OK : kDS_KindMismatch;
}
