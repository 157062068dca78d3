// Array cells: element storage, creation, insertion, deletion, shrinking and text elements.
#include <algorithm>
#include <cstdint>
#include <new>
#include <string>

#include "core/text/legacy_handles.h"
#include "core/binary/byte_swap.h"
#include "core/text/mac_text.h"
#include "core/value/array_elements.h"
#include "core/value/champvar.h"
#include "core/value/champvar_elements.h"
#include "platform/basalt/vinline_string.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/pigmo/vpicture.h"

namespace inl = kelp::VInlineString;

// ================================================================================================
// Element storage

namespace {

// Points into the handle's current bytes, so the pointer goes stale as soon as the handle is
// resized.
char* Elem(const ChampVar& cv, int32_t i) { return *CVArrayHandle(cv) + ElementOffset(cv, i); }


// Handle bytes for n elements (not counting element 0) of an array kind; E for kind 21.
int64_t HandleSizeFor(uint8_t kind, int64_t n, int32_t stringElementSize) {
  // Every array keeps element 0 as well, hence n + 1. For kind 21 with E = 6 and n = 3 this gives
  // 2 + 6 × 4 = 26 bytes. For a boolean array of 20 elements it gives 2 × (36 div 16) = 4 bytes,
  // which is 32 bits and covers elements 0 to 20.
  switch (kind) {
    case kCV_StringArray: return 2 + int64_t(stringElementSize) * (n + 1);
    case kCV_BooleanArray: return BooleanArrayHandleSize(n);
    default: return int64_t(GetArrayElementSize(kind)) * (n + 1);
  }
}

// Bits run from the low bit of each byte upward, so element 9 is bit 1 of byte 1.
bool GetBit(const char* bytes, int64_t i) { return (uint8_t(bytes[i / 8]) >> (i % 8)) & 1; }
void SetBit(char* bytes, int64_t i, bool on) {
  if (on) bytes[i / 8] = char(uint8_t(bytes[i / 8]) | (1u << (i % 8)));
  else bytes[i / 8] = char(uint8_t(bytes[i / 8]) & ~(1u << (i % 8)));
}

}  // namespace

// The first two bytes of a kind 21 handle hold E in native order. The result is 0 when there is no
// handle or it is shorter than two bytes, and callers treat that as an unusable array.
int32_t StringArrayElementSize(const ChampVar& cv) {
  char** h = CVArrayHandle(cv);
  if (!h || gethsize(h) < 2) return 0;
  return LoadNative<int16_t>(*h);
}

// For a boolean array this is always 0, because its element size is 0. Its elements are reached
// through GetBit and SetBit instead.
int64_t ElementOffset(const ChampVar& cv, int32_t i) {
  if (cv.kind == kCV_StringArray) return 2 + int64_t(StringArrayElementSize(cv)) * i;
  return int64_t(GetArrayElementSize(cv.kind)) * i;
}

// Counts the elements, element 0 included, that both the stored count and the handle's real size
// allow. With 8-byte elements, a 24-byte handle and n = 5, it returns 3, not 6. Reads are bounded
// by this.
int32_t ElementCount(const ChampVar& cv) {
  char** h = CVArrayHandle(cv);
  int32_t n = CVArrayCount(cv);
  if (!h || n < 0) return 0;
  int64_t bytes = gethsize(h);
  int64_t fit;
  switch (cv.kind) {
    case kCV_StringArray: {
      int32_t e = StringArrayElementSize(cv);
      fit = e > 0 ? (bytes - 2) / e : 0;
      break;
    }
    case kCV_BooleanArray: fit = bytes * 8; break;
    default: {
      int32_t e = GetArrayElementSize(cv.kind);
      fit = e > 0 ? bytes / e : 0;
      break;
    }
  }
  return int32_t(std::clamp<int64_t>(fit, 0, int64_t(n) + 1));
}

// Only the first 16 bytes of row are written: kind, reference mark, count, handle and current
// index. The rest of the cell keeps whatever it held.
bool LoadRow(const ChampVar& cv, int32_t i, ChampVar& row) {
  if (cv.kind != kCV_2DArray || i < 0 || i >= ElementCount(cv)) return false;
  std::memcpy(&row, Elem(cv, i), kCVRowSize);
  return true;
}

void StoreRow(ChampVar& cv, int32_t i, const ChampVar& row) { std::memcpy(Elem(cv, i), &row, kCVRowSize); }

// The range is clamped to the elements that exist. Each released slot is reset to empty, so
// releasing it again finds nothing. For kinds without owned storage the loop stops at the first
// element.
void ReleaseArrayElements(ChampVar& cv, int32_t first, int32_t last) {
  first = std::max(first, 0);
  last = std::min(last, ElementCount(cv) - 1);
  for (int32_t i = first; i <= last; ++i) {
    char* p = Elem(cv, i);
    switch (cv.kind) {
      case kCV_TextArray: {
        // Only the handle is freed; the record is then zeroed to an empty text.
        ccrecord r = LoadNative<ccrecord>(p);
        effhandle(r.h);
        StoreNative(p, ccrecord{0, nullptr});
        break;
      }
      case kCV_BlobArray:
        // A blob element keeps its 32-bit size at offset 0 and its handle at offset 4.
        effhandle(LoadNative<char**>(p + 4));
        StoreNative<char**>(p + 4, nullptr);
        break;
      case kCV_PictureArray:
        delete LoadNative<kelp::VPicture*>(p);
        StoreNative<kelp::VPicture*>(p, nullptr);
        break;
      case kCV_UnicodeArray: inl::Dispose(p); inl::InitEmpty(p); break;
      case kCV_ObjectArray: case kCV_PointerArray: {
        auto* ref = LoadNative<kelp::IRefCountable*>(p);
        // The slot is cleared before Release, so the slot never holds a dropped reference.
        StoreNative<kelp::IRefCountable*>(p, nullptr);
        if (ref) ref->Release();
        break;
      }
      case kCV_2DArray: {
        ChampVar row;
        // The row head is widened to a cell, released, and its 16 bytes written back, which leaves
        // an undefined row head.
        std::memcpy(&row, p, kCVRowSize);
        effcv(row);
        std::memcpy(p, &row, kCVRowSize);
        break;
      }
      default: return;  // the other kinds hold nothing in their elements
    }
  }
}

// Empties element 0 in place without touching the count; for most kinds it is plain data and left
// alone.
void EmptyElementZero(ChampVar& cv) {
  if (ElementCount(cv) < 1) return;
  char* p = Elem(cv, 0);
  switch (cv.kind) {
    case kCV_TextArray: case kCV_PictureArray: case kCV_ObjectArray: case kCV_PointerArray:
      ReleaseArrayElements(cv, 0, 0);
      break;
    case kCV_BlobArray:  // the size word is left as it is
      effhandle(LoadNative<char**>(p + 4));
      StoreNative<char**>(p + 4, nullptr);
      break;
    case kCV_UnicodeArray: inl::Clear(p); break;
    default: break;
  }
}

// Makes the target's element i own its own copy of what the source element holds. It returns false
// when memory runs out, with the target slot left empty.
bool CopyElementStorage(const ChampVar& source, ChampVar& target, int32_t i) {
  const char* from = Elem(source, i);
  char* to = Elem(target, i);
  switch (source.kind) {
    case kCV_TextArray: {
      ccrecord r{0, nullptr};
      bool ok = r.Assign(LoadNative<ccrecord>(from));
      StoreNative(to, r);
      return ok;
    }
    case kCV_BlobArray: {
      char** copy = nullptr;
      char** h = LoadNative<char**>(from + 4);
      // An empty blob (null handle) copies as success with a null handle.
      bool ok = !h || handletohandle(h, &copy) == 0;
      StoreNative<int32_t>(to, int32_t(gethsize(copy)));
      StoreNative<char**>(to + 4, copy);
      return ok;
    }
    case kCV_PictureArray: {
      auto* picture = LoadNative<kelp::VPicture*>(from);
      auto* copy = picture ? new (std::nothrow) kelp::VPicture(*picture) : nullptr;
      StoreNative(to, copy);
      return copy || !picture;
    }
    case kCV_UnicodeArray: inl::InitFromInline(to, from); return true;
    case kCV_ObjectArray: case kCV_PointerArray:
      // The reference is read from the target slot, not from the source.
      if (auto* ref = LoadNative<kelp::IRefCountable*>(to)) ref->Retain();
      return true;
    default: return true;
  }
}

// ================================================================================================
// Creation

int32_t NewArray(ChampVar& cv, uint8_t kind, int16_t declaredLength, int32_t count) {
  // A legacy pointer array request is served as kind 41. Two-dimensional arrays are refused here
  // because New2DArray builds them.
  if (kind == kCV_LegacyPointerArray) kind = kCV_PointerArray;
  if (!IsArrayKind(kind) || kind == kCV_2DArray) {
    cv.kind = kCV_Undefined;
    return kCVErr_KindRefused;
  }
  if (count < 0) {
    cv.kind = kCV_Undefined;
    return kCVErr_InvalidSize;
  }
  int32_t stringSize = 0;
  if (kind == kCV_StringArray) {
    if (declaredLength < 1 || declaredLength > 255) {
      cv.kind = kCV_Undefined;
      return kCVErr_InvalidSize;
    }
    // E leaves room for the length byte: length 5 gives 2 × (7 div 2) = 6, and length 6 gives 8.
    stringSize = FixedStringElementSize(declaredLength);
  }
  int64_t size = HandleSizeFor(kind, count, stringSize);
  // A boolean handle is never smaller than 4 bytes, even for count 0.
  if (kind == kCV_BooleanArray) size = std::max<int64_t>(size, 4);
  // Elements are addressed with 32-bit offsets (as insertion checks): a larger array is refused
  // before anything of its size is allocated.
  if (size > INT32_MAX) {
    cv.kind = kCV_Undefined;
    return kCVErr_Memory;
  }
  char** h = nouvhandle(size, 0);
  if (!h) {
    cv.kind = kCV_Undefined;
    return kCVErr_Memory;
  }
  // The handle's two-byte header records E, which later element addressing reads back.
  if (kind == kCV_StringArray) StoreNative<int16_t>(*h, int16_t(stringSize));
  cv.kind = kind;
  CVSetArrayCount(cv, count);
  CVSetArrayHandle(cv, h);
  CVSet<int16_t>(cv, kCVOff_ArrayCurrent, 0);
  return kCVErr_None;
}

// The array's count is 0, but its handle holds one row head (row 0). Row 0 serves as the template
// that later inserted rows copy.
int32_t New2DArray(ChampVar& cv, uint8_t rowKind, int16_t declaredLength) {
  ChampVar row;
  int32_t err = NewArray(row, rowKind, declaredLength, 0);
  if (err != kCVErr_None) {
    cv.kind = kCV_Undefined;
    return err;
  }
  // On success, row 0's storage is owned through the copied 16-byte head.
  char** rows = nouvhandle(kCVRowSize, 0);
  if (!rows) {
    DisposeCV(row);
    cv.kind = kCV_Undefined;
    return kCVErr_Memory;
  }
  std::memcpy(*rows, &row, kCVRowSize);
  cv.kind = kCV_2DArray;
  CVSetArrayCount(cv, 0);
  CVSetArrayHandle(cv, rows);
  CVSet<int16_t>(cv, kCVOff_ArrayCurrent, 0);
  return kCVErr_None;
}

// ================================================================================================
// Insertion and deletion

namespace {

// Bits are moved from the highest index down so that none is overwritten before it moves. For n =
// 3, position 2 and count 2, bits 3 and 2 go to 5 and 4, then bits 2 and 3 are cleared.
int32_t InsertBits(ChampVar& cv, int32_t n, int32_t position, int32_t count) {
  char** h = CVArrayHandle(cv);
  int64_t need = BooleanArrayHandleSize(int64_t(n) + count);
  if (!h) {
    h = nouvhandle(std::max<int64_t>(need, 4), 0);
    if (!h) return kCVErr_Memory;
    CVSetArrayHandle(cv, h);
  } else if (gethsize(h) < need && sethsize(h, need, 0) != 0) {
    return kCVErr_Memory;
  }
  for (int64_t i = n; i >= position; --i) SetBit(*h, i + count, GetBit(*h, i));
  for (int64_t i = position; i < int64_t(position) + count; ++i) SetBit(*h, i, false);
  CVSetArrayCount(cv, n + count);
  return kCVErr_None;
}

// Fills rows position..position+count-1 (already zeroed) with new arrays shaped like row 0. On failure
// the rows made so far are released and the error returned.
int32_t MakeRows(ChampVar& cv, int32_t position, int32_t count) {
  // Each new row copies row 0's kind, declared length and element count, so all rows keep the same
  // shape.
  ChampVar row0;
  LoadRow(cv, 0, row0);
  int16_t declared = 0;
  uint8_t kind = GetCVKind(row0, &declared);
  int32_t elements = CVArrayCount(row0);
  for (int32_t k = 0; k < count; ++k) {
    ChampVar row;
    int32_t err = NewArray(row, kind, declared, elements);
    if (err != kCVErr_None) {
      for (int32_t j = 0; j < k; ++j) {
        LoadRow(cv, position + j, row);
        effcv(row);
      }
      return err;
    }
    StoreRow(cv, position + k, row);
  }
  return kCVErr_None;
}

}  // namespace

int32_t InsertArrayElems(ChampVar& cv, int32_t position, int32_t count) {
  // The argument checks come before the kind check, so a non-array with a negative count gives −5.
  if (position < 0 || count < 0) return kCVErr_InvalidSize;
  if (!IsArrayKind(cv.kind)) return kCVErr_KindRefused;
  if (count == 0) return kCVErr_None;
  int32_t n = CVArrayCount(cv);
  // Keeps 16 elements of headroom below the 32-bit limit.
  if (int64_t(n) + count > INT32_MAX - 16) return kCVErr_Memory;
  // Element 0 stays apart: insertion starts at element 1 at the earliest.
  position = std::clamp(position, 1, n + 1);
  if (cv.kind == kCV_BooleanArray) return InsertBits(cv, n, position, count);
  if (cv.kind == kCV_2DArray && ElementCount(cv) < 1) return kCVErr_KindRefused;  // no row 0 to copy

  int32_t stringSize = cv.kind == kCV_StringArray ? StringArrayElementSize(cv) : 0;
  // A kind 21 array with no readable header cannot be addressed.
  if (cv.kind == kCV_StringArray && stringSize <= 0) return kCVErr_Memory;
  int32_t elementSize = cv.kind == kCV_StringArray ? stringSize : GetArrayElementSize(cv.kind);
  int32_t headerSize = cv.kind == kCV_StringArray ? 2 : 0;
  char** h = CVArrayHandle(cv);
  if (!h) {
    // A missing handle is first created at the size of the current n elements, so the existing
    // elements gain storage.
    h = nouvhandle(HandleSizeFor(cv.kind, n, stringSize), 0);
    if (!h) return kCVErr_Memory;
    CVSetArrayHandle(cv, h);
  }
  // Appends one at a time grow the handle in steps (EnlargeArray), not by one element each time.
  int32_t total = n;
  if (InsertArrayElements_sub(h, total, count, position, elementSize, headerSize) != kCVErr_None)
    return kCVErr_Memory;
  CVSetArrayCount(cv, total);

  if (cv.kind == kCV_2DArray) {
    int32_t err = MakeRows(cv, position, count);
    if (err != kCVErr_None) {
      // Take the inserted slots out again.
      DeleteArrayElems_sub(h, total, position, count, elementSize, headerSize);
      CVSetArrayCount(cv, n);
      return err;
    }
  }
  return kCVErr_None;
}

int32_t DeleteArrayElems(ChampVar& cv, int32_t position, int32_t count) {
  if (!IsArrayKind(cv.kind)) return kCVErr_KindRefused;
  if (count < 0) return kCVErr_InvalidSize;
  if (count == 0) return kCVErr_None;
  int32_t n = CVArrayCount(cv);
  if (position < 1 || position > n) return kCVErr_IndexOutOfRange;
  // The count is cut to the elements left from position: n = 5, position 4 and count 10 delete 2.
  count = std::min(count, n - position + 1);
  char** h = CVArrayHandle(cv);
  if (!h) {
    // With no storage, only the count changes.
    CVSetArrayCount(cv, n - count);
    return kCVErr_None;
  }
  int32_t newN = n - count;
  if (cv.kind == kCV_BooleanArray) {
    // Copying upward reads each bit before it is overwritten.
    for (int64_t i = position; i <= newN; ++i) SetBit(*h, i, GetBit(*h, i + count));
    // The handle keeps at least 2 bytes.
    sethsize(h, std::max<int64_t>(BooleanArrayHandleSize(newN), 2));
    CVSetArrayCount(cv, newN);
    return kCVErr_None;
  }
  // Owned storage is released before the slots are closed up, while the elements are still
  // addressable.
  ReleaseArrayElements(cv, position, position + count - 1);
  int32_t stringSize = cv.kind == kCV_StringArray ? StringArrayElementSize(cv) : 0;
  int32_t elementSize = cv.kind == kCV_StringArray ? stringSize : GetArrayElementSize(cv.kind);
  int32_t total = n;
  DeleteArrayElems_sub(h, total, position, count, elementSize, cv.kind == kCV_StringArray ? 2 : 0);
  CVSetArrayCount(cv, newN);
  return kCVErr_None;
}

void ShrinkArrayHandleToNbElements(ChampVar& cv) {
  // Long8 arrays are left at their current size.
  if (!IsArrayKind(cv.kind) || cv.kind == kCV_Long8Array) return;
  char** h = CVArrayHandle(cv);
  if (!h) return;
  int32_t n = CVArrayCount(cv);
  if (cv.kind == kCV_2DArray) {
    int32_t rows = ElementCount(cv);
    // Each row is shrunk first and its updated head stored back, then the row handle itself.
    for (int32_t i = 0; i < rows; ++i) {
      ChampVar row;
      if (!LoadRow(cv, i, row)) break;
      ShrinkArrayHandleToNbElements(row);
      StoreRow(cv, i, row);
    }
  }
  int32_t stringSize = cv.kind == kCV_StringArray ? StringArrayElementSize(cv) : 0;
  int64_t size = HandleSizeFor(cv.kind, n, stringSize);
  if (gethsize(h) != size) sethsize(h, size, 0);
}

// ================================================================================================
// Text elements

bool SetStringInArray(ChampVar& cv, int32_t index, const kelp::VString& text) {
  // The index must be within both the count and the stored elements; element 0 is allowed.
  if (index < 0 || index > CVArrayCount(cv) || index >= ElementCount(cv)) return false;
  char* p = Elem(cv, index);
  switch (cv.kind) {
    case kCV_TextArray: {
      char** h = nullptr;
      // The conversion runs before the old handle is freed, so a failure leaves the element
      // unchanged.
      if (VStringToQ7TextHandle(text, &h) != 0) return false;
      effhandle(LoadNative<ccrecord>(p).h);
      ccrecord r;
      ccrecord_FromHandle(h, r);
      StoreNative(Elem(cv, index), r);
      return true;
    }
    case kCV_StringArray: {
      unsigned char bytes[256];
      VStringToMacPString(text, bytes, 256);
      // Cut to the element's capacity, never inside a two-byte character.
      _truncate(bytes, StringArrayElementSize(cv) - 1);
      // Copies the length byte and the bytes it counts.
      std::memcpy(p, bytes, size_t(bytes[0]) + 1);
      return true;
    }
    case kCV_UnicodeArray: inl::Assign(p, text); return true;
    default: return false;
  }
}

// The text is cleared on every failure, so callers never see stale content.
int32_t GetStringFromArray(const ChampVar& cv, int32_t index, kelp::VString& text) {
  if (!IsArrayKind(cv.kind)) {
    text.Clear();
    return kCVErr_KindRefused;
  }
  if (index < 0 || index > CVArrayCount(cv) || index >= ElementCount(cv)) {
    text.Clear();
    return kCVErr_IndexOutOfRange;
  }
  const char* p = Elem(cv, index);
  switch (cv.kind) {
    case kCV_TextArray: {
      ccrecord r = LoadNative<ccrecord>(p);
      int64_t length = r.GetLength();
      // An empty text (length 0 or below) converts from a null pointer.
      MacStringToVString(length > 0 ? *r.h : nullptr, length, text);
      return kCVErr_None;
    }
    // An element is a length byte followed by that many bytes.
    case kCV_StringArray: MacStringToVString(p + 1, uint8_t(p[0]), text); return kCVErr_None;
    case kCV_UnicodeArray: text = inl::ToString(p); return kCVErr_None;
    default: text.Clear(); return kCVErr_KindRefused;
  }
}
