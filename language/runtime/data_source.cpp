// The contract of data sources: the base behaviour of every operation, the typed reads and writes
// built on GetValue and SetValue, and the sources of bare value cells.
#include "language/runtime/data_source.h"

#include <cstring>
#include <memory>

#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "core/value/array_elements.h"
#include "core/value/champvar_elements.h"
#include "core/value/conversions.h"
#include "core/value/legacy_forms.h"
#include "core/value/values_json.h"
#include "language/runtime/q7_pointer.h"
#include "language/syntax/tokens/formula.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/pigmo/vpicture.h"

namespace {

// A cell of kind with value as its payload.
template <class T>
ChampVar ScalarCell(uint8_t kind, T value) {
  // The payload is written raw at kCVOff_Payload, so T must be the type that the kind stores
  // there; each typed write below pairs the two.
  ChampVar cv;
  BuildEmptyCV(kind, 0, cv);
  CVSet<T>(cv, kCVOff_Payload, value);
  return cv;
}

// The read of a typed accessor: the bound value (borrowed) in cell, or the read's error.
struct Read {
  // Read has no destructor and never disposes cell: GetValue lends the storage's contents, so the
  // cell must not be freed apart from the source.
  ChampVar cell;
  EDataSourceError code;
  explicit Read(VDataSource& source) {
    // The cell starts undefined, so it holds a defined value even when GetValue fails.
    BuildEmptyCV(kCV_Undefined, 0, cell);
    code = source.GetValue(&cell);
  }
};

}  // namespace

// ================================================================================================
// Writes into a storage cell

EDataSourceError VDataSource::StoreInCell(ChampVar& storage, const ChampVar& value, bool mayChangeKind,
                                          uint32_t flags) {
  // A storage of kind 5 or 12 always takes the incoming value's kind, whatever the caller asked.
  if (storage.kind == kCV_Undefined || storage.kind == kCV_AnyNumber) mayChangeKind = true;
  ChampVar incoming;
  copy2cv(value, incoming);
  // The incoming value is a working copy whose mark is cleared, so the value's mark never reaches
  // the storage.
  incoming.refmark = 0;
  // Converting is for a storage whose kind cannot change; one that can takes the value's kind.
  if (mayChangeKind) flags &= ~kDSOption_Convert;
  // For example, a text storage given the longint 17 receives the text "17" in a new cell.
  if ((flags & kDSOption_Convert) && IsAlphaKind(storage.kind) && incoming.kind == kCV_Longint) {
    // A text takes the number's text.
    kelp::VString text;
    text.AppendLong(CVGet<int32_t>(incoming, kCVOff_Payload));
    BuildEmptyCV(kCV_Undefined, 0, incoming);
    VStringToCV(text, incoming);
    // The new text cell belongs to this method, so it is handed over even when the caller's value
    // was not.
    flags |= kDSOption_HandOver;  // the text is ours to give
  }
  uint8_t mark = storage.refmark;
  // Only the hand-over, convert and boolean-number bits are passed to DataSourceSetValue; other
  // flags, such as Touch, are not.
  int32_t conversion = int32_t(flags & (kDSOption_HandOver | kDSOption_Convert | kDSOption_BoolNumbers));
  EDataSourceError code = DataSourceSetValue(storage, incoming, mayChangeKind, conversion);
  // The storage's mark is put back after the store, whatever DataSourceSetValue wrote into it.
  storage.refmark = mark;
  return code;
}

// Used by writes that are refused: a handed-over value's payload would otherwise be left with no
// owner. The copy's mark is cleared before it is disposed.
void VDataSource::DisposeHandedOver(const ChampVar& value, uint32_t flags) {
  if (!(flags & kDSOption_HandOver)) return;
  ChampVar payload;
  copy2cv(value, payload);
  payload.refmark = 0;
  effcv(payload);
}

// ================================================================================================
// The base behaviour

EDataSourceError VDataSource::GetValue(ChampVar* cell) {
  // The base source has no value: the cell is left undefined and the read reports that nothing is
  // held.
  BuildEmptyCV(kCV_Undefined, 0, *cell);
  return kDS_NoValue;
}

// The base source refuses every write, after disposing the value if it was handed over.
EDataSourceError VDataSource::SetValue(const ChampVar& value, uint32_t flags) {
  DisposeHandedOver(value, flags);
  return kDS_NotAssignable;
}

// The kind is found through a full read; a failed read gives undefined, and a declared length is
// reported only for fixed-length strings.
uint8_t VDataSource::GetValueKind(int16_t* declaredLength) {
  if (declaredLength) *declaredLength = 0;
  Read read(*this);
  if (read.code != kDS_OK) return kCV_Undefined;
  if (declaredLength && read.cell.kind == kCV_FixedString)
    *declaredLength = CVGet<int16_t>(read.cell, kCVOff_FixedLength);
  return read.cell.kind;
}

// Clears by writing an empty value of the current kind and declared length, handed over and marked
// with Touch.
EDataSourceError VDataSource::Clear() {
  int16_t length = 0;
  uint8_t kind = GetValueKind(&length);
  ChampVar empty;
  if (kind == kCV_2DArray) {
    Read read(*this);
    // A failed read, or a 2D array with no rows, leaves nothing to clear and succeeds.
    if (read.code != kDS_OK || read.cell.kind != kCV_2DArray || CVArrayCount(read.cell) < 1) return kDS_OK;
    // The emptied array keeps the kind of its first stored row (row 0), and for fixed-length strings
    // that row's declared length.
    ChampVar row;
    bool owns = false;
    if (EDataSourceError code = GetArrayCVElem(read.cell, 0, -1, row, owns, false); code != kDS_OK) return code;
    uint8_t rowKind = row.kind;
    // For a string array, the declared length is the row's element size less one.
    int16_t rowLength = rowKind == kCV_StringArray ? int16_t(StringArrayElementSize(row) - 1) : 0;
    // The row is disposed only when GetArrayCVElem made it for this call.
    if (owns) effcv(row);
    if (EDataSourceError code = New2DArray(empty, rowKind, rowLength); code != kDS_OK) return code;
  } else {
    BuildEmptyCV(kind, length, empty);
  }
  // SetValue of the subclass decides whether the empty value can be stored; the base refuses it.
  return SetValue(empty, kDSOption_HandOver | kDSOption_Touch);
}

// ================================================================================================
// Typed reads: the read's error unchanged for numbers, texts, JSON, value objects and pointers

EDataSourceError VDataSource::GetLong(int32_t* out) {
  *out = 0;
  // Read errors pass through unchanged; a cell that cannot be converted gives a kind mismatch. The
  // source's BoolNumbers option is passed to the conversion.
  Read read(*this);
  if (read.code != kDS_OK) return read.code;
  return CVToLong(read.cell, out, (fOptions & kDSOption_BoolNumbers) != 0) ? kDS_OK : kDS_KindMismatch;
}

// Follows GetLong with a 64-bit result.
EDataSourceError VDataSource::GetLong8(int64_t* out) {
  *out = 0;
  Read read(*this);
  if (read.code != kDS_OK) return read.code;
  return CVToLong8(read.cell, out, (fOptions & kDSOption_BoolNumbers) != 0) ? kDS_OK : kDS_KindMismatch;
}

// Reads a long and keeps its low 16 bits: 40000 is 0x9C40, which reads as -25536. GetLong's error
// is returned with it.
EDataSourceError VDataSource::GetWord(int16_t* out) {
  int32_t value = 0;
  EDataSourceError code = GetLong(&value);
  *out = int16_t(uint16_t(uint32_t(value) & 0xFFFF));
  return code;
}

// On a failed conversion the output is reset, so it is always 0.0 after any failure.
EDataSourceError VDataSource::GetReal(double* out) {
  *out = 0.0;
  Read read(*this);
  if (read.code != kDS_OK) return read.code;
  if (CVToReal(read.cell, out, (fOptions & kDSOption_BoolNumbers) != 0)) return kDS_OK;
  *out = 0.0;
  return kDS_KindMismatch;
}

// Follows GetReal, with false as the value after any failure.
EDataSourceError VDataSource::GetBool(bool* out) {
  *out = false;
  Read read(*this);
  if (read.code != kDS_OK) return read.code;
  if (CVToBool(read.cell, out, (fOptions & kDSOption_BoolNumbers) != 0)) return kDS_OK;
  *out = false;
  return kDS_KindMismatch;
}

// The text is cleared first, so any failure leaves it empty.
EDataSourceError VDataSource::GetString(kelp::VString& out) {
  out.Clear();
  Read read(*this);
  if (read.code != kDS_OK) return read.code;
  return CVToString(read.cell, out) ? kDS_OK : kDS_KindMismatch;
}

// The unicode flag is passed to GetCVCharLength, which also supplies the returned code.
EDataSourceError VDataSource::GetStringLength(int32_t* length, bool unicode) {
  *length = 0;
  Read read(*this);
  if (read.code != kDS_OK) return read.code;
  return GetCVCharLength(read.cell, length, unicode);
}

// The JSON conversion uses the source's options converted by ConvertSVOOptions; any failure leaves
// the default JSON value.
EDataSourceError VDataSource::GetJSONValue(kelp::VJSONValue& out) {
  Read read(*this);
  EDataSourceError code = read.code;
  if (code == kDS_OK) code = CVToVJSONValue(read.cell, out, ConvertSVOOptions(int32_t(fOptions)));
  if (code != kDS_OK) out = kelp::VJSONValue();
  return code;
}

// In this base form, owned stays true, so the caller must delete the value it gets; CVToVValue's
// code is returned even when it did set a value.
EDataSourceError VDataSource::GetVValueVolatile(const kelp::VValueSingle** out, bool* owned) {
  *out = nullptr;
  *owned = true;
  Read read(*this);
  if (read.code != kDS_OK) return read.code;
  kelp::VValueSingle* value = nullptr;
  EDataSourceError code = CVToVValue(read.cell, &value);
  *out = value;
  return code;
}

// Always gives the caller a value it owns: an owned value is deleted on failure, a null value is
// reported as kDS_NoValueObject, and a borrowed value is cloned.
EDataSourceError VDataSource::GetVValue(const kelp::VValueSingle** out) {
  bool owned = true;
  EDataSourceError code = GetVValueVolatile(out, &owned);
  if (code != kDS_OK) {
    if (owned) delete *out;
    *out = nullptr;
    return code;
  }
  if (!*out) return kDS_NoValueObject;
  if (!owned) {
    *out = static_cast<const kelp::VValueSingle*>((*out)->Clone());
    if (!*out) return kDS_Memory;
  }
  return kDS_OK;
}

// ================================================================================================
// Typed reads: -2 for every failure of dates, times, pictures and BLOBs

EDataSourceError VDataSource::GetDate(datum* out) {
  *out = datum{0, 0, 0};
  // Only a cell of kind date is accepted, with no conversion; every failure, read errors included,
  // is reported as a kind mismatch.
  Read read(*this);
  if (read.code != kDS_OK || read.cell.kind != kCV_Date) return kDS_KindMismatch;
  *out = CVGet<datum>(read.cell, kCVOff_Payload);
  return kDS_OK;
}

// The date is set as a UTC date with no time of day; on failure the time is set to null.
EDataSourceError VDataSource::GetVTime(kelp::VTime& out) {
  datum date{0, 0, 0};
  if (GetDate(&date) != kDS_OK) {
    out.SetNull(true);
    return kDS_KindMismatch;
  }
  out.FromUTCTime(date.year, date.month, date.day);
  return kDS_OK;
}

// Only a cell of kind time is accepted; its payload is the number of seconds.
EDataSourceError VDataSource::GetTime(int32_t* seconds) {
  *seconds = 0;
  Read read(*this);
  if (read.code != kDS_OK || read.cell.kind != kCV_Time) return kDS_KindMismatch;
  *seconds = CVGet<int32_t>(read.cell, kCVOff_Payload);
  return kDS_OK;
}

// The bool argument is not used. A picture cell with no picture succeeds with a null handle.
EDataSourceError VDataSource::GetPicHandle(Picture*** out, bool) {
  *out = nullptr;
  Read read(*this);
  if (read.code != kDS_OK || read.cell.kind != kCV_Picture) return kDS_KindMismatch;
  if (!CVPicture(read.cell)) return kDS_OK;
  // The conversion makes a new handle in a cell of our own; the storage keeps its picture.
  ChampVar legacy = read.cell;
  bool changed = false;
  // Conversion errors are returned as they stand.
  if (int32_t code = ConvertVPictureToPicHandle(legacy, false, &changed); code != 0) return code;
  *out = reinterpret_cast<Picture**>(CVGet<char**>(legacy, 6));
  return kDS_OK;
}

// The picture is copied into out; a picture cell holding none gives an empty picture.
EDataSourceError VDataSource::GetVPicture(kelp::VPicture& out) {
  Read read(*this);
  if (read.code != kDS_OK || read.cell.kind != kCV_Picture) return kDS_KindMismatch;
  out = CVPicture(read.cell) ? *CVPicture(read.cell) : kelp::VPicture();
  return kDS_OK;
}

// A BLOB with no handle has size 0.
EDataSourceError VDataSource::GetBlobSize(uint64_t* size) {
  *size = 0;
  Read read(*this);
  if (read.code != kDS_OK || read.cell.kind != kCV_Blob) return kDS_KindMismatch;
  char** handle = CVGet<char**>(read.cell, kCVOff_BlobHandle);
  *size = handle ? uint64_t(gethsize(handle)) : 0;
  return kDS_OK;
}

// The caller gets a new handle copied by handletohandle and owns it; a BLOB with no handle
// succeeds with null.
EDataSourceError VDataSource::GetBlob(char*** out) {
  *out = nullptr;
  Read read(*this);
  if (read.code != kDS_OK || read.cell.kind != kCV_Blob) return kDS_KindMismatch;
  char** handle = CVGet<char**>(read.cell, kCVOff_BlobHandle);
  if (!handle) return kDS_OK;
  return handletohandle(handle, out) == 0 ? kDS_OK : (*out = nullptr, kDS_Memory);
}

// The buffer is resized to the BLOB's size and filled with a copy of its bytes; any failure leaves
// the buffer cleared.
EDataSourceError VDataSource::GetBlob(kelp::VMemoryBuffer& out) {
  Read read(*this);
  if (read.code != kDS_OK || read.cell.kind != kCV_Blob) {
    out.Clear();
    return kDS_KindMismatch;
  }
  char** handle = CVGet<char**>(read.cell, kCVOff_BlobHandle);
  kelp::VSize size = handle ? kelp::VSize(gethsize(handle)) : 0;
  if (!out.SetDataSize(size)) {
    out.Clear();
    return kDS_Memory;
  }
  if (size > 0) std::memcpy(out.GetDataPtr(), *handle, size_t(size));
  return kDS_OK;
}

// ================================================================================================
// Pointers, objects and collections

EDataSourceError VDataSource::GetPointer(kelp::VRefPtr<VQ7Pointer>& out) {
  // Both pointer kinds are accepted; Adopt takes over the reference that CVToPointer returns
  // without adding another.
  out = nullptr;
  Read read(*this);
  if (read.code != kDS_OK) return read.code;
  if (read.cell.kind != kCV_Pointer && read.cell.kind != kCV_LegacyPointer) return kDS_KindMismatch;
  kelp::IRefCountable* pointer = nullptr;
  CVToPointer(read.cell, &pointer);
  out = kelp::VRefPtr<VQ7Pointer>::Adopt(static_cast<VQ7Pointer*>(pointer));
  return kDS_OK;
}

EDataSourceError VDataSource::SetPointer(VQ7Pointer* pointer) {
  // Hand-over is removed from the options, so the pointer is not handed over and the caller keeps
  // its reference.
  return SetValue(ScalarCell<kelp::IRefCountable*>(kCV_Pointer, pointer), fOptions & ~kDSOption_HandOver);
}

namespace {

// The counted object a value of kind holds, retained for the caller (null when it holds none).
template <class T>
EDataSourceError RetainHeld(VDataSource& source, uint8_t kind, T** out) {
  *out = nullptr;
  // The kind must match exactly. The held object is retained for the caller, who must release it;
  // a cell holding none succeeds with null.
  Read read(source);
  if (read.code != kDS_OK) return read.code;
  if (read.cell.kind != kind) return kDS_KindMismatch;
  *out = CVGet<T*>(read.cell, kCVOff_Payload);
  if (*out) (*out)->Retain();
  return kDS_OK;
}

}  // namespace

EDataSourceError VDataSource::RetainJSONObject(kelp::VJSONObject** out) { return RetainHeld(*this, kCV_Object, out); }

EDataSourceError VDataSource::SetJSONObject(kelp::VJSONObject* object) {
  // As with SetPointer, the object is not handed over.
  return SetValue(ScalarCell<kelp::VJSONObject*>(kCV_Object, object), fOptions & ~kDSOption_HandOver);
}

EDataSourceError VDataSource::RetainJSONArray(kelp::VJSONArray** out) { return RetainHeld(*this, kCV_Collection, out); }

EDataSourceError VDataSource::SetJSONArray(kelp::VJSONArray* array) {
  return SetValue(ScalarCell<kelp::VJSONArray*>(kCV_Collection, array), fOptions & ~kDSOption_HandOver);
}

// ================================================================================================
// Typed writes: a cell of the kind, handed over with the options

EDataSourceError VDataSource::SetLong(int32_t value) {
  // Each typed write builds a new cell, so it is always handed over, together with the source's
  // own options.
  return SetValue(ScalarCell<int32_t>(kCV_Longint, value), fOptions | kDSOption_HandOver);
}

EDataSourceError VDataSource::SetLong8(int64_t value) {
  return SetValue(ScalarCell<int64_t>(kCV_Long8, value), fOptions | kDSOption_HandOver);
}

EDataSourceError VDataSource::SetWord(int16_t value) {
  return SetValue(ScalarCell<int16_t>(kCV_Integer, value), fOptions | kDSOption_HandOver);
}

EDataSourceError VDataSource::SetReal(double value) {
  return SetValue(ScalarCell<double>(kCV_Real, value), fOptions | kDSOption_HandOver);
}

EDataSourceError VDataSource::SetBool(bool value) {
  // A boolean is stored as the byte 1 or 0.
  return SetValue(ScalarCell<uint8_t>(kCV_Boolean, value ? 1 : 0), fOptions | kDSOption_HandOver);
}

EDataSourceError VDataSource::SetDate(const datum& value) {
  return SetValue(ScalarCell<datum>(kCV_Date, value), fOptions | kDSOption_HandOver);
}

// Only the date part of the time is kept: the time-of-day fields are read and dropped.
EDataSourceError VDataSource::SetVTime(const kelp::VTime& value) {
  kelp::sLONG year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  value.GetUTCTime(year, month, day, hour, minute, second, millisecond);
  return SetDate(datum{int16_t(day), int16_t(month), int16_t(year)});
}

EDataSourceError VDataSource::SetTime(int32_t seconds) {
  return SetValue(ScalarCell<int32_t>(kCV_Time, seconds), fOptions | kDSOption_HandOver);
}

EDataSourceError VDataSource::SetString(const kelp::VString& value) {
  ChampVar cv;
  BuildEmptyCV(kCV_Undefined, 0, cv);
  // VStringToCV chooses the text kind of the new cell.
  VStringToCV(value, cv);
  return SetValue(cv, fOptions | kDSOption_HandOver);
}

// Builds a picture cell in the handle form, with the size at offset 2 and the handle at offset 6,
// then converts it to a picture object before the write; a conversion error is returned without
// writing.
EDataSourceError VDataSource::SetPicHandle(Picture** handle, bool flag) {
  ChampVar cv;
  BuildEmptyCV(kCV_Picture, 0, cv);
  char** bytes = reinterpret_cast<char**>(handle);
  CVSet<int32_t>(cv, 2, bytes ? int32_t(gethsize(bytes)) : 0);
  CVSet<char**>(cv, 6, bytes);
  bool changed = false;
  if (int32_t code = ConvertPicHandleToVPicture(cv, flag, false, false, &changed); code != 0) return code;
  return SetValue(cv, fOptions | kDSOption_HandOver);
}

EDataSourceError VDataSource::SetVPicture(const kelp::VPicture& picture) {
  ChampVar cv;
  BuildEmptyCV(kCV_Picture, 0, cv);
  // The picture is copied into a new object that the cell hands over.
  CVSet<kelp::VPicture*>(cv, kCVOff_Payload, new kelp::VPicture(picture));
  return SetValue(cv, fOptions | kDSOption_HandOver);
}

EDataSourceError VDataSource::SetEmptyVPicture() { return SetVPicture(kelp::VPicture()); }

EDataSourceError VDataSource::SetBlob(char** handle) {
  ChampVar cv;
  BuildEmptyCV(kCV_Blob, 0, cv);
  // A null handle gives a BLOB of size 0.
  int64_t size = handle ? gethsize(handle) : 0;
  CVSet<int32_t>(cv, kCVOff_BlobSize, int32_t(size));
  CVSet<char**>(cv, kCVOff_BlobHandle, handle);
  return SetValue(cv, fOptions | kDSOption_HandOver);
}

EDataSourceError VDataSource::SetBlobData(const void* bytes, uint64_t size) {
  // The size is stored in 32 bits, so anything above INT32_MAX is refused.
  if (size > uint64_t(INT32_MAX)) return kDS_Memory;
  // An empty BLOB is stored with a null handle, with no allocation.
  if (size == 0) return SetBlob(nullptr);
  char** handle = nouvhandle(int64_t(size));
  if (!handle) return kDS_Memory;
  std::memcpy(*handle, bytes, size_t(size));
  return SetBlob(handle);
}

EDataSourceError VDataSource::SetBlobSize(uint64_t size, bool fill, char fillByte) {
  if (size > uint64_t(INT32_MAX)) return kDS_Memory;
  Read read(*this);
  // The current value must be a BLOB; read errors are returned as they stand.
  if (read.code != kDS_OK) return read.code;
  if (read.cell.kind != kCV_Blob) return kDS_KindMismatch;
  // Resized in a copy: the storage's handle must not move under it.
  ChampVar blob;
  BuildEmptyCV(kCV_Undefined, 0, blob);
  if (!copycv(read.cell, blob)) return kDS_Memory;
  // On failure the copy is disposed and the resize's code is returned; on success the resized copy
  // is handed over.
  if (int32_t code = ::SetBlobSize(blob, int32_t(size), fill, uint8_t(fillByte)); code != 0) {
    effcv(blob);
    return code;
  }
  return SetValue(blob, fOptions | kDSOption_HandOver);
}

EDataSourceError VDataSource::SetVValue(const kelp::VValueSingle* value, uint32_t flags) {
  // A null value succeeds with no write.
  if (!value) return kDS_OK;
  ChampVar cv;
  BuildEmptyCV(kCV_Undefined, 0, cv);
  EDataSourceError code = VValueToCV(value, cv);
  if (code == kDS_OK) code = SetValue(cv, flags | kDSOption_HandOver);
  // The value is deleted only when the caller handed it over, whether or not the write succeeded.
  if (flags & kDSOption_HandOver) delete value;
  return code;
}

EDataSourceError VDataSource::SetJSONValue(const kelp::VJSONValue& json, uint8_t kind) {
  ChampVar cell;
  // For kind 12, the target keeps the storage's current kind and declared length.
  if (kind == kCV_AnyNumber) {
    Read read(*this);
    uint8_t chosen = read.cell.kind;
    int16_t length = chosen == kCV_FixedString ? CVGet<int16_t>(read.cell, kCVOff_FixedLength) : 0;
    // With no value held, or a value of kind 12, the kind follows the JSON type: true or false
    // gives a boolean, a number gives a real, and any type not listed gives Unicode text.
    if (read.code == kDS_NoValue || (read.code == kDS_OK && read.cell.kind == kCV_AnyNumber)) {
      length = 0;
      switch (json.GetType()) {
        case kelp::JSON_null: chosen = kCV_Null; break;
        case kelp::JSON_true:
        case kelp::JSON_false: chosen = kCV_Boolean; break;
        case kelp::JSON_number: chosen = kCV_Real; break;
        case kelp::JSON_object: chosen = kCV_Object; break;
        case kelp::JSON_array: chosen = kCV_Collection; break;
        case kelp::JSON_undefined: chosen = kCV_Undefined; break;
        case kelp::JSON_date: chosen = kCV_Date; break;
        default: chosen = kCV_Unicode; break;
      }
    } else if (read.code != kDS_OK) {
      // Read errors other than having no value end the write.
      return read.code;
    }
    BuildEmptyCV(chosen, length, cell);
  } else if (CanChangeKind()) {
    // When the kind may change, the requested kind is used; a fixed-length string is declared with
    // 255 characters.
    BuildEmptyCV(kind, kind == kCV_FixedString ? 255 : 0, cell);
  } else {
    Read read(*this);
    if (read.code != kDS_OK) return read.code;
    uint8_t current = read.cell.kind;
    // A fixed kind accepts the requested kind only if it is the same, or both are text, or both
    // are numeric: a real storage can take a longint.
    bool compatible = current == kind || (IsAlphaKind(current) && IsAlphaKind(kind)) ||
                      (IsNumericalKind(current) && IsNumericalKind(kind));
    if (!compatible) return kDS_KindMismatch;
    int16_t length = 0;
    if (kind == kCV_FixedString)
      length = current == kCV_FixedString ? CVGet<int16_t>(read.cell, kCVOff_FixedLength) : 255;
    BuildEmptyCV(kind, length, cell);
  }
  bool replaced = false;
  // The conversion uses the source's options; on failure the new cell is disposed.
  EDataSourceError code = VJSONValueToCV(json, cell, ConvertSVOOptions(int32_t(fOptions)), replaced);
  if (code != kDS_OK) {
    effcv(cell);
    return code;
  }
  // The cell is written with only the hand-over flag, not with the source's options.
  return SetValue(cell, kDSOption_HandOver);
}

// ================================================================================================
// Texts in the application's script

EDataSourceError VDataSource::GetMacPString(unsigned char* out, uint64_t size) {
  // The length byte is zeroed first, so any failure leaves an empty Pascal string. The size is
  // capped at 256, one length byte plus 255 characters.
  if (size > 0) out[0] = 0;
  kelp::VString text;
  EDataSourceError code = GetString(text);
  if (code == kDS_OK && size > 0) VStringToMacPString(text, out, kelp::sLONG(size > 256 ? 256 : size));
  return code;
}

EDataSourceError VDataSource::SetMacPString(const unsigned char* pstring) {
  ChampVar cv;
  BuildEmptyCV(kCV_FixedString, 255, cv);
  // The length byte and pstring[0] characters are copied 2 bytes into the payload of a fixed
  // string declared with 255 characters, so pstring[0] + 1 bytes must be readable.
  std::memcpy(CVPayload(cv) + 2, pstring, size_t(pstring[0]) + 1);
  return SetValue(cv, fOptions | kDSOption_HandOver);
}

EDataSourceError VDataSource::SetMacString(const void* bytes, uint64_t length) {
  // Up to 255 bytes fit a fixed string; this cell is written with the source's options alone.
  if (length <= 255) {
    ChampVar cv;
    BuildEmptyCV(kCV_FixedString, 255, cv);
    uint8_t* string = reinterpret_cast<uint8_t*>(CVPayload(cv)) + 2;
    string[0] = uint8_t(length);
    if (length > 0) std::memcpy(string + 1, bytes, size_t(length));
    return SetValue(cv, fOptions);
  }
  // Longer texts are copied into a new handle, which SetMacTextHandle takes over.
  if (length > uint64_t(INT32_MAX)) return kDS_Memory;
  char** handle = nouvhandle(int64_t(length));
  if (!handle) return kDS_Memory;
  std::memcpy(*handle, bytes, size_t(length));
  return SetMacTextHandle(handle);
}

EDataSourceError VDataSource::SetMacTextHandle(char** text) {
  ChampVar cv;
  BuildEmptyCV(kCV_Text, 0, cv);
  // The handle becomes the record of a new text cell, which the write hands over.
  ccrecord record{};
  ccrecord_FromHandle(text, record);
  CVSet<ccrecord>(cv, kCVOff_Payload, record);
  return SetValue(cv, fOptions | kDSOption_HandOver);
}

EDataSourceError VDataSource::GetMacTextHandle(char*** out) {
  *out = nullptr;
  Read read(*this);
  if (read.code != kDS_OK) return read.code;
  // Only text kinds are read; a failed conversion to a handle is reported as a memory error.
  if (!IsAlphaKind(read.cell.kind)) return kDS_KindMismatch;
  return CVToMacTextHandle(read.cell, out) ? kDS_OK : kDS_Memory;
}

// ================================================================================================
// Bare value and constant sources

namespace {

// Lends the caller's cell (kind 5 and -1 without one).
EDataSourceError LendCell(const ChampVar* storage, ChampVar* cell) {
  // Without a storage cell, the read gives an undefined value and reports that nothing is held.
  if (!storage) {
    BuildEmptyCV(kCV_Undefined, 0, *cell);
    return kDS_NoValue;
  }
  // The cell is lent with its mark cleared; the caller must not dispose it.
  copy2cv(*storage, *cell);
  cell->refmark = 0;
  return kDS_OK;
}

}  // namespace

EDataSourceError VDataSource_value::GetValue(ChampVar* cell) { return LendCell(fCell, cell); }

EDataSourceError VDataSource_value::SetValue(const ChampVar& value, uint32_t flags) {
  // Without a cell, the base refuses the write and disposes a handed-over value.
  if (!fCell) return VDataSource::SetValue(value, flags);
  // The storage's kind may change under the same rule as CanChangeKind.
  return StoreInCell(*fCell, value, CanChangeKind(), flags);
}

// The kind is read from the cell directly, without a read.
uint8_t VDataSource_value::GetValueKind(int16_t* declaredLength) {
  if (declaredLength) *declaredLength = 0;
  if (!fCell) return kCV_Undefined;
  if (declaredLength && fCell->kind == kCV_FixedString) *declaredLength = CVGet<int16_t>(*fCell, kCVOff_FixedLength);
  return fCell->kind;
}

bool VDataSource_value::CanChangeKind() {
  // Matches StoreInCell's rule: a missing cell, or a cell of kind 5 or 12, may always change kind.
  return fMayChangeKind || !fCell || fCell->kind == kCV_Undefined || fCell->kind == kCV_AnyNumber;
}

namespace {

// A formula holding the cell's current value as a constant.
calcrec** ConstantFormula(const ChampVar* cell) {
  // A null cell, or a constant the builder cannot take, gives no formula.
  if (!cell) return nullptr;
  VQ7FormulaBuilder builder;
  return builder.PutConstant(*cell) ? builder.Create() : nullptr;
}

}  // namespace

// The formula holds the cell's value as it is at the time of the call.
calcrec** VDataSource_value::CreateFormula() { return ConstantFormula(fCell); }

EDataSourceError VDataSource_const_value::GetValue(ChampVar* cell) { return LendCell(fCell, cell); }

// A constant source refuses every write, disposing a handed-over value as the base does.
EDataSourceError VDataSource_const_value::SetValue(const ChampVar& value, uint32_t flags) {
  DisposeHandedOver(value, flags);
  return kDS_NotAssignable;
}

// Shares the constant formula of the value source.
calcrec** VDataSource_const_value::CreateFormula() { return ConstantFormula(fCell); }
