/*
 * Tests for the array element layer. Fixture helpers build cells of each kind by hand, and a
 * second set reads their bytes back. Most tests write through SetArrayCVElem or the typed
 * appenders, then read back through GetArrayCVElem or the typed readers. They check the index
 * range 0..n, the conversion and move flags, who owns what afterwards, and the byte sizes of the
 * handles. Every cell, handle and reference a test creates is released through effcv, effhandle or
 * Release before it ends, so a leak shows up in the fixture's accounting.
 */
#include "core/value/array_elements.h"

#include <gtest/gtest.h>

#include "testing/support/core/value/cell_test_fixture.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "core/text/uni_to_mac_converter.h"
#include "core/value/champvar_elements.h"
#include "core/value/conversions.h"
#include "core/value/pointer_services.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/vinline_string.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"
#include "platform/pigmo/vpicture.h"

using kelp::VString;
namespace inl = kelp::VInlineString;

namespace {

// Every test gives back every handle it took.
class ArrayElements : public CellTest {
 protected:

  // Builds a Unicode cell from UTF-8 through VStringToCV; the caller releases it with effcv.
  static ChampVar Unicode(const char* utf8) {
    ChampVar cv;
    VStringToCV(VString(utf8), cv);
    return cv;
  }
  // A fixed-length string cell: byte 2 of the payload holds the length and the bytes follow from
  // byte 3. Nothing is bounded here, so the bytes must fit the payload past offset 3.
  static ChampVar Fixed(int16_t declared, const std::string& bytes) {
    ChampVar cv = Of(kCV_FixedString, declared);
    cv.payload[2] = char(bytes.size());
    std::memcpy(cv.payload + 3, bytes.data(), bytes.size());
    return cv;
  }
  // A BLOB cell whose handle is exactly as large as the bytes; the cell owns the handle, so effcv
  // on the cell frees it.
  static ChampVar Blob(const std::string& bytes) {
    ChampVar cv = Of(kCV_Blob);
    char** h = nouvhandle(int64_t(bytes.size()));
    std::memcpy(*h, bytes.data(), bytes.size());
    CVSet<int32_t>(cv, kCVOff_BlobSize, int32_t(bytes.size()));
    CVSet<char**>(cv, kCVOff_BlobHandle, h);
    return cv;
  }
  // The cell holds a newly allocated picture object, released together with the cell.
  static ChampVar Picture(const char* bytes) {
    ChampVar cv = Of(kCV_Picture);
    CVSet<kelp::VPicture*>(cv, kCVOff_Payload, new kelp::VPicture(bytes));
    return cv;
  }
  // The bytes of a text, short string or string of declared length.
  static std::string BytesOf(const ChampVar& cv) {
    // A length byte plus up to 255 bytes; CVToMacPString stores the length in p[0], so the string
    // is built from p + 1.
    unsigned char p[256];
    CVToMacPString(cv, p, 256, true);
    return std::string(reinterpret_cast<char*>(p + 1), p[0]);
  }
  // The handle of a text value (a copy: the record is packed).
  static char** TextHandle(const ChampVar& cv) {
    // The packed record is read by value through CVGet; the handle returned stays owned by the
    // cell.
    char** h = CVGet<ccrecord>(cv, kCVOff_Payload).h;
    return h;
  }
  // Any read failure is reported inside the helper, so callers compare only the UTF-8 result.
  static std::string StringAt(const ChampVar& array, int32_t i) {
    VString s;
    EXPECT_EQ(GetStringFromArray(array, i, s), 0);
    return s.ToUTF8();
  }

};

}  // namespace

// Each element kind: what a write expects and what a read gives back, at element 0 of an empty array
// and at an ordinary element.
TEST_F(ArrayElements, EveryKindReadsBackWhatWasWritten) {
  // The test holds one reference to each of these objects and drops both only after every cell has
  // been released.
  kelp::VJSONObject* object = new kelp::VJSONObject;
  VQ7Pointer* pointer = VQ7Pointer::CreateVariablePointer(1, "p", 3, -1);
  // A case gives an array kind, a factory that makes a fresh value for each write, the kind the
  // read must report, and a check on the value read.
  struct Case {
    uint8_t array;
    std::function<ChampVar()> value;
    uint8_t readKind;
    std::function<void(const ChampVar&)> check;
  };
  // Integer arrays read back as longints because asInteger is false. A boolean 7 reads back as 1.
  // The date check compares the datum's three 16-bit fields, low byte first. The fixed-length case
  // needs an element size of 12, one more than the value's declared 11, so that a write with flags
  // 0 accepts it.
  const Case cases[] = {
      {kCV_RealArray, [] { return Scalar<double>(kCV_Real, 2.5); }, kCV_Real,
       [](const ChampVar& v) { EXPECT_EQ(CVGet<double>(v, 2), 2.5); }},
      {kCV_IntegerArray, [] { return Scalar<int16_t>(kCV_Integer, -7); }, kCV_Longint,
       [](const ChampVar& v) { EXPECT_EQ(CVGet<int32_t>(v, 2), -7); }},
      {kCV_LongintArray, [] { return Scalar<int32_t>(kCV_Longint, 70000); }, kCV_Longint,
       [](const ChampVar& v) { EXPECT_EQ(CVGet<int32_t>(v, 2), 70000); }},
      {kCV_TimeArray, [] { return Scalar<int32_t>(kCV_Time, 3600); }, kCV_Time,
       [](const ChampVar& v) { EXPECT_EQ(CVGet<int32_t>(v, 2), 3600); }},
      {kCV_Long8Array, [] { return Scalar<int64_t>(kCV_Long8, int64_t(1) << 40); }, kCV_Long8,
       [](const ChampVar& v) { EXPECT_EQ(CVGet<int64_t>(v, 2), int64_t(1) << 40); }},
      {kCV_DateArray, [] { return Scalar<datum>(kCV_Date, datum{3, 4, 2005}); }, kCV_Date,
       [](const ChampVar& v) { EXPECT_TRUE(std::memcmp(CVPayload(v), "\3\0\4\0\xD5\x07", 6) == 0); }},
      {kCV_BooleanArray, [] { return Scalar<uint8_t>(kCV_Boolean, 7); }, kCV_Boolean,
       [](const ChampVar& v) { EXPECT_EQ(v.payload[0], 1); }},
      {kCV_TextArray, [] { return Text("hello"); }, kCV_Text,
       [](const ChampVar& v) { EXPECT_EQ(BytesOf(v), "hello"); }},
      {kCV_StringArray, [] { return Fixed(11, "fixed"); }, kCV_FixedString,
       [](const ChampVar& v) {
         EXPECT_EQ(CVGet<int16_t>(v, kCVOff_FixedLength), 12);  // the element size, one more than written
         EXPECT_EQ(BytesOf(v), "fixed");
       }},
      {kCV_UnicodeArray, [] { return Unicode("é€"); }, kCV_Unicode,
       [](const ChampVar& v) { EXPECT_EQ(inl::ToString(CVPayload(v)).ToUTF8(), "é€"); }},
      {kCV_BlobArray, [] { return Blob("\1\2\3"); }, kCV_Blob,
       [](const ChampVar& v) {
         EXPECT_EQ(CVGet<int32_t>(v, kCVOff_BlobSize), 3);
         EXPECT_EQ(std::string(*CVGet<char**>(v, kCVOff_BlobHandle), 3), "\1\2\3");
       }},
      {kCV_PictureArray, [] { return Picture("PNG"); }, kCV_Picture,
       [](const ChampVar& v) { EXPECT_EQ(CVPicture(v)->GetBytes(), "PNG"); }},
      {kCV_ObjectArray, [object] { return Scalar<kelp::VJSONObject*>(kCV_Object, object); }, kCV_Object,
       [object](const ChampVar& v) { EXPECT_EQ(CVObject(v), object); }},
      {kCV_PointerArray, [pointer] { return Scalar<kelp::IRefCountable*>(kCV_Pointer, pointer); }, kCV_Pointer,
       [pointer](const ChampVar& v) { EXPECT_EQ(CVPointer(v), pointer); }},
  };
  // With n = 0 only element 0 exists, so it is the one written; with n = 3, element 2 stands for
  // an ordinary element.
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.array));
    for (int32_t n : {0, 3}) {
      ChampVar array = Array(c.array, n, 11);
      int32_t at = n == 0 ? 0 : 2;
      ChampVar value = c.value();
      // Flags 0 means no conversion, so each case's value must already be of the element kind.
      ASSERT_EQ(SetArrayCVElem(array, at, -1, value, 0), 0);
      ChampVar read;
      // owns starts true, so the check below proves the read cleared it: every kind here gives a
      // shallow view.
      bool owns = true;
      ASSERT_EQ(GetArrayCVElem(array, at, -1, read, owns, false), 0);
      EXPECT_FALSE(owns);
      EXPECT_EQ(read.kind, c.readKind);
      c.check(read);
      // Beyond the elements, on either side.
      EXPECT_EQ(GetArrayCVElem(array, n + 1, -1, read, owns, false), kCVErr_IndexOutOfRange);
      // Index −1 is refused because the valid range starts at element 0.
      EXPECT_EQ(GetArrayCVElem(array, -1, -1, read, owns, false), kCVErr_IndexOutOfRange);
      // Writes are checked against the same range 0..n as reads.
      EXPECT_EQ(SetArrayCVElem(array, n + 1, -1, value, 0), kCVErr_IndexOutOfRange);
      // The object and pointer cells hold the test's own reference: not released here.
      if (value.kind != kCV_Object && value.kind != kCV_Pointer) effcv(value);
      effcv(array);
    }
  }
  // These are the test's own references; every array that held the objects is already gone.
  object->Release();
  pointer->Release();
}

// Direct access reaches exactly the elements the element reads accept: all of a sound array, only
// those a handle shorter than its count holds, and none of the kinds it does not serve.
TEST_F(ArrayElements, DirectAccessReachesWhatTheReadsAccept) {
  // Only these two kinds are served; size is the stored element width, a native double or a 32-bit
  // integer.
  for (uint8_t kind : {uint8_t(kCV_RealArray), uint8_t(kCV_LongintArray)}) {
    SCOPED_TRACE(int(kind));
    const int64_t size = kind == kCV_RealArray ? 8 : 4;
    // Ten user elements plus element 0 give a count of 11.
    ChampVar array = Array(kind, 10);
    ChampVar value = kind == kCV_RealArray ? Scalar<double>(kCV_Real, 2.5) : Scalar<int32_t>(kCV_Longint, -7);
    ASSERT_EQ(SetArrayCVElem(array, 10, -1, value, 0), 0);
    VNumericElements elements = ReachNumericElements(array);
    ASSERT_NE(elements.first, nullptr);
    EXPECT_EQ(elements.count, 11);
    // Element 10 lies at first + 10 × size and holds exactly the value's payload bytes, with
    // nothing converted on the way.
    EXPECT_EQ(std::memcmp(elements.first + 10 * size, CVPayload(value), size_t(size)), 0);

    // Shrinking the handle to 3 × size + 1 bytes leaves the count at 10 but only three whole
    // elements. Direct access then reports 3, and the reads accept 0..2 and refuse 3, so the two
    // agree.
    ASSERT_EQ(sethsize(CVArrayHandle(array), 3 * size + 1), 0);
    EXPECT_EQ(ReachNumericElements(array).count, 3);
    ChampVar read;
    bool owns;
    EXPECT_EQ(GetArrayCVElem(array, 2, -1, read, owns, false), 0);
    EXPECT_EQ(GetArrayCVElem(array, 3, -1, read, owns, false), kCVErr_IndexOutOfRange);
    effcv(array);
  }
  // 16-bit integer arrays are not served by direct access.
  ChampVar integers = Array(kCV_IntegerArray, 3);
  EXPECT_EQ(ReachNumericElements(integers).first, nullptr);
  effcv(integers);
}

TEST_F(ArrayElements, ReadingNeedsAnArrayAndAWriteTheElementKind) {
  ChampVar number = Scalar<int32_t>(kCV_Longint, 70000);
  ChampVar read;
  bool owns;
  // Reading from a non-array is refused, and the value is left undefined rather than holding stale
  // content.
  EXPECT_EQ(GetArrayCVElem(number, 0, -1, read, owns, false), kCVErr_KindRefused);
  EXPECT_EQ(read.kind, kCV_Undefined);

  // A longint into an integer array: refused, or converted (low 16 bits) with the conversion flag.
  ChampVar integers = Array(kCV_IntegerArray, 3);
  EXPECT_EQ(SetArrayCVElem(integers, 3, -1, number, 0), kCVErr_KindRefused);
  // 70000 − 65536 = 4464: with the conversion flag only the low 16 bits are kept.
  EXPECT_EQ(SetArrayCVElem(integers, 3, -1, number, kCVAdjust_Convert), 0);
  ASSERT_EQ(GetArrayCVElem(integers, 3, -1, read, owns, false), 0);
  EXPECT_EQ(read.kind, kCV_Longint);
  EXPECT_EQ(CVGet<int32_t>(read, 2), 4464);
  // With asInteger the same element is given as a 16-bit integer instead of a longint.
  ASSERT_EQ(GetArrayCVElem(integers, 3, -1, read, owns, true), 0);
  EXPECT_EQ(read.kind, kCV_Integer);

  // A conversion that cannot be made is refused too.
  ChampVar text = Text("12");
  // A text is not parsed as a number here, so even the converting write refuses it.
  EXPECT_EQ(SetArrayCVElem(integers, 1, -1, text, kCVAdjust_Convert), kCVErr_KindRefused);
  effcv(text);
  effcv(integers);
}

TEST_F(ArrayElements, FixedLengthStringsCutToTheElement) {
  ChampVar strings;
  ASSERT_EQ(NewStrFixArray(strings, 10, 2), 0);
  // Declared length 10 gives a 12-byte element, so writes may hold 11 bytes.
  EXPECT_EQ(StringArrayElementSize(strings), 12);
  // A 20-byte text goes in as 11 bytes (element size − 1).
  ChampVar text = Text("abcdefghijklmnopqrst");
  // A text is not the fixed-length kind, so without the conversion flag it is refused.
  EXPECT_EQ(SetArrayCVElem(strings, 1, -1, text, 0), kCVErr_KindRefused);
  ASSERT_EQ(SetArrayCVElem(strings, 1, -1, text, kCVAdjust_Convert), 0);
  ChampVar read;
  bool owns;
  ASSERT_EQ(GetArrayCVElem(strings, 1, -1, read, owns, false), 0);
  EXPECT_EQ(read.kind, kCV_FixedString);
  EXPECT_EQ(CVGet<int16_t>(read, kCVOff_FixedLength), 12);
  EXPECT_EQ(BytesOf(read), "abcdefghijk");
  // What was read has the element size as declared length: written back as it is, it is refused.
  EXPECT_EQ(SetArrayCVElem(strings, 2, -1, read, 0), kCVErr_KindRefused);

  // Builders refuse declared lengths outside 1..255.
  ChampVar bad;
  // Both refusals leave the cell undefined; 256 is just past the largest declared length.
  EXPECT_EQ(NewStrFixArray(bad, 0, 1), kCVErr_InvalidSize);
  EXPECT_EQ(bad.kind, kCV_Undefined);
  EXPECT_EQ(NewStrFixArray(bad, 256, 1), kCVErr_InvalidSize);
  effcv(text);
  effcv(strings);
}

// In a double-byte script a cut never keeps half of a two-byte character: element writes, appends
// and the older SetStringInArray all cut back to a whole character.
TEST_F(ArrayElements, FixedLengthCutsKeepWholeCharactersInADoubleByteScript) {
  // The script resources are found through the source directory when that variable is set; setenv
  // overwrites any earlier value.
  if (const char* source = std::getenv("Q7_SOURCE_DIR"))
    setenv("Q7_RESOURCES", (std::string(source) + "/resources").c_str(), 1);
  // The Japanese script makes the test bytes two-byte characters; the last line of the test
  // switches back to Roman.
  ASSERT_TRUE(SetApplicationScript(kScriptJapanese));
  // Two-byte characters only: an 11-byte cut would end on the first half of one.
  std::string bytes;
  // Sixteen bytes of two-byte characters. A cut at 11 bytes would split the sixth character, so
  // each path must stop at 10 bytes, which is five whole characters.
  for (int i = 0; i < 8; ++i) bytes += "\x82\xA0";
  VString text;
  MacStringToVString(bytes.data(), int64_t(bytes.size()), text);

  ChampVar strings;
  ASSERT_EQ(NewStrFixArray(strings, 10, 1), 0);
  // SetStringInArray turns the VString back into script bytes before it cuts them.
  ASSERT_TRUE(SetStringInArray(strings, 1, text));
  ChampVar read;
  bool owns;
  ASSERT_EQ(GetArrayCVElem(strings, 1, -1, read, owns, false), 0);
  EXPECT_EQ(BytesOf(read), bytes.substr(0, 10));

  ChampVar value = Text(bytes);
  // Element 0 goes through the converting write and is cut the same way.
  ASSERT_EQ(SetArrayCVElem(strings, 0, -1, value, kCVAdjust_Convert), 0);
  ASSERT_EQ(GetArrayCVElem(strings, 0, -1, read, owns, false), 0);
  EXPECT_EQ(BytesOf(read), bytes.substr(0, 10));

  // The appender adds element 2 after the one user element.
  ASSERT_EQ(AddMacStringToArray(strings, bytes.data(), int32_t(bytes.size())), 0);
  ASSERT_EQ(GetArrayCVElem(strings, 2, -1, read, owns, false), 0);
  EXPECT_EQ(BytesOf(read), bytes.substr(0, 10));
  effcv(value);
  effcv(strings);
  ASSERT_TRUE(SetApplicationScript(kScriptRoman));
}

// With the move flag the array takes the value's storage, and the value is left empty in every case.
TEST_F(ArrayElements, MovingAValueLeavesOneOwner) {
  ChampVar texts = Array(kCV_TextArray, 2);
  ChampVar value = Text("moved");
  // The handle is kept to prove the array took it over instead of copying it.
  char** h = TextHandle(value);
  ASSERT_EQ(SetArrayCVElem(texts, 1, -1, value, kCVAdjust_Move), 0);
  EXPECT_EQ(value.kind, kCV_Undefined);
  ChampVar read;
  bool owns;
  // The result is not checked; a failure would show in the handle comparison that follows.
  GetArrayCVElem(texts, 1, -1, read, owns, false);
  EXPECT_EQ(TextHandle(read), h);  // taken over, not copied

  // The value read shares the element's handle: moved back in, the array stays the only owner.
  ASSERT_EQ(SetArrayCVElem(texts, 1, -1, read, kCVAdjust_Move), 0);
  EXPECT_EQ(read.kind, kCV_Undefined);
  EXPECT_EQ(StringAt(texts, 1), "moved");

  // Moved through a conversion: the source is released, the array keeps the converted copy.
  ChampVar unicode = Unicode("converted");
  // Unicode into a text array needs the conversion flag; with the move flag the Unicode source is
  // released and the converted copy is stored.
  ASSERT_EQ(SetArrayCVElem(texts, 2, -1, unicode, kCVAdjust_Move | kCVAdjust_Convert), 0);
  EXPECT_EQ(unicode.kind, kCV_Undefined);
  EXPECT_EQ(StringAt(texts, 2), "converted");

  // Refused, the moved value is released all the same.
  ChampVar blob = Blob("x");
  // The move flag empties the value even when the write is refused, so the caller must not release
  // it again.
  EXPECT_EQ(SetArrayCVElem(texts, 1, -1, blob, kCVAdjust_Move), kCVErr_KindRefused);
  EXPECT_EQ(blob.kind, kCV_Undefined);

  // Copies without the flag: the value keeps its own storage.
  ChampVar copy = Text("copied");
  // Without the move flag, element 0 gets its own copy and the value keeps its handle.
  ASSERT_EQ(SetArrayCVElem(texts, 0, -1, copy, 0), 0);
  GetArrayCVElem(texts, 0, -1, read, owns, false);
  EXPECT_NE(TextHandle(read), TextHandle(copy));
  effcv(copy);
  effcv(texts);
}

TEST_F(ArrayElements, ReferencesAreCountedAndPicturesShareData) {
  // new leaves the count at 1 and Retain raises it to 2. The copying write adds the array's
  // reference (3), and the move hands over the value's reference, so the count stays 3. Releasing
  // the array drops two, which leaves the test's 1.
  kelp::VJSONObject* object = new kelp::VJSONObject;
  ChampVar objects = Array(kCV_ObjectArray, 1);
  ChampVar value = Scalar<kelp::VJSONObject*>(kCV_Object, object);
  object->Retain();  // the value's own reference
  ASSERT_EQ(SetArrayCVElem(objects, 1, -1, value, 0), 0);
  ASSERT_EQ(SetArrayCVElem(objects, 0, -1, value, kCVAdjust_Move), 0);  // the value's reference goes
  EXPECT_EQ(object->GetRefCount(), 3);
  effcv(objects);
  EXPECT_EQ(object->GetRefCount(), 1);
  object->Release();

  ChampVar pictures = Array(kCV_PictureArray, 1);
  ChampVar picture = Picture("data");
  ASSERT_EQ(SetArrayCVElem(pictures, 1, -1, picture, 0), 0);
  ChampVar read;
  bool owns;
  GetArrayCVElem(pictures, 1, -1, read, owns, false);
  // A copied picture is a different object that shares the same data.
  EXPECT_NE(CVPicture(read), CVPicture(picture));
  EXPECT_TRUE(CVPicture(read)->IsSameData(*CVPicture(picture)));
  // Moved in, the element takes the value's picture object itself.
  kelp::VPicture* object2 = CVPicture(picture);
  // With the move flag the element keeps the value's own picture object; the value is emptied, so
  // only the array is released afterwards.
  ASSERT_EQ(SetArrayCVElem(pictures, 0, -1, picture, kCVAdjust_Move), 0);
  GetArrayCVElem(pictures, 0, -1, read, owns, false);
  EXPECT_EQ(CVPicture(read), object2);
  effcv(pictures);
}

TEST_F(ArrayElements, LegacyPointerElementsAreCopiesTheCallerOwns) {
  // The 42-byte form only arises from the plug-in conversions: built here by hand, 2 elements.
  ChampVar legacy;
  // The handle holds elements 0 to 2, each 42 bytes, and element 0 is made current.
  legacy.kind = kCV_LegacyPointerArray;
  CVSetArrayCount(legacy, 2);
  CVSetArrayHandle(legacy, nouvhandle(3 * 42, 0));
  SetArrayCurrentIndex(legacy, 0);

  VQ7Pointer* pointer = VQ7Pointer::CreateVariablePointer(1, "p", 5, -1);
  ChampVar value = Scalar<kelp::IRefCountable*>(kCV_Pointer, pointer);
  // A pointer value is not the legacy element kind, so the conversion flag is needed to store it
  // as a record.
  ASSERT_EQ(SetArrayCVElem(legacy, 2, -1, value, kCVAdjust_Convert), 0);
  ChampVar read;
  // owns starts false, so the check proves that a legacy read hands over a fresh record.
  bool owns = false;
  ASSERT_EQ(GetArrayCVElem(legacy, 2, -1, read, owns, false), 0);
  EXPECT_TRUE(owns);
  ASSERT_EQ(read.kind, kCV_LegacyPointer);
  pointeurrec record;
  // The read's payload holds a handle to the 42-byte record, which is copied out to test it.
  std::memcpy(&record, *CVGet<char**>(read, kCVOff_Payload), sizeof record);
  EXPECT_FALSE(IsPointerNull(record));
  // The record is released here because the read set owns.
  effcv(read);
  effcv(value);
  effcv(legacy);
}

TEST_F(ArrayElements, TwoDimensionalRowsAndElements) {
  ChampVar grid;
  // A grid of integer rows with no rows yet. Two rows are inserted, and row 2 gets three elements
  // through a load, insert and store.
  ASSERT_EQ(New2DArray(grid, kCV_IntegerArray, 0), 0);
  ASSERT_EQ(InsertArrayElems(grid, 1, 2), 0);
  ChampVar row;
  ASSERT_TRUE(LoadRow(grid, 2, row));
  ASSERT_EQ(InsertArrayElems(row, 1, 3), 0);
  StoreRow(grid, 2, row);

  // An element through its row reads as a 16-bit integer.
  ChampVar value = Scalar<int16_t>(kCV_Integer, 42);
  // Row 2, element 3.
  ASSERT_EQ(SetArrayCVElem(grid, 2, 3, value, 0), 0);
  ChampVar read;
  bool owns;
  ASSERT_EQ(GetArrayCVElem(grid, 2, 3, read, owns, false), 0);
  // Reached through its row, the element is a 16-bit integer even without asInteger, unlike a
  // one-dimensional integer array in the first test.
  EXPECT_EQ(read.kind, kCV_Integer);
  EXPECT_EQ(CVGet<int16_t>(read, 2), 42);
  // The whole row is a shallow view.
  ASSERT_EQ(GetArrayCVElem(grid, 2, -1, read, owns, false), 0);
  EXPECT_EQ(read.kind, kCV_IntegerArray);
  EXPECT_EQ(CVArrayCount(read), 3);
  EXPECT_EQ(CVArrayHandle(read), CVArrayHandle(row));
  // The grid has rows 0 to 2 only.
  EXPECT_EQ(GetArrayCVElem(grid, 3, -1, read, owns, false), kCVErr_IndexOutOfRange);

  // A row replaced by a copy, by another kind only with the conversion flag, and by a moved array.
  ChampVar replacement = Array(kCV_IntegerArray, 1);
  // Without the move flag the row gets a copy of the array, so its handle differs.
  ASSERT_EQ(SetArrayCVElem(grid, 1, -1, replacement, 0), 0);
  ASSERT_TRUE(LoadRow(grid, 1, row));
  EXPECT_NE(CVArrayHandle(row), CVArrayHandle(replacement));
  effcv(replacement);

  ChampVar longints = Array(kCV_LongintArray, 2);
  int32_t five = 5;
  // Offset 8 is element 2 of a 4-byte longint array, with element 0 at offset 0.
  std::memcpy(*CVArrayHandle(longints) + 8, &five, 4);
  // A longint row in an integer grid is refused without the flag; with it the row is converted,
  // and element 2 reads 5.
  EXPECT_EQ(SetArrayCVElem(grid, 1, -1, longints, 0), kCVErr_KindRefused);
  ASSERT_EQ(SetArrayCVElem(grid, 1, -1, longints, kCVAdjust_Convert), 0);
  ASSERT_EQ(GetArrayCVElem(grid, 1, 2, read, owns, false), 0);
  EXPECT_EQ(CVGet<int16_t>(read, 2), 5);
  effcv(longints);

  ChampVar moved = Array(kCV_IntegerArray, 4);
  char** h = CVArrayHandle(moved);
  // Moved in, the row keeps the array's very handle and the source cell is emptied.
  ASSERT_EQ(SetArrayCVElem(grid, 2, -1, moved, kCVAdjust_Move), 0);
  EXPECT_EQ(moved.kind, kCV_Undefined);
  ASSERT_TRUE(LoadRow(grid, 2, row));
  EXPECT_EQ(CVArrayHandle(row), h);
  effcv(grid);
}

TEST_F(ArrayElements, KindTables) {
  // Best array kinds for value kinds.
  struct Guess {
    uint8_t kind;
    int16_t declared;
    bool found;
    uint8_t array;
  };
  // A string of declared length 10 maps to a fixed-length array and one of length 0 to a text
  // array. Undefined, two-dimensional, collection and null kinds have no array kind.
  const Guess guesses[] = {
      {kCV_String, 10, true, kCV_StringArray}, {kCV_String, 0, true, kCV_TextArray},
      {kCV_FixedString, 5, true, kCV_StringArray}, {kCV_Text, 0, true, kCV_TextArray},
      {kCV_Float, 0, true, kCV_RealArray}, {kCV_LegacyPicture, 0, true, kCV_PictureArray},
      {kCV_LegacyPointer, 0, true, kCV_PointerArray}, {kCV_LegacyPointerArray, 0, true, kCV_PointerArray},
      {kCV_Long8, 0, true, kCV_Long8Array}, {kCV_Unicode, 0, true, kCV_UnicodeArray},
      {kCV_Undefined, 0, false, 0}, {kCV_2DArray, 0, false, 0}, {kCV_Collection, 0, false, 0},
      {kCV_Null, 0, false, 0},
  };
  for (const Guess& g : guesses) {
    uint8_t kind = g.kind;
    int16_t declared = g.declared;
    EXPECT_EQ(GuessBestArrayKind(kind, declared), g.found) << int(g.kind);
    if (g.found) {
      EXPECT_EQ(kind, g.array) << int(g.kind);
    }
  }
  // Legacy pointer arrays describe their elements as pointers, and fixed-length arrays as fixed
  // strings. A two-dimensional array and any non-array kind give undefined.
  EXPECT_EQ(GuessBestArrayElementKind(kCV_LegacyPointerArray), kCV_Pointer);
  EXPECT_EQ(GuessBestArrayElementKind(kCV_StringArray), kCV_FixedString);
  EXPECT_EQ(GuessBestArrayElementKind(kCV_2DArray), kCV_Undefined);
  EXPECT_EQ(GuessBestArrayElementKind(kCV_Longint), kCV_Undefined);
  // A time fits a longint array but not a real array; a BLOB fits a picture array and a Unicode
  // value fits a fixed-length array. A grid takes no element kind, and a scalar kind is not an
  // array.
  EXPECT_TRUE(CompatibleKindForArray(kCV_LongintArray, kCV_Time));
  EXPECT_FALSE(CompatibleKindForArray(kCV_RealArray, kCV_Time));
  EXPECT_TRUE(CompatibleKindForArray(kCV_PictureArray, kCV_Blob));
  EXPECT_TRUE(CompatibleKindForArray(kCV_StringArray, kCV_Unicode));
  EXPECT_FALSE(CompatibleKindForArray(kCV_2DArray, kCV_IntegerArray));
  EXPECT_FALSE(CompatibleKindForArray(kCV_Longint, kCV_Longint));
}

TEST_F(ArrayElements, GrowthRoundsUpAndNeverShrinks) {
  // 1 rounds to 64 and 511 to 512, in 64-byte steps. 512 goes to 1,024, and 102,399 to 102,400 =
  // 100 × 1,024. 102,400 goes to 106,496 = 13 × 8,192.
  const std::pair<int64_t, int64_t> steps[] = {{1, 64}, {511, 512}, {512, 1024}, {102399, 102400},
                                               {102400, 106496}};
  for (auto [needed, size] : steps) {
    char** h = nouvhandle(0);
    EXPECT_EQ(EnlargeArray(h, needed), 0);
    EXPECT_EQ(gethsize(h), size) << needed;
    // A smaller request leaves the handle as it was: growth never shrinks.
    EXPECT_EQ(EnlargeArray(h, 10), 0);
    EXPECT_EQ(gethsize(h), size);
    effhandle(h);
  }
}

TEST_F(ArrayElements, HandleLevelInsertionAndDeletion) {
  // Ten 4-byte elements 1..10 holding their numbers.
  int32_t count = 10;
  // Elements 0 to 10 of 4 bytes with no header; element i holds i.
  char** h = nouvhandle(4 * 11, 0);
  for (int32_t i = 1; i <= 10; ++i) std::memcpy(*h + 4 * i, &i, 4);
  auto at = [&h](int32_t i) {
    int32_t v;
    std::memcpy(&v, *h + 4 * i, 4);
    return v;
  };
  // Position 11 is past the count of 10.
  EXPECT_EQ(DeleteArrayElems_sub(h, count, 11, 1, 4, 0), kCVErr_IndexOutOfRange);
  // Ten elements asked from position 8 are cut to the three that exist (8 to 10), leaving elements
  // 0 to 7 in exactly 32 bytes.
  ASSERT_EQ(DeleteArrayElems_sub(h, count, 8, 10, 4, 0), 0);  // cut to elements 8..10
  EXPECT_EQ(count, 7);
  EXPECT_EQ(gethsize(h), 4 * 8);  // deletion leaves the exact size

  // Two zero elements at position 3 push the old elements 3 to 7 up to 5 to 9.
  ASSERT_EQ(InsertArrayElements_sub(h, count, 2, 3, 4, 0), 0);
  EXPECT_EQ(count, 9);
  EXPECT_EQ(at(2), 2);
  EXPECT_EQ(at(3), 0);
  EXPECT_EQ(at(4), 0);
  EXPECT_EQ(at(5), 3);
  // Position 99 is past count + 1, so one element is appended as element 10, and element 9 still
  // holds the shifted 7.
  ASSERT_EQ(InsertArrayElements_sub(h, count, 1, 99, 4, 0), 0);  // beyond the count: appended
  EXPECT_EQ(count, 10);
  EXPECT_EQ(at(9), 7);
  EXPECT_EQ(at(10), 0);
  // Eleven 4-byte elements need 44 bytes, rounded up to 64.
  EXPECT_EQ(gethsize(h), 64);  // grown in steps
  // A size past 32 bits is refused with nothing changed.
  EXPECT_EQ(InsertArrayElements_sub(h, count, INT32_MAX / 2, 1, 8, 0), kCVErr_Memory);
  EXPECT_EQ(count, 10);
  effhandle(h);

  // Several elements into an empty array take the exact size.
  count = 0;
  h = nouvhandle(2, 0);
  // A 2-byte header, element 0 and five new 6-byte elements: 2 + 6 × 6 = 38 bytes, not rounded.
  ASSERT_EQ(InsertArrayElements_sub(h, count, 5, 1, 6, 2), 0);
  EXPECT_EQ(gethsize(h), 2 + 6 * 6);
  effhandle(h);
}

TEST_F(ArrayElements, Resizing) {
  ChampVar cv = Of(kCV_Undefined);
  // An undefined cell becomes a longint array, and all six elements 0 to 5 start at zero.
  ASSERT_EQ(ResizeArrayCV(cv, kCV_Longint, 0, 5, false), 0);
  EXPECT_EQ(cv.kind, kCV_LongintArray);
  EXPECT_EQ(CVArrayCount(cv), 5);
  for (int32_t i = 0; i <= 5; ++i) EXPECT_EQ(GetLongFromArray(cv, i), 0);
  // An array kind stands for its element kind; an incompatible one changes nothing.
  EXPECT_EQ(ResizeArrayCV(cv, kCV_LongintArray, 0, 8, false), 0);
  EXPECT_EQ(CVArrayCount(cv), 8);
  // A date does not fit a longint array, so the count stays at 8.
  EXPECT_EQ(ResizeArrayCV(cv, kCV_Date, 0, 2, false), kCVErr_KindRefused);
  EXPECT_EQ(CVArrayCount(cv), 8);
  EXPECT_EQ(ResizeArrayCV(cv, kCV_Undefined, 0, -1, false), kCVErr_InvalidSize);
  effcv(cv);

  cv = Of(kCV_Undefined);
  // Given an array kind, an undefined cell becomes that kind of array.
  ASSERT_EQ(ResizeArrayCV(cv, kCV_LongintArray, 0, 1, false), 0);
  EXPECT_EQ(cv.kind, kCV_LongintArray);
  effcv(cv);

  ChampVar texts = Array(kCV_TextArray, 3);
  SetStringInArray(texts, 0, "zero");
  SetStringInArray(texts, 3, "three");
  // A real is refused by a text array; a Unicode element kind is compatible, so the array stays a
  // text array and shrinks to 2.
  EXPECT_EQ(ResizeArrayCV(texts, kCV_Real, 0, 1, false), kCVErr_KindRefused);
  EXPECT_EQ(CVArrayCount(texts), 3);
  ASSERT_EQ(ResizeArrayCV(texts, kCV_Unicode, 0, 2, false), 0);  // compatible: the kind stays
  EXPECT_EQ(texts.kind, kCV_TextArray);
  EXPECT_EQ(CVArrayCount(texts), 2);
  SetStringInArray(texts, 1, "one");
  // emptyFirst clears elements 1 to n before the resize, so "one" is gone while element 0's "zero"
  // survives.
  ASSERT_EQ(ResizeArrayCV(texts, kCV_Undefined, 0, 4, true), 0);  // emptied first: element 0 stays
  EXPECT_EQ(CVArrayCount(texts), 4);
  EXPECT_EQ(StringAt(texts, 0), "zero");
  EXPECT_EQ(StringAt(texts, 1), "");
  effcv(texts);
}

TEST_F(ArrayElements, Builders) {
  ChampVar cv;
  // A pointer array builder always gives the non-legacy pointer kind.
  ASSERT_EQ(NewPtrArray(cv, 2), 0);
  EXPECT_EQ(cv.kind, kCV_PointerArray);
  effcv(cv);
  ASSERT_EQ(NewBoolArray(cv, 1), 0);
  EXPECT_EQ(gethsize(CVArrayHandle(cv)), 4);  // never fewer than 4 bytes
  effcv(cv);
  ASSERT_EQ(NewStrUnicodeArray(cv, 1), 0);
  // A nonzero tag shows element 0 is an initialised Unicode string, not zeroed bytes.
  EXPECT_NE(inl::GetTag(*CVArrayHandle(cv)), 0u);  // element 0 is an empty string of its own
  EXPECT_EQ(GetArrayCurrentIndex(cv), 0);
  effcv(cv);
}

TEST_F(ArrayElements, NumericAppendersConvertByArrayKind) {
  struct Case {
    uint8_t array;
    std::function<int32_t(ChampVar&)> add;
    int32_t result;
    double expected;  // the element as a real (booleans 0 or 1)
  };
  // Integer array: 2.5 gives 2 and 3.5 gives 4, halfway cases going to the even neighbour; 70000
  // keeps its low 16 bits, 4464. −2.5 gives −2 and 7.6 gives 8. 0.4 stores false and −3 true. 2^32
  // + 9 cut to 32 bits gives 9.
  const Case cases[] = {
      {kCV_IntegerArray, [](ChampVar& a) { return AddRealToArray(a, 2.5); }, 0, 2},
      {kCV_IntegerArray, [](ChampVar& a) { return AddRealToArray(a, 3.5); }, 0, 4},
      {kCV_IntegerArray, [](ChampVar& a) { return AddLongToArray(a, 70000); }, 0, 4464},
      {kCV_LongintArray, [](ChampVar& a) { return AddRealToArray(a, -2.5); }, 0, -2},
      {kCV_TimeArray, [](ChampVar& a) { return AddRealToArray(a, 7.6); }, 0, 8},
      {kCV_BooleanArray, [](ChampVar& a) { return AddRealToArray(a, 0.4); }, 0, 0},
      {kCV_BooleanArray, [](ChampVar& a) { return AddLongToArray(a, -3); }, 0, 1},
      {kCV_RealArray, [](ChampVar& a) { return AddBoolToArray(a, true); }, 0, 1},
      {kCV_LongintArray, [](ChampVar& a) { return AddLong8ToArray(a, (int64_t(1) << 32) + 9); }, 0, 9},
      {kCV_Long8Array, [](ChampVar& a) { return AddLong8ToArray(a, int64_t(1) << 40); }, 0, double(int64_t(1) << 40)},
      {kCV_LongintArray, [](ChampVar& a) { return AddTimeToArray(a, 60); }, 0, 60},
      {kCV_RealArray, [](ChampVar& a) { return AddShortToArray(a, -4); }, 0, -4},
      // Kinds an appender does not serve.
      {kCV_Long8Array, [](ChampVar& a) { return AddRealToArray(a, 1); }, kCVErr_KindRefused, 0},
      {kCV_TimeArray, [](ChampVar& a) { return AddShortToArray(a, 1); }, kCVErr_KindRefused, 0},
      {kCV_TimeArray, [](ChampVar& a) { return AddLong8ToArray(a, 1); }, kCVErr_KindRefused, 0},
      {kCV_RealArray, [](ChampVar& a) { return AddTimeToArray(a, 1); }, kCVErr_KindRefused, 0},
      {kCV_DateArray, [](ChampVar& a) { return AddBoolToArray(a, true); }, kCVErr_KindRefused, 0},
      {kCV_TextArray, [](ChampVar& a) { return AddLongToArray(a, 1); }, kCVErr_KindRefused, 0},
  };
  for (const Case& c : cases) {
    ChampVar array = Array(c.array, 0);
    int32_t i = 0;
    // Forty appends go past the first growth step; a refused append stops the loop at once.
    for (; i < 40; ++i) {  // past the first growth step
      ASSERT_EQ(c.add(array), c.result) << int(c.array) << " " << c.expected;
      if (c.result != 0) break;
    }
    if (c.result == 0) {
      EXPECT_EQ(CVArrayCount(array), 40);
      ChampVar read;
      bool owns;
      ASSERT_EQ(GetArrayCVElem(array, 40, -1, read, owns, false), 0);
      double d = 0;
      // The element is converted to a real so one expected number covers every kind.
      CVToReal(read, &d, true);
      EXPECT_EQ(d, c.expected) << int(c.array);
    } else {
      // A refused append leaves the array empty.
      EXPECT_EQ(CVArrayCount(array), 0);
    }
    effcv(array);
  }
}

TEST_F(ArrayElements, AppendingAnyValue) {
  ChampVar texts = Array(kCV_TextArray, 0);
  ChampVar unicodes = Array(kCV_UnicodeArray, 0);
  ChampVar fixed;
  // Declared length 3 gives a 4-byte element, so three bytes fit.
  ASSERT_EQ(NewStrFixArray(fixed, 3, 0), 0);
  const ChampVar values[] = {Text("text"), Unicode("unicode"), Fixed(20, "declared")};
  // Each value is appended to all three arrays, so value i becomes element i + 1 in each.
  for (const ChampVar& v : values) {
    EXPECT_EQ(AddCVToArray(texts, v), 0);
    EXPECT_EQ(AddCVToArray(unicodes, v), 0);
    EXPECT_EQ(AddCVToArray(fixed, v), 0);
  }
  EXPECT_EQ(StringAt(texts, 2), "unicode");
  EXPECT_EQ(StringAt(unicodes, 3), "declared");
  EXPECT_EQ(StringAt(fixed, 1), "tex");  // element size 4: three bytes
  for (ChampVar v : values) effcv(v);

  // A text beyond 32,000 bytes enters a text array cut, as every text record is.
  std::string big(40000, 'x');
  // The 40,000 bytes become element 4 and are cut to the text record limit.
  ASSERT_EQ(AddMacStringToArray(texts, big.data(), int32_t(big.size())), 0);
  char** h = nouvhandle(0);
  // The handle is emptied and refilled with the element's bytes.
  ASSERT_EQ(GetTextFromArray(texts, 4, h), 0);
  EXPECT_EQ(gethsize(h), kMaxTextRecordLength);
  effhandle(h);

  // Values of other kinds go to the arrays that take them.
  ChampVar dates = Array(kCV_DateArray, 0);
  ChampVar date = Scalar<datum>(kCV_Date, datum{1, 2, 2003});
  EXPECT_EQ(AddCVToArray(dates, date), 0);
  // A date has no text appender, so the text array refuses it.
  EXPECT_EQ(AddCVToArray(texts, date), kCVErr_KindRefused);
  ChampVar blobs = Array(kCV_BlobArray, 0);
  ChampVar blob = Blob("bytes");
  EXPECT_EQ(AddCVToArray(blobs, blob), 0);
  ChampVar pictures = Array(kCV_PictureArray, 0);
  // The same BLOB appended to a picture array becomes a picture of its bytes.
  EXPECT_EQ(AddCVToArray(pictures, blob), 0);  // a picture made of the BLOB's bytes
  ChampVar read;
  bool owns;
  GetArrayCVElem(blobs, 1, -1, read, owns, false);
  // A BLOB array stores a copy with its own handle, keeping the size of 5.
  EXPECT_NE(CVGet<char**>(read, kCVOff_BlobHandle), CVGet<char**>(blob, kCVOff_BlobHandle));
  EXPECT_EQ(CVGet<int32_t>(read, kCVOff_BlobSize), 5);
  GetArrayCVElem(pictures, 1, -1, read, owns, false);
  EXPECT_EQ(CVPicture(read)->GetBytes(), "bytes");
  ChampVar undefined = Of(kCV_Undefined);
  EXPECT_EQ(AddCVToArray(texts, undefined), kCVErr_KindRefused);

  // Pointers: pointer arrays keep the object, legacy records become pointer objects.
  ChampVar pointers = Array(kCV_PointerArray, 0);
  VQ7Pointer* pointer = VQ7Pointer::CreateVariablePointer(2, "shared", 4, -1);
  // Creation gives one reference and the array adds one.
  ASSERT_EQ(AddPointerToArray(pointers, static_cast<kelp::IRefCountable*>(pointer)), 0);
  EXPECT_EQ(pointer->GetRefCount(), 2);
  pointeurrec record;
  pointer->GetLegacyPointer(record);
  // From a legacy record a pointer array builds a new pointer object, which still resolves to the
  // same variable name.
  ASSERT_EQ(AddPointerToArray(pointers, record), 0);
  GetArrayCVElem(pointers, 2, -1, read, owns, false);
  ASSERT_NE(CVPointer(read), nullptr);
  uint8_t scope;
  VString name;
  int32_t index, index2, frame;
  EXPECT_TRUE(static_cast<VQ7Pointer*>(CVPointer(read))->ResolveVariablePointer(scope, name, index, index2, frame));
  EXPECT_EQ(name, VString("shared"));
  // The test drops its reference; the array's reference goes when the array is released.
  pointer->Release();

  for (ChampVar* cv : {&texts, &unicodes, &fixed, &dates, &blobs, &pictures, &pointers, &blob}) effcv(*cv);
}

TEST_F(ArrayElements, TypedReaders) {
  ChampVar reals = Array(kCV_RealArray, 2);
  // The appended real becomes element 3 after the two zero elements.
  ASSERT_EQ(AddRealToArray(reals, -7.9), 0);
  // −7.9 truncated toward zero gives −7, not −8.
  EXPECT_EQ(GetLongFromArray(reals, 3), -7);
  EXPECT_EQ(GetRealFromArray(reals, 3), -7.9);
  // Index 4 is past n = 3, so the reader gives 0 instead of an error.
  EXPECT_EQ(GetRealFromArray(reals, 4), 0);
  EXPECT_FALSE(GetBoolFromArray(reals, 3));

  ChampVar dates = Array(kCV_DateArray, 0);
  ASSERT_EQ(AddDateToArray(dates, datum{9, 8, 2007}), 0);
  datum d;
  GetDateFromArray(dates, 1, d);
  EXPECT_EQ(d.year, 2007);
  GetDateFromArray(dates, 2, d);
  // Past the last element, and in a real array, the reader gives the null date with all fields
  // zero.
  EXPECT_EQ(d.year, 0);
  GetDateFromArray(reals, 1, d);
  EXPECT_EQ(d.day, 0);

  ChampVar texts = Array(kCV_TextArray, 0);
  ASSERT_EQ(AddStringToArray(texts, "abcdefgh"), 0);
  unsigned char buffer[256];
  // Capacity 5 is the length byte plus four bytes, so "abcd" is returned.
  ASSERT_EQ(GetStrFromArray(texts, 1, buffer, 5), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 1), buffer[0]), "abcd");
  EXPECT_EQ(GetStrFromArray(texts, 2, buffer, 256), kCVErr_IndexOutOfRange);
  EXPECT_EQ(GetStrFromArray(reals, 1, buffer, 256), kCVErr_KindRefused);
  // The fixed-length reader refuses a text array.
  EXPECT_EQ(GetStrFixFromArray(texts, 1, buffer, 256), kCVErr_KindRefused);
  char** h = nouvhandle(3);
  // The real array has elements 0 to 2, so index 9 fails the range test before the kind is
  // checked.
  EXPECT_EQ(GetTextFromArray(reals, 9, h), kCVErr_IndexOutOfRange);  // the index is tested first
  EXPECT_EQ(GetTextFromArray(reals, 1, h), kCVErr_KindRefused);
  // The handle was emptied although the read was refused.
  EXPECT_EQ(gethsize(h), 0);
  effhandle(h);

  ChampVar pictures = Array(kCV_PictureArray, 1);
  kelp::VPicture picture("pic");
  EXPECT_TRUE(SetPictInArray(pictures, 1, picture));
  // A second set replaces the element; it shares the temporary picture's data, which outlives the
  // temporary itself.
  EXPECT_TRUE(SetPictInArray(pictures, 1, kelp::VPicture("again")));
  ChampVar read;
  bool owns;
  GetArrayCVElem(pictures, 1, -1, read, owns, false);
  EXPECT_EQ(CVPicture(read)->GetBytes(), "again");
  // Index 2 is past n = 1, and a real array is not a picture array.
  EXPECT_FALSE(SetPictInArray(pictures, 2, picture));
  EXPECT_FALSE(SetPictInArray(reals, 1, picture));
  for (ChampVar* cv : {&reals, &dates, &texts, &pictures}) effcv(*cv);
}

TEST_F(ArrayElements, NullPointerRecords) {
  pointeurrec record;
  // GetNullPointer gives a record that IsPointerNull accepts.
  GetNullPointer(record);
  EXPECT_TRUE(IsPointerNull(record));
  record.name[2] = 1;  // a table number
  EXPECT_FALSE(IsPointerNull(record));
  GetNullPointer(record);
  // A variable pointer with an empty name still counts as null.
  record.kind = 1;  // a variable without a name
  EXPECT_TRUE(IsPointerNull(record));
  // A one-byte name, length byte first, makes the record non-null.
  record.name[0] = 1;
  record.name[1] = 'v';
  EXPECT_FALSE(IsPointerNull(record));
}
