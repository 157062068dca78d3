/*
 * Checks the number-formatting functions against tables of expected text under fixed locales.
 * Before each test the fixture sets en_US; after it, the fixture clears the current locale and
 * both format hosts, so a test that switches locale or installs a host leaves nothing for the
 * next. Real and Mask run strreel, and TransUsing with a null context, and return UTF-8 for
 * comparison. Host answers named formats from a map. Most tests loop over a case table and stream
 * the input into each failure message.
 */
#include "core/text/number_formats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "platform/basalt/vintl_mgr.h"

using namespace kelp;

namespace {

// Every test runs in a known locale (en_US unless it says otherwise) and restores the default after.
class NumberFormats : public ::testing::Test {
 protected:
  void SetUp() override { UseLocale("en_US"); }
  void TearDown() override {
    VIntlMgr::SetCurrent(nullptr);
    SetCurrentNumberFormatHost(nullptr);
    SetApplicationNumberFormatHost(nullptr);
  }
  static void UseLocale(const char* locale) {
    VRefPtr<VIntlMgr> m = VRefPtr<VIntlMgr>::Adopt(VIntlMgr::Create(locale));
    VIntlMgr::SetCurrent(m.Get());
  }
  // usePoint defaults to true, so the text uses '.' whatever the locale. Mask passes false so the
  // text carries the system separator, the form TransUsing expects. It also passes &d so the '&'
  // formats see the number itself.
  static std::string Real(double d, bool usePoint = true) {
    VString s;
    strreel(nullptr, d, s, usePoint);
    return s.ToUTF8();
  }
  static std::string Mask(double d, const char* mask) {
    VString v;
    strreel(nullptr, d, v, false);
    TransUsing(nullptr, v, VString(mask), &d);
    return v.ToUTF8();
  }
};

// A database with named formats, for the '|' references.
struct Host : INumberFormatHost {
  std::map<std::string, std::string> formats;
  bool periodAndCommas = false;
  int32_t CountFilters() const override { return int32_t(formats.size()); }
  // On a miss, out is left untouched, as the interface requires.
  bool GetFilterValue(const VString& name, VString& out) const override {
    auto it = formats.find(name.ToUTF8());
    if (it == formats.end()) return false;
    out = VString(it->second);
    return true;
  }
  bool PeriodAndCommasInNumerics() const override { return periodAndCommas; }
  // Only ":1,1" is resolved, to "#0.0"; any other text stays unchanged.
  void ResolveLocalizedReference(VString& text) const override {
    if (text == ":1,1") text = "#0.0";
  }
};

}  // namespace

// Traced cases: 0.99999999999999 rounds to "1" at 13 significant digits, 1.5e-10 is written
// without exponent while 1e-20 and 1e15 take one, and -0.0 gives "0".
TEST_F(NumberFormats, RealsToText) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {3, "3"},          {2147483648.0, "2147483648"}, {0.1, "0.1"},        {0.99999999999999, "1"},
      {-0.05, "-0.05"},  {1e-20, "1e-20"},           {1.5e-10, "0.00000000015"}, {-0.0, "0"},
      {1e15, "1e+15"},   {1234.5, "1234.5"},         {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "INF"}, {-std::numeric_limits<double>::infinity(), "-INF"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(Real(c.value), c.text) << c.value;
  // In fr_FR, false follows the system separator ',' while true keeps '.'.
  UseLocale("fr_FR");
  EXPECT_EQ(Real(1.5, false), "1,5");
  EXPECT_EQ(Real(1.5, true), "1.5");
  // 81 bytes: the length byte in out[0], then up to 80 characters.
  unsigned char out[81];
  double half = 0.5;
  strreel2(&half, out, true);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1), out[0]), "0.5");
}

// Characters that are not digits, separators or signs are skipped. "12 abc 34" reads 1234, "1.5.5"
// reads 1.55 (the second '.' is dropped), and "12-3" stops at the late minus, reading 12.
TEST_F(NumberFormats, TextToReals) {
  struct Case {
    const char* text;
    UniChar separator;
    double value;
  } cases[] = {
      {"-1,5", u',', -1.5}, {"1.5.5", u'.', 1.55}, {"12-3", u'.', 12},  {"abc", u'.', 0},
      {"1e3", u'.', 1000},  {"2.000", u'.', 2},    {"1,234", u'.', 1234}, {"12 abc 34", u'.', 1234},
      {"x-7", u'.', -7},    {"\xE2\x88\x92" "4", u'.', -4}, {"1.5e-3", u'.', 0.0015},
      {"123456789012345678", u'.', 123456789012345678.0}, {".5", u'.', 0.5}, {"", u'.', 0},
      {"3E+2", u'.', 300},
  };
  for (const auto& c : cases) EXPECT_EQ(EvalReal(VString(c.text), c.separator), c.value) << c.text;
  // -0 == 0 holds, so only signbit shows that "-0" reads as positive zero.
  double negativeZero = EvalReal("-0", u'.');
  EXPECT_EQ(negativeZero, 0.0);
  EXPECT_FALSE(std::signbit(negativeZero));
  UseLocale("fr_FR");
  EXPECT_EQ(EvalReal("2,5"), 2.5);  // the system separator by default
}

// Fractions are cut, not rounded: 1.999 with "#0.00" gives "1.99". A value that does not fit fills
// the mask's length with '<': 1234567.5 with the 10-character "###,##0.00" gives ten '<'. Sections
// are positive;negative;zero, and an empty negative section gives "".
TEST_F(NumberFormats, NumericMasks) {
  struct Case {
    double value;
    const char* mask;
    const char* text;
  } cases[] = {
      {0, "###,##0.00", "0.00"},
      {1234.5, "###,##0.00", "1,234.50"},
      {1234567.5, "###,##0.00", "<<<<<<<<<<"},
      {1234, "###,##0", "1,234"},
      {5, "###,##0", "5"},
      {0.5, "#.##", ".5"},
      {5, "#.##", "5"},
      {0.5, "0.##", "0.5"},
      {1.999, "#0.00", "1.99"},
      {5, "***,**0", "******5"},
      {-123, "###", "<<<"},
      // Integer digits that do not fit overflow even when those that fit are zeros.
      {10.5, "0.00", "<<<<"},
      {100.25, "0.00", "<<<<"},
      {15.5, "0.00", "<<<<"},
      {10, "0", "<"},
      {-10, "0;(0)", "<<<"},
      {20, "#.##", "<<<<"},
      {90, "#", "<"},
      {100, "##", "<<"},
      {0.5, ".##", ".5"},  // no integer placeholder: the integer part is dropped
      {0, "###", ""},
      {-5, "###", "-5"},
      {0, "###;(###);zero", "zero"},
      {-5, "###;(###);zero", "(5)"},
      {5, "###;(###);zero", "5"},
      {-5, "###;", ""},
      {12345, "&3", "1.23e+04"},
      {12345, "&", ""},
      {255, "&x", "0xFF"},
      {255, "&$$$$$", "$00FF"},
      {1.5e-20, "##0.##", "0"},
      {1e20, "###.##", "1e+20"},
      {2.5, "", "2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(Mask(c.value, c.mask), c.text) << c.value << " with " << c.mask;
  EXPECT_EQ(Mask(1.5, "&xml"), "1.5");
  // Unused '^' places are kept as one two-byte character each before "-5", unlike '#', which drops
  // them.
  EXPECT_EQ(Mask(-5, "^^^0"), "\xC2\xA0\xC2\xA0-5");
}

TEST_F(NumberFormats, NamedFormatsAndSeparators) {
  Host host;
  host.formats["Money"] = "###,##0.00";
  VString v("1234.5");
  double r = 1234.5;
  // "|Money" is looked up through the host and then applied as "###,##0.00".
  TransUsing(&host, v, "|Money", &r);
  EXPECT_EQ(v.ToUTF8(), "1,234.50");
  VString unknown("7");
  TransUsing(&host, unknown, "|Nothing", nullptr);
  EXPECT_EQ(unknown.ToUTF8(), "7");  // an unknown name is an empty mask

  VString localized(":1,1");
  transformat(&host, localized, 1);
  EXPECT_EQ(localized.ToUTF8(), "#0.0");

  // With period_and_commas on, ',' and '.' after a placeholder become the system separators.
  UseLocale("de_DE");
  host.periodAndCommas = true;
  VString mask("###,##0.00;(text. with, dots)");
  transformat(&host, mask, 1);
  EXPECT_EQ(mask.ToUTF8(), "###.##0,00;(text. with, dots)");
  VString sections("#.##;.##");  // the ';' ending a copied run starts the next section afresh
  transformat(&host, sections, 1);
  EXPECT_EQ(sections.ToUTF8(), "#,##;,##");

  // findstyle reads the application host, not a passed one, and also applies the separator swap.
  SetApplicationNumberFormatHost(&host);
  // The setting is read on each call, so turning it off at once gives 74.
  EXPECT_EQ(GetNumFormatsResID(), 82);
  EXPECT_EQ(findstyle("|Money").ToUTF8(), "###.##0,00");
  host.periodAndCommas = false;
  EXPECT_EQ(GetNumFormatsResID(), 74);
}

// Texts fill a mask's '#' places from the right: "ABCDEF" with "##-##" keeps only "CD-EF", and
// "12" with "00-00" leaves the leading "00-" as written.
TEST_F(NumberFormats, TextMasks) {
  struct Case {
    const char* text;
    const char* mask;
    const char* result;
  } cases[] = {
      {"ABCDEF", "##-##", "CD-EF"}, {"X", "##-##", "X"}, {"1234", "(##) ##", "(12) 34"}, {"12", "00-00", "00-12"},
  };
  for (const auto& c : cases) {
    VString t(c.text);
    TextTransUsing(t, c.mask);
    EXPECT_EQ(t.ToUTF8(), c.result) << c.text << " with " << c.mask;
  }
}

// A one-byte code 14 with kind 4 becomes a four-byte coded format, number 8 and kind 11, and kind
// is updated to 11 as well.
TEST_F(NumberFormats, StoredDisplayFormats) {
  BinaryUnion legacy{};
  legacy.bytes[0] = 1;
  legacy.bytes[1] = 14;
  uint8_t kind = 4;
  ASSERT_TRUE(updateFormat(&legacy, kind));
  EXPECT_EQ(kind, 11);
  EXPECT_EQ(legacy.bytes[0], 4);
  EXPECT_EQ(legacy.bytes[3], 8);
  EXPECT_EQ(legacy.bytes[4], 11);

  BinaryUnion date{};
  date.bytes[0] = 4;
  date.bytes[3] = 6;
  date.bytes[4] = 4;
  kind = 11;
  ASSERT_TRUE(updateFormat(&date, kind));
  EXPECT_EQ(date.bytes[3], 8);
  EXPECT_EQ(date.bytes[4], 11);

  // Length 4 but byte 1 non-zero, so this is pattern text, not a coded format.
  BinaryUnion pattern{};
  pattern.bytes[0] = 4;
  pattern.bytes[1] = '#';
  EXPECT_FALSE(updateFormat(&pattern, kind));
  BinaryUnion text{};
  text.bytes[0] = 1;
  text.bytes[1] = 'A';
  EXPECT_FALSE(updateFormat(&text, kind));
  EXPECT_FALSE(updateFormat(nullptr, kind));
}

// When one argument is NaN, maxr and minr answer the other. bonreel rejects infinity.
TEST_F(NumberFormats, RealHelpers) {
  double nan = std::nan(""), one = 1, two = 2, inf = INFINITY;
  EXPECT_EQ(maxr(&nan, &two), 2);
  EXPECT_EQ(maxr(&one, &nan), 1);
  EXPECT_EQ(minr(&one, &two), 1);
  EXPECT_TRUE(isundefreal(&nan));
  EXPECT_FALSE(bonreel(&inf));
  EXPECT_TRUE(bonreel(&one));
}
