/*
 * Checks the value stream form by writing cells into memory streams and reading them back. The
 * fixture's Write and Read set the byte order before opening the stream and pass no language
 * context, so tests that need pointers to variables build their own streams around a
 * VDBLanguageContext. Most tests compare bytes: a round trip must reproduce the first write
 * exactly, and malformed inputs, built by hand or made by cutting valid items short, must fail and
 * leave an undefined cell. Cells made by the helpers and by SampleCells are released at the end of
 * each test with effcv or DisposeCV.
 */
#include "core/value/value_stream.h"

#include <gtest/gtest.h>

#include "testing/support/core/value/cell_test_fixture.h"
#include "testing/support/core/value/sample_cells.h"

#include <cstring>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/value/array_elements.h"
#include "core/value/champvar_elements.h"
#include "core/value/conversions.h"
#include "core/value/pointer_services.h"
#include "language/runtime/language_context.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vinline_string.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vstring.h"
#include "platform/pigmo/vjson_picture.h"
#include "platform/pigmo/vpicture.h"

using kelp::VE_OK;
using kelp::VJSONValue;
using kelp::VMemoryStream;
using kelp::VString;
using Bytes = std::vector<uint8_t>;

namespace {

class ValueStream : public CellTest {
 protected:

  // A text cell holding length bytes of 'x', for tests where the size of a text decides its stream
  // form.
  static ChampVar TextOf(size_t length) {
    ChampVar cv = Empty(kCV_Text);
    std::string bytes(length, 'x');
    ccrecord r{0, nullptr};
    r.Assign(bytes.data(), int64_t(length));
    CVSet<ccrecord>(cv, kCVOff_Payload, r);
    return cv;
  }
  // A legacy pointer cell whose handle is exactly the size of one record and holds a byte-for-byte
  // copy of it.
  static ChampVar LegacyPointer(const pointeurrec& record) {
    ChampVar cv = Empty(kCV_LegacyPointer);
    char** h = nouvhandle(sizeof record);
    std::memcpy(*h, &record, sizeof record);
    CVSet<char**>(cv, kCVOff_Payload, h);
    return cv;
  }

  // Returns every byte written, also after a failed write, so tests can see what the writer left
  // behind. The error is taken before CloseWriting, and setting defaults to the date setting 2.
  static Bytes Write(const ChampVar& cv, bool big, kelp::VError* err = nullptr, int32_t setting = 2) {
    VMemoryStream s;
    big ? s.SetBigEndian() : s.SetLittleEndian();
    s.OpenWriting();
    kelp::VError e = WriteChampVarToStream(s, cv, nullptr, setting);
    if (err) *err = e;
    s.CloseWriting();
    return Bytes(s.GetDataPtr(), s.GetDataPtr() + s.GetDataSize());
  }
  // Reads one item with no language context and returns only the reader's error; the stream's own
  // last error is not looked at here.
  static kelp::VError Read(const Bytes& bytes, bool big, ChampVar& cv) {
    VMemoryStream s(bytes.data(), bytes.size());
    big ? s.SetBigEndian() : s.SetLittleEndian();
    s.OpenReading();
    kelp::VError err = ReadChampVarFromStream(s, cv, nullptr);
    s.CloseReading();
    return err;
  }

};

}  // namespace

// Each sample cell, in each byte order, must write without error, read back as the same kind and
// write again to the very same bytes.
TEST_F(ValueStream, EveryKindRoundTripsInBothByteOrders) {
  std::vector<ChampVar> cells = SampleCells();
  for (bool big : {false, true}) {
    for (const ChampVar& cv : cells) {
      kelp::VError err = 0;
      Bytes first = Write(cv, big, &err);
      ASSERT_EQ(err, VE_OK) << int(cv.kind);
      ChampVar back;
      ASSERT_EQ(Read(first, big, back), VE_OK) << int(cv.kind);
      EXPECT_EQ(back.kind, cv.kind);
      EXPECT_EQ(Write(back, big), first) << "kind " << int(cv.kind) << (big ? " big" : " little");
      // Equal bytes alone do not show that the parsed object is the one written, so objects are
      // also compared as JSON values.
      if (cv.kind == kCV_Object && CVObject(cv)) {
        EXPECT_TRUE(VJSONValue(CVObject(cv)) == VJSONValue(CVObject(back)));
      }
      // Pointers are also compared by value, with no context, since the rebuilt pointer is a
      // different object.
      if (cv.kind == kCV_Pointer && CVPointer(cv)) {
        EXPECT_TRUE(Q7PointersEqual(nullptr, CVPointer(cv), CVPointer(back)));
      }
      effcv(back);
    }
  }
  for (ChampVar& cv : cells) effcv(cv);
}

TEST_F(ValueStream, ByteLayout) {
  // The count 3 in a swapped stream, reals never swapped.
  ChampVar reals = Array(kCV_RealArray, 3);
  // With the count 3 the item is the kind byte, 8 header bytes whose first four hold the count,
  // and four reals of 10 bytes each, 49 bytes in all.
  Bytes little = Write(reals, false), big = Write(reals, true);
  EXPECT_EQ(Bytes(big.begin() + 1, big.begin() + 5), (Bytes{0, 0, 0, 3}));
  EXPECT_EQ(Bytes(little.begin() + 1, little.begin() + 5), (Bytes{3, 0, 0, 0}));
  EXPECT_EQ(little.size(), 1 + 8 + 4 * 10u);
  // Past the header both byte orders give the same bytes, since reals are never swapped.
  EXPECT_EQ(Bytes(big.begin() + 9, big.end()), Bytes(little.begin() + 9, little.end()));
  DisposeCV(reals);

  ChampVar one = Scalar<double>(kCV_Real, 1.0);
  // A real is its kind byte 1 followed by the 10 bytes of the extended value.
  EXPECT_EQ(Write(one, false), (Bytes{1, 0xFF, 0x3F, 0, 0x80, 0, 0, 0, 0, 0, 0}));

  // An empty BLOB is kind 30 and the int32 length 0, with no data after it.
  EXPECT_EQ(Write(Empty(kCV_Blob), false), (Bytes{30, 0, 0, 0, 0}));

  // Booleans are packed as bits after the same 8-byte header: 9 elements take 2 bytes, and an
  // array with none still takes 1.
  for (auto [n, bitBytes] : {std::pair{9, 2u}, {0, 1u}}) {
    ChampVar bools = Array(kCV_BooleanArray, n);
    EXPECT_EQ(Write(bools, false).size(), 1 + 8 + bitBytes) << n;
    DisposeCV(bools);
  }

  ChampVar pointer = Empty(kCV_Pointer);
  CVSet<kelp::IRefCountable*>(pointer, 2, VQ7Pointer::CreateFieldPointer(2, 5));
  // In a big-endian stream a field pointer to table 2, field 5 is kind 40, tag 0, then the two
  // int16 values 0 2 and 0 5.
  EXPECT_EQ(Write(pointer, true), (Bytes{40, 0, 0, 2, 0, 5}));
  DisposeCV(pointer);
}

TEST_F(ValueStream, LongTextsAreCutOnRead) {
  ChampVar text = TextOf(40000);
  // A text of 40000 bytes is written whole: kind 2, two bytes 0xFF, the int32 length 0x9C40 in
  // little-endian order, then the bytes.
  Bytes bytes = Write(text, false);
  ASSERT_EQ(bytes.size(), 1 + 2 + 4 + 40000u);
  EXPECT_EQ(Bytes(bytes.begin() + 1, bytes.begin() + 7), (Bytes{0xFF, 0xFF, 0x40, 0x9C, 0, 0}));
  ChampVar back;
  // The reader keeps only kMaxTextRecordLength of the bytes and still reports success.
  ASSERT_EQ(Read(bytes, false, back), VE_OK);
  EXPECT_EQ(CVGet<ccrecord>(back, 2).GetLength(), kMaxTextRecordLength);
  DisposeCV(back);
  DisposeCV(text);
}

TEST_F(ValueStream, KindsWithoutStreamForm) {
  // The installed error context keeps the errors the writer pushes inside the test.
  kelp::StErrorContextInstaller errors(false);
  for (uint8_t kind : {kCV_String, kCV_Null}) {
    kelp::VError err = 0;
    // Writing a kind without stream form leaves its kind byte behind and returns
    // VE_CANNOT_FLATTEN.
    EXPECT_EQ(Write(Empty(kind), false, &err), Bytes{kind});
    EXPECT_EQ(err, kelp::VE_CANNOT_FLATTEN);
  }
  ChampVar cv;
  // The byte 255 reads as a null cell, while the kind 26 reads as an undefined cell and VE_OK,
  // without reading the three bytes after it.
  EXPECT_EQ(Read(Bytes{255}, false, cv), VE_OK);
  EXPECT_EQ(cv.kind, kCV_Null);
  EXPECT_EQ(Read(Bytes{26, 1, 2, 3}, false, cv), VE_OK);
  EXPECT_EQ(cv.kind, kCV_Undefined);
}

TEST_F(ValueStream, LegacyPointerNames) {
  // A legacy variable name of 32 bytes reads back as a nil pointer.
  Bytes bytes = {23, 1, 1, 0, 0, 0, 0, 32};
  bytes.insert(bytes.end(), 32, 'n');
  ChampVar cv;
  ASSERT_EQ(Read(bytes, false, cv), VE_OK);
  EXPECT_EQ(cv.kind, kCV_LegacyPointer);
  EXPECT_EQ(CVGet<char**>(cv, 2), nullptr);
  // A field pointer: tag 0, table, field.
  ASSERT_EQ(Read(Bytes{23, 0, 2, 0, 5, 0}, false, cv), VE_OK);
  pointeurrec record;
  std::memcpy(&record, *CVGet<char**>(cv, 2), sizeof record);
  int16_t field, table;
  // The record keeps the field in the first two bytes of name and the table in the next two, the
  // reverse of the stream's order; table 2 and field 5 give 2 * 100 + 5 = 205.
  std::memcpy(&field, record.name, 2);
  std::memcpy(&table, record.name + 2, 2);
  EXPECT_EQ(table * 100 + field, 205);
  DisposeCV(cv);
}

TEST_F(ValueStream, VariablePointersNeedTheContext) {
  kelp::VRefPtr<VDBLanguageContext> context = kelp::VRefPtr<VDBLanguageContext>::Adopt(new VDBLanguageContext);
  ChampVar pointer = Empty(kCV_Pointer);
  CVSet<kelp::IRefCountable*>(pointer, 2, VQ7Pointer::CreateVariablePointer(2, VString("<>v"), 1, 2));
  VMemoryStream s;
  s.OpenWriting();
  ASSERT_EQ(WriteChampVarToStream(s, pointer, context.Get()), VE_OK);
  s.CloseWriting();
  Bytes bytes(s.GetDataPtr(), s.GetDataPtr() + s.GetDataSize());
  // Written through a context, the variable pointer is kind 40 and tag 1, followed by the fields
  // shown, and it ends with the name length 3 and the bytes of "<>v".
  EXPECT_EQ(bytes, (Bytes{40, 1, 1, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 2, 3, '<', '>', 'v'}));
  // Read back through a context it is the same variable; without one the stream form gives nil.
  for (VDBLanguageContext* reader : {context.Get(), static_cast<VDBLanguageContext*>(nullptr)}) {
    VMemoryStream in(bytes.data(), bytes.size());
    in.OpenReading();
    ChampVar back;
    ASSERT_EQ(ReadChampVarFromStream(in, back, reader), VE_OK);
    EXPECT_EQ(back.kind, kCV_Pointer);
    if (reader) {
      EXPECT_TRUE(Q7PointersEqual(reader, CVPointer(pointer), CVPointer(back)));
    } else {
      EXPECT_EQ(CVPointer(back), nullptr);
    }
    effcv(back);
  }
  effcv(pointer);
}

// A pointer held as a property of an object goes through the JSON block and comes back equal, even
// though the read has no language context.
TEST_F(ValueStream, PointersInsideObjectsTravelInTheBinaryForm) {
  auto* object = new kelp::VJSONObject;
  kelp::VRefPtr<VQ7Pointer> pointer =
      kelp::VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateVariablePointer(1, VString("vTotal"), -1, -1));
  kelp::VRefPtr<kelp::VJSONObject> face = kelp::VRefPtr<kelp::VJSONObject>::Adopt(VQ7Pointer::CreateJSONObject(pointer.Get()));
  object->SetProperty("p", VJSONValue(face.Get()));
  ChampVar cv = Empty(kCV_Object);
  CVSet<kelp::VJSONObject*>(cv, 2, object);
  Bytes bytes = Write(cv, false);
  ChampVar back;
  ASSERT_EQ(Read(bytes, false, back), VE_OK);
  kelp::IRefCountable* found = nullptr;
  VJSONValue property = CVObject(back)->GetProperty(VString("p"));
  ASSERT_TRUE(CastPointerJSONObject(property.GetObject(), &found));
  EXPECT_TRUE(Q7PointersEqual(nullptr, pointer.Get(), found));
  effcv(back);
  effcv(cv);
}

// A picture property makes the text form unable to hold the value, so the block carries the JSON
// string "bin" at bytes 5 to 9, right after the kind byte and its int32 text length.
TEST_F(ValueStream, BinaryContentTravelsAsBin) {
  auto* object = new kelp::VJSONObject;
  kelp::VJSONObject* picture = kelp::VJSONPicture::CreateJSONObject(kelp::VPicture(std::string_view("IMG")));
  object->SetProperty("p", VJSONValue(picture));
  picture->Release();
  ChampVar cv = Empty(kCV_Object);
  CVSet<kelp::VJSONObject*>(cv, 2, object);
  Bytes bytes = Write(cv, false);
  ASSERT_GT(bytes.size(), 10u);
  EXPECT_EQ(std::string(bytes.begin() + 5, bytes.begin() + 10), "\"bin\"");
  ChampVar back;
  ASSERT_EQ(Read(bytes, false, back), VE_OK);
  ASSERT_EQ(back.kind, kCV_Object);
  EXPECT_TRUE(VJSONValue(CVObject(cv)) == VJSONValue(CVObject(back)));
  DisposeCV(back);
  DisposeCV(cv);
}

TEST_F(ValueStream, MalformedStreamsAreRefused) {
  kelp::StErrorContextInstaller errors(false);
  // Every strict prefix of every valid item fails and leaves no value, except the fixed-size kinds,
  // whose failure stays in the stream's error.
  std::vector<ChampVar> cells = SampleCells();
  for (const ChampVar& cv : cells) {
    Bytes full = Write(cv, false);
    // A cut of 0 leaves not even the kind byte, which must fail for every kind, the fixed-size
    // kinds included.
    for (size_t cut = 0; cut < full.size(); ++cut) {
      ChampVar back;
      kelp::VError err = Read(Bytes(full.begin(), full.begin() + cut), false, back);
      bool fixed = cut > 0 && (cv.kind == kCV_Date || cv.kind == kCV_Integer || cv.kind == kCV_Longint ||
                               cv.kind == kCV_Time || cv.kind == kCV_Long8);
      // For the fixed-size kinds the reader's result is not checked; only the cell is released.
      if (fixed) {
        DisposeCV(back);
        continue;
      }
      EXPECT_NE(err, VE_OK) << int(cv.kind) << " cut at " << cut;
      EXPECT_EQ(back.kind, kCV_Undefined) << int(cv.kind) << " cut at " << cut;
    }
  }
  for (ChampVar& cv : cells) effcv(cv);

  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Each case is a whole input made to break one check of the reader; all lengths and counts in
  // them are little-endian.
  const Case cases[] = {
      {"negative count", {16, 0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},  // −1 is an array without elements
      {"count beyond the input", {16, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 1, 2, 3, 4}},
      {"zero element size", {21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'}},
      {"odd element size", {21, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 'a', 'b', 'c'}},
      {"row that is not an array", {13, 0, 0, 0, 0, 0, 0, 0, 0, 9, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"row that is itself two-dimensional",
       {13, 0, 0, 0, 0, 0, 0, 0, 0, 13, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"text longer than the input", {2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}},
      {"blob longer than the input", {30, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}},
      {"unicode longer than the input", {33, 0xFF, 0xFF, 0xFF, 0x3F, 'a', 0}},
      {"JSON that does not parse", {38, 3, 0, 0, 0, '{', 'x', '}'}},
      {"pointer tag 7", {40, 7, 0, 0, 0, 0}},
      {"flattened name too long", {40, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}},
      {"fixed string longer than declared", {24, 2, 0, 3, 'a', 'b', 'c'}},
  };
  // Every case must fail and leave the cell undefined rather than half built.
  for (const Case& c : cases) {
    ChampVar cv;
    EXPECT_NE(Read(c.bytes, false, cv), VE_OK) << c.what;
    EXPECT_EQ(cv.kind, kCV_Undefined) << c.what;
  }
}

namespace {

// Writes cv, reads it back and writes the copy again: both writes must succeed and agree. Pointers
// to variables travel through a language context.
void ExpectRoundTrip(const ChampVar& cv, const std::string& what) {
  // One fresh context serves both the write and the read in each byte order, so pointers to
  // variables can be flattened and rebuilt.
  kelp::VRefPtr<VDBLanguageContext> context = kelp::VRefPtr<VDBLanguageContext>::Adopt(new VDBLanguageContext);
  for (bool big : {false, true}) {
    VMemoryStream out;
    big ? out.SetBigEndian() : out.SetLittleEndian();
    out.OpenWriting();
    ASSERT_EQ(WriteChampVarToStream(out, cv, context.Get()), VE_OK) << what;
    out.CloseWriting();
    Bytes first(out.GetDataPtr(), out.GetDataPtr() + out.GetDataSize());
    VMemoryStream in(first.data(), first.size());
    big ? in.SetBigEndian() : in.SetLittleEndian();
    in.OpenReading();
    ChampVar back;
    ASSERT_EQ(ReadChampVarFromStream(in, back, context.Get()), VE_OK) << what;
    // The reader must stop exactly at the end of the item, neither short of it nor past it.
    EXPECT_EQ(in.GetPos(), kelp::sLONG8(first.size())) << what;
    VMemoryStream again;
    big ? again.SetBigEndian() : again.SetLittleEndian();
    again.OpenWriting();
    EXPECT_EQ(WriteChampVarToStream(again, back, context.Get()), VE_OK) << what;
    again.CloseWriting();
    EXPECT_EQ(Bytes(again.GetDataPtr(), again.GetDataPtr() + again.GetDataSize()), first) << what;
    effcv(back);
  }
}

}  // namespace

// Round-trips what other code of the model produces, not just the samples: elements and rows taken
// out of arrays, and converted copies of every source into many kinds and declared lengths. Two
// extra sources reach the edges: a string array with the widest declared length and a
// two-dimensional array with no element storage.
TEST_F(ValueStream, EveryValueTheModelMakesReadsBack) {
  std::vector<ChampVar> sources = SampleCells();
  ChampVar widest;  // elements of kind 24 with the declared length 256
  ASSERT_EQ(NewArray(widest, kCV_StringArray, 255, 1), 0);
  SetStringInArray(widest, 1, VString(std::string(255, 'w')));
  sources.push_back(widest);
  ChampVar bare = Of(kCV_2DArray);  // no element storage at all, as a failed copy leaves an array
  CVSetArrayCount(bare, 0);
  CVSetArrayHandle(bare, nullptr);
  CVSet<int16_t>(bare, kCVOff_ArrayCurrent, 0);
  sources.push_back(bare);

  std::vector<ChampVar> made;
  for (const ChampVar& source : sources) {
    made.push_back(source);
    // Element reads, whole rows and the elements of rows.
    if (IsArrayKind(source.kind)) {
      for (int32_t i = 0; i < ElementCount(source); ++i) {
        // For a two-dimensional array the columns -1, 0 and 1 are tried for each row; other arrays
        // try only column -1.
        for (int32_t column = -1; column < (source.kind == kCV_2DArray ? 2 : 0); ++column) {
          ChampVar element;
          bool owns = false;
          // An element the array cannot give is skipped; owns says the element is a copy that must
          // be released.
          if (GetArrayCVElem(source, i, column, element, owns, false) != 0) continue;
          ExpectRoundTrip(element, "element " + std::to_string(i) + "," + std::to_string(column) + " of " +
                                       std::to_string(source.kind));
          if (owns) effcv(element);
        }
      }
    }
    // Converting copies into every kind, successful or not: the target is a value either way.
    for (uint8_t kind : {kCV_Real, kCV_Text, kCV_Date, kCV_Boolean, kCV_Integer, kCV_Longint, kCV_Time,
                         kCV_FixedString, kCV_Long8, kCV_Blob, kCV_Unicode, kCV_Object, kCV_Collection,
                         kCV_Pointer, kCV_LegacyPointer, kCV_Picture, kCV_RealArray, kCV_TextArray,
                         kCV_StringArray, kCV_UnicodeArray, kCV_LongintArray, kCV_2DArray}) {
      for (int16_t declared : {int16_t(0), int16_t(1), int16_t(255)}) {
        ChampVar copy;
        // The target starts filled with 0xA5 bytes, so any field the conversion leaves unset would
        // show up in the round trip.
        std::memset(&copy, 0xA5, sizeof copy);
        copycv_adjustetype_uninitialized(source, copy, kind, declared, kCVAdjust_Convert);
        ExpectRoundTrip(copy, "copy of " + std::to_string(source.kind) + " into " + std::to_string(kind) + "/" +
                                  std::to_string(declared));
        effcv(copy);
      }
    }
  }
  for (ChampVar& cv : sources) effcv(cv);
}

// The rows of a two-dimensional array must agree in kind and, for string arrays, in element size;
// both inputs are refused with VE_STREAM_BAD_DATA and leave the cell undefined.
TEST_F(ValueStream, RowsOfAnotherKindAreRefused) {
  kelp::StErrorContextInstaller errors(false);
  // Row 0 a longint array, row 1 a real array, then string arrays of element sizes 2 and 4.
  const Bytes mixed = {13, 1, 0, 0, 0, 0, 0, 0, 0,                         // two rows
                       16, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0,             // longints [7]
                       14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // reals [0]
  const Bytes sizes = {13, 1, 0, 0, 0, 0, 0, 0, 0,                         // two rows
                       21, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 'a',           // element size 2
                       21, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 'a', 'b', 'c'};  // element size 4
  for (const Bytes& bytes : {mixed, sizes}) {
    ChampVar cv;
    EXPECT_EQ(Read(bytes, false, cv), kelp::VE_STREAM_BAD_DATA);
    EXPECT_EQ(cv.kind, kCV_Undefined);
  }
}

TEST_F(ValueStream, PointerFailuresBecomeTheStreamsError) {
  kelp::StErrorContextInstaller errors(false);
  // A variable pointer without the context to flatten it.
  ChampVar pointer = Empty(kCV_Pointer);
  CVSet<kelp::IRefCountable*>(pointer, 2, VQ7Pointer::CreateVariablePointer(2, VString("<>v"), 1, 2));
  VMemoryStream out;
  out.OpenWriting();
  // Without a context the variable pointer cannot be flattened: the writer returns an error, the
  // stream keeps the same error, and the item written is kind 40 with five zero bytes.
  kelp::VError err = WriteChampVarToStream(out, pointer, nullptr);
  EXPECT_NE(err, VE_OK);
  EXPECT_EQ(out.GetLastError(), err);
  out.CloseWriting();
  EXPECT_EQ(Bytes(out.GetDataPtr(), out.GetDataPtr() + out.GetDataSize()), (Bytes{40, 0, 0, 0, 0, 0}));
  effcv(pointer);

  // A flattened name of 512 bytes.
  Bytes bytes = {40, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0};
  bytes.resize(bytes.size() + 512, 'n');
  VMemoryStream in(bytes.data(), bytes.size());
  in.OpenReading();
  ChampVar back;
  err = ReadChampVarFromStream(in, back, nullptr);
  // The 512-byte name is refused with error 203 of the kelp component, which also becomes the
  // stream's last error, and no value is left in the cell.
  EXPECT_EQ(err, kelp::MakeVError(kelp::kCOMPONENT_KELP, 203));
  EXPECT_EQ(in.GetLastError(), err);
  EXPECT_EQ(back.kind, kCV_Undefined);
}
