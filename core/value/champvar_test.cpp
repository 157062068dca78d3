/*
 * Unit tests for value cells, run under the ValueCell fixture, which compares the live handle
 * count before and after each test so that every handle a test takes must be given back. Static
 * helpers build cells of each kind straight into their payload offsets: scalars, byte texts,
 * Unicode text, BLOBs and arrays from NewArray. The tests cover the kind predicates, building
 * empty cells, array creation and sizing, shallow, deep, updating and cloning copies, and element
 * insertion, deletion and clearing, including boolean bit arrays and two-dimensional rows. They
 * also cover text records cut at their byte limit and the release of a handle of cells.
 */
#include "core/value/champvar.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/text/legacy_handles.h"
#include "core/value/champvar_elements.h"
#include "core/value/conversions.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/vinline_string.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"
#include "platform/pigmo/vpicture.h"

using kelp::VString;

namespace {

// Every test must give back every handle it took.
class ValueCell : public ::testing::Test {
 protected:
  // The count is taken here and compared in TearDown, so a test that forgets an effcv fails with
  // "handles leaked" even when all its own expectations pass.
  void SetUp() override { fLive = os::LiveHandleCount(); }
  void TearDown() override { EXPECT_EQ(os::LiveHandleCount(), fLive) << "handles leaked"; }

  // Every cell starts as the 0xA5 pattern, so an expectation that passes cannot rest on memory
  // that happened to be zero.
  static ChampVar Empty(uint8_t kind, int16_t declared = 0) {
    ChampVar cv;
    std::memset(&cv, 0xA5, sizeof cv);  // raw memory: building must not read it
    BuildEmptyCV(kind, declared, cv);
    return cv;
  }
  static ChampVar Longint(int32_t v) {
    ChampVar cv = Empty(kCV_Longint);
    CVSet<int32_t>(cv, kCVOff_Payload, v);
    return cv;
  }
  // The record starts with no handle; Assign gives it one holding the bytes, which the cell then
  // owns until effcv.
  static ChampVar Text(const char* s) {
    ChampVar cv = Empty(kCV_Text);
    ccrecord r{0, nullptr};
    r.Assign(s, int64_t(std::strlen(s)));
    CVSet<ccrecord>(cv, kCVOff_Payload, r);
    return cv;
  }
  static ChampVar Unicode(const char* s) {
    ChampVar cv = Empty(kCV_Unicode);
    kelp::VInlineString::Assign(CVPayload(cv), VString(s));
    return cv;
  }
  // The byte count is written both into the cell's size field and, through nouvhandle, as the
  // handle's own size.
  static ChampVar Blob(const char* bytes) {
    ChampVar cv = Empty(kCV_Blob);
    int64_t n = int64_t(std::strlen(bytes));
    char** h = nouvhandle(n);
    std::memcpy(*h, bytes, size_t(n));
    CVSet<int32_t>(cv, kCVOff_BlobSize, int32_t(n));
    CVSet<char**>(cv, kCVOff_BlobHandle, h);
    return cv;
  }
  // A failed NewArray is reported at the call site through EXPECT_EQ, and the cell is still
  // returned.
  static ChampVar Array(uint8_t kind, int32_t n, int16_t declared = 0) {
    ChampVar cv;
    EXPECT_EQ(NewArray(cv, kind, declared, n), 0);
    return cv;
  }
  static VString ElementText(const ChampVar& cv, int32_t i) {
    VString s;
    EXPECT_EQ(GetStringFromArray(cv, i, s), 0);
    return s;
  }
  // A real array has no header: element i is the 8 bytes at offset 8 * i, and element 0 starts at
  // offset 0.
  static double RealAt(const ChampVar& cv, int32_t i) {
    double d;
    std::memcpy(&d, *CVArrayHandle(cv) + 8 * i, 8);
    return d;
  }
  static void SetRealAt(ChampVar& cv, int32_t i, double d) { std::memcpy(*CVArrayHandle(cv) + 8 * i, &d, 8); }

  int64_t fLive = 0;
};

}  // namespace

// Each row gives a raw kind number and its expected membership in the four kind sets; the streamed
// kind names the failing row.
TEST_F(ValueCell, KindSets) {
  struct Case {
    uint8_t kind;
    bool numeric, real, alpha, array;
  } cases[] = {
      {0, false, false, true, false},  {1, true, true, false, false},   {2, false, false, true, false},
      {8, true, false, false, false},  {9, true, false, false, false},  {13, false, false, false, true},
      {22, false, false, false, true}, {23, false, false, false, false}, {24, false, false, true, false},
      {25, true, false, false, false}, {26, false, false, false, true}, {30, false, false, false, false},
      {33, false, false, true, false}, {35, true, true, false, false},  {41, false, false, false, true},
      {42, false, false, false, false}, {255, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNumericalKind(c.kind), c.numeric) << int(c.kind);
    EXPECT_EQ(IsRealKind(c.kind), c.real) << int(c.kind);
    EXPECT_EQ(IsAlphaKind(c.kind), c.alpha) << int(c.kind);
    EXPECT_EQ(IsArrayKind(c.kind), c.array) << int(c.kind);
  }
}

TEST_F(ValueCell, BuildingEmptyCells) {
  // A legacy picture kind is built as the current picture kind, and the new cell holds no picture.
  ChampVar cv = Empty(kCV_LegacyPicture);
  EXPECT_EQ(cv.kind, kCV_Picture);
  EXPECT_EQ(CVPicture(cv), nullptr);

  // For these five kinds building yields an all-zero cell, so the 0xA5 fill must be overwritten
  // completely.
  for (uint8_t kind : {uint8_t(26), uint8_t(35), uint8_t(7), uint8_t(12), uint8_t(43)}) {
    ChampVar other = Empty(kind);
    ChampVar zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&other, &zero, sizeof zero), 0) << int(kind);  // the empty short string
  }

  // A two-dimensional array needs New2DArray: building changes only the kind byte.
  ChampVar raw;
  std::memset(&raw, 0x5A, sizeof raw);
  BuildEmptyCV(kCV_2DArray, 0, raw);
  EXPECT_EQ(raw.kind, kCV_2DArray);
  EXPECT_EQ(raw.payload[0], 0x5A);

  // The declared length 12 is stored in the cell and read back unchanged through GetCVKind.
  ChampVar fixed = Empty(kCV_FixedString, 12);
  int16_t declared = 0;
  EXPECT_EQ(GetCVKind(fixed, &declared), kCV_FixedString);
  EXPECT_EQ(declared, 12);

  // Two empty Unicode cells have distinct tags: they share nothing.
  ChampVar u1 = Empty(kCV_Unicode), u2 = Empty(kCV_Unicode);
  EXPECT_FALSE(EqualCVReferences(u1, u2));
  effcv(u1);
  effcv(u2);
}

TEST_F(ValueCell, NewArrayKindsAndSizes) {
  ChampVar cv;
  // A legacy pointer array is created under the current pointer array kind, so the one cell is
  // released here.
  EXPECT_EQ(NewArray(cv, kCV_LegacyPointerArray, 0, 2), 0);
  EXPECT_EQ(cv.kind, kCV_PointerArray);
  effcv(cv);

  // Declared lengths 0 and 256 are both outside what a fixed-length string array takes; the failed
  // call leaves the cell undefined.
  for (int16_t bad : {int16_t(0), int16_t(256)}) {
    EXPECT_EQ(NewArray(cv, kCV_StringArray, bad, 1), kCVErr_InvalidSize);
    EXPECT_EQ(cv.kind, kCV_Undefined);
  }
  EXPECT_EQ(NewArray(cv, kCV_Longint, 0, 1), kCVErr_KindRefused);
  EXPECT_EQ(cv.kind, kCV_Undefined);
  EXPECT_EQ(NewArray(cv, kCV_2DArray, 0, 1), kCVErr_KindRefused);

  // Declared length 10: element size 12, reported declared length 11.
  ChampVar strings = Array(kCV_StringArray, 3, 10);
  int16_t declared = 0;
  GetCVKind(strings, &declared);
  EXPECT_EQ(declared, 11);
  // Three elements plus element 0 make 4 elements of 12 bytes, after the 2-byte head that holds
  // the element size: 2 + 48 = 50.
  EXPECT_EQ(gethsize(CVArrayHandle(strings)), 2 + 12 * 4);
  // For kind 21 declared lengths 10 and 11 count as the same kind, while 12 does not; kind 24
  // needs exactly equal declared lengths.
  EXPECT_TRUE(SameCVKind(21, 10, 21, 11));
  EXPECT_FALSE(SameCVKind(21, 10, 21, 12));
  EXPECT_TRUE(SameCVKind(24, 10, 24, 10));
  EXPECT_FALSE(SameCVKind(24, 10, 24, 11));

  ChampVar bools = Array(kCV_BooleanArray, 0);
  EXPECT_EQ(gethsize(CVArrayHandle(bools)), 4);  // at least 4 bytes when created
  ChampVar reals = Array(kCV_RealArray, 5);
  // Five reals plus element 0 make 6 elements of 8 bytes, 48 in all.
  EXPECT_EQ(gethsize(CVArrayHandle(reals)), 8 * 6);
  int32_t count = -1, current = -1;
  EXPECT_TRUE(GetArrayInfo(reals, &count, &current));
  EXPECT_EQ(count, 5);
  EXPECT_EQ(current, 0);
  // Only 16 bits are stored: 70000 reads back as int16_t(70000), which is 4464.
  SetArrayCurrentIndex(reals, 70000);  // kept in 16 bits
  EXPECT_EQ(GetArrayCurrentIndex(reals), int16_t(70000));
  ChampVar number = Longint(3);
  // A non-array cell is refused and its count is reported as 0.
  EXPECT_FALSE(GetArrayInfo(number, &count, &current));
  EXPECT_EQ(count, 0);
  for (ChampVar* c : {&strings, &bools, &reals}) effcv(*c);
}

TEST_F(ValueCell, CopiesBetweenKinds) {
  // copycv from a longint into a text releases the text handle and leaves a longint.
  ChampVar text = Text("to be released");
  ChampVar number = Longint(42);
  EXPECT_TRUE(copycv(number, text));
  EXPECT_EQ(text.kind, kCV_Longint);
  EXPECT_EQ(CVGet<int32_t>(text, kCVOff_Payload), 42);

  ChampVar a = Empty(kCV_Integer), b = Empty(kCV_Integer);
  CVSet<int16_t>(a, kCVOff_Payload, -7);
  EXPECT_TRUE(copycv(a, b));
  EXPECT_EQ(CVGet<int16_t>(b, kCVOff_Payload), -7);

  // Strings of declared length: an update between different declared lengths fails and changes nothing.
  ChampVar s10 = Empty(kCV_FixedString, 10), s20 = Empty(kCV_FixedString, 20);
  // Length byte 3 at payload[2], followed by the bytes "abc", gives the target a value whose
  // survival shows the failed update changed nothing.
  s20.payload[2] = 3;
  std::memcpy(&s20.payload[3], "abc", 3);
  EXPECT_FALSE(copycv_update(s10, s20));
  EXPECT_EQ(s20.payload[2], 3);
  // copy2cv cuts to the target's new declared length (the source's): a too-long string is cut.
  ChampVar longString = Empty(kCV_FixedString, 2);
  // The source claims 5 bytes while its declared length is 2; the copy's length byte at payload[2]
  // comes out as 2.
  longString.payload[2] = 5;
  std::memcpy(&longString.payload[3], "hello", 5);
  ChampVar shallow;
  copy2cv(longString, shallow);
  EXPECT_EQ(shallow.payload[2], 2);
}

TEST_F(ValueCell, CopiesShareOrOwnStorageByKind) {
  // Texts, BLOBs and arrays: a shallow copy shares, a deep copy does not.
  ChampVar sources[] = {Text("abc"), Blob("bytes"), Array(kCV_LongintArray, 3)};
  for (ChampVar& source : sources) {
    ChampVar shallow, deep = Empty(kCV_Undefined);
    copy2cv(source, shallow);
    EXPECT_TRUE(EqualCVReferences(source, shallow)) << int(source.kind);
    EXPECT_TRUE(copycv(source, deep));
    EXPECT_FALSE(EqualCVReferences(source, deep)) << int(source.kind);
    effcv(deep);
    effcv(source);
  }

  // Objects, collections and pointers share their target, with a reference per cell.
  auto* object = new kelp::VJSONObject;
  auto* pointer = VQ7Pointer::CreateFieldPointer(1, 2);
  ChampVar refs[] = {Empty(kCV_Object), Empty(kCV_Pointer)};
  CVSet<kelp::VJSONObject*>(refs[0], kCVOff_Payload, object);
  CVSet<VQ7Pointer*>(refs[1], kCVOff_Payload, pointer);
  for (ChampVar& source : refs) {
    ChampVar deep = Empty(kCV_Undefined);
    EXPECT_TRUE(copycv(source, deep));
    EXPECT_TRUE(EqualCVReferences(source, deep));
    // The object or pointer starts with one reference; the deep copy adds a second, and effcv on
    // the copy takes it back to 1.
    EXPECT_EQ(CVGet<kelp::IRefCountable*>(source, kCVOff_Payload)->GetRefCount(), 2);
    effcv(deep);
    EXPECT_EQ(CVGet<kelp::IRefCountable*>(source, kCVOff_Payload)->GetRefCount(), 1);
    effcv(source);  // the last reference: the object goes (ASan reports a leak otherwise)
  }

  // Unicode text shares its buffer; a deep copy takes a fresh tag, a shallow one keeps it.
  ChampVar u = Unicode("shared");
  ChampVar uShallow, uDeep = Empty(kCV_Undefined);
  copy2cv(u, uShallow);
  EXPECT_TRUE(EqualCVReferences(u, uShallow));
  EXPECT_TRUE(copycv(u, uDeep));
  EXPECT_FALSE(EqualCVReferences(u, uDeep));
  EXPECT_EQ(kelp::VInlineString::GetBuffer(CVPayload(u)), kelp::VInlineString::GetBuffer(CVPayload(uDeep)));
  EXPECT_EQ(kelp::VInlineString::ToString(CVPayload(uDeep)), VString("shared"));
  effcv(uDeep);
  effcv(u);

  // Pictures are owned: a copy is a new picture.
  ChampVar picture = Empty(kCV_Picture);
  CVSet<kelp::VPicture*>(picture, kCVOff_Payload, new kelp::VPicture("PNGDATA"));
  ChampVar pictureCopy = Empty(kCV_Undefined);
  EXPECT_TRUE(copycv(picture, pictureCopy));
  EXPECT_NE(CVPicture(picture), CVPicture(pictureCopy));
  EXPECT_TRUE(CVPicture(picture)->IsSameData(*CVPicture(pictureCopy)));
  effcv(picture);
  effcv(pictureCopy);
}

TEST_F(ValueCell, UpdateInPlace) {
  ChampVar source = Text("new text"), target = Text("old");
  EXPECT_TRUE(copycv_update(source, target));
  EXPECT_EQ(CVGet<ccrecord>(target, kCVOff_Payload).GetLength(), 8);
  EXPECT_EQ(std::memcmp(*CVGet<ccrecord>(target, kCVOff_Payload).h, "new text", 8), 0);
  effcv(source);
  effcv(target);

  ChampVar b1 = Blob("12345"), b2 = Blob("x");
  // Both cells are BLOBs, so copycv updates b2 in place; its size field follows the source, 5
  // bytes.
  EXPECT_TRUE(copycv(b1, b2));  // same kind: an update
  EXPECT_EQ(CVGet<int32_t>(b2, kCVOff_BlobSize), 5);
  effcv(b1);
  // effcv frees the data and leaves kind 5 with size 0.
  effcv(b2);
  EXPECT_EQ(b2.kind, kCV_Undefined);
  EXPECT_EQ(CVGet<int32_t>(b2, kCVOff_BlobSize), 0);
  EXPECT_EQ(CVGet<char**>(b2, kCVOff_BlobHandle), nullptr);

  // x and y are left uninitialised apart from the kind, so these four kinds must be refused before
  // any payload is read.
  for (uint8_t kind : {uint8_t(3), uint8_t(7), uint8_t(12), uint8_t(35)}) {
    ChampVar x, y;
    x.kind = y.kind = kind;
    EXPECT_FALSE(copycv_update(x, y)) << int(kind);
  }
}

TEST_F(ValueCell, ArraysOfTextCopyEveryElement) {
  for (uint8_t kind : {kCV_TextArray, kCV_UnicodeArray, kCV_StringArray}) {
    ChampVar cv = Array(kind, 2, 20);
    // Indices run from 0 to n, so element 2 of a two-element array is valid and element 3 is
    // refused.
    ASSERT_TRUE(SetStringInArray(cv, 0, "zero"));
    ASSERT_TRUE(SetStringInArray(cv, 2, "two"));
    EXPECT_FALSE(SetStringInArray(cv, 3, "beyond"));
    ChampVar copy = Empty(kCV_Undefined);
    ASSERT_TRUE(copycv(cv, copy));
    // Releasing the source before reading shows that every element, element 0 included, got
    // storage of its own in the copy.
    effcv(cv);  // the copy must not depend on the source's storage
    EXPECT_EQ(ElementText(copy, 0), VString("zero")) << int(kind);
    EXPECT_EQ(ElementText(copy, 1), VString()) << int(kind);
    EXPECT_EQ(ElementText(copy, 2), VString("two")) << int(kind);
    VString out("unchanged");
    // An out-of-range read also empties the output string, as the next line checks.
    EXPECT_EQ(GetStringFromArray(copy, 3, out), kCVErr_IndexOutOfRange);
    EXPECT_TRUE(out.IsEmpty());
    effcv(copy);
  }

  // A fixed-length string array of declared length 3 keeps at most 3 bytes.
  ChampVar shortStrings = Array(kCV_StringArray, 1, 3);
  EXPECT_TRUE(SetStringInArray(shortStrings, 1, "abcdef"));
  EXPECT_EQ(ElementText(shortStrings, 1), VString("abc"));
  effcv(shortStrings);

  ChampVar reals = Array(kCV_RealArray, 1);
  VString out("x");
  EXPECT_EQ(GetStringFromArray(reals, 0, out), kCVErr_KindRefused);
  EXPECT_FALSE(SetStringInArray(reals, 0, "x"));
  effcv(reals);
}

TEST_F(ValueCell, InsertAndDeleteElements) {
  ChampVar reals = Array(kCV_RealArray, 3);
  // Elements 0 to 3 get 0, 1.5, 3.0 and 4.5.
  for (int i = 0; i <= 3; ++i) SetRealAt(reals, i, i * 1.5);
  // Inserting two elements at position 2 shifts old elements 2 and 3 to 4 and 5 and zeroes the new
  // ones, as the expected table shows.
  EXPECT_EQ(InsertArrayElems(reals, 2, 2), 0);
  EXPECT_EQ(GetArraySize(reals), 5);
  double expected[] = {0, 1.5, 0, 0, 3.0, 4.5};
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(RealAt(reals, i), expected[i]) << i;
  EXPECT_EQ(InsertArrayElems(reals, 99, 1), 0);  // beyond n + 1: appended
  EXPECT_EQ(GetArraySize(reals), 6);
  // From six elements, deleting 100 from position 2 removes elements 2 to 6, leaving one element;
  // the handle becomes 2 elements of 8 bytes, 16.
  EXPECT_EQ(DeleteArrayElems(reals, 2, 100), 0);  // a count past the end stops at element n
  EXPECT_EQ(GetArraySize(reals), 1);
  EXPECT_EQ(gethsize(CVArrayHandle(reals)), 16);
  EXPECT_EQ(RealAt(reals, 1), 1.5);

  struct Case {
    int32_t position, count, result;
  } deletes[] = {{0, 1, kCVErr_IndexOutOfRange}, {2, 1, kCVErr_IndexOutOfRange},
                 {1, -1, kCVErr_InvalidSize}, {1, 0, 0}};
  for (const auto& c : deletes) EXPECT_EQ(DeleteArrayElems(reals, c.position, c.count), c.result);
  EXPECT_EQ(InsertArrayElems(reals, -1, 1), kCVErr_InvalidSize);
  EXPECT_EQ(InsertArrayElems(reals, 1, -1), kCVErr_InvalidSize);
  ChampVar number = Longint(1);
  EXPECT_EQ(InsertArrayElems(number, 1, 1), kCVErr_KindRefused);
  EXPECT_EQ(DeleteArrayElems(number, 1, 1), kCVErr_KindRefused);
  effcv(reals);

  // Deleting elements of a text array frees their handles (the fixture checks).
  ChampVar texts = Array(kCV_TextArray, 3);
  for (int i = 1; i <= 3; ++i) SetStringInArray(texts, i, VString("t").AppendLong(i));
  EXPECT_EQ(DeleteArrayElems(texts, 1, 2), 0);
  EXPECT_EQ(ElementText(texts, 1), VString("t3"));
  effcv(texts);
}

TEST_F(ValueCell, BooleanArraysMoveTheirBits) {
  ChampVar bools = Array(kCV_BooleanArray, 20);
  char* bits = *CVArrayHandle(bools);
  // Bit i of element i is bit i % 8 of byte i / 8, counting from the least significant bit, so
  // 0b10110110 sets elements 1, 2, 4, 5 and 7.
  bits[0] = char(0b10110110);  // elements 1, 2, 4, 5, 7
  EXPECT_EQ(InsertArrayElems(bools, 2, 3), 0);
  bits = *CVArrayHandle(bools);
  auto bit = [&](int i) { return (uint8_t((*CVArrayHandle(bools))[i / 8]) >> (i % 8)) & 1; };
  int expectedAfterInsert[] = {0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 1};
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(bit(i), expectedAfterInsert[i]) << i;
  // 20 elements plus 3 inserted plus element 0 need 24 bits; the handle grows in 2-byte words, (23
  // + 16) / 16 = 2 words, 4 bytes.
  EXPECT_EQ(gethsize(CVArrayHandle(bools)), 2 * ((23 + 16) / 16));
  EXPECT_EQ(DeleteArrayElems(bools, 2, 3), 0);
  // Deleting the three inserted elements brings elements 0 to 7 back to the bits set at the start.
  int expectedAfterDelete[] = {0, 1, 1, 0, 1, 1, 0, 1};
  for (int i = 0; i <= 7; ++i) EXPECT_EQ(bit(i), expectedAfterDelete[i]) << i;
  effcv(bools);
}

TEST_F(ValueCell, ClearingKeepsTheKind) {
  ChampVar reals = Array(kCV_RealArray, 5);
  SetRealAt(reals, 0, 9.5);
  ClearCV(reals);
  EXPECT_EQ(reals.kind, kCV_RealArray);
  EXPECT_EQ(GetArraySize(reals), 0);
  EXPECT_EQ(RealAt(reals, 0), 9.5);  // element 0 of a plain array keeps its value
  effcv(reals);

  ChampVar texts = Array(kCV_TextArray, 2);
  SetStringInArray(texts, 0, "zero");
  ClearCV(texts);
  EXPECT_EQ(GetArraySize(texts), 0);
  EXPECT_EQ(ElementText(texts, 0), VString());  // element 0 of a text array is emptied
  effcv(texts);

  ChampVar blob = Blob("abc");
  ClearCV(blob);
  EXPECT_EQ(blob.kind, kCV_Blob);
  EXPECT_EQ(CVGet<char**>(blob, kCVOff_BlobHandle), nullptr);
  ChampVar u = Unicode("x");
  ClearCV(u);
  EXPECT_EQ(u.kind, kCV_Unicode);
  EXPECT_EQ(kelp::VInlineString::GetLength(CVPayload(u)), 0);
  effcv(u);
}

TEST_F(ValueCell, TwoDimensionalArrays) {
  ChampVar grid;
  // The new grid starts with only row 0, which gives the shape of rows added later.
  ASSERT_EQ(New2DArray(grid, kCV_TextArray, 0), 0);
  ChampVar row0;
  ASSERT_TRUE(LoadRow(grid, 0, row0));
  EXPECT_EQ(row0.kind, kCV_TextArray);
  EXPECT_EQ(InsertArrayElems(row0, 1, 2), 0);  // row 0 has two elements; new rows follow its shape
  StoreRow(grid, 0, row0);
  // After row 0 was stored back with two elements, the two rows inserted here are built with two
  // text elements each.
  EXPECT_EQ(InsertArrayElems(grid, 1, 2), 0);
  EXPECT_EQ(GetArraySize(grid), 2);
  ChampVar row2;
  ASSERT_TRUE(LoadRow(grid, 2, row2));
  EXPECT_EQ(row2.kind, kCV_TextArray);
  EXPECT_EQ(GetArraySize(row2), 2);
  SetStringInArray(row2, 1, "cell");
  StoreRow(grid, 2, row2);

  ChampVar copy = Empty(kCV_Undefined);
  ASSERT_TRUE(copycv(grid, copy));
  ChampVar copiedRow;
  ASSERT_TRUE(LoadRow(copy, 2, copiedRow));
  // The deep copy of the grid gives each row its own element handle.
  EXPECT_NE(CVArrayHandle(copiedRow), CVArrayHandle(row2));
  EXPECT_EQ(ElementText(copiedRow, 1), VString("cell"));

  ClearCV(copy);
  EXPECT_EQ(GetArraySize(copy), 0);
  effcv(copy);
  effcv(grid);
}

TEST_F(ValueCell, CloningObjects) {
  auto* inner = new kelp::VJSONObject;
  auto* outer = new kelp::VJSONObject;
  outer->SetProperty("inner", kelp::VJSONValue(inner));
  inner->Release();
  ChampVar source = Empty(kCV_Object);
  CVSet<kelp::VJSONObject*>(source, kCVOff_Payload, outer);

  ChampVar clone;
  ASSERT_TRUE(copycv_clone(source, clone, 0));
  EXPECT_NE(CVObject(clone), CVObject(source));
  // Cloning leaves the source object's reference count at 1.
  EXPECT_EQ(CVObject(source)->GetRefCount(), 1);
  CVObject(clone)->GetProperty("inner").GetObject()->SetProperty("x", kelp::VJSONValue(1.0));
  EXPECT_FALSE(inner->HasProperty("x"));  // the clone is deep

  ChampVar objects = Array(kCV_ObjectArray, 1);
  auto* element = new kelp::VJSONObject;
  // Element 1 of an object array is the object pointer at byte offset 8, after element 0.
  std::memcpy(*CVArrayHandle(objects) + 8, &element, 8);
  ChampVar objectsClone;
  ASSERT_TRUE(copycv_clone(objects, objectsClone, 0));
  kelp::VJSONObject* cloned;
  std::memcpy(&cloned, *CVArrayHandle(objectsClone) + 8, 8);
  EXPECT_NE(cloned, element);
  EXPECT_EQ(element->GetRefCount(), 1);
  for (ChampVar* c : {&source, &clone, &objects, &objectsClone}) effcv(*c);
}

TEST_F(ValueCell, TextRecordsAreCutAt32000Bytes) {
  // A 40000-byte handle is taken over by the record and cut to the record limit, both in the
  // length field and in the handle's size.
  char** big = nouvhandle(40000, 'x');
  ccrecord r;
  ccrecord_FromHandle(big, r);
  EXPECT_EQ(r.len, kMaxTextRecordLength);
  EXPECT_EQ(gethsize(r.h), kMaxTextRecordLength);

  ccrecord joined;
  std::string a(31990, 'a');
  // 31990 + 16 = 32006 bytes are cut to 32000, so the last byte kept is the tenth of the second
  // text, '9'.
  EXPECT_TRUE(ccrecord_FromConcat(a.data(), "0123456789ABCDEF", 31990, 16, joined));
  EXPECT_EQ(joined.GetLength(), kMaxTextRecordLength);
  EXPECT_EQ((*joined.h)[kMaxTextRecordLength - 1], '9');

  ccrecord longer{0, nullptr};
  ASSERT_TRUE(longer.Assign(std::string(33000, 'y').data(), 33000));
  EXPECT_EQ(longer.len, -1);  // above 32,000 bytes the handle's size is the length
  EXPECT_EQ(longer.GetLength(), 33000);
  ccrecord copy;
  EXPECT_TRUE(ccrecord_From_ccrecord(longer, copy));
  EXPECT_EQ(copy.GetLength(), 33000);

  // Assigning an empty text releases the record's handle instead of keeping a zero-size one.
  EXPECT_TRUE(longer.Assign("", 0));
  EXPECT_TRUE(longer.h == nullptr);
  for (char** h : {r.h, joined.h, copy.h}) effhandle(h);
}

TEST_F(ValueCell, ReleasingAHandleOfCells) {
  // The handle holds three cells back to back; count 2 is the last index, so indices 0 to 2 are
  // released.
  char** cells = nouvhandle(3 * int64_t(sizeof(ChampVar)));
  ChampVar values[] = {Text("a"), Blob("b"), Array(kCV_TextArray, 1)};
  for (int i = 0; i < 3; ++i) std::memcpy(*cells + i * sizeof(ChampVar), &values[i], sizeof(ChampVar));
  int32_t count = 2;
  effcv_array(&cells, &count);
  // effcv_array releases each cell's storage and the handle itself, then reports the array as
  // gone: null handle, count -1.
  EXPECT_EQ(cells, nullptr);
  EXPECT_EQ(count, -1);
}

TEST_F(ValueCell, ShrinkingTrimsTheHandle) {
  ChampVar longs = Array(kCV_LongintArray, 4);
  sethsize(CVArrayHandle(longs), 400);
  // Four longints plus element 0 need 5 * 4 = 20 bytes, so the 400-byte handle is cut down to 20.
  ShrinkArrayHandleToNbElements(longs);
  EXPECT_EQ(gethsize(CVArrayHandle(longs)), 20);
  effcv(longs);
}

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

// A text held only by a cell in the heap is still owned: the leak checker must see the cell's
// unaligned buffer reference, or a variable's value reads as a leak.
TEST_F(ValueCell, TheLeakCheckerSeesWhatACellHolds) {
  auto* cell = new ChampVar;
  VStringToCV(VString("a value long enough to live in a buffer of its own"), *cell);
  ASSERT_NE(kelp::VInlineString::GetBuffer(CVPayload(*cell)), nullptr);
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
  effcv(*cell);
  delete cell;
}
#endif
