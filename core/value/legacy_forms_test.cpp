/*
 * Tests for the legacy-forms layer, run on a CellTest fixture. They cover BLOB byte access and
 * resizing, character length, reading and writing in byte and Unicode modes, and extended-real
 * conversions checked bit for bit against the hardware's long double. They also cover real-array
 * conversions up to their 16-bit count, plug-in string buffers, pointer and picture round trips
 * through the legacy forms, and the Unicode policy. The fixture's helpers build values by kind and
 * offset. Each test releases what it builds with effcv or effhandle, and with dispose-old false it
 * frees the kept copy itself.
 */
#include "core/value/legacy_forms.h"

#include <gtest/gtest.h>

#include "testing/support/core/value/cell_test_fixture.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/value/array_elements.h"
#include "core/value/champvar_elements.h"
#include "core/value/conversions.h"
#include "core/value/pointer_services.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/vinline_string.h"
#include "platform/basalt/vstring.h"
#include "platform/pigmo/vpicture.h"

using kelp::VString;
namespace inl = kelp::VInlineString;

namespace {

// Helpers that build values of each alphanumeric, numeric and BLOB kind straight from their
// payload layout, and read them back.
class LegacyForms : public CellTest {
 protected:

  static ChampVar Longint(int32_t v) {
    ChampVar cv = Of(kCV_Longint);
    CVSet<int32_t>(cv, kCVOff_Payload, v);
    return cv;
  }
  static ChampVar Short(const std::string& bytes) {
    ChampVar cv = Of(kCV_String);
    cv.payload[0] = char(bytes.size());
    std::memcpy(cv.payload + 1, bytes.data(), bytes.size());
    return cv;
  }
  // The fixed string keeps its length byte at payload[2] and its bytes from payload[3], unlike the
  // short string, which starts at payload[0].
  static ChampVar Fixed(const std::string& bytes) {
    ChampVar cv = Of(kCV_FixedString, 20);
    cv.payload[2] = char(bytes.size());
    std::memcpy(cv.payload + 3, bytes.data(), bytes.size());
    return cv;
  }
  // Goes through VStringToCV, so the value holds string storage and must be released with effcv.
  static ChampVar Unicode(const std::u16string& text) {
    ChampVar cv;
    VStringToCV(VString(std::u16string_view(text)), cv);
    return cv;
  }
  // The handle is sized to exactly the bytes, and the size field is set to match. The BLOB owns
  // the handle from here on.
  static ChampVar Blob(const std::string& bytes) {
    ChampVar cv = Of(kCV_Blob);
    char** h = nouvhandle(int64_t(bytes.size()));
    std::memcpy(*h, bytes.data(), bytes.size());
    CVSet<int32_t>(cv, kCVOff_BlobSize, int32_t(bytes.size()));
    CVSet<char**>(cv, kCVOff_BlobHandle, h);
    return cv;
  }
  // Reads the handle's own size rather than the size field, so the tests see what is really
  // allocated. No handle reads as an empty string.
  static std::string BlobBytes(const ChampVar& cv) {
    char** h = CVGet<char**>(cv, kCVOff_BlobHandle);
    return h ? std::string(*h, size_t(gethsize(h))) : std::string();
  }
  // The text of an alphanumeric value.
  static std::u16string TextOf(const ChampVar& cv) {
    VString s;
    CVToString(cv, s);
    return std::u16string(s.View());
  }
  static std::string StringAt(const ChampVar& array, int32_t i) {
    VString s;
    GetStringFromArray(array, i, s);
    return s.ToUTF8();
  }

};

// ------------------------------------------------------------------------------------------------
// The hardware's 80-bit long double is the reference of the extended format.

static_assert(std::numeric_limits<long double>::digits == 64, "x86 extended long double expected");

// Reorders the hardware layout (eight significand bytes, then the sign-and-exponent word) into the
// header's form: the sign-and-exponent word first, then the significand as 16-bit words from the
// most significant. Only the 10 meaningful bytes are copied; the padding stays zero.
std::array<char, 10> FromLongDouble(long double x) {
  unsigned char raw[sizeof(long double)] = {};
  std::memcpy(raw, &x, 10);
  uint64_t sig;
  uint16_t signExp;
  std::memcpy(&sig, raw, 8);
  std::memcpy(&signExp, raw + 8, 2);
  std::array<char, 10> out;
  uint16_t words[5] = {signExp, uint16_t(sig >> 48), uint16_t(sig >> 32), uint16_t(sig >> 16), uint16_t(sig)};
  std::memcpy(out.data(), words, 10);
  return out;
}

// The inverse of FromLongDouble. The padding bytes are zeroed before the whole long double is read
// back.
long double ToLongDouble(const std::array<char, 10>& x) {
  uint16_t words[5];
  std::memcpy(words, x.data(), 10);
  uint64_t sig = (uint64_t(words[1]) << 48) | (uint64_t(words[2]) << 32) | (uint64_t(words[3]) << 16) | words[4];
  unsigned char raw[sizeof(long double)] = {};
  std::memcpy(raw, &sig, 8);
  std::memcpy(raw + 8, &words[0], 2);
  long double value;
  std::memcpy(&value, raw, sizeof value);
  return value;
}

// Compares doubles by bits, so 0.0 and −0.0 differ and NaN results must match exactly.
uint64_t BitsOf(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

}  // namespace

// ================================================================================================
// BLOB bytes

TEST_F(LegacyForms, BlobBytes) {
  ChampVar blob = Blob("abc");
  ChampVar out;
  // Position counts from 0, so position 1 of "abc" is 'b'.
  ASSERT_EQ(GetByteInBlob(blob, 1, out), 0);
  EXPECT_EQ(out.kind, kCV_Longint);
  EXPECT_EQ(CVGet<int32_t>(out, 2), 'b');
  // Position 3 equals the size, one past the end. The result still becomes a longint 0.
  EXPECT_EQ(GetByteInBlob(blob, 3, out), kCVErr_IndexOutOfRange);
  EXPECT_EQ(out.kind, kCV_Longint);
  EXPECT_EQ(CVGet<int32_t>(out, 2), 0);
  // A non-BLOB leaves the result undefined, not a longint.
  EXPECT_EQ(GetByteInBlob(Longint(1), 0, out), kCVErr_KindRefused);
  EXPECT_EQ(out.kind, kCV_Undefined);

  // 300 is 256 + 44, so only 44 (',') is stored and the BLOB reads ",bc".
  EXPECT_EQ(SetByteInBlob(blob, 0, Longint(300)), 0);
  EXPECT_EQ(BlobBytes(blob)[0], char(44));
  EXPECT_EQ(SetByteInBlob(blob, -1, Longint(1)), kCVErr_IndexOutOfRange);
  ChampVar text = Text("1");
  // A text is refused even when it reads as a number.
  EXPECT_EQ(SetByteInBlob(blob, 0, text), kCVErr_KindRefused);
  effcv(text);

  // Growing from 3 to 5 with fill appends two 'z' bytes.
  ASSERT_EQ(SetBlobSize(blob, 5, true, 'z'), 0);
  EXPECT_EQ(BlobBytes(blob), std::string(",bczz"));
  EXPECT_EQ(CVGet<int32_t>(blob, kCVOff_BlobSize), 5);
  // Without fill the added bytes are 0, whatever fillByte says.
  ASSERT_EQ(SetBlobSize(blob, 7, false, 'z'), 0);
  EXPECT_EQ(BlobBytes(blob).substr(5), std::string(2, '\0'));
  ASSERT_EQ(SetBlobSize(blob, 1, false, 0), 0);
  EXPECT_EQ(BlobBytes(blob), ",");
  // A negative size is refused with −5.
  EXPECT_EQ(SetBlobSize(blob, -1, false, 0), kCVErr_InvalidSize);
  effcv(blob);

  // A BLOB with no handle. Size 0 allocates nothing, and growing to 2 allocates and fills.
  ChampVar empty = Of(kCV_Blob);
  ASSERT_EQ(SetBlobSize(empty, 0, false, 0), 0);
  EXPECT_EQ(CVGet<char**>(empty, kCVOff_BlobHandle), nullptr);
  ASSERT_EQ(SetBlobSize(empty, 2, true, 7), 0);
  EXPECT_EQ(BlobBytes(empty), "\7\7");
  effcv(empty);
}

// ================================================================================================
// Characters

TEST_F(LegacyForms, CharacterLengthAndReading) {
  // "é" is one byte in the application's script and one UTF-16 character.
  struct Case {
    ChampVar value;
    int32_t length;
  };
  // One value per byte-text kind and one Unicode text. Each has the same three characters in both
  // counting modes, because the accented letter is one unit either way.
  std::vector<Case> cases = {{Short("ab\x8E"), 3}, {Text("ab\x8E"), 3}, {Fixed("ab\x8E"), 3}, {Unicode(u"abé"), 3}};
  for (Case& c : cases) {
    SCOPED_TRACE(int(c.value.kind));
    for (bool unicode : {false, true}) {
      int32_t length = -1;
      ASSERT_EQ(GetCVCharLength(c.value, &length, unicode), 0);
      EXPECT_EQ(length, c.length);
      ChampVar out;
      // The third character reads the same in both modes. Only the kind of the result follows the
      // mode.
      ASSERT_EQ(GetCVIndexedChar(c.value, 3, out, unicode), 0);
      EXPECT_EQ(TextOf(out), u"é");
      EXPECT_EQ(out.kind, unicode ? kCV_Unicode : kCV_String);
      effcv(out);
      // Positions count from 1, so 0 and length + 1 are both out of range.
      EXPECT_EQ(GetCVIndexedChar(c.value, 0, out, unicode), kCVErr_IndexOutOfRange);
      effcv(out);
      EXPECT_EQ(GetCVIndexedChar(c.value, 4, out, unicode), kCVErr_IndexOutOfRange);
      effcv(out);
    }
    effcv(c.value);
  }
  int32_t length = 5;
  // A refused kind still sets the length, overwriting the 5 set before.
  EXPECT_EQ(GetCVCharLength(Longint(1), &length, true), kCVErr_KindRefused);
  EXPECT_EQ(length, 0);

  // A NUL byte: no character in a byte text, a character like any other in a Unicode text.
  ChampVar withNul = Short(std::string("a\0b", 3));
  ChampVar out;
  // In byte mode the NUL byte is refused, and the result is an empty short string rather than
  // undefined.
  EXPECT_EQ(GetCVIndexedChar(withNul, 2, out, false), kCVErr_IndexOutOfRange);
  EXPECT_EQ(out.kind, kCV_String);
  EXPECT_EQ(out.payload[0], 0);
  ChampVar unicodeNul = Unicode(std::u16string(u"a\0b", 3));
  // The Unicode text's NUL is a character, so byte mode yields a one-byte short string holding
  // byte 0.
  ASSERT_EQ(GetCVIndexedChar(unicodeNul, 2, out, false), 0);
  EXPECT_EQ(out.payload[0], 1);
  EXPECT_EQ(out.payload[1], 0);
  effcv(unicodeNul);
}

TEST_F(LegacyForms, CharacterWriting) {
  ChampVar xyz = Unicode(u"xyz");
  ChampVar empty = Unicode(u"");
  // Each kind is written in both modes. The second pass writes 'x' over 'x', so "abx" must hold
  // after either pass.
  std::vector<ChampVar> values = {Short("abc"), Text("abc"), Fixed("abc"), Unicode(u"abc")};
  for (ChampVar& v : values) {
    SCOPED_TRACE(int(v.kind));
    for (bool unicode : {false, true}) {
      ASSERT_EQ(SetCVIndexedChar(v, 3, xyz, unicode), 0);
      EXPECT_EQ(TextOf(v), u"abx");
      EXPECT_EQ(SetCVIndexedChar(v, 2, empty, unicode), kCVErr_EmptyCharacter);
      // Position 4 is past the length 3, and the failed write leaves "abx" untouched.
      EXPECT_EQ(SetCVIndexedChar(v, 4, xyz, unicode), kCVErr_IndexOutOfRange);
      EXPECT_EQ(TextOf(v), u"abx");
      ASSERT_EQ(SetCVIndexedChar(v, 3, Longint(0), unicode), kCVErr_EmptyCharacter);  // no text at all
    }
    effcv(v);
  }
  // Byte mode on a Unicode text goes through its script bytes and back.
  ChampVar accented = Unicode(u"aéb");
  ChampVar e = Short("\x8E");  // "é" in the script
  // Byte mode on a Unicode text: the script byte replaces 'a', giving "ééb".
  ASSERT_EQ(SetCVIndexedChar(accented, 1, e, false), 0);
  EXPECT_EQ(TextOf(accented), u"ééb");
  // Unicode mode takes only the first character of "xyz".
  EXPECT_EQ(SetCVIndexedChar(accented, 1, xyz, true), 0);
  EXPECT_EQ(TextOf(accented), u"xéb");
  ChampVar number = Longint(1);
  // A number as the target, not as the character, gives −2.
  EXPECT_EQ(SetCVIndexedChar(number, 1, xyz, true), kCVErr_KindRefused);
  for (ChampVar* cv : {&xyz, &empty, &accented}) effcv(*cv);
}

// ================================================================================================
// Reals

TEST_F(LegacyForms, DoublesToExtendedMatchTheHardware) {
  // Fixed edge values (signed zeros, extremes, subnormals, infinities, both NaN kinds) plus 20,000
  // random bit patterns from a fixed seed, so any failure repeats.
  std::vector<double> values = {0.0, -0.0, 1.0, -2.5, DBL_MAX, -DBL_MIN, std::numeric_limits<double>::denorm_min(),
                                1e-310, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::signaling_NaN()};
  std::mt19937_64 random(11);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, 8);
    values.push_back(d);
  }
  for (double d : values) {
    std::array<char, 10> ours;
    Convert8To10(&d, ours.data());
    // Every double is exact in the extended form, so the bytes must equal the hardware's widening
    // exactly.
    ASSERT_EQ(ours, FromLongDouble(static_cast<long double>(d))) << std::hexfloat << d;
    double back;
    Convert10To8(ours.data(), &back);
    // NaN payloads may not survive the round trip, so NaN is only checked as NaN. Every other
    // value must come back bit for bit.
    if (std::isnan(d)) ASSERT_TRUE(std::isnan(back));
    else ASSERT_EQ(BitsOf(back), BitsOf(d));
  }
}

TEST_F(LegacyForms, ExtendedToDoublesRoundAsTheHardwareDoes) {
  std::mt19937_64 random(5);
  std::vector<std::array<char, 10>> patterns;
  auto make = [](uint16_t signExp, uint64_t sig) {
    std::array<char, 10> x;
    uint16_t words[5] = {signExp, uint16_t(sig >> 48), uint16_t(sig >> 32), uint16_t(sig >> 16), uint16_t(sig)};
    std::memcpy(x.data(), words, 10);
    return x;
  };
  // Halfway cases, the edges of the double range, the special encodings.
  const uint64_t one = uint64_t(1) << 63;
  // With the integer bit set, 0x400 is exactly half of the last double bit, since the 64-bit
  // significand has 11 bits more than the 53-bit one. So one|0x400 ties to an even last bit and
  // rounds down, and one|0xC00 ties to an odd one and rounds up. 0x401 and 0x3FF sit just above
  // and just below the tie. All ones carries into the exponent. 1 and one >> 1 clear the integer
  // bit.
  for (uint64_t sig : {one | 0x400, one | 0xC00, one | 0x401, one | 0x3FF, ~uint64_t(0), one, uint64_t(1), one >> 1}) {
    // Exponents around 1.0, the largest double exponent and one above it, the normal and subnormal
    // floor and just below it, the smallest extended exponents, and the infinity/NaN exponent
    // 0x7FFF.
    for (int e : {16383, 16383 + 1023, 16383 + 1024, 16383 - 1022, 16383 - 1023, 16383 - 1074, 16383 - 1075,
                  16383 - 1076, 1, 0, 0x7FFF}) {
      patterns.push_back(make(uint16_t(e), sig));
      patterns.push_back(make(uint16_t(0x8000 | e), sig));
    }
  }
  for (int i = 0; i < 50000; ++i) {
    uint64_t sig = random();
    // A third of the patterns use any exponent. The rest stay within ±1150 of the bias, around the
    // double range, where rounding matters most.
    int e = i % 3 == 0 ? int(random() % 0x8000) : 16383 + int(random() % 2300) - 1150;
    if (i % 7 != 0) sig |= one;  // mostly normal encodings
    patterns.push_back(make(uint16_t(e | (random() & 1 ? 0x8000 : 0)), sig));
  }
  for (const auto& x : patterns) {
    double ours;
    Convert10To8(x.data(), &ours);
    // The hardware cast rounds to nearest, ties to even, under the default rounding mode, which is
    // the reference the header describes.
    double reference = static_cast<double>(ToLongDouble(x));
    uint16_t signExp;
    uint64_t sig;
    std::memcpy(&signExp, x.data(), 2);
    std::memcpy(&sig, x.data() + 2, 8);
    ASSERT_EQ(BitsOf(ours), BitsOf(reference)) << std::hex << signExp << " " << sig;
  }
}

TEST_F(LegacyForms, RealArraysConvertUpTo32767Values) {
  std::vector<double> values = {1.5, -2, 1e300};
  char** eight = nouvhandle(24);
  std::memcpy(*eight, values.data(), 24);
  char** h = eight;
  // Three doubles (24 bytes) become three 10-byte values (30 bytes) in a new handle.
  ASSERT_EQ(ConvertArray8To10(h), 0);
  ASSERT_NE(h, eight);  // the old handle is left to the caller
  EXPECT_EQ(gethsize(h), 30);
  char** ten = h;
  ASSERT_EQ(ConvertArray10To8(h), 0);
  // Converting back reproduces the original bytes exactly.
  EXPECT_EQ(std::memcmp(*h, values.data(), 24), 0);
  // The original, the intermediate and the final handle each belong to the caller.
  for (char** x : {eight, ten, h}) effhandle(x);

  char** none = nullptr;
  EXPECT_EQ(ConvertArray8To10(none), 0);
  EXPECT_EQ(none, nullptr);

  // The count of values is a 16-bit number: one more is refused, not converted wrongly.
  char** big = nouvhandle(int64_t(kMaxConvertedReals + 1) * 8, 0);
  h = big;
  // The refusal leaves the reference unchanged, so the caller still holds the same handle.
  EXPECT_EQ(ConvertArray8To10(h), kCVErr_InvalidSize);
  EXPECT_EQ(h, big);
  // Shrinking to exactly 32,767 values makes the same handle acceptable.
  ASSERT_EQ(sethsize(big, int64_t(kMaxConvertedReals) * 8), 0);
  ASSERT_EQ(ConvertArray8To10(h), 0);
  EXPECT_EQ(gethsize(h), int64_t(kMaxConvertedReals) * 10);
  effhandle(h);
  // The same limit holds for 10-byte input: 32,768 values are refused.
  h = nouvhandle(int64_t(kMaxConvertedReals + 1) * 10, 0);
  char** before = h;
  EXPECT_EQ(ConvertArray10To8(h), kCVErr_InvalidSize);
  EXPECT_EQ(h, before);
  effhandle(h);
  effhandle(big);
}

TEST_F(LegacyForms, TwoDimensionalRealArrays) {
  ChampVar grid;
  ASSERT_EQ(New2DArray(grid, kCV_RealArray, 0), 0);
  // The tests use three rows, row 0 and the two inserted, which is why three element handles are
  // freed below.
  ASSERT_EQ(InsertArrayElems(grid, 1, 2), 0);
  ChampVar row;
  LoadRow(grid, 2, row);
  // The added real becomes element 1; element 0 stays in front of it.
  AddRealToArray(row, 0.25);
  StoreRow(grid, 2, row);

  char** rows = CVArrayHandle(grid);
  ASSERT_EQ(ConvertArray2D8To10(rows), 0);
  ASSERT_NE(rows, CVArrayHandle(grid));
  char elements10[10];
  char** converted = nullptr;
  // Row 2's element handle is read from the new rows handle, one row stride per row plus the
  // offset of the array handle.
  std::memcpy(&converted, *rows + 2 * kCVRowSize + kCVOff_ArrayHandle, 8);
  // The whole element handle is converted, so it may be larger than the two 10-byte elements.
  ASSERT_GE(gethsize(converted), 20);  // the whole handle is converted, spare room included
  // Element 1 sits 10 bytes in, after element 0.
  std::memcpy(elements10, *converted + 10, 10);
  double d;
  Convert10To8(elements10, &d);
  EXPECT_EQ(d, 0.25);
  // The converted rows belong to the caller: free them apart from the array.
  for (int r = 0; r < 3; ++r) {
    char** e;
    std::memcpy(&e, *rows + r * kCVRowSize + kCVOff_ArrayHandle, 8);
    effhandle(e);
  }
  // This frees only the new rows handle. The grid keeps its original rows, which effcv(grid)
  // releases.
  effhandle(rows);

  // Rows of another kind are not touched.
  ChampVar texts;
  ASSERT_EQ(New2DArray(texts, kCV_TextArray, 0), 0);
  rows = CVArrayHandle(texts);
  // Text rows are not real rows, so the call returns 0 and leaves the reference as it was.
  EXPECT_EQ(ConvertArray2D10To8(rows), 0);
  EXPECT_EQ(rows, CVArrayHandle(texts));
  effcv(texts);
  effcv(grid);
}

// ================================================================================================
// Plug-in string buffers

TEST_F(LegacyForms, PluginsGetBuffersOfTheirOwn) {
  VString shared("shared");
  ChampVar value;
  VStringToCV(shared, value);
  ASSERT_TRUE(PrepareCVForExport(value));
  kelp::VStringBuffer* buffer = inl::GetBuffer(CVPayload(value));
  // The value first shared the VString's storage. Preparing gives it a buffer of its own.
  EXPECT_NE(buffer, shared.GetBuffer());
  // The capacity is exactly the length: 6 for "shared".
  EXPECT_EQ(buffer->fCapacity, 6);
  EXPECT_EQ(CVGet<int32_t>(value, kCVOff_Payload + 12), 6);
  EXPECT_EQ(inl::ToString(CVPayload(value)), shared);
  // A buffer that is already private and exact is kept.
  ASSERT_TRUE(PrepareCVForExport(value));  // already private and exact: kept
  EXPECT_EQ(inl::GetBuffer(CVPayload(value)), buffer);

  // A plug-in that wrote past the capacity, or left no terminator.
  char* at = CVPayload(value);
  // A length of 50 is beyond the capacity 6. The slot after the last character is also
  // overwritten, as a plug-in might.
  CVSet<int32_t>(value, kCVOff_Payload, 50);
  buffer->Chars()[6] = u'!';
  CheckInlineStringAfterPluginCall(at);
  // The length is cut to the capacity and the slot after it set to 0.
  EXPECT_EQ(inl::GetLength(at), 6);
  EXPECT_EQ(buffer->Chars()[6], 0);
  // A length inside the capacity is kept, but the character after it is zeroed, so only "sh"
  // remains.
  CVSet<int32_t>(value, kCVOff_Payload, 2);
  CheckInlineStringAfterPluginCall(at);
  EXPECT_EQ(buffer->Chars()[2], 0);
  EXPECT_EQ(inl::ToString(at).ToUTF8(), "sh");
  effcv(value);
  // A Unicode value with no buffer but a length of 3 is reset to length 0.
  ChampVar none = Of(kCV_Unicode);
  CVSet<int32_t>(none, kCVOff_Payload, 3);
  CheckInlineStringAfterPluginCall(CVPayload(none));
  EXPECT_EQ(inl::GetLength(CVPayload(none)), 0);

  // Arrays, and rows of arrays, element by element.
  VString roomy("roomy");
  // The spare capacity of 64 lets the test check that preparing trims the buffer to the length.
  roomy.EnsureCapacity(64);
  ChampVar grid;
  ASSERT_EQ(New2DArray(grid, kCV_UnicodeArray, 0), 0);
  ASSERT_EQ(InsertArrayElems(grid, 1, 1), 0);
  ChampVar row;
  LoadRow(grid, 1, row);
  AddStringToArray(row, roomy);
  StoreRow(grid, 1, row);
  ASSERT_TRUE(PrepareCVForExport(grid));
  // Element 1 sits one inline string size into the row's handle. Its buffer now holds exactly 5
  // characters.
  EXPECT_EQ(inl::GetBuffer(*CVArrayHandle(row) + kCVInlineStringSize)->fCapacity, 5);
  EXPECT_EQ(StringAt(row, 1), "roomy");
  effcv(grid);
  ChampVar number = Longint(1);
  // A kind with no strings to prepare gives true.
  EXPECT_TRUE(PrepareCVForExport(number));
}

// ================================================================================================
// Pointers

TEST_F(LegacyForms, PointerArraysToLegacyRecordsAndBack) {
  ChampVar pointers;
  ASSERT_EQ(NewPtrArray(pointers, 0), 0);
  for (const char* name : {"a", "b", "c"}) {
    VQ7Pointer* p = VQ7Pointer::CreateVariablePointer(1, name, 2, -1);
    // The array takes its own reference, so the local one is released at once.
    AddPointerToArray(pointers, static_cast<kelp::IRefCountable*>(p));
    p->Release();
  }
  bool would = false;
  TestConvertVQ7PointerToPointeurrec(pointers, &would);
  EXPECT_TRUE(would);

  // Kept for restoring: the conversion does not release the pointers.
  ChampVar saved;
  // The copy keeps the pointers. Without the dispose-old flag the conversion leaves them for the
  // caller, which releases them through the copy.
  copy2cv(pointers, saved);
  bool changed = false;
  ASSERT_EQ(ConvertVQ7PointerToPointeurrec(pointers, false, &changed), 0);
  EXPECT_TRUE(changed);
  ASSERT_EQ(pointers.kind, kCV_LegacyPointerArray);
  EXPECT_EQ(CVArrayCount(pointers), 3);
  // Four 42-byte records: element 0 and the three added.
  EXPECT_EQ(gethsize(CVArrayHandle(pointers)), 4 * 42);
  pointeurrec record;
  std::memcpy(&record, *CVArrayHandle(pointers), 42);
  // Element 0 held no pointer, so its record is the null record.
  EXPECT_TRUE(IsPointerNull(record));
  std::memcpy(&record, *CVArrayHandle(pointers) + 2 * 42, 42);
  EXPECT_EQ(record.kind, 1);
  EXPECT_EQ(record.name[1], 'b');
  effcv(saved);

  // Back to pointer values with dispose-old set, so the legacy records are released by the
  // conversion.
  ASSERT_EQ(ConvertPointeurrecToVQ7Pointer(pointers, true, &changed), 0);
  ASSERT_EQ(pointers.kind, kCV_PointerArray);
  ChampVar read;
  bool owns;
  GetArrayCVElem(pointers, 3, -1, read, owns, false);
  uint8_t scope;
  VString name;
  int32_t index, index2, frame;
  // Element 3 resolves to the name and index it was created with.
  ASSERT_TRUE(static_cast<VQ7Pointer*>(CVPointer(read))->ResolveVariablePointer(scope, name, index, index2, frame));
  EXPECT_EQ(name, VString("c"));
  EXPECT_EQ(index, 2);
  GetArrayCVElem(pointers, 0, -1, read, owns, false);
  EXPECT_EQ(CVPointer(read), nullptr);

  // A single pointer value and back; other kinds are left alone.
  ChampVar single = Of(kCV_Pointer);
  // The value takes over the reference from CreateVariablePointer.
  CVSet<kelp::IRefCountable*>(single, kCVOff_Payload, VQ7Pointer::CreateVariablePointer(0, "v", -1, -1));
  ASSERT_EQ(ConvertVQ7PointerToPointeurrec(single, true, &changed), 0);
  EXPECT_EQ(single.kind, kCV_LegacyPointer);
  ASSERT_EQ(ConvertPointeurrecToVQ7Pointer(single, true, &changed), 0);
  EXPECT_EQ(single.kind, kCV_Pointer);
  EXPECT_NE(CVPointer(single), nullptr);
  ChampVar number = Longint(1);
  // A kind with no pointers succeeds without change and reports changed as false.
  ASSERT_EQ(ConvertVQ7PointerToPointeurrec(number, true, &changed), 0);
  EXPECT_FALSE(changed);
  TestConvertVQ7PointerToPointeurrec(number, &would);
  EXPECT_FALSE(would);
  effcv(single);
  effcv(pointers);
}

TEST_F(LegacyForms, TwoDimensionalPointerArraysKeepTheirRowsForRestoring) {
  ChampVar grid;
  ASSERT_EQ(New2DArray(grid, kCV_PointerArray, 0), 0);
  ASSERT_EQ(InsertArrayElems(grid, 1, 1), 0);
  ChampVar row;
  LoadRow(grid, 1, row);
  VQ7Pointer* p = VQ7Pointer::CreateVariablePointer(1, "r", -1, -1);
  AddPointerToArray(row, static_cast<kelp::IRefCountable*>(p));
  StoreRow(grid, 1, row);

  ChampVar saved;
  // The copy holds the pointer rows to restore after the conversion.
  copy2cv(grid, saved);
  bool changed;
  ASSERT_EQ(ConvertVQ7PointerToPointeurrec(grid, false, &changed), 0);
  // Converting without the dispose-old flag gives the grid a new rows handle and leaves the saved
  // one as it was.
  ASSERT_NE(CVArrayHandle(grid), CVArrayHandle(saved));
  ChampVar converted;
  LoadRow(grid, 1, converted);
  EXPECT_EQ(converted.kind, kCV_LegacyPointerArray);
  LoadRow(saved, 1, row);
  EXPECT_EQ(row.kind, kCV_PointerArray);
  // Two references remain, the local one and the saved rows' one. The legacy rows hold none.
  EXPECT_EQ(p->GetRefCount(), 2);  // still held by the saved rows
  effcv(grid);  // legacy rows hold no references
  effcv(saved);
  EXPECT_EQ(p->GetRefCount(), 1);
  p->Release();
}

// ================================================================================================
// Pictures

TEST_F(LegacyForms, PicturesToLegacyHandlesAndBack) {
  ChampVar picture = Of(kCV_Picture);
  // The value owns the new picture object.
  CVSet<kelp::VPicture*>(picture, kCVOff_Payload, new kelp::VPicture("GIF89a"));
  bool changed = false;
  ASSERT_EQ(ConvertVPictureToPicHandle(picture, true, &changed), 0);
  EXPECT_TRUE(changed);
  // The legacy form keeps kind 10. It now holds the byte size and the handle of the picture's
  // data.
  EXPECT_EQ(picture.kind, kCV_Picture);
  EXPECT_EQ(CVGet<int32_t>(picture, kCVOff_BlobSize), 6);
  char** h = CVGet<char**>(picture, kCVOff_BlobHandle);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::string(*h, 6), "GIF89a");
  // The two options are ignored, and dispose-old releases the legacy handle.
  ASSERT_EQ(ConvertPicHandleToVPicture(picture, false, true, true, &changed), 0);
  ASSERT_NE(CVPicture(picture), nullptr);
  EXPECT_EQ(CVPicture(picture)->GetBytes(), "GIF89a");
  effcv(picture);

  ChampVar pictures;
  ASSERT_EQ(NewPictArray(pictures, 0), 0);
  kelp::VPicture one("one");
  AddPictToArray(pictures, &one);
  // A null element, to check that it survives both conversions as null.
  AddPictToArray(pictures, static_cast<const kelp::VPicture*>(nullptr));
  ASSERT_EQ(ConvertVPictureToPicHandle(pictures, true, &changed), 0);
  EXPECT_EQ(CVArrayCount(pictures), 2);
  char** first;
  // The legacy array stores one 8-byte handle per element, element 0 first, so element 1's handle
  // is at offset 8.
  std::memcpy(&first, *CVArrayHandle(pictures) + 8, 8);
  EXPECT_EQ(std::string(*first, 3), "one");
  ASSERT_EQ(ConvertPicHandleToVPicture(pictures, false, true, true, &changed), 0);
  ChampVar read;
  bool owns;
  GetArrayCVElem(pictures, 1, -1, read, owns, false);
  EXPECT_EQ(CVPicture(read)->GetBytes(), "one");
  GetArrayCVElem(pictures, 2, -1, read, owns, false);
  EXPECT_EQ(CVPicture(read), nullptr);

  // Without the dispose-old flag the caller keeps the pictures, and frees the legacy form itself.
  ChampVar saved;
  copy2cv(pictures, saved);
  ChampVar legacy;
  ASSERT_EQ(ConvertVPictureArrayToPicHandleArray(saved, legacy, false), 0);
  ChampVar back;
  // Dispose-old here frees the legacy handles, and the source is left with count 0 and no handle.
  ASSERT_EQ(ConvertPicHandleArrayToVPictureArray(legacy, back, true, false), 0);
  EXPECT_EQ(CVArrayCount(legacy), 0);
  EXPECT_EQ(CVArrayHandle(legacy), nullptr);
  GetArrayCVElem(back, 1, -1, read, owns, false);
  EXPECT_EQ(CVPicture(read)->GetBytes(), "one");
  effcv(back);

  ChampVar grid;
  ASSERT_EQ(New2DArray(grid, kCV_PictureArray, 0), 0);
  bool would = false;
  // An empty two-dimensional picture array still counts as one the conversion would change.
  TestConvertVPictureToPicHandle(grid, &would);
  EXPECT_TRUE(would);
  TestConvertVPictureToPicHandle(Longint(1), &would);
  EXPECT_FALSE(would);
  ASSERT_EQ(ConvertVPictureToPicHandle(grid, true, &changed), 0);
  ASSERT_EQ(ConvertPicHandleToVPicture(grid, false, true, true, &changed), 0);
  effcv(grid);
  effcv(pictures);
}

// ================================================================================================
// Unicode policy

TEST_F(LegacyForms, UnicodePolicy) {
  ChampVar texts;
  NewStrArray(texts, 0);
  AddStringToArray(texts, "one");
  ChampVar unicodes;
  NewStrUnicodeArray(unicodes, 0);
  struct Case {
    const ChampVar* value;
    bool inUnicode;
    bool inLegacy;
  };
  ChampVar number = Longint(3);
  ChampVar text = Text("t");
  ChampVar unicode = Unicode(u"u");
  // Byte texts and byte-text arrays change only in Unicode mode, Unicode ones only in legacy mode,
  // and a number in neither.
  for (Case c : {Case{&texts, true, false}, Case{&unicodes, false, true}, Case{&number, false, false},
                 Case{&text, true, false}, Case{&unicode, false, true}}) {
    bool would;
    TestConformToUnicodePolicy(true, *c.value, false, &would);
    EXPECT_EQ(would, c.inUnicode) << int(c.value->kind);
    TestConformToUnicodePolicy(false, *c.value, false, &would);
    EXPECT_EQ(would, c.inLegacy) << int(c.value->kind);
  }

  bool changed = false;
  ASSERT_EQ(ConformToUnicodePolicy(true, text, true, &changed), 0);
  EXPECT_TRUE(changed);
  EXPECT_EQ(text.kind, kCV_Unicode);
  EXPECT_EQ(TextOf(text), u"t");
  // In legacy mode a Unicode text becomes kind kCV_Text, keeping its characters.
  ASSERT_EQ(ConformToUnicodePolicy(false, unicode, true, &changed), 0);
  EXPECT_EQ(unicode.kind, kCV_Text);
  EXPECT_EQ(TextOf(unicode), u"u");
  // A number needs no change, so changed is false.
  ASSERT_EQ(ConformToUnicodePolicy(false, number, true, &changed), 0);
  EXPECT_FALSE(changed);

  // Text arrays convert both ways and keep their elements.
  ASSERT_EQ(ConformToUnicodePolicy(true, texts, true, &changed), 0);
  EXPECT_EQ(texts.kind, kCV_UnicodeArray);
  EXPECT_EQ(StringAt(texts, 1), "one");
  ASSERT_EQ(ConformToUnicodePolicy(false, texts, true, &changed), 0);
  EXPECT_EQ(texts.kind, kCV_TextArray);
  EXPECT_EQ(StringAt(texts, 1), "one");

  // A two-dimensional text array converted without the dispose-old flag: the rows before stay whole.
  ChampVar grid;
  ASSERT_EQ(New2DArray(grid, kCV_StringArray, 8), 0);
  ASSERT_EQ(InsertArrayElems(grid, 1, 1), 0);
  ChampVar row;
  LoadRow(grid, 1, row);
  AddStringToArray(row, "cell");
  StoreRow(grid, 1, row);
  ChampVar saved;
  copy2cv(grid, saved);
  // Without dispose-old the grid gets new rows holding Unicode arrays, while the saved copy keeps
  // its byte-string rows whole, checked below.
  ASSERT_EQ(ConformToUnicodePolicy(true, grid, false, &changed), 0);
  EXPECT_TRUE(changed);
  EXPECT_NE(CVArrayHandle(grid), CVArrayHandle(saved));
  LoadRow(grid, 1, row);
  EXPECT_EQ(row.kind, kCV_UnicodeArray);
  EXPECT_EQ(StringAt(row, 1), "cell");
  LoadRow(saved, 1, row);
  EXPECT_EQ(row.kind, kCV_StringArray);
  EXPECT_EQ(StringAt(row, 1), "cell");
  for (ChampVar* cv : {&texts, &unicodes, &text, &unicode, &grid, &saved}) effcv(*cv);
}
