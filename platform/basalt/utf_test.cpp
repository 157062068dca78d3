#include "platform/basalt/utf.h"

#include <gtest/gtest.h>

#include "platform/basalt/vstring.h"

using namespace kelp;

TEST(UTF, RoundTripsEveryPlane) {
  // ASCII, two-, three- and four-byte forms, the last scalar value, and U+FFFF.
  const std::u16string text = u"a\u00E9\u20AC\U0001F600\U0010FFFF\uFFFF";
  std::string utf8;
  ASSERT_TRUE(AppendUTF16AsUTF8(text, utf8));
  EXPECT_EQ(utf8, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBF");
  std::u16string back;
  ASSERT_TRUE(AppendUTF8AsUTF16(utf8, back));
  EXPECT_EQ(back, text);
}

TEST(UTF, InvalidUTF8BecomesReplacementCharacters) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string expected;
  } cases[] = {
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"stray continuation", "a\x80" "b", u"a\uFFFDb"},
      {"truncated at end", "a\xE2\x82", u"a\uFFFD"},
      {"truncated before ASCII", "\xE2\x82" "a", u"\uFFFDa"},
      {"invalid lead byte", "\xFF", u"\uFFFD"},
  };
  for (const auto& c : cases) {
    std::u16string out;
    EXPECT_FALSE(AppendUTF8AsUTF16(c.bytes, out)) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
    EXPECT_FALSE(IsValidUTF8(c.bytes)) << c.name;
  }
}

TEST(UTF, UnpairedSurrogatesBecomeReplacementCharacters) {
  const std::u16string cases[] = {std::u16string(1, char16_t(0xD800)), std::u16string(1, char16_t(0xDC00)),
                                  std::u16string{char16_t(0xDC00), char16_t(0xD800)}};
  for (const auto& c : cases) {
    std::string out;
    EXPECT_FALSE(AppendUTF16AsUTF8(c, out));
    EXPECT_EQ(out.size(), 3 * c.size());
  }
}

TEST(UTF, VStringReadsAndWritesUTF8) {
  VString s("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
  EXPECT_EQ(s.GetLength(), 8);  // the emoji takes two code units
  EXPECT_EQ(s.ToUTF8(), "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
  VString bad;
  EXPECT_FALSE(bad.FromUTF8("ok\xC3"));
  EXPECT_EQ(bad.View(), u"ok\uFFFD");
}
