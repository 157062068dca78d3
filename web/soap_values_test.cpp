// The SOAP value conversions: type names both ways, values to texts read by Python as a peer would,
// and texts back to values.
#include "web/soap_values.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/text/mac_handle_values.h"
#include "core/value/array_elements.h"
#include "testing/support/core/value/test_cells.h"
#include "web/string_buffer.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// Q7_SOURCE_DIR locates the Python reader script. Without it, the path is taken from the current
// directory.
std::string SourceDir() {
  const char* dir = std::getenv("Q7_SOURCE_DIR");
  return dir ? dir : ".";
}

// The brace order follows datum's fields, day first, so the arguments are reversed here.
ChampVar DateCell(int16_t year, int16_t month, int16_t day) {
  ChampVar cv = test_cells::Empty(kCV_Date);
  CVSet<datum>(cv, kCVOff_Payload, datum{day, month, year});
  return cv;
}

// The explicit length keeps embedded NULs. BufferToCv copies the bytes into a new handle.
ChampVar BlobCell(const std::string& bytes) {
  ChampVar cv = test_cells::Empty(kCV_Blob);
  VSOAPClient::BufferToCv(bytes.data(), int32_t(bytes.size()), cv);
  return cv;
}

// The SOAP text of a value (a BLOB as its Base64 text, as the writer sends it).
std::string SoapText(const ChampVar& value, int32_t gmtOffset) {
  // Adopt makes the pointer own the new holder from the start.
  auto holder = VRefPtr<VStringOrBlob>::Adopt(new VStringOrBlob);
  VSOAPClient::CVtoText(value, *holder, gmtOffset);
  // A BLOB comes back as handle bytes and is Base64-encoded here, as the writer would:
  // "\x00\xff\x10zz" gives "AP8Qeno=".
  if (holder->IsBlob()) {
    char** handle = nullptr;
    holder->GetBlob(&handle);
    StStringBuffer buffer;
    if (handle) buffer.Base64EncodeAndAppendData(*handle, gethsize(handle));
    return buffer.GetBytes();
  }
  VString text;
  holder->GetString(text);
  return text.ToUTF8();
}

// Both attribute values and element content pass through this, so the <, & and quotes of the text
// row stay well-formed XML.
std::string Escaped(const std::string& text) {
  StStringBuffer buffer;
  buffer.AppendXMLString(VString(std::string_view(text)));
  return buffer.GetBytes();
}

TEST(SoapTypeNames, KindsAndNamesBothWays) {
  struct {
    uint8_t kind;
    int32_t mode;
    const char* name;
  } const names[] = {
      {kCV_Unicode, 1, "string"}, {kCV_Real, 1, "double"},     {kCV_RealArray, 1, "double"},
      {kCV_Date, 1, "date"},      {kCV_Boolean, 1, "boolean"}, {kCV_Longint, 1, "int"},
      {kCV_Long8, 1, "int"},      {kCV_Time, 1, "time"},       {kCV_Blob, 1, "base64Binary"},
      {kCV_Blob, 2, "string"},    {36, 1, "anyType"},          {37, 0, "anyType"},
      {kCV_Picture, 0, "string"}, {kCV_Picture, 1, nullptr},
  };
  // Mode matters only for kinds without a name (the picture row) and for BLOBs in mode 2.
  for (const auto& row : names) {
    const char* name = SOAP_LookupTypeName(row.kind, row.mode);
    if (!row.name) EXPECT_EQ(name, nullptr) << int(row.kind);
    else EXPECT_STREQ(name, row.name) << int(row.kind) << " mode " << row.mode;
  }
  // These rows pin the substring order. "dateTime" gives 11, "unsignedInt" and "integer" give 9,
  // "DATE" in capitals gives 4, and "decimal" falls back to 2.
  struct {
    const char* name;
    bool asArray;
    uint8_t kind;
  } const kinds[] = {
      {"xsd:dateTime", false, 11},  {"xsd:unsignedInt", false, 9}, {"xsd:integer", false, 9},
      {"xsd:float", false, 1},      {"xsd:double", false, 1},      {"xsd:DATE", false, 4},
      {"xsd:boolean", false, 6},    {"xsd:string", false, 33},     {"xsd:base64Binary", false, 30},
      {"xsd:anyType", false, 36},   {"xsd:decimal", false, 2},     {"SOAP-ENC:Array", true, 2},
      {"xsd:string[3]", true, 34},  {"xsd:int[2]", true, 16},      {"xsd:double[]", true, 14},
      {"xsd:boolean[4]", true, 22}, {"xsd:date[1]", true, 17},
  };
  for (const auto& row : kinds) EXPECT_EQ(SOAP_LookupNameType(VString(row.name), row.asArray), row.kind) << row.name;
  EXPECT_EQ(GetArraySizeFromArrayType(VString("xsd:string[3]")), 3);
  EXPECT_EQ(GetArraySizeFromArrayType(VString("[7]")), 7);
  EXPECT_EQ(GetArraySizeFromArrayType(VString("xsd:int[]")), 0);
  EXPECT_EQ(GetArraySizeFromArrayType(VString("x]3[")), 0);
  EXPECT_TRUE(SOAP_CheckTagCharacters(VString("Add_numbers")));
  // Each refused text breaks a different rule: it is empty, has a space, or begins with a digit.
  for (const char* refused : {"", "two words", "9lives"}) EXPECT_FALSE(SOAP_CheckTagCharacters(VString(refused)));
}

// Every row is written as the SOAP writer would, read by Python's xml.etree, datetime, float and
// base64 as a peer would, and read back into the same kind.
TEST(SoapValues, TextsReadByAPeerAndBack) {
  struct Row {
    ChampVar value;
    int32_t gmtOffset;
    std::string text;    // what we write
    std::string expect;  // what the peer reads
  };
  // Rows carry the offset their time is written with. The last row is the BLOB, which the
  // read-back loop below relies on.
  std::vector<Row> rows = {
      {DateCell(2024, 3, 5), 0, "2024-03-05", "2024-03-05"},
      {DateCell(1, 12, 31), 0, "0001-12-31", "0001-12-31"},
      {test_cells::Scalar<int32_t>(kCV_Time, 3661), 7200, "01:01:01+02:00", "01:01:01+02:00"},
      {test_cells::Scalar<int32_t>(kCV_Time, 3661), -16200, "01:01:01-04:30", "01:01:01-04:30"},
      {test_cells::Scalar<int32_t>(kCV_Time, 86399), 0, "23:59:59+00:00", "23:59:59+00:00"},
      {test_cells::Real(0.1), 0, "0.1", "0.1"},
      {test_cells::Real(-2.5e300), 0, "-2.5e+300", "-2.5e+300"},
      {test_cells::Real(1.0 / 3.0), 0, "0.3333333333333333", "0.3333333333333333"},
      {test_cells::Scalar<uint8_t>(kCV_Boolean, 1), 0, "1", "true"},
      {test_cells::Scalar<uint8_t>(kCV_Boolean, 0), 0, "0", "false"},
      {test_cells::Longint(-2147483647 - 1), 0, "-2147483648", "-2147483648"},
      {test_cells::Scalar<int16_t>(kCV_Integer, -300), 0, "-300", "-300"},
      {test_cells::Scalar<int64_t>(kCV_Long8, 9007199254740993LL), 0, "9007199254740993", "9007199254740993"},
      {test_cells::Text("caf\xC3\xA9 <&> \"q\""), 0, "caf\xC3\xA9 <&> \"q\"", "caf\xC3\xA9 <&> \"q\""},
      {BlobCell(std::string("\x00\xff\x10zz", 5)), 0, "AP8Qeno=", "00ff107a7a"},
  };
  // typeKinds is matched to rows by index, so it must keep the same order and grow with it.
  const uint8_t typeKinds[] = {kCV_Date, kCV_Date, kCV_Time, kCV_Time, kCV_Time, kCV_Real, kCV_Real, kCV_Real,
                               kCV_Boolean, kCV_Boolean, kCV_Longint, kCV_Integer, kCV_Long8, kCV_Unicode, kCV_Blob};
  std::string document =
      "<values xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string written = SoapText(rows[i].value, rows[i].gmtOffset);
    EXPECT_EQ(written, rows[i].text) << "row " << i;
    // The mode 1 name goes into xsi:type so the peer parses each value as its declared type.
    const char* type = SOAP_LookupTypeName(typeKinds[i], 1);
    document += "<value xsi:type=\"xsd:" + std::string(type) + "\" expect=\"" + Escaped(rows[i].expect) + "\">" +
                Escaped(written) + "</value>\n";
  }
  // Arrays: each element written by SOAP_GetTabElem, the item type from the array's kind.
  ChampVar reals = test_cells::Empty(kCV_RealArray);
  // The arrays are filled from index 1, the same range SOAP_GetTabElem is read with below.
  ASSERT_EQ(NewArray(reals, kCV_RealArray, 0, 2), 0);
  for (int32_t i = 1; i <= 2; ++i) {
    ChampVar element = test_cells::Real(i == 1 ? 1.5 : -2.0);
    ASSERT_EQ(SetArrayCVElem(reals, i, -1, element, 0), 0);
  }
  ChampVar dates = test_cells::Empty(kCV_DateArray);
  ASSERT_EQ(NewArray(dates, kCV_DateArray, 0, 1), 0);
  ChampVar date = DateCell(2000, 2, 29);
  ASSERT_EQ(SetArrayCVElem(dates, 1, -1, date, 0), 0);
  for (ChampVar* array : {&reals, &dates}) {
    // The item type is derived from kind to element kind to name: the real array gives kind 1,
    // then "double".
    std::string itemType = SOAP_LookupTypeName(SOAP_LookupArrayType(array->kind), 1);
    document += "<array itemType=\"xsd:" + itemType + "\" expect=\"" +
                (array == &reals ? "[1.5, -2.0]" : "[2000-02-29]") + "\">";
    for (int32_t i = 1; i <= CVArrayCount(*array); ++i) {
      auto holder = VRefPtr<VStringOrBlob>::Adopt(new VStringOrBlob);
      SOAP_GetTabElem(*array, i, *holder);
      VString text;
      holder->GetString(text);
      document += "<item>" + Escaped(text.ToUTF8()) + "</item>";
    }
    document += "</array>\n";
    // Each array is disposed only after all its item texts have been taken.
    DisposeCV(*array);
  }
  document += "</values>\n";

  std::string path = (std::filesystem::temp_directory_path() / "q7-soap-values.xml").string();
  // Binary mode keeps the written bytes exact for the reader.
  std::ofstream(path, std::ios::binary) << document;
  std::string command = "python3 '" + SourceDir() + "/web/testdata/read_soap_values.py' '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // Both the exit status and the summary line must pass. The script output is printed on failure.
  EXPECT_EQ(pclose(pipe), 0) << output;
  EXPECT_NE(output.find("17 values checked, 0 mismatches"), std::string::npos) << output;
  std::filesystem::remove(path);

  // And back: each text into its kind gives the value written (times read their clock time).
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    ChampVar back = test_cells::Empty(typeKinds[i]);
    VSOAPClient::TextToCv(nullptr, VString(std::string_view(rows[i].text)), back);
    // The value read back is written again with the row's own offset, so a time must reproduce its
    // full text.
    EXPECT_EQ(SoapText(back, rows[i].gmtOffset), rows[i].text) << "row " << i;
    DisposeCV(back);
  }
  // Every row value is disposed, including the BLOB skipped by the read-back loop.
  for (Row& row : rows) DisposeCV(row.value);
}

TEST(SoapValues, TextsIntoKinds) {
  auto boolean = [](const char* text) {
    ChampVar cv = test_cells::Empty(kCV_Boolean);
    VSOAPClient::TextToCv(nullptr, VString(text), cv);
    return CVGet<uint8_t>(cv, kCVOff_Payload) != 0;
  };
  // The empty text is checked too, since a peer may send an empty element.
  for (const char* no : {"false", "FALSE", "False", "0", ""}) EXPECT_FALSE(boolean(no)) << '"' << no << '"';
  // "no" reads true, because only empty, "0" and "false" count as false.
  for (const char* yes : {"no", "true", "1", "yes"}) EXPECT_TRUE(boolean(yes)) << yes;

  auto date = [](const char* text) {
    ChampVar cv = test_cells::Empty(kCV_Date);
    VSOAPClient::TextToCv(nullptr, VString(text), cv);
    return CVGet<datum>(cv, kCVOff_Payload);
  };
  // The month and day need no padding, and the part after 'T' is dropped.
  datum d = date("2024-3-5T10:00:00");
  EXPECT_EQ(d.year, 2024);
  EXPECT_EQ(d.month, 3);
  EXPECT_EQ(d.day, 5);
  // With no '-', the zeroed payload stays as it was. OR-ing the fields checks all three are 0 at
  // once.
  d = date("20240305");
  EXPECT_EQ(d.year | d.month | d.day, 0);

  ChampVar long8 = test_cells::Empty(kCV_Long8);
  // The value is beyond 32 bits, so any narrowing would show.
  VSOAPClient::TextToCv(nullptr, VString("-123456789012345"), long8);
  EXPECT_EQ(CVGet<int64_t>(long8, kCVOff_Payload), -123456789012345LL);

  // Peers that still type reals "float" are read all the same.
  ChampVar real = test_cells::Empty(SOAP_LookupNameType(VString("xsd:float"), false));
  VSOAPClient::TextToCv(nullptr, VString("2.75"), real);
  EXPECT_EQ(CVGet<double>(real, kCVOff_Payload), 2.75);

  ChampVar blob = test_cells::Empty(kCV_Blob);
  // "h" plus the two UTF-8 bytes of "é" gives 3.
  VSOAPClient::TextToCv(nullptr, VString("h\xC3\xA9"), blob);
  ASSERT_EQ(CVGet<int32_t>(blob, kCVOff_BlobSize), 3);
  EXPECT_EQ(std::memcmp(*CVGet<char**>(blob, kCVOff_BlobHandle), "h\xC3\xA9", 3), 0);
  DisposeCV(blob);
}

// The offset is asked at each conversion, so a time written after the zone changes carries the new one.
TEST(SoapValues, TimeOffsetFollowsTheZoneOfEachConversion) {
  // TZ is saved and restored so later tests keep their zone.
  const char* saved = std::getenv("TZ");
  std::string savedZone = saved ? saved : "";
  ChampVar time = test_cells::Scalar<int32_t>(kCV_Time, 0);
  auto write = [&](const char* zone) {
    setenv("TZ", zone, 1);
    // tzset makes the C library take the new TZ before the conversion asks for the offset.
    tzset();
    auto holder = VRefPtr<VStringOrBlob>::Adopt(new VStringOrBlob);
    VSOAPClient::CVtoText(time, *holder);
    VString text;
    holder->GetString(text);
    return text.ToUTF8();
  };
  EXPECT_EQ(write("UTC0"), "00:00:00+00:00");
  // POSIX TZ writes an eastern zone with a minus sign, so "-5:30" is 5:30 east, written "+05:30".
  EXPECT_EQ(write("<+0530>-5:30"), "00:00:00+05:30");
  if (saved) setenv("TZ", savedZone.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(SoapStringBuffer, AppendsInItsCharacterSet) {
  StStringBuffer buffer;
  // AppendCString with length 1 takes only "z". The carriage return becomes "&#13;".
  buffer.AppendCString("<a>").AppendXMLString(VString("x<&\"'\r")).AppendLong(-42).AppendCString("zzz", 1);
  EXPECT_EQ(buffer.GetBytes(), "<a>x&lt;&amp;&quot;&apos;&#13;-42z");
  StStringBuffer utf16(kelp::CharSet::UTF16LE);
  utf16.AppendString(VString("\xC3\xA9"));
  // The UTF-16 buffer is appended into the default one, and its "é" ends the result as UTF-8
  // bytes.
  buffer.AppendStringBuffer(utf16);
  EXPECT_EQ(buffer.GetBytes().substr(buffer.GetBytes().size() - 2), "\xC3\xA9");
  // With an explicit length the embedded NUL is kept, so the length is 7.
  buffer.FromCString("abc\0def", 7);
  EXPECT_EQ(buffer.GetLength(), 7);
  // FromCString("", 0) empties the buffer, so only the Base64 of "hello" remains.
  buffer.FromCString("", 0).Base64EncodeAndAppendData("hello", 5);
  EXPECT_EQ(buffer.GetBytes(), "aGVsbG8=");
}

}  // namespace
