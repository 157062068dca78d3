// Text characters, BLOB bytes, 80-bit reals, plug-in string buffers, and the pointer, picture and
// Unicode-policy conversions of values for plug-ins.
#include "core/value/legacy_forms.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/binary/byte_swap.h"
#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "core/text/uni_to_mac_converter.h"
#include "core/value/champvar_elements.h"
#include "core/value/conversions.h"
#include "core/value/pointer_services.h"
#include "platform/basalt/vinline_string.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/pigmo/vpicture.h"

namespace inl = kelp::VInlineString;
using kelp::UniChar;
using kelp::VPicture;
using kelp::VString;

namespace {


// The bytes of kinds 0, 2 and 24 (a text never reaches past its handle); false for other kinds.
bool AlphaBytes(const ChampVar& cv, char*& bytes, int64_t& length) {
  // Reads the payload in place: a short string keeps its length byte at offset 0 and its bytes
  // from 1, a fixed string its length at offset 2 and bytes from 3, and a text a ccrecord whose
  // handle holds the bytes. The returned pointer aims into the value's own storage, so writes
  // through it change the value.
  char* p = const_cast<char*>(CVPayload(cv));
  switch (cv.kind) {
    case kCV_String: bytes = p + 1; length = uint8_t(p[0]); return true;
    case kCV_FixedString: bytes = p + 3; length = uint8_t(p[2]); return true;
    case kCV_Text: {
      ccrecord r = CVGet<ccrecord>(cv, kCVOff_Payload);
      // The recorded length is capped by the real handle size, so a record claiming 100 bytes over
      // a 60-byte handle yields 60. A null handle yields length 0 and a null byte pointer.
      length = r.h ? std::min<int64_t>(r.GetLength(), gethsize(r.h)) : 0;
      bytes = length > 0 ? *r.h : nullptr;
      return true;
    }
    default: return false;
  }
}

// The same three kinds that AlphaBytes accepts, so a true result here means AlphaBytes would
// succeed.
bool IsByteTextKind(uint8_t kind) { return kind == kCV_String || kind == kCV_Text || kind == kCV_FixedString; }

// The whole text in the application's script, without the 32,000-byte limit of text values: a byte
// position must reach every character of a long text. False when memory runs out.
bool ScriptBytesOf(const VString& text, std::string& out) {
  out.clear();
  // An empty text gives an empty result without asking for a converter.
  if (text.IsEmpty()) return true;
  try {
    VUniToMacConverter* converter = GetApplicationConverter();
    if (!converter) {
      // Without a converter the script is the first 256 code points.
      out.reserve(size_t(text.GetLength()));
      // Each UTF-16 unit becomes one byte; any unit of 256 or more becomes '?', so the byte count
      // equals the unit count.
      for (UniChar c : text.View()) out.push_back(c < 256 ? char(c) : '?');
      return true;
    }
    // The two spare bytes give the converter room past the last unit.
    out.resize(size_t(text.GetLength()) * 2 + 2);  // two bytes per unit at most
    const UniChar* src = text.GetCPointer();
    char* dst = out.data();
    // Uni2Mac moves dst forward as it writes, and the next line keeps only the bytes it actually
    // produced.
    converter->Uni2Mac(src, dst, out.data() + out.size(), text.GetLength());
    out.resize(size_t(dst - out.data()));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// A one-character Unicode text with a fresh buffer and tag.
void OneCharacter(UniChar c, ChampVar& out) { VStringToCV(VString(&c, 1), out); }

// A short string of one byte, or empty.
void OneByte(const char* byte, ChampVar& out) {
  // The layout matches what AlphaBytes reads for a short string: a length byte at payload[0], then
  // the bytes. A null byte gives an empty string.
  out.kind = kCV_String;
  out.payload[0] = byte ? 1 : 0;
  if (byte) out.payload[1] = *byte;
}

}  // namespace

// ================================================================================================
// BLOB bytes

int32_t GetByteInBlob(const ChampVar& blob, int32_t position, ChampVar& out) {
  // A refused kind leaves out undefined, so the caller never reads a stale value.
  out.kind = kCV_Undefined;
  if (blob.kind != kCV_Blob) return kCVErr_KindRefused;
  char** h = CVGet<char**>(blob, kCVOff_BlobHandle);
  int64_t size = gethsize(h);
  // The result is a Longint 0 before the range check, so an out-of-range position still returns a
  // defined 0 along with the error.
  BuildEmptyCV(kCV_Longint, 0, out);
  if (position < 0 || position >= size) return kCVErr_IndexOutOfRange;
  // The byte is read unsigned, so the result always lies in 0…255.
  CVSet<int32_t>(out, kCVOff_Payload, uint8_t((*h)[position]));
  return kCVErr_None;
}

int32_t SetByteInBlob(ChampVar& blob, int32_t position, const ChampVar& value) {
  int32_t v;
  // The value must convert to a long; when CVToLong fails, the call is refused as a kind error
  // rather than a range error.
  if (blob.kind != kCV_Blob || !CVToLong(value, &v, false)) return kCVErr_KindRefused;
  char** h = CVGet<char**>(blob, kCVOff_BlobHandle);
  if (position < 0 || position >= gethsize(h)) return kCVErr_IndexOutOfRange;
  (*h)[position] = char(uint8_t(v));
  return kCVErr_None;
}

int32_t SetBlobSize(ChampVar& blob, int32_t size, bool fill, uint8_t fillByte) {
  if (blob.kind != kCV_Blob) return kCVErr_KindRefused;
  if (size < 0) return kCVErr_InvalidSize;
  // Bytes that nothing filled are zero rather than whatever memory held before.
  char filler = fill ? char(fillByte) : 0;
  char** h = CVGet<char**>(blob, kCVOff_BlobHandle);
  if (h) {
    // An existing handle is resized in place, with new bytes set to filler. Shrinking needs no
    // filler.
    if (sethsize(h, size, filler) != 0) return kCVErr_Memory;
  } else if (size > 0) {
    h = nouvhandle(size, filler);
    if (!h) {
      // After a failed allocation the size is reset to 0 so that it agrees with the missing
      // handle.
      CVSet<int32_t>(blob, kCVOff_BlobSize, 0);
      return kCVErr_Memory;
    }
    CVSet<char**>(blob, kCVOff_BlobHandle, h);
  }
  CVSet<int32_t>(blob, kCVOff_BlobSize, size);
  return kCVErr_None;
}

// ================================================================================================
// Characters

int32_t GetCVCharLength(const ChampVar& value, int32_t* length, bool unicode) {
  *length = 0;
  char* bytes;
  int64_t n;
  if (AlphaBytes(value, bytes, n)) {
    if (!unicode) {
      *length = int32_t(std::min<int64_t>(n, INT32_MAX));
      return kCVErr_None;
    }
    VString text;
    // With Unicode the bytes are decoded from the application script first, so the length counts
    // UTF-16 units, not bytes.
    if (!MacStringToVString(bytes, n, text)) return kCVErr_Memory;
    *length = text.GetLength();
    return kCVErr_None;
  }
  if (value.kind != kCV_Unicode) return kCVErr_KindRefused;
  if (unicode) {
    *length = inl::GetLength(CVPayload(value));
    return kCVErr_None;
  }
  // A Unicode value asked for its byte length is measured in the script form. A unit that converts
  // to two bytes counts twice, so "aé€" can report 4 when one character takes two bytes.
  std::string script;
  if (!ScriptBytesOf(inl::ToString(CVPayload(value)), script)) return kCVErr_Memory;
  *length = int32_t(std::min<size_t>(script.size(), INT32_MAX));
  return kCVErr_None;
}

int32_t GetCVIndexedChar(const ChampVar& value, int32_t position, ChampVar& out, bool unicode) {
  // Positions are 1-based throughout. out stays undefined on a refused kind or a memory failure.
  out.kind = kCV_Undefined;
  char* bytes;
  int64_t n;
  if (AlphaBytes(value, bytes, n)) {
    if (unicode) {
      VString text;
      if (!MacStringToVString(bytes, n, text)) return kCVErr_Memory;
      if (position < 1 || position > text.GetLength()) return kCVErr_IndexOutOfRange;
      OneCharacter(text[position - 1], out);
      return kCVErr_None;
    }
    // A zero byte at the position counts as out of range, like a position past the end. The result
    // is then an empty short string rather than undefined.
    if (position < 1 || position > n || bytes[position - 1] == 0) {
      OneByte(nullptr, out);
      return kCVErr_IndexOutOfRange;
    }
    OneByte(bytes + position - 1, out);
    return kCVErr_None;
  }
  if (value.kind != kCV_Unicode) return kCVErr_KindRefused;
  VString text = inl::ToString(CVPayload(value));
  if (unicode) {
    if (position < 1 || position > text.GetLength()) return kCVErr_IndexOutOfRange;
    OneCharacter(text[position - 1], out);
    return kCVErr_None;
  }
  std::string script;
  if (!ScriptBytesOf(text, script)) return kCVErr_Memory;
  // The position counts bytes of the script form, as in GetCVIndexedChar's length, not characters
  // of the text.
  if (position < 1 || size_t(position) > script.size()) return kCVErr_IndexOutOfRange;
  OneByte(script.data() + position - 1, out);
  return kCVErr_None;
}

int32_t SetCVIndexedChar(ChampVar& value, int32_t position, const ChampVar& character, bool unicode) {
  // Only the three byte-text kinds and Unicode are accepted; every other kind is refused before
  // anything is converted.
  if (!IsByteTextKind(value.kind) && value.kind != kCV_Unicode) return kCVErr_KindRefused;

  if (unicode) {
    VString text;
    // In Unicode mode, every accepted kind is first read as a whole Unicode text, and the position
    // counts UTF-16 units.
    if (!CVToString(value, text)) return kCVErr_Memory;
    if (position < 1 || position > text.GetLength()) return kCVErr_IndexOutOfRange;
    VString replacement;
    CVToString(character, replacement);
    // An empty replacement, or one whose first unit is zero, is refused so that no NUL enters the
    // text.
    if (replacement.IsEmpty() || replacement[0] == 0) return kCVErr_EmptyCharacter;
    // Only the first unit of the replacement is used: "xy" writes 'x'.
    text.Replace(VString(replacement.GetCPointer(), 1), position - 1, 1);
    // A Unicode value takes the edited text straight into its inline string.
    if (value.kind == kCV_Unicode) {
      inl::Assign(CVPayload(value), text);
      return kCVErr_None;
    }
    // A byte-text value is rebuilt from the edited Unicode text and copied back over value. The
    // temporary is freed whatever the copy returns, and the copy's result alone decides between
    // success and a memory error.
    ChampVar changed;
    VStringToCV(text, changed);
    bool ok = copycv_adjustetype(changed, value, false, true);
    effcv(changed);
    return ok ? kCVErr_None : kCVErr_Memory;
  }

  // Byte mode reads the character as a Pascal string of at most 16 bytes: a length byte at index
  // 0, then the bytes. Only the first byte is written.
  unsigned char replacement[16];
  CVToMacPString(character, replacement, 16, true);
  if (replacement[0] == 0) return kCVErr_EmptyCharacter;
  char* bytes;
  int64_t n;
  // Byte-text kinds are changed in place through the pointer AlphaBytes gives into their storage.
  if (AlphaBytes(value, bytes, n)) {
    if (position < 1 || position > n) return kCVErr_IndexOutOfRange;
    bytes[position - 1] = char(replacement[1]);
    return kCVErr_None;
  }
  // A Unicode value in byte mode goes through its script form. One byte is replaced, and the whole
  // text is decoded back and reassigned.
  std::string script;
  if (!ScriptBytesOf(inl::ToString(CVPayload(value)), script)) return kCVErr_Memory;
  if (position < 1 || size_t(position) > script.size()) return kCVErr_IndexOutOfRange;
  script[size_t(position) - 1] = char(replacement[1]);
  VString text;
  if (!MacStringToVString(script.data(), int64_t(script.size()), text)) return kCVErr_Memory;
  inl::Assign(CVPayload(value), text);
  return kCVErr_None;
}

// ================================================================================================
// Reals

namespace {

// The explicit integer bit of the 80-bit format's 64-bit significand.
constexpr uint64_t kTopBit = uint64_t(1) << 63;

// x >> n rounded to the nearest integer, ties to even (n ≥ 1).
uint64_t RoundShiftRight(uint64_t x, int n) {
  // Beyond 64 bits, x / 2^n is below one half, so the nearest integer is always 0.
  if (n >= 65) return 0;
  // At n = 64 the half-way point is 2^63 itself. Only values above it round up; an exact tie
  // rounds to the even 0.
  if (n == 64) return x > kTopBit ? 1 : 0;
  uint64_t q = x >> n;
  // r holds the bits shifted out; half is the weight of the first of them. Example: x = 6, n = 2
  // gives q = 1 and r = 2 = half. q is odd, so the result is 2. With x = 5, n = 1, q = 2 is even
  // and stays 2.
  uint64_t r = x & ((uint64_t(1) << n) - 1);
  uint64_t half = uint64_t(1) << (n - 1);
  if (r > half || (r == half && (q & 1))) ++q;
  return q;
}

// The value the hardware gives for encodings the extended format does not define.
constexpr uint64_t kDefaultNaN = 0xFFF8000000000000ull;

}  // namespace

void Convert10To8(const void* source, double* destination) {
  const auto* p = static_cast<const char*>(source);
  // The source is read as five native 16-bit words: word 0 holds the sign and 15-bit exponent, and
  // words 1 to 4 hold the significand from its most to its least significant part.
  uint16_t signExp = LoadNative<uint16_t>(p);
  uint64_t sig = 0;
  for (int w = 1; w <= 4; ++w) sig = (sig << 16) | LoadNative<uint16_t>(p + 2 * w);
  uint64_t sign = uint64_t(signExp >> 15) << 63;
  int exponent = signExp & 0x7FFF;
  uint64_t bits;
  // With an all-ones exponent, a clear integer bit gives the default NaN, a bare integer bit gives
  // a signed infinity, and anything else is a NaN. That NaN keeps the top 52 fraction bits and is
  // forced quiet.
  if (exponent == 0x7FFF) {
    if (!(sig & kTopBit)) bits = kDefaultNaN;
    else if ((sig << 1) == 0) bits = sign | 0x7FF0000000000000ull;
    else bits = sign | 0x7FF8000000000000ull | ((sig >> 11) & 0x000FFFFFFFFFFFFFull);
  } else if (exponent != 0 && !(sig & kTopBit)) {
    bits = kDefaultNaN;  // an "unnormal"
  } else if (sig == 0) {
    bits = sign;
  } else {
    // value = sig × 2^(e − 16383 − 63); a zero exponent reads as 1 (denormals)
    int e = exponent == 0 ? 1 : exponent;
    // top is the index of the highest set bit, so the value is 2^(unbiased) times a factor in [1,
    // 2).
    int top = 63 - std::countl_zero(sig);
    // Example: 1.0 has exponent 16383 and significand 2^63, so top = 63 and unbiased = 0.
    int unbiased = e - 16383 - 63 + top;
    // Exponents above the double's maximum of 1023 become a signed infinity without rounding.
    if (unbiased > 1023) {
      bits = sign | 0x7FF0000000000000ull;
    } else if (unbiased >= -1022) {
      // The shift places the highest set bit at bit 52. For 1.0, shift = 11 gives m = 2^52, and
      // the bits come out as 0x3FF0000000000000.
      int shift = top - 52;
      uint64_t m = shift > 0 ? RoundShiftRight(sig, shift) : sig << -shift;
      // m lies in [2^52, 2^53]; a carry to 2^53 moves into the exponent (and to infinity at the top).
      bits = sign | ((uint64_t(unbiased + 1023) << 52) + (m - (uint64_t(1) << 52)));
    } else {
      // For results below the normal range, the double is m × 2^-1074, so m = sig × 2^(e − 16383 −
      // 63 + 1074). A negative shift drops bits with rounding.
      int shift = e - 16383 - 63 + 1074;  // in units of the smallest denormal
      uint64_t m = shift >= 0 ? sig << shift : RoundShiftRight(sig, -shift);
      bits = sign | m;  // m = 2^52 is the smallest normal, as the layout gives
    }
  }
  std::memcpy(destination, &bits, 8);
}

void Convert8To10(const double* source, void* destination) {
  uint64_t bits;
  std::memcpy(&bits, source, 8);
  // The double's sign bit moves to bit 15 of the sign-and-exponent word.
  uint16_t sign = uint16_t((bits >> 63) << 15);
  int exponent = int((bits >> 52) & 0x7FF);
  uint64_t fraction = bits & 0x000FFFFFFFFFFFFFull;
  uint16_t signExp;
  uint64_t sig;
  // Infinity keeps only the integer bit. Any NaN gets the integer bit and bit 62 set, with its 52
  // fraction bits moved up by 11.
  if (exponent == 0x7FF) {
    signExp = sign | 0x7FFF;
    // A signalling NaN comes out quiet, as the hardware makes it.
    sig = fraction == 0 ? kTopBit : kTopBit | (uint64_t(1) << 62) | (fraction << 11);
  } else if (exponent == 0) {
    // A double zero keeps its sign and becomes an all-zero exponent and significand.
    if (fraction == 0) {
      signExp = sign;
      sig = 0;
    } else {
      // A double denormal is fraction × 2^-1074. It is normalized so that its highest bit becomes
      // the integer bit. Example: fraction 1 gives top 0, sig 2^63 and exponent 16383 − 1074,
      // which is exactly 2^-1074.
      int top = 63 - std::countl_zero(fraction);
      sig = fraction << (63 - top);
      signExp = uint16_t(sign | (-1074 + top + 16383));
    }
  } else {
    // Normal numbers are re-biased from 1023 to 16383, and the hidden leading 1 becomes explicit.
    signExp = uint16_t(sign | (exponent - 1023 + 16383));
    sig = kTopBit | (fraction << 11);
  }
  auto* p = static_cast<char*>(destination);
  StoreNative<uint16_t>(p, signExp);
  // Word 4 takes the lowest 16 bits and word 1 the highest, the reverse of the order Convert10To8
  // reads.
  for (int w = 4; w >= 1; --w) {
    StoreNative<uint16_t>(p + 2 * w, uint16_t(sig));
    sig >>= 16;
  }
}

namespace {

// Converts a handle of values of fromSize bytes into a new handle of values of toSize bytes.
template <class Convert>
int32_t ConvertRealHandle(char**& handle, int64_t fromSize, int64_t toSize, Convert convert) {
  // A null handle converts to nothing and stays null, which counts as success.
  if (!handle) return kCVErr_None;
  // Trailing bytes that do not fill a whole element are ignored.
  int64_t count = gethsize(handle) / fromSize;
  // The count is a 16-bit number: larger arrays are refused rather than converted wrongly.
  if (count > kMaxConvertedReals) return kCVErr_InvalidSize;
  // Every byte of the new handle is written by the loop, so it needs no fill.
  char** out = nouvhandle(count * toSize);
  // The failure code is whatever erreure holds; handle is left as it was.
  if (!out) return erreure;
  for (int64_t i = 0; i < count; ++i) convert(*handle + i * fromSize, *out + i * toSize);
  // The old handle is not freed here. A caller that must release it has to keep its own pointer to
  // it before the call.
  handle = out;
  return kCVErr_None;
}

template <class Convert>
int32_t ConvertRealRows(char**& rows, Convert convertElements) {
  // Only a rows handle holding at least one row, whose first byte marks a real array, is
  // converted. Anything else succeeds unchanged.
  if (!rows || gethsize(rows) < kCVRowSize || uint8_t((*rows)[0]) != kCV_RealArray) return kCVErr_None;
  int64_t size = gethsize(rows);
  int64_t count = size / kCVRowSize;
  // The rows are duplicated so that the caller's rows handle, and each element handle it holds,
  // stay untouched until every row has converted.
  char** copy = nouvhandle(size, 0);
  if (!copy) return erreure;
  std::memcpy(*copy, *rows, size_t(size));
  int32_t err = kCVErr_None;
  int64_t made = 0;
  for (; made < count; ++made) {
    char* row = *copy + made * kCVRowSize;
    // Each row's elements handle is replaced by a newly made one. The old handle stays in the
    // original rows.
    char** elements = LoadNative<char**>(row + kCVOff_ArrayHandle);
    err = convertElements(elements);
    if (err != kCVErr_None) break;
    // Only a successfully converted row gets its new handle; a failing row keeps the old one in
    // the copy, so the cleanup below frees only rows before it.
    StoreNative<char**>(row + kCVOff_ArrayHandle, elements);
  }
  if (err != kCVErr_None) {
    // Every elements handle made so far belongs to the copy alone.
    for (int64_t i = 0; i < made; ++i) effhandle(LoadNative<char**>(*copy + i * kCVRowSize + kCVOff_ArrayHandle));
    effhandle(copy);
    return err;
  }
  rows = copy;
  return kCVErr_None;
}

}  // namespace

int32_t ConvertArray10To8(char**& handle) {
  // Elements sit at multiples of 10 bytes, so each double passes through a local variable by
  // memcpy instead of being accessed in place.
  return ConvertRealHandle(handle, 10, 8, [](const char* from, char* to) {
    double d;
    Convert10To8(from, &d);
    std::memcpy(to, &d, 8);
  });
}

int32_t ConvertArray8To10(char**& handle) {
  return ConvertRealHandle(handle, 8, 10, [](const char* from, char* to) {
    double d;
    std::memcpy(&d, from, 8);
    Convert8To10(&d, to);
  });
}

// Each row of a two-dimensional real array gets its elements converted by the one-dimensional
// function.
int32_t ConvertArray2D8To10(char**& rows) { return ConvertRealRows(rows, ConvertArray8To10); }
int32_t ConvertArray2D10To8(char**& rows) { return ConvertRealRows(rows, ConvertArray10To8); }

// ================================================================================================
// Plug-in string buffers

namespace {

// Inline string fields (see vinline_string.h): length at 0, buffer at 4, capacity at 12.
constexpr int kInlineLength = 0;
constexpr int kInlineBuffer = 4;
constexpr int kInlineCapacity = 12;

// Before a plug-in sees an inline string, its buffer is made solely owned and sized exactly to the
// length. Returns false only when the new buffer cannot be allocated, and then the fields are
// unchanged.
bool PrepareInlineForExport(char* at) {
  auto length = LoadNative<int32_t>(at + kInlineLength);
  auto* buffer = LoadNative<kelp::VStringBuffer*>(at + kInlineBuffer);
  auto capacity = LoadNative<int32_t>(at + kInlineCapacity);
  // A string with no buffer has nothing to share or resize.
  if (!buffer) return true;
  // The stored length is clamped to the buffer's real capacity: -3 becomes 0, and 40 in a 20-unit
  // buffer becomes 20.
  length = std::clamp(length, 0, buffer->fCapacity);
  // A buffer held by no one else, whose capacity field and real capacity both equal the length, is
  // already in export form.
  if (buffer->fRefCount.load(std::memory_order_acquire) == 1 && capacity == length && buffer->fCapacity == length)
    return true;
  kelp::VStringBuffer* own = kelp::VStringBuffer::New(length);
  if (!own) return false;
  std::memcpy(own->Chars(), buffer->Chars(), size_t(length) * sizeof(UniChar));
  // The copy is terminated with a zero unit at index length.
  own->Chars()[length] = 0;
  StoreNative<int32_t>(at + kInlineLength, length);
  StoreNative(at + kInlineBuffer, own);
  StoreNative<int32_t>(at + kInlineCapacity, length);
  // The reference to the old buffer is released only after the fields point at the copy.
  kelp::VStringBuffer::Release(buffer);
  return true;
}

bool PrepareUnicodeArrayForExport(ChampVar& array) {
  // Elements are prepared from the last to the first, each kCVInlineStringSize bytes apart. The
  // first failure stops the loop, and elements already prepared stay prepared.
  for (int32_t i = ElementCount(array) - 1; i >= 0; --i) {
    if (!PrepareInlineForExport(*CVArrayHandle(array) + int64_t(i) * kCVInlineStringSize)) return false;
  }
  return true;
}

}  // namespace

bool PrepareCVForExport(ChampVar& value) {
  switch (value.kind) {
    case kCV_Unicode: return PrepareInlineForExport(CVPayload(value));
    case kCV_UnicodeArray: return PrepareUnicodeArrayForExport(value);
    case kCV_2DArray: {
      ChampVar row;
      // The kind of row 0 decides for the whole two-dimensional array. When row 0 cannot be loaded
      // or is not a Unicode array, nothing is prepared.
      if (!LoadRow(value, 0, row) || row.kind != kCV_UnicodeArray) return true;
      for (int32_t i = ElementCount(value) - 1; i >= 0; --i) {
        LoadRow(value, i, row);
        if (!PrepareUnicodeArrayForExport(row)) return false;
      }
      return true;
    }
    default: return true;
  }
}

// After a plug-in call, the fields are brought back within the buffer's bounds.
void CheckInlineStringAfterPluginCall(void* inlineString) {
  auto* at = static_cast<char*>(inlineString);
  auto length = LoadNative<int32_t>(at + kInlineLength);
  auto* buffer = LoadNative<kelp::VStringBuffer*>(at + kInlineBuffer);
  auto capacity = LoadNative<int32_t>(at + kInlineCapacity);
  // With no buffer, any nonzero length is reset to 0.
  if (!buffer) {
    if (length != 0) StoreNative<int32_t>(at + kInlineLength, 0);
    return;
  }
  // The buffer's own capacity bounds what may be touched, whatever the plug-in left in the fields.
  int32_t room = std::clamp(capacity, 0, buffer->fCapacity);
  // Example: a capacity field of 50 over a 20-unit buffer gives room 20, so a length of 30 is cut
  // to 20.
  length = std::clamp(length, 0, room);
  StoreNative<int32_t>(at + kInlineLength, length);
  // The terminator at the clamped length is written only when it is not already zero.
  if (buffer->Chars()[length] != 0) buffer->Chars()[length] = 0;
}

// ================================================================================================
// Conversions of arrays and rows

namespace {

// A conversion of one array cell into a new one (new storage, the source untouched), and the release
// of a source in its own form once the conversion has succeeded.
using MakeArray = int32_t (*)(const ChampVar& source, ChampVar& result);
using ReleaseArray = void (*)(ChampVar& source);

// DisposeCV frees a cell in its standard form. Legacy picture arrays use ReleaseLegacyPictureArray
// instead.
void ReleaseStandard(ChampVar& source) { DisposeCV(source); }

// Converts an array, or every row of a two-dimensional array into a duplicate of its rows handle.
// Nothing of the old storage is released until every part is converted; then, with disposeOld, it is.
// On failure whatever was made is released and the value is left as it was.
int32_t ConvertArrayOrRows(ChampVar& value, bool disposeOld, MakeArray make, ReleaseArray releaseOld,
                           ReleaseArray releaseNew) {
  // A one-dimensional array is converted as one cell. The old storage is released only after make
  // succeeds, and then the result is copied over value.
  if (value.kind != kCV_2DArray) {
    ChampVar result;
    if (int32_t err = make(value, result)) return err;
    if (disposeOld) releaseOld(value);
    copy2cv(result, value);
    return kCVErr_None;
  }
  char** rows = CVArrayHandle(value);
  int32_t count = ElementCount(value);
  char** copy = nullptr;
  // New row cells are stored into a duplicate rows handle, so value's own rows keep their old
  // cells until every row is made.
  if (!rows || handletohandle(rows, &copy) != 0) return kCVErr_Memory;
  // converted carries value's header, with the duplicate handle in place of the rows handle.
  ChampVar converted = value;
  CVSetArrayHandle(converted, copy);
  for (int32_t i = count - 1; i >= 0; --i) {
    ChampVar row, result;
    LoadRow(value, i, row);
    // On failure only the rows after i have new cells; these are released in their new form, and
    // then the duplicate is freed.
    if (int32_t err = make(row, result)) {
      for (int32_t k = count - 1; k > i; --k) {
        LoadRow(converted, k, row);
        releaseNew(row);
      }
      effhandle(copy);
      return err;
    }
    StoreRow(converted, i, result);
  }
  if (disposeOld) {
    for (int32_t i = count - 1; i >= 0; --i) {
      ChampVar row;
      LoadRow(value, i, row);
      releaseOld(row);
    }
    // The old rows handle goes only after each old row cell has been released.
    effhandle(rows);
  }
  copy2cv(converted, value);
  return kCVErr_None;
}

// Whether a value is a two-dimensional array whose row 0 has the kind.
bool RowsOfKind(const ChampVar& value, uint8_t kind) {
  ChampVar row;
  // An empty two-dimensional array, whose row 0 cannot be loaded, never matches.
  return value.kind == kCV_2DArray && LoadRow(value, 0, row) && row.kind == kind;
}

// The head of a new array cell: kind, count and current element of a source, and a handle.
void SetArrayHead(ChampVar& result, uint8_t kind, const ChampVar& source, char** h) {
  result.kind = kind;
  CVSetArrayCount(result, CVArrayCount(source));
  CVSetArrayHandle(result, h);
  SetArrayCurrentIndex(result, GetArrayCurrentIndex(source));
}

// ------------------------------------------------------------------------------------------------
// Pointers

pointeurrec LegacyRecordOf(kelp::IRefCountable* pointer) {
  // A null pointer, or a missing legacy-pointer service, leaves the record as the null record.
  pointeurrec record;
  GetNullPointer(record);
  const auto& services = GetQ7PointerServices();
  if (pointer && services.getLegacyPointer) services.getLegacyPointer(pointer, record);
  return record;
}

kelp::IRefCountable* PointerOfRecord(const pointeurrec& record) {
  const auto& services = GetQ7PointerServices();
  // Without the createFromLegacy service, every record becomes a null pointer.
  return services.createFromLegacy ? services.createFromLegacy(record) : nullptr;
}

int32_t MakeLegacyPointerArray(const ChampVar& source, ChampVar& result) {
  // The new handle holds count + 1 records (element 0 plus 1…n), zero-filled. A negative count is
  // treated as 0.
  int32_t n = std::max(CVArrayCount(source), 0);
  char** h = nouvhandle((int64_t(n) + 1) * int64_t(sizeof(pointeurrec)), 0);
  if (!h) return kCVErr_Memory;
  // Only elements the source handle really has are read. A count of 5 over 4 stored elements gives
  // last = 3, and records 4 and 5 stay zero.
  int32_t last = std::min(n, ElementCount(source) - 1);
  // Element 0 stays all zero.
  for (int32_t i = 1; i <= last; ++i) {
    // Source elements are 8-byte pointers, while target elements are records of
    // sizeof(pointeurrec) bytes.
    auto* pointer = LoadNative<kelp::IRefCountable*>(*CVArrayHandle(source) + int64_t(i) * 8);
    StoreNative(*h + int64_t(i) * int64_t(sizeof(pointeurrec)), LegacyRecordOf(pointer));
  }
  SetArrayHead(result, kCV_LegacyPointerArray, source, h);
  return kCVErr_None;
}

int32_t MakePointerArray(const ChampVar& source, ChampVar& result) {
  int32_t n = std::max(CVArrayCount(source), 0);
  char** h = nouvhandle((int64_t(n) + 1) * 8, 0);
  if (!h) return kCVErr_Memory;
  // As in MakeLegacyPointerArray, elements past what the source holds stay null.
  int32_t last = std::min(n, ElementCount(source) - 1);
  // Element 0 stays null.
  for (int32_t i = 1; i <= last; ++i) {
    auto record = LoadNative<pointeurrec>(*CVArrayHandle(source) + int64_t(i) * int64_t(sizeof(pointeurrec)));
    StoreNative(*h + int64_t(i) * 8, PointerOfRecord(record));
  }
  SetArrayHead(result, kCV_PointerArray, source, h);
  return kCVErr_None;
}

}  // namespace

int32_t ConvertVQ7PointerToPointeurrec(ChampVar& value, bool disposeOld, bool* changed) {
  if (changed) *changed = false;
  if (value.kind == kCV_Pointer) {
    // A null pointer becomes a null handle, not a handle holding a null record.
    kelp::IRefCountable* pointer = CVPointer(value);
    char** h = nullptr;
    if (pointer) {
      h = nouvhandle(int64_t(sizeof(pointeurrec)));
      if (!h) return kCVErr_Memory;
      StoreNative(*h, LegacyRecordOf(pointer));
    }
    // The old pointer is released only after its record is safely in the new handle, so a memory
    // failure leaves value unchanged.
    if (disposeOld && pointer) pointer->Release();
    value.kind = kCV_LegacyPointer;
    CVSet<char**>(value, kCVOff_Payload, h);
  } else if (value.kind == kCV_PointerArray || RowsOfKind(value, kCV_PointerArray)) {
    if (int32_t err = ConvertArrayOrRows(value, disposeOld, MakeLegacyPointerArray, ReleaseStandard, ReleaseStandard))
      return err;
  } else {
    return kCVErr_None;
  }
  if (changed) *changed = true;
  return kCVErr_None;
}

int32_t ConvertPointeurrecToVQ7Pointer(ChampVar& value, bool disposeOld, bool* changed) {
  if (changed) *changed = false;
  if (value.kind == kCV_LegacyPointer) {
    char** h = CVGet<char**>(value, kCVOff_Payload);
    pointeurrec record;
    GetNullPointer(record);
    // A handle shorter than a record leaves the null record in place.
    if (h && gethsize(h) >= int64_t(sizeof record)) std::memcpy(&record, *h, sizeof record);
    // The record has already been copied out, so the handle can be freed before the pointer is
    // made.
    if (disposeOld) effhandle(h);
    value.kind = kCV_Pointer;
    // A null handle gives a null pointer. Any other handle goes through PointerOfRecord, even when
    // it held only the null record.
    CVSet<kelp::IRefCountable*>(value, kCVOff_Payload, h ? PointerOfRecord(record) : nullptr);
  } else if (value.kind == kCV_LegacyPointerArray || RowsOfKind(value, kCV_LegacyPointerArray)) {
    if (int32_t err = ConvertArrayOrRows(value, disposeOld, MakePointerArray, ReleaseStandard, ReleaseStandard))
      return err;
  } else {
    return kCVErr_None;
  }
  if (changed) *changed = true;
  return kCVErr_None;
}

int32_t TestConvertVQ7PointerToPointeurrec(const ChampVar& value, bool* would) {
  *would = value.kind == kCV_Pointer || value.kind == kCV_PointerArray || RowsOfKind(value, kCV_PointerArray);
  return kCVErr_None;
}

// ================================================================================================
// Pictures

namespace {

// The legacy picture handle of a picture: a new handle with its data; null for no picture.
bool GetPicHandle(const VPicture* picture, char*** out) {
  *out = nullptr;
  if (!picture) return true;
  // The picture's bytes are copied whole into a new handle of exactly their size.
  const std::string& bytes = picture->GetBytes();
  char** h = nouvhandle(int64_t(bytes.size()));
  if (!h) return false;
  std::memcpy(*h, bytes.data(), bytes.size());
  *out = h;
  return true;
}

// A new picture from a legacy picture handle (null for a null handle); false when memory runs out.
bool FromMacHandle(char** h, bool /*optionA*/, bool /*optionB*/, VPicture** out) {
  *out = nullptr;
  // A null handle gives a null picture, which still counts as success.
  if (!h) return true;
  int64_t size = gethsize(h);
  *out = new (std::nothrow) VPicture(std::string_view(*h, size_t(size)));
  return *out != nullptr;
}

// Frees the handles of a picture array in legacy form, then its own handle.
void ReleaseLegacyPictureArray(ChampVar& source) {
  // Each element handle is cleared before it is freed, then the array handle is freed, and the
  // count and handle are reset to zero.
  int32_t elements = ElementCount(source);
  for (int32_t i = 0; i < elements; ++i) {
    char** h = LoadNative<char**>(*CVArrayHandle(source) + int64_t(i) * 8);
    StoreNative<char**>(*CVArrayHandle(source) + int64_t(i) * 8, nullptr);
    effhandle(h);
  }
  effhandle(CVArrayHandle(source));
  CVSetArrayCount(source, 0);
  CVSetArrayHandle(source, nullptr);
}

int32_t MakePicHandleArray(const ChampVar& source, ChampVar& result) {
  int32_t n = std::max(CVArrayCount(source), 0);
  char** h = nouvhandle((int64_t(n) + 1) * 8, 0);
  if (!h) return kCVErr_Memory;
  // Unlike the pointer arrays, element 0 is converted too, up to count + 1 elements or as many as
  // the source holds.
  int32_t elements = std::min(n + 1, ElementCount(source));
  for (int32_t i = 0; i < elements; ++i) {
    char** picture;
    if (!GetPicHandle(LoadNative<VPicture*>(*CVArrayHandle(source) + int64_t(i) * 8), &picture)) {
      // On failure the handles made for earlier elements are freed with the array handle; the
      // failed element made none.
      for (int32_t k = 0; k < i; ++k) effhandle(LoadNative<char**>(*h + int64_t(k) * 8));
      effhandle(h);
      return kCVErr_Memory;
    }
    StoreNative(*h + int64_t(i) * 8, picture);
  }
  // The kind stays kCV_PictureArray in both forms; only what the elements hold differs.
  SetArrayHead(result, kCV_PictureArray, source, h);
  return kCVErr_None;
}

int32_t MakePictureArray(const ChampVar& source, ChampVar& result) {
  int32_t n = std::max(CVArrayCount(source), 0);
  char** h = nouvhandle((int64_t(n) + 1) * 8, 0);
  if (!h) return kCVErr_Memory;
  int32_t elements = std::min(n + 1, ElementCount(source));
  for (int32_t i = 0; i < elements; ++i) {
    VPicture* picture;
    if (!FromMacHandle(LoadNative<char**>(*CVArrayHandle(source) + int64_t(i) * 8), false, true, &picture)) {
      // On failure the pictures made for earlier elements are deleted before the array handle is
      // freed.
      for (int32_t k = 0; k < i; ++k) delete LoadNative<VPicture*>(*h + int64_t(k) * 8);
      effhandle(h);
      return kCVErr_Memory;
    }
    StoreNative(*h + int64_t(i) * 8, picture);
  }
  SetArrayHead(result, kCV_PictureArray, source, h);
  return kCVErr_None;
}

}  // namespace

int32_t ConvertVPictureArrayToPicHandleArray(ChampVar& source, ChampVar& destination, bool disposeOld) {
  ChampVar result;
  if (int32_t err = MakePicHandleArray(source, result)) {
    // A failed conversion leaves the source untouched and the destination undefined.
    destination.kind = kCV_Undefined;
    return err;
  }
  // The source is still in picture form here, so DisposeCV releases it.
  if (disposeOld) DisposeCV(source);
  copy2cv(result, destination);
  return kCVErr_None;
}

int32_t ConvertPicHandleArrayToVPictureArray(ChampVar& source, ChampVar& destination, bool disposeOld,
                                             bool /*ignored*/) {
  ChampVar result;
  if (int32_t err = MakePictureArray(source, result)) {
    destination.kind = kCV_Undefined;
    return err;
  }
  // The source holds legacy handles, so it is released as a legacy picture array.
  if (disposeOld) ReleaseLegacyPictureArray(source);
  copy2cv(result, destination);
  return kCVErr_None;
}

int32_t ConvertVPictureToPicHandle(ChampVar& value, bool disposeOld, bool* changed) {
  if (changed) *changed = false;
  if (value.kind == kCV_Picture) {
    VPicture* picture = CVPicture(value);
    char** h;
    if (!GetPicHandle(picture, &h)) return kCVErr_Memory;
    // The old picture is deleted only after its handle exists, so a memory failure leaves the
    // value unchanged.
    if (disposeOld) delete picture;
    // The recorded size is the handle size, capped to fit an int32; the kind stays kCV_Picture.
    CVSet<int32_t>(value, kCVOff_BlobSize, int32_t(std::min<int64_t>(gethsize(h), INT32_MAX)));
    CVSet<char**>(value, kCVOff_BlobHandle, h);
  } else if (value.kind == kCV_PictureArray || RowsOfKind(value, kCV_PictureArray)) {
    // Converted into a new array first, so that a failure leaves the value in its current form.
    if (int32_t err = ConvertArrayOrRows(value, disposeOld, MakePicHandleArray, ReleaseStandard,
                                         ReleaseLegacyPictureArray))
      return err;
  } else {
    return kCVErr_None;
  }
  if (changed) *changed = true;
  return kCVErr_None;
}

int32_t ConvertPicHandleToVPicture(ChampVar& value, bool optionA, bool disposeOld, bool optionB, bool* changed) {
  if (changed) *changed = false;
  if (value.kind == kCV_Picture) {
    char** h = CVGet<char**>(value, kCVOff_BlobHandle);
    VPicture* picture;
    // The two options are passed through, but FromMacHandle ignores both.
    if (!FromMacHandle(h, optionA, optionB, &picture)) return kCVErr_Memory;
    if (disposeOld) effhandle(h);
    // The handle field is cleared so that the value no longer refers to the handle, whether or not
    // it was freed.
    CVSet<char**>(value, kCVOff_BlobHandle, nullptr);
    CVSet<VPicture*>(value, kCVOff_Payload, picture);
  } else if (value.kind == kCV_PictureArray || RowsOfKind(value, kCV_PictureArray)) {
    // Old rows hold legacy handles and new rows hold pictures, so the release functions are the
    // reverse of those in ConvertVPictureToPicHandle.
    if (int32_t err = ConvertArrayOrRows(value, disposeOld, MakePictureArray, ReleaseLegacyPictureArray,
                                         ReleaseStandard))
      return err;
  } else {
    return kCVErr_None;
  }
  if (changed) *changed = true;
  return kCVErr_None;
}

int32_t TestConvertVPictureToPicHandle(const ChampVar& value, bool* would) {
  *would = value.kind == kCV_Picture || value.kind == kCV_PictureArray || RowsOfKind(value, kCV_PictureArray);
  return kCVErr_None;
}

// ================================================================================================
// Unicode policy

namespace {

// The array kind a text array becomes under the policy; 0 when it stays as it is.
uint8_t PolicyArrayKind(bool unicodeMode, uint8_t kind) {
  // In Unicode mode, text and string arrays become Unicode arrays; outside it, Unicode arrays
  // become text arrays. Every other case gives 0, as does a string array outside Unicode mode.
  if (unicodeMode) return kind == kCV_TextArray || kind == kCV_StringArray ? kCV_UnicodeArray : 0;
  return kind == kCV_UnicodeArray ? kCV_TextArray : 0;
}

int32_t MakePolicyArray(bool unicodeMode, const ChampVar& source, ChampVar& result) {
  // An empty array of the target kind is made first, and the source elements are copied into it
  // with their kind adjusted.
  if (NewArray(result, PolicyArrayKind(unicodeMode, source.kind), 0, 0) != kCVErr_None) return kCVErr_Memory;
  if (int32_t err = _CopyAndAdjustTypeArrayElements(source, result)) {
    // A failed element copy frees the partly filled result, so the source stays the only storage.
    effcv(result);
    return err;
  }
  return kCVErr_None;
}

int32_t MakeUnicodeArray(const ChampVar& source, ChampVar& result) { return MakePolicyArray(true, source, result); }
int32_t MakeTextArray(const ChampVar& source, ChampVar& result) { return MakePolicyArray(false, source, result); }

}  // namespace

int32_t ConformToUnicodePolicy(bool unicodeMode, ChampVar& value, bool disposeOld, bool* changed) {
  if (changed) *changed = false;
  bool would = false;
  // The test decides whether anything happens, so this function and TestConformToUnicodePolicy
  // always agree.
  TestConformToUnicodePolicy(unicodeMode, value, false, &would);
  if (!would) return kCVErr_None;

  if (IsByteTextKind(value.kind)) {
    VString text;
    // The text is read out before the old storage is disposed.
    CVToString(value, text);
    if (disposeOld) DisposeCV(value);
    VStringToCV(text, value);
  } else if (value.kind == kCV_Unicode) {
    char** h = nullptr;
    // A failure to build the text handle returns its own code, with value unchanged.
    if (int16_t err = VStringToQ7TextHandle(inl::ToString(CVPayload(value)), &h)) return err;
    if (disposeOld) DisposeCV(value);
    value.kind = kCV_Text;
    ccrecord record;
    // The new text handle becomes the record stored in the payload.
    ccrecord_FromHandle(h, record);
    CVSet<ccrecord>(value, kCVOff_Payload, record);
  } else {
    uint8_t arrayKind = value.kind;
    ChampVar row;
    // For a two-dimensional array, the kind of row 0 chooses the direction.
    if (value.kind == kCV_2DArray && LoadRow(value, 0, row)) arrayKind = row.kind;
    MakeArray make = PolicyArrayKind(unicodeMode, arrayKind) == kCV_UnicodeArray ? MakeUnicodeArray : MakeTextArray;
    if (int32_t err = ConvertArrayOrRows(value, disposeOld, make, ReleaseStandard, ReleaseStandard)) return err;
  }
  if (changed) *changed = true;
  return kCVErr_None;
}

int32_t TestConformToUnicodePolicy(bool unicodeMode, const ChampVar& value, bool /*ignored*/, bool* would) {
  uint8_t kind = value.kind;
  ChampVar row;
  // A two-dimensional array is judged by its row 0. An empty one reads as undefined, and nothing
  // would change.
  if (kind == kCV_2DArray) kind = LoadRow(value, 0, row) ? row.kind : uint8_t(kCV_Undefined);
  // Byte-text kinds change only as a value of their own, never as rows, and only in Unicode mode.
  if (IsByteTextKind(kind) && value.kind != kCV_2DArray) *would = unicodeMode;
  else if (kind == kCV_Unicode) *would = !unicodeMode;
  else *would = PolicyArrayKind(unicodeMode, kind) != 0;
  return kCVErr_None;
}
