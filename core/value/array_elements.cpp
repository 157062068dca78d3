// Array elements and typed access: element reads and writes through cells, growth and resizing,
// kind tables, typed builders, appenders and readers.
#include "core/value/array_elements.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "core/binary/byte_swap.h"
#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "core/value/champvar_elements.h"
#include "core/value/conversions.h"
#include "core/value/pointer_services.h"
#include "platform/basalt/vinline_string.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/pigmo/vpicture.h"

namespace inl = kelp::VInlineString;
using kelp::VPicture;
using kelp::VString;

namespace {


// True when index designates an element the array really holds: 0..n, and within its handle.
bool IndexInRange(const ChampVar& array, int32_t index) {
  // Element 0 is counted along with 1..n, and the handle may hold fewer elements than the count
  // says. For example, with a count of 3 and a handle holding 4 elements, indices 0 to 3 pass. If
  // the handle holds only 2 elements, indices 2 and 3 are refused.
  return index >= 0 && index <= CVArrayCount(array) && index < ElementCount(array);
}

// There is no bounds check here; every caller checks IndexInRange first. The address is worked out
// from the handle's current master pointer plus ElementOffset.
char* ElementAt(const ChampVar& array, int32_t index) { return *CVArrayHandle(array) + ElementOffset(array, index); }

// Bit i sits in byte i / 8 at position i % 8, least significant bit first. For example, i = 10 is
// byte 1 with mask 0x04.
bool GetBit(const char* bytes, int64_t i) { return (uint8_t(bytes[i / 8]) >> (i % 8)) & 1; }
// Uses the same layout as GetBit and changes only that one bit, so its neighbours in the byte keep
// their values.
void SetBit(char* bytes, int64_t i, bool on) {
  if (on) bytes[i / 8] = char(uint8_t(bytes[i / 8]) | (1u << (i % 8)));
  else bytes[i / 8] = char(uint8_t(bytes[i / 8]) & ~(1u << (i % 8)));
}

// The value kind an element write expects: the read kind, except 8 (not 9) for integer arrays.
uint8_t WriteKindOf(uint8_t arrayKind) { return GetArrayElementKind(arrayKind); }

// The bytes a BLOB element or cell designates, never more than its handle holds.
int32_t HandleBytes(char** h) { return int32_t(std::min<int64_t>(gethsize(h), INT32_MAX)); }

}  // namespace

// ================================================================================================
// Reading an element

int32_t GetArrayCVElem(const ChampVar& array, int32_t index, int32_t column, ChampVar& value, bool& owns,
                       bool asInteger) {
  // The value starts out undefined and unowned, so every error return leaves the caller nothing to
  // release.
  value.kind = kCV_Undefined;
  owns = false;
  // For a two-dimensional array, index picks a row. A column of -1 hands back the whole row; any
  // other column reads inside the row, with asInteger forced on.
  if (array.kind == kCV_2DArray) {
    ChampVar row;
    // A row that LoadRow cannot produce is reported the same way as a bad index.
    if (!IndexInRange(array, index) || !LoadRow(array, index, row)) return kCVErr_IndexOutOfRange;
    if (column == -1) {
      copy2cv(row, value);
      return kCVErr_None;
    }
    // The row is read as a one-dimensional array with the column as its index. Because asInteger
    // is true, integer elements of a row come back as kCV_Integer rather than widened.
    return GetArrayCVElem(row, column, -1, value, owns, true);
  }
  // Only after the two-dimensional case has been handled can the plain array kinds be checked.
  if (!IsArrayKind(array.kind)) return kCVErr_KindRefused;
  if (!IndexInRange(array, index)) return kCVErr_IndexOutOfRange;

  // The switch copies each kind's stored bytes into the value's payload and sets the matching
  // scalar kind.
  const char* p = ElementAt(array, index);
  char* out = CVPayload(value);
  switch (array.kind) {
    case kCV_RealArray: std::memcpy(out, p, 8); value.kind = kCV_Real; break;
    case kCV_Long8Array: std::memcpy(out, p, 8); value.kind = kCV_Long8; break;
    case kCV_IntegerArray:
      // With asInteger the 16 bits are kept as they are. Otherwise they are sign-extended into a
      // longint, so a stored -2 reads as the 32-bit -2.
      if (asInteger) {
        std::memcpy(out, p, 2);
        value.kind = kCV_Integer;
      } else {
        StoreNative<int32_t>(out, LoadNative<int16_t>(p));
        value.kind = kCV_Longint;
      }
      break;
    case kCV_LongintArray: std::memcpy(out, p, 4); value.kind = kCV_Longint; break;
    case kCV_TimeArray: std::memcpy(out, p, 4); value.kind = kCV_Time; break;
    case kCV_DateArray: std::memcpy(out, p, sizeof(datum)); value.kind = kCV_Date; break;
    case kCV_BooleanArray:
      // The boolean array's "element offset" is meaningless: read the bit itself.
      out[0] = GetBit(*CVArrayHandle(array), index) ? 1 : 0;
      value.kind = kCV_Boolean;
      break;
    case kCV_TextArray: std::memcpy(out, p, sizeof(ccrecord)); value.kind = kCV_Text; break;
    // A BLOB element is 12 bytes: a 4-byte size, then the handle at offset 4. Both are copied raw,
    // and owns stays false.
    case kCV_BlobArray: std::memcpy(out, p, 12); value.kind = kCV_Blob; break;
    // These elements each hold an 8-byte pointer. The value kind comes from the element-kind table
    // instead of being spelled out for each case.
    case kCV_PictureArray: case kCV_ObjectArray: case kCV_PointerArray:
      std::memcpy(out, p, 8);
      value.kind = GetArrayElementKind(array.kind);
      break;
    case kCV_UnicodeArray: std::memcpy(out, p, kCVInlineStringSize); value.kind = kCV_Unicode; break;
    case kCV_StringArray: {
      // The stored length byte is clamped to the element's room and to 255. For example, with an
      // element size of 21 and a length byte of 40, only 20 bytes are copied. The result is laid
      // out as a fixed string: the element size at kCVOff_FixedLength, the length at out[2], and
      // the characters from out + 3.
      int32_t size = StringArrayElementSize(array);
      uint8_t length = uint8_t(std::min<int32_t>({uint8_t(p[0]), size - 1, 255}));
      CVSet<int16_t>(value, kCVOff_FixedLength, int16_t(size));
      out[2] = char(length);
      std::memcpy(out + 3, p + 1, length);
      value.kind = kCV_FixedString;
      break;
    }
    case kCV_LegacyPointerArray: {
      // The record is copied into a fresh handle, and owns is set, so the caller must release that
      // handle. If the handle cannot be made, the value stays undefined.
      char** h = nouvhandle(int64_t(sizeof(pointeurrec)));
      if (!h) return kCVErr_Memory;
      std::memcpy(*h, p, sizeof(pointeurrec));
      CVSet<char**>(value, kCVOff_Payload, h);
      value.kind = kCV_LegacyPointer;
      owns = true;
      break;
    }
    default: return kCVErr_KindRefused;
  }
  return kCVErr_None;
}

// ================================================================================================
// Writing an element

int32_t SetArrayCVElem_sub(ChampVar& array, int32_t index, ChampVar& value, int32_t flags, ChampVar& temp,
                           ChampVar** source, bool* converted) {
  *source = &value;
  *converted = false;
  // Rows of two-dimensional arrays never come through here; SetArrayCVElem handles them itself.
  if (!IsArrayKind(array.kind) || array.kind == kCV_2DArray) return kCVErr_KindRefused;
  if (!IndexInRange(array, index)) return kCVErr_IndexOutOfRange;
  uint8_t expected = WriteKindOf(array.kind);
  // A fixed-length element holds its size minus one characters, and a fixed-string value must
  // declare exactly that. Other kinds compare only their kind.
  int16_t declared = array.kind == kCV_StringArray ? int16_t(StringArrayElementSize(array) - 1) : 0;
  bool matches = value.kind == expected &&
                 (expected != kCV_FixedString || CVGet<int16_t>(value, kCVOff_FixedLength) == declared);
  // On an exact match the value is stored as it stands: source still points at value and converted
  // stays false.
  if (matches) return kCVErr_None;
  // Without kCVAdjust_Convert a mismatch is refused, and the value is left untouched.
  if (!(flags & kCVAdjust_Convert)) return kCVErr_KindRefused;
  // A fixed-length element takes the string converted whole (up to 255 bytes), and the store cuts it
  // to the element on a character boundary.
  if (expected == kCV_FixedString) declared = 255;
  // The conversion goes into temp. On success the caller is pointed at temp and told it was
  // converted, so it releases temp unless the store adopts it.
  if (!copycv_adjustetype_uninitialized(value, temp, expected, declared, flags)) return kCVErr_KindRefused;
  *source = &temp;
  *converted = true;
  return kCVErr_None;
}

namespace {

// Stores a value of the element kind into element index. adopted says whether the array took over
// the value's storage (or the value holds none), so that the caller does not release it.
int32_t StoreElement(ChampVar& array, int32_t index, ChampVar& value, bool move, bool& adopted) {
  // adopted starts false, so any case that does not set it leaves the caller to release the value.
  adopted = false;
  char* p = ElementAt(array, index);
  const char* v = CVPayload(value);
  switch (array.kind) {
    // Scalar kinds are plain byte copies. They own nothing, so they count as adopted and the
    // caller has nothing to release.
    case kCV_RealArray: case kCV_Long8Array: std::memcpy(p, v, 8); adopted = true; return kCVErr_None;
    case kCV_IntegerArray: std::memcpy(p, v, 2); adopted = true; return kCVErr_None;
    case kCV_LongintArray: case kCV_TimeArray: std::memcpy(p, v, 4); adopted = true; return kCVErr_None;
    case kCV_DateArray: std::memcpy(p, v, sizeof(datum)); adopted = true; return kCVErr_None;
    case kCV_BooleanArray:
      // Boolean elements live as bits indexed by element number, not at ElementAt's offset; the
      // address p is unused here.
      SetBit(*CVArrayHandle(array), index, v[0] != 0);
      adopted = true;
      return kCVErr_None;

    // A text element is a ccrecord. If it already uses the value's handle, only the length is
    // taken. On a move, the old handle is freed and the value's record is taken whole. Otherwise
    // Assign copies the text into the element's own record.
    case kCV_TextArray: {
      ccrecord element = LoadNative<ccrecord>(p);
      ccrecord text = CVGet<ccrecord>(value, kCVOff_Payload);
      if (text.h && text.h == element.h) {
        element.len = text.len;
        adopted = true;
      } else if (move) {
        effhandle(element.h);
        element = text;
        adopted = true;
      } else if (!element.Assign(text)) {
        // If Assign fails, the function returns before StoreNative, so the element bytes in the
        // array stay as they were.
        return kCVErr_Memory;
      }
      StoreNative(p, element);
      return kCVErr_None;
    }

    // The BLOB handle sits at offset 4, after the 4-byte size. The same three paths apply as for
    // text: shared handle, move, or copy through UpdateHandle.
    case kCV_BlobArray: {
      char** element = LoadNative<char**>(p + 4);
      char** blob = CVGet<char**>(value, kCVOff_BlobHandle);
      if (blob && blob == element) {
        adopted = true;
      } else if (move) {
        effhandle(element);
        element = blob;
        adopted = true;
      } else if (!UpdateHandle(blob, &element)) {
        return kCVErr_Memory;
      }
      // The size word is written only once the final handle is known. It is recomputed from that
      // handle, capped at INT32_MAX, so it always matches the handle held.
      StoreNative<int32_t>(p, HandleBytes(element));
      StoreNative<char**>(p + 4, element);
      return kCVErr_None;
    }

    // A picture element points to its own heap VPicture. Storing the element's own picture back
    // changes nothing.
    case kCV_PictureArray: {
      auto* element = LoadNative<VPicture*>(p);
      VPicture* picture = CVPicture(value);
      if (picture && picture == element) {
        adopted = true;
        return kCVErr_None;
      }
      // An empty slot gets a fresh picture first and is stored at once, so the copy below always
      // has a target.
      if (!element) {
        element = new (std::nothrow) VPicture;
        if (!element) return kCVErr_Memory;
        StoreNative(p, element);
      }
      // The picture object holds no drawing settings apart from its data: same data, nothing to do.
      if (picture && element->IsSameData(*picture)) return kCVErr_None;
      // A copy assigns into the element's existing picture. A value with no picture gives an empty
      // one.
      if (!move) {
        *element = picture ? *picture : VPicture();
        return kCVErr_None;
      }
      // On a move the element's picture is deleted and the value's own picture object takes its
      // place. With no value picture, a new empty picture is stored instead.
      delete element;
      if (picture) {
        StoreNative(p, picture);
        adopted = true;
      } else {
        StoreNative(p, new (std::nothrow) VPicture);
      }
      return kCVErr_None;
    }

    // The record is copied by value out of the value's handle, or zeroed when the handle is too
    // small. adopted stays false, so a moved value's handle is still released by the caller.
    case kCV_LegacyPointerArray: {
      char** record = CVGet<char**>(value, kCVOff_Payload);
      if (record && gethsize(record) >= int64_t(sizeof(pointeurrec))) std::memcpy(p, *record, sizeof(pointeurrec));
      else std::memset(p, 0, sizeof(pointeurrec));
      return kCVErr_None;
    }

    // The value's length byte is at v[2] and its characters follow. Up to 255 bytes plus the
    // length byte always fit the 256-byte buffer.
    case kCV_StringArray: {
      int32_t size = StringArrayElementSize(array);
      unsigned char text[256];
      std::memcpy(text, v + 2, size_t(uint8_t(v[2])) + 1);
      // A string that does not fit is cut, then back to a whole character.
      if (text[0] >= size) _truncate(text, size - 1);
      std::memcpy(p, text, size_t(text[0]) + 1);
      adopted = true;
      return kCVErr_None;
    }

    // adopted stays false here, and that is what makes SetArrayCVElem release a moved value
    // afterwards.
    case kCV_UnicodeArray:
      // The element shares the buffer; a moved value gives up its own reference in the clean-up.
      inl::AssignInline(p, v);
      return kCVErr_None;

    // The new reference is retained before the old one is released. Storing the object already
    // held therefore never drops its count to zero in between. The caller's own reference is
    // released afterwards when the value is moved.
    case kCV_ObjectArray: case kCV_PointerArray: {
      auto* old = LoadNative<kelp::IRefCountable*>(p);
      auto* ref = CVGet<kelp::IRefCountable*>(value, kCVOff_Payload);
      if (ref) ref->Retain();
      StoreNative(p, ref);
      if (old) old->Release();
      return kCVErr_None;
    }

    default:
      return kCVErr_KindRefused;
  }
}

// Replaces the whole row index of a two-dimensional array.
int32_t SetRow(ChampVar& array, int32_t index, ChampVar& value, int32_t flags) {
  // move comes from the flags because the same-handle and move paths below each mark the value
  // empty themselves.
  bool move = (flags & kCVAdjust_Move) != 0;
  ChampVar row;
  // The result of LoadRow is not checked; SetArrayCVElem has already checked the row index.
  LoadRow(array, index, row);
  // A value of another kind is accepted only with kCVAdjust_Convert, and only as a one-dimensional
  // array. Its elements are converted into the existing row, and the row is stored back even when
  // the conversion reports an error.
  if (!SameCVKind(value, row)) {
    if (!(flags & kCVAdjust_Convert) || !IsArrayKind(value.kind) || value.kind == kCV_2DArray)
      return kCVErr_KindRefused;
    int32_t err = _CopyAndAdjustTypeArrayElements(value, row);
    StoreRow(array, index, row);
    return err;
  }
  // The same handle means the value already is this row's storage, so only the count and current
  // index are taken over.
  if (CVArrayHandle(value) == CVArrayHandle(row)) {
    CVSetArrayCount(row, CVArrayCount(value));
    SetArrayCurrentIndex(row, GetArrayCurrentIndex(value));
    StoreRow(array, index, row);
    // The value is marked undefined without being released. This lets the clean-up in
    // SetArrayCVElem skip it.
    if (move) value.kind = kCV_Undefined;  // the row is the only owner
    return kCVErr_None;
  }
  // On a move the old row is released, then takes the value's contents through copy2cv. The value
  // is marked empty without release because the row now holds its storage.
  if (move) {
    effcv(row);
    copy2cv(value, row);
    StoreRow(array, index, row);
    value.kind = kCV_Undefined;
    return kCVErr_None;
  }
  // Copied apart first, so that a failure leaves the row as it was.
  ChampVar copy;
  // copy starts undefined, so a failed copycv releases only what it managed to build.
  copy.kind = kCV_Undefined;
  if (!copycv(value, copy)) {
    effcv(copy);
    return kCVErr_Memory;
  }
  effcv(row);
  copy2cv(copy, row);
  StoreRow(array, index, row);
  return kCVErr_None;
}

}  // namespace

// Writes one element, or a whole row of a two-dimensional array. On a move the value is always
// left empty when this returns, whether or not the write succeeded.
int32_t SetArrayCVElem(ChampVar& array, int32_t index, int32_t column, ChampVar& value, int32_t flags) {
  bool move = (flags & kCVAdjust_Move) != 0;
  // For a two-dimensional array, index must name a row. A column other than -1 writes inside the
  // row by recursing with the column as the index, then stores the row back.
  if (array.kind == kCV_2DArray) {
    int32_t err;
    if (!IndexInRange(array, index)) {
      err = kCVErr_IndexOutOfRange;
    } else if (column != -1) {
      ChampVar row;
      LoadRow(array, index, row);
      err = SetArrayCVElem(row, column, -1, value, flags);
      StoreRow(array, index, row);
      return err;  // the row's write has dealt with a moved value
    } else {
      err = SetRow(array, index, value, flags);
    }
    // Whole-row writes and refused indices release a moved value that SetRow did not take over.
    if (move && value.kind != kCV_Undefined) effcv(value);
    return err;
  }

  ChampVar temp;
  ChampVar* source = &value;
  bool converted = false;
  bool adopted = false;
  // This runs in two steps: SetArrayCVElem_sub checks the kind and may convert into temp, then
  // StoreElement writes whatever source points at.
  int32_t err = SetArrayCVElem_sub(array, index, value, flags, temp, &source, &converted);
  if (err == kCVErr_None) err = StoreElement(array, index, *source, move, adopted);
  // A converted temp is released unless the element took over its storage.
  if (converted && !adopted) effcv(temp);
  if (move) {
    // The value is empty from now on: released unless the array holds its storage.
    if (converted || !adopted) effcv(value);
    else value.kind = kCV_Undefined;
  }
  return err;
}

// Gives direct access to the raw elements of real and longint arrays, with element 0 included in
// the count.
VNumericElements ReachNumericElements(const ChampVar& array) {
  VNumericElements elements;
  // Every other kind, a missing handle or a negative count gets the default-constructed result.
  if (array.kind != kCV_RealArray && array.kind != kCV_LongintArray) return elements;
  char** h = CVArrayHandle(array);
  const int32_t n = CVArrayCount(array);
  if (!h || n < 0) return elements;
  // A sound handle holds all n + 1 elements: that answer needs no division, which a loop would pay on
  // every line; a short handle is counted the usual way.
  const int64_t size = array.kind == kCV_RealArray ? int64_t(sizeof(double)) : int64_t(sizeof(int32_t));
  // For example, a longint array with n = 9 needs 40 bytes. A handle of at least 40 bytes gives 10
  // elements; a 36-byte handle falls back to ElementCount.
  const int32_t count = gethsize(h) >= (int64_t(n) + 1) * size ? n + 1 : ElementCount(array);
  if (count <= 0) return elements;
  // These kinds have no header, so the first element is the handle's first byte.
  elements.first = *CVArrayHandle(array);  // no head before the elements of these kinds
  elements.count = count;
  return elements;
}

// ================================================================================================
// Kinds and sizes

bool CompatibleKindForArray(uint8_t arrayKind, uint8_t elementKind) {
  // The four numeric scalar kinds can go into any numeric array.
  auto numeric = [elementKind] {
    return elementKind == kCV_Real || elementKind == kCV_Integer || elementKind == kCV_Longint ||
           elementKind == kCV_Long8;
  };
  switch (arrayKind) {
    case kCV_RealArray: case kCV_IntegerArray: case kCV_Long8Array: return numeric();
    // Time values are accepted by longint and time arrays, but not by real, integer or Long8
    // arrays.
    case kCV_LongintArray: case kCV_TimeArray: return numeric() || elementKind == kCV_Time;
    case kCV_DateArray: return elementKind == kCV_Date;
    // Any alphanumeric kind fits any of the three text-like arrays.
    case kCV_TextArray: case kCV_StringArray: case kCV_UnicodeArray: return IsAlphaKind(elementKind);
    case kCV_PictureArray:
      // Picture arrays also take a BLOB; AddBlobToArray builds a picture from its bytes.
      return elementKind == kCV_LegacyPicture || elementKind == kCV_Picture || elementKind == kCV_Blob;
    case kCV_LegacyPointerArray: case kCV_PointerArray:
      return elementKind == kCV_LegacyPointer || elementKind == kCV_Pointer;
    case kCV_BooleanArray: return elementKind == kCV_Boolean;
    case kCV_BlobArray: return elementKind == kCV_Blob;
    case kCV_ObjectArray: return elementKind == kCV_Object;
    // Two-dimensional arrays and unknown kinds accept nothing.
    default: return false;
  }
}

// Maps a scalar kind, or an array kind, to the array kind that holds it, rewriting kind in place;
// declaredLength is only read.
bool GuessBestArrayKind(uint8_t& kind, int16_t& declaredLength) {
  switch (kind) {
    case kCV_String: case kCV_StringArray: case kCV_FixedString:
      // String kinds become a fixed-string array only when a positive length is declared. For
      // example, kCV_String with a declared length of 0 gives a text array.
      kind = declaredLength > 0 ? kCV_StringArray : kCV_TextArray;
      return true;
    case kCV_Text: case kCV_TextArray: kind = kCV_TextArray; return true;
    case kCV_Real: case kCV_RealArray: case kCV_Float: kind = kCV_RealArray; return true;
    case kCV_LegacyPicture: case kCV_Picture: case kCV_PictureArray: kind = kCV_PictureArray; return true;
    case kCV_Date: case kCV_DateArray: kind = kCV_DateArray; return true;
    case kCV_Boolean: case kCV_BooleanArray: kind = kCV_BooleanArray; return true;
    case kCV_Integer: case kCV_IntegerArray: kind = kCV_IntegerArray; return true;
    case kCV_Longint: case kCV_LongintArray: kind = kCV_LongintArray; return true;
    case kCV_Time: case kCV_TimeArray: kind = kCV_TimeArray; return true;
    // Every pointer kind, legacy ones included, maps to kCV_PointerArray, never to
    // kCV_LegacyPointerArray.
    case kCV_LegacyPointerArray: case kCV_LegacyPointer: case kCV_Pointer: case kCV_PointerArray:
      kind = kCV_PointerArray;
      return true;
    case kCV_Long8: case kCV_Long8Array: kind = kCV_Long8Array; return true;
    case kCV_Blob: case kCV_BlobArray: kind = kCV_BlobArray; return true;
    case kCV_Unicode: case kCV_UnicodeArray: kind = kCV_UnicodeArray; return true;
    case kCV_Object: case kCV_ObjectArray: kind = kCV_ObjectArray; return true;
    // Two-dimensional arrays and unknown kinds cannot be guessed, and kind is left unchanged.
    default: return false;
  }
}

uint8_t GuessBestArrayElementKind(uint8_t arrayKind) {
  switch (arrayKind) {
    // Legacy pointer arrays report the newer pointer kind, so a compatibility check accepts both
    // pointer kinds.
    case kCV_LegacyPointerArray: return kCV_Pointer;
    case kCV_2DArray: return kCV_Undefined;
    default: {
      uint8_t kind = GetArrayElementKind(arrayKind);
      // A table entry of 0 is reported as kCV_Undefined.
      return kind == 0 ? uint8_t(kCV_Undefined) : kind;
    }
  }
}

// Sets an array to n elements, or creates one when the value is undefined. Existing elements are
// kept unless emptyFirst is set.
int32_t ResizeArrayCV(ChampVar& cv, uint8_t elementKind, int16_t declaredLength, int32_t n, bool emptyFirst) {
  // A negative size is refused before anything is changed.
  if (n < 0) return kCVErr_InvalidSize;
  // An undefined value becomes a new empty array of the guessed kind, then gets n elements from
  // position 1. For example, a longint kind with n = 5 gives a longint array of 5 elements.
  if (cv.kind == kCV_Undefined) {
    uint8_t kind = elementKind;
    int16_t declared = declaredLength;
    if (!GuessBestArrayKind(kind, declared)) return kCVErr_KindRefused;
    if (int32_t err = NewArray(cv, kind, declared, 0)) return err;
    return InsertArrayElems(cv, 1, n);
  }
  // A given kind must fit the existing array, with array kinds reduced to their element kind
  // first. For example, time fits a longint array, but a date is refused.
  if (elementKind != kCV_Undefined) {
    uint8_t kind = IsArrayKind(elementKind) ? GuessBestArrayElementKind(elementKind) : elementKind;
    if (!CompatibleKindForArray(cv.kind, kind)) return kCVErr_KindRefused;
  }
  if (!IsArrayKind(cv.kind)) return kCVErr_KindRefused;
  int32_t count = CVArrayCount(cv);
  // emptyFirst deletes every element from position 1, then inserts n new zeroed ones.
  if (emptyFirst) {
    if (count > 0) {
      if (int32_t err = DeleteArrayElems(cv, 1, count)) return err;
    }
    return InsertArrayElems(cv, 1, n);
  }
  // The array grows or shrinks at its end. For example, a count of 7 with n = 4 deletes 3 elements
  // from position 5.
  if (count < n) return InsertArrayElems(cv, count + 1, n - count);
  if (count > n) return DeleteArrayElems(cv, n + 1, count - n);
  return kCVErr_None;
}

int16_t EnlargeArray(char** handle, int64_t neededBytes) {
  // A handle that is already large enough is never shrunk here; erreure is cleared and 0 is
  // returned without a resize.
  if (handle && gethsize(handle) >= neededBytes) {
    erreure = 0;
    return 0;
  }
  // The size is rounded up to a step that grows with the need: 300 bytes becomes 320, 700 becomes
  // 1024, and 200000 becomes 204800. This leaves room for later appends.
  int64_t step = neededBytes <= 511 ? 64 : neededBytes <= 102399 ? 1024 : 8192;
  return sethsize(handle, (neededBytes + step - 1) / step * step);
}

int32_t InsertArrayElements_sub(char** handle, int32_t& count, int32_t howMany, int32_t position,
                                int32_t elementSize, int32_t headerSize) {
  // A negative count is refused and a count of zero does nothing, so neither case touches the
  // handle.
  if (howMany < 0) return kCVErr_InvalidSize;
  if (howMany == 0) return kCVErr_None;
  // The new size holds the header, element 0 and count + howMany elements, worked out in 64 bits.
  // For example, a header of 2, an element size of 21, a count of 3 and 2 more elements give 2 +
  // 21 × 6 = 128 bytes.
  int64_t newSize = int64_t(headerSize) + int64_t(elementSize) * (int64_t(count) + howMany + 1);
  if (newSize > INT32_MAX || !handle) return kCVErr_Memory;
  // Only the bytes that are really there are moved, so a short handle is never read past its end.
  int64_t oldSize = std::min<int64_t>(int64_t(headerSize) + int64_t(elementSize) * (int64_t(count) + 1),
                                      gethsize(handle));
  // A single insertion, or growing a non-empty array, rounds up through EnlargeArray. Filling an
  // empty array with several elements sets the exact size instead.
  int16_t err = howMany == 1 || count > 0 ? EnlargeArray(handle, newSize) : sethsize(handle, newSize);
  if (err != 0) return kCVErr_Memory;
  // An out-of-range position is clamped instead of refused. Position 0 inserts at 1, and position
  // 99 with a count of 3 appends at 4.
  position = std::clamp(position, 1, count + 1);
  int64_t at = int64_t(headerSize) + int64_t(elementSize) * position;
  int64_t moved = int64_t(elementSize) * howMany;
  // The tail moves up by the gap, and the gap is zero-filled, so new elements start as zero
  // numbers and null handles.
  if (oldSize > at) std::memmove(*handle + at + moved, *handle + at, size_t(oldSize - at));
  std::memset(*handle + at, 0, size_t(moved));
  // count, a reference, is changed only once the handle has grown.
  count += howMany;
  return kCVErr_None;
}

int32_t DeleteArrayElems_sub(char** handle, int32_t& count, int32_t position, int32_t howMany,
                             int32_t elementSize, int32_t headerSize) {
  if (howMany < 0) return kCVErr_InvalidSize;
  // Only existing elements 1 to count can be deleted; element 0 never can.
  if (position < 1 || position > count) return kCVErr_IndexOutOfRange;
  // The number is cut to the elements from position onwards. For example, a count of 5 at position
  // 4 with 10 requested deletes 2.
  howMany = std::min(howMany, count - position + 1);
  int64_t used = std::min<int64_t>(int64_t(headerSize) + int64_t(elementSize) * (int64_t(count) + 1),
                                   gethsize(handle));
  int64_t at = int64_t(headerSize) + int64_t(elementSize) * position;
  int64_t gap = int64_t(elementSize) * howMany;
  // Only bytes are moved here. Handles or objects held by the deleted elements are not released by
  // this routine.
  if (used > at + gap) std::memmove(*handle + at, *handle + at + gap, size_t(used - at - gap));
  count -= howMany;
  // The handle is set to exactly what remains, and the result of sethsize is not checked.
  sethsize(handle, int64_t(headerSize) + int64_t(elementSize) * (int64_t(count) + 1));  // shrinking
  return kCVErr_None;
}

// ================================================================================================
// Typed builders

int32_t NewRealArray(ChampVar& cv, int32_t n) { return NewArray(cv, kCV_RealArray, 0, n); }
// Like the other builders, this passes a declared length of 0; only NewStrFixArray passes one.
int32_t NewShortArray(ChampVar& cv, int32_t n) { return NewArray(cv, kCV_IntegerArray, 0, n); }
int32_t NewLongArray(ChampVar& cv, int32_t n) { return NewArray(cv, kCV_LongintArray, 0, n); }
int32_t NewDateArray(ChampVar& cv, int32_t n) { return NewArray(cv, kCV_DateArray, 0, n); }
// NewStrArray builds a text array, not a fixed-string array.
int32_t NewStrArray(ChampVar& cv, int32_t n) { return NewArray(cv, kCV_TextArray, 0, n); }
int32_t NewPictArray(ChampVar& cv, int32_t n) { return NewArray(cv, kCV_PictureArray, 0, n); }
int32_t NewPtrArray(ChampVar& cv, int32_t n) { return NewArray(cv, kCV_PointerArray, 0, n); }
int32_t NewStrFixArray(ChampVar& cv, int16_t declaredLength, int32_t n) {
  return NewArray(cv, kCV_StringArray, declaredLength, n);
}
int32_t NewBoolArray(ChampVar& cv, int32_t n) { return NewArray(cv, kCV_BooleanArray, 0, n); }
int32_t NewLong8Array(ChampVar& cv, int32_t n) { return NewArray(cv, kCV_Long8Array, 0, n); }
int32_t NewBlobArray(ChampVar& cv, int32_t n) { return NewArray(cv, kCV_BlobArray, 0, n); }
int32_t NewTimeArray(ChampVar& cv, int32_t n) { return NewArray(cv, kCV_TimeArray, 0, n); }
int32_t NewObjectArray(ChampVar& cv, int32_t n) { return NewArray(cv, kCV_ObjectArray, 0, n); }

int32_t NewStrUnicodeArray(ChampVar& cv, int32_t n) {
  int32_t err = NewArray(cv, kCV_UnicodeArray, 0, n);
  // Only element 0 gets InitEmpty, and only when NewArray succeeded.
  if (err == kCVErr_None) inl::InitEmpty(ElementAt(cv, 0));
  return err;
}

// ================================================================================================
// Typed appenders

namespace {

// Grows the array to hold element n + 1 and returns its address, zero-filled (null when memory runs
// out; nothing is changed then). The count is not changed: the caller stores and then calls Appended.
// Not for boolean arrays.
char* PrepareAppend(ChampVar& array) {
  int32_t n = CVArrayCount(array);
  // The limit leaves a margin so that n + 1 and the sizes below stay within range.
  if (n < 0 || n >= INT32_MAX - 16) return nullptr;
  // Fixed-string arrays have a 2-byte header before element 0; the other kinds start at byte 0.
  int32_t header = array.kind == kCV_StringArray ? 2 : 0;
  int32_t size = array.kind == kCV_StringArray ? StringArrayElementSize(array) : GetArrayElementSize(array.kind);
  char** h = CVArrayHandle(array);
  if (size <= 0 || !h) return nullptr;  // a fixed-length array without its handle lost its size
  // Element n + 1 follows the header and elements 0 to n. For example, a string array with an
  // element size of 21 and n = 3 puts it at byte 86 and needs 107 bytes.
  int64_t offset = header + int64_t(size) * (int64_t(n) + 1);
  if (EnlargeArray(h, offset + size) != 0) return nullptr;
  // EnlargeArray does not clear new bytes, so the slot is zeroed here.
  std::memset(*h + offset, 0, size_t(size));
  return *h + offset;
}

// Called only after the slot is written, so a failed append leaves the count unchanged.
void Appended(ChampVar& array) { CVSetArrayCount(array, CVArrayCount(array) + 1); }

template <class T>
int32_t AppendScalar(ChampVar& array, T value) {
  char* p = PrepareAppend(array);
  if (!p) return kCVErr_Memory;
  StoreNative(p, value);
  Appended(array);
  return kCVErr_None;
}

// The pointer is stored without Retain; each caller decides the reference counting.
int32_t AppendReference(ChampVar& array, void* reference) {
  char* p = PrepareAppend(array);
  if (!p) return kCVErr_Memory;
  StoreNative(p, reference);
  Appended(array);
  return kCVErr_None;
}

// Appends a text element taking over a handle (which the text-record rule may cut); frees it when
// the array cannot grow.
int32_t AppendTextHandle(ChampVar& array, char** h) {
  char* p = PrepareAppend(array);
  if (!p) {
    effhandle(h);
    return kCVErr_Memory;
  }
  ccrecord record;
  // The record is built from h by ccrecord_FromHandle, so the array now holds h.
  ccrecord_FromHandle(h, record);
  StoreNative(p, record);
  Appended(array);
  return kCVErr_None;
}

// A real rounded into an integer kind, the way the appenders round.
int32_t RoundedLong(double x) { return RoundRealToLong(x); }

}  // namespace

// These unchecked appenders trust the caller to have matched the array's kind; the public Add
// functions switch on it first.
int32_t _AddRealToArray(ChampVar& array, double value) { return AppendScalar(array, value); }
int32_t _AddLongToArray(ChampVar& array, int32_t value) { return AppendScalar(array, value); }
int32_t _AddShortToArray(ChampVar& array, int16_t value) { return AppendScalar(array, value); }
int32_t _AddTimeToArray(ChampVar& array, int32_t seconds) { return AppendScalar(array, seconds); }
int32_t _AddDateToArray(ChampVar& array, const datum& date) { return AppendScalar(array, date); }
int32_t _AddPointerToArray(ChampVar& array, const pointeurrec& record) { return AppendScalar(array, record); }

// Boolean arrays hold bits, so they grow by their own rule instead of through PrepareAppend.
int32_t _AddBoolToArray(ChampVar& array, bool value) {
  int32_t n = CVArrayCount(array);
  char** h = CVArrayHandle(array);
  if (!h || n < 0 || n >= INT32_MAX - 16) return kCVErr_Memory;
  // The byte size is rounded to whole 16-bit words that cover bits 0 to n + 1. For example, n = 15
  // needs 4 bytes, enough for bit 16.
  if (EnlargeArray(h, ((int64_t(n) + 17) / 16) * 2) != 0) return kCVErr_Memory;
  // The bit is written either way because the bytes that EnlargeArray adds are not cleared.
  SetBit(*h, int64_t(n) + 1, value);
  Appended(array);
  return kCVErr_None;
}

int32_t _AddStringToArray_tableau_unicode(ChampVar& array, const VString& text) {
  char* p = PrepareAppend(array);
  if (!p) return kCVErr_Memory;
  // The inline string is built in the slot that PrepareAppend zeroed.
  inl::InitFromString(p, text);
  Appended(array);
  return kCVErr_None;
}

int32_t _AddMacStringToArray_tableaufix(ChampVar& array, const char* bytes, int32_t length) {
  // The element size is read before PrepareAppend, which leaves the array's size unchanged.
  int32_t size = StringArrayElementSize(array);
  char* p = PrepareAppend(array);
  if (!p) return kCVErr_Memory;
  if (!bytes || length <= 0) {
    p[0] = 0;  // no source bytes: an empty string
  } else {
    // For example, with an element size of 11, a 15-byte string keeps at most 10 bytes, and fewer
    // if a character would be split.
    if (length >= size) length = int32_t(GetScriptCutLength(bytes, length, size - 1));
    p[0] = char(uint8_t(length));
    std::memcpy(p + 1, bytes, size_t(length));
  }
  Appended(array);
  return kCVErr_None;
}

int32_t _AddMacStringToArray_tableaua(ChampVar& array, const char* bytes, int32_t length) {
  char** h = nullptr;
  if (bytes && length > 0) {
    // The text record keeps at most 32,000 bytes; one more lets its cut see where a character ends.
    int64_t take = std::min<int64_t>(length, kMaxTextRecordLength + 1);
    h = nouvhandle(take);
    if (!h) return kCVErr_Memory;
    std::memcpy(*h, bytes, size_t(take));
  }
  return AppendTextHandle(array, h);
}

// The real is converted to the array's own kind, and Long8 and other kinds are refused. Booleans
// round to nearest-even first, so 0.5 gives false and 1.5 gives true.
int32_t AddRealToArray(ChampVar& array, double value) {
  switch (array.kind) {
    case kCV_RealArray: return _AddRealToArray(array, value);
    case kCV_IntegerArray: return _AddShortToArray(array, RoundRealToWord(value));
    case kCV_LongintArray: return _AddLongToArray(array, RoundedLong(value));
    case kCV_TimeArray: return _AddTimeToArray(array, RoundedLong(value));
    case kCV_BooleanArray: return _AddBoolToArray(array, std::nearbyint(value) != 0.0);
    default: return kCVErr_KindRefused;
  }
}

int32_t AddLongToArray(ChampVar& array, int32_t value) {
  switch (array.kind) {
    case kCV_RealArray: return _AddRealToArray(array, value);
    // The value keeps only its low 16 bits; for example, 70000 is stored as 4464.
    case kCV_IntegerArray: return _AddShortToArray(array, int16_t(uint16_t(uint32_t(value))));
    case kCV_LongintArray: return _AddLongToArray(array, value);
    case kCV_TimeArray: return _AddTimeToArray(array, value);
    case kCV_BooleanArray: return _AddBoolToArray(array, value != 0);
    default: return kCVErr_KindRefused;
  }
}

// Unlike AddLongToArray, this refuses time arrays.
int32_t AddShortToArray(ChampVar& array, int16_t value) {
  switch (array.kind) {
    case kCV_RealArray: return _AddRealToArray(array, value);
    case kCV_IntegerArray: return _AddShortToArray(array, value);
    case kCV_LongintArray: return _AddLongToArray(array, value);
    case kCV_BooleanArray: return _AddBoolToArray(array, value != 0);
    default: return kCVErr_KindRefused;
  }
}

int32_t AddBoolToArray(ChampVar& array, bool value) {
  switch (array.kind) {
    case kCV_RealArray: return _AddRealToArray(array, value ? 1.0 : 0.0);
    case kCV_IntegerArray: return _AddShortToArray(array, value ? 1 : 0);
    case kCV_LongintArray: return _AddLongToArray(array, value ? 1 : 0);
    case kCV_BooleanArray: return _AddBoolToArray(array, value);
    default: return kCVErr_KindRefused;
  }
}

// Narrower integer kinds keep the low bits, so 2^32 + 5 goes into a longint array as 5. Reals may
// lose precision above 2^53.
int32_t AddLong8ToArray(ChampVar& array, int64_t value) {
  switch (array.kind) {
    case kCV_RealArray: return _AddRealToArray(array, double(value));
    case kCV_IntegerArray: return _AddShortToArray(array, int16_t(uint16_t(uint64_t(value))));
    case kCV_LongintArray: return _AddLongToArray(array, int32_t(uint32_t(uint64_t(value))));
    case kCV_BooleanArray: return _AddBoolToArray(array, value != 0);
    case kCV_Long8Array: return AppendScalar(array, value);
    default: return kCVErr_KindRefused;
  }
}

// Seconds go unchanged into longint or time arrays only.
int32_t AddTimeToArray(ChampVar& array, int32_t seconds) {
  switch (array.kind) {
    case kCV_LongintArray: return _AddLongToArray(array, seconds);
    case kCV_TimeArray: return _AddTimeToArray(array, seconds);
    default: return kCVErr_KindRefused;
  }
}

int32_t AddDateToArray(ChampVar& array, const datum& date) {
  if (array.kind != kCV_DateArray) return kCVErr_KindRefused;
  return _AddDateToArray(array, date);
}

int32_t AddStringToArray(ChampVar& array, const VString& text) {
  switch (array.kind) {
    // A conversion error from VStringToQ7TextHandle is returned as it is.
    case kCV_TextArray: {
      char** h = nullptr;
      if (int16_t err = VStringToQ7TextHandle(text, &h)) return err;
      return AppendTextHandle(array, h);
    }
    case kCV_StringArray: {
      // The text is first converted into a byte string of up to 255 bytes, then cut again to the
      // element's size.
      unsigned char bytes[256];
      VStringToMacPString(text, bytes, 256);
      return _AddMacStringToArray_tableaufix(array, reinterpret_cast<const char*>(bytes + 1), bytes[0]);
    }
    case kCV_UnicodeArray: return _AddStringToArray_tableau_unicode(array, text);
    default: return kCVErr_KindRefused;
  }
}

int32_t AddMacStringToArray(ChampVar& array, const char* bytes, int32_t length) {
  switch (array.kind) {
    // A failed conversion is reported as kCVErr_Memory.
    case kCV_UnicodeArray: {
      VString text;
      if (!MacStringToVString(bytes, length, text)) return kCVErr_Memory;
      return _AddStringToArray_tableau_unicode(array, text);
    }
    case kCV_StringArray: return _AddMacStringToArray_tableaufix(array, bytes, length);
    case kCV_TextArray: return _AddMacStringToArray_tableaua(array, bytes, length);
    default: return kCVErr_KindRefused;
  }
}

int32_t AddMacPStringToArray(ChampVar& array, const unsigned char* byteString) {
  // A null byte string appends an empty string.
  if (!byteString) return AddMacStringToArray(array, nullptr, 0);
  return AddMacStringToArray(array, reinterpret_cast<const char*>(byteString + 1), byteString[0]);
}

int32_t AddPictToArray(ChampVar& array, const VPicture* picture) {
  if (array.kind != kCV_PictureArray) return kCVErr_KindRefused;
  // The array holds its own copy; a null picture stores a null slot.
  VPicture* copy = nullptr;
  if (picture) {
    copy = new (std::nothrow) VPicture(*picture);
    if (!copy) return kCVErr_Memory;
  }
  int32_t err = AppendReference(array, copy);
  // The copy belongs to the array only once the append has succeeded.
  if (err != kCVErr_None) delete copy;
  return err;
}

int32_t AddPictToArray(ChampVar& array, const ChampVar& picture) {
  // Only kCV_Picture values are accepted; legacy pictures are refused.
  if (picture.kind != kCV_Picture) return kCVErr_KindRefused;
  return AddPictToArray(array, CVPicture(picture));
}

int32_t AddBlobToArray(ChampVar& array, char** handle) {
  int64_t size = gethsize(handle);
  // For a picture array the bytes become a picture, which AddPictToArray then copies.
  if (array.kind == kCV_PictureArray) {
    VPicture picture(size > 0 ? std::string_view(*handle, size_t(size)) : std::string_view());
    return AddPictToArray(array, &picture);
  }
  if (array.kind != kCV_BlobArray) return kCVErr_KindRefused;
  if (size > INT32_MAX) return kCVErr_InvalidSize;
  char** copy = nullptr;
  // The BLOB is copied, and the size word is taken from the copy so the two agree.
  if (handle && handletohandle(handle, &copy) != 0) return kCVErr_Memory;
  char* p = PrepareAppend(array);
  if (!p) {
    effhandle(copy);
    return kCVErr_Memory;
  }
  StoreNative<int32_t>(p, int32_t(gethsize(copy)));
  StoreNative<char**>(p + 4, copy);
  Appended(array);
  return kCVErr_None;
}

int32_t AddObjectToArray(ChampVar& array, kelp::VJSONObject* object) {
  if (array.kind != kCV_ObjectArray) return kCVErr_KindRefused;
  int32_t err = AppendReference(array, object);
  // Retain happens only after a successful append, so a failure leaves the count unchanged.
  if (err == kCVErr_None && object) object->Retain();
  return err;
}

int32_t AddPointerToArray(ChampVar& array, kelp::IRefCountable* pointer) {
  if (array.kind == kCV_LegacyPointerArray) {
    pointeurrec record;
    GetNullPointer(record);
    const auto& services = GetQ7PointerServices();
    // The record stays null when there is no object or no service to fill it.
    if (pointer && services.getLegacyPointer) services.getLegacyPointer(pointer, record);
    return _AddPointerToArray(array, record);
  }
  if (array.kind != kCV_PointerArray) return kCVErr_KindRefused;
  int32_t err = AppendReference(array, pointer);
  if (err == kCVErr_None && pointer) pointer->Retain();
  return err;
}

int32_t AddPointerToArray(ChampVar& array, const pointeurrec& record) {
  if (array.kind == kCV_LegacyPointerArray) return _AddPointerToArray(array, record);
  if (array.kind != kCV_PointerArray) return kCVErr_KindRefused;
  const auto& services = GetQ7PointerServices();
  // Without the service a null pointer is appended.
  kelp::IRefCountable* pointer = services.createFromLegacy ? services.createFromLegacy(record) : nullptr;
  int32_t err = AppendReference(array, pointer);
  // The array keeps the creation reference; it is dropped only when nothing was appended.
  if (err != kCVErr_None && pointer) pointer->Release();
  return err;
}

// Each value kind goes to the typed appender that converts it into the array's own kind.
int32_t AddCVToArray(ChampVar& array, const ChampVar& value) {
  const char* v = CVPayload(value);
  switch (value.kind) {
    case kCV_String: return AddMacPStringToArray(array, reinterpret_cast<const unsigned char*>(v));
    case kCV_FixedString: return AddMacPStringToArray(array, reinterpret_cast<const unsigned char*>(v + 2));
    case kCV_Real: return AddRealToArray(array, CVGet<double>(value, kCVOff_Payload));
    case kCV_Text: {
      ccrecord r = CVGet<ccrecord>(value, kCVOff_Payload);
      // A negative length means the whole handle, and any length is capped at the handle's size.
      // For example, a length of 10 with a 6-byte handle gives 6.
      int64_t length = r.h ? std::min<int64_t>(r.len < 0 ? gethsize(r.h) : r.len, gethsize(r.h)) : 0;
      return AddMacStringToArray(array, length > 0 ? *r.h : nullptr, int32_t(std::min<int64_t>(length, INT32_MAX)));
    }
    case kCV_Date: return AddDateToArray(array, CVGet<datum>(value, kCVOff_Payload));
    case kCV_Boolean: return AddBoolToArray(array, v[0] != 0);
    case kCV_Integer: return AddShortToArray(array, CVGet<int16_t>(value, kCVOff_Payload));
    case kCV_Longint: return AddLongToArray(array, CVGet<int32_t>(value, kCVOff_Payload));
    case kCV_Picture: return AddPictToArray(array, value);
    case kCV_Time: return AddTimeToArray(array, CVGet<int32_t>(value, kCVOff_Payload));
    case kCV_LegacyPointer: {
      pointeurrec record;
      GetNullPointer(record);
      char** h = CVGet<char**>(value, kCVOff_Payload);
      // A handle too small for a record leaves the null record.
      if (h && gethsize(h) >= int64_t(sizeof record)) std::memcpy(&record, *h, sizeof record);
      return AddPointerToArray(array, record);
    }
    case kCV_Long8: return AddLong8ToArray(array, CVGet<int64_t>(value, kCVOff_Payload));
    case kCV_Blob: return AddBlobToArray(array, CVGet<char**>(value, kCVOff_BlobHandle));
    case kCV_Unicode: {
      VString text = inl::ToString(v);
      switch (array.kind) {
        // Unicode text can go only into the three text-like arrays.
        case kCV_TextArray: case kCV_StringArray: case kCV_UnicodeArray: return AddStringToArray(array, text);
        default: return kCVErr_KindRefused;
      }
    }
    case kCV_Object: return AddObjectToArray(array, CVObject(value));
    case kCV_Pointer: return AddPointerToArray(array, CVPointer(value));
    default: return kCVErr_KindRefused;
  }
}

// ================================================================================================
// Typed readers

int32_t GetLongFromArray(const ChampVar& array, int32_t index) {
  // A wrong kind or a bad index gives 0, which cannot be told apart from a stored 0.
  if (!IsArrayKind(array.kind) || !IndexInRange(array, index)) return 0;
  const char* p = ElementAt(array, index);
  switch (array.kind) {
    case kCV_RealArray: {
      // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2.
      double t = std::trunc(LoadNative<double>(p));
      // A real beyond 32 bits (or not a number) has no longint: the most negative one, as rounding gives.
      if (!(t >= double(INT32_MIN) && t <= double(INT32_MAX))) return INT32_MIN;
      return int32_t(t);
    }
    case kCV_IntegerArray: return LoadNative<int16_t>(p);
    case kCV_LongintArray: return LoadNative<int32_t>(p);
    default: return 0;
  }
}

// Other kinds go through GetLongFromArray, so integer and longint elements are widened, and
// anything else gives 0.
double GetRealFromArray(const ChampVar& array, int32_t index) {
  if (array.kind == kCV_RealArray) return IndexInRange(array, index) ? LoadNative<double>(ElementAt(array, index)) : 0.0;
  return GetLongFromArray(array, index);
}

bool GetBoolFromArray(const ChampVar& array, int32_t index) {
  if (array.kind != kCV_BooleanArray || !IndexInRange(array, index)) return false;
  return GetBit(*CVArrayHandle(array), index);
}

void GetDateFromArray(const ChampVar& array, int32_t index, datum& date) {
  // The date is zeroed first so that every refusal returns a zero date.
  date = datum{0, 0, 0};
  if (array.kind == kCV_DateArray && IndexInRange(array, index)) date = LoadNative<datum>(ElementAt(array, index));
}

namespace {

// Copies length bytes into a byte string buffer of capacity bytes: at most capacity − 1, and cut back
// to a whole character when that fills it.
void CopyIntoBuffer(const char* bytes, int64_t length, unsigned char* buffer, int32_t capacity) {
  // For example, with a capacity of 11 and 15 bytes, the copy fills the 10 bytes of room and is
  // cut back to a whole character. Eight bytes are copied with no cut.
  int64_t room = capacity - 1;
  int64_t n = std::min(length, room);
  if (n == room && n > 0) n = GetScriptCutLength(bytes, length, room);
  buffer[0] = uint8_t(n);
  if (n > 0) std::memcpy(buffer + 1, bytes, size_t(n));
}

}  // namespace

int32_t GetStrFixFromArray(const ChampVar& array, int32_t index, unsigned char* buffer, int32_t capacity) {
  // The buffer is emptied before any check, so an error return leaves an empty string. A capacity
  // of 1 always gives an empty one.
  capacity = std::clamp(capacity, 1, 256);
  buffer[0] = 0;
  if (array.kind != kCV_StringArray) return kCVErr_KindRefused;
  if (!IndexInRange(array, index)) return kCVErr_IndexOutOfRange;
  const char* p = ElementAt(array, index);
  // A length byte larger than the element can hold is clamped to it.
  int32_t length = std::min<int32_t>(uint8_t(p[0]), StringArrayElementSize(array) - 1);
  CopyIntoBuffer(p + 1, length, buffer, capacity);
  return kCVErr_None;
}

int32_t GetStrFromArray(const ChampVar& array, int32_t index, unsigned char* buffer, int32_t capacity) {
  capacity = std::clamp(capacity, 1, 256);
  buffer[0] = 0;
  switch (array.kind) {
    case kCV_TextArray: {
      if (!IndexInRange(array, index)) return kCVErr_IndexOutOfRange;
      ccrecord r = LoadNative<ccrecord>(ElementAt(array, index));
      // The record's length is capped at its handle's size.
      int64_t length = r.h ? std::min<int64_t>(r.GetLength(), gethsize(r.h)) : 0;
      if (length > 0) CopyIntoBuffer(*r.h, length, buffer, capacity);
      return kCVErr_None;
    }
    case kCV_StringArray: return GetStrFixFromArray(array, index, buffer, capacity);
    case kCV_UnicodeArray:
      if (!IndexInRange(array, index)) return kCVErr_IndexOutOfRange;
      // Unicode text is converted straight into the caller's buffer within its capacity.
      VStringToMacPString(inl::ToString(ElementAt(array, index)), buffer, capacity);
      return kCVErr_None;
    default: return kCVErr_KindRefused;
  }
}

int32_t GetTextFromArray(const ChampVar& array, int32_t index, char** handle) {
  if (!handle) return kCVErr_Memory;
  // The handle is emptied first, so each error below returns it empty.
  sethsize(handle, 0);
  if (index < 0 || index > GetArraySize(array) || (IsArrayKind(array.kind) && !IndexInRange(array, index)))
    return kCVErr_IndexOutOfRange;
  switch (array.kind) {
    case kCV_TextArray: {
      ccrecord r = LoadNative<ccrecord>(ElementAt(array, index));
      int64_t length = r.h ? std::min<int64_t>(r.GetLength(), gethsize(r.h)) : 0;
      if (length <= 0) return kCVErr_None;
      if (sethsize(handle, length) != 0) return kCVErr_Memory;
      std::memcpy(*handle, *r.h, size_t(length));
      return kCVErr_None;
    }
    case kCV_StringArray: {
      const char* p = ElementAt(array, index);
      int32_t length = std::min<int32_t>(uint8_t(p[0]), StringArrayElementSize(array) - 1);
      if (sethsize(handle, length) != 0) return kCVErr_Memory;
      std::memcpy(*handle, p + 1, size_t(length));
      return kCVErr_None;
    }
    case kCV_UnicodeArray:
      // Any failure in the conversion is reported as kCVErr_Memory.
      return VStringToQ7TextHandle(inl::ToString(ElementAt(array, index)), handle) == 0 ? kCVErr_None
                                                                                          : kCVErr_Memory;
    default: return kCVErr_KindRefused;
  }
}

bool SetPictInArray(ChampVar& array, int32_t index, const VPicture& picture) {
  // Returns false for a wrong kind, a bad index or a failed allocation.
  if (array.kind != kCV_PictureArray || !IndexInRange(array, index)) return false;
  char* p = ElementAt(array, index);
  // An existing picture is overwritten in place, and assigning it to itself is skipped. An empty
  // slot gets its own copy of the picture.
  if (auto* element = LoadNative<VPicture*>(p)) {
    if (element != &picture) *element = picture;
    return true;
  }
  auto* copy = new (std::nothrow) VPicture(picture);
  if (!copy) return false;
  StoreNative(p, copy);
  return true;
}
