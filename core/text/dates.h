// Dates, times of day and durations of the language: day numbers, validity and order of dates, the
// century settings, reading dates, times and booleans from text, and the numbered display formats.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/text/datum.h"

namespace kelp {
class VString;
class VTime;
class VDuration;
}  // namespace kelp

// ------------------------------------------------------------------------------------------------
// Century settings

// How a two-digit year is completed. With DefaultCentury 0 (the start value) years 0-29 become
// 2000-2029 and 30-99 become 1930-1999; otherwise the base is DefaultCentury × 100, and a year below
// PivotYear goes to the century after the base. Shared by every process, preemptive ones included,
// hence atomic; read them together with GetCenturySettings.
extern std::atomic<int16_t> DefaultCentury;
extern std::atomic<int16_t> PivotYear;

// The base (1900 with the defaults) and the pivot (30) that complete two-digit years.
void GetCenturySettings(int32_t* outBase, int32_t* outPivot);
// The century command: DefaultCentury = century (0 when negative, 32,767 at most). PivotYear is left
// as it is.
void SetDefaultCentury(int32_t century);
// The century command with its second parameter: as above, and PivotYear = pivot modulo 100, or 0
// when that is not positive.
void SetDefaultCentury(int32_t century, int32_t pivot);
// Closing the database: both settings back to 0.
void ResetCenturySettings();

// ------------------------------------------------------------------------------------------------
// Day numbers, order and validity

// The number of days from 1 January 1904 to the date (negative before it), a whole number. The
// null date gives 0. Day and month outside their ranges carry over (31 April is 1 May).
double ConvertDateToDays(const datum& date);
// The date of a day number, truncated toward zero to 32 bits (a count that is not a number gives
// 1 January 1904). A date before year 1, or after year 32,767 which the record cannot hold, is the
// null date.
void ConvertDaysToDate(double days, datum* outDate);
// The date days after date (before it when negative); the null date stays the null date.
void AddDaysToDate(const datum& date, double days, datum* outResult);

// Dates compare by year, then month, then day (the fields as they stand); egald compares the fields.
bool egald(const datum& a, const datum& b);
bool infd(const datum& a, const datum& b);        // a ≤ b
bool supd(const datum& a, const datum& b);        // a ≥ b
bool infstrictd(const datum& a, const datum& b);  // a < b
bool supstrictd(const datum& a, const datum& b);  // a > b

// True for the null date and for a date of the calendar with a year of 0 to 22,000.
bool datevalide(const datum* date);
// True when day, month and year are all non-zero.
bool bonnedate(const datum* date);

// ------------------------------------------------------------------------------------------------
// Reading text. Dates and times read the digits of every script; nothing here fails loudly.

// True when text is an ISO date-time: "YYYY-MM-DDThh:mm:ss" read as it stands, without range checks,
// or a longer RFC 3339 text (a fraction, "Z" or an offset), read as an instant and given in local
// time. Fills the date and the time of day in seconds; both are cleared first.
bool EvalTimeDateT(const kelp::VString& text, datum* outDate, int32_t* outSeconds);
// Reads a date: an ISO date-time, else three groups of digits in the task's date order, with
// two-digit years completed by the century settings. Fewer than three groups, a day or a month of 0
// give the null date; day and month are not range-checked (datevalide does that). A group too large
// for the record is kept at 32,767, so that it stays invalid.
void EvalDate(const kelp::VString& text, datum* outDate);
// Reads a time of day as hours, minutes and seconds with an optional AM or PM sign. Fills the
// seconds and answers true when minutes and seconds are below 60; a total beyond 32 bits gives 0
// and false.
bool EvalTime(const kelp::VString& text, int32_t* outSeconds);
// True when the text is the language's name for true (case and accents aside).
bool EvalBool(const kelp::VString& text);

// ------------------------------------------------------------------------------------------------
// Display formats

// A date, with a time of day in seconds (0 for none), as text by date format number (see
// FormatVTime). A date whose day or month is 0 is the null date.
void FormatQ7Date(const datum& date, int32_t seconds, int32_t format, kelp::VString& out);
// A time as text by date format number, read in local time (local) or in UTC:
// 0 and 4 numeric in the task's date order and separator with the year in two digits inside the
// century window; 1, 2 and 3 the system's short, long and abbreviated styles; 5 and 6 the localized
// long and abbreviated patterns; 7 and 15 numeric with the year in full; 8 ISO without zone;
// 9 ISO in UTC with "Z"; 10 RFC 822. 100 more means the same but an empty text for the null time.
void FormatVTime(const kelp::VTime& time, int32_t format, kelp::VString& out, bool local);
// A duration as text by time format number: 0 and 1 "hh:mm:ss", 2 "hh:mm", 3 and 4 in words with
// hours, 5 on a 12-hour clock, 6 "mm:ss", 7 in words with minutes, 8 ISO time of day, 9 to 11 the
// system's time styles, 12 the shortest of "h:mm:ss", "m:ss" and seconds. 100 more means the same
// but an empty text for a zero duration.
void FormatVDuration(const kelp::VDuration& duration, int32_t format, kelp::VString& out);

// ------------------------------------------------------------------------------------------------
// The same on length-prefixed byte strings in the application's script. Texts written back have at
// most 80 characters: out must hold 81 bytes.

void mystrdate(const datum* date, unsigned char* out, int32_t format);
void evaldate(const unsigned char* text, datum* outDate);
void strtime(int32_t seconds, unsigned char* out, int32_t format);
bool evaltime(const unsigned char* text, int32_t* outSeconds);
// The language's name for true when value is not 0, else its name for false.
void strbool(int32_t value, unsigned char* out);
void evalbool(const unsigned char* text, uint8_t* outValue);
