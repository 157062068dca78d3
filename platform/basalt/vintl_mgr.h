// VIntlMgr: the international settings of a task (date order, separators, digits of every script,
// the system's date and time styles and the pattern formatter), read from the locale's data.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {

// The order of day, month and year in the locale's numeric dates. The values are stored by the
// system's own code and never change.
enum DateOrder : sLONG {
  DO_MONTH_DAY_YEAR = 0,
  DO_DAY_MONTH_YEAR = 1,
  DO_YEAR_MONTH_DAY = 2,
  DO_MONTH_YEAR_DAY = 3,
  DO_DAY_YEAR_MONTH = 4,
  DO_YEAR_DAY_MONTH = 5,
};

// The system's date styles: 0 short ("3/4/20"), 1 long ("March 4, 2020"), 2 abbreviated
// ("Mar 4, 2020").
enum EDateStyle : sLONG {
  eDS_Short = 0,
  eDS_Long = 1,
  eDS_Abbreviated = 2,
};

// The system's time styles: 0 short ("1:05 PM"), 1 long and 2 abbreviated (both with seconds,
// "1:05:09 PM"). A time of day shown here is a wall-clock reading and carries no time zone, so the
// long style leaves out the zone that the locale's long pattern may name.
enum ETimeStyle : sLONG {
  eTS_Short = 0,
  eTS_Long = 1,
  eTS_Abbreviated = 2,
};

// The international settings of one locale. Every task has its own manager (GetCurrent), created on
// first use from the process's locale; a task may be given another one (SetCurrent). A manager may
// be shared between tasks: its operations are thread-safe.
//
// Dates are given as calendar fields and formatted as they stand, without any time-zone conversion,
// in the proleptic Gregorian calendar (its rules applied before 1582 too), for any year, so that the
// caller decides whether the fields are local or UTC readings.
class VIntlMgr final : public IRefCountable {
 public:
  // A manager for a locale identifier in the "language_REGION" form ("fr_FR", "de", "en_US");
  // an encoding or modifier suffix ("fr_FR.UTF-8@euro") is ignored. The C and POSIX locales, an
  // empty identifier and a language the locale data does not know give en_US. Returns a new
  // manager with one reference held by the caller; never null.
  static VIntlMgr* Create(const VString& localeID);

  // The locale identifier of the process for dates and times: the first of the environment
  // variables LC_ALL, LC_TIME and LANG that is set and not empty; "C" when none is.
  static VString GetProcessLocaleID();

  // The calling task's manager, created from GetProcessLocaleID() on first use. Never null; the
  // task holds the reference, so the caller must not release it and must not keep it beyond the
  // task's next SetCurrent.
  static VIntlMgr* GetCurrent();
  // Makes manager the calling task's (retained). Null drops the task's manager, so that the next
  // GetCurrent creates one from the process locale again.
  static void SetCurrent(VIntlMgr* manager);

  // A new manager for the same locale (one reference held by the caller).
  VIntlMgr* Clone() const;

  // The canonical identifier of the locale ("en_US").
  const VString& GetLocaleID() const;

  // --- numeric dates and numbers
  DateOrder GetDateOrder() const;
  // The text between the first two fields of the locale's short date ("/", ".", "-", ". ").
  const VString& GetDateSeparator() const;
  // The text between hours and minutes of the locale's short time (":", ".").
  const VString& GetTimeSeparator() const;
  const VString& GetDecimalSeparator() const;
  // The digit-grouping separator of numbers ("," in en_US, U+202F or U+00A0 in fr_FR).
  const VString& GetThousandsSeparator() const;
  // One regional setting by the language's selector: 0 the currency symbol, 1 the date separator,
  // 2 the decimal separator, 3, 4 and 5 the patterns of the long, abbreviated and short dates, 6 the
  // thousands separator, 7 and 8 the morning and afternoon markers, 13 the time separator, 14, 18
  // and 19 the patterns of the short, abbreviated and long times. False (out empty) for another
  // selector.
  bool GetRegionalSetting(sLONG selector, VString& out) const;

  // --- digits. A decimal digit of any script (ASCII, Arabic-Indic, Devanagari, fullwidth, the
  // mathematical digits of the supplementary planes, ...) is a digit; its value is 0 to 9.
  static bool IsDigit(char32_t c);
  // The value of a decimal digit, or -1 for any other character.
  static sLONG CharDigitValue(char32_t c);
  // A letter of any script (the Unicode alphabetic property).
  static bool IsLetter(char32_t c);

  // --- formatting. Each replaces out. Fields are not range-checked: a month or day outside its
  // range carries over as in VTime::DaysFromDate.
  // The system date style of the calendar date.
  void FormatDate(sLONG year, sLONG month, sLONG day, EDateStyle style, VString& out) const;
  // The system time style of a wall-clock time of day (hour 0-23).
  void FormatTime(sLONG hour, sLONG minute, sLONG second, ETimeStyle style, VString& out) const;
  // The date and time by a pattern of the locale data's pattern language ("MMMM d,y",
  // "dd/MM/yyyy HH:mm"). When monthName is not empty it replaces the locale's name of that month
  // in every month field of the pattern ("MMM", "MMMM" and their stand-alone forms); an invalid
  // pattern gives an empty text.
  void FormatWithPattern(sLONG year, sLONG month, sLONG day, sLONG hour, sLONG minute, sLONG second,
                         const VString& pattern, const VString& monthName, VString& out) const;
  // The locale's name of a month (1-12), in full or abbreviated; empty for another number.
  void GetMonthName(sLONG month, bool abbreviated, VString& out) const;

  // --- text. Case mapping by the locale's rules (Turkish dotted and dotless i, final sigma, "ß" to
  // "SS"), so the result may be longer than the text. With stripDiacritics the accents are removed
  // as well ("Élan" to "ELAN"); letters that are not a base letter with marks are kept as they are.
  void ToUpperLowerCase(const VString& text, VString& out, bool stripDiacritics, bool upper) const;
  // The options GetWordBoundariesWithOptions takes by default for this locale (none defined yet: 0).
  uLONG GetWordOptions() const { return 0; }
  // The words of text as [start, end) offsets in UTF-16 code units, in order, by the locale's word
  // rules; spaces and punctuation are not words. options are those of GetWordOptions.
  void GetWordBoundariesWithOptions(const VString& text, std::vector<std::pair<VIndex, VIndex>>& outWords,
                                    uLONG options) const;

 private:
  struct Impl;
  explicit VIntlMgr(std::unique_ptr<Impl> impl);
  ~VIntlMgr() override;

  std::unique_ptr<Impl> fImpl;  // the locale's settings and its cached formatters; never null
};

}  // namespace kelp
