#include "core/value/value_stream.h"

#include <gtest/gtest.h>

#include "core/value/cell_test_fixture.h"

#include <cstring>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/value/array_elements.h"
#include "core/value/champvar_elements.h"
#include "core/value/conversions.h"
#include "core/value/pointer_services.h"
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

  static ChampVar TextOf(size_t length) {
    ChampVar cv = Empty(kCV_Text);
    std::string bytes(length, 'x');
    ccrecord r{0, nullptr};
    r.Assign(bytes.data(), int64_t(length));
    CVSet<ccrecord>(cv, kCVOff_Payload, r);
    return cv;
  }
  static ChampVar LegacyPointer(const pointeurrec& record) {
    ChampVar cv = Empty(kCV_LegacyPointer);
    char** h = nouvhandle(sizeof record);
    std::memcpy(*h, &record, sizeof record);
    CVSet<char**>(cv, kCVOff_Payload, h);
    return cv;
  }

  static Bytes Write(const ChampVar& cv, bool big, kelp::VError* err = nullptr, int32_t setting = 2) {
    VMemoryStream s;
    big ? s.SetBigEndian() : s.SetLittleEndian();
    s.OpenWriting();
    kelp::VError e = WriteChampVarToStream(s, cv, nullptr, setting);
    if (err) *err = e;
    s.CloseWriting();
    return Bytes(s.GetDataPtr(), s.GetDataPtr() + s.GetDataSize());
  }
  static kelp::VError Read(const Bytes& bytes, bool big, ChampVar& cv) {
    VMemoryStream s(bytes.data(), bytes.size());
    big ? s.SetBigEndian() : s.SetLittleEndian();
    s.OpenReading();
    kelp::VError err = ReadChampVarFromStream(s, cv, nullptr);
    s.CloseReading();
    return err;
  }

};

// Cells of every kind with a stream form; the caller releases them.
std::vector<ChampVar> Samples() {
  auto empty = [](uint8_t kind) {
    ChampVar cv;
    BuildEmptyCV(kind, 0, cv);
    return cv;
  };
  std::vector<ChampVar> cells;
  auto add = [&](ChampVar cv) { cells.push_back(cv); };
  ChampVar c = empty(kCV_Real);
  CVSet<double>(c, 2, -1.25e300);
  add(c);
  c = empty(kCV_Date);
  CVSet<datum>(c, 2, {31, 12, 1999});
  add(c);
  add(empty(kCV_Undefined));
  c = empty(kCV_Boolean);
  CVSet<uint8_t>(c, 2, 1);
  add(c);
  c = empty(kCV_Integer);
  CVSet<int16_t>(c, 2, -300);
  add(c);
  c = empty(kCV_Longint);
  CVSet<int32_t>(c, 2, 0x01020304);
  add(c);
  c = empty(kCV_Time);
  CVSet<int32_t>(c, 2, 3600);
  add(c);
  c = empty(kCV_Long8);
  CVSet<int64_t>(c, 2, -(1LL << 50));
  add(c);
  c = empty(kCV_Text);
  ccrecord r{0, nullptr};
  r.Assign("text", 4);
  CVSet<ccrecord>(c, 2, r);
  add(c);
  add(empty(kCV_Text));
  c = empty(kCV_FixedString);
  CVSet<int16_t>(c, kCVOff_FixedLength, 10);
  transhandle(reinterpret_cast<const unsigned char*>("\003abc"), c);
  add(c);
  c = empty(kCV_Blob);
  char** h = nouvhandle(3);
  std::memcpy(*h, "\x00\x01\x02", 3);
  CVSet<int32_t>(c, kCVOff_BlobSize, 3);
  CVSet<char**>(c, kCVOff_BlobHandle, h);
  add(c);
  add(empty(kCV_Blob));
  VStringToCV(VString("uni\u00e9\U0001F600"), c);
  add(c);
  c = empty(kCV_Picture);
  CVSet<kelp::VPicture*>(c, 2, new kelp::VPicture(std::string_view("PIC")));
  add(c);
  add(empty(kCV_Picture));
  c = empty(kCV_Object);
  auto* object = new kelp::VJSONObject;
  object->SetProperty("a", VJSONValue(VString("b")));
  CVSet<kelp::VJSONObject*>(c, 2, object);
  add(c);
  add(empty(kCV_Object));
  c = empty(kCV_Collection);
  auto* array = new kelp::VJSONArray;
  array->Push(VJSONValue(1.5));
  CVSet<kelp::VJSONArray*>(c, 2, array);
  add(c);
  c = empty(kCV_Pointer);
  CVSet<kelp::IRefCountable*>(c, 2, VQ7Pointer::CreateFieldPointer(2, 5));
  add(c);
  add(empty(kCV_Pointer));
  pointeurrec p;
  GetNullPointer(p);
  p.kind = 1;
  p.scope = 1;
  std::memcpy(p.name, "\004vVar", 5);
  p.index = 7;
  c = empty(kCV_LegacyPointer);
  h = nouvhandle(sizeof p);
  std::memcpy(*h, &p, sizeof p);
  CVSet<char**>(c, 2, h);
  add(c);
  add(empty(kCV_LegacyPointer));

  // Arrays, element 0 set as well.
  ChampVar a;
  NewArray(a, kCV_RealArray, 0, 2);
  double d = 3.25;
  std::memcpy(*CVArrayHandle(a), &d, 8);
  AddRealToArray(a, -0.5);
  add(a);
  for (uint8_t kind : {kCV_IntegerArray, kCV_LongintArray, kCV_TimeArray, kCV_BooleanArray}) {
    NewArray(a, kind, 0, 0);
    for (int i = 0; i < 9; ++i) AddLongToArray(a, i % 3);
    add(a);
  }
  NewArray(a, kCV_BooleanArray, 0, 0);
  add(a);
  NewArray(a, kCV_DateArray, 0, 0);
  AddDateToArray(a, datum{1, 2, 2003});
  add(a);
  for (uint8_t kind : {kCV_TextArray, kCV_StringArray, kCV_UnicodeArray}) {
    NewArray(a, kind, 12, 0);
    AddStringToArray(a, VString("one"));
    AddStringToArray(a, VString(""));
    SetStringInArray(a, 0, VString("zero"));
    add(a);
  }
  NewArray(a, kCV_PictureArray, 0, 1);
  kelp::VPicture pict(std::string_view("P1"));
  AddPictToArray(a, &pict);
  add(a);
  NewArray(a, kCV_BlobArray, 0, 1);
  h = nouvhandle(2);
  std::memcpy(*h, "ab", 2);
  AddBlobToArray(a, h);
  effhandle(h);
  add(a);
  NewArray(a, kCV_ObjectArray, 0, 1);
  AddObjectToArray(a, object);
  add(a);
  // A two-dimensional array of two longint rows.
  ChampVar two;
  New2DArray(two, kCV_LongintArray, 0);
  InsertArrayElems(two, 1, 2);
  ChampVar row;
  LoadRow(two, 1, row);
  AddLongToArray(row, 11);
  StoreRow(two, 1, row);
  add(two);
  return cells;
}

}  // namespace

TEST_F(ValueStream, EveryKindRoundTripsInBothByteOrders) {
  std::vector<ChampVar> cells = Samples();
  for (bool big : {false, true}) {
    for (const ChampVar& cv : cells) {
      kelp::VError err = 0;
      Bytes first = Write(cv, big, &err);
      ASSERT_EQ(err, VE_OK) << int(cv.kind);
      ChampVar back;
      ASSERT_EQ(Read(first, big, back), VE_OK) << int(cv.kind);
      EXPECT_EQ(back.kind, cv.kind);
      EXPECT_EQ(Write(back, big), first) << "kind " << int(cv.kind) << (big ? " big" : " little");
      if (cv.kind == kCV_Object && CVObject(cv)) {
        EXPECT_TRUE(VJSONValue(CVObject(cv)) == VJSONValue(CVObject(back)));
      }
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
  Bytes little = Write(reals, false), big = Write(reals, true);
  EXPECT_EQ(Bytes(big.begin() + 1, big.begin() + 5), (Bytes{0, 0, 0, 3}));
  EXPECT_EQ(Bytes(little.begin() + 1, little.begin() + 5), (Bytes{3, 0, 0, 0}));
  EXPECT_EQ(little.size(), 1 + 8 + 4 * 10u);
  EXPECT_EQ(Bytes(big.begin() + 9, big.end()), Bytes(little.begin() + 9, little.end()));
  DisposeCV(reals);

  ChampVar one = Scalar<double>(kCV_Real, 1.0);
  EXPECT_EQ(Write(one, false), (Bytes{1, 0xFF, 0x3F, 0, 0x80, 0, 0, 0, 0, 0, 0}));

  EXPECT_EQ(Write(Empty(kCV_Blob), false), (Bytes{30, 0, 0, 0, 0}));

  for (auto [n, bitBytes] : {std::pair{9, 2u}, {0, 1u}}) {
    ChampVar bools = Array(kCV_BooleanArray, n);
    EXPECT_EQ(Write(bools, false).size(), 1 + 8 + bitBytes) << n;
    DisposeCV(bools);
  }

  ChampVar pointer = Empty(kCV_Pointer);
  CVSet<kelp::IRefCountable*>(pointer, 2, VQ7Pointer::CreateFieldPointer(2, 5));
  EXPECT_EQ(Write(pointer, true), (Bytes{40, 0, 0, 2, 0, 5}));
  DisposeCV(pointer);
}

TEST_F(ValueStream, LongTextsAreCutOnRead) {
  ChampVar text = TextOf(40000);
  Bytes bytes = Write(text, false);
  ASSERT_EQ(bytes.size(), 1 + 2 + 4 + 40000u);
  EXPECT_EQ(Bytes(bytes.begin() + 1, bytes.begin() + 7), (Bytes{0xFF, 0xFF, 0x40, 0x9C, 0, 0}));
  ChampVar back;
  ASSERT_EQ(Read(bytes, false, back), VE_OK);
  EXPECT_EQ(CVGet<ccrecord>(back, 2).GetLength(), kMaxTextRecordLength);
  DisposeCV(back);
  DisposeCV(text);
}

TEST_F(ValueStream, KindsWithoutStreamForm) {
  kelp::StErrorContextInstaller errors(false);
  for (uint8_t kind : {kCV_String, kCV_Null}) {
    kelp::VError err = 0;
    EXPECT_EQ(Write(Empty(kind), false, &err), Bytes{kind});
    EXPECT_EQ(err, kelp::VE_CANNOT_FLATTEN);
  }
  ChampVar cv;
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
  std::memcpy(&field, record.name, 2);
  std::memcpy(&table, record.name + 2, 2);
  EXPECT_EQ(table * 100 + field, 205);
  DisposeCV(cv);
}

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
  std::vector<ChampVar> cells = Samples();
  for (const ChampVar& cv : cells) {
    Bytes full = Write(cv, false);
    for (size_t cut = 0; cut < full.size(); ++cut) {
      ChampVar back;
      kelp::VError err = Read(Bytes(full.begin(), full.begin() + cut), false, back);
      bool fixed = cut > 0 && (cv.kind == kCV_Date || cv.kind == kCV_Integer || cv.kind == kCV_Longint ||
                               cv.kind == kCV_Time || cv.kind == kCV_Long8);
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
  const Case cases[] = {
      {"negative count", {16, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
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
  for (const Case& c : cases) {
    ChampVar cv;
    EXPECT_NE(Read(c.bytes, false, cv), VE_OK) << c.what;
    EXPECT_EQ(cv.kind, kCV_Undefined) << c.what;
  }
}
