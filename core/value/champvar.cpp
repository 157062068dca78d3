// The value cell: kinds, building, releasing, clearing and the copy family.
#include "core/value/champvar.h"

#include <algorithm>
#include <new>

#include "core/text/legacy_handles.h"
#include "core/value/champvar_elements.h"
#include "platform/basalt/vinline_string.h"
#include "platform/basalt/vjson_cloner.h"
#include "platform/basalt/vjson_value.h"
#include "platform/pigmo/vpicture.h"

using kelp::VInlineString::kSize;
namespace inl = kelp::VInlineString;

// A cell keeps its payload (buffer, handle or object reference) from byte 2, so every pointer a cell
// owns sits unaligned. The leak checker of the sanitizer builds looks only at aligned words unless
// told otherwise, and would take a value still held by a variable for a leak.
#if defined(__SANITIZE_ADDRESS__)
#define Q7_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the address sanitizer through __has_feature instead of __SANITIZE_ADDRESS__, so
// this branch sets the same switch for those builds.
#define Q7_LEAK_CHECKED 1
#endif
#endif
#ifdef Q7_LEAK_CHECKED
// The leak checker reads this hook for its default options; use_unaligned=1 makes it scan
// unaligned words, so a handle or reference held at byte 2 of a live cell counts as reachable.
extern "C" const char* __lsan_default_options() { return "use_unaligned=1"; }
#endif

// ================================================================================================
// Kinds and sizes

bool IsNumericalKind(uint8_t kind) {
  // Five kinds count as numbers; of these, only Real and Float also pass IsRealKind below.
  return kind == kCV_Real || kind == kCV_Integer || kind == kCV_Longint || kind == kCV_Long8 || kind == kCV_Float;
}
bool IsRealKind(uint8_t kind) { return kind == kCV_Real || kind == kCV_Float; }
bool IsAlphaKind(uint8_t kind) {
  return kind == kCV_String || kind == kCV_Text || kind == kCV_FixedString || kind == kCV_Unicode;
}
bool IsArrayKind(uint8_t kind) {
  // The first test is a range, so every kind whose value lies between kCV_2DArray and
  // kCV_BooleanArray counts as an array; the six kinds outside that range are listed one by one.
  return (kind >= kCV_2DArray && kind <= kCV_BooleanArray) || kind == kCV_Long8Array || kind == kCV_BlobArray ||
         kind == kCV_TimeArray || kind == kCV_UnicodeArray || kind == kCV_ObjectArray || kind == kCV_PointerArray;
}

// A 2D array maps to itself because its elements are rows; a string array's elements are fixed
// strings; any kind that is not an array gives 0.
uint8_t GetArrayElementKind(uint8_t arrayKind) {
  switch (arrayKind) {
    case kCV_2DArray: return kCV_2DArray;
    case kCV_RealArray: return kCV_Real;
    case kCV_IntegerArray: return kCV_Integer;
    case kCV_LongintArray: return kCV_Longint;
    case kCV_DateArray: return kCV_Date;
    case kCV_TextArray: return kCV_Text;
    case kCV_PictureArray: return kCV_Picture;
    case kCV_LegacyPointerArray: return kCV_LegacyPointer;
    case kCV_StringArray: return kCV_FixedString;
    case kCV_BooleanArray: return kCV_Boolean;
    case kCV_Long8Array: return kCV_Long8;
    case kCV_BlobArray: return kCV_Blob;
    case kCV_TimeArray: return kCV_Time;
    case kCV_UnicodeArray: return kCV_Unicode;
    case kCV_ObjectArray: return kCV_Object;
    case kCV_PointerArray: return kCV_Pointer;
    default: return 0;
  }
}

// Gives the byte width of one element slot in the array handle. Kinds not listed, string and
// boolean arrays among them, give 0, so callers must not use this value to size those arrays.
int32_t GetArrayElementSize(uint8_t arrayKind) {
  switch (arrayKind) {
    case kCV_2DArray: return kCVRowSize;
    case kCV_RealArray: return 8;
    case kCV_IntegerArray: return 2;
    case kCV_LongintArray: return 4;
    case kCV_DateArray: return 6;
    case kCV_TextArray: return 10;
    case kCV_PictureArray: return 8;
    case kCV_LegacyPointerArray: return 42;
    case kCV_Long8Array: return 8;
    case kCV_BlobArray: return 12;
    case kCV_TimeArray: return 4;
    case kCV_UnicodeArray: return kCVInlineStringSize;
    case kCV_ObjectArray: return 8;
    case kCV_PointerArray: return 8;
    default: return 0;  // 21 and 22 have rules of their own
  }
}

// When a length is asked for, a fixed string gives its stored declared length and a string array
// gives its element size minus one (element size 81 gives 80). A plain string gives 255, and every
// other kind gives 0.
uint8_t GetCVKind(const ChampVar& cv, int16_t* declaredLength) {
  if (declaredLength) {
    switch (cv.kind) {
      case kCV_FixedString: *declaredLength = CVGet<int16_t>(cv, kCVOff_FixedLength); break;
      case kCV_StringArray: *declaredLength = int16_t(StringArrayElementSize(cv) - 1); break;
      case kCV_String: *declaredLength = 255; break;
      default: *declaredLength = 0; break;
    }
  }
  return cv.kind;
}

bool SameCVKind(uint8_t kind1, int16_t length1, uint8_t kind2, int16_t length2) {
  // String-array lengths are compared after integer halving, so 80 and 81 match (40 and 40) while
  // 81 and 82 do not (40 and 41). A fixed string must match its length exactly.
  if (kind1 == kCV_StringArray || kind2 == kCV_StringArray)
    return kind1 == kind2 && length1 / 2 == length2 / 2;
  if (kind1 == kCV_FixedString || kind2 == kCV_FixedString) return kind1 == kind2 && length1 == length2;
  return kind1 == kind2;
}

bool SameCVKind(const ChampVar& cv1, const ChampVar& cv2) {
  if (cv1.kind != cv2.kind) return false;
  // Unlike the overload above, this one compares the string arrays' element sizes directly, with
  // no halving.
  if (cv1.kind == kCV_StringArray) return StringArrayElementSize(cv1) == StringArrayElementSize(cv2);
  if (cv1.kind == kCV_FixedString)
    return CVGet<int16_t>(cv1, kCVOff_FixedLength) == CVGet<int16_t>(cv2, kCVOff_FixedLength);
  return true;
}

int32_t GetArraySize(const ChampVar& cv) {
  // Besides the array kinds, a cell of kind 29 also reports its element count; every other kind
  // gives 0.
  if (IsArrayKind(cv.kind) || cv.kind == 29) return CVArrayCount(cv);
  return 0;
}

bool GetArrayInfo(const ChampVar& cv, int32_t* count, int32_t* current) {
  bool isArray = IsArrayKind(cv.kind);
  // Either out-pointer may be null. A cell that is not an array fills both with 0 and returns
  // false.
  if (count) *count = isArray ? CVArrayCount(cv) : 0;
  if (current) *current = isArray ? CVGet<int16_t>(cv, kCVOff_ArrayCurrent) : 0;
  return isArray;
}

int32_t GetArrayCurrentIndex(const ChampVar& cv) {
  return IsArrayKind(cv.kind) ? CVGet<int16_t>(cv, kCVOff_ArrayCurrent) : 0;
}

void SetArrayCurrentIndex(ChampVar& cv, int32_t index) {
  // The index is stored in 16 bits, so only values from -32,768 to 32,767 keep their value. Cells
  // that are not arrays are left untouched.
  if (IsArrayKind(cv.kind)) CVSet<int16_t>(cv, kCVOff_ArrayCurrent, int16_t(index));
}

// ================================================================================================
// Building and releasing

void BuildEmptyCV(uint8_t kind, int16_t declaredLength, ChampVar& cv) {
  // The kind is written first. The picture case below then overwrites it, and the default case
  // wipes it.
  cv.kind = kind;
  switch (kind) {
    case kCV_RealArray: case kCV_IntegerArray: case kCV_LongintArray: case kCV_DateArray:
    case kCV_TextArray: case kCV_PictureArray: case kCV_LegacyPointerArray: case kCV_StringArray:
    case kCV_BooleanArray: case kCV_BlobArray: case kCV_TimeArray: case kCV_UnicodeArray:
    case kCV_ObjectArray: case kCV_PointerArray:
      // Builds an array with no elements. For a string array, declaredLength carries the element
      // length. A 2D array is not in this list and gets no storage here.
      NewArray(cv, kind, declaredLength, 0);
      break;
    case kCV_LegacyPicture: case kCV_Picture:
      // A legacy picture kind is normalised to kCV_Picture, holding no picture yet.
      cv.kind = kCV_Picture;
      CVSet<void*>(cv, kCVOff_Payload, nullptr);
      break;
    case kCV_Real: case kCV_LegacyPointer: case kCV_Long8: case kCV_Object: case kCV_Pointer:
    case kCV_Collection:
      // These kinds keep 8 payload bytes (a real, a handle or a reference); zeroing them gives 0.0
      // or null.
      std::memset(CVPayload(cv), 0, 8);
      break;
    // A length byte of 0 makes an empty short string. The same zero byte makes a Boolean false.
    case kCV_String: case kCV_Boolean: cv.payload[0] = 0; break;
    case kCV_Text: CVSet<ccrecord>(cv, kCVOff_Payload, ccrecord{0, nullptr}); break;
    case kCV_Integer: CVSet<int16_t>(cv, kCVOff_Payload, 0); break;
    case kCV_Longint: case kCV_Time: CVSet<int32_t>(cv, kCVOff_Payload, 0); break;
    case kCV_Date: CVSet<datum>(cv, kCVOff_Payload, datum{0, 0, 0}); break;
    case kCV_FixedString:
      CVSet<int16_t>(cv, kCVOff_FixedLength, declaredLength);
      // The payload array starts at kCVOff_Payload, so this index reaches the fixed string's
      // length byte. Setting it to 0 empties the string while keeping its declared length.
      cv.payload[kCVOff_FixedString - kCVOff_Payload] = 0;
      break;
    case kCV_Blob:
      CVSet<int32_t>(cv, kCVOff_BlobSize, 0);
      CVSet<char**>(cv, kCVOff_BlobHandle, nullptr);
      break;
    case kCV_Unicode: inl::InitEmpty(CVPayload(cv)); break;
    // These kinds get no payload written. A 2D array is left with whatever its payload bytes
    // already held.
    case kCV_Undefined: case kCV_2DArray: case kCV_Null: break;
    default:
      // Kinds without a payload of their own become the empty short string.
      std::memset(&cv, 0, sizeof cv);
      break;
  }
}

// Frees what the cell owns but leaves the kind and the stale pointers in place. Use effcv when the
// cell will be read or reused afterwards.
void DisposeCV(ChampVar& cv) {
  switch (cv.kind) {
    case kCV_Text: effhandle(CVGet<ccrecord>(cv, kCVOff_Payload).h); break;
    case kCV_LegacyPointer: effhandle(CVGet<char**>(cv, kCVOff_Payload)); break;
    case kCV_Blob: effhandle(CVGet<char**>(cv, kCVOff_BlobHandle)); break;
    case kCV_Picture: delete CVPicture(cv); break;
    case kCV_Object: case kCV_Collection: case kCV_Pointer:
      // References are released, not deleted, because copycv shares them between cells by
      // retaining.
      if (auto* ref = CVGet<kelp::IRefCountable*>(cv, kCVOff_Payload)) ref->Release();
      break;
    case kCV_Unicode: inl::Dispose(CVPayload(cv)); break;
    default:
      if (IsArrayKind(cv.kind)) {
        // Elements are released before their handle is freed, because elements can own storage of
        // their own.
        ReleaseArrayElements(cv, 0, CVArrayCount(cv));
        effhandle(CVArrayHandle(cv));
      }
      break;
  }
}

// Disposes the cell, then nulls the fields it freed, so a second effcv on the same cell frees
// nothing twice.
void effcv(ChampVar& cv) {
  DisposeCV(cv);
  switch (cv.kind) {
    case kCV_Picture: case kCV_LegacyPointer: case kCV_Object: case kCV_Pointer: case kCV_Collection:
      CVSet<void*>(cv, kCVOff_Payload, nullptr);
      break;
    case kCV_Blob:
      CVSet<int32_t>(cv, kCVOff_BlobSize, 0);
      CVSet<char**>(cv, kCVOff_BlobHandle, nullptr);
      break;
    case kCV_Unicode: inl::InitEmpty(CVPayload(cv)); break;
    case kCV_Text: CVSet<ccrecord>(cv, kCVOff_Payload, ccrecord{0, nullptr}); break;
    default:
      if (IsArrayKind(cv.kind)) {
        CVSetArrayCount(cv, 0);
        CVSetArrayHandle(cv, nullptr);
      }
      break;
  }
  // The kind is reset last because both switches above dispatch on the old kind.
  cv.kind = kCV_Undefined;
}

// *count is the highest index, so up to count + 1 cells are freed, but never more than the handle
// holds. For example, count 4 with a handle sized for 3 cells frees 3. Afterwards *cells is null
// and *count is -1.
void effcv_array(char*** cells, int32_t* count) {
  if (!cells || !*cells) return;
  char** h = *cells;
  int64_t n = std::min<int64_t>(int64_t(*count) + 1, gethsize(h) / int64_t(sizeof(ChampVar)));
  for (int64_t i = 0; i < n; ++i) {
    ChampVar cell;
    // Each cell is copied out to a local ChampVar, cleared there, and copied back, so effcv always
    // works on a real object rather than on raw handle bytes.
    std::memcpy(&cell, *h + i * int64_t(sizeof(ChampVar)), sizeof cell);
    effcv(cell);
    std::memcpy(*h + i * int64_t(sizeof(ChampVar)), &cell, sizeof cell);
  }
  *cells = nullptr;
  effhandle(h);
  *count = -1;
}

// Empties the value while keeping its kind: scalar kinds are zeroed in place, and owning kinds
// release their storage.
void ClearCV(ChampVar& cv) {
  switch (cv.kind) {
    case kCV_String: case kCV_Boolean: cv.payload[0] = 0; break;
    case kCV_Real: case kCV_Long8: std::memset(CVPayload(cv), 0, 8); break;
    case kCV_Integer: CVSet<int16_t>(cv, kCVOff_Payload, 0); break;
    case kCV_Longint: case kCV_Time: CVSet<int32_t>(cv, kCVOff_Payload, 0); break;
    case kCV_Date: CVSet<datum>(cv, kCVOff_Payload, datum{0, 0, 0}); break;
    case kCV_FixedString: cv.payload[kCVOff_FixedString - kCVOff_Payload] = 0; break;
    case kCV_Text: case kCV_LegacyPointer: case kCV_Blob: case kCV_Picture: case kCV_Unicode:
    case kCV_Object: case kCV_Pointer: case kCV_Collection: {
      uint8_t kind = cv.kind;
      // effcv leaves the cell Undefined, so the kind saved just before is written back.
      effcv(cv);
      cv.kind = kind;
      break;
    }
    case kCV_2DArray: {
      int32_t n = CVArrayCount(cv);
      // Rows 1 to n are deleted and row 0 is kept and cleared recursively. If the deletion fails,
      // the array is left as it was.
      if (n > 0 && DeleteArrayElems(cv, 1, n) != 0) break;
      ChampVar row;
      if (!LoadRow(cv, 0, row)) break;
      ClearCV(row);
      StoreRow(cv, 0, row);
      break;
    }
    default:
      if (IsArrayKind(cv.kind)) {
        int32_t n = CVArrayCount(cv);
        if (n > 0) DeleteArrayElems(cv, 1, n);
        // Elements 1 to n go away, and element 0 is emptied in place instead of being removed.
        EmptyElementZero(cv);
      }
      break;
  }
}

// ================================================================================================
// Copying

void copy2cv(const ChampVar& source, ChampVar& target) {
  // A shallow copy of the payload bytes only: handles and references end up shared with the
  // source, and nothing is retained or duplicated.
  target.kind = source.kind;
  const char* from = CVPayload(source);
  char* to = CVPayload(target);
  switch (source.kind) {
    // Copies the length byte plus that many characters; a string of length 5 copies 6 bytes.
    case kCV_String: std::memcpy(to, from, size_t(uint8_t(from[0])) + 1); break;
    case kCV_Real: case kCV_Picture: case kCV_LegacyPointer: case kCV_Long8: case kCV_Object:
    case kCV_Pointer: case kCV_Collection:
      std::memcpy(to, from, 8);
      break;
    case kCV_Text: std::memcpy(to, from, sizeof(ccrecord)); break;
    case kCV_Date: std::memcpy(to, from, sizeof(datum)); break;
    case kCV_Boolean: to[0] = from[0]; break;
    case kCV_Integer: std::memcpy(to, from, 2); break;
    case kCV_Longint: case kCV_Time: std::memcpy(to, from, 4); break;
    case kCV_FixedString: {
      int16_t declared = CVGet<int16_t>(source, kCVOff_FixedLength);
      // The copied length is capped at the declared length, which is itself clamped to 0..255.
      // Declared 10 with 12 stored bytes copies 10; declared -1 copies nothing.
      uint8_t len = std::min<int>(uint8_t(from[2]), std::clamp<int>(declared, 0, 255));
      CVSet<int16_t>(target, kCVOff_FixedLength, declared);
      to[2] = char(len);
      std::memcpy(to + 3, from + 3, len);
      break;
    }
    case kCV_Blob: std::memcpy(to, from, 12); break;
    case kCV_Unicode: std::memcpy(to, from, kSize); break;
    default:
      if (IsArrayKind(source.kind)) std::memcpy(to, from, 14);  // count, handle, current element
      break;
  }
}

namespace {

// Copies a handle's bytes into a new handle (null stays null); false when memory runs out.
bool DuplicateHandle(char** source, char*** copy) {
  *copy = nullptr;
  // A null handle is a valid empty value, so it succeeds and leaves the copy null.
  if (!source) return true;
  return handletohandle(source, copy) == 0;
}

// Deep copy of an array payload into a target whose kind is already set and whose payload is free.
bool CopyArray(const ChampVar& source, ChampVar& target) {
  uint8_t kind = source.kind;
  int32_t n = CVArrayCount(source);
  char** from = CVArrayHandle(source);
  // Count and current index are copied first; the handle stays null until the bytes have been
  // duplicated.
  CVSetArrayCount(target, n);
  CVSet<int16_t>(target, kCVOff_ArrayCurrent, CVGet<int16_t>(source, kCVOff_ArrayCurrent));
  CVSetArrayHandle(target, nullptr);

  // Leaves the target as a valid empty array so it can be disposed safely, then returns false.
  auto failEmpty = [&target] {
    CVSetArrayCount(target, 0);
    CVSet<int16_t>(target, kCVOff_ArrayCurrent, 0);
    CVSetArrayHandle(target, nullptr);
    return false;
  };

  char** to = nullptr;
  if (!DuplicateHandle(from, &to)) {
    if (kind == kCV_StringArray) {
      // The empty array keeps its element size.
      int16_t size = int16_t(StringArrayElementSize(source));
      // The first two bytes of this 4-byte handle hold the element size. failEmpty runs before the
      // handle is set because it nulls the handle; if this allocation also fails, the target ends
      // up with no handle.
      char** h = nouvhandle(4, 0);
      if (h) std::memcpy(*h, &size, 2);
      failEmpty();
      CVSetArrayHandle(target, h);
      return false;
    }
    return failEmpty();
  }
  CVSetArrayHandle(target, to);
  // A source with no handle has nothing else to copy.
  if (!to) return true;

  // The byte copy shares whatever the elements hold; give the copy its own storage.
  int32_t elems = ElementCount(target);
  switch (kind) {
    case kCV_TextArray:
    case kCV_BlobArray:
    case kCV_PictureArray: {
      // Start from empty elements so that a failure part-way releases only what was copied.
      std::memset(*to, 0, size_t(gethsize(to)));
      for (int32_t i = 0; i < elems; ++i) {
        if (!CopyElementStorage(source, target, i)) {
          // For picture arrays, an element that fails to copy stays empty and the loop goes on.
          // Text and blob arrays delete every element and report failure instead.
          if (kind != kCV_PictureArray) {
            DeleteArrayElems(target, 1, CVArrayCount(target));
            return false;
          }
        }
      }
      return true;
    }
    case kCV_UnicodeArray:
    case kCV_ObjectArray:
    case kCV_PointerArray:
      // Each element is given its own storage in turn, and the array is reported as copied.
      for (int32_t i = 0; i < elems; ++i) CopyElementStorage(source, target, i);
      return true;
    case kCV_2DArray: {
      // Zeroing first means rows not yet written read as empty during cleanup.
      std::memset(*to, 0, size_t(gethsize(to)));
      for (int32_t i = 0; i < elems; ++i) {
        ChampVar fromRow, toRow;
        LoadRow(source, i, fromRow);
        // Marking toRow Undefined makes copycv take its full-copy path rather than update storage
        // that toRow does not own.
        toRow.kind = kCV_Undefined;
        bool ok = copycv(fromRow, toRow);
        // The row is stored even when its copy failed, so the cleanup loop (k <= i) frees whatever
        // was partly copied.
        StoreRow(target, i, toRow);
        if (!ok) {
          for (int32_t k = 0; k <= i; ++k) {
            LoadRow(target, k, toRow);
            effcv(toRow);
          }
          // The rows are released before the handle that holds them is freed.
          effhandle(to);
          return failEmpty();
        }
      }
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

bool copycv(const ChampVar& source, ChampVar& target) {
  // A cell of the same kind is updated in place and keeps its storage. Any other target is emptied
  // and then given a deep copy of the source.
  if (source.kind == target.kind) return copycv_update(source, target);
  effcv(target);
  uint8_t kind = source.kind;
  target.kind = kind;
  switch (kind) {
    case kCV_String: case kCV_Real: case kCV_Long8: case kCV_Date: case kCV_Longint: case kCV_Time:
    case kCV_Boolean: case kCV_Integer:
      copy2cv(source, target);
      return true;
    case kCV_FixedString: {
      uint8_t len = uint8_t(CVPayload(source)[2]);
      // Copies 3 + len bytes: the 2-byte declared length, the length byte, then the characters. A
      // length of 4 copies 7 bytes.
      std::memcpy(CVPayload(target), CVPayload(source), size_t(3 + len));
      return true;
    }
    case kCV_Text: {
      ccrecord record;
      // The text gets a new handle of its own rather than sharing the source's.
      bool ok = ccrecord_From_ccrecord(CVGet<ccrecord>(source, kCVOff_Payload), record);
      CVSet<ccrecord>(target, kCVOff_Payload, record);
      return ok;
    }
    case kCV_Picture: {
      kelp::VPicture* from = CVPicture(source);
      kelp::VPicture* copy = from ? new (std::nothrow) kelp::VPicture(*from) : nullptr;
      CVSet<kelp::VPicture*>(target, kCVOff_Payload, copy);
      // Fails only when the source held a picture and the copy could not be made. A null source
      // picture copies as null.
      return copy || !from;
    }
    case kCV_LegacyPointer: {
      char** copy;
      bool ok = DuplicateHandle(CVGet<char**>(source, kCVOff_Payload), &copy);
      CVSet<char**>(target, kCVOff_Payload, copy);
      return ok;
    }
    case kCV_Blob: {
      char** copy;
      bool ok = DuplicateHandle(CVGet<char**>(source, kCVOff_BlobHandle), &copy);
      // The blob size is read from the new handle rather than from the size stored in the source.
      CVSet<int32_t>(target, kCVOff_BlobSize, int32_t(gethsize(copy)));
      CVSet<char**>(target, kCVOff_BlobHandle, copy);
      return ok;
    }
    case kCV_Unicode: inl::InitFromInline(CVPayload(target), CVPayload(source)); return true;
    case kCV_Object: case kCV_Collection: case kCV_Pointer: {
      auto* ref = CVGet<kelp::IRefCountable*>(source, kCVOff_Payload);
      // Object kinds are shared rather than copied: the reference is retained so each cell owns
      // one count.
      if (ref) ref->Retain();
      CVSet<kelp::IRefCountable*>(target, kCVOff_Payload, ref);
      return true;
    }
    default:
      if (IsArrayKind(kind)) return CopyArray(source, target);
      return true;  // kinds without payload: the kind byte alone
  }
}

// Copies the source bytes into *target, resizing or allocating that handle as needed. The same
// handle on both sides does nothing, and a null or empty source frees the target.
bool UpdateHandle(char** source, char*** target) {
  if (source == *target) return true;
  int64_t size = gethsize(source);
  if (!source || size == 0) {
    effhandle(target);
    return true;
  }
  if (*target) {
    // sethsize returning nonzero means the resize failed; the target then keeps its old bytes and
    // the copy reports false.
    if (sethsize(*target, size) != 0) return false;
  } else {
    *target = nouvhandle(size);
    if (!*target) return false;
  }
  std::memcpy(**target, *source, size_t(size));
  return true;
}

bool copycv_update(const ChampVar& source, ChampVar& target) {
  // Returns false for different kinds, so callers change a cell's kind through copycv.
  if (source.kind != target.kind) return false;
  uint8_t kind = source.kind;
  switch (kind) {
    case kCV_String: case kCV_Real: case kCV_Long8: case kCV_Date: case kCV_Longint: case kCV_Time:
    case kCV_Boolean: case kCV_Integer:
      copy2cv(source, target);
      return true;
    case kCV_Text: {
      ccrecord from = CVGet<ccrecord>(source, kCVOff_Payload);
      ccrecord to = CVGet<ccrecord>(target, kCVOff_Payload);
      char** h = to.h;  // the record is packed: work on an aligned copy of its handle
      // The length follows the source only when its bytes were copied, and a target left with no
      // handle is forced to length 0.
      if (UpdateHandle(from.h, &h)) to.len = from.len;
      to.h = h;
      if (!to.h) to.len = 0;
      CVSet<ccrecord>(target, kCVOff_Payload, to);
      return true;
    }
    case kCV_LegacyPointer: {
      char** to = CVGet<char**>(target, kCVOff_Payload);
      UpdateHandle(CVGet<char**>(source, kCVOff_Payload), &to);
      CVSet<char**>(target, kCVOff_Payload, to);
      return true;
    }
    case kCV_Blob: {
      char** to = CVGet<char**>(target, kCVOff_BlobHandle);
      if (UpdateHandle(CVGet<char**>(source, kCVOff_BlobHandle), &to))
        CVSet<int32_t>(target, kCVOff_BlobSize, CVGet<int32_t>(source, kCVOff_BlobSize));
      CVSet<char**>(target, kCVOff_BlobHandle, to);
      return true;
    }
    case kCV_FixedString: {
      int16_t declared = CVGet<int16_t>(target, kCVOff_FixedLength);
      // Fixed strings with different declared lengths are refused. copycv sends same-kind pairs
      // here, so it refuses them too.
      if (declared != CVGet<int16_t>(source, kCVOff_FixedLength)) return false;
      copy2cv(source, target);
      return true;
    }
    case kCV_Picture: {
      kelp::VPicture* from = CVPicture(source);
      kelp::VPicture* to = CVPicture(target);
      if (from == to) return true;
      if (!from) {
        delete to;
        CVSet<kelp::VPicture*>(target, kCVOff_Payload, nullptr);
      } else if (to) {
        *to = *from;
      } else {
        CVSet<kelp::VPicture*>(target, kCVOff_Payload, new (std::nothrow) kelp::VPicture(*from));
      }
      return true;
    }
    case kCV_Undefined: case kCV_Null: return true;
    case kCV_Unicode: inl::AssignInline(CVPayload(target), CVPayload(source)); return true;
    case kCV_Object: case kCV_Pointer: case kCV_Collection: {
      auto* from = CVGet<kelp::IRefCountable*>(source, kCVOff_Payload);
      auto* to = CVGet<kelp::IRefCountable*>(target, kCVOff_Payload);
      if (from != to) {
        // The new reference is retained before the old one is released, so a release that cascades
        // cannot free the incoming value.
        if (from) from->Retain();
        CVSet<kelp::IRefCountable*>(target, kCVOff_Payload, from);
        if (to) to->Release();
      }
      return true;
    }
    default:
      if (!IsArrayKind(kind)) return false;
      // String arrays with different element sizes are refused, just as fixed strings are.
      if (kind == kCV_StringArray && StringArrayElementSize(source) != StringArrayElementSize(target))
        return false;
      // The same handle means the elements are already shared, so only the count and current index
      // are synced.
      if (CVArrayHandle(source) == CVArrayHandle(target)) {
        CVSetArrayCount(target, CVArrayCount(source));
        CVSet<int16_t>(target, kCVOff_ArrayCurrent, CVGet<int16_t>(source, kCVOff_ArrayCurrent));
        return true;
      }
      // After effcv the target is Undefined, so copycv sees different kinds and rebuilds a deep
      // copy instead of coming back here.
      effcv(target);
      copycv(source, target);
      return true;
  }
}

// Replaces *object with a fresh clone and releases the original. A null object succeeds unchanged,
// and on failure *object is left untouched.
bool CloneJSONObject(kelp::VJSONObject** object, int32_t cloneFlags) {
  if (!*object) return true;
  kelp::VJSONCloner cloner(cloneFlags);
  kelp::VJSONObject* clone = nullptr;
  if (cloner.CloneObject(*object, &clone) != kelp::VE_OK || !clone) return false;
  (*object)->Release();
  *object = clone;
  return true;
}

namespace {

// Clones the object elements of an object array (elements 0 to n); false at the first failure.
bool CloneObjectElements(ChampVar& cv, int32_t cloneFlags) {
  int32_t elems = ElementCount(cv);
  char** h = CVArrayHandle(cv);
  for (int32_t i = 0; i < elems; ++i) {
    kelp::VJSONObject* object;
    // Each element is an 8-byte object pointer, copied out, cloned, and written back. On failure,
    // the elements before it stay cloned.
    std::memcpy(&object, *h + int64_t(i) * 8, 8);
    bool ok = CloneJSONObject(&object, cloneFlags);
    std::memcpy(*h + int64_t(i) * 8, &object, 8);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool copycv_clone(const ChampVar& source, ChampVar& target, int32_t cloneFlags) {
  // Setting the kind to Undefined makes copycv do a full copy without releasing anything. The
  // target's earlier payload is therefore never freed, so pass a cell that owns nothing.
  target.kind = kCV_Undefined;
  if (!copycv(source, target)) return false;
  switch (target.kind) {
    case kCV_Object: {
      kelp::VJSONObject* object = CVObject(target);
      bool ok = CloneJSONObject(&object, cloneFlags);
      CVSet<kelp::VJSONObject*>(target, kCVOff_Payload, object);
      return ok;
    }
    case kCV_ObjectArray: return CloneObjectElements(target, cloneFlags);
    case kCV_Collection: {
      kelp::VJSONArray* array = CVCollection(target);
      if (!array) return true;
      kelp::VJSONCloner cloner(cloneFlags);
      kelp::VJSONValue clone;
      // The collection is cloned as a JSON value. The array taken from the clone is retained for
      // the cell, and the original shared array is released.
      bool ok = cloner.CloneValue(kelp::VJSONValue(array), clone) == kelp::VE_OK;
      kelp::VJSONArray* result = clone.GetArray();
      if (result) result->Retain();
      array->Release();
      CVSet<kelp::VJSONArray*>(target, kCVOff_Payload, result);
      return ok;
    }
    case kCV_2DArray: {
      ChampVar row;
      // Rows are cloned only when row 0 is an object array. CloneObjectElements writes into each
      // row's handle, so a row does not need to be stored back.
      if (!LoadRow(target, 0, row) || row.kind != kCV_ObjectArray) return true;
      int32_t elems = ElementCount(target);
      for (int32_t i = 0; i < elems; ++i) {
        LoadRow(target, i, row);
        bool ok = CloneObjectElements(row, cloneFlags);
        if (!ok) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

// Compares identity, not value: two Text cells match only when they share one handle. Scalar kinds
// always give false, so two Integer cells both holding 5 are unequal here.
bool EqualCVReferences(const ChampVar& cv1, const ChampVar& cv2) {
  if (cv1.kind != cv2.kind) return false;
  switch (cv1.kind) {
    case kCV_Text:
      return CVGet<ccrecord>(cv1, kCVOff_Payload).h == CVGet<ccrecord>(cv2, kCVOff_Payload).h;
    case kCV_Picture: case kCV_LegacyPointer: case kCV_Object: case kCV_Pointer: case kCV_Collection:
      return CVGet<void*>(cv1, kCVOff_Payload) == CVGet<void*>(cv2, kCVOff_Payload);
    case kCV_Unicode: return inl::GetTag(CVPayload(cv1)) == inl::GetTag(CVPayload(cv2));
    case kCV_Blob: return CVGet<char**>(cv1, kCVOff_BlobHandle) == CVGet<char**>(cv2, kCVOff_BlobHandle);
    default:
      if (IsArrayKind(cv1.kind)) return CVArrayHandle(cv1) == CVArrayHandle(cv2);
      return false;
  }
}
