// Values as XML text and back, element names and paths, and the XML option, Base64 and decode
// commands run from method text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "commands/xml_manager.h"
#include "commands/xml_settings.h"
#include "core/text/legacy_handles.h"
#include "core/value/champvar.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"
#include "platform/pigmo/vpicture.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

// Each call makes new default settings, so one test's changes to the header, encodings or picture
// format never reach another.
VRefPtr<VXMLSettings> Settings() { return VRefPtr<VXMLSettings>::Adopt(new VXMLSettings()); }

// An empty cell of the given kind; each one the tests convert is released with DisposeCV.
ChampVar Cell(uint8_t kind) { return test_cells::Empty(kind); }

// The text starts as "unchanged", so a kind without a text form shows that word: CvToText leaves
// the text alone when it answers false. BLOB and picture bytes are never read as UTF-8 here, and
// the Base64 header is allowed unless header is false.
std::string Text(const ChampVar& cv, const VXMLSettings& settings, bool header = true, bool* converted = nullptr) {
  VString text("unchanged");
  bool done = VXMLMgr::CvToText(cv, text, header, settings, false);
  if (converted) *converted = done;
  return text.ToUTF8();
}

// Runs the test in a zone west of UTC, so that zones written with "-" are exercised.
class XMLValues : public ::testing::Test {
 protected:
  // Saves TZ, telling unset apart from empty, so that TearDown puts back exactly what was there;
  // tzset makes the C library read TZ again.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    fOldTZ = old ? old : "";
    fHadTZ = old != nullptr;
    setenv("TZ", "America/New_York", 1);
    tzset();
  }
  // An unset TZ must be removed again, not set to the empty text, which the C library would read
  // as UTC.
  void TearDown() override {
    if (fHadTZ)
      setenv("TZ", fOldTZ.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string fOldTZ;
  bool fHadTZ = false;
};

TEST(XMLNames, ElementNamesAndPaths) {
  struct Case {
    const char* path;
    bool valid;
    bool isPath;
  };
  const Case cases[] = {
      {"a/b[0]", false, true}, {"a/b[2]", true, true},   {"a[1", false, true},   {"x y", true, false},
      {"/a/b", true, true},    {"a//b", false, true},    {"a/1b", false, true},  {"a[]", false, true},
      {"a[-1]", false, true},  {"a[1]x", false, true},   {"été/b[10]", true, true}, {"a/", false, true},
  };
  for (const Case& c : cases) {
    // Starts at the opposite of the expected answer, so a call that never writes outIsPath fails
    // the second check.
    bool isPath = !c.isPath;
    EXPECT_EQ(VXMLMgr::IsValidPath(VString(c.path), &isPath), c.valid) << c.path;
    EXPECT_EQ(isPath, c.isPath) << c.path;
  }
  // "x y" is accepted by IsValidPath only because a text without "/" or "[" is no path; as an
  // element name the space makes it invalid.
  EXPECT_FALSE(VXMLMgr::IsValidElementName(VString("x y")));
  EXPECT_FALSE(VXMLMgr::IsValidElementName(VString("")));
  EXPECT_FALSE(VXMLMgr::IsValidElementName(VString("1a")));
  // A colon, an underscore, letters beyond ASCII and a digit after the first character all pass.
  EXPECT_TRUE(VXMLMgr::IsValidElementName(VString("ns:élément_1")));
}

// Worked cases: "1,5" takes the comma as decimal point (1.5); "12-3" stops at the "-" (12); "" and
// "abc" give 0. "true" in any case, "1" and "vrai" give true, and "yes" gives false. "PT1H30M" is
// 3600 + 1800 = 5400 seconds, "P1DT1S" is 86400 + 1 and "12:30:15" is 45000 + 15, while a bare
// "3600" gives 0.
TEST_F(XMLValues, SetTextParamByTargetKind) {
  struct Case {
    uint8_t kind;
    const char* text;
    double expected;  // the real, the integer, the boolean, the seconds
  };
  const Case numbers[] = {
      {kCV_Real, "12", 12},          {kCV_Real, "-12", -12},        {kCV_Real, "1,5", 1.5},
      {kCV_Real, "12-3", 12},        {kCV_Real, "1.5E3", 1500},     {kCV_Real, "", 0},
      {kCV_Real, "abc", 0},          {kCV_Longint, "42", 42},       {kCV_Long8, "-9000000000", -9e9},
      {kCV_Boolean, "true", 1},      {kCV_Boolean, "TRUE", 1},      {kCV_Boolean, "1", 1},
      {kCV_Boolean, "vrai", 1},      {kCV_Boolean, "faux", 0},      {kCV_Boolean, "yes", 0},
      {kCV_Time, "PT1H30M", 5400},   {kCV_Time, "P1DT1S", 86401},   {kCV_Time, "12:30:15", 45015},
      {kCV_Time, "2020-06-01T12:00:00Z", 8 * 3600},  // noon UTC is 08:00 in New York in summer
      {kCV_Time, "3600", 0},         {kCV_Time, "garbage:", 0},
  };
  for (const Case& c : numbers) {
    ChampVar cv = Cell(c.kind);
    VXMLMgr::SetTextParam(VString(c.text), cv);
    // The target keeps its kind whatever the text; only its payload changes.
    ASSERT_EQ(cv.kind, c.kind) << c.text;
    // The payload is read at its kind's width; times fall to the last branch as 32-bit seconds.
    double got = c.kind == kCV_Real      ? CVGet<double>(cv, kCVOff_Payload)
                 : c.kind == kCV_Longint ? CVGet<int32_t>(cv, kCVOff_Payload)
                 : c.kind == kCV_Long8   ? double(CVGet<int64_t>(cv, kCVOff_Payload))
                 : c.kind == kCV_Boolean ? CVGet<uint8_t>(cv, kCVOff_Payload)
                                         : CVGet<int32_t>(cv, kCVOff_Payload);
    EXPECT_EQ(got, c.expected) << c.text;
    DisposeCV(cv);
  }

  struct DateCase {
    const char* text;
    int day, month, year;
  };
  // A zone or an offset never moves the day: "23:30:00+02:00" still gives the 25th. Unreadable
  // text and the all-zero date both leave 0/0/0.
  const DateCase dates[] = {
      {"2006-12-25-05:00", 25, 12, 2006}, {"2006-12-25T23:30:00+02:00", 25, 12, 2006},
      {"2006-12-25", 25, 12, 2006},       {"2006-12-25T23:30:00-05:00", 25, 12, 2006},
      {"2006-12-25Z", 25, 12, 2006},      {"not a date", 0, 0, 0},
      {"0000-00-00T00:00:00Z", 0, 0, 0},
  };
  for (const DateCase& c : dates) {
    ChampVar cv = Cell(kCV_Date);
    VXMLMgr::SetTextParam(VString(c.text), cv);
    datum d = CVGet<datum>(cv, kCVOff_Payload);
    EXPECT_EQ(d.day, c.day) << c.text;
    EXPECT_EQ(d.month, c.month) << c.text;
    EXPECT_EQ(d.year, c.year) << c.text;
  }

  // Texts go in unchanged; arrays and objects take nothing.
  ChampVar text = Cell(kCV_Unicode);
  // Text goes in as it is, markup and accents included, and comes back the same through CvToText.
  VXMLMgr::SetTextParam(VString("<a>é</a>"), text);
  auto settings = Settings();
  EXPECT_EQ(Text(text, *settings), "<a>é</a>");
  DisposeCV(text);
  ChampVar object = Cell(kCV_Object);
  // An object takes nothing: its kind stays, and CvToText answers false with the text untouched.
  VXMLMgr::SetTextParam(VString("12"), object);
  EXPECT_EQ(object.kind, kCV_Object);
  bool converted = true;
  EXPECT_EQ(Text(object, *settings, true, &converted), "unchanged");
  EXPECT_FALSE(converted);
  DisposeCV(object);
}

TEST_F(XMLValues, BlobsAndPicturesThroughBase64) {
  auto settings = Settings();
  ChampVar blob = Cell(kCV_Blob);
  // The "data:;base64," header is stripped when the text is read. Default settings write no
  // header, fBase64Header adds one, and header false overrides it.
  VXMLMgr::SetTextParam(VString("data:;base64,AAEC/w=="), blob);
  EXPECT_EQ(Text(blob, *settings), "AAEC/w==");
  settings->fBase64Header = true;
  EXPECT_EQ(Text(blob, *settings), "data:;base64,AAEC/w==");
  EXPECT_EQ(Text(blob, *settings, false), "AAEC/w==");
  VString utf8;
  DisposeCV(blob);

  // Not Base64: a BLOB gets the UTF-8 bytes and a zero; a picture gets nothing.
  blob = Cell(kCV_Blob);
  // Text that is not Base64 is stored as UTF-8 bytes plus a zero: "é" is two bytes and "!" one, so
  // the size is 4.
  VXMLMgr::SetTextParam(VString("é!"), blob);
  EXPECT_EQ(CVGet<int32_t>(blob, kCVOff_Payload), 4);
  // With utf8 true the four bytes, zero included, come back as text.
  EXPECT_TRUE(VXMLMgr::CvToText(blob, utf8, false, *settings, true));
  EXPECT_EQ(utf8.ToUTF8(), std::string("é!\0", 4));
  DisposeCV(blob);
  ChampVar picture = Cell(kCV_Picture);
  VXMLMgr::SetTextParam(VString("not base64!"), picture);
  ASSERT_EQ(picture.kind, kCV_Picture);
  // A picture given text that is not Base64 ends with no picture or an empty one.
  EXPECT_TRUE(!CVPicture(picture) || CVPicture(picture)->IsEmpty());
  DisposeCV(picture);

  // An empty BLOB gives the empty text.
  blob = Cell(kCV_Blob);
  // An empty BLOB gives the empty text, not "unchanged": the conversion still succeeds.
  EXPECT_EQ(Text(blob, *settings), "");
  DisposeCV(blob);

  // PNG bytes are written as they are; other data only when the picture's own format is asked for.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR";
  picture = Cell(kCV_Picture);
  VXMLMgr::SetTextParam(VString("data:;base64,iVBORw0KGgpJSERS"), picture);
  ASSERT_NE(CVPicture(picture), nullptr);
  // The decoded bytes equal png exactly, so the Base64 is stored byte for byte and written back
  // unchanged with the header off.
  EXPECT_EQ(CVPicture(picture)->GetBytes(), png);
  settings->fBase64Header = false;
  EXPECT_EQ(Text(picture, *settings), "iVBORw0KGgpJSERS");
  DisposeCV(picture);
  picture = Cell(kCV_Picture);
  VXMLMgr::SetTextParam(VString("R0lGODlh"), picture);  // GIF89a
  bool converted = true;
  // With PNG output asked for (fPicturesAsPNG, on by default), a picture whose bytes are not PNG
  // has no text and converted turns false.
  Text(picture, *settings, false, &converted);
  EXPECT_FALSE(converted);
  settings->fPicturesAsPNG = false;
  // Once the picture's own format is allowed, its stored bytes are written as they are.
  EXPECT_EQ(Text(picture, *settings), "R0lGODlh");
  DisposeCV(picture);
}

TEST_F(XMLValues, NumbersAndBooleans) {
  auto settings = Settings();
  struct Case {
    double real;
    const char* text;
  };
  // Each real must give this exact text and read back to the same double: large values in E
  // notation ("1.5E+20") and infinity as "INF".
  const Case reals[] = {{12, "12"}, {-0.5, "-0.5"}, {1.5e20, "1.5E+20"}, {0.1, "0.1"}, {1.0 / 0.0, "INF"}};
  for (const Case& c : reals) {
    ChampVar cv = Cell(kCV_Real);
    CVSet<double>(cv, kCVOff_Payload, c.real);
    std::string text = Text(cv, *settings);
    EXPECT_EQ(text, c.text);
    ChampVar back = Cell(kCV_Real);
    VXMLMgr::SetTextParam(VString(text.c_str()), back);
    EXPECT_EQ(CVGet<double>(back, kCVOff_Payload), c.real) << text;
  }
  ChampVar b = Cell(kCV_Boolean);
  CVSet<uint8_t>(b, kCVOff_Payload, 1);
  // A boolean is written "true", not "1"; a Long8 keeps all its digits.
  EXPECT_EQ(Text(b, *settings), "true");
  ChampVar l8 = Cell(kCV_Long8);
  CVSet<int64_t>(l8, kCVOff_Payload, -9000000000LL);
  EXPECT_EQ(Text(l8, *settings), "-9000000000");
}

// Every date encoding and every time encoding reads back to the same value; the texts of every
// date encoding and of time encodings 1, 3 and 5 are read by Python's datetime to the same instant.
TEST_F(XMLValues, DatesAndTimesReadBackAndPythonAgrees) {
  auto settings = Settings();
  // A Python program that counts mismatches in bad. It exits 1 when any is found, so one run
  // checks every text built below.
  std::string script = "import datetime,sys\nbad=0\n";
  for (int32_t encoding = 1; encoding <= 5; ++encoding) {
    settings->fDateEncoding = encoding;
    settings->fTimeEncoding = encoding;
    for (datum d : {datum{25, 12, 2006}, datum{1, 7, 2020}, datum{29, 2, 2000}}) {
      ChampVar date = Cell(kCV_Date);
      CVSet<datum>(date, kCVOff_Payload, d);
      std::string text = Text(date, *settings);
      ChampVar back = Cell(kCV_Date);
      VXMLMgr::SetTextParam(VString(text.c_str()), back);
      datum got = CVGet<datum>(back, kCVOff_Payload);
      EXPECT_TRUE(got.day == d.day && got.month == d.month && got.year == d.year) << encoding << " " << text;
      // The instant: local midnight for encodings 1 to 3, UTC midnight for 4 and 5.
      kelp::VTime expected;
      // Date encodings 1 to 3 name local midnight and 4 and 5 UTC midnight. Python inherits TZ
      // from this process, so astimezone turns a text without an offset into New York time too.
      if (encoding <= 3)
        expected.FromLocalTime(d.year, d.month, d.day);
      else
        expected.FromUTCTime(d.year, d.month, d.day);
      // A ten-character text ("YYYY-MM-DD") names a day, not an instant, so only the calendar date
      // is compared.
      if (text.size() == 10)  // a date alone names the day, not an instant
        script += "bad+=datetime.date.fromisoformat('" + text + "')!=datetime.date(" + std::to_string(d.year) + "," +
                  std::to_string(d.month) + "," + std::to_string(d.day) + ")\n";
      else
        script += "bad+=int(datetime.datetime.fromisoformat('" + text + "').astimezone().timestamp()*1000)!=" +
                  std::to_string(expected.GetUnixMilliseconds()) + "\n";
    }
    for (int32_t seconds : {0, 5400, 45015, 86399}) {
      ChampVar time = Cell(kCV_Time);
      CVSet<int32_t>(time, kCVOff_Payload, seconds);
      std::string text = Text(time, *settings);
      ChampVar back = Cell(kCV_Time);
      VXMLMgr::SetTextParam(VString(text.c_str()), back);
      EXPECT_EQ(CVGet<int32_t>(back, kCVOff_Payload), seconds) << encoding << " " << text;
      // Odd time encodings are compared with today's local midnight plus the seconds (5400 gives
      // 01:30 today), so those texts must carry a date Python reads as today.
      if (encoding % 2 == 1) {
        kelp::sLONG y, mo, da, h, mi, s, ms;
        kelp::VTime::Now().GetLocalTime(y, mo, da, h, mi, s, ms);
        kelp::VTime expected;
        expected.FromLocalTime(y, mo, da);
        expected.AddMilliseconds(int64_t(seconds) * 1000);
        script += "bad+=int(datetime.datetime.fromisoformat('" + text + "').timestamp()*1000)!=" +
                  std::to_string(expected.GetUnixMilliseconds()) + "\n";
      }
    }
  }
  // An encoding outside 1 to 5 gives the all-zero date text.
  settings->fDateEncoding = 9;
  ChampVar date = Cell(kCV_Date);
  CVSet<datum>(date, kCVOff_Payload, datum{25, 12, 2006});
  EXPECT_EQ(Text(date, *settings), "0000-00-00T00:00:00Z");

  script += "sys.exit(1 if bad else 0)\n";
  std::string path = testing::TempDir() + "xml_times_peer.py";
  std::ofstream(path) << script;
  // The exit status is 0 only when Python ran and bad stayed 0; the script is printed when it is
  // not.
  int status = std::system(("python3 " + path).c_str());
  EXPECT_EQ(status, 0) << script;
  std::remove(path.c_str());
}

// The commands, run from method text.
class XMLCommands : public ::testing::Test {
 protected:
  // The streamed front() is evaluated only when the assertion fails, so it never reads an empty
  // list.
  void SetUp() override { ASSERT_TRUE(fHarness.Problems().empty()) << fHarness.Problems().front(); }
  VLanguageHarness fHarness;
};

TEST_F(XMLCommands, Base64AndDecode) {
  // Round writes 0, 1, 2 and 255 into b and encodes them to t. It decodes t with the header into
  // c, encodes b in place (b{0} becomes the first Base64 character) and decodes it back. It then
  // converts text into BLOB d and into real n; BadKinds encodes a real.
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Round\n"
      "b{0}:=0\n"
      "b{1}:=1\n"
      "b{2}:=2\n"
      "b{3}:=255\n"
      "t:=\"\"\n"
      "Encode Base64(b; t)\n"
      "Decode Base64(\"data:;base64,\"+t; c)\n"
      "c3:=c{3}\n"
      "Encode Base64(b)\n"
      "ok1:=OK\n"
      "b0:=b{0}\n"
      "Decode Base64(b)\n"
      "ok2:=OK\n"
      "b3:=b{3}\n"
      "XML text to value(\"AAEC/w==\"; d)\n"
      "d3:=d{3}\n"
      "n:=0\n"
      "XML text to value(\"1,5\"; n)\n"
      "=== BadKinds\n"
      "n:=1\n"
      "Encode Base64(n)\n"));
  // A BLOB cell: the size is in the payload and the handle 4 bytes after it, null when the size is
  // 0.
  auto blob = [](int32_t size) {
    ChampVar cv;
    BuildEmptyCV(kCV_Blob, 0, cv);
    CVSet<int32_t>(cv, kCVOff_Payload, size);
    CVSet<char**>(cv, kCVOff_Payload + 4, size ? nouvhandle(size, 0) : nullptr);
    return cv;
  };
  for (const char* name : {"b", "c", "d"}) {
    // b gets 4 bytes for Round to fill, while c and d start empty.
    ChampVar cv = blob(std::string(name) == "b" ? 4 : 0);
    fHarness.SetVar(name, cv);
    DisposeCV(cv);
  }
  EXPECT_EQ(fHarness.Run("Round"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("t"), "'AAEC/w=='");
  EXPECT_EQ(fHarness.Var("c3"), "255");
  EXPECT_EQ(fHarness.Var("ok1"), "1");
  EXPECT_EQ(fHarness.Var("b0"), "65");  // "A", the first character of the Base64 text
  EXPECT_EQ(fHarness.Var("ok2"), "1");
  EXPECT_EQ(fHarness.Var("b3"), "255");
  EXPECT_EQ(fHarness.Var("d3"), "255");
  EXPECT_EQ(fHarness.Var("n"), "1.5r");
  fHarness.Run("BadKinds");
  ASSERT_EQ(fHarness.Errors().size(), 1u);
  // Encoding a real raises language error 54, so Base64 accepts only BLOB-like kinds.
  EXPECT_EQ(fHarness.Errors()[0].code, 54);
}

TEST_F(XMLCommands, OptionsOfTheManagerAndErrors) {
  // Arguments after the first come in selector and value pairs; selector 7 is the manager's
  // external-entity option, and 9 is no selector.
  ASSERT_TRUE(fHarness.AddMethods(
      "=== SetEntities\n"
      "XML set encoding options(\"\"; 7; 1)\n"
      "ok:=OK\n"
      "=== GetEntities\n"
      "e:=0\n"
      "XML get encoding options(\"\"; 7; e)\n"
      "ok:=OK\n"
      "=== NoDocument\n"
      "XML set encoding options(\"\"; 2; 3; 7; 2)\n"
      "ok:=OK\n"
      "=== OutOfRange\n"
      "XML set encoding options(\"\"; 2; 6; 7; 1)\n"
      "ok:=OK\n"
      "=== Selector9\n"
      "XML set encoding options(\"\"; 9; 1)\n"
      "ok:=OK\n"));
  EXPECT_EQ(fHarness.Run("SetEntities"), 0);
  EXPECT_EQ(fHarness.Var("ok"), "1");
  // Selector 7 belongs to the database's manager: another process reads what this one set.
  fHarness.NewProcess();
  fHarness.Run("GetEntities");
  EXPECT_EQ(fHarness.Var("e"), "1");
  // No document: -9915, but the manager's option is still applied.
  fHarness.Run("NoDocument");
  // Selector 2 with no SAX document raises -9915 and OK becomes 0, yet the pair 7/2 is still
  // applied (e reads 2).
  EXPECT_EQ(fHarness.Var("ok"), "0");
  ASSERT_EQ(fHarness.Errors().size(), 1u);
  EXPECT_EQ(fHarness.Errors()[0].code, -9915);
  fHarness.Run("GetEntities");
  EXPECT_EQ(fHarness.Var("e"), "2");
  // A value out of range changes nothing.
  fHarness.Run("OutOfRange");
  ASSERT_EQ(fHarness.Errors().size(), 1u);
  // A value of 6 is out of range for selector 2: -9919 is raised, and the later pair 7/1 is not
  // applied, so e stays 2.
  EXPECT_EQ(fHarness.Errors()[0].code, -9919);
  fHarness.Run("GetEntities");
  EXPECT_EQ(fHarness.Var("e"), "2");
  fHarness.Run("Selector9");
  ASSERT_EQ(fHarness.Errors().size(), 1u);
  // An unknown selector raises -9919 as well; each check expects exactly one error, the one from
  // the run just made.
  EXPECT_EQ(fHarness.Errors()[0].code, -9919);
}

}  // namespace
