// Dates, times and durations of the language: day numbers, the century settings, the readers of
// dates, times and booleans, and the numbered date and duration formats, on the platform's clock
// (VTime, VDuration) and the task's international settings (VIntlMgr).
#include "core/text/dates.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include "core/text/localization_manager.h"
#include "core/text/mac_text.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"

using kelp::DateOrder;
using kelp::sLONG;
using kelp::sLONG8;
using kelp::UniChar;
using kelp::VDuration;
using kelp::VIntlMgr;
using kelp::VString;
using kelp::VTime;

std::atomic<int16_t> DefaultCentury{0};
std::atomic<int16_t> PivotYear{0};

namespace {

constexpr int32_t kFieldMax = std::numeric_limits<int16_t>::max();
constexpr sLONG8 kSecondsPerDay = 86400;
// Day numbers of the language count from 1 January 1904.
const sLONG8 kDay1904 = VTime::DaysFromDate(1904, 1, 1);

// The string group of the time units and the AM and PM markers.
constexpr sLONG kDateStrings = 149;
constexpr sLONG kHourSingular = 1;
constexpr sLONG kPluralOffset = 3;  // 149/4 to 149/6 are the plurals of 149/1 to 149/3
constexpr sLONG kAMDisplay = 8;
constexpr sLONG kPMDisplay = 9;
constexpr sLONG kPMParse = 10;

// The names the language gives to true and false (commands 214 and 215). The language definition
// will supply the localized names; until it does, its English names are used.
const char kTrueName[] = "True";
const char kFalseName[] = "False";

// Texts of legacy byte strings hold at most 80 characters: the length byte and 80 bytes.
constexpr int32_t kLegacyTextBuffer = 81;

bool IsNullDate(const datum& d) { return d.day == 0 && d.month == 0 && d.year == 0; }

int16_t ToField(sLONG8 value) { return int16_t(value > kFieldMax ? kFieldMax : value); }

sLONG8 FloorDiv(sLONG8 a, sLONG8 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A numbered string of group 149; empty when it is missing.
VString DateString(sLONG index) {
  VString text;
  if (!gs(text, kDateStrings, index)) text.Clear();
  return text;
}

// ------------------------------------------------------------------------------------------------
// Reading digits of any script from UTF-16 text, a code point at a time (digits of the supplementary
// planes are surrogate pairs).

class DigitReader {
 public:
  explicit DigitReader(std::u16string_view text) : fText(text) {}

  // Skips to the next digit; false when the text ends first.
  bool SkipToDigit() {
    while (fPos < fText.size()) {
      size_t width;
      if (VIntlMgr::IsDigit(CodePointAt(fPos, width))) return true;
      fPos += width;
    }
    return false;
  }

  // Reads a run of digits. The value stops growing at limit, so that no run of digits, however
  // long, wraps around into a plausible value.
  sLONG8 ReadNumber(sLONG8 limit) {
    sLONG8 value = 0;
    while (fPos < fText.size()) {
      size_t width;
      sLONG digit = VIntlMgr::CharDigitValue(CodePointAt(fPos, width));
      if (digit < 0) break;
      value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
      fPos += width;
    }
    return value;
  }

 private:
  char32_t CodePointAt(size_t pos, size_t& width) const {
    UniChar c = fText[pos];
    width = 1;
    if (c >= 0xD800 && c <= 0xDBFF && pos + 1 < fText.size()) {
      UniChar low = fText[pos + 1];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        width = 2;
        return char32_t(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
      }
    }
    return c;
  }

  std::u16string_view fText;
  size_t fPos = 0;
};

// ------------------------------------------------------------------------------------------------
// The fields of a date and time to display, in the reading chosen (local or UTC).

struct Reading {
  sLONG8 days;  // day number of the date (VTime::DaysFromDate)
  sLONG8 year;
  sLONG month, day, hour, minute, second;
};

Reading ReadingOfDays(sLONG8 days, sLONG8 secondOfDay) {
  Reading r;
  r.days = days;
  VTime::DateFromDays(days, r.year, r.month, r.day);
  r.hour = sLONG(secondOfDay / 3600);
  r.minute = sLONG(secondOfDay / 60 % 60);
  r.second = sLONG(secondOfDay % 60);
  return r;
}

Reading ReadingOfTime(const VTime& time, bool local) {
  sLONG year, month, day, hour, minute, second, ms;
  if (local)
    time.GetLocalTime(year, month, day, hour, minute, second, ms);
  else
    time.GetUTCTime(year, month, day, hour, minute, second, ms);
  return ReadingOfDays(VTime::DaysFromDate(year, month, day), (hour * 60 + minute) * 60 + second);
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char text[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Day, month and year joined by the separator in the given order; empty for an unknown order.
VString JoinByOrder(sLONG order, const std::string& day, const std::string& month, const std::string& year,
                    const VString& separator) {
  const std::string* parts[3];
  switch (order) {
    case kelp::DO_MONTH_DAY_YEAR: parts[0] = &month, parts[1] = &day, parts[2] = &year; break;
    case kelp::DO_DAY_MONTH_YEAR: parts[0] = &day, parts[1] = &month, parts[2] = &year; break;
    case kelp::DO_YEAR_MONTH_DAY: parts[0] = &year, parts[1] = &month, parts[2] = &day; break;
    case kelp::DO_MONTH_YEAR_DAY: parts[0] = &month, parts[1] = &year, parts[2] = &day; break;
    case kelp::DO_DAY_YEAR_MONTH: parts[0] = &day, parts[1] = &year, parts[2] = &month; break;
    case kelp::DO_YEAR_DAY_MONTH: parts[0] = &year, parts[1] = &day, parts[2] = &month; break;
    default: return VString();
  }
  VString text(*parts[0]);
  text.AppendString(separator).AppendUTF8(*parts[1]).AppendString(separator).AppendUTF8(*parts[2]);
  return text;
}

// The date format of a null time (format below 100).
void FormatNullDate(sLONG format, VString& out) {
  VIntlMgr* intl = VIntlMgr::GetCurrent();
  switch (format) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6:
      out = JoinByOrder(intl->GetDateOrder(), "00", "00", "00", intl->GetDateSeparator());
      break;
    case 7: case 15:
      out = JoinByOrder(intl->GetDateOrder(), "00", "00", "0000", intl->GetDateSeparator());
      break;
    case 8: out = "0000-00-00T00:00:00"; break;
    case 9: out = "0000-00-00T00:00:00Z"; break;
    case 10: out = "Sun, 00 0000 00:00:00 GMT"; break;
    default: out.Clear(); break;
  }
}

// The date format (0 to 99) of a date and time: shown is the reading asked for, utc the same instant
// in UTC (for formats 9 and 10).
void FormatReading(const Reading& shown, const Reading& utc, sLONG format, VString& out) {
  static constexpr const char* kWeekDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  VIntlMgr* intl = VIntlMgr::GetCurrent();
  sLONG year = sLONG(shown.year);
  switch (format) {
    case 0:
    case 4: {
      int32_t base, pivot;
      GetCenturySettings(&base, &pivot);
      bool shortYear = shown.year >= base + pivot && shown.year < base + pivot + 100;
      std::string yearText = shortYear ? Printf("%02d", int(year % 100)) : Printf("%d", int(year));
      out = JoinByOrder(intl->GetDateOrder(), Printf("%02d", int(shown.day)), Printf("%02d", int(shown.month)),
                        yearText, intl->GetDateSeparator());
      break;
    }
    case 1:
    case 2:
    case 3:
      intl->FormatDate(year, shown.month, shown.day, kelp::EDateStyle(format - 1), out);
      break;
    case 5:
    case 6: {
      bool isLong = format == 5;
      VString pattern = isLong ? gs(VString("DateFormatLong"), "MMMM d,y")
                               : gs(VString("DateFormatAbbreviated"), "MMM d,y");
      VString nameKey(isLong ? "Month" : "MonthAbbreviated");
      nameKey.AppendLong(shown.month);
      intl->FormatWithPattern(year, shown.month, shown.day, shown.hour, shown.minute, shown.second, pattern,
                              gs(nameKey), out);
      break;
    }
    case 7:
    case 15:
      out = JoinByOrder(intl->GetDateOrder(), Printf("%02d", int(shown.day)), Printf("%02d", int(shown.month)),
                        Printf("%d", int(year)), intl->GetDateSeparator());
      break;
    case 8:
    case 9: {
      const Reading& r = format == 9 ? utc : shown;
      out = VString(Printf("%04d-%02d-%02dT%02d:%02d:%02d%s", int(r.year), int(r.month), int(r.day), int(r.hour),
                           int(r.minute), int(r.second), format == 9 ? "Z" : ""));
      break;
    }
    case 10:
      out = VString(Printf("%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekDays[VTime::WeekDayFromDays(utc.days)],
                           int(utc.day), kMonths[utc.month - 1], int(utc.year), int(utc.hour), int(utc.minute),
                           int(utc.second)));
      break;
    default: out.Clear(); break;
  }
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Century settings

void GetCenturySettings(int32_t* outBase, int32_t* outPivot) {
  int32_t century = DefaultCentury.load(std::memory_order_relaxed);
  if (century == 0) {
    *outBase = 1900;
    *outPivot = 30;
  } else {
    *outBase = century * 100;
    *outPivot = PivotYear.load(std::memory_order_relaxed);
  }
}

void SetDefaultCentury(int32_t century) {
  DefaultCentury.store(int16_t(century < 0 ? 0 : century > kFieldMax ? kFieldMax : century),
                       std::memory_order_relaxed);
}

void SetDefaultCentury(int32_t century, int32_t pivot) {
  SetDefaultCentury(century);
  int32_t year = pivot % 100;
  PivotYear.store(int16_t(year > 0 ? year : 0), std::memory_order_relaxed);
}

void ResetCenturySettings() {
  DefaultCentury.store(0, std::memory_order_relaxed);
  PivotYear.store(0, std::memory_order_relaxed);
}

// ------------------------------------------------------------------------------------------------
// Day numbers, order and validity

double ConvertDateToDays(const datum& date) {
  if (IsNullDate(date)) return 0;
  return double(VTime::DaysFromDate(date.year, date.month, date.day) - kDay1904);
}

void ConvertDaysToDate(double days, datum* outDate) {
  // A double outside 32 bits (or not a number) has no integer conversion: take the nearest bound.
  int32_t count = 0;
  if (days >= double(std::numeric_limits<int32_t>::max()))
    count = std::numeric_limits<int32_t>::max();
  else if (days <= double(std::numeric_limits<int32_t>::min()))
    count = std::numeric_limits<int32_t>::min();
  else if (!std::isnan(days))
    count = int32_t(days);
  sLONG8 year;
  sLONG month, day;
  VTime::DateFromDays(kDay1904 + count, year, month, day);
  if (year < 1 || year > kFieldMax)
    *outDate = datum{0, 0, 0};
  else
    *outDate = datum{int16_t(day), int16_t(month), int16_t(year)};
}

void AddDaysToDate(const datum& date, double days, datum* outResult) {
  if (IsNullDate(date)) {
    *outResult = datum{0, 0, 0};
    return;
  }
  ConvertDaysToDate(ConvertDateToDays(date) + days, outResult);
}

namespace {
int32_t OrderKey(const datum& d) { return int32_t(d.year) * 10000 + int32_t(d.month) * 100 + int32_t(d.day); }
}  // namespace

bool egald(const datum& a, const datum& b) { return a.day == b.day && a.month == b.month && a.year == b.year; }
bool infd(const datum& a, const datum& b) { return OrderKey(a) <= OrderKey(b); }
bool supd(const datum& a, const datum& b) { return OrderKey(a) >= OrderKey(b); }
bool infstrictd(const datum& a, const datum& b) { return OrderKey(a) < OrderKey(b); }
bool supstrictd(const datum& a, const datum& b) { return OrderKey(a) > OrderKey(b); }

bool datevalide(const datum* date) {
  if (IsNullDate(*date)) return true;
  static constexpr int16_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int32_t year = date->year;
  if (date->month < 1 || date->month > 12 || uint16_t(year) > 22000) return false;
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  int16_t length = date->month == 2 && leap ? 29 : kDays[date->month - 1];
  return date->day >= 1 && date->day <= length;
}

bool bonnedate(const datum* date) { return date->day != 0 && date->month != 0 && date->year != 0; }

// ------------------------------------------------------------------------------------------------
// Reading text

bool EvalTimeDateT(const VString& text, datum* outDate, int32_t* outSeconds) {
  *outDate = datum{0, 0, 0};
  *outSeconds = 0;
  std::u16string_view s = text.View();
  if (s.size() < 19 || s[4] != u'-' || s[7] != u'-' || s[10] != u'T' || s[13] != u':' || s[16] != u':')
    return false;

  if (s.size() == 19) {
    auto number = [s](size_t from, size_t count, int32_t& value) {
      value = 0;
      for (size_t i = from; i < from + count; ++i) {
        if (s[i] < u'0' || s[i] > u'9') return false;
        value = value * 10 + (s[i] - u'0');
      }
      return true;
    };
    int32_t year, month, day, hour, minute, second;
    if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) || !number(11, 2, hour) ||
        !number(14, 2, minute) || !number(17, 2, second))
      return false;
    *outDate = datum{int16_t(day), int16_t(month), int16_t(year)};
    *outSeconds = hour * 3600 + minute * 60 + second;
    return true;
  }

  // The reader takes a text without zone designator as UTC, so reading it back in UTC gives the
  // fields as written, like the 19-character form above: a fraction or a trailing space must not
  // move the value by the zone offset. An instant with a designator is shown in local time.
  VTime time;
  if (!time.FromXMLString(text)) return false;
  bool zoned = s.substr(19).find_first_of(u"Zz+-") != std::u16string_view::npos;
  sLONG year, month, day, hour, minute, second, ms;
  if (zoned)
    time.GetLocalTime(year, month, day, hour, minute, second, ms);
  else
    time.GetUTCTime(year, month, day, hour, minute, second, ms);
  *outDate = datum{int16_t(day), int16_t(month), int16_t(year)};
  *outSeconds = hour * 3600 + minute * 60 + second;
  return true;
}

void EvalDate(const VString& text, datum* outDate) {
  int32_t seconds;
  if (EvalTimeDateT(text, outDate, &seconds)) return;
  *outDate = datum{0, 0, 0};

  DigitReader reader(text.View());
  sLONG8 groups[3];
  for (sLONG8& group : groups) {
    if (!reader.SkipToDigit()) return;  // one or two groups only
    group = reader.ReadNumber(kFieldMax);
  }

  sLONG8 day, month, year;
  switch (VIntlMgr::GetCurrent()->GetDateOrder()) {
    case kelp::DO_DAY_MONTH_YEAR: day = groups[0], month = groups[1], year = groups[2]; break;
    case kelp::DO_YEAR_MONTH_DAY: year = groups[0], month = groups[1], day = groups[2]; break;
    case kelp::DO_MONTH_YEAR_DAY: month = groups[0], year = groups[1], day = groups[2]; break;
    case kelp::DO_DAY_YEAR_MONTH: day = groups[0], year = groups[1], month = groups[2]; break;
    case kelp::DO_YEAR_DAY_MONTH: year = groups[0], day = groups[1], month = groups[2]; break;
    default: month = groups[0], day = groups[1], year = groups[2]; break;
  }

  if (year <= 99) {
    if (year == 0 && month == 0 && day == 0) return;
    int32_t base, pivot;
    GetCenturySettings(&base, &pivot);
    year += year < pivot ? base + 100 : base;
  }
  if (day <= 0 || month <= 0 || year < 0) return;
  *outDate = datum{ToField(day), ToField(month), ToField(year)};
}

bool EvalTime(const VString& text, int32_t* outSeconds) {
  datum date;
  if (EvalTimeDateT(text, &date, outSeconds)) return true;

  // The markers are matched whatever their case: "3 Pm" is an afternoon time.
  VString pmMarker = DateString(kPMParse).ToLowerCase();
  VString lowered = text.ToLowerCase();
  bool pm = !pmMarker.IsEmpty() && lowered.Find(pmMarker) >= 0;
  if (!pm) pm = lowered.FindUniChar(u'p') >= 0;
  bool am = text.FindUniChar(u'a') >= 0 || text.FindUniChar(u'A') >= 0;

  // Each group stops growing far beyond what 32 bits of seconds can hold, so the total below cannot
  // overflow and still tells a too-large time.
  constexpr sLONG8 kGroupLimit = sLONG8(1) << 40;
  DigitReader reader(text.View());
  sLONG8 parts[3] = {0, 0, 0};
  for (sLONG8& part : parts) {
    if (!reader.SkipToDigit()) break;
    part = reader.ReadNumber(kGroupLimit);
  }
  sLONG8 hours = parts[0], minutes = parts[1], seconds = parts[2];
  if (hours == 12) {
    if (am) hours = 0;
  } else if (hours < 12 && pm) {
    hours += 12;
  }

  sLONG8 total = hours * 3600 + minutes * 60 + seconds;
  if (total > std::numeric_limits<int32_t>::max()) {
    *outSeconds = 0;
    return false;
  }
  *outSeconds = int32_t(total);
  return minutes < 60 && seconds < 60;
}

bool EvalBool(const VString& text) { return text.EqualTo(VString(kTrueName), kelp::CompareOptions::Insensitive); }

// ------------------------------------------------------------------------------------------------
// Display formats

void FormatQ7Date(const datum& date, int32_t seconds, int32_t format, VString& out) {
  if (date.month == 0 || date.day == 0) {
    FormatVTime(VTime(), format, out, false);
    return;
  }
  // A date alone is shown as it stands (midnight UTC read in UTC); with a time of day, or as an
  // instant (formats 8 to 10), it is a local time.
  bool local = seconds != 0 || format == 8 || format == 9 || format == 10;
  sLONG8 days = VTime::DaysFromDate(date.year, date.month, date.day);
  sLONG8 year;
  sLONG month, day;
  VTime::DateFromDays(days, year, month, day);

  VTime time;
  bool ok = year >= 1 && year <= 9999;
  if (ok && seconds >= 1 && seconds < kSecondsPerDay)
    ok = time.FromLocalTime(sLONG(year), month, day, seconds / 3600, seconds % 3600 / 60, seconds % 60);
  else if (ok)
    ok = (local ? time.FromLocalTime(sLONG(year), month, day) : time.FromUTCTime(sLONG(year), month, day)) &&
         time.AddMilliseconds(sLONG8(seconds) * 1000);
  if (ok) {
    FormatVTime(time, format, out, local);
    return;
  }

  // A year the clock does not reach (0, or after 9999): the fields themselves, without a time zone.
  out.Clear();
  sLONG number = format >= 100 ? format - 100 : format;
  sLONG8 totalSeconds = days * kSecondsPerDay + seconds;
  Reading reading = ReadingOfDays(FloorDiv(totalSeconds, kSecondsPerDay),
                                  totalSeconds - FloorDiv(totalSeconds, kSecondsPerDay) * kSecondsPerDay);
  FormatReading(reading, reading, number, out);
}

void FormatVTime(const VTime& time, int32_t format, VString& out, bool local) {
  out.Clear();
  sLONG number = format;
  if (number >= 100) {
    if (time.IsNull()) return;
    number -= 100;
  }
  if (time.IsNull()) {
    FormatNullDate(number, out);
    return;
  }
  Reading utc = ReadingOfTime(time, false);
  FormatReading(local ? ReadingOfTime(time, true) : utc, utc, number, out);
}

void FormatVDuration(const VDuration& duration, int32_t format, VString& out) {
  out.Clear();
  sLONG8 ms = duration.ConvertToMilliseconds();
  sLONG number = format;
  if (number >= 100) {
    if (ms == 0) return;
    number -= 100;
  }

  if (number >= 9 && number <= 11) {
    if (ms == 0) {
      out = "00:00:00";
      return;
    }
    // The time of day that many milliseconds after midnight, on whatever day that falls.
    sLONG8 second = FloorDiv(ms, 1000) - FloorDiv(FloorDiv(ms, 1000), kSecondsPerDay) * kSecondsPerDay;
    VIntlMgr::GetCurrent()->FormatTime(sLONG(second / 3600), sLONG(second / 60 % 60), sLONG(second % 60),
                                       kelp::ETimeStyle(number - 9), out);
    return;
  }

  uint64_t magnitude = ms < 0 ? uint64_t(0) - uint64_t(ms) : uint64_t(ms);
  uint64_t totalSeconds = magnitude / 1000;
  unsigned long long totalHours = totalSeconds / 3600;
  unsigned long long totalMinutes = totalSeconds / 60;
  unsigned minutes = unsigned(totalSeconds / 60 % 60);
  unsigned seconds = unsigned(totalSeconds % 60);
  unsigned hourOfDay = unsigned(totalHours % 24);
  // A unit text: the singular for 0 and 1, the plural above.
  auto unit = [](sLONG singular, unsigned long long value) {
    return DateString(value > 1 ? singular + kPluralOffset : singular);
  };

  switch (number) {
    case 2: out = VString(Printf("%02llu:%02u", totalHours, minutes)); break;
    case 3:
      out = VString(Printf("%llu", totalHours));
      out.AppendString(unit(kHourSingular, totalHours)).AppendLong(minutes);
      out.AppendString(unit(kHourSingular + 1, minutes)).AppendLong(seconds);
      out.AppendString(unit(kHourSingular + 2, seconds));
      break;
    case 4:
      out = VString(Printf("%llu", totalHours));
      out.AppendString(unit(kHourSingular, totalHours)).AppendLong(minutes);
      out.AppendString(unit(kHourSingular + 1, minutes));
      break;
    case 5: {
      unsigned clockHour = hourOfDay % 12 == 0 ? 12 : hourOfDay % 12;
      out = VString(Printf("%u:%02u", clockHour, minutes));
      out.AppendString(DateString(hourOfDay >= 12 ? kPMDisplay : kAMDisplay));
      break;
    }
    case 6: out = VString(Printf("%llu:%02u", totalMinutes, seconds)); break;
    case 7:
      out = VString(Printf("%llu", totalMinutes));
      out.AppendString(unit(kHourSingular + 1, totalMinutes)).AppendLong(seconds);
      out.AppendString(unit(kHourSingular + 2, seconds));
      break;
    case 8: out = VString(Printf("0000-00-00T%02u:%02u:%02u", hourOfDay, minutes, seconds)); break;
    case 12:
      if (totalHours > 0)
        out = VString(Printf("%llu:%02u:%02u", totalHours, minutes, seconds));
      else if (minutes > 0)
        out = VString(Printf("%u:%02u", minutes, seconds));
      else
        out = VString(Printf("%u", seconds));
      break;
    default: out = VString(Printf("%02llu:%02u:%02u", totalHours, minutes, seconds)); break;
  }
  if (ms < 0) out.Insert(VString("-"), 0);
}

// ------------------------------------------------------------------------------------------------
// Byte-string entry points

namespace {
VString FromByteString(const unsigned char* text) {
  VString s;
  MacStringToVString(reinterpret_cast<const char*>(text + 1), text[0], s);
  return s;
}
}  // namespace

void mystrdate(const datum* date, unsigned char* out, int32_t format) {
  VString text;
  FormatQ7Date(*date, 0, format, text);
  VStringToMacPString(text, out, kLegacyTextBuffer);
}

void evaldate(const unsigned char* text, datum* outDate) { EvalDate(FromByteString(text), outDate); }

void strtime(int32_t seconds, unsigned char* out, int32_t format) {
  VString text;
  FormatVDuration(VDuration(sLONG8(seconds) * 1000), format, text);
  VStringToMacPString(text, out, kLegacyTextBuffer);
}

bool evaltime(const unsigned char* text, int32_t* outSeconds) { return EvalTime(FromByteString(text), outSeconds); }

void strbool(int32_t value, unsigned char* out) {
  VStringToMacPString(VString(value != 0 ? kTrueName : kFalseName), out, kLegacyTextBuffer);
}

void evalbool(const unsigned char* text, uint8_t* outValue) { *outValue = EvalBool(FromByteString(text)) ? 1 : 0; }
