/*
 * Tests VIntlMgr through managers made by Manager, which adopts the reference Create returns, and
 * helpers that turn formatted output into UTF-8 for comparison. ScopedEnv sets or removes an
 * environment variable and restores it when the scope ends, so the tests that read the process
 * locale control LC_ALL, LC_TIME and LANG. The per-task test depends on call order:
 * SetCurrent(nullptr) comes before GetCurrent so that the manager is rebuilt from the environment
 * just set, and the test ends by dropping the manager so later tests start without one.
 */
#include "platform/basalt/vintl_mgr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

using namespace kelp;

namespace {

// Adopt takes over the reference that Create hands to the caller, so the manager is released when
// the VRefPtr goes.
VRefPtr<VIntlMgr> Manager(const char* locale) { return VRefPtr<VIntlMgr>::Adopt(VIntlMgr::Create(locale)); }

std::string Date(const VIntlMgr& m, sLONG y, sLONG mo, sLONG d, EDateStyle style) {
  VString s;
  m.FormatDate(y, mo, d, style, s);
  return s.ToUTF8();
}

// The time is fixed at 13:05:09, so "HH:mm:ss" gives "13:05:09"; only the date and the month name
// vary.
std::string Pattern(const VIntlMgr& m, const char* pattern, const char* monthName, sLONG y = 2020, sLONG mo = 3,
                    sLONG d = 4) {
  VString s;
  m.FormatWithPattern(y, mo, d, 13, 5, 9, VString(pattern), VString(monthName), s);
  return s.ToUTF8();
}

// Sets an environment variable for the scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : fName(name) {
    // The old value is copied into a string, because the storage getenv returns may change once
    // the variable is set again.
    if (const char* old = std::getenv(name)) fOld = old;
    // A null value removes the variable, to test the case where it is not set.
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again rather than left empty.
    if (fOld)
      setenv(fName, fOld->c_str(), 1);
    else
      unsetenv(fName);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* fName;
  std::optional<std::string> fOld;
};

}  // namespace

// The cases show the fallbacks of Create: "C", "POSIX" and "" give en_US, encoding and modifier
// suffixes are dropped ("fr_FR.UTF-8@euro" to "fr_FR"), and "de-DE" is canonicalised to "de_DE".
TEST(IntlSettings, DateOrderAndSeparatorsByLocale) {
  struct Case {
    const char* locale;
    const char* canonical;
    DateOrder order;
    const char* dateSeparator;
    const char* timeSeparator;
    const char* decimal;
  } cases[] = {
      {"en_US", "en_US", DO_MONTH_DAY_YEAR, "/", ":", "."},
      {"C", "en_US", DO_MONTH_DAY_YEAR, "/", ":", "."},
      {"POSIX", "en_US", DO_MONTH_DAY_YEAR, "/", ":", "."},
      {"", "en_US", DO_MONTH_DAY_YEAR, "/", ":", "."},
      {"en_GB.UTF-8", "en_GB", DO_DAY_MONTH_YEAR, "/", ":", "."},
      {"de-DE", "de_DE", DO_DAY_MONTH_YEAR, ".", ":", ","},
      {"fr_FR.UTF-8@euro", "fr_FR", DO_DAY_MONTH_YEAR, "/", ":", ","},
      {"ja_JP", "ja_JP", DO_YEAR_MONTH_DAY, "/", ":", "."},
      {"fi_FI", "fi_FI", DO_DAY_MONTH_YEAR, ".", ".", ","},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    VRefPtr<VIntlMgr> m = Manager(c.locale);
    EXPECT_EQ(m->GetLocaleID().ToUTF8(), c.canonical);
    EXPECT_EQ(m->GetDateOrder(), c.order);
    EXPECT_EQ(m->GetDateSeparator().ToUTF8(), c.dateSeparator);
    EXPECT_EQ(m->GetTimeSeparator().ToUTF8(), c.timeSeparator);
    EXPECT_EQ(m->GetDecimalSeparator().ToUTF8(), c.decimal);
  }
  // A locale without data is read as the C locale, whatever the environment says.
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  // Checking the date order as well as the identifier shows the settings, not just the name, come
  // from en_US.
  VRefPtr<VIntlMgr> unknown = Manager("xx_YY");
  EXPECT_EQ(unknown->GetLocaleID().ToUTF8(), "en_US");
  EXPECT_EQ(unknown->GetDateOrder(), DO_MONTH_DAY_YEAR);
}

TEST(IntlSettings, DigitsOfEveryScript) {
  struct Case {
    char32_t c;
    sLONG value;
  } cases[] = {
      {U'0', 0},      {U'7', 7},      {U'\u0663', 3},  // Arabic-Indic three
      {U'\u096F', 9},                                  // Devanagari nine
      {U'\uFF15', 5},                                  // fullwidth five
      {U'\U0001D7CE', 0},                              // mathematical bold zero (a surrogate pair in UTF-16)
      {U'a', -1},     {U'/', -1},     {U'\u00BD', -1},  // one half is a number, not a decimal digit
      {U'\u2163', -1},                                  // Roman numeral four
  };
  for (const Case& c : cases) {
    // The code point is traced as a number, so a failure names the character even when it cannot
    // be printed.
    SCOPED_TRACE(uint32_t(c.c));
    // IsDigit must agree with CharDigitValue: true exactly when the value is 0 to 9.
    EXPECT_EQ(VIntlMgr::IsDigit(c.c), c.value >= 0);
    EXPECT_EQ(VIntlMgr::CharDigitValue(c.c), c.value);
  }
}

TEST(IntlFormat, DateStylesMonthNamesAndPatterns) {
  VRefPtr<VIntlMgr> us = Manager("en_US");
  EXPECT_EQ(Date(*us, 2020, 3, 4, eDS_Short), "3/4/20");
  EXPECT_EQ(Date(*us, 2020, 3, 4, eDS_Long), "March 4, 2020");
  EXPECT_EQ(Date(*us, 2020, 3, 4, eDS_Abbreviated), "Mar 4, 2020");
  // The calendar is Gregorian before 1582 too, and years beyond 9999 are shown.
  EXPECT_EQ(Date(*us, 1500, 3, 1, eDS_Long), "March 1, 1500");
  EXPECT_EQ(Date(*us, 15000, 12, 31, eDS_Long), "December 31, 15000");
  // Fields outside their ranges carry over.
  EXPECT_EQ(Date(*us, 2020, 2, 30, eDS_Long), "March 1, 2020");

  VRefPtr<VIntlMgr> fr = Manager("fr_FR");
  EXPECT_EQ(Date(*fr, 2020, 3, 4, eDS_Long), "4 mars 2020");
  VString name;
  fr->GetMonthName(8, false, name);
  EXPECT_EQ(name.ToUTF8(), "août");
  us->GetMonthName(9, true, name);
  EXPECT_EQ(name.ToUTF8(), "Sep");
  // name still holds "Sep"; an empty result shows GetMonthName replaces out rather than leaving
  // it.
  us->GetMonthName(13, false, name);
  EXPECT_TRUE(name.IsEmpty());

  // The comma of the pattern is literal text, so no space follows it in the output.
  EXPECT_EQ(Pattern(*us, "MMMM d,y", ""), "March 4,2020");
  EXPECT_EQ(Pattern(*us, "MMMM d,y", "Lenzing"), "Lenzing 4,2020");
  // A replacement name applies to the abbreviated month field too, not only the full one.
  EXPECT_EQ(Pattern(*us, "d MMM y", "Lnz."), "4 Lnz. 2020");
  EXPECT_EQ(Pattern(*us, "dd/MM/yyyy HH:mm:ss", ""), "04/03/2020 13:05:09");
  EXPECT_EQ(Pattern(*us, "'day' d", ""), "day 4");
  // Month 13 of 2020 carries into January 2021, as days do.
  EXPECT_EQ(Pattern(*us, "MMMM d,y", "", 2020, 13, 1), "January 1,2021");
}

TEST(IntlFormat, TimeStylesShowNoZone) {
  VRefPtr<VIntlMgr> us = Manager("en_US");
  VString s;
  us->FormatTime(13, 5, 9, eTS_Short, s);
  // The en_US data puts U+202F, a narrow no-break space, before the day-period marker.
  EXPECT_EQ(s.ToUTF8(), "1:05\u202FPM");
  us->FormatTime(13, 5, 9, eTS_Long, s);
  EXPECT_EQ(s.ToUTF8(), "1:05:09\u202FPM");
  us->FormatTime(0, 0, 0, eTS_Abbreviated, s);
  // Hour 0 is shown as 12 AM in the 12-hour clock.
  EXPECT_EQ(s.ToUTF8(), "12:00:00\u202FAM");
  VRefPtr<VIntlMgr> de = Manager("de_DE");
  de->FormatTime(13, 5, 9, eTS_Long, s);
  EXPECT_EQ(s.ToUTF8(), "13:05:09");
}

TEST(IntlTask, EachTaskHasItsOwnManagerFromTheProcessLocale) {
  std::string mainLocale, threadLocale;
  {
    // With LC_ALL removed, LC_TIME is the first variable set and wins over LANG.
    ScopedEnv all("LC_ALL", nullptr), time("LC_TIME", "de_DE.UTF-8"), lang("LANG", "fr_FR.UTF-8");
    // GetProcessLocaleID returns the variable as it stands, suffix included; the manager's
    // identifier (mainLocale) is the canonical "de_DE".
    EXPECT_EQ(VIntlMgr::GetProcessLocaleID().ToUTF8(), "de_DE.UTF-8");
    // Dropping the task's manager makes the next GetCurrent build one from the environment set
    // above.
    VIntlMgr::SetCurrent(nullptr);
    VIntlMgr* current = VIntlMgr::GetCurrent();
    EXPECT_EQ(VIntlMgr::GetCurrent(), current);  // kept, not created again
    mainLocale = current->GetLocaleID().ToUTF8();

    VRefPtr<VIntlMgr> fr = Manager("fr_FR");
    // The thread is another task: the manager it is given does not replace the main task's.
    std::thread([&] {
      VIntlMgr::SetCurrent(fr.Get());
      threadLocale = VIntlMgr::GetCurrent()->GetLocaleID().ToUTF8();
    }).join();
    // While the thread ran it held a second reference through SetCurrent; after join only the
    // test's VRefPtr remains.
    EXPECT_EQ(fr->GetRefCount(), 1);  // the ended thread gave its reference back
    EXPECT_EQ(VIntlMgr::GetCurrent(), current);
  }
  // The strings were copied inside the scope, so they are checked after the environment is
  // restored.
  EXPECT_EQ(mainLocale, "de_DE");
  EXPECT_EQ(threadLocale, "fr_FR");
  {
    // LC_ALL overrides LC_TIME and LANG, and "C" gives en_US.
    ScopedEnv all("LC_ALL", "C");
    VIntlMgr::SetCurrent(nullptr);
    EXPECT_EQ(VIntlMgr::GetCurrent()->GetLocaleID().ToUTF8(), "en_US");
  }
  // The main task's manager is dropped so that no later test inherits it.
  VIntlMgr::SetCurrent(nullptr);
}

TEST(IntlSettings, LettersOfEveryScript) {
  for (char32_t c : {U'a', U'Z', U'\u00E9', U'\u0416', U'\u65E5', U'\u05D0'}) EXPECT_TRUE(VIntlMgr::IsLetter(c)) << uint32_t(c);
  // The no-break space, em dash and ideographic full stop are not letters, nor is the underscore.
  for (char32_t c : {U'1', U'_', U'$', U' ', U'\u00A0', U'(', U'\u2014', U'\u3002'})
    EXPECT_FALSE(VIntlMgr::IsLetter(c)) << uint32_t(c);
}
