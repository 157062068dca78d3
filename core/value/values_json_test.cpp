/*
 * Tests the conversions between cells and JSON values: the date-setting tables, scalar and array
 * round trips through CVToVJSONValue and VJSONValueToCV, how numbers narrow into integer kinds,
 * the date options, the refused kinds, pictures and pointers as objects, and the text that
 * VJSONWriterQ7::StringifyCV writes. The fixture reads and writes raw array elements and stores
 * values through Store. Store follows the caller protocol of VJSONValueToCV: it takes a shallow
 * copy first and disposes that copy only when replaced comes back set. Cells come from the
 * CellTest helpers, and each test disposes the cells it keeps.
 */
#include "core/value/values_json.h"

#include <gtest/gtest.h>

#include "testing/support/core/value/cell_test_fixture.h"

#include <cstring>

#include "core/text/legacy_handles.h"
#include "core/value/array_elements.h"
#include "core/value/conversions.h"
#include "core/value/pointer_services.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vinline_string.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"
#include "platform/pigmo/vjson_picture.h"
#include "platform/pigmo/vpicture.h"

using kelp::VJSONValue;
using kelp::VString;

namespace {

class ValuesJSON : public CellTest {
 protected:

  // Reads element i of the cell's array storage by copying sizeof(T) bytes at offset i *
  // sizeof(T), so index 0 is element zero. The byte copy makes no alignment assumption about the
  // handle's storage.
  template <class T>
  static T At(const ChampVar& cv, int32_t i) {
    T v;
    std::memcpy(&v, *CVArrayHandle(cv) + i * sizeof(T), sizeof(T));
    return v;
  }
  template <class T>
  static void SetAt(ChampVar& cv, int32_t i, T v) {
    // Writes element i in the same layout as At; it neither resizes nor counts the array.
    std::memcpy(*CVArrayHandle(cv) + i * sizeof(T), &v, sizeof(T));
  }
  // Stores value into cell as VJSONValueToCV's callers do.
  static int32_t Store(const VJSONValue& value, ChampVar& cv, int32_t options = 0) {
    // A shallow copy of the cell before the store. When replaced is set, the old storage was
    // overwritten without release and is released through this copy. When it is not set, the cell
    // still uses that storage, so disposing the copy would free it under the cell.
    ChampVar saved;
    copy2cv(cv, saved);
    bool replaced = false;
    int32_t err = VJSONValueToCV(value, cv, options, replaced);
    if (replaced) DisposeCV(saved);
    return err;
  }
  // Uses writer options 1 and no language context, so the date text follows only setting.
  static VString Stringify(const ChampVar& cv, kelp::VError* err = nullptr, int32_t setting = kJSONConversionDate) {
    VJSONWriterQ7 writer(nullptr, 1, setting);
    VString text;
    kelp::VError e = writer.StringifyCV(cv, text);
    if (err) *err = e;
    return text;
  }

};

}  // namespace

// Each settings row is {setting, conversion options, data-source word, writer options}, and 7
// stands for any unknown setting. The last check reads the data-source word back. For example, 1
// gives 544 = 512 + 32, both bits are set, and that gives options 3, the same as
// ConvertJSONOptions(1).
TEST_F(ValuesJSON, Tables) {
  const int32_t kinds[][2] = {{0, 255}, {1, 6}, {2, 6}, {3, 2}, {4, 1}, {5, 38}, {6, 42}, {7, 5}, {8, 4}, {9, 5}};
  for (auto& k : kinds) EXPECT_EQ(JSONTypeToQ7Kind(k[0]), k[1]) << k[0];
  const int32_t settings[][4] = {{0, 2, 512, 257}, {1, 3, 544, 385}, {2, 0, 4, 769}, {7, 0, 4, 257}};
  for (auto& s : settings) {
    EXPECT_EQ(ConvertJSONOptions(s[0]), s[1]);
    EXPECT_EQ(ConvertToSVOOptions(s[0]), s[2]);
    EXPECT_EQ(JSONWriterOptionsForSetting(s[0]), s[3]);
    EXPECT_EQ(ConvertSVOOptions(ConvertToSVOOptions(s[0])), s[1]);
  }
}

TEST_F(ValuesJSON, ScalarRoundTrips) {
  std::vector<ChampVar> cells = {Scalar<double>(kCV_Real, -2.5),     Scalar<int16_t>(kCV_Integer, -7),
                                 Scalar<int32_t>(kCV_Longint, 123456), Scalar<int64_t>(kCV_Long8, 1LL << 40),
                                 Scalar<uint8_t>(kCV_Boolean, 1),     Scalar<int32_t>(kCV_Time, 3725),
                                 Scalar<datum>(kCV_Date, {29, 2, 2024})};
  // Options 0, 2 (dates as strings) and 3 (dates as local strings) each cover one date path.
  for (int32_t options : {0, 2, 3}) {
    for (const ChampVar& cv : cells) {
      VJSONValue json;
      ASSERT_EQ(CVToVJSONValue(cv, json, options), 0) << int(cv.kind);
      ChampVar back = Empty(cv.kind);
      ASSERT_EQ(Store(json, back, options), 0);
      // Compares the first 8 payload bytes, the width of the widest scalars here (double and
      // 64-bit integer).
      EXPECT_EQ(std::memcmp(CVPayload(cv), CVPayload(back), 8), 0) << int(cv.kind) << " options " << options;
    }
  }
  // Texts of every text kind come back as Unicode text through the uninitialised form.
  ChampVar text = Empty(kCV_Text);
  // A text cell is filled, exported, then read back into a cell with no value. The uninitialised
  // form gives any JSON string the Unicode kind.
  ASSERT_EQ(Store(VJSONValue(VString("héllo")), text), 0);
  VJSONValue json;
  ASSERT_EQ(CVToVJSONValue(text, json, 0), 0);
  ChampVar uni;
  VJSONValueToCV_uninitialized(json, uni, 0);
  EXPECT_EQ(uni.kind, kCV_Unicode);
  VString s;
  CVToString(uni, s);
  EXPECT_EQ(s, VString("héllo"));
  DisposeCV(uni);
  DisposeCV(text);

  // The fixed string cell is made with length 3, so "abcdef" is cut to its first three characters.
  ChampVar fixed = Empty(kCV_FixedString, 3);
  ASSERT_EQ(Store(VJSONValue(VString("abcdef")), fixed), 0);
  CVToString(fixed, s);
  EXPECT_EQ(s, VString("abc"));
}

TEST_F(ValuesJSON, NumbersIntoIntegerKinds) {
  ChampVar time = Scalar<int32_t>(kCV_Time, 90);
  VJSONValue json;
  // A time cell of 90 is exported as 90000, and imported numbers are divided back by 1000.
  CVToVJSONValue(time, json, 0);
  EXPECT_EQ(json.GetNumber(), 90000);
  struct Case {
    uint8_t kind;
    double number;
    int64_t expected;
  };
  // Expected narrowings. 90999 gives time 90 by truncation, and -1500 gives -1 (toward zero). A
  // time of 1e13 and a 16-bit 5e9 give 0. A 32-bit 5e9 gives INT32_MIN. 70000.7 as a 16-bit
  // integer gives 4464, which is 70000 − 65536.
  const Case cases[] = {
      {kCV_Time, 90999, 90},          {kCV_Time, 1e13, 0},         {kCV_Time, -1500, -1},
      {kCV_Long8, 5e9, 5000000000LL}, {kCV_Longint, 5e9, INT32_MIN}, {kCV_Longint, -3.9, -3},
      {kCV_Integer, 70000.7, 4464},   {kCV_Integer, 5e9, 0},
  };
  for (const Case& c : cases) {
    ChampVar cv = Empty(c.kind);
    ASSERT_EQ(Store(VJSONValue(c.number), cv), 0);
    // The value sits at payload offset 2 and is read at the width of the cell's kind.
    int64_t got = c.kind == kCV_Long8 ? CVGet<int64_t>(cv, 2)
                  : c.kind == kCV_Integer ? CVGet<int16_t>(cv, 2) : CVGet<int32_t>(cv, 2);
    EXPECT_EQ(got, c.expected) << int(c.kind) << " " << c.number;
  }
}

TEST_F(ValuesJSON, DatesFollowTheOptions) {
  ChampVar date = Scalar<datum>(kCV_Date, {5, 1, 2020});
  VJSONValue json;
  CVToVJSONValue(date, json, 0);
  kelp::sLONG y, m, d;
  ASSERT_TRUE(json.GetDate(y, m, d));
  EXPECT_EQ(y * 10000 + m * 100 + d, 20200105);

  CVToVJSONValue(date, json, kCVtoJSON_DateAsString);
  VString text;
  json.GetString(text);
  EXPECT_EQ(text, VString("2020-01-05T00:00:00.000Z"));

  // The local form is compared with VTime's own local midnight text, so the test holds in any time
  // zone.
  CVToVJSONValue(date, json, kCVtoJSON_DateAsString | kCVtoJSON_LocalTime);
  kelp::VTime local;
  local.FromLocalTime(2020, 1, 5);
  VString expected;
  local.GetJSONString(expected);
  json.GetString(text);
  EXPECT_EQ(text, expected);

  // A string is read as an ISO date-time; a date gives its parts.
  ChampVar cell = Empty(kCV_Date);
  // 23:30 UTC on the 4th must still give day 4. The text that is not a date must give year 0. The
  // store results are not checked here.
  Store(VJSONValue(VString("2021-03-04T23:30:00Z")), cell);
  EXPECT_EQ(CVGet<datum>(cell, 2).day, 4);
  Store(VJSONValue(VString("not a date")), cell);
  EXPECT_EQ(CVGet<datum>(cell, 2).year, 0);
  VJSONValue jdate;
  jdate.SetDate(1999, 12, 31);
  Store(jdate, cell);
  EXPECT_EQ(CVGet<datum>(cell, 2).month, 12);
}

TEST_F(ValuesJSON, RealArrayKeepsElementZero) {
  // Array(kind, 3) has elements 1..3 and element zero, so the loop writes 0, 1.5, 3.0 and 4.5 at
  // indexes 0..3.
  ChampVar reals = Array(kCV_RealArray, 3);
  for (int i = 0; i <= 3; ++i) SetAt<double>(reals, i, i * 1.5);
  VJSONValue json;
  ASSERT_EQ(CVToVJSONValue(reals, json, 0), 0);
  // Element zero is not exported: three entries, the first being element 1 (1.5).
  ASSERT_EQ(json.GetArray()->GetCount(), 3);
  EXPECT_EQ(json.GetArray()->GetNth(0).GetNumber(), 1.5);

  ChampVar target = Array(kCV_RealArray, 10);
  SetAt<double>(target, 0, 42.0);
  // Storing sizes the 10-element target down to 3 and leaves its element zero (42.0) as it was.
  ASSERT_EQ(Store(json, target), 0);
  EXPECT_EQ(CVArrayCount(target), 3);
  EXPECT_EQ(At<double>(target, 0), 42.0);
  EXPECT_EQ(At<double>(target, 3), 4.5);
  // Anything but an array empties the cell.
  ASSERT_EQ(Store(VJSONValue(1.0), target), 0);
  EXPECT_EQ(CVArrayCount(target), 0);
  DisposeCV(target);
  DisposeCV(reals);
}

TEST_F(ValuesJSON, ArrayRoundTrips) {
  auto* obj = new kelp::VJSONObject;
  obj->SetProperty("a", VJSONValue(1.0));
  VQ7Pointer* ptr = VQ7Pointer::CreateFieldPointer(2, 5);
  kelp::VPicture picture(std::string_view("PICT"));

  // One array of each kind that has a JSON form, each with two elements. The text elements hold a
  // quote, the object array has one null element, and the pointer arrays hold the same field
  // pointer twice.
  const uint8_t kinds[] = {kCV_IntegerArray, kCV_LongintArray, kCV_TimeArray, kCV_DateArray, kCV_TextArray,
                           kCV_StringArray,  kCV_UnicodeArray, kCV_BooleanArray, kCV_ObjectArray,
                           kCV_PointerArray, kCV_PictureArray, kCV_LegacyPointerArray};
  for (uint8_t kind : kinds) {
    ChampVar cv = Array(kind, 0, 20);
    for (int i = 1; i <= 2; ++i) {
      switch (kind) {
        case kCV_DateArray: AddDateToArray(cv, {datum{int16_t(i), 6, 2001}}); break;
        case kCV_TextArray: case kCV_StringArray: case kCV_UnicodeArray: AddStringToArray(cv, VString("t\"x")); break;
        case kCV_BooleanArray: AddBoolToArray(cv, i == 2); break;
        case kCV_ObjectArray: AddObjectToArray(cv, i == 1 ? obj : nullptr); break;
        case kCV_PointerArray: case kCV_LegacyPointerArray: AddPointerToArray(cv, ptr); break;
        case kCV_PictureArray: AddPictToArray(cv, &picture); break;
        default: AddLongToArray(cv, -i * 7); break;
      }
    }
    ASSERT_EQ(CVArrayCount(cv), 2) << int(kind);
    // Options 0 and 2 check date arrays both as JSON dates and as strings.
    for (int32_t options : {0, 2}) {
      VJSONValue json;
      ASSERT_EQ(CVToVJSONValue(cv, json, options), 0) << int(kind);
      ChampVar back = Array(kind, 0, 20);
      ASSERT_EQ(Store(json, back, options), 0) << int(kind);
      ASSERT_EQ(CVArrayCount(back), 2);
      for (int32_t i = 1; i <= 2; ++i) {
        ChampVar a, b;
        bool ownsA = false, ownsB = false;
        // ownsA and ownsB tell whether the element cell holds storage of its own that must be
        // disposed afterwards.
        ASSERT_EQ(GetArrayCVElem(cv, i, 0, a, ownsA, false), 0);
        ASSERT_EQ(GetArrayCVElem(back, i, 0, b, ownsB, false), 0);
        VJSONValue ja, jb;
        CVToVJSONValue(a, ja, 0);
        CVToVJSONValue(b, jb, 0);
        // Pointer elements are compared with Q7PointersEqual rather than through their JSON. The
        // references taken by CVToPointer are released right after.
        if (kind == kCV_PointerArray || kind == kCV_LegacyPointerArray) {
          kelp::IRefCountable *pa = nullptr, *pb = nullptr;
          CVToPointer(a, &pa);
          CVToPointer(b, &pb);
          EXPECT_TRUE(Q7PointersEqual(nullptr, pa, pb));
          if (pa) pa->Release();
          if (pb) pb->Release();
        } else {
          EXPECT_TRUE(ja == jb) << int(kind) << " element " << i;
        }
        if (ownsA) DisposeCV(a);
        if (ownsB) DisposeCV(b);
      }
      DisposeCV(back);
    }
    DisposeCV(cv);
  }
  ptr->Release();
  obj->Release();
}

TEST_F(ValuesJSON, KindsWithoutJSONForm) {
  VJSONValue json;
  ChampVar blob = Empty(kCV_Blob);
  // kCVErr_KindRefused is the −2 result: a BLOB and a 64-bit integer array have no JSON form and
  // take none.
  EXPECT_EQ(CVToVJSONValue(blob, json, 0), kCVErr_KindRefused);
  ChampVar long8s = Array(kCV_Long8Array, 1);
  EXPECT_EQ(CVToVJSONValue(long8s, json, 0), kCVErr_KindRefused);
  EXPECT_EQ(Store(VJSONValue(1.0), long8s), kCVErr_KindRefused);
  DisposeCV(long8s);
  ChampVar null = Empty(kCV_Null);
  // A null cell accepts only JSON null, and a picture cell refuses a number.
  EXPECT_EQ(Store(VJSONValue(1.0), null), kCVErr_KindRefused);
  EXPECT_EQ(Store(VJSONValue(kelp::JSON_null), null), 0);
  ChampVar picture = Empty(kCV_Picture);
  EXPECT_EQ(Store(VJSONValue(1.0), picture), kCVErr_KindRefused);
}

TEST_F(ValuesJSON, PicturesAndPointersTravelAsObjects) {
  ChampVar picture = Empty(kCV_Picture);
  CVSet<kelp::VPicture*>(picture, 2, new kelp::VPicture(std::string_view("PNGDATA")));
  VJSONValue json;
  ASSERT_EQ(CVToVJSONValue(picture, json, 0), 0);
  ChampVar back;
  // A picture object read into a cell with no value gives a picture cell holding a copy of the
  // bytes.
  VJSONValueToCV_uninitialized(json, back, 0);
  ASSERT_EQ(back.kind, kCV_Picture);
  EXPECT_EQ(CVPicture(back)->GetBytes(), "PNGDATA");
  // Storing null into a picture cell empties it.
  EXPECT_EQ(Store(VJSONValue(kelp::JSON_null), back), 0);
  EXPECT_EQ(CVPicture(back), nullptr);
  DisposeCV(back);
  DisposeCV(picture);

  // A legacy pointer becomes a pointer object, which comes back as a pointer cell (40).
  ChampVar legacy = Empty(kCV_LegacyPointer);
  // A legacy pointer is a handle on a pointeurrec whose name starts with the field number and then
  // the table number, two bytes each.
  char** h = nouvhandle(sizeof(pointeurrec));
  pointeurrec record;
  GetNullPointer(record);
  int16_t field = 5, table = 2;
  std::memcpy(record.name, &field, 2);
  std::memcpy(record.name + 2, &table, 2);
  std::memcpy(*h, &record, sizeof record);
  CVSet<char**>(legacy, 2, h);
  ASSERT_EQ(CVToVJSONValue(legacy, json, 0), 0);
  ASSERT_TRUE(json.IsObject());
  ChampVar pointer;
  VJSONValueToCV_uninitialized(json, pointer, 0);
  ASSERT_EQ(pointer.kind, kCV_Pointer);
  int16_t t = 0, f = 0;
  ASSERT_TRUE(static_cast<VQ7Pointer*>(CVPointer(pointer))->ResolveFieldPointer(t, f));
  // Table 2, field 5 packs as 2 * 100 + 5 = 205.
  EXPECT_EQ(t * 100 + f, 205);
  // And back into a legacy pointer cell: the same record.
  ChampVar legacy2 = Empty(kCV_LegacyPointer);
  ASSERT_EQ(Store(json, legacy2), 0);
  char** h2 = CVGet<char**>(legacy2, 2);
  ASSERT_NE(h2, nullptr);
  // Stored into a legacy pointer cell, the pointer object gives back the same record, byte for
  // byte.
  EXPECT_EQ(std::memcmp(*h2, &record, sizeof record), 0);
  // A nil pointer cell is JSON null.
  ChampVar nil = Empty(kCV_Pointer);
  CVToVJSONValue(nil, json, 0);
  EXPECT_TRUE(json.IsNull());
  DisposeCV(legacy2);
  DisposeCV(pointer);
  DisposeCV(legacy);
}

TEST_F(ValuesJSON, StringifyCV) {
  kelp::VError err = 0;
  ChampVar texts = Array(kCV_TextArray, 0);
  EXPECT_EQ(Stringify(texts), VString("[]"));
  AddStringToArray(texts, VString("a\"b"));
  AddStringToArray(texts, VString("c"));
  // The quote inside the element is escaped as \".
  EXPECT_EQ(Stringify(texts), VString("[\"a\\\"b\",\"c\"]"));
  {
    // Writer options 9 give the multi-line, tab-indented layout expected below.
    VJSONWriterQ7 indented(nullptr, 9);
    VString out;
    ASSERT_EQ(indented.StringifyCV(texts, out), kelp::VE_OK);
    EXPECT_EQ(out, VString("[\n\t\"a\\\"b\",\n\t\"c\"\n]"));
  }
  DisposeCV(texts);

  {
    // Captures the error pushed by StringifyCV, so that the last error can be checked besides the
    // returned one.
    kelp::StErrorContextInstaller errors(false);
    EXPECT_EQ(Stringify(Empty(kCV_Undefined), &err), VString(""));
    EXPECT_EQ(err, kelp::VE_CANNOT_FLATTEN);
    EXPECT_EQ(errors.GetLastError(), kelp::VE_CANNOT_FLATTEN);
  }
  // An empty object cell writes JSON's undefined text, not an error.
  EXPECT_EQ(Stringify(Empty(kCV_Object)), VJSONValue::sUndefinedString);
  EXPECT_EQ(Stringify(Empty(kCV_Null)), VString("null"));
  EXPECT_EQ(Stringify(Scalar<int32_t>(kCV_Time, 90)), VString("90000"));
  EXPECT_EQ(Stringify(Scalar<int64_t>(kCV_Long8, -5000000000LL)), VString("-5000000000"));
  EXPECT_EQ(Stringify(Scalar<uint8_t>(kCV_Boolean, 1)), VString("true"));
  EXPECT_EQ(Stringify(Scalar<double>(kCV_Real, 0.1)), VString("0.1"));
  // Under setting 2 a date is expected as quoted ISO text of its UTC midnight.
  EXPECT_EQ(Stringify(Scalar<datum>(kCV_Date, {5, 1, 2020}), nullptr, 2), VString("\"2020-01-05T00:00:00.000Z\""));

  ChampVar bools = Array(kCV_BooleanArray, 0);
  AddBoolToArray(bools, true);
  AddBoolToArray(bools, false);
  EXPECT_EQ(Stringify(bools), VString("[true,false]"));
  DisposeCV(bools);

  // An object array with a null element is JSON that our parser reads back.
  ChampVar objects = Array(kCV_ObjectArray, 2);
  auto* object = new kelp::VJSONObject;
  std::memcpy(*CVArrayHandle(objects) + 8, &object, 8);
  VString text = Stringify(objects);
  EXPECT_EQ(text, VString("[{},null]"));
  VJSONValue parsed;
  // The text written must parse back without error.
  EXPECT_EQ(kelp::VJSONImporter::ParseUTF8(text.ToUTF8(), parsed), kelp::VE_OK);
  DisposeCV(objects);
}
