// Tests of the language's comparison of byte texts and alphanumeric value cells.
#include "core/text/text_compare.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "core/text/uni_to_mac_converter.h"
#include "core/value/champvar.h"
#include "platform/basalt/vcollator.h"

namespace {

// The root collation order, whatever the machine's locale, in the Roman script unless a test asks.
class TextComparison : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* source = std::getenv("Q7_SOURCE_DIR"))
      setenv("Q7_RESOURCES", (std::string(source) + "/resources").c_str(), 1);
    ASSERT_TRUE(SetApplicationScript(kScriptRoman));
    auto root = kelp::VRefPtr<kelp::VCollator>::Adopt(kelp::VCollator::Create(""));
    kelp::VCollator::SetCurrent(root.Get());
  }
  void TearDown() override {
    kelp::VCollator::SetCurrent(nullptr);
    SetApplicationScript(kScriptRoman);
    for (char** h : fHandles) effhandle(h);
  }

  static uint8_t Compare(const std::string& a, const std::string& b, bool like) {
    return CompareStringQ7(a.data(), b.data(), kelp::sLONG(a.size()), kelp::sLONG(b.size()), like);
  }

  // Cells of kind 2 (a null bytes pointer gives a text without handle) and 24.
  ChampVar Text(const char* bytes, int16_t recordedLength = 0) {
    ChampVar cv{};
    cv.kind = kCV_Text;
    ccrecord r{0, nullptr};
    if (bytes) {
      size_t n = std::strlen(bytes);
      char** h = nouvhandle(int64_t(n));
      std::memcpy(*h, bytes, n);
      fHandles.push_back(h);
      r.h = h;
      r.len = recordedLength ? recordedLength : int16_t(n);
    }
    CVSet(cv, kCVOff_Payload, r);
    return cv;
  }
  static ChampVar Fixed(const char* bytes) {
    ChampVar cv{};
    cv.kind = kCV_FixedString;
    CVSet<int16_t>(cv, kCVOff_FixedLength, 80);
    char* s = reinterpret_cast<char*>(&cv) + kCVOff_FixedString;
    s[0] = char(std::strlen(bytes));
    std::memcpy(s + 1, bytes, std::strlen(bytes));
    return cv;
  }

  std::vector<char**> fHandles;
};

TEST_F(TextComparison, AccentsCaseAndWildcards) {
  struct Case {
    std::string a;
    std::string b;
    uint8_t ordinary;  // like = false
    uint8_t like;      // like = true
  } cases[] = {
      {"abc", "abc", 0, 0},
      {"abc", "ABC", 0, 0},                 // case never counts
      {"\x8E", "e", 1, 0},                  // "é": accents count only without the wildcard comparison
      {"e", "\x83", 2, 0},                  // "É"
      {"abc", "abd", 2, 2},
      {"abd", "abc", 1, 1},
      {"B", "a", 1, 1},                     // linguistic order, not byte order
      {"abcdef", "abc@", 1, 0},             // '@' is a wildcard only in the wildcard comparison
      {"abcdef", "@def", 1, 0},
      {"abcdef", "@cd@", 1, 0},
      {"\x83" "clair", "ec@", 1, 0},        // "Éclair"
      {"abcdef", "abd@", 2, 2},
      {"", "", 0, 0},
      {"", "@", 2, 0},
      {"abc", "", 1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.a + " / " + k.b);
    EXPECT_EQ(Compare(k.a, k.b, false), k.ordinary);
    EXPECT_EQ(Compare(k.a, k.b, true), k.like);
  }
}

TEST_F(TextComparison, LongTextsCompareLikeShortOnes) {
  std::string prefix(600, 'a');
  EXPECT_EQ(Compare(prefix + "b", prefix + "c", false), 2);
  EXPECT_EQ(Compare(prefix + "c", prefix + "B", false), 1);
  EXPECT_EQ(Compare(prefix + "C", prefix + "c", true), 0);
  EXPECT_EQ(Compare(prefix + "\x8E", "a@e", true), 0);
  EXPECT_EQ(Compare("x", prefix, false), 1);  // only one side is long
}

TEST_F(TextComparison, DoubleByteTexts) {
  ASSERT_TRUE(SetApplicationScript(kScriptJapanese));
  // Half-width and full-width katakana "a" differ only in width, which never counts.
  EXPECT_EQ(Compare("\xB1", "\x83\x41", false), 0);
  EXPECT_EQ(Compare("\x93\xFA\x96\x7B\x8C\xEA", "\x93\xFA@", true), 0);  // "日本語" like "日@"
  EXPECT_EQ(Compare("\x93\xFA\x96\x7B", "\x93\xFA\x96\x7B", false), 0);
  EXPECT_NE(Compare("\x93\xFA", "\x96\x7B", false), 0);
  // Invalid sequences compare as replacement characters, never read past their length.
  EXPECT_EQ(Compare("a\x82", "a\x83", false), 0);
}

TEST_F(TextComparison, AlphanumericCells) {
  ChampVar none = Text(nullptr);
  ChampVar real{};
  real.kind = kCV_Real;
  struct Case {
    const char* what;
    ChampVar a;
    ChampVar b;
    uint8_t result;
  } cases[] = {
      {"no text / \"@@\"", none, Fixed("@@"), 0},
      {"no text / empty", none, Fixed(""), 0},
      {"no text / no text", none, none, 0},
      {"no text / \"abc\"", none, Text("abc"), 2},
      {"\"abc\" / no text", Text("abc"), none, 1},
      {"\"@\" / no text", Text("@"), none, 0},
      {"real / string", real, Fixed("abc"), 2},
      {"string / real", Fixed("abc"), real, 2},
      {"text / string", Text("abc"), Fixed("ABC"), 0},
      {"text / pattern", Text("abcdef"), Fixed("abc@"), 0},
      {"pattern / text", Fixed("@def"), Text("abcdef"), 0},
      {"string / string", Fixed("abc"), Fixed("abd"), 2},
      {"recorded length past the handle", Text("abc", 300), Fixed("abc"), 0},
  };
  for (const Case& k : cases) EXPECT_EQ(relquelq(k.a, k.b), k.result) << k.what;

  // A text above 32,000 bytes records -1 and is compared over its whole handle.
  ChampVar big = Text("x");
  ccrecord r = CVGet<ccrecord>(big, kCVOff_Payload);
  sethsize(r.h, 40001, 'a');
  (*r.h)[40000] = 'z';
  r.len = -1;
  CVSet(big, kCVOff_Payload, r);
  EXPECT_EQ(relquelq(big, Fixed("xa@z")), 0);
  EXPECT_EQ(relquelq(big, Fixed("xa@y")), 1);
}

}  // namespace
