// The data sources of values, and the typed access every source shares.
#include "data/data_source.h"

#include <cstring>

#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "core/value/array_elements.h"
#include "core/value/conversions.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vstring.h"
#include "platform/pigmo/vpicture.h"

namespace {

// Builds an empty value of kind and writes value at the payload offset. T must match the payload
// layout that kind uses.
template <class T>
void BuildScalar(ChampVar& cv, uint8_t kind, T value) {
  BuildEmptyCV(kind, 0, cv);
  CVSet<T>(cv, kCVOff_Payload, value);
}

// The built value goes to the virtual SetValue, which takes it over whatever the result.
template <class T>
EDataSourceError SetScalar(VDataSource& source, uint8_t kind, T value) {
  ChampVar cv;
  BuildScalar<T>(cv, kind, value);
  return source.SetValue(cv);
}

}  // namespace

// Reads a full deep copy only to learn its kind, then frees it. A failed read reports
// kCV_Undefined, the same as an empty source.
uint8_t VDataSource::GetValueKind() {
  ChampVar value;
  BuildEmptyCV(kCV_Undefined, 0, value);
  if (GetValue(value) != kDS_OK) return kCV_Undefined;
  uint8_t kind = value.kind;
  effcv(value);
  return kind;
}

// When the kind already matches, the bytes are moved into out with memcpy and value is not freed,
// because out now owns its contents. Conversion happens only with the kCVAdjust_Convert bit. The
// Move bit is masked off so value stays intact for the effcv at 219. For example, reading a
// longint as a real without the convert bit answers -2 with out freed.
EDataSourceError VDataSource::GetAs(uint8_t kind, ChampVar& out) {
  BuildEmptyCV(kCV_Undefined, 0, out);
  ChampVar value;
  BuildEmptyCV(kCV_Undefined, 0, value);
  EDataSourceError code = GetValue(value);
  if (code != kDS_OK) return code;
  if (value.kind == kind) {
    std::memcpy(&out, &value, sizeof(ChampVar));
    return kDS_OK;
  }
  if (value.kind == kCV_Undefined) return kDS_NoValue;
  bool converted = (fOptions & kCVAdjust_Convert) != 0 &&
                   copycv_adjustetype_uninitialized(value, out, kind, 0, fOptions & ~kCVAdjust_Move);
  effcv(value);
  if (converted) return kDS_OK;
  effcv(out);
  return kDS_KindMismatch;
}

// A target that is undefined or kCV_AnyNumber always takes the written kind. A text target of
// fixed kind given a longint stores the number's decimal text, so 42 becomes "42". The refmark is
// saved and restored so the assignment cannot change the target's mark. value is reset because the
// Move option took its contents.
EDataSourceError VDataSource::StoreInto(ChampVar& target, ChampVar& value, bool mayChangeKind) {
  if (target.kind == kCV_Undefined || target.kind == kCV_AnyNumber) mayChangeKind = true;
  if (!mayChangeKind && IsAlphaKind(target.kind) && value.kind == kCV_Longint) {
    // A text takes the number's text.
    kelp::VString text;
    text.AppendLong(CVGet<int32_t>(value, kCVOff_Payload));
    effcv(value);
    VStringToCV(text, value);
  }
  uint8_t mark = target.refmark;
  EDataSourceError code = DataSourceSetValue(target, value, mayChangeKind, fOptions | kCVAdjust_Move);
  target.refmark = mark;
  BuildEmptyCV(kCV_Undefined, 0, value);
  return code;
}

// Each getter reads through GetAs into a temporary and fills out only on success, so out keeps its
// old value on any error. GetBool counts any nonzero payload byte as true.
#define Q7_TYPED_GETTER(Name, Type, Kind, Read)       \
  EDataSourceError VDataSource::Name(Type& out) {     \
    ChampVar value;                                   \
    EDataSourceError code = GetAs(Kind, value);       \
    if (code == kDS_OK) out = Read;                   \
    effcv(value);                                     \
    return code;                                      \
  }
Q7_TYPED_GETTER(GetLong, int32_t, kCV_Longint, CVGet<int32_t>(value, kCVOff_Payload))
Q7_TYPED_GETTER(GetReal, double, kCV_Real, CVGet<double>(value, kCVOff_Payload))
Q7_TYPED_GETTER(GetBool, bool, kCV_Boolean, CVGet<uint8_t>(value, kCVOff_Payload) != 0)
Q7_TYPED_GETTER(GetDate, datum, kCV_Date, CVGet<datum>(value, kCVOff_Payload))
Q7_TYPED_GETTER(GetTime, int32_t, kCV_Time, CVGet<int32_t>(value, kCVOff_Payload))
#undef Q7_TYPED_GETTER

EDataSourceError VDataSource::GetString(kelp::VString& out) {
  ChampVar value;
  EDataSourceError code = GetAs(kCV_Unicode, value);
  // A Unicode value that CVToString cannot turn into a VString answers -2.
  if (code == kDS_OK && !CVToString(value, out)) code = kDS_KindMismatch;
  effcv(value);
  return code;
}

EDataSourceError VDataSource::SetLong(int32_t value) { return SetScalar<int32_t>(*this, kCV_Longint, value); }

EDataSourceError VDataSource::SetLong8(int64_t value) { return SetScalar<int64_t>(*this, kCV_Long8, value); }

EDataSourceError VDataSource::SetReal(double value) { return SetScalar<double>(*this, kCV_Real, value); }

// The boolean is stored as a single byte, 1 or 0.
EDataSourceError VDataSource::SetBool(bool value) { return SetScalar<uint8_t>(*this, kCV_Boolean, value ? 1 : 0); }

EDataSourceError VDataSource::SetDate(const datum& value) { return SetScalar<datum>(*this, kCV_Date, value); }

EDataSourceError VDataSource::SetTime(int32_t seconds) { return SetScalar<int32_t>(*this, kCV_Time, seconds); }

EDataSourceError VDataSource::SetString(const kelp::VString& value) {
  ChampVar cv;
  BuildEmptyCV(kCV_Undefined, 0, cv);
  VStringToCV(value, cv);
  return SetValue(cv);
}

// The value as text of an alphanumeric kind: one of those kinds as it is, anything else converted
// to Unicode text.
EDataSourceError VDataSource::GetText(ChampVar& out) {
  // Alphanumeric kinds are moved out unchanged, keeping their own text kind. Any other value is
  // freed and the source is read a second time through GetAs. That second read needs the convert
  // option, or it answers -2.
  BuildEmptyCV(kCV_Undefined, 0, out);
  ChampVar value;
  EDataSourceError code = GetValue(value);
  if (code != kDS_OK) return code;
  if (IsAlphaKind(value.kind)) {
    std::memcpy(&out, &value, sizeof(ChampVar));
    return kDS_OK;
  }
  effcv(value);
  return GetAs(kCV_Unicode, out);
}

// out[0] is zeroed first so every failure leaves an empty length-prefixed string. With size 0 or
// less nothing is written at all.
EDataSourceError VDataSource::GetMacPString(unsigned char* out, int32_t size) {
  if (size > 0) out[0] = 0;
  ChampVar value;
  EDataSourceError code = GetText(value);
  if (code == kDS_OK && size > 0) CVToMacPString(value, out, size, true);
  effcv(value);
  return code;
}

// The first byte is the length, and the characters follow it.
EDataSourceError VDataSource::SetMacPString(const unsigned char* pstring) {
  return SetMacString(reinterpret_cast<const char*>(pstring + 1), pstring[0]);
}

// *out stays null on any failure. A text that cannot become a handle is reported as a memory
// error.
EDataSourceError VDataSource::GetMacTextHandle(char*** out) {
  *out = nullptr;
  ChampVar value;
  EDataSourceError code = GetText(value);
  if (code == kDS_OK && !CVToMacTextHandle(value, out)) code = kDS_Memory;
  effcv(value);
  return code;
}

EDataSourceError VDataSource::SetMacTextHandle(char** text) {
  // The handle is freed after its bytes are copied, whether or not the store succeeds. A null
  // handle stores an empty text.
  EDataSourceError code = text ? SetMacString(*text, gethsize(text)) : SetMacString(nullptr, 0);
  effhandle(text);
  return code;
}

EDataSourceError VDataSource::SetMacString(const char* bytes, int64_t size) {
  kelp::VString text;
  // A size of 0 or less stores an empty string without touching bytes.
  if (size > 0 && !MacStringToVString(bytes, size, text)) return kDS_Memory;
  return SetString(text);
}

EDataSourceError VDataSource::GetBlob(kelp::VMemoryBuffer& out) {
  ChampVar value;
  EDataSourceError code = GetAs(kCV_Blob, value);
  if (code == kDS_OK) {
    int32_t size = CVGet<int32_t>(value, kCVOff_BlobSize);
    char** handle = CVGet<char**>(value, kCVOff_BlobHandle);
    // A BLOB without a handle gives an empty buffer whatever its recorded size. Bytes are copied
    // only when the size is positive.
    if (!out.SetDataSize(handle ? kelp::VSize(size) : 0)) code = kDS_Memory;
    else if (handle && size > 0) std::memcpy(out.GetDataPtr(), *handle, size_t(size));
  }
  effcv(value);
  return code;
}

EDataSourceError VDataSource::GetBlob(char*** out) {
  *out = nullptr;
  ChampVar value;
  EDataSourceError code = GetAs(kCV_Blob, value);
  if (code == kDS_OK) {
    // The read is already a copy: its handle goes to the caller.
    *out = CVGet<char**>(value, kCVOff_BlobHandle);
    BuildEmptyCV(kCV_Undefined, 0, value);
  }
  effcv(value);
  return code;
}

EDataSourceError VDataSource::SetBlob(char** handle) {
  ChampVar cv;
  BuildEmptyCV(kCV_Blob, 0, cv);
  CVSet<int32_t>(cv, kCVOff_BlobSize, int32_t(gethsize(handle)));
  // An empty handle is freed here and a null handle is stored, so an empty BLOB never carries a
  // handle.
  CVSet<char**>(cv, kCVOff_BlobHandle, gethsize(handle) > 0 ? handle : nullptr);
  if (gethsize(handle) == 0) effhandle(handle);
  return SetValue(cv);
}

EDataSourceError VDataSource::SetBlobData(const void* bytes, int64_t size) {
  // The size is checked before allocating because the BLOB records it as an int32_t. A size of
  // 2^31 answers -3 with nothing allocated, and a size of 0 stores an empty BLOB.
  if (size < 0 || size > INT32_MAX) return kDS_Memory;
  char** handle = nullptr;
  if (size > 0) {
    handle = nouvhandle(size);
    if (!handle) return kDS_Memory;
    std::memcpy(*handle, bytes, size_t(size));
  }
  return SetBlob(handle);
}

EDataSourceError VDataSource::GetVPicture(kelp::VPicture& out) {
  ChampVar value;
  EDataSourceError code = GetAs(kCV_Picture, value);
  // out is reset to an empty picture when the read fails or the value carries no picture object.
  out = code == kDS_OK && CVPicture(value) ? *CVPicture(value) : kelp::VPicture();
  effcv(value);
  return code;
}

EDataSourceError VDataSource::SetVPicture(const kelp::VPicture& picture) {
  ChampVar cv;
  BuildEmptyCV(kCV_Picture, 0, cv);
  // The value owns this heap copy once SetValue takes it over.
  CVSet<kelp::VPicture*>(cv, kCVOff_Payload, new kelp::VPicture(picture));
  return SetValue(cv);
}

EDataSourceError VDataSource::SetEmptyVPicture() { return SetVPicture(kelp::VPicture()); }

EDataSourceError VDataSource::GetPointer(kelp::IRefCountable** out) {
  ChampVar value;
  EDataSourceError code = GetValue(value);
  // When the value cannot become a pointer, an undefined value answers -4 and any other kind
  // answers -2.
  if (code == kDS_OK && !CVToPointer(value, out)) code = value.kind == kCV_Undefined ? kDS_NoValue : kDS_KindMismatch;
  effcv(value);
  return code;
}

EDataSourceError VDataSource::SetPointer(kelp::IRefCountable* pointer) {
  ChampVar cv;
  BuildEmptyCV(kCV_Pointer, 0, cv);
  // The stored value takes its own reference, so the caller keeps the one it passed in.
  if (pointer) pointer->Retain();
  CVSet<kelp::IRefCountable*>(cv, kCVOff_Payload, pointer);
  return SetValue(cv);
}

// Reads the value to learn its kind and declared length, returning any read error unchanged. A
// non-empty 2D array becomes an empty 2D array whose rows keep the kind of row 1. Anything else
// becomes an empty value of the same kind and length.
EDataSourceError VDataSource::Clear() {
  ChampVar value;
  EDataSourceError code = GetValue(value);
  if (code != kDS_OK) return code;
  int16_t length = 0;
  uint8_t kind = GetCVKind(value, &length);
  uint8_t rowKind = kCV_Undefined;
  if (kind == kCV_2DArray && CVArrayCount(value) > 0) {
    // The rows give the element kind the emptied array keeps.
    ChampVar row;
    bool owns = false;
    if (GetArrayCVElem(value, 1, -1, row, owns, false) == 0) rowKind = GetCVKind(row, &length);
    // owns reports whether GetArrayCVElem produced a copy that must be freed here.
    if (owns) effcv(row);
  }
  effcv(value);
  ChampVar empty;
  if (rowKind != kCV_Undefined) {
    if (int32_t error = New2DArray(empty, rowKind, length); error != 0) return error;
  } else {
    BuildEmptyCV(kind, length, empty);
  }
  return SetValue(empty);
}

EDataSourceError VDataSource_const_value::GetValue(ChampVar& out) {
  BuildEmptyCV(kCV_Undefined, 0, out);
  if (!fCell) return kDS_NoValue;
  // The cell is borrowed and left untouched. The copy has its refmark zeroed, so the deep copy
  // carries no mark.
  ChampVar copy = *fCell;
  copy.refmark = 0;
  return copycv(copy, out) ? kDS_OK : kDS_Memory;
}

EDataSourceError VDataSource_const_value::SetValue(ChampVar& value) {
  // The written value is freed because SetValue takes it over even when it refuses.
  effcv(value);
  return kDS_NotAssignable;
}

EDataSourceError VDataSource_value::GetValue(ChampVar& out) {
  BuildEmptyCV(kCV_Undefined, 0, out);
  if (!fCell) return kDS_NoValue;
  ChampVar copy = *fCell;
  copy.refmark = 0;
  return copycv(copy, out) ? kDS_OK : kDS_Memory;
}

EDataSourceError VDataSource_value::SetValue(ChampVar& value) {
  // Without a cell the write is refused, but the value is still freed as SetValue requires.
  if (!fCell) {
    effcv(value);
    return kDS_NotAssignable;
  }
  return StoreInto(*fCell, value, fMayChangeKind);
}

// When a source is given, its options replace the options argument.
VDataSource_through::VDataSource_through(VDataSource* source, int32_t options, EDataSourceError missingRead,
                                         EDataSourceError missingWrite)
    : VDataSource(source ? source->GetOptions() : options),
      fSource(source),
      fMissingRead(missingRead),
      fMissingWrite(missingWrite) {}

VDataSource_through::~VDataSource_through() {
  // Drops the one reference taken over in the constructor.
  if (fSource) fSource->Release();
}

EDataSourceError VDataSource_through::GetValue(ChampVar& out) {
  // out is emptied first, so a read through a missing source still leaves it undefined.
  BuildEmptyCV(kCV_Undefined, 0, out);
  return fSource ? fSource->GetValue(out) : fMissingRead;
}

EDataSourceError VDataSource_through::SetValue(ChampVar& value) {
  if (fSource) return fSource->SetValue(value);
  effcv(value);
  return fMissingWrite;
}

int32_t VDataSource_array::GetCount() {
  ChampVar value;
  // A failed read also answers -1, the same as a value that is not an array.
  if (GetValue(value) != kDS_OK) return -1;
  int32_t count = IsArrayKind(value.kind) ? GetArraySize(value) : -1;
  effcv(value);
  return count;
}

EDataSourceError VDataSource_array::ResizeForKind(int32_t size, uint8_t kind, int16_t declaredLength,
                                                  bool emptyFirst) {
  ChampVar value;
  EDataSourceError code = GetValue(value);
  // A -4 read is accepted, so an undefined value is resized into a new array. A non-array value
  // answers -2. The resized array is written back through the source.
  if (code != kDS_OK && code != kDS_NoValue) return code;
  if (value.kind != kCV_Undefined && !IsArrayKind(value.kind)) {
    effcv(value);
    return kDS_KindMismatch;
  }
  code = ResizeArrayCV(value, kind, declaredLength, size, emptyFirst);
  if (code != kDS_OK) {
    effcv(value);
    return code;
  }
  return SetValue(value);
}

bool VDataSource_array::CompatibleKind(uint8_t kind) {
  ChampVar value;
  // The read result is ignored. out is emptied before any read, so a failed read is judged like an
  // undefined value, by GuessBestArrayKind.
  GetValue(value);
  bool compatible;
  if (IsArrayKind(value.kind)) {
    uint8_t element = IsArrayKind(kind) ? GetArrayElementKind(kind) : kind;
    compatible = CompatibleKindForArray(value.kind, element);
  } else {
    int16_t length = 0;
    compatible = value.kind == kCV_Undefined && GuessBestArrayKind(kind, length);
  }
  effcv(value);
  return compatible;
}

// The array must end up with first + count - 1 elements. For example, first 3 and count 2 with
// resize make 4 elements and write elements 3 and 4. Without resize, an array of 3 elements
// answers -7. Each longint is converted to the array's element kind. If any element fails, the
// array is freed and nothing is stored, so partial writes never reach the source.
EDataSourceError VDataSource_array::SetLongs(const int32_t* values, int32_t count, int32_t first, bool resize) {
  if (count < 0 || first < 0) return kDS_Invalid;
  ChampVar array;
  EDataSourceError code = GetValue(array);
  if (code != kDS_OK && code != kDS_NoValue) return code;
  if (array.kind != kCV_Undefined && !IsArrayKind(array.kind)) code = kDS_KindMismatch;
  else if (resize) code = ResizeArrayCV(array, kCV_Longint, 0, first + count - 1, false);
  else code = !IsArrayKind(array.kind) ? kDS_KindMismatch : GetArraySize(array) < first + count - 1 ? kDS_IndexOutOfRange : kDS_OK;
  for (int32_t i = 0; code == kDS_OK && i < count; ++i) {
    ChampVar element;
    BuildEmptyCV(kCV_Longint, 0, element);
    CVSet<int32_t>(element, kCVOff_Payload, values[i]);
    code = SetArrayCVElem(array, first + i, -1, element, fOptions | kCVAdjust_Convert | kCVAdjust_Move);
  }
  if (code != kDS_OK) {
    effcv(array);
    return code;
  }
  return SetValue(array);
}
