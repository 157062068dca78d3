// The number and date commands: rounding and the parts of reals, modulo, the mathematical
// functions, random numbers, text to number; today, now, the parts and week day of a date, dates
// and times from text, adding to a date, the century of two-digit years and time stamps.
#include <cmath>
#include <string>

#include "commands/text/text_command_support.h"
#include "commands/text/text_commands.h"
#include "core/text/dates.h"
#include "core/text/datum.h"
#include "core/text/number_formats.h"
#include "core/value/champvar.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/language_root.h"
#include "language/runtime/operators.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtime.h"

using kelp::VString;

namespace {

// Read in two places: below it a magnitude is its own fraction in FractionalPart, and above it a
// computed fraction counts as none.
constexpr double kAlmostOne = 0.9999999999999991;  // a fraction this close to 1 is read as none
constexpr double kTruncateNudge = 2e-8;             // lets 1.9999999999 truncate to 2

// Ten raised to places through XpwrY, which takes its operands by pointer; for example 2 places
// gives 100 and -1 gives 0.1.
double Scale(int places) {
  double ten = 10, p = places;
  return XpwrY(&ten, &p);
}

// The integer part of x by its text: the text of a real is cut at its decimal point, so that a value
// that prints as a whole number is one.
double IntegerPartByText(double x) {
  // Zero, negatives, NaN and values from 1e13 up go by floor, so -2.5 gives -3; only positive
  // values below 1e13 are cut at the point of their text and read back with '.' as the separator.
  if (!(x > 0 && x < 1e13)) return std::floor(x);
  VString text;
  strreel(nullptr, x, text, true);
  kelp::VIndex point = text.FindUniChar(u'.');
  if (point >= 0) text.Truncate(point);
  return EvalReal(text, u'.');
}

// The fractional part of x, always positive.
double FractionalPart(double x) {
  double magnitude = std::fabs(x);
  // Magnitudes below kAlmostOne are their own fraction, so -0.25 gives 0.25.
  if (magnitude < kAlmostOne) return magnitude;
  // Below 1e18 the fraction comes from the printed text: "0" plus the text from the point, so
  // "3.75" reads back as 0.75, and a text without a point gives 0.
  if (magnitude < 1e18) {
    VString text;
    strreel(nullptr, x, text, true);
    kelp::VIndex point = text.FindUniChar(u'.');
    if (point < 0) return 0;
    VString fraction("0");
    fraction.AppendString(text.SubString(point, text.GetLength() - point));
    return EvalReal(fraction, u'.');
  }
  // Very large magnitudes use arithmetic instead; fractions above kAlmostOne or below 2^-50 count
  // as 0.
  double fraction = magnitude - std::floor(magnitude);
  return (fraction > kAlmostOne || fraction < std::ldexp(1.0, -50)) ? 0 : fraction;
}

void ReturnModulo(runtimeq7Link* link) {
  // Only two longints with a nonzero divisor take the integer remainder, whose sign follows the
  // dividend; a zero divisor falls through to the real path.
  if (GetParamKind(link, 1) == kCV_Longint && GetParamKind(link, 2) == kCV_Longint) {
    int32_t a = GetLongParam(link, 1), b = GetLongParam(link, 2);
    if (b != 0) {
      returnLong(link, b == -1 ? 0 : a % b);  // the smallest longint by -1 would trap
      return;
    }
  }
  double a = GetRealParam(link, 1), b = GetRealParam(link, 2);
  // Both operands are rounded to whole numbers first. The quotient is then cut, and for negatives
  // floored: -7 by 2 gives q = -3.5, floored to -4, so the result is -7 + 8 = 1.
  a = Rint(&a);
  b = Rint(&b);
  double q = a / b;
  q = std::fabs(q) < 1e12 ? IntegerPartByText(q) : std::floor(q);
  returnReal(link, a - b * q);
}

// The local date and time now.
void LocalNow(datum& date, int32_t& seconds) {
  kelp::sLONG y, mo, d, h, mi, s, ms;
  kelp::VTime::Now().GetLocalTime(y, mo, d, h, mi, s, ms);
  date = datum{int16_t(d), int16_t(mo), int16_t(y)};
  // Seconds since local midnight: 14:05:09 gives 50709.
  seconds = h * 3600 + mi * 60 + s;
}

bool IsNumberKind(uint8_t kind) {
  return kind == kCV_Real || kind == kCV_Integer || kind == kCV_Longint || kind == kCV_Long8 || kind == kCV_Time;
}

bool IsTextKind(uint8_t kind) {
  return kind == kCV_String || kind == kCV_Text || kind == kCV_FixedString || kind == kCV_Unicode;
}

}  // namespace

// Places -1 means the value is rounded as it stands, without scaling.
void do_round(double* value, int places) {
  double scale = places != -1 ? Scale(places) : 1;
  double v = *value * scale;
  double magnitude = std::fabs(v);
  double fraction = magnitude - std::floor(magnitude);
  // Halves round away from zero. A fraction from 0.4999999 adds 0.51, so a value just under a half
  // after scaling still rounds up: 2.675 * 100 is 267.4999…, and 267.4999… + 0.51 floors to 268.
  magnitude = std::floor(magnitude + (fraction >= 0.4999999 ? 0.51 : 0.5));
  v = v < 0 ? -magnitude : magnitude;
  *value = places != -1 ? v / scale : v;
}

void do_arrondi(runtimeq7Link* link) {
  // The command number picks 8 integer part, 9 fractional part, 94 round to places, 95 truncate to
  // places, 98 modulo and 99 absolute value; any other number returns nothing.
  switch (link->fCommandNumber) {
    case 8:
      returnReal(link, IntegerPartByText(GetRealParam(link, 1)));
      break;
    case 9:
      returnReal(link, FractionalPart(GetRealParam(link, 1)));
      break;
    case 94: {
      double x = GetRealParam(link, 1);
      double scale = Scale(GetLongParam(link, 2));
      double scaled = x * scale;
      // The value is already scaled, so do_round is told -1 so that it does not scale again.
      do_round(&scaled, -1);
      returnReal(link, scaled / scale);
      break;
    }
    case 95: {
      double x = GetRealParam(link, 1);
      double scale = Scale(GetLongParam(link, 2));
      // Floor goes toward minus infinity, so -1.25 to 1 place gives -13 / 10 = -1.3; the nudge
      // makes 1.9999999999 to 0 places floor to 2.
      returnReal(link, std::floor(x * scale + kTruncateNudge) / scale);
      break;
    }
    case 98:
      ReturnModulo(link);
      break;
    case 99:
      if (GetParamKind(link, 1) == kCV_Longint) {
        uint32_t v = uint32_t(GetLongParam(link, 1));
        // The negation is done on the unsigned value so that it is defined for every input.
        returnLong(link, int32_t(int32_t(v) < 0 ? 0u - v : v));
      } else {
        returnReal(link, std::fabs(GetRealParam(link, 1)));
      }
      break;
    default:
      break;
  }
  // Every command number, known or not, ends with SetRound(0).
  SetRound(0);
}

void do_num(runtimeq7Link* link) {
  uint8_t kind = GetParamKind(link, 1);
  if (IsTextKind(kind)) {
    VString text, separator;
    GetStringParam(link, 1, text);
    if (link->fParameterCount >= 2) GetStringParam(link, 2, separator);
    // The first code unit of the optional second text is the decimal separator, and 0 is passed
    // when that text is absent or empty.
    returnReal(link, EvalReal(text, separator.IsEmpty() ? 0 : separator[0]));
  } else if (IsNumberKind(kind)) {
    returnReal(link, GetRealParam(link, 1));
  } else if (kind == kCV_Undefined) {
    returnReal(link, 0);
  } else if (kind == kCV_Boolean) {
    returnReal(link, GetBoolParam(link, 1) ? 1 : 0);
  } else {
    // Other kinds report error 54 and still return 0.
    zsyntax(54, link);
    returnReal(link, 0);
  }
}

void do_trigo(runtimeq7Link* link) {
  double x = GetRealParam(link, 1);
  // 17 to 22 are sine, cosine, tangent, arc tangent, exponential and natural logarithm, with
  // angles in radians.
  switch (link->fCommandNumber) {
    case 17: returnReal(link, std::sin(x)); break;
    case 18: returnReal(link, std::cos(x)); break;
    case 19: returnReal(link, std::tan(x)); break;
    case 20: returnReal(link, std::atan(x)); break;
    case 21: returnReal(link, std::exp(x)); break;
    case 22: returnReal(link, std::log(x)); break;
    default: break;
  }
}

void do_SquareRoot(runtimeq7Link* link) {
  double x = GetRealParam(link, 1), half = 0.5;
  // The square root is taken as x to the power 0.5 through XpwrY.
  returnReal(link, XpwrY(&x, &half));
}

// The mask keeps the random value in 0 to 32767.
void do_hasard(runtimeq7Link* link) { returnLong(link, int32_t(kelp::VSystem::Random() & 32767)); }

void do_SetEpsilon(runtimeq7Link* link) {
  double epsilon = GetRealParam(link, 1);
  VDBLanguageContext* context = GetLinkContext(link);
  VDBLanguageRoot* root = context ? context->GetRoot() : nullptr;
  // Without a root, or with a value outside 0 to 0.001, the call changes nothing and reports
  // nothing.
  if (root && epsilon >= 0 && epsilon <= 0.001) root->SetEpsilon(epsilon);
}

void do_Non(runtimeq7Link* link) { returnBool(link, !GetBoolParam(link, 1)); }

void do_jma(runtimeq7Link* link) {
  datum date{};
  GetDateParam(link, 1, &date);
  // 23 day, 24 month, 25 year, 114 week day.
  switch (link->fCommandNumber) {
    case 23: returnLong(link, date.day); break;
    case 24: returnLong(link, date.month); break;
    case 25: returnLong(link, date.year); break;
    case 114: {
      if (date.day == 0 && date.month == 0 && date.year == 0) {
        returnLong(link, 2);
        break;
      }
      kelp::VTime noon;
      // The week day of noon UTC on the date. When FromUTCTime fails it is computed from the day
      // count instead, and either way it is returned plus one.
      int32_t weekDay = noon.FromUTCTime(date.year, date.month, date.day, 12)
                            ? noon.GetWeekDay()
                            : kelp::VTime::WeekDayFromDays(kelp::VTime::DaysFromDate(date.year, date.month, date.day));
      returnLong(link, weekDay + 1);
      break;
    }
    default:
      break;
  }
}

void do_datejour(runtimeq7Link* link) {
  // The server's clock (with an argument on a client) joins when clients connect to a server.
  datum date{};
  int32_t seconds = 0;
  LocalNow(date, seconds);
  returnDate(link, date);
}

void do_heure(runtimeq7Link* link) {
  datum date{};
  int32_t seconds = 0;
  LocalNow(date, seconds);
  returnTime(link, seconds);
}

void do_evdate(runtimeq7Link* link) {
  uint8_t kind = GetParamKind(link, 1);
  datum date{};
  // A date passes through and an undefined value gives the empty date; anything else is read as
  // text, and a date that is not valid becomes empty.
  if (kind == kCV_Date) {
    GetDateParam(link, 1, &date);
  } else if (kind != kCV_Undefined) {
    VString text;
    GetStringParam(link, 1, text);
    EvalDate(text, &date);
    if (!datevalide(&date)) date = datum{};
  }
  returnDate(link, date);
}

void do_totime(runtimeq7Link* link) {
  uint8_t kind = GetParamKind(link, 1);
  int32_t seconds = 0;
  if (IsTextKind(kind)) {
    VString text;
    GetStringParam(link, 1, text);
    // Text that does not parse gives 0, and other kinds that are not undefined are read as a
    // longint number of seconds.
    if (!EvalTime(text, &seconds)) seconds = 0;
  } else if (kind != kCV_Undefined) {
    seconds = GetLongParam(link, 1);
  }
  returnTime(link, seconds);
}

void do2_timestring(runtimeq7Link* link) {
  int32_t seconds = GetParamKind(link, 1) == kCV_Time ? GetTimeParam(link, 1) : GetLongParam(link, 1);
  kelp::VDuration duration;
  // Milliseconds are computed in 64 bits: 86400 seconds gives 86,400,000.
  duration.FromNbMilliseconds(kelp::sLONG8(seconds) * 1000);
  VString out;
  FormatVDuration(duration, 1, out);
  text_commands::ReturnText(link, out);
}

void do_SetCentury(runtimeq7Link* link) {
  int32_t century = GetLongParam(link, 1);
  // The second parameter is optional and is passed only when given.
  if (link->fParameterCount >= 2) SetDefaultCentury(century, GetLongParam(link, 2));
  else SetDefaultCentury(century);
}

void do_AddtoDate(runtimeq7Link* link) {
  datum date{};
  GetDateParam(link, 1, &date);
  // The values are held in 64 bits so that the sums cannot overflow the 16-bit fields before the
  // range check.
  int64_t d = date.day, m = date.month, y = date.year;
  int64_t years = GetLongParam(link, 2), months = GetLongParam(link, 3), days = GetLongParam(link, 4);
  y += years;
  // Division truncates toward zero. March minus 14 months: y += -1 and m = 3 - 2 = 1, giving
  // January of the year before. March minus 3 gives m = 0, which wraps to December of the year
  // before.
  if (months < 0) {
    y += months / 12;
    m -= (-months) % 12;
    if (m < 1) {
      y -= 1;
      m += 12;
    }
  } else {
    // The month is counted from zero: November (11) plus 3 gives t = 13, so y += 1 and m = 2,
    // February of the next year.
    int64_t t = m + months - 1;
    y += t / 12;
    m = t % 12 + 1;
  }
  datum result{};
  // An empty input date (month 0), year 0, or a year outside 1 to 32767 gives the empty date.
  if (m == 0 || y == 0 || y > 32767 || y < 0) {
    returnDate(link, result);
    return;
  }
  if (d != 0) {
    // The last day of a shorter month: 31 January plus one month is the end of February.
    for (; d > 1; --d) {
      // The day steps down until a trip through the day count gives the same date back; 31
      // February in a common year tries 30 and 29, then stops at 28.
      datum candidate{int16_t(d), int16_t(m), int16_t(y)}, back{};
      ConvertDaysToDate(ConvertDateToDays(candidate), &back);
      if (egald(back, candidate)) break;
    }
  } else if (days == 0) {
    returnDate(link, result);
    return;
  } else {
    d = 1;
    days -= 1;
  }
  result = datum{int16_t(d), int16_t(m), int16_t(y)};
  // The days are added through the day count, so they can cross month and year ends.
  if (days != 0) ConvertDaysToDate(ConvertDateToDays(result) + double(days), &result);
  returnDate(link, result);
}

void do_timestamp(runtimeq7Link* link) {
  VString text;
  // The current time as RFC 3339 text with milliseconds.
  kelp::VTime::Now().GetRfc3339String(text, kelp::RFC3339_WITH_MILLISECONDS);
  text_commands::ReturnText(link, text);
}
