// Working copies of array and BLOB values.

#include "language/runtime/value_proxies.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "core/text/legacy_handles.h"
#include "core/value/array_elements.h"
#include "core/value/array_sort.h"
#include "core/value/conversions.h"
#include "core/value/legacy_forms.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vinline_string.h"
#include "platform/basalt/vprocess.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_single.h"

namespace {

// An undefined cell with no payload. Assigning it forgets a value without freeing it.
ChampVar EmptyCell() {
  ChampVar cv;
  BuildEmptyCV(kCV_Undefined, 0, cv);
  return cv;
}

// memcpy reads and writes element bytes without needing them to be aligned for T.
template <class T>
T LoadAt(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

template <class T>
void StoreAt(char* p, T value) {
  std::memcpy(p, &value, sizeof(T));
}

// A real truncated toward zero as a 64-bit integer (the most negative one when it has none).
int64_t Truncated(double value) {
  // NaN fails both comparisons, so it gives INT64_MIN, as do out-of-range values such as 1e19. The
  // upper bound 2^63 is exclusive because it does not fit in int64_t. For example, -2.7 gives -2.
  double t = std::trunc(value);
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return INT64_MIN;
  return int64_t(t);
}

}  // namespace

// ================================================================================================
// The working copy

VDataSource_proxy::VDataSource_proxy(VDataSource* source) : fCell(EmptyCell()), fSource(source) {
  // The working copy holds its own reference to the source and releases it in the destructor.
  if (fSource) fSource->Retain();
}

// An owned working copy: it starts loaded with an empty value of kind and declaredLength. Its
// source is a value source over its own cell. Flush does nothing for such a copy, and the
// destructor frees the cell.
VDataSource_proxy::VDataSource_proxy(uint8_t kind, int16_t declaredLength) : fCell(EmptyCell()) {
  BuildEmptyCV(kind, declaredLength, Cell());
  fLoaded = true;
  fOwned = true;
  fSource = new VDataSource_value(&Cell(), kDSOption_Convert, false);
}

// Shares the other copy's source with a reference of its own. It starts unloaded and does not take
// the other copy's cell or pending edits.
VDataSource_proxy::VDataSource_proxy(const VDataSource_proxy& other)
    : kelp::VObject(), fCell(EmptyCell()), fSource(other.fSource) {
  if (fSource) fSource->Retain();
}

// Pending edits are written back first. A failed write-back cannot be returned from a destructor,
// so it is thrown onto the error stack and logged. Only after that are the source released and an
// owned cell freed.
VDataSource_proxy::~VDataSource_proxy() {
  EDataSourceError code = Flush();
  if (code != kDS_OK) {
    // Nobody is left to hear of it: the task's error stack and the log keep the lost write-back.
    kelp::StThrowError error(MakeErrorQ7(int16_t(code)));
    error.SetParameter("action_description", "working copy written back");
    if (kelp::VProcess* process = kelp::VProcess::Get())
      process->GetLogger()->Log(kelp::kMessageError,
                                kelp::VString("a working copy could not be written back to its source, error ")
                                    .AppendLong(code));
  }
  if (fSource) fSource->Release();
  if (fOwned) effcv(Cell());
}

// Takes over the caller's reference to source without retaining it, and releases the previous
// source.
void VDataSource_proxy::AdoptSource(VDataSource* source) {
  if (fSource) fSource->Release();
  fSource = source;
}

// The cell is emptied before reading, so a failed read leaves no half value and fLoaded stays
// false.
EDataSourceError VDataSource_proxy::_Load() {
  Cell() = EmptyCell();
  fLoaded = false;
  if (fSource == nullptr) return kDS_NoValue;
  EDataSourceError code = fSource->GetValue(&Cell());
  if (code != kDS_OK) {
    Cell() = EmptyCell();
    return code;
  }
  fLoaded = true;
  return kDS_OK;
}

// A modified copy is handed to the source; a copy that was only touched just stamps the source. In
// both cases the cell is then forgotten rather than freed. Without a source, a modified value has
// nowhere to go: it is freed and kDS_NoValue is returned.
EDataSourceError VDataSource_proxy::Flush() {
  if (fOwned) return kDS_OK;
  EDataSourceError code = kDS_OK;
  if (fModified) {
    if (fSource) {
      // Storage that is still the source's own (grown in place) is never handed over: a source that
      // refuses the write would free what it still holds.
      ChampVar current;
      // Compares the source's current value with the working cell. When both refer to the same
      // storage, the hand-over flag is left off.
      bool own = fSource->GetValue(&current) == kDS_OK && EqualCVReferences(current, Cell());
      code = fSource->SetValue(Cell(), kDSOption_Touch | (own ? 0u : uint32_t(kDSOption_HandOver)));
    } else {
      effcv(Cell());  // built here and wanted by nobody
      code = kDS_NoValue;
    }
  } else if (fTouched && fSource) {
    fSource->TouchStamp();
  }
  fModified = false;
  fTouched = false;
  Cell() = EmptyCell();  // the payload is the source's
  fLoaded = false;
  return code;
}

// Drops the working value before a new one is built in its place. An owned value is freed; any
// other value is written back to its source.
void VDataSource_proxy::LetGo() {
  if (fOwned) effcv(Cell());
  else Flush();
}

// Flushes first, so that the source answers with the latest edits.
EDataSourceError VDataSource_proxy::GetValue(ChampVar* cell) {
  Flush();
  if (fSource == nullptr) {
    *cell = EmptyCell();
    return kDS_NoValue;
  }
  return fSource->GetValue(cell);
}

// The loaded cell answers first, then the source. With neither, the kind is undefined and the
// declared length is 0.
uint8_t VDataSource_proxy::GetValueKind(int16_t* declaredLength) {
  if (fLoaded) return GetCVKind(Cell(), declaredLength);
  if (fSource) return fSource->GetValueKind(declaredLength);
  if (declaredLength) *declaredLength = 0;
  return kCV_Undefined;
}

bool VDataSource_proxy::CanChangeKind() { return fSource && fSource->CanChangeKind(); }

// Only an owned copy can give its value away. The cell is emptied afterwards, so the destructor
// does not free what the caller now holds.
EDataSourceError VDataSource_proxy::ForgetOwnedValue(ChampVar* cell) {
  if (!fOwned) return kDS_Invalid;
  *cell = Cell();
  Cell() = EmptyCell();
  return kDS_OK;
}

// ================================================================================================
// Arrays

EDataSourceError VDataSource_array::_Load() {
  // A value that is not an array gives kDS_KindMismatch, but fLoaded stays set with that value in
  // the cell. Code that tests fLoaded, such as ResizeForKind, can therefore still see the value
  // and replace it.
  EDataSourceError code = VDataSource_proxy::_Load();
  if (code != kDS_OK) return code;
  return IsArrayKind(Cell().kind) ? kDS_OK : kDS_KindMismatch;
}

// Returns 0 both when the array cannot be loaded and when the value is not an array.
int32_t VDataSource_array::GetCount() {
  if (Load() != kDS_OK || !IsArrayKind(Cell().kind)) return 0;
  return GetArraySize(Cell());
}

int32_t VDataSource_array::GetCurrentIndex() {
  if (Load() != kDS_OK || !IsArrayKind(Cell().kind)) return 0;
  return GetArrayCurrentIndex(Cell());
}

EDataSourceError VDataSource_array::SetCurrentIndex(int32_t index) {
  EDataSourceError code = Load();
  if (code != kDS_OK) return code;
  // The index is narrowed to int16_t when it is stored.
  SetArrayCurrentIndex(Cell(), int16_t(index));
  WriteBack();
  return kDS_OK;
}

// Element 0 counts as valid, so the valid range is 0 to the size, inclusive.
bool VDataSource_array::ValidIndex(int32_t index) {
  return Load() == kDS_OK && IsArrayKind(Cell().kind) && index >= 0 && index <= GetArraySize(Cell());
}

EDataSourceError VDataSource_array::DeleteElements(int32_t position, int32_t count) {
  EDataSourceError code = Load();
  if (code != kDS_OK) return code;
  code = DeleteArrayElems(Cell(), position, count);
  WriteBack();
  return code;
}

EDataSourceError VDataSource_array::InsertElements(int32_t position, int32_t count) {
  EDataSourceError code = Load();
  if (code != kDS_OK) return code;
  code = InsertArrayElems(Cell(), position, count);
  WriteBack();
  return code;
}

// A loaded array whose elements suit kind is reset or resized in place. For example, size 5 to n 3
// deletes 2 elements from position 4, and size 2 to n 5 inserts 3 elements at position 3. If kind
// is kCV_Undefined, an existing array keeps its own kind.
EDataSourceError VDataSource_array::ResizeForKind(int32_t n, uint8_t kind, int16_t declaredLength, bool reset) {
  if (n < 0) return kDS_Invalid;
  Load();
  if (fLoaded && Cell().kind != kCV_Undefined) {
    uint8_t element = IsArrayKind(kind) ? GuessBestArrayElementKind(kind) : kind;
    if (IsArrayKind(Cell().kind) && (kind == kCV_Undefined || CompatibleKindForArray(Cell().kind, element))) {
      EDataSourceError code;
      if (reset) {
        int16_t length = 0;
        uint8_t current = GetCVKind(Cell(), &length);
        LetGo();
        code = NewArray(Cell(), current, length, n);
      } else {
        int32_t size = GetArraySize(Cell());
        code = size < n ? InsertArrayElems(Cell(), size + 1, n - size)
                        : size > n ? DeleteArrayElems(Cell(), n + 1, size - n) : kDS_OK;
      }
      if (code == kDS_OK) WriteBack();
      return code;
    }
    // A loaded value of the wrong kind is replaced only when the source allows a change of kind.
    if (!CanChangeKind()) return kDS_KindMismatch;  // the working copy stays as it is
    LetGo();
  }
  uint8_t arrayKind = kind;
  int16_t length = declaredLength;
  // A new array gets the best array kind that stores kind; kDS_KindMismatch is returned when no
  // array kind does.
  if (!GuessBestArrayKind(arrayKind, length)) return kDS_KindMismatch;
  Cell() = EmptyCell();
  EDataSourceError code = NewArray(Cell(), arrayKind, length, n);
  if (code == kDS_OK) WriteBack();
  return code;
}

// Does nothing when the loaded array already has this kind and declared length. Otherwise it
// builds an empty array of exactly that kind, without choosing a better one.
EDataSourceError VDataSource_array::Redefine(uint8_t kind, int16_t declaredLength) {
  Load();
  int16_t length = 0;
  uint8_t current = GetCVKind(Cell(), &length);
  if (fLoaded && SameCVKind(current, length, kind, declaredLength)) return kDS_OK;
  if (fLoaded && current != kCV_Undefined) {
    if (!CanChangeKind()) return kDS_KindMismatch;
    LetGo();
  }
  Cell() = EmptyCell();
  EDataSourceError code = NewArray(Cell(), kind, declaredLength, 0);
  if (code == kDS_OK) WriteBack();
  return code;
}

// Row 0 of a 2D array shows its element kind. The new array is built before the old value is let
// go, so a failing New2DArray leaves the old array as it was.
EDataSourceError VDataSource_array::Redefine2D(uint8_t kind, int16_t declaredLength) {
  Load();
  EDataSourceError code = kDS_KindMismatch;
  if (fLoaded && Cell().kind == kCV_2DArray) {
    ChampVar row;
    bool owns = false;
    int16_t length = 0;
    if (GetArrayCVElem(Cell(), 0, -1, row, owns, false) == 0 && SameCVKind(GetCVKind(row, &length), length, kind,
                                                                            declaredLength))
      return kDS_OK;
    if (!CanChangeKind()) return kDS_KindMismatch;
    ChampVar fresh = EmptyCell();
    code = New2DArray(fresh, kind, declaredLength);
    if (code != kDS_OK) return code;
    LetGo();
    Cell() = fresh;
  } else if (!fLoaded || Cell().kind == kCV_Undefined || CanChangeKind()) {
    if (fLoaded) LetGo();
    Cell() = EmptyCell();
    code = New2DArray(Cell(), kind, declaredLength);
    if (code != kDS_OK) return code;
  } else {
    return kDS_KindMismatch;
  }
  WriteBack();
  return code;
}

// Each row, from the last down to row 0, is taken out, resized to n columns and moved back. If any
// row fails, the whole array is reset to 0 rows and the error is returned.
EDataSourceError VDataSource_array::Resize2D(int32_t n, bool reset) {
  if (Load() != kDS_OK || Cell().kind != kCV_2DArray) return kDS_KindMismatch;
  for (int32_t row = GetArraySize(Cell()); row >= 0; --row) {
    ChampVar cell;
    bool owns = false;
    EDataSourceError code = GetArrayCVElem(Cell(), row, -1, cell, owns, false);
    if (code == kDS_OK) code = ResizeArrayCV(cell, kCV_Undefined, 0, n, reset);
    if (code == kDS_OK) code = SetArrayCVElem(Cell(), row, -1, cell, kCVAdjust_Move);
    if (code != kDS_OK) {
      Touch();
      ResizeForKind(0, kCV_Undefined, 0, true);
      return code;
    }
  }
  Touch();
  return kDS_OK;
}

// Both arrays must load. They are sorted together and both are marked as touched.
bool VDataSource_array::Sort(VDataSource_array& other, bool ascending, kelp::VCollator* collator) {
  if (Load() != kDS_OK || other.Load() != kDS_OK) return false;
  SortTwoArrayCV(Cell(), other.Cell(), ascending, collator);
  Touch();
  other.Touch();
  return true;
}

// An array kind is first mapped to its element kind; a longint array kind, for example, is
// compared as longint.
bool VDataSource_array::CompatibleKind(uint8_t kind) {
  uint8_t element = IsArrayKind(kind) ? GuessBestArrayElementKind(kind) : kind;
  if (Load() == kDS_OK) return CompatibleKindForArray(Cell().kind, element);
  // Nothing to hold the value yet: any kind that some array stores.
  int16_t length = 0;
  return (!fLoaded || Cell().kind == kCV_Undefined) && GuessBestArrayKind(kind, length);
}

EDataSourceError VDataSource_array::FindValue(const ChampVar& value, int32_t start, int32_t* index,
                                              int32_t* count) {
  EDataSourceError code = Load();
  if (code != kDS_OK) return code;
  // The source's language context is passed on for the comparison. The found flag is not used
  // further.
  VDBLanguageContext* context = fSource ? fSource->GetLanguageContext() : nullptr;
  bool found = false;
  return FindCVInArray(Cell(), value, start, index, count, context, false, true, &found);
}

// A longint cell carries no payload, so it needs no freeing.
EDataSourceError VDataSource_array::FindLong(int32_t value, int32_t start, int32_t* index, int32_t* count) {
  ChampVar cell = EmptyCell();
  BuildEmptyCV(kCV_Longint, 0, cell);
  CVSet<int32_t>(cell, kCVOff_Payload, value);
  return FindValue(cell, start, index, count);
}

// *found stays -1 whenever the array is not a loaded text array.
EDataSourceError VDataSource_array::FindString(const kelp::VString& text, int32_t start, int32_t* found) {
  *found = -1;
  if (!CompatibleKind(kCV_Unicode) || !fLoaded) return kDS_KindMismatch;
  VDBLanguageContext* context = fSource ? fSource->GetLanguageContext() : nullptr;
  *found = FindStringInArray(Cell(), text, start, context);
  return kDS_OK;
}

// A valid index lies in 0 to the size, inclusive; element 0 is allowed.
EDataSourceError VDataSource_array::LoadAndCheckIndex(int32_t i) {
  if (Load() != kDS_OK || !IsArrayKind(Cell().kind)) return kDS_KindMismatch;
  if (i < 0 || i > GetArraySize(Cell())) return kDS_IndexOutOfRange;
  return kDS_OK;
}

// kinds lists the array kinds that the caller accepts.
EDataSourceError VDataSource_array::CheckElement(int32_t i, std::initializer_list<uint8_t> kinds) {
  EDataSourceError code = LoadAndCheckIndex(i);
  if (code != kDS_OK) return code;
  return std::find(kinds.begin(), kinds.end(), Cell().kind) != kinds.end() ? kDS_OK : kDS_KindMismatch;
}

// Element i lies i times the element size from the start of the block, with element 0 first. The
// product is computed in 64 bits.
char* VDataSource_array::ElementBytes(int32_t i) {
  return *CVArrayHandle(Cell()) + int64_t(i) * GetArrayElementSize(Cell().kind);
}

EDataSourceError VDataSource_array::GetLongElement(int32_t i, int32_t* out) {
  *out = 0;
  EDataSourceError code = CheckElement(i, {kCV_RealArray, kCV_IntegerArray, kCV_LongintArray});
  if (code != kDS_OK) return code;
  *out = GetLongFromArray(Cell(), i);
  ViewLongs();
  return kDS_OK;
}

// An integer array keeps only 16 bits: 70000 is stored as 4464.
EDataSourceError VDataSource_array::SetLongElement(int32_t i, int32_t value) {
  EDataSourceError code = LoadAndCheckIndex(i);
  if (code != kDS_OK) return code;
  char* p = ElementBytes(i);
  switch (Cell().kind) {
    case kCV_RealArray: StoreAt<double>(p, value); break;
    case kCV_IntegerArray: StoreAt<int16_t>(p, int16_t(value)); break;
    case kCV_LongintArray: StoreAt<int32_t>(p, value); break;
    default: return kDS_KindMismatch;
  }
  Touch();
  ViewLongs();
  return kDS_OK;
}

// Records the block and its limits so that StoreVValue can write longints directly. fLongsLimit is
// size + 1 because it covers elements 0 to size. Writing is allowed only once the copy is touched.
// A block that is not aligned for int32_t opens no view.
void VDataSource_array::ViewLongs() {
  const ChampVar& cell = std::as_const(*this).Cell();
  if (!fLoaded || cell.kind != kCV_LongintArray) return;
  char** handle = CVArrayHandle(cell);
  if (handle == nullptr || *handle == nullptr) return;
  if (reinterpret_cast<uintptr_t>(*handle) % alignof(int32_t) != 0) return;
  fLongsHandle = handle;
  fLongsLimit = size_t(GetArraySize(cell)) + 1;
  fLongsWriteLimit = fTouched ? fLongsLimit : 0;
}

// Real elements are truncated: 2.9 gives 2, and 1e30 gives INT64_MIN.
EDataSourceError VDataSource_array::GetLong8(int32_t i, int64_t* out) {
  *out = 0;
  EDataSourceError code = LoadAndCheckIndex(i);
  if (code != kDS_OK) return code;
  const char* p = ElementBytes(i);
  switch (Cell().kind) {
    case kCV_RealArray: *out = Truncated(LoadAt<double>(p)); break;
    case kCV_IntegerArray: *out = LoadAt<int16_t>(p); break;
    case kCV_LongintArray: *out = LoadAt<int32_t>(p); break;
    case kCV_Long8Array: *out = LoadAt<int64_t>(p); break;
    default: return kDS_KindMismatch;
  }
  return kDS_OK;
}

// Integer and longint arrays receive the value narrowed to their width by conversion. Real arrays
// receive it as a double.
EDataSourceError VDataSource_array::SetLong8(int32_t i, int64_t value) {
  EDataSourceError code = LoadAndCheckIndex(i);
  if (code != kDS_OK) return code;
  char* p = ElementBytes(i);
  switch (Cell().kind) {
    case kCV_RealArray: StoreAt<double>(p, double(value)); break;
    case kCV_IntegerArray: StoreAt<int16_t>(p, int16_t(value)); break;
    case kCV_LongintArray: StoreAt<int32_t>(p, int32_t(value)); break;
    case kCV_Long8Array: StoreAt<int64_t>(p, value); break;
    default: return kDS_KindMismatch;
  }
  Touch();
  return kDS_OK;
}

// Goes through GetLong8, so a real element is truncated before it is narrowed to 16 bits.
EDataSourceError VDataSource_array::GetWord(int32_t i, int16_t* out) {
  *out = 0;
  int64_t value = 0;
  EDataSourceError code = CheckElement(i, {kCV_RealArray, kCV_IntegerArray, kCV_LongintArray});
  if (code == kDS_OK) code = GetLong8(i, &value);
  if (code == kDS_OK) *out = int16_t(value);
  return code;
}

EDataSourceError VDataSource_array::SetWord(int32_t i, int16_t value) {
  EDataSourceError code = CheckElement(i, {kCV_RealArray, kCV_IntegerArray, kCV_LongintArray});
  return code == kDS_OK ? SetLong(i, value) : code;
}

EDataSourceError VDataSource_array::GetReal(int32_t i, double* out) {
  *out = 0;
  EDataSourceError code = CheckElement(i, {kCV_RealArray, kCV_IntegerArray, kCV_LongintArray});
  if (code != kDS_OK) return code;
  *out = GetRealFromArray(Cell(), i);
  return kDS_OK;
}

// Real arrays store the value as it is. Integer and longint arrays get it truncated through
// SetLong, so -3.7 becomes -3.
EDataSourceError VDataSource_array::SetReal(int32_t i, double value) {
  EDataSourceError code = LoadAndCheckIndex(i);
  if (code != kDS_OK) return code;
  if (Cell().kind == kCV_RealArray) {
    StoreAt<double>(ElementBytes(i), value);
    Touch();
    return kDS_OK;
  }
  if (Cell().kind != kCV_IntegerArray && Cell().kind != kCV_LongintArray) return kDS_KindMismatch;
  return SetLong(i, int32_t(Truncated(value)));
}

EDataSourceError VDataSource_array::GetBool(int32_t i, bool* out) {
  *out = false;
  EDataSourceError code = CheckElement(i, {kCV_BooleanArray});
  if (code != kDS_OK) return code;
  *out = GetBoolFromArray(Cell(), i);
  return kDS_OK;
}

// The boolean is built into a cell of its own and stored through the element write.
EDataSourceError VDataSource_array::SetBool(int32_t i, bool value) {
  EDataSourceError code = CheckElement(i, {kCV_BooleanArray});
  if (code != kDS_OK) return code;
  ChampVar cell = EmptyCell();
  BuildEmptyCV(kCV_Boolean, 0, cell);
  CVSet<uint8_t>(cell, kCVOff_Payload, value ? 1 : 0);
  code = SetArrayCVElem(Cell(), i, -1, cell, 0);
  if (code == kDS_OK) Touch();
  return code;
}

EDataSourceError VDataSource_array::GetDate(int32_t i, datum* out) {
  *out = datum{};
  EDataSourceError code = CheckElement(i, {kCV_DateArray});
  if (code != kDS_OK) return code;
  GetDateFromArray(Cell(), i, *out);
  return kDS_OK;
}

EDataSourceError VDataSource_array::SetDate(int32_t i, const datum& value) {
  EDataSourceError code = CheckElement(i, {kCV_DateArray});
  if (code != kDS_OK) return code;
  // Copies exactly one date element's bytes.
  std::memcpy(ElementBytes(i), &value, GetArrayElementSize(kCV_DateArray));
  Touch();
  return kDS_OK;
}

EDataSourceError VDataSource_array::GetTime(int32_t i, int32_t* seconds) {
  *seconds = 0;
  // Longint arrays are accepted too, and their elements are read as seconds.
  EDataSourceError code = CheckElement(i, {kCV_TimeArray, kCV_LongintArray});
  if (code != kDS_OK) return code;
  *seconds = LoadAt<int32_t>(ElementBytes(i));
  return kDS_OK;
}

EDataSourceError VDataSource_array::SetTime(int32_t i, int32_t seconds) {
  EDataSourceError code = CheckElement(i, {kCV_TimeArray, kCV_LongintArray});
  if (code != kDS_OK) return code;
  StoreAt<int32_t>(ElementBytes(i), seconds);
  Touch();
  return kDS_OK;
}

EDataSourceError VDataSource_array::GetPointer(int32_t i, kelp::VRefPtr<VQ7Pointer>& out) {
  out = nullptr;
  EDataSourceError code = CheckElement(i, {kCV_PointerArray, kCV_LegacyPointerArray});
  if (code != kDS_OK) return code;
  ChampVar cell;
  bool owns = false;
  code = GetArrayCVElem(Cell(), i, -1, cell, owns, false);
  if (code != kDS_OK) return code;
  kelp::IRefCountable* pointer = nullptr;
  // The adopted reference belongs to out. A cell built by GetArrayCVElem is freed before that
  // adoption.
  CVToPointer(cell, &pointer);  // a new reference
  if (owns) effcv(cell);
  out = kelp::VRefPtr<VQ7Pointer>::Adopt(static_cast<VQ7Pointer*>(pointer));
  return kDS_OK;
}

EDataSourceError VDataSource_array::SetPointer(int32_t i, VQ7Pointer* pointer) {
  EDataSourceError code = CheckElement(i, {kCV_PointerArray, kCV_LegacyPointerArray});
  if (code != kDS_OK) return code;
  // The cell carries the pointer without a reference of its own.
  ChampVar cell = EmptyCell();
  BuildEmptyCV(kCV_Pointer, 0, cell);
  CVSet<kelp::IRefCountable*>(cell, kCVOff_Payload, pointer);
  code = SetArrayCVElem(Cell(), i, -1, cell, kCVAdjust_Convert);  // the element takes its own reference
  if (code == kDS_OK) Touch();
  return code;
}

EDataSourceError VDataSource_array::GetObject(int32_t i, kelp::VJSONObject** out) {
  *out = nullptr;
  EDataSourceError code = CheckElement(i, {kCV_ObjectArray});
  if (code != kDS_OK) return code;
  *out = LoadAt<kelp::VJSONObject*>(ElementBytes(i));
  return kDS_OK;
}

EDataSourceError VDataSource_array::SetObject(int32_t i, kelp::VJSONObject* object) {
  EDataSourceError code = CheckElement(i, {kCV_ObjectArray});
  if (code != kDS_OK) return code;
  ChampVar cell = EmptyCell();
  BuildEmptyCV(kCV_Object, 0, cell);
  CVSet<kelp::VJSONObject*>(cell, kCVOff_Payload, object);
  code = SetArrayCVElem(Cell(), i, -1, cell, 0);  // the element takes its own reference
  if (code == kDS_OK) Touch();
  return code;
}

EDataSourceError VDataSource_array::GetString(int32_t i, kelp::VString& out) {
  out.Clear();
  EDataSourceError code = CheckElement(i, {kCV_UnicodeArray, kCV_StringArray, kCV_TextArray});
  if (code != kDS_OK) return code;
  code = GetStringFromArray(Cell(), i, out);
  // Positive codes from GetStringFromArray count as success.
  return code < 0 ? code : kDS_OK;
}

EDataSourceError VDataSource_array::SetString(int32_t i, const kelp::VString& value) {
  EDataSourceError code = CheckElement(i, {kCV_UnicodeArray, kCV_StringArray, kCV_TextArray});
  if (code != kDS_OK) return code;
  if (!SetStringInArray(Cell(), i, value)) return kDS_Memory;
  Touch();
  return kDS_OK;
}

EDataSourceError VDataSource_array::SetUniChars(int32_t i, const uint16_t* chars, int32_t count) {
  kelp::VString text;
  // A negative count, or a positive count with no characters, gives kDS_Memory. A count of 0
  // stores an empty text.
  if (count < 0 || (count > 0 && chars == nullptr)) return kDS_Memory;
  text = kelp::VString(reinterpret_cast<const kelp::UniChar*>(chars), count);
  return SetString(i, text);
}

EDataSourceError VDataSource_array::GetMacPString(int32_t i, unsigned char* out, int32_t size) {
  // The length byte is cleared first, so a failure leaves an empty Pascal string.
  if (size > 0) out[0] = 0;
  EDataSourceError code = CheckElement(i, {kCV_UnicodeArray, kCV_StringArray, kCV_TextArray});
  if (code != kDS_OK) return code;
  code = GetStrFromArray(Cell(), i, out, size);
  return code < 0 ? code : kDS_OK;
}

EDataSourceError VDataSource_array::SetMacPString(int32_t i, const unsigned char* value) {
  EDataSourceError code = CheckElement(i, {kCV_UnicodeArray, kCV_StringArray, kCV_TextArray});
  if (code != kDS_OK) return code;
  ChampVar cell = EmptyCell();
  BuildEmptyCV(kCV_String, 0, cell);
  // Copies the length byte plus that many characters into the cell.
  std::memcpy(CVPayload(cell), value, size_t(value[0]) + 1);
  code = SetArrayCVElem(Cell(), i, -1, cell, kCVAdjust_Convert | kCVAdjust_Move);
  if (code == kDS_OK) Touch();
  return code;
}

EDataSourceError VDataSource_array::SetVPicture(int32_t i, const kelp::VPicture& picture) {
  EDataSourceError code = CheckElement(i, {kCV_PictureArray});
  if (code != kDS_OK) return code;
  if (!SetPictInArray(Cell(), i, picture)) return kDS_Memory;
  Touch();
  return kDS_OK;
}

// ----- Appending

EDataSourceError VDataSource_array::Appended(int32_t result) {
  if (result == kDS_OK) WriteBack();
  return result;
}

// Any failure to load is reported as kDS_KindMismatch, whatever its actual code.
#define Q7_APPEND(call)                             \
  do {                                              \
    EDataSourceError code = Load();                 \
    if (code != kDS_OK) return kDS_KindMismatch;    \
    return Appended(call);                          \
  } while (false)

EDataSourceError VDataSource_array::AddLong(int32_t value) { Q7_APPEND(AddLongToArray(Cell(), value)); }
EDataSourceError VDataSource_array::AddLong8(int64_t value) { Q7_APPEND(AddLong8ToArray(Cell(), value)); }
EDataSourceError VDataSource_array::AddReal(double value) { Q7_APPEND(AddRealToArray(Cell(), value)); }
EDataSourceError VDataSource_array::AddBool(bool value) { Q7_APPEND(AddBoolToArray(Cell(), value)); }
EDataSourceError VDataSource_array::AddDate(const datum& value) { Q7_APPEND(AddDateToArray(Cell(), value)); }
EDataSourceError VDataSource_array::AddPointer(VQ7Pointer* pointer) {
  Q7_APPEND(AddPointerToArray(Cell(), static_cast<kelp::IRefCountable*>(pointer)));
}
EDataSourceError VDataSource_array::AddObject(kelp::VJSONObject* object) {
  Q7_APPEND(AddObjectToArray(Cell(), object));
}
EDataSourceError VDataSource_array::AddString(const kelp::VString& value) {
  Q7_APPEND(AddStringToArray(Cell(), value));
}
EDataSourceError VDataSource_array::AddMacPString(const unsigned char* value) {
  Q7_APPEND(AddMacPStringToArray(Cell(), value));
}
EDataSourceError VDataSource_array::AddVPicture(const kelp::VPicture& picture) {
  Q7_APPEND(AddPictToArray(Cell(), &picture));
}
EDataSourceError VDataSource_array::AddValue(const ChampVar& value) { Q7_APPEND(AddCVToArray(Cell(), value)); }

// The converted cell is freed after AddValue has stored it.
EDataSourceError VDataSource_array::AddVValue(const kelp::VValueSingle& value) {
  ChampVar cell = EmptyCell();
  if (VValueToCV(&value, cell) != 0) return kDS_KindMismatch;
  EDataSourceError code = AddValue(cell);
  effcv(cell);
  return code;
}

#undef Q7_APPEND

// ----- Elements as cells and value objects

EDataSourceError VDataSource_array::GetElementValue(int32_t i, ChampVar* out, bool* built) {
  *out = EmptyCell();
  *built = false;
  // *built tells the caller whether *out is a copy it must free.
  EDataSourceError code = LoadAndCheckIndex(i);
  if (code != kDS_OK) return code;
  return GetArrayCVElem(Cell(), i, -1, *out, *built, true);
}

EDataSourceError VDataSource_array::SetElementValue(int32_t i, const ChampVar& value, uint32_t flags) {
  // If the index is refused, a value handed over is freed here, because the caller has already
  // given it away.
  ChampVar cell = value;  // a shallow view: the element write takes the payload only when handed over
  EDataSourceError code = LoadAndCheckIndex(i);
  if (code == kDS_OK) code = SetArrayCVElem(Cell(), i, -1, cell, int32_t(flags));
  else if (flags & kDSOption_HandOver) effcv(cell);
  if (code == kDS_OK) Touch();
  return code;
}

// With asTime set, a longint element is read as a time. column selects a column of the element,
// and -1 is passed for one-dimensional stores.
EDataSourceError VDataSource_array::GetVValue(int32_t i, kelp::VValueSingle& out, bool asTime, int32_t column) {
  EDataSourceError code = LoadAndCheckIndex(i);
  if (code != kDS_OK) return code;
  ChampVar cell;
  bool owns = false;
  code = GetArrayCVElem(Cell(), i, column, cell, owns, false);
  if (code != kDS_OK) return code;
  if (asTime && cell.kind == kCV_Longint) cell.kind = kCV_Time;
  code = CVToVValue(cell, out);
  if (owns) effcv(cell);
  return code;
}

EDataSourceError VDataSource_array::GetVValue(int32_t i, const kelp::VValueSingle** out, bool asTime,
                                              int32_t column) {
  *out = nullptr;
  EDataSourceError code = LoadAndCheckIndex(i);
  if (code != kDS_OK) return code;
  ChampVar cell;
  bool owns = false;
  code = GetArrayCVElem(Cell(), i, column, cell, owns, false);
  if (code != kDS_OK) return code;
  if (asTime && cell.kind == kCV_Longint) cell.kind = kCV_Time;
  kelp::VValueSingle* value = nullptr;
  code = CVToVValue(cell, &value);
  if (owns) effcv(cell);
  *out = value;
  return code;
}

// The converted cell is always handed over, so the element owns it.
EDataSourceError VDataSource_array::SetVValue(int32_t i, const kelp::VValueSingle& value, uint32_t flags,
                                              int32_t column) {
  EDataSourceError code = LoadAndCheckIndex(i);
  if (code != kDS_OK) return code;
  ChampVar cell = EmptyCell();
  code = VValueToCV(&value, cell);
  if (code != kDS_OK) return kDS_KindMismatch;
  code = SetArrayCVElem(Cell(), i, column, cell, int32_t(flags | kDSOption_HandOver));
  if (code == kDS_OK) Touch();
  return code;
}

EDataSourceError VDataSource_array::StoreVValue(int32_t i, const kelp::VValueSingle& value, uint32_t flags) {
  const kelp::ValueKind kind = value.GetValueKind();
  if (kind == kelp::VK_LONG) {
    // The view is only open on a loaded, touched longint array and an index in 0..n.
    if (size_t(uint32_t(i)) < fLongsWriteLimit) {
      reinterpret_cast<int32_t*>(*fLongsHandle)[i] = value.IsNull() ? 0 : value.GetLong();
      return kDS_OK;
    }
    // The slow path stores through SetVValue and then reopens the view, which now counts as
    // touched.
    EDataSourceError code = SetVValue(i, value, flags, -1);
    if (code == kDS_OK) ViewLongs();
    return code;
  }
  // The fast path applies only to exactly a VStringValue, not to a type derived from it, and only
  // when the loaded array holds Unicode text.
  if (kind == kelp::VK_STRING && fLoaded && std::as_const(*this).Cell().kind == kCV_UnicodeArray &&
      typeid(value) == typeid(kelp::VStringValue)) {
    // A null string value holds an empty text, which is what the cell would carry. The element keeps
    // its tag and takes the text's buffer, as the cell's store does.
    const kelp::VString& text = static_cast<const kelp::VStringValue&>(value).Get();
    if (i >= 0 && i <= GetArraySize(std::as_const(*this).Cell()) && SetStringInArray(Cell(), i, text)) {
      Touch();
      return kDS_OK;
    }
  }
  return SetVValue(i, value, flags, -1);
}

bool VDataSource_array::TakeString(int32_t i, kelp::VString& text) {
  // When the view is open, the text is assigned straight into the element's inline slot.
  if (size_t(uint32_t(i)) < fTextsWriteLimit) {
    kelp::VInlineString::Assign(*fTextsHandle + size_t(i) * kCVInlineStringSize, text);
  } else {
    if (!fLoaded || std::as_const(*this).Cell().kind != kCV_UnicodeArray) return false;
    // Returns false for a copy that is not a loaded Unicode array, or for an index outside 0 to
    // the size. text is then left as it was.
    if (i < 0 || i > GetArraySize(std::as_const(*this).Cell()) || !SetStringInArray(Cell(), i, text)) return false;
    Touch();
    ViewTexts();
  }
  text.Clear();  // the element keeps its own reference to the buffer
  return true;
}

// Opens the view only on a touched Unicode array. For example, a count of 10 in a block holding 8
// slots gives a limit of 8.
void VDataSource_array::ViewTexts() {
  const ChampVar& cell = std::as_const(*this).Cell();
  if (!fLoaded || !fTouched || cell.kind != kCV_UnicodeArray) return;
  char** handle = CVArrayHandle(cell);
  if (handle == nullptr || *handle == nullptr || GetArraySize(cell) < 0) return;
  // Never past the block, should its size disagree with the count.
  fTextsWriteLimit = std::min(size_t(GetArraySize(cell)) + 1, size_t(gethsize(handle)) / kCVInlineStringSize);
  fTextsHandle = handle;
}

EDataSourceError VDataSource_array::ClearElement(int32_t i) {
  EDataSourceError code = LoadAndCheckIndex(i);
  if (code != kDS_OK) return code;
  if (i == 0) {
    // Element 0 is kept apart from the numbered ones: an empty value of the element kind replaces it.
    int16_t length = 0;
    GetCVKind(Cell(), &length);
    ChampVar empty = EmptyCell();
    BuildEmptyCV(GuessBestArrayElementKind(Cell().kind), length, empty);
    code = SetArrayCVElem(Cell(), 0, -1, empty, kCVAdjust_Convert | kCVAdjust_Move);
  } else {
    // A fresh empty element is inserted at i, which pushes the old one to i + 1, and that one is
    // then deleted. The size stays the same and element i is empty.
    code = InsertArrayElems(Cell(), i, 1);
    if (code == kDS_OK) code = DeleteArrayElems(Cell(), i + 1, 1);
  }
  WriteBack();
  return code;
}

EDataSourceError VDataSource_array::ComputeStatistics(EStatisticalFunction function, kelp::VCollator* collator,
                                                      kelp::VValueSingle** out) {
  *out = nullptr;
  if (Load() != kDS_OK) return kDS_KindMismatch;
  return ComputeArrayStatistics(Cell(), function, collator, out);
}

// ----- Raw element blocks

EDataSourceError VDataSource_array::ApplyOnLongs(LongsCallback callback, void* userData, int16_t* result) {
  // The callback receives the whole block, element 0 included, so the count is size + 1.
  if (Load() != kDS_OK || Cell().kind != kCV_LongintArray) return kDS_KindMismatch;
  *result = callback(reinterpret_cast<int32_t*>(*CVArrayHandle(Cell())), GetArraySize(Cell()) + 1, userData);
  return kDS_OK;
}

EDataSourceError VDataSource_array::ApplyOnReals(RealsCallback callback, void* userData, int16_t* result) {
  if (Load() != kDS_OK || Cell().kind != kCV_RealArray) return kDS_KindMismatch;
  *result = callback(reinterpret_cast<double*>(*CVArrayHandle(Cell())), GetArraySize(Cell()) + 1, userData);
  return kDS_OK;
}

EDataSourceError VDataSource_array::ApplyOnBools(BoolsCallback callback, void* userData, int16_t* result) {
  if (Load() != kDS_OK || Cell().kind != kCV_BooleanArray) return kDS_KindMismatch;
  *result = callback(reinterpret_cast<unsigned char*>(*CVArrayHandle(Cell())), GetArraySize(Cell()) + 1, userData);
  return kDS_OK;
}

EDataSourceError VDataSource_array::SetLongs(const int32_t* values, int32_t count, int32_t start, bool reset) {
  if (count < 0 || start < 0) return kDS_Invalid;
  // Start 1 with count 3 sizes the array to 3 elements, and start 5 with count 2 sizes it to 6. A
  // count of 0 only resizes.
  EDataSourceError code = ResizeForKind(count + start - 1, kCV_Longint, 0, reset);
  if (code != kDS_OK || count == 0) return code;
  // A longint array is filled in one copy; any other kind is filled element by element through
  // SetLong.
  if (Cell().kind == kCV_LongintArray) {
    std::memcpy(ElementBytes(start), values, size_t(count) * sizeof(int32_t));
    Touch();
    return kDS_OK;
  }
  for (int32_t i = 0; code == kDS_OK && i < count; ++i) code = SetLong(start + i, values[i]);
  return code;
}

EDataSourceError VDataSource_array::SetAllBools(bool value) {
  if (Load() != kDS_OK || Cell().kind != kCV_BooleanArray) return kDS_KindMismatch;
  char** handle = CVArrayHandle(Cell());
  // Sets or clears every byte of the block, element 0 included.
  if (handle) std::memset(*handle, value ? 0xFF : 0, size_t(gethsize(handle)));
  Touch();
  return kDS_OK;
}

// ================================================================================================
// BLOBs

EDataSourceError VDataSource_blob::_Load() {
  // Every load failure, like a value that is not a BLOB, is reported as kDS_KindMismatch.
  if (VDataSource_proxy::_Load() != kDS_OK) return kDS_KindMismatch;
  return Cell().kind == kCV_Blob ? kDS_OK : kDS_KindMismatch;
}

EDataSourceError VDataSource_blob::GetBlob(char*** handle) {
  *handle = nullptr;
  if (Load() != kDS_OK) return kDS_KindMismatch;
  *handle = CVGet<char**>(Cell(), kCVOff_BlobHandle);
  return kDS_OK;
}

EDataSourceError VDataSource_blob::SetBlob(char** handle, bool handOver) {
  // When the handle is the loaded BLOB's own, only the size is updated from it before the flush.
  if (fLoaded && Cell().kind == kCV_Blob && handle != nullptr && handle == CVGet<char**>(Cell(), kCVOff_BlobHandle)) {
    CVSet<int32_t>(Cell(), kCVOff_BlobSize, int32_t(gethsize(handle)));
    WriteBack();
    return Flush();
  }
  // Pending edits are flushed first. The new BLOB then goes to the source directly, not through
  // the working copy.
  Flush();
  if (fSource == nullptr) {
    // Without a source, a handle given over is freed, since nobody else will take it.
    if (handOver) effhandle(handle);
    return kDS_NoValue;
  }
  ChampVar cell = EmptyCell();
  BuildEmptyCV(kCV_Blob, 0, cell);
  CVSet<int32_t>(cell, kCVOff_BlobSize, int32_t(gethsize(handle)));
  CVSet<char**>(cell, kCVOff_BlobHandle, handle);
  return fSource->SetValue(cell, kDSOption_Touch | (handOver ? uint32_t(kDSOption_HandOver) : 0u));
}

int32_t VDataSource_blob::GetSize() {
  if (!fLoaded) {
    uint64_t size = 0;
    if (fSource == nullptr || fSource->GetBlobSize(&size) != kDS_OK) return 0;
    return int32_t(size);
  }
  // A loaded BLOB is measured by its handle's size rather than by the size stored in the cell.
  return Cell().kind == kCV_Blob ? int32_t(gethsize(CVGet<char**>(Cell(), kCVOff_BlobHandle))) : 0;
}

EDataSourceError VDataSource_blob::SetSize(int32_t size, bool fill, char fillByte) {
  if (size < 0) return kDS_Invalid;
  // An unloaded copy passes the request on to its source.
  if (!fLoaded) return fSource ? fSource->SetBlobSize(uint64_t(size), fill, fillByte) : kDS_KindMismatch;
  if (Cell().kind != kCV_Blob) return kDS_KindMismatch;
  EDataSourceError code = SetBlobSize(Cell(), size, fill, uint8_t(fillByte));
  WriteBack();
  return code;
}

char* VDataSource_blob::PrepareWrite(int32_t offset, int32_t count, EDataSourceError& code) {
  code = kDS_OK;
  int32_t size = CVGet<int32_t>(Cell(), kCVOff_BlobSize);
  // The end is computed in 64 bits. Growing also fills the gap: size 4, offset 10, count 2 gives
  // 12 bytes, with bytes 4 to 9 set to zero.
  if (int64_t(offset) + count > INT32_MAX) {
    code = kDS_Memory;
    return nullptr;
  }
  if (offset + count > size) {
    code = SetBlobSize(Cell(), offset + count, false, 0);  // new bytes, and so the gap, are zeros
    if (code != kDS_OK) {
      Touch();
      return nullptr;
    }
  }
  WriteBack();
  return *CVGet<char**>(Cell(), kCVOff_BlobHandle) + offset;
}

EDataSourceError VDataSource_blob::SetBytes(int32_t offset, const void* bytes, int32_t count) {
  if (Load() != kDS_OK) return kDS_KindMismatch;
  if (offset < 0 || count < 0) return kDS_Invalid;
  if (count == 0) return kDS_OK;
  EDataSourceError code;
  char* p = PrepareWrite(offset, count, code);
  if (p == nullptr) return code;
  // memmove allows bytes to overlap the BLOB's own storage.
  std::memmove(p, bytes, size_t(count));
  Touch();
  return kDS_OK;
}

EDataSourceError VDataSource_blob::FillBytes(int32_t offset, char byte, int32_t count) {
  if (Load() != kDS_OK) return kDS_KindMismatch;
  if (offset < 0 || count < 0) return kDS_Invalid;
  if (count == 0) return kDS_OK;
  EDataSourceError code;
  char* p = PrepareWrite(offset, count, code);
  if (p == nullptr) return code;
  std::memset(p, byte, size_t(count));
  Touch();
  return kDS_OK;
}

EDataSourceError VDataSource_blob::AppendBytes(const void* bytes, int32_t count) {
  if (Load() != kDS_OK) return kDS_KindMismatch;
  // Appending is a write at the current stored size.
  return SetBytes(CVGet<int32_t>(Cell(), kCVOff_BlobSize), bytes, count);
}

EDataSourceError VDataSource_blob::InsertSpaces(int32_t offset, int32_t count) {
  if (Load() != kDS_OK) return kDS_KindMismatch;
  if (offset < 0 || count < 0) return kDS_Invalid;
  if (count == 0) return kDS_OK;
  int32_t size = CVGet<int32_t>(Cell(), kCVOff_BlobSize);
  // Size 4, offset 2, count 3 gives 7: bytes 2 and 3 move to 5 and 6, and bytes 2 to 4 become
  // zero. An offset past the end, as in size 4, offset 6, count 2, gives 8 with the gap set to
  // zero.
  int64_t newSize = int64_t(count) + std::max(offset, size);
  if (newSize > INT32_MAX) return kDS_Memory;
  EDataSourceError code = SetBlobSize(Cell(), int32_t(newSize), false, 0);
  WriteBack();
  if (code != kDS_OK) return code;
  if (offset < size) {
    char* p = *CVGet<char**>(Cell(), kCVOff_BlobHandle);
    std::memmove(p + offset + count, p + offset, size_t(size - offset));
    std::memset(p + offset, 0, size_t(count));  // never the bytes that were there
  }
  return kDS_OK;
}

EDataSourceError VDataSource_blob::RemoveBytes(int32_t offset, int32_t count) {
  if (Load() != kDS_OK) return kDS_KindMismatch;
  if (offset < 0 || count < 0) return kDS_Invalid;
  int32_t size = CVGet<int32_t>(Cell(), kCVOff_BlobSize);
  if (size == 0 || offset >= size) return kDS_OK;
  char* p = *CVGet<char**>(Cell(), kCVOff_BlobHandle);
  int32_t newSize = offset;
  // Size 10, offset 3, count 4 moves bytes 7 to 9 down to 3 to 5 and leaves size 6. A range
  // reaching past the end simply cuts the BLOB at offset.
  if (int64_t(offset) + count < size) {
    std::memmove(p + offset, p + offset + count, size_t(size - offset - count));
    newSize = size - count;
  }
  EDataSourceError code = SetBlobSize(Cell(), newSize, false, 0);
  WriteBack();
  return code;
}

EDataSourceError VDataSource_blob::GetBytes(int32_t offset, void* bytes, int32_t count) {
  if (Load() != kDS_OK) return kDS_KindMismatch;
  if (offset < 0 || count < 0) return kDS_Invalid;
  if (count == 0) return kDS_OK;
  // The whole range must lie within the stored size, checked in 64 bits.
  if (int64_t(offset) + count > CVGet<int32_t>(Cell(), kCVOff_BlobSize)) return kDS_Invalid;
  std::memcpy(bytes, *CVGet<char**>(Cell(), kCVOff_BlobHandle) + offset, size_t(count));
  return kDS_OK;
}

// Goes through SetBlob with no handle and hand-over set.
EDataSourceError VDataSource_blob::Clear() { return SetBlob(nullptr, true); }
