/*
 * Checks the value text functions declared in value_text_forms.h against expected strings, running
 * table-driven cases under a localized fixture so type names, dates and masks come out in English.
 * Cells are built by small helpers: JSON cells from parsed text, raw cells with only a kind, BLOBs
 * from byte lists, and text or two-dimensional arrays. Each table case goes through
 * StringToChampVar, wChampVarToString or CopyChampVarToScrap and is compared as UTF-8. The tests
 * own every cell they build and hand each one to DisposeCV at the end. The last test feeds the
 * compact JSON output to the external jq tool to confirm another reader accepts it.
 */
#include "core/value/value_text_forms.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "core/value/array_elements.h"
#include "core/value/champvar_elements.h"
#include "core/value/conversions.h"
#include "core/value/pointer_services.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/pigmo/vpicture.h"
#include "platform/vistra/vscrap.h"
#include "testing/support/core/value/localized_cell_test_fixture.h"
#include "testing/support/core/value/test_cells.h"

using namespace kelp;

namespace {

std::string Shown(const ChampVar& cv, int32_t index = -1, int32_t options = 0) {
  // Starts from a non-empty text so a case expecting "" proves the function clears the output
  // rather than leaving it alone.
  VString text("stale");
  wChampVarToString(cv, index, text, options, nullptr);
  return text.ToUTF8();
}

std::string KindName(uint8_t kind, int16_t length = 0) {
  // The placeholder lets a test see that an unknown kind leaves the text as it was.
  VString text("unchanged");
  TypeKindToString(kind, length, text);
  return text.ToUTF8();
}

std::string Utf8(const VString& s) { return s.ToUTF8(); }

// An object or collection cell holding the JSON text's value (one reference held by the cell).
ChampVar JSONCell(const char* json) {
  VJSONValue value;
  EXPECT_EQ(VJSONImporter::ParseString(VString(json), value), VE_OK) << json;
  ChampVar cv;
  // Any parsed value that is not an object is taken as an array, so callers pass only object or
  // array texts.
  if (value.IsObject()) {
    BuildEmptyCV(kCV_Object, 0, cv);
    value.GetObject()->Retain();
    CVSet<VJSONObject*>(cv, kCVOff_Payload, value.GetObject());
  } else {
    BuildEmptyCV(kCV_Collection, 0, cv);
    value.GetArray()->Retain();
    CVSet<VJSONArray*>(cv, kCVOff_Payload, value.GetArray());
  }
  return cv;
}

// A cell of a kind that holds no value (a field kind, or a kind no value has).
ChampVar Raw(uint8_t kind) {
  ChampVar cv;
  // Zeroing the whole cell leaves every payload field at zero, so only the kind differs between
  // raw cells.
  std::memset(&cv, 0, sizeof cv);
  cv.kind = kind;
  return cv;
}

ChampVar Unicode(const char* text) { return test_cells::Text(text); }

ChampVar Blob(std::initializer_list<uint8_t> bytes) {
  ChampVar cv;
  BuildEmptyCV(kCV_Blob, 0, cv);
  // The handle is sized to the list and filled byte by byte; the size field must match it because
  // display and byte access read kCVOff_BlobSize.
  char** h = nouvhandle(int64_t(bytes.size()));
  int i = 0;
  for (uint8_t b : bytes) (*h)[i++] = char(b);
  CVSet<int32_t>(cv, kCVOff_BlobSize, int32_t(bytes.size()));
  CVSet<char**>(cv, kCVOff_BlobHandle, h);
  return cv;
}

}  // namespace

class ValueTextForms : public LocalizedCellTest {
 protected:
  // A text array of n elements "e1".."en" with current element current.
  ChampVar TextArray(int32_t n, int32_t current) {
    ChampVar a = Array(kCV_TextArray, 0);
    for (int32_t i = 1; i <= n; ++i) AddStringToArray(a, VString("e" + std::to_string(i)));
    SetArrayCurrentIndex(a, current);
    return a;
  }
  // rows rows of longint rows of columns elements (row 0 included), element (r, c) = 10 r + c.
  ChampVar TwoDimensional(int32_t rows, int32_t columns) {
    ChampVar a;
    EXPECT_EQ(New2DArray(a, kCV_LongintArray, 0), 0);
    ChampVar row;
    LoadRow(a, 0, row);
    EXPECT_EQ(ResizeArrayCV(row, kCV_Longint, 0, columns, false), 0);
    StoreRow(a, 0, row);
    EXPECT_EQ(InsertArrayElems(a, 1, rows), 0);
    // Row 0 is filled too, so LoadRow(a, 0) returns the values 1..columns and not zeros.
    for (int32_t r = 0; r <= rows; ++r) {
      LoadRow(a, r, row);
      for (int32_t c = 1; c <= columns; ++c) {
        ChampVar v = Scalar<int32_t>(kCV_Longint, 10 * r + c);
        SetArrayCVElem(row, c, 0, v, 0);
      }
      StoreRow(a, r, row);
    }
    return a;
  }
};

// Several kinds share one name (1 and 28, 2 and 33, 3 and 10 and so on), and only kinds 0, 24 and
// 21 append the length.
TEST_F(ValueTextForms, KindNames) {
  struct Case {
    uint8_t kind;
    int16_t length;
    const char* name;
  } cases[] = {
      {0, 255, "String(255)"}, {24, 10, "String(10)"}, {1, 0, "Real"}, {28, 0, "Real"}, {2, 0, "Text"},
      {33, 0, "Text"}, {3, 0, "Picture"}, {10, 0, "Picture"}, {4, 0, "Date"}, {5, 0, "Undefined"},
      {6, 0, "Boolean"}, {7, 0, "Subtable"}, {8, 0, "Integer"}, {9, 0, "Longint"}, {11, 0, "Time"},
      {14, 0, "Make real array"}, {29, 0, "Make real array"}, {15, 0, "Make integer array"},
      {16, 0, "Make longint array"}, {26, 0, "Make longint array"}, {17, 0, "Make date array"},
      {18, 0, "Make text array"}, {34, 0, "Make text array"}, {19, 0, "Make picture array"},
      {20, 0, "Make pointer array"}, {41, 0, "Make pointer array"}, {21, 11, "Make string array(11)"},
      {22, 0, "Make boolean array"}, {23, 0, "Pointer"}, {40, 0, "Pointer"}, {25, 0, "Integer 64 bits"},
      {30, 0, "BLOB"}, {31, 0, "Make BLOB array"}, {32, 0, "Make time array"}, {38, 0, "Object"},
      {39, 0, "Make object array"}, {42, 0, "Collection"}, {255, 0, "null"}, {12, 0, "unchanged"},
      {99, 0, "unchanged"},
  };
  // Kinds 12 and 99 expect "unchanged", the KindName placeholder, because they have no name.
  for (const auto& c : cases) EXPECT_EQ(KindName(c.kind, c.length), c.name) << int(c.kind);
}

// Options are bit sums: 5 is quoted plus type name, 6 is hexadecimal plus type name.
TEST_F(ValueTextForms, DisplayTextsOfValues) {
  ChampVar shortString = Of(kCV_String);
  StringToChampVar(VString("abc"), shortString, -1, 0);
  ChampVar fixed = Of(kCV_FixedString, 10);
  StringToChampVar(VString("ab"), fixed, -1, 0);
  ChampVar text = Text("line");
  ChampVar unicode = Unicode("caf\xC3\xA9");
  ChampVar blob = Blob({1, 0xAB, 255});
  ChampVar object = JSONCell(R"({"a":1,"b":[true,"x"]})");
  ChampVar collection = JSONCell(R"([1,{"k":null}])");
  // The pointer cell takes its own reference through Retain, separate from the one VRefPtr holds,
  // and DisposeCV drops it at the end.
  auto variable = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateVariablePointer(1, "Total", -1, -1));
  ChampVar pointer = Of(kCV_Pointer);
  variable->Retain();
  CVSet<IRefCountable*>(pointer, kCVOff_Payload, variable.Get());
  ChampVar picture = Of(kCV_Picture);
  // 20000 bytes are shown in kilobytes rounded down: 20000 / 1024 = 19.53, so "19 KB".
  CVSet<VPicture*>(picture, kCVOff_Payload, new VPicture(std::string(20000, 'p')));

  struct Case {
    ChampVar cv;
    int32_t index;
    int32_t options;
    const char* expected;
  } cases[] = {
      {shortString, -1, 0, "abc"},
      {shortString, -1, 1, "\"abc\""},
      {shortString, -1, 4, "String(255): abc"},
      {fixed, -1, 5, "String(10): \"ab\""},
      {text, -1, 1, "\"line\""},
      {unicode, 7, 0, "caf\xC3\xA9"},
      {Scalar<double>(kCV_Real, 2.5), -1, 0, "2.5"},
      {Scalar<double>(kCV_Real, 2.5), -1, 4, "Real: 2.5"},
      {Scalar<datum>(kCV_Date, datum{25, 12, 2024}), -1, 0, "12/25/24"},
      {Of(kCV_Undefined), -1, 0, "Undefined"},
      {Scalar<uint8_t>(kCV_Boolean, 1), -1, 0, "True"},
      {Scalar<uint8_t>(kCV_Boolean, 0), -1, 4, "Boolean: False"},
      {Scalar<int16_t>(kCV_Integer, -2), -1, 0, "-2"},
      {Scalar<int16_t>(kCV_Integer, 255), -1, 2, "0xFF"},
      {Scalar<int32_t>(kCV_Longint, 255), -1, 0, "255"},
      {Scalar<int32_t>(kCV_Longint, 255), -1, 2, "0xFF"},
      {Scalar<int32_t>(kCV_Longint, 255), -1, 6, "Longint: 0xFF"},
      {Scalar<int32_t>(kCV_Longint, -1), -1, 2, "0xFFFFFFFF"},
      {Scalar<int32_t>(kCV_Time, 3661), -1, 0, "01:01:01"},
      {Scalar<int64_t>(kCV_Long8, -9000000000), -1, 0, "-9000000000"},
      {blob, -1, 0, "3 bytes"},
      {blob, 5, 0, ""},
      {blob, 3, 0, ""},
      {blob, 1, 0, "171"},
      {blob, 2, 2, "0xFF"},
      {picture, -1, 0, "19 KB"},
      {Of(kCV_Picture), -1, 0, "0 bytes"},
      {object, -1, 0, R"({"a":1,"b":[true,"x"]})"},
      {object, -1, 1, "{\n\t\"a\": 1,\n\t\"b\": [\n\t\ttrue,\n\t\t\"x\"\n\t]\n}"},
      {Of(kCV_Object), -1, 0, "null"},
      {collection, -1, 0, R"([1,{"k":null}])"},
      {collection, -1, 4, R"(Collection: [1,{"k":null}])"},
      {pointer, -1, 0, "->Total"},
      {Of(kCV_Pointer), -1, 0, "Nil"},
      {Of(kCV_LegacyPointer), -1, 4, "Pointer: Nil"},
      {Of(kCV_Null), -1, 0, "null"},
      {Of(kCV_Null), -1, 4, "null: null"},
      {Raw(kCV_Subtable), -1, 4, ""},
      {Raw(kCV_AnyNumber), -1, 0, ""},
      {Raw(36), -1, 4, ""},
  };
  // The date case shows datum fields as day, month, year: {25, 12, 2024} displays as "12/25/24".
  for (const auto& c : cases)
    EXPECT_EQ(Shown(c.cv, c.index, c.options), c.expected) << "kind " << int(c.cv.kind) << " options " << c.options;
  // Only cells that hold a reference or a handle are disposed; scalar cases own nothing.
  for (ChampVar* cv : {&text, &unicode, &blob, &object, &collection, &pointer, &picture}) DisposeCV(*cv);
}

// Index -1 is the summary, -2 the current element number, and 1..n the elements; any other value
// gives "".
TEST_F(ValueTextForms, DisplayTextsOfArrays) {
  ChampVar texts = TextArray(12, 3);
  ChampVar grid = TwoDimensional(4, 7);
  ChampVar longs = Array(kCV_LongintArray, 0);
  AddLongToArray(longs, 255);
  ChampVar blobs = Array(kCV_BlobArray, 0);
  // The handle is freed right after it is added, so the array element must not depend on it
  // afterwards.
  char** h = nouvhandle(3, 'x');
  AddBlobToArray(blobs, h);
  effhandle(h);
  ChampVar booleans = Array(kCV_BooleanArray, 0);
  AddBoolToArray(booleans, true);
  ChampVar times = Array(kCV_TimeArray, 0);
  AddTimeToArray(times, 60);
  ChampVar dates = Array(kCV_DateArray, 0);
  AddDateToArray(dates, datum{1, 2, 2003});
  ChampVar objects = Array(kCV_ObjectArray, 1);
  // The extra argument 10 is the string length of the array, reflected in the type name of the
  // last case.
  ChampVar strings = Array(kCV_StringArray, 0, 10);
  AddStringToArray(strings, VString("fix"));

  struct Case {
    const ChampVar* cv;
    int32_t index;
    int32_t options;
    const char* expected;
  } cases[] = {
      {&texts, -1, 0, "12 elements"},
      {&texts, -1, 8, "3 (12 elements)"},
      {&texts, -1, 12, "Make text array: 3 (12 elements)"},
      {&texts, -2, 0, "3"},
      {&texts, 2, 0, "e2"},
      {&texts, 2, 1, "\"e2\""},
      {&texts, 2, 4, "Make text array: e2"},
      {&texts, 13, 0, ""},
      {&texts, -3, 0, ""},
      {&grid, -1, 0, "4 x 7 elements"},
      {&grid, -1, 8, "0 (4 x 7 elements)"},
      {&grid, 2, 0, "7 elements"},
      {&grid, 5, 0, ""},
      {&longs, 1, 2, "0xFF"},
      {&longs, 1, 0, "255"},
      {&blobs, 1, 0, "3 bytes"},
      {&booleans, 1, 0, "True"},
      {&times, 1, 0, "00:01:00"},
      {&dates, 1, 0, "02/01/03"},
      {&objects, 1, 0, "null"},
      {&strings, 1, 1, "\"fix\""},
      {&strings, -1, 4, "Make string array(11): 1 elements"},
  };
  // Grid cases read the row count 4 and the column count 7; index 2 names a row, so it shows that
  // row's summary, and 5 is past the last row.
  for (const auto& c : cases)
    EXPECT_EQ(Shown(*c.cv, c.index, c.options), c.expected) << "kind " << int(c.cv->kind) << " index " << c.index;
  for (ChampVar* cv : {&texts, &grid, &longs, &blobs, &booleans, &times, &dates, &objects, &strings}) DisposeCV(*cv);
}

// Each case types text into a cell and reads back the display text, so parsing and display are
// checked together.
TEST_F(ValueTextForms, TypedTextIntoValues) {
  struct Case {
    ChampVar cv;
    const char* typed;
    int32_t index;
    const char* shown;  // the display text afterwards
  } cases[] = {
      {Of(kCV_String), "hello", -1, "hello"},
      {Of(kCV_FixedString, 3), "abcdef", -1, "abc"},
      {Of(kCV_Real), "2.5", -1, "2.5"},
      {Text("old text"), "new text", -1, "new text"},
      {Of(kCV_Date), "12/25/2024", -1, "12/25/24"},
      {Of(kCV_Boolean), "True", -1, "True"},
      {Of(kCV_Integer), "123", -1, "123"},
      {Of(kCV_Integer), "70000", -1, "4464"},  // kept in 16 bits
      {Of(kCV_Longint), "0x1F", -1, "31"},
      {Of(kCV_Time), "01:01:01", -1, "01:01:01"},
      {Of(kCV_Long8), "-123456789012", -1, "-123456789012"},
      {Unicode("old"), "caf\xC3\xA9", -1, "caf\xC3\xA9"},
      {JSONCell(R"({"b":2})"), R"({"a":1})", -1, R"({"a":1})"},
      {JSONCell(R"({"b":2})"), "[1]", -1, R"({"b":2})"},        // not an object: unchanged
      {JSONCell(R"({"b":2})"), "{bad", -1, R"({"b":2})"},
      {JSONCell(R"({"b":2})"), "", -1, "null"},                  // released
      {Of(kCV_Object), R"({"n":true})", -1, R"({"n":true})"},    // a new object
      {JSONCell("[1]"), "[1,2]", -1, "[1,2]"},
      {JSONCell("[1]"), "{}", -1, "[1]"},
      {JSONCell("[1]"), "", -1, "null"},
  };
  // Cells are taken by reference because StringToChampVar changes them in place before they are
  // shown and disposed.
  for (auto& c : cases) {
    StringToChampVar(VString(c.typed), c.cv, c.index, 0);
    EXPECT_EQ(Shown(c.cv), c.shown) << "kind " << int(c.cv.kind) << " typed " << c.typed;
    DisposeCV(c.cv);
  }

  // The object keeps its identity: every holder sees the update.
  ChampVar object = JSONCell(R"({"keep":1,"drop":2})");
  VJSONObject* before = CVObject(object);
  // The extra reference keeps the first object alive even if the cell were to replace it, so the
  // pointer comparison and Stringify stay valid.
  before->Retain();
  StringToChampVar(VString(R"({"keep":3,"new":4})"), object, -1, 0);
  EXPECT_EQ(CVObject(object), before);
  VString json;
  VJSONValue(before).Stringify(json);
  EXPECT_EQ(Utf8(json), R"({"keep":3,"new":4})");
  before->Release();
  DisposeCV(object);
}

// Bytes are addressed from 0: "0xFF" at position 1 changes the second byte. "300" and "-1" fall
// outside 0..255, and positions 5 and -1 name no byte, so those cases change nothing.
TEST_F(ValueTextForms, TypedTextIntoBlobBytesAndElements) {
  ChampVar blob = Blob({1, 2, 3});
  struct ByteCase {
    const char* typed;
    int32_t position;
    uint8_t expected[3];
  } byteCases[] = {
      {"300", 1, {1, 2, 3}}, {"-1", 1, {1, 2, 3}}, {"0xFF", 1, {1, 255, 3}},
      {"7", 5, {1, 255, 3}}, {"9", -1, {1, 255, 3}}, {"0", 0, {0, 255, 3}},
  };
  for (const auto& c : byteCases) {
    StringToChampVar(VString(c.typed), blob, c.position, 0);
    char** h = CVGet<char**>(blob, kCVOff_BlobHandle);
    // The expected bytes accumulate: each case sees the blob as the previous cases left it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(uint8_t((*h)[i]), c.expected[i]) << c.typed << " at " << c.position;
  }
  DisposeCV(blob);

  // Elements by kind, element −2, and positions that change nothing.
  struct ElementCase {
    uint8_t kind;
    const char* typed;
    int32_t index;
    int32_t shownIndex;
    const char* shown;
  } elementCases[] = {
      {kCV_RealArray, "1.25", 1, 1, "1.25"},
      {kCV_IntegerArray, "0x10", 2, 2, "16"},
      {kCV_LongintArray, "-5", 0, 0, "-5"},
      {kCV_DateArray, "2/1/2003", 1, 1, "02/01/03"},
      {kCV_TextArray, "typed", 1, 1, "typed"},
      {kCV_UnicodeArray, "typ\xC3\xA9", 2, 2, "typ\xC3\xA9"},
      {kCV_BooleanArray, "True", 1, 1, "True"},
      {kCV_Long8Array, "12345678901", 1, 1, "12345678901"},
      {kCV_TimeArray, "00:02:00", 1, 1, "00:02:00"},
      {kCV_ObjectArray, R"({"x":1})", 1, 1, R"({"x":1})"},
      {kCV_RealArray, "7", -2, -2, "7"},
      {kCV_RealArray, "7", -1, 1, "0"},
      {kCV_RealArray, "7", 3, 1, "0"},
      {kCV_PictureArray, "1", 1, 1, "0 bytes"},
  };
  // Each array starts with two elements. Typing at -2 sets the current element number, so "7"
  // reads back at -2. Typing at -1 or 3 leaves element 1 at its default 0.
  for (const auto& c : elementCases) {
    ChampVar a = Array(c.kind, 2, c.kind == kCV_StringArray ? 10 : 0);
    StringToChampVar(VString(c.typed), a, c.index, 0);
    EXPECT_EQ(Shown(a, c.shownIndex), c.shown) << "kind " << int(c.kind) << " typed " << c.typed;
    DisposeCV(a);
  }

  // An object element keeps its identity; an empty text leaves the element without one.
  ChampVar objects = Array(kCV_ObjectArray, 1);
  StringToChampVar(VString(R"({"x":1})"), objects, 1, 0);
  ChampVar element;
  bool owns = false;
  // The last argument false is passed on both reads, and the comparison only looks at the object
  // pointer the element holds.
  GetArrayCVElem(objects, 1, 0, element, owns, false);
  VJSONObject* first = CVObject(element);
  StringToChampVar(VString(R"({"x":2})"), objects, 1, 0);
  GetArrayCVElem(objects, 1, 0, element, owns, false);
  // The second text updates the same object, so the pointer read after it equals the first.
  EXPECT_EQ(CVObject(element), first);
  StringToChampVar(VString(), objects, 1, 0);
  EXPECT_EQ(Shown(objects, 1), "null");
  DisposeCV(objects);

  // A two-dimensional array: the index is the row, the column the element of that row.
  ChampVar grid = TwoDimensional(2, 3);
  // "0x40" is 64, stored in row 1, column 2, which held 12 before.
  StringToChampVar(VString("0x40"), grid, 1, 2);
  ChampVar row;
  LoadRow(grid, 1, row);
  EXPECT_EQ(GetLongFromArray(row, 2), 64);
  StringToChampVar(VString("5"), grid, 3, 1);  // beyond the rows: nothing
  // With index -2 the typed number becomes the current element number of the grid, as
  // GetArrayCurrentIndex then shows.
  StringToChampVar(VString("2"), grid, -2, 0);
  EXPECT_EQ(GetArrayCurrentIndex(grid), 2);
  DisposeCV(grid);
}

TEST_F(ValueTextForms, TypedTextIsCutAtCharacterBoundaries) {
  // The script setting changes how bytes group into characters for later cuts, so it is set back
  // to 0 at the end of the test.
  ASSERT_TRUE(SetApplicationScript(1));  // a double-byte script
  ChampVar fixed = Of(kCV_FixedString, 2);
  // A length of 2 can hold "a" but not the following character as well, so only "a" is kept; with
  // length 3 both fit.
  StringToChampVar(VString("a\xE3\x81\x82"), fixed, -1, 0);  // "a" and a two-byte character
  EXPECT_EQ(Shown(fixed), "a");                               // never half a character
  ChampVar wide = Of(kCV_FixedString, 3);
  StringToChampVar(VString("a\xE3\x81\x82"), wide, -1, 0);
  EXPECT_EQ(Shown(wide), "a\xE3\x81\x82");
  ChampVar shortString = Of(kCV_String);
  std::string many;
  for (int i = 0; i < 200; ++i) many += "\xE3\x81\x82";
  StringToChampVar(VString(many), shortString, -1, 0);
  // The first payload byte is the stored byte count: 127 two-byte characters make 254, and one
  // more would pass the limit of 255.
  EXPECT_EQ(CVPayload(shortString)[0], char(254));  // 127 whole characters
  SetApplicationScript(0);
}

// Each text is typed into a fresh cell and must display exactly as typed, including the 16-, 32-
// and 64-bit limits.
TEST_F(ValueTextForms, RoundTrips) {
  struct Case {
    uint8_t kind;
    const char* text;
  } cases[] = {
      {kCV_String, "abc"}, {kCV_Real, "-0.125"}, {kCV_Date, "07/04/76"}, {kCV_Boolean, "False"},
      {kCV_Integer, "-32768"}, {kCV_Longint, "2147483647"}, {kCV_Time, "23:59:59"}, {kCV_Long8, "9223372036854775807"},
      {kCV_Unicode, "\xE2\x82\xAC 5"}, {kCV_Object, R"({"a":[1,2],"b":{"c":"d"}})"}, {kCV_Collection, R"([null,"x",3.5])"},
  };
  for (const auto& c : cases) {
    ChampVar cv = Of(c.kind);
    StringToChampVar(VString(c.text), cv, -1, 0);
    EXPECT_EQ(Shown(cv), c.text) << int(c.kind);
    DisposeCV(cv);
  }
}

TEST_F(ValueTextForms, EvalIntHexa) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{"0x1F", 31}, {"0X1f", 31}, {"0x", 0}, {"0xFFFFFFFF", -1}, {"42", 42}, {"-7", -7}, {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(EvalIntHexa(VString(c.text)), c.value) << c.text;
  // Without the leading "0" the text is not taken as hexadecimal, so the result cannot be 31.
  EXPECT_NE(EvalIntHexa(VString("x1F")), 31);  // no "0": read as decimal
}

TEST_F(ValueTextForms, Clipboard) {
  VScrap& scrap = *VScrap::GetPublicScrap();
  auto copied = [&](const ChampVar& cv, int32_t index, int32_t options) {
    scrap.ClearAllData();
    CopyChampVarToScrap(cv, index, options, scrap);
    VString text;
    return scrap.GetText(text) ? Utf8(text) : std::string("<none>");
  };
  ChampVar texts = TextArray(12, 3);
  ChampVar grid = TwoDimensional(4, 7);
  ChampVar blob = Blob({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 255});
  ChampVar blobs = Array(kCV_BlobArray, 1);
  ChampVar object = JSONCell(R"({"a":1})");
  ChampVar collection = JSONCell("[1]");
  ChampVar text = Text("one\rtwo");
  struct Case {
    const ChampVar* cv;
    int32_t index;
    int32_t options;
    std::string expected;
  } cases[] = {
      {&text, -1, 0, "one\ntwo"},
      {&text, -1, 1, "\"one\ntwo\""},
      {&texts, 2, 1, "\"e2\""},
      {&texts, -1, 0, "12 elements"},
      {&texts, -2, 0, "3"},
      {&texts, 20, 0, "<none>"},
      {&grid, 1, 0, "7 elements"},
      {&grid, -1, 8, "0 (4 x 7 elements)"},
      {&grid, 9, 0, "<none>"},
      {&blob, -1, 0, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\nFF"},
      {&blob, 16, 2, "0xFF"},
      {&blobs, 1, 0, "<none>"},
      {&blobs, -1, 0, "1 elements"},
      {&object, -1, 0, "<none>"},
      {&collection, -1, 0, "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(copied(*c.cv, c.index, c.options), c.expected) << int(c.cv->kind) << " " << c.index;
  // The short integer puts no text, while the longint below with the hexadecimal option lands as
  // "0x5".
  EXPECT_EQ(copied(Scalar<int16_t>(kCV_Integer, 5), -1, 0), "<none>");
  // The picture check confirms the integer copy put no picture either.
  EXPECT_FALSE(scrap.HasPicture());
  EXPECT_EQ(copied(Scalar<int32_t>(kCV_Longint, 5), -1, 2), "0x5");

  // Pictures land as pictures.
  ChampVar picture = Of(kCV_Picture);
  CVSet<VPicture*>(picture, kCVOff_Payload, new VPicture(std::string("GIF89a")));
  ChampVar pictures = Array(kCV_PictureArray, 0);
  VPicture element(std::string("PNG"));
  AddPictToArray(pictures, &element);
  VPicture got;
  // GetPicture returns the stored bytes, so the picture cell and the picture element are each
  // checked by their content.
  copied(picture, -1, 0);
  ASSERT_TRUE(scrap.GetPicture(got));
  EXPECT_EQ(got.GetBytes(), "GIF89a");
  copied(pictures, 1, 0);
  ASSERT_TRUE(scrap.GetPicture(got));
  EXPECT_EQ(got.GetBytes(), "PNG");
  scrap.ClearAllData();
  for (ChampVar* cv : {&texts, &grid, &blob, &blobs, &object, &collection, &text, &picture, &pictures}) DisposeCV(*cv);
}

TEST_F(ValueTextForms, SmallTextFunctions) {
  VString text;
  // 10239 is the last count shown in bytes, with a thousands separator; 10240 is exactly 10 × 1024
  // and switches to kilobytes.
  MemSizeToString(10239, text);
  EXPECT_EQ(Utf8(text), "10,239 bytes");
  MemSizeToString(10240, text);
  EXPECT_EQ(Utf8(text), "10 KB");
  MemSizeToString(0, text);
  EXPECT_EQ(Utf8(text), "0 bytes");

  struct PercentCase {
    double part, whole;
    int32_t percent;
  } percents[] = {{1, 3, 33}, {5, 0, 0}, {-1, 3, -33}, {3, 3, 100}, {1e12, 1, 2147483647}};
  for (const auto& c : percents) {
    VString shown;
    EXPECT_EQ(Percentage(c.part, c.whole, &shown), c.percent);
    EXPECT_EQ(Utf8(shown), std::to_string(c.percent));
  }
  // With no text argument the percentage is still returned.
  EXPECT_EQ(Percentage(1, 2, nullptr), 50);

  std::vector<uint8_t> bytes(17);
  // Bytes 0xA0..0xB0 make every pair two letters or digits, and the 17th byte follows a line feed.
  for (int i = 0; i < 17; ++i) bytes[size_t(i)] = uint8_t(0xA0 + i);
  ASSERT_TRUE(EncodeAscii(bytes.data(), 17, text));
  EXPECT_EQ(Utf8(text), "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF\nB0");
  // 17 bytes take 3 × 17 - 1 = 50 characters: two digits each plus 16 separators.
  EXPECT_EQ(text.GetLength(), 3 * 17 - 1);
  ASSERT_TRUE(EncodeAscii(bytes.data(), 0, text));
  EXPECT_TRUE(text.IsEmpty());

  struct EscapeCase {
    const char* in;
    const char* out;
  } escapes[] = {{"\\\n", "\\\\\\n"}, {"a\tb\rc\fd\ve", "a\\tb\\rc\\fd\\ve"}, {"plain", "plain"}, {"\\n", "\\\\n"}};
  for (const auto& c : escapes) {
    VString s(c.in);
    EscapeControlChars(s);
    EXPECT_EQ(Utf8(s), c.out) << c.in;
  }
  VString four("\\\n");
  EscapeControlChars(four);
  // A backslash and a line feed become four characters: two backslashes, then a backslash and n.
  EXPECT_EQ(four.GetLength(), 4);

  // Pointers from legacy records.
  pointeurrec nil;
  GetNullPointer(nil);
  // Both a record holding the null pointer and no record at all show "Nil".
  wPointerToString(&nil, text, nullptr);
  EXPECT_EQ(Utf8(text), "Nil");
  wPointerToString(nullptr, text, nullptr);
  EXPECT_EQ(Utf8(text), "Nil");
  auto field = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateFieldPointer(2, 5));
  pointeurrec record;
  // The legacy record is read out of a field pointer built from 2 and 5, and its display text is
  // "->[2]5".
  field->GetLegacyPointer(record);
  wPointerToString(&record, text, nullptr);
  EXPECT_EQ(Utf8(text), "->[2]5");
}

TEST_F(ValueTextForms, JSONDescriptions) {
  VString text;
  // The undefined value has the empty text in compact form and "undefined" otherwise.
  GetJSONValueDescription(VJSONValue(), true, text);
  EXPECT_TRUE(text.IsEmpty());
  GetJSONValueDescription(VJSONValue(), false, text);
  EXPECT_EQ(Utf8(text), "undefined");
  // The quote inside the string is escaped in the description.
  GetJSONValueDescription(VJSONValue(VString("q\"")), false, text);
  EXPECT_EQ(Utf8(text), "\"q\\\"\"");
  // An object that holds itself has no text: its error shows instead, and nothing stays on the stack.
  VRefPtr<VJSONObject> cycle = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
  // The object holds itself as a property, so it has no finite JSON text.
  cycle->SetProperty(VString("me"), VJSONValue(cycle.Get()));
  for (bool compact : {true, false}) {
    GetJSONValueDescription(VJSONValue(cycle.Get()), compact, text);
    EXPECT_TRUE(text.BeginsWith(VString("JSON error: "))) << Utf8(text);
    // The error must not remain in the current error context once the description is built.
    EXPECT_TRUE(GetCurrentErrorContext().IsEmpty());
  }
  // Clearing the properties breaks the self-reference so the object can be released with cycle.
  cycle->ClearAll();
}

// The compact descriptions are JSON that another reader accepts as the same value.
TEST_F(ValueTextForms, CompactDescriptionsReadByJq) {
  // jq is an external program; without it the test is skipped rather than failed.
  if (std::system("command -v jq >/dev/null 2>&1") != 0) GTEST_SKIP() << "jq is not installed";
  const char* documents[] = {
      R"({"name":"caf\u00e9 \"quoted\"","list":[1,2.5,-3e-7,true,null],"nested":{"empty":{},"none":[]}})",
      R"([{"a":"line\nbreak\ttab"},[],"\u0001",1e+300])",
  };
  for (const char* document : documents) {
    ChampVar cv = JSONCell(document);
    // The display text of an object or collection cell with no options is its compact JSON.
    std::string shown = Shown(cv);
    std::string path = ::testing::TempDir() + "q7_value_text_jq.json";
    {
      std::ofstream out(path, std::ios::binary);
      out << shown;
    }
    // jq -cS prints compact output with sorted keys, so differences in key order or number
    // spelling between the two files do not matter.
    std::string command = "jq -cS . '" + path + "' 2>&1";
    auto run = [](const std::string& cmd) {
      std::string output;
      FILE* pipe = popen(cmd.c_str(), "r");
      char buffer[512];
      while (pipe && fgets(buffer, sizeof buffer, pipe)) output += buffer;
      int status = pipe ? pclose(pipe) : -1;
      return std::make_pair(status, output);
    };
    auto [status, ours] = run(command);
    // A nonzero status means jq rejected our text; its message is printed along with the text.
    ASSERT_EQ(status, 0) << shown << "\n" << ours;
    {
      std::ofstream out(path, std::ios::binary);
      // The same file is rewritten with the source document so both runs go through the same
      // command.
      out << document;
    }
    auto [status2, theirs] = run(command);
    ASSERT_EQ(status2, 0);
    EXPECT_EQ(ours, theirs) << shown;
    // The temporary file is removed before the cell is disposed; the next document writes it
    // again.
    std::remove(path.c_str());
    DisposeCV(cv);
  }
}
