/*
 * Checks VDuration end to end: composing and splitting parts, saturating arithmetic and null
 * ordering, the ISO 8601 and clock text forms in both directions, and the stream, flat and value
 * conversions. The two helpers turn a duration's text into UTF-8 std::string so that expectations
 * compare plain literals. Each written text case is also parsed back, so every form the writer
 * produces must be readable again and give the same milliseconds.
 */
#include "platform/basalt/vduration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"

using namespace kelp;

namespace {

std::string XML(const VDuration& d) {
  VString s;
  d.GetXMLString(s);
  return s.ToUTF8();
}

std::string TimeString(const VDuration& d) {
  VString s;
  d.GetTimeString(s);
  return s.ToUTF8();
}

}  // namespace

TEST(DurationParts, ComposesSplitsAndConverts) {
  // 86,400,000 + 7,200,000 + 180,000 + 4,000 + 5 = 93,784,005 ms; the hours read 26 because
  // conversion truncates 26.05.
  VDuration d(1, 2, 3, 4, 5);
  EXPECT_EQ(d.ConvertToMilliseconds(), 93784005);
  EXPECT_EQ(d.ConvertToSeconds(), 93784);
  EXPECT_EQ(d.ConvertToHours(), 26);
  EXPECT_EQ(d.ConvertToDays(), 1);

  sLONG8 days;
  sLONG hours, minutes, seconds, ms;
  (-d).GetDuration(days, hours, minutes, seconds, ms);
  EXPECT_EQ(days, -1);
  EXPECT_EQ(hours, -2);
  EXPECT_EQ(minutes, -3);
  EXPECT_EQ(seconds, -4);
  EXPECT_EQ(ms, -5);
  EXPECT_EQ((-d).ConvertToSeconds(), -93784);  // truncated toward zero

  // Mixed signs are summed, not rejected.
  EXPECT_EQ(VDuration(0, 1, -30, 0, 0).ConvertToMilliseconds(), 1800000);
}

TEST(DurationParts, ArithmeticSaturatesAndComparesNullFirst) {
  VDuration a(0, 0, 1, 30, 0);
  VDuration b(0, 0, 0, 45, 0);
  EXPECT_EQ((a + b).ConvertToSeconds(), 135);
  EXPECT_EQ((b - a).ConvertToSeconds(), -45);
  EXPECT_EQ((a * 3).ConvertToSeconds(), 270);
  EXPECT_LT(b, a);

  // Each line from here reaches a limit: adding, subtracting, multiplying, negating and composing
  // all clamp instead of wrapping.
  VDuration huge(INT64_MAX);
  EXPECT_EQ((huge + a).ConvertToMilliseconds(), INT64_MAX);
  EXPECT_EQ((VDuration(INT64_MIN) - a).ConvertToMilliseconds(), INT64_MIN);
  EXPECT_EQ((huge * -2).ConvertToMilliseconds(), INT64_MIN);
  EXPECT_EQ((-VDuration(INT64_MIN)).ConvertToMilliseconds(), INT64_MAX);
  // INT64_MAX days saturates in the first multiplication, and the zero parts leave it there.
  EXPECT_EQ(VDuration(INT64_MAX, 0, 0, 0, 0).ConvertToMilliseconds(), INT64_MAX);

  VDuration null;
  null.SetNull(true);
  // A null duration sorts below even the smallest value.
  EXPECT_LT(null, VDuration(INT64_MIN));
  EXPECT_EQ(null.ConvertToMilliseconds(), 0);
  null += a;  // arithmetic gives a value again
  EXPECT_FALSE(null.IsNull());
  EXPECT_EQ(null, a);
}

TEST(DurationText, WritesISOAndClockForms) {
  struct Case {
    sLONG8 ms;
    const char* xml;
    const char* clock;
  };
  // The INT64_MIN case proves the writer handles a magnitude one beyond kMax and the reader
  // accepts it back for a negative sign.
  const Case cases[] = {
      {0, "PT0S", "00:00:00"},
      {93784500, "P1DT2H3M4.5S", "26:03:04"},
      {86400000, "P1D", "24:00:00"},
      {3600000, "PT1H", "01:00:00"},
      {60000, "PT1M", "00:01:00"},
      {250, "PT0.25S", "00:00:00"},
      {7, "PT0.007S", "00:00:00"},
      {-1500, "-PT1.5S", "-00:00:01"},
      {-999, "-PT0.999S", "00:00:00"},
      {176400000, "P2DT1H", "49:00:00"},
      {INT64_MIN, "-P106751991167DT7H12M55.808S", "-2562047788015:12:55"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XML(VDuration(c.ms)), c.xml) << c.ms;
    EXPECT_EQ(TimeString(VDuration(c.ms)), c.clock) << c.ms;
    VDuration back;
    EXPECT_TRUE(back.FromXMLString(VString(c.xml))) << c.xml;
    EXPECT_EQ(back.ConvertToMilliseconds(), c.ms) << c.xml;
  }
  VDuration null;
  null.SetNull(true);
  EXPECT_EQ(XML(null), "");
  EXPECT_EQ(TimeString(null), "");
}

TEST(DurationText, ReadsISOFormsAndRefusesTheRest) {
  struct Case {
    const char* text;
    sLONG8 ms;
  };
  // Years and months use the fixed 365 and 30 days; "PT0.1234S" shows the fourth fraction digit
  // being truncated away.
  const Case accepted[] = {
      {"P1W", 7 * 86400000LL},
      {"P1Y", 365 * 86400000LL},
      {"P1M", 30 * 86400000LL},
      {"PT1M", 60000},
      {"P1MT1M", 30 * 86400000LL + 60000},
      {"PT0.5H", 1800000},
      {"PT1,25S", 1250},
      {"PT0.1234S", 123},
      {"P0D", 0},
      {"-P1DT1S", -86401000},
  };
  for (const Case& c : accepted) {
    VDuration d;
    EXPECT_TRUE(d.FromXMLString(VString(c.text))) << c.text;
    EXPECT_EQ(d.ConvertToMilliseconds(), c.ms) << c.text;
  }

  // "P106751991167DT8H" lies just above kMax, while the same text with 7H fits, as the INT64_MIN
  // case in the writing test shows.
  const char* refused[] = {
      "",         "P",           "PT",          "P1DT",      "1D",          "P1",      "PD",
      "P1H",      "PT1D",        "P1D1D",       "PT1S2M",    "P1.5DT1H",    "PT.5S",   "PT1.S",
      "p1d",      "+P1D",        " P1D",        "P1DX",      "P-1D",        "P1DTT1H", "PT1H1H",
      "P99999999999999999999D",  "P106751991167DT8H",
  };
  // Starting from 42 shows that each refused text leaves the value untouched.
  VDuration d(42);
  for (const char* text : refused) {
    EXPECT_FALSE(d.FromXMLString(VString(text))) << text;
    EXPECT_EQ(d.ConvertToMilliseconds(), 42) << text;
  }
}

TEST(DurationValue, StreamsAndConverts) {
  VDuration d(-93784500);
  VMemoryStream stream;
  ASSERT_EQ(stream.OpenWriting(), VE_OK);
  EXPECT_EQ(d.WriteToStream(&stream), VE_OK);
  stream.CloseWriting();
  VDuration back;
  ASSERT_EQ(stream.OpenReading(), VE_OK);
  EXPECT_EQ(back.ReadFromStream(&stream), VE_OK);
  EXPECT_EQ(back, d);

  // The flat form is exactly the 8 bytes of milliseconds.
  unsigned char flat[8];
  EXPECT_EQ(d.GetSpace(), 8u);
  d.WriteToPtr(flat);
  VDuration loaded;
  loaded.LoadFromPtr(flat);
  EXPECT_EQ(loaded, d);

  EXPECT_EQ(d.GetLong8(), -93784500);
  VString text;
  d.GetString(text);
  EXPECT_EQ(text.ToUTF8(), "-P1DT2H3M4.5S");

  VDuration v;
  EXPECT_EQ(v.FromValue(VLong(1500)), VE_OK);  // numbers are milliseconds
  EXPECT_EQ(v.ConvertToMilliseconds(), 1500);
  EXPECT_EQ(v.FromValue(VStringValue(VString("PT2S"))), VE_OK);
  EXPECT_EQ(v.ConvertToMilliseconds(), 2000);
  EXPECT_EQ(v.FromValue(d), VE_OK);
  EXPECT_EQ(v, d);

  StErrorContextInstaller errors(false);
  EXPECT_EQ(v.FromValue(VStringValue(VString("two seconds"))), VE_INVALID_PARAMETER);
  // The refused text raised VE_INVALID_PARAMETER and left v equal to d.
  EXPECT_EQ(v, d);
}
