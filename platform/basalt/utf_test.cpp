/*
 * Checks the UTF-8/UTF-16 transcoders: a round trip through every plane, one U+FFFD for each
 * invalid UTF-8 prefix or unpaired surrogate, and VString's UTF-8 reading and writing. The fast
 * decoder is then compared with the one-byte-at-a-time decoder, which serves as the reference, on
 * every test sequence at every offset and on seeded random mixes.
 */
#include "platform/basalt/utf.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "platform/basalt/vstring.h"

using namespace kelp;

TEST(UTF, RoundTripsEveryPlane) {
  // ASCII, two-, three- and four-byte forms, the last scalar value, and U+FFFF.
  const std::u16string text = u"a\u00E9\u20AC\U0001F600\U0010FFFF\uFFFF";
  std::string utf8;
  ASSERT_TRUE(AppendUTF16AsUTF8(text, utf8));
  // U+10FFFF must come out as F4 8F BF BF, the largest four-byte form the decoder accepts, and
  // U+FFFF as the three-byte EF BF BF.
  EXPECT_EQ(utf8, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBF");
  std::u16string back;
  ASSERT_TRUE(AppendUTF8AsUTF16(utf8, back));
  EXPECT_EQ(back, text);
}

TEST(UTF, InvalidUTF8BecomesReplacementCharacters) {
  // Each maximal invalid prefix yields one U+FFFD. E0 80 AF gives three because 80 is below E0's
  // second-byte floor A0, so E0 fails alone and 80 and AF are then stray. A E2 82 truncated at the
  // end gives one because the decoder reports both bytes as the prefix.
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
    // IsValidUTF8 must reject exactly what the decoder flags.
    EXPECT_FALSE(IsValidUTF8(c.bytes)) << c.name;
  }
}

TEST(UTF, UnpairedSurrogatesBecomeReplacementCharacters) {
  // A lone high, a lone low, and a low before a high; the last is not a pair because the high must
  // come first.
  const std::u16string cases[] = {std::u16string(1, char16_t(0xD800)), std::u16string(1, char16_t(0xDC00)),
                                  std::u16string{char16_t(0xDC00), char16_t(0xD800)}};
  for (const auto& c : cases) {
    std::string out;
    EXPECT_FALSE(AppendUTF16AsUTF8(c, out));
    // Each unpaired unit becomes EF BF BD, so the output has three bytes per input unit.
    EXPECT_EQ(out.size(), 3 * c.size());
  }
}

TEST(UTF, VStringReadsAndWritesUTF8) {
  VString s("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
  // G, r, ü, ß, e and the space are one unit each, and the emoji is a surrogate pair: 6 + 2 = 8.
  EXPECT_EQ(s.GetLength(), 8);  // the emoji takes two code units
  EXPECT_EQ(s.ToUTF8(), "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
  VString bad;
  // The trailing C3 has no continuation, so decoding answers false yet keeps the text with one
  // U+FFFD.
  EXPECT_FALSE(bad.FromUTF8("ok\xC3"));
  EXPECT_EQ(bad.View(), u"ok\uFFFD");
}

// The sixteen-bytes-at-a-step decoder against the one-byte-at-a-time one: every sequence, valid or
// not, placed at every offset of ASCII padding (so that it straddles each step boundary), alone,
// doubled and cut short, then random mixes of all of them.
TEST(UTF, FastDecoderMatchesTheScalarOne) {
  const std::string sequences[] = {
      "\xC3\xA9",         "\xDF\xBF",         "\xE2\x82\xAC",     "\xEF\xBF\xBF",     "\xE0\xA0\x80",
      "\xED\x9F\xBF",     "\xEE\x80\x80",     "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xC0\xAF",
      "\xC1\xBF",         "\xE0\x80\xAF",     "\xE0\x9F\xBF",     "\xED\xA0\x80",     "\xED\xBF\xBF",
      "\xF0\x80\x80\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\x80",             "\xBF",
      "\xFE",             "\xFF",             "\xC3",             "\xE2\x82",         "\xF0\x9F\x98",
      "\xC3\x41",         "\xE2\x41\x41",     "\xE2\x82\x41",     "\xF0\x9F\x41\x41"};
  auto expectSame = [](const std::string& bytes) {
    // Both outputs start non-empty, so the test also checks that decoding appends rather than
    // replaces.
    std::u16string fast = u"kept", scalar = u"kept";
    bool fastValid = AppendUTF8AsUTF16(bytes, fast);
    bool scalarValid = AppendUTF8AsUTF16Scalar(bytes, scalar);
    EXPECT_EQ(fastValid, scalarValid) << testing::PrintToString(bytes);
    EXPECT_EQ(fast, scalar) << testing::PrintToString(bytes);
  };
  for (const std::string& sequence : sequences) {
    // Offsets 0 to 40 put the sequence at every position of more than two sixteen-byte steps. The
    // trailing runs of 40 and 17 bytes are long enough for a full step to follow it.
    for (size_t offset = 0; offset <= 40; ++offset) {
      std::string padding(offset, 'a');
      expectSame(padding + sequence);
      expectSame(padding + sequence + std::string(40, 'b'));
      expectSame(padding + sequence + sequence + std::string(17, 'c'));
    }
  }
  // A fixed seed makes every run test the same 2000 mixes.
  std::mt19937 random(105);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    // Up to 23 pieces: runs of up to 39 copies of one capital letter, any sequence, any single
    // byte, or a valid sequence.
    size_t pieces = random() % 24;
    for (size_t k = 0; k < pieces; ++k) {
      switch (random() % 4) {
        case 0:
          bytes += std::string(random() % 40, char('A' + random() % 26));
          break;
        case 1:
          bytes += sequences[random() % std::size(sequences)];
          break;
        case 2:
          bytes += char(random() % 256);
          break;
        default:
          bytes += sequences[random() % 9];  // the valid ones
      }
    }
    expectSame(bytes);
  }
}
