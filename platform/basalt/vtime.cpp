// VTime: calendar arithmetic, local-time conversion through the C library, and the text forms.
#include "platform/basalt/vtime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"

namespace kelp {

namespace {

constexpr sLONG8 kMsPerSecond = 1000;
constexpr sLONG8 kMsPerDay = 86400 * kMsPerSecond;
constexpr sLONG8 kSecondsPerDay = 86400;
// Days from 0001-01-01 to 1970-01-01.
constexpr sLONG8 kDaysBeforeUnixEpoch = 719162;
// 719162 days × 86,400,000 ms = 62,135,596,800,000 ms, the count at which Unix time 0 falls.
constexpr sLONG8 kUnixEpochMs = kDaysBeforeUnixEpoch * kMsPerDay;
// 9999-12-31T23:59:59.999: the day count of 10000-01-01 from 0001-01-01 is 3652059.
constexpr sLONG8 kMaxMilliseconds = 3652059 * kMsPerDay - 1;

// Indexed by GetWeekDay, so Sunday is 0.
constexpr const char* kWeekDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by month - 1.
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Division that rounds toward negative infinity, for instants before an epoch.
sLONG8 FloorDiv(sLONG8 a, sLONG8 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// The result has the sign of b. For example, FloorMod(-1, kMsPerDay) is 86,399,999, the last
// millisecond of the previous day.
sLONG8 FloorMod(sLONG8 a, sLONG8 b) { return a - FloorDiv(a, b) * b; }

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool IsLeapYear(sLONG year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month must be 1 to 12; callers check it, or produce it, before indexing.
sLONG DaysInMonth(sLONG year, sLONG month) {
  static constexpr sLONG kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 0001-01-01 of a proleptic Gregorian date. Years are counted from March so that the leap
// day ends the year; 400-year eras repeat exactly.
sLONG8 DaysFromCivil(sLONG8 year, sLONG month, sLONG day) {
  // January and February count as months 10 and 11 of the year before, so a leap day ends that
  // year.
  year -= month <= 2;
  sLONG8 era = FloorDiv(year, 400);
  sLONG8 yearOfEra = year - era * 400;
  // Days since March 1 of the shifted year. March gives (0 + 2) / 5 = 0; January gives (153 × 10 +
  // 2) / 5 = 306.
  sLONG8 dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  sLONG8 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 719468 makes 1970-01-01 zero. Tracing 1970-01-01: year 1969, era 4, yearOfEra 369, dayOfYear
  // 306, dayOfEra 135080, and 4 × 146097 + 135080 = 719468. Adding kDaysBeforeUnixEpoch then moves
  // the base to 0001-01-01, which itself comes out as 0.
  return era * 146097 + dayOfEra - 719468 + kDaysBeforeUnixEpoch;
}

// Year is a template parameter so DateFromDays can fill a 64-bit year and SplitMs a sLONG one.
template <class Year>
void CivilFromDays(sLONG8 days, Year& year, sLONG& month, sLONG& day) {
  // Undoes the last step of DaysFromCivil, counting days from the same March-based origin.
  sLONG8 z = days - kDaysBeforeUnixEpoch + 719468;
  sLONG8 era = FloorDiv(z, 146097);
  sLONG8 dayOfEra = z - era * 146097;
  // Removing one day per 4 years and adding back one per 100 and one per 400 (the last day of the
  // era) gives the year within the era, 0 to 399.
  sLONG8 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  sLONG8 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  sLONG8 mp = (5 * dayOfYear + 2) / 153;
  day = sLONG(dayOfYear - (153 * mp + 2) / 5 + 1);
  // mp runs 0 to 9 for March to December and 10 to 11 for January and February, which belong to
  // the next calendar year.
  month = sLONG(mp < 10 ? mp + 3 : mp - 9);
  year = Year(yearOfEra + era * 400 + (month <= 2));
}

// Accepts years 1 to 9999 only and seconds up to 59, so a leap second is refused. The day is
// checked against the month's real length.
bool ValidFields(sLONG year, sLONG month, sLONG day, sLONG hour, sLONG minute, sLONG second, sLONG ms) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month) && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 &&
         second >= 0 && second <= 59 && ms >= 0 && ms <= 999;
}

// Milliseconds since 0001-01-01 of fields already checked by ValidFields.
sLONG8 ComposeMs(sLONG year, sLONG month, sLONG day, sLONG hour, sLONG minute, sLONG second, sLONG ms) {
  // The time-of-day part stays below 86,400 before it is widened by kMsPerSecond.
  return DaysFromCivil(year, month, day) * kMsPerDay + ((hour * 60 + minute) * 60 + second) * kMsPerSecond + ms;
}

// Fields of a millisecond count; any count, also outside the valid range (local times at its ends).
void SplitMs(sLONG8 total, sLONG& year, sLONG& month, sLONG& day, sLONG& hour, sLONG& minute, sLONG& second,
             sLONG& ms) {
  // FloorDiv and FloorMod keep the time of day between 0 and 23:59:59.999 even for negative
  // totals. Such totals come from a local time before the first day.
  CivilFromDays(FloorDiv(total, kMsPerDay), year, month, day);
  sLONG8 inDay = FloorMod(total, kMsPerDay);
  ms = sLONG(inDay % 1000);
  inDay /= 1000;
  second = sLONG(inDay % 60);
  minute = sLONG(inDay / 60 % 60);
  hour = sLONG(inDay / 3600);
}

// 0 is 0001-01-01T00:00:00.000 UTC and kMaxMilliseconds is the last millisecond of 9999.
bool InRange(sLONG8 ms) { return ms >= 0 && ms <= kMaxMilliseconds; }

// The local zone's offset from UTC, in seconds, at an instant given in Unix seconds.
sLONG8 LocalOffsetAt(sLONG8 unixSeconds) {
  time_t t = time_t(unixSeconds);
  struct tm parts;
  // When the C library cannot convert, the offset is 0, as if the zone were UTC. tm_gmtoff counts
  // seconds east of UTC.
  if (!localtime_r(&t, &parts)) return 0;
  return parts.tm_gmtoff;
}

// ---------------------------------------------------------------------------------------------
// A cursor over ASCII text; any other character simply fails to match.

class Scanner {
 public:
  // Leading and trailing spaces are trimmed once, so the parsers below never see them.
  explicit Scanner(std::u16string_view text) : fText(text) {
    while (!fText.empty() && IsSpace(fText.front())) fText.remove_prefix(1);
    while (!fText.empty() && IsSpace(fText.back())) fText.remove_suffix(1);
  }

  bool AtEnd() const { return fPos >= fText.size(); }
  // Answers 0 at the end, which matches no digit and no character set.
  UniChar Peek() const { return AtEnd() ? 0 : fText[fPos]; }
  bool Char(UniChar c) {
    if (AtEnd() || fText[fPos] != c) return false;
    ++fPos;
    return true;
  }
  bool CharOf(std::u16string_view set) {
    if (AtEnd() || set.find(fText[fPos]) == std::u16string_view::npos) return false;
    ++fPos;
    return true;
  }
  // Exactly count decimal digits.
  bool Digits(int count, sLONG& out) {
    // On failure, the digits already read stay consumed; every caller gives up on a false answer.
    out = 0;
    for (int i = 0; i < count; ++i) {
      if (!IsDigit(Peek())) return false;
      out = out * 10 + (fText[fPos++] - u'0');
    }
    return true;
  }
  // A run of decimal digits (at most maxCount, more fails); returns how many were read.
  int DigitRun(int maxCount, sLONG& out) {
    out = 0;
    int n = 0;
    while (IsDigit(Peek())) {
      // Answers -1 as soon as a run exceeds maxCount, and 0 when there is no digit at all.
      if (++n > maxCount) return -1;
      out = out * 10 + (fText[fPos++] - u'0');
    }
    return n;
  }
  // Skips spaces; true when there was at least one.
  bool Spaces() {
    size_t start = fPos;
    while (!AtEnd() && IsSpace(fText[fPos])) ++fPos;
    return fPos > start;
  }
  // The ASCII letters at the cursor, upper-cased.
  std::string Word() {
    std::string w;
    while (!AtEnd() && IsLetter(fText[fPos])) w += char(fText[fPos++] & ~0x20);
    return w;
  }

  static bool IsDigit(UniChar c) { return c >= u'0' && c <= u'9'; }

 private:
  static bool IsSpace(UniChar c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
  static bool IsLetter(UniChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

  std::u16string_view fText;
  size_t fPos = 0;
};

// The index of an upper-cased word among English names ("Jan", "Sun"), or -1.
sLONG IndexOfName(const std::string& upperWord, const char* const* names, sLONG count) {
  // Compares against each name upper-cased the same way. For example, "MAR" gives 2.
  for (sLONG i = 0; i < count; ++i) {
    std::string upper(names[i]);
    for (char& c : upper) c = char(c & ~0x20);
    if (upperWord == upper) return i;
  }
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Setting and reading

VTime VTime::Now() {
  // duration_cast drops any part below a millisecond.
  auto now = std::chrono::system_clock::now();
  VTime t;
  t.FromUnixMilliseconds(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  return t;
}

bool VTime::FromMilliseconds(sLONG8 milliseconds) {
  // An out-of-range count leaves the current value unchanged and answers false.
  if (!InRange(milliseconds)) return false;
  fMilliseconds = milliseconds;
  GotValue();
  return true;
}

bool VTime::FromUnixMilliseconds(sLONG8 milliseconds) {
  sLONG8 ms;
  // An overflowing sum is refused before the range check could see a wrapped value.
  if (__builtin_add_overflow(milliseconds, kUnixEpochMs, &ms)) return false;
  return FromMilliseconds(ms);
}

bool VTime::FromUTCTime(sLONG year, sLONG month, sLONG day, sLONG hour, sLONG minute, sLONG second,
                        sLONG millisecond) {
  if (!ValidFields(year, month, day, hour, minute, second, millisecond)) return false;
  return FromMilliseconds(ComposeMs(year, month, day, hour, minute, second, millisecond));
}

bool VTime::FromLocalTime(sLONG year, sLONG month, sLONG day, sLONG hour, sLONG minute, sLONG second,
                          sLONG millisecond) {
  // The fields are checked as a UTC date, so a valid wall time whose instant falls just outside
  // the range is refused by FromUnixMilliseconds instead.
  if (!ValidFields(year, month, day, hour, minute, second, millisecond)) return false;
  // The wall clock read as if it were UTC, in Unix seconds.
  sLONG8 wall = ComposeMs(year, month, day, hour, minute, second, 0) / kMsPerSecond -
                kDaysBeforeUnixEpoch * kSecondsPerDay;
  // The zone's offsets a day before and a day after bracket any transition near this wall time.
  // Each gives a candidate instant, valid when the zone really has that offset there.
  sLONG8 before = LocalOffsetAt(wall - kSecondsPerDay);
  sLONG8 after = LocalOffsetAt(wall + kSecondsPerDay);
  sLONG8 early = wall - before;
  sLONG8 late = wall - after;
  // Worked example: a zone moves from +1 h to +2 h at 02:00 local. For 02:30, early is 01:30 UTC,
  // where the offset is already +2 h, and late is 00:30 UTC, still at +1 h. Neither is valid, so
  // early is used, which reads back as 03:30. If the zone instead moved from +2 h to +1 h, both
  // would be valid, and the earlier instant is kept.
  bool earlyValid = LocalOffsetAt(early) == before;
  bool lateValid = LocalOffsetAt(late) == after;
  sLONG8 instant;
  if (earlyValid && lateValid)
    instant = std::min(early, late);  // the wall time occurs twice: take the first
  else if (lateValid)
    instant = late;
  else
    instant = early;  // valid, or inside a gap: the old offset carries the time past the gap
  // The wall time was composed without milliseconds, so they are added back here.
  return FromUnixMilliseconds(instant * kMsPerSecond + millisecond);
}

void VTime::GetUTCTime(sLONG& year, sLONG& month, sLONG& day, sLONG& hour, sLONG& minute, sLONG& second,
                       sLONG& millisecond) const {
  SplitMs(fMilliseconds, year, month, day, hour, minute, second, millisecond);
}

void VTime::GetLocalTime(sLONG& year, sLONG& month, sLONG& day, sLONG& hour, sLONG& minute, sLONG& second,
                         sLONG& millisecond) const {
  // The offset is the zone's offset at this instant, in seconds, widened before scaling.
  SplitMs(fMilliseconds + sLONG8(GetLocalOffset()) * kMsPerSecond, year, month, day, hour, minute, second,
          millisecond);
}

// Months outside 1 to 12 carry into the year, and the day is added without limit. For example,
// (2020, 14, 1) is 2021-02-01 and (2020, 3, 0) is the last day of February 2020.
sLONG8 VTime::DaysFromDate(sLONG8 year, sLONG month, sLONG day) {
  sLONG8 monthIndex = sLONG8(month) - 1;
  year += FloorDiv(monthIndex, 12);
  return DaysFromCivil(year, sLONG(FloorMod(monthIndex, 12)) + 1, 1) + day - 1;
}

void VTime::DateFromDays(sLONG8 days, sLONG8& year, sLONG& month, sLONG& day) {
  CivilFromDays(days, year, month, day);
}

sLONG VTime::WeekDayFromDays(sLONG8 days) {
  // FloorMod keeps negative day counts in 0 to 6, with Sunday 0. Day 0 gives 1, Monday.
  return sLONG(FloorMod(days + 1, 7));  // 0001-01-01 was a Monday
}

sLONG8 VTime::GetUnixMilliseconds() const { return fMilliseconds - kUnixEpochMs; }

sLONG VTime::GetWeekDay() const {
  // 0001-01-01 was a Monday.
  return sLONG((fMilliseconds / kMsPerDay + 1) % 7);
}

sLONG VTime::GetLocalOffset() const {
  // FloorDiv rounds instants before 1970 down to the second that contains them.
  return sLONG(LocalOffsetAt(FloorDiv(GetUnixMilliseconds(), kMsPerSecond)));
}

void VTime::SetNull(bool isNull) {
  // A null time holds 0; clearing null keeps whatever count is held.
  if (isNull) fMilliseconds = 0;
  VValueSingle::SetNull(isNull);
}

// ---------------------------------------------------------------------------------------------
// Arithmetic and comparison

bool VTime::AddDays(sLONG8 days) {
  sLONG8 ms;
  // A day count whose milliseconds overflow is refused without change.
  if (__builtin_mul_overflow(days, kMsPerDay, &ms)) return false;
  return AddMilliseconds(ms);
}

bool VTime::AddMilliseconds(sLONG8 milliseconds) {
  sLONG8 ms;
  // A null time cannot be moved.
  if (IsNull() || __builtin_add_overflow(fMilliseconds, milliseconds, &ms)) return false;
  return FromMilliseconds(ms);
}

VDuration VTime::Substract(const VTime& other) const {
  VDuration d;
  if (IsNull() || other.IsNull())
    d.SetNull(true);
  else
    d.FromNbMilliseconds(fMilliseconds - other.fMilliseconds);  // both in range: cannot overflow
  return d;
}

int VTime::CompareTo(const VTime& other) const {
  // A null time sorts before any value, and two nulls are equal. For example, a null this with a
  // non-null other gives 0 - 1 = -1.
  if (IsNull() || other.IsNull()) return int(other.IsNull()) - int(IsNull());
  if (fMilliseconds < other.fMilliseconds) return -1;
  return fMilliseconds > other.fMilliseconds ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Text forms

namespace {

// The flags that write each whole form of EXMLTimeOptions.
uLONG FlagsOfXMLForm(uLONG form) {
  // Each whole form maps to the flag bits that write it; unknown forms fall back to the default
  // flags.
  switch (form) {
    case XML_TIME_FORM_LOCAL_NO_ZONE: return XML_TIME_LOCAL | XML_TIME_NO_ZONE;
    case XML_TIME_FORM_LOCAL_DATE: return XML_TIME_LOCAL | XML_TIME_DATE_ONLY;
    case XML_TIME_FORM_UTC_DATE: return XML_TIME_DATE_ONLY;
    case XML_TIME_FORM_LOCAL:
    case XML_TIME_FORM_LOCAL_TIME: return XML_TIME_LOCAL;
    case XML_TIME_FORM_LOCAL_MILLISECONDS: return XML_TIME_LOCAL | XML_TIME_WITH_MILLISECONDS;
    case XML_TIME_FORM_UTC_MILLISECONDS: return XML_TIME_WITH_MILLISECONDS;
    default: return XML_TIME_DEFAULT;
  }
}

}  // namespace

void VTime::GetXMLString(VString& outText, uLONG options) const {
  outText.Clear();
  if (IsNull()) return;
  // Values from XML_TIME_FORM_LOCAL_NO_ZONE up are read as whole forms; smaller values are flag
  // bits already.
  if (options >= XML_TIME_FORM_LOCAL_NO_ZONE) options = FlagsOfXMLForm(options);
  bool local = (options & XML_TIME_LOCAL) != 0;
  // Whole minutes, so that the written wall clock and offset give back this very instant.
  sLONG offsetMinutes = local ? GetLocalOffset() / 60 : 0;
  sLONG year, month, day, hour, minute, second, ms;
  SplitMs(fMilliseconds + sLONG8(offsetMinutes) * 60 * kMsPerSecond, year, month, day, hour, minute, second,
          ms);

  char text[64];
  // Years are at most 9999, so four digits suffice. n tracks the length written so far, and the
  // longest form fits well inside 64 characters.
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d", int(year), int(month), int(day));
  if (!(options & XML_TIME_DATE_ONLY)) {
    n += std::snprintf(text + n, sizeof text - n, "T%02d:%02d:%02d", int(hour), int(minute), int(second));
    if (options & XML_TIME_WITH_MILLISECONDS) n += std::snprintf(text + n, sizeof text - n, ".%03d", int(ms));
    if (local && (options & XML_TIME_NO_ZONE)) {
      // the wall clock alone
    } else if (local) {
      sLONG magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
      std::snprintf(text + n, sizeof text - n, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+',
                    int(magnitude / 60), int(magnitude % 60));
    } else {
      std::snprintf(text + n, sizeof text - n, "Z");
    }
  }
  outText.FromUTF8(text);
}

bool VTime::FromXMLString(const VString& text) {
  // The year must be exactly four digits, with a dash and two-digit month and day.
  Scanner scan(text.View());
  sLONG year, month, day;
  if (!scan.Digits(4, year) || !scan.Char(u'-') || !scan.Digits(2, month) || !scan.Char(u'-') ||
      !scan.Digits(2, day))
    return false;

  sLONG hour = 0, minute = 0, second = 0, ms = 0, offsetMinutes = 0;
  if (!scan.AtEnd()) {
    // A date alone may carry its zone, as in XML Schema ("2006-12-25Z", "2006-12-25-05:00").
    bool withClock = scan.CharOf(u"Tt");
    if (withClock && (!scan.Digits(2, hour) || !scan.Char(u':') || !scan.Digits(2, minute))) return false;
    // Seconds are optional: "T10:15" is accepted with 0 seconds.
    if (withClock && scan.Char(u':')) {
      if (!scan.Digits(2, second)) return false;
      if (scan.CharOf(u".,")) {
        // Keep the first three digits of the fraction, scaled to milliseconds.
        int digits = 0;
        // Digits after the third are read but dropped, so the fraction is truncated, not rounded.
        // For example, ".5" gives 500 and ".12345" gives 123; a separator with no digit is
        // refused.
        for (sLONG d; scan.Digits(1, d); ++digits) {
          if (digits < 3) ms = ms * 10 + d;
        }
        if (digits == 0) return false;
        for (int i = digits; i < 3; ++i) ms *= 10;
      }
    }
    // With no zone at all, offsetMinutes stays 0 and the text reads as UTC.
    if (scan.CharOf(u"Zz")) {
      // UTC
    } else if (UniChar sign = scan.Peek(); scan.CharOf(u"+-")) {
      sLONG offsetHours, offsetMins = 0;
      if (!scan.Digits(2, offsetHours)) return false;
      // "+05" alone is accepted, and the colon between hours and minutes is optional, so "+0530"
      // and "+05:30" both work.
      if (!scan.AtEnd()) {
        scan.Char(u':');
        if (!scan.Digits(2, offsetMins)) return false;
      }
      if (offsetHours > 23 || offsetMins > 59) return false;
      offsetMinutes = (offsetHours * 60 + offsetMins) * (sign == u'-' ? -1 : 1);
    }
    if (!scan.AtEnd()) return false;
  }
  if (!ValidFields(year, month, day, hour, minute, second, ms)) return false;
  // The offset is subtracted to reach UTC: "12:00+02:00" is 10:00Z.
  return FromMilliseconds(ComposeMs(year, month, day, hour, minute, second, ms) -
                          sLONG8(offsetMinutes) * 60 * kMsPerSecond);
}

// Always written in GMT, as in "Sun, 05 Jan 2020 23:30:00 GMT".
void VTime::GetRfc822String(VString& outText) const {
  outText.Clear();
  if (IsNull()) return;
  sLONG year, month, day, hour, minute, second, ms;
  GetUTCTime(year, month, day, hour, minute, second, ms);
  char text[48];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekDayNames[GetWeekDay()],
                int(day), kMonthNames[month - 1], int(year), int(hour), int(minute), int(second));
  outText.FromUTF8(text);
}

bool VTime::FromRfc822String(const VString& text) {
  Scanner scan(text.View());
  sLONG weekDay = -1;
  // A leading week-day name is optional; when present, it must be followed by a comma.
  if (!Scanner::IsDigit(scan.Peek())) {
    weekDay = IndexOfName(scan.Word(), kWeekDayNames, 7);
    if (weekDay < 0 || !scan.Char(u',')) return false;
    scan.Spaces();
  }

  sLONG day, year, hour, minute, second = 0;
  // The day takes one or two digits and must be followed by spaces.
  int dayDigits = scan.DigitRun(2, day);
  if (dayDigits < 1 || !scan.Spaces()) return false;
  sLONG month = IndexOfName(scan.Word(), kMonthNames, 12) + 1;
  if (month == 0 || !scan.Spaces()) return false;
  int yearDigits = scan.DigitRun(4, year);
  // Two-digit years map 00 to 49 onto 2000 to 2049 and 50 to 99 onto 1950 to 1999. Three-digit
  // years are refused.
  if (yearDigits == 2)
    year += year < 50 ? 2000 : 1900;  // the old two-digit years, read as the mail standards say
  else if (yearDigits != 4)
    return false;
  if (!scan.Spaces() || !scan.Digits(2, hour) || !scan.Char(u':') || !scan.Digits(2, minute)) return false;
  // Seconds are optional; a colon must be followed by two digits.
  if (scan.Char(u':') && !scan.Digits(2, second)) return false;
  // A zone is required, set off by spaces.
  if (!scan.Spaces()) return false;

  sLONG offsetMinutes = 0;
  if (UniChar sign = scan.Peek(); scan.CharOf(u"+-")) {
    sLONG hhmm;
    // For example, "-0530" gives hhmm 530, that is -330 minutes.
    if (!scan.Digits(4, hhmm) || hhmm % 100 > 59 || hhmm / 100 > 23) return false;
    offsetMinutes = (hhmm / 100 * 60 + hhmm % 100) * (sign == u'-' ? -1 : 1);
  } else {
    static constexpr struct {
      const char* name;
      sLONG hours;
    } kZones[] = {{"GMT", 0},  {"UT", 0},   {"UTC", 0},  {"Z", 0},   {"EST", -5}, {"EDT", -4},
                  {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
    // Word upper-cases, so "gmt" and "Pst" match their entries.
    std::string zone = scan.Word();
    bool known = false;
    for (const auto& z : kZones) {
      if (zone == z.name) {
        offsetMinutes = z.hours * 60;
        known = true;
      }
    }
    if (!known) return false;
  }
  if (!scan.AtEnd()) return false;

  if (!ValidFields(year, month, day, hour, minute, second, 0)) return false;
  // The same formula as WeekDayFromDays; a named week day that contradicts the date is refused.
  if (weekDay >= 0 && (DaysFromCivil(year, month, day) + 1) % 7 != weekDay) return false;
  return FromMilliseconds(ComposeMs(year, month, day, hour, minute, second, 0) -
                          sLONG8(offsetMinutes) * 60 * kMsPerSecond);
}

// A null time writes no units and so gives empty text.
void VTime::GetJSONString(VString& outText) const {
  UniChar text[kJSONTextLength];
  outText = VString(text, GetJSONText(text));
}

// Writes "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC at offsets 0 to 23 of out, which must hold
// kJSONTextLength units.
VIndex VTime::GetJSONText(UniChar* out) const {
  if (IsNull()) return 0;
  sLONG year, month, day, hour, minute, second, ms;
  SplitMs(fMilliseconds, year, month, day, hour, minute, second, ms);
  auto digits = [&out](int at, sLONG value, int count) {
    // Fills from the rightmost digit leftward, so small values get leading zeros.
    for (int i = count - 1; i >= 0; --i, value /= 10) out[at + i] = UniChar(u'0' + value % 10);
  };
  digits(0, year, 4);
  out[4] = u'-';
  digits(5, month, 2);
  out[7] = u'-';
  digits(8, day, 2);
  out[10] = u'T';
  digits(11, hour, 2);
  out[13] = u':';
  digits(14, minute, 2);
  out[16] = u':';
  digits(17, second, 2);
  out[19] = u'.';
  digits(20, ms, 3);
  out[23] = u'Z';
  return kJSONTextLength;
}

void VTime::GetRfc3339String(VString& outText, uLONG options) const {
  // RFC 3339 text is the UTC XML form, with or without milliseconds.
  GetXMLString(outText, (options & RFC3339_WITH_MILLISECONDS) ? XML_TIME_WITH_MILLISECONDS : XML_TIME_DEFAULT);
}

// ---------------------------------------------------------------------------------------------
// Value operations

VError VTime::FromValue(const VValueSingle& source) {
  // A null source makes this time null.
  if (source.IsNull()) {
    SetNull(true);
    return VE_OK;
  }
  if (source.GetValueKind() == VK_STRING) {
    VString text;
    source.GetString(text);
    // Text is read in the XML form; on failure the current value is kept and an error is thrown.
    return FromXMLString(text) ? VE_OK : _ThrowError(VE_INVALID_PARAMETER);
  }
  VTime value;
  source.GetTime(value);  // kinds without a time answer null
  if (value.IsNull()) return _ThrowError(VE_INVALID_PARAMETER);
  *this = value;
  return VE_OK;
}

VError VTime::FromValueSameKind(const VValue* source) {
  // Any source that is not a VTime is refused with an error.
  const auto* same = dynamic_cast<const VTime*>(source);
  if (!same) return _ThrowError(VE_INVALID_PARAMETER);
  *this = *same;
  return VE_OK;
}

VError VTime::WriteToStream(VStream* stream) const {
  if (!stream) return _ThrowError(VE_INVALID_PARAMETER);
  // Writes the raw millisecond count.
  return stream->PutLong8(fMilliseconds);
}

VError VTime::ReadFromStream(VStream* stream) {
  if (!stream) return _ThrowError(VE_INVALID_PARAMETER);
  sLONG8 ms;
  if (VError err = stream->GetLong8(ms)) return err;
  // A count outside the valid range is bad data and leaves the value unchanged.
  return FromMilliseconds(ms) ? VE_OK : _ThrowError(VE_STREAM_BAD_DATA);
}

void* VTime::WriteToPtr(void* dst) const {
  // Copies the eight bytes of the count as they lie in memory and answers the position just past
  // them.
  std::memcpy(dst, &fMilliseconds, sizeof fMilliseconds);
  return static_cast<uBYTE*>(dst) + sizeof fMilliseconds;
}

const void* VTime::LoadFromPtr(const void* src) {
  sLONG8 ms;
  std::memcpy(&ms, src, sizeof ms);
  // An out-of-range count throws an error, answers nullptr and leaves the value unchanged.
  if (!FromMilliseconds(ms)) {
    _ThrowError(VE_STREAM_BAD_DATA);
    return nullptr;
  }
  return static_cast<const uBYTE*>(src) + sizeof ms;
}

}  // namespace kelp
