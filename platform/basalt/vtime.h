// VTime: an instant in UTC to the millisecond, years 1 to 9999, with local-time and text conversions.
#pragma once

#include <compare>

#include "platform/basalt/types.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_single.h"

namespace kelp {

// Options of VTime::GetXMLString; combine with "|".
enum EXMLTimeOptions : uLONG {
  XML_TIME_DEFAULT = 0,            // UTC with "Z", whole seconds: "2020-01-05T23:30:00Z"
  XML_TIME_LOCAL = 1,              // local time with its offset: "2020-01-06T00:30:00+01:00"
  XML_TIME_WITH_MILLISECONDS = 2,  // three fraction digits: "2020-01-05T23:30:00.123Z"
  XML_TIME_DATE_ONLY = 4,          // the calendar date alone, UTC or local: "2020-01-05"
  XML_TIME_NO_ZONE = 8,            // with XML_TIME_LOCAL: the wall clock without offset: "2020-01-06T00:30:00"

  // The forms of dates and times in XML documents, chosen whole (not combined with the flags
  // above); each is ISO 8601 and reads back through FromXMLString.
  XML_TIME_FORM_LOCAL_NO_ZONE = 32,       // local wall clock: "2020-01-06T00:30:00"
  XML_TIME_FORM_UTC = 33,                 // UTC: "2020-01-05T23:30:00Z"
  XML_TIME_FORM_LOCAL_DATE = 40,          // the local date: "2020-01-06"
  XML_TIME_FORM_UTC_DATE = 41,            // the UTC date: "2020-01-05"
  XML_TIME_FORM_LOCAL = 42,               // local with offset: "2020-01-06T00:30:00+01:00"
  XML_TIME_FORM_LOCAL_MILLISECONDS = 48,  // local with milliseconds and offset: "2020-01-06T00:30:00.000+01:00"
  XML_TIME_FORM_UTC_MILLISECONDS = 49,    // UTC with milliseconds: "2020-01-05T23:30:00.000Z"
  XML_TIME_FORM_LOCAL_TIME = 50,          // local with offset, as XML_TIME_FORM_LOCAL
};

// Options of VTime::GetRfc3339String.
enum ERfc3339Options : uLONG {
  RFC3339_WITH_MILLISECONDS = 1,
};

// A point in time, kept as milliseconds since 0001-01-01T00:00:00.000 UTC in the proleptic Gregorian
// calendar (the calendar's rules applied before 1582 too). Valid values run from that instant to
// 9999-12-31T23:59:59.999 UTC; no operation produces a value outside, so every time has a
// four-digit year in its UTC text forms. A default time is null; a null time reads as its value 0
// (0001-01-01), and its text forms are empty.
//
// "Local" is the process's time zone as the C library sees it (TZ, else /etc/localtime). The C
// library reads TZ once: code that changes it at run time must call tzset() afterwards.
//
// As a value (kind VK_TIME): GetLong8 and GetReal are GetMilliseconds, GetString the JSON form. It
// takes times and RFC 3339 / ISO 8601 text. Stream and flat forms: GetMilliseconds as 8 bytes; a
// count outside the range is refused as VE_STREAM_BAD_DATA.
class VTime final : public VValueSingle {
 public:
  VTime() { VTime::SetNull(true); }

  // The current time.
  static VTime Now();

  // --- setting. Each returns false and changes nothing when a field or the result is out of range
  // (month 1-12, day within the month, hour 0-23, minute and second 0-59, milliseconds 0-999).
  bool FromUTCTime(sLONG year, sLONG month, sLONG day, sLONG hour = 0, sLONG minute = 0, sLONG second = 0,
                   sLONG millisecond = 0);
  // The fields as wall-clock time in the local zone. A time that occurs twice (when the clocks go
  // back) is the earlier instant; a time that does not exist (when the clocks go forward) is moved
  // forward by the length of the gap, so 02:30 on a spring-forward day at 02:00 becomes 03:30.
  bool FromLocalTime(sLONG year, sLONG month, sLONG day, sLONG hour = 0, sLONG minute = 0, sLONG second = 0,
                     sLONG millisecond = 0);
  // Milliseconds since 0001-01-01T00:00:00 UTC.
  bool FromMilliseconds(sLONG8 milliseconds);
  // Milliseconds since the Unix epoch, 1970-01-01T00:00:00 UTC (negative before it).
  bool FromUnixMilliseconds(sLONG8 milliseconds);

  // --- reading
  void GetUTCTime(sLONG& year, sLONG& month, sLONG& day, sLONG& hour, sLONG& minute, sLONG& second,
                  sLONG& millisecond) const;
  // The wall-clock fields in the local zone. Near the ends of the range the local year may be 0 or
  // 10000.
  void GetLocalTime(sLONG& year, sLONG& month, sLONG& day, sLONG& hour, sLONG& minute, sLONG& second,
                    sLONG& millisecond) const;
  sLONG8 GetMilliseconds() const { return fMilliseconds; }
  sLONG8 GetUnixMilliseconds() const;
  // The day of the week of the UTC date: 0 Sunday to 6 Saturday.
  sLONG GetWeekDay() const;
  // The offset of local time from UTC at this instant, in seconds (east positive).
  sLONG GetLocalOffset() const;

  // --- the calendar alone, for dates that a time cannot hold (year 0, years after 9999). Day
  // numbers count from 0001-01-01 (day 0) in the proleptic Gregorian calendar, negative before it.
  // A month outside 1-12 carries into the years around it (month 13 of 2020 is January 2021,
  // month 0 is December 2019), and a day outside its month into the months around it (day 0 is the
  // last day of the month before), so that every triple has a day number. Years are meant for
  // |year| < 2^31; days for |days| < 2^40.
  static sLONG8 DaysFromDate(sLONG8 year, sLONG month, sLONG day);
  static void DateFromDays(sLONG8 days, sLONG8& year, sLONG& month, sLONG& day);
  // The day of the week of a day number: 0 Sunday to 6 Saturday.
  static sLONG WeekDayFromDays(sLONG8 days);

  // Setting null also resets the value to 0.
  void SetNull(bool isNull) override;

  // --- arithmetic. False and no change when the result would leave the range, or the time is null.
  bool AddDays(sLONG8 days);
  bool AddMilliseconds(sLONG8 milliseconds);
  // this − other; null when either is null.
  VDuration Substract(const VTime& other) const;

  // --- comparison: null times are equal to each other and earlier than any other time.
  int CompareTo(const VTime& other) const;
  bool operator==(const VTime& other) const { return CompareTo(other) == 0; }
  std::strong_ordering operator<=>(const VTime& other) const { return CompareTo(other) <=> 0; }

  // --- text forms (empty for a null time)
  // RFC 3339 / ISO 8601, shaped by EXMLTimeOptions (the flags, or one of the forms from 32 on; an
  // unknown form writes as XML_TIME_DEFAULT). A local offset is written in whole minutes,
  // and the wall-clock time written is the one that goes with that offset, so the text always reads
  // back as the same instant.
  void GetXMLString(VString& outText, uLONG options = XML_TIME_DEFAULT) const;
  // Reads "YYYY-MM-DD", "YYYY-MM-DDThh:mm", "YYYY-MM-DDThh:mm:ss" and a fraction of any length
  // ("." or ","; digits beyond the millisecond are dropped), then "Z", "±hh:mm", "±hhmm" or "±hh"
  // (a date alone may carry a zone too, "YYYY-MM-DDZ": midnight in that zone).
  // A text without a zone is UTC, like the date alone (midnight UTC). Surrounding spaces are
  // ignored. Returns false and changes nothing for any other text, an out-of-range field, or an
  // instant outside the range.
  bool FromXMLString(const VString& text);
  // "Sun, 05 Jan 2020 23:30:00 GMT".
  void GetRfc822String(VString& outText) const;
  // Reads the RFC 822/1123 form: an optional week day (it must match the date), a one- or two-digit
  // day, an English month abbreviation, a four-digit (or old two-digit) year, "hh:mm[:ss]", and a
  // zone: GMT, UT, UTC, Z, ±hhmm or a North American zone name. False and no change otherwise.
  bool FromRfc822String(const VString& text);
  // RFC 3339 in UTC with "Z": "2020-01-05T23:30:00Z"; with RFC3339_WITH_MILLISECONDS (1) the
  // milliseconds as well, "2020-01-05T23:30:00.123Z".
  void GetRfc3339String(VString& outText, uLONG options = 0) const;
  // The form used in JSON documents: UTC with milliseconds, "2020-01-05T23:30:00.123Z".
  void GetJSONString(VString& outText) const;
  // The same text written straight into out, which has room for kJSONTextLength units, with no
  // string made on the way (writers of many times call it). Returns the units written: 0 for a
  // null time, else kJSONTextLength (every time of the range has a four-digit year).
  static constexpr VIndex kJSONTextLength = 24;
  VIndex GetJSONText(UniChar* out) const;

  // --- value operations
  ValueKind GetValueKind() const override { return VK_TIME; }
  VTime* Clone() const override { return new VTime(*this); }
  VError FromValue(const VValueSingle& source) override;
  VError FromValueSameKind(const VValue* source) override;
  sLONG8 GetLong8() const override { return fMilliseconds; }
  Real GetReal() const override { return Real(fMilliseconds); }
  void GetString(VString& out) const override { GetJSONString(out); }
  void GetTime(VTime& out) const override { out = *this; }
  VError WriteToStream(VStream* stream) const override;
  VError ReadFromStream(VStream* stream) override;
  VSize GetSpace() const override { return sizeof(sLONG8); }
  void* WriteToPtr(void* dst) const override;
  const void* LoadFromPtr(const void* src) override;

 private:
  sLONG8 fMilliseconds = 0;  // since 0001-01-01T00:00:00 UTC, within the valid range; 0 when null
};

}  // namespace kelp
