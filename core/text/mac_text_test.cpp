// Tests of the conversions at the legacy borders in the Roman and the Japanese application script.
#include "core/text/mac_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/text/legacy_handles.h"
#include "core/text/uni_to_mac_converter.h"
#include "platform/basalt/vstring.h"

namespace {

using kelp::VString;

// Runs a test with the application working in one script, and goes back to Roman afterwards.
class ApplicationScript : public ::testing::Test {
 protected:
  // Sets Q7_RESOURCES to the source tree's resources directory when Q7_SOURCE_DIR is set, so that
  // the script data files are looked up there. A script that cannot be set records a fatal failure
  // and returns from this helper only, so the calling test keeps running.
  void Use(kelp::sLONG script) {
    if (const char* source = std::getenv("Q7_SOURCE_DIR"))
      setenv("Q7_RESOURCES", (std::string(source) + "/resources").c_str(), 1);
    ASSERT_TRUE(SetApplicationScript(script));
  }
  // The application script is process-wide state, so each test puts Roman back for the tests that
  // follow it.
  void TearDown() override { SetApplicationScript(kScriptRoman); }

  static VString Repeat(const char* utf8, int times) {
    VString s;
    for (int i = 0; i < times; ++i) s.AppendUTF8(utf8);
    return s;
  }
  // The first byte is the length, read unsigned (0 to 255), and that many bytes after it are the
  // text.
  static std::string PString(const unsigned char* p) { return std::string(reinterpret_cast<const char*>(p) + 1, p[0]); }
};

TEST_F(ApplicationScript, ScriptFlagAndConverterFollowTheScript) {
  Use(kScriptRoman);
  EXPECT_FALSE(GetScriptFlag());
  ASSERT_NE(GetApplicationConverter(), nullptr);
  EXPECT_EQ(GetApplicationConverter()->GetScript(), kScriptRoman);
  Use(kScriptJapanese);
  EXPECT_TRUE(GetScriptFlag());
  // The cache hands out one converter per script, so the application converter and a fresh lookup
  // are the same pointer.
  EXPECT_EQ(GetApplicationConverter(), GetUniToMacConverter(kScriptJapanese));
  // A script without a data file changes nothing.
  EXPECT_FALSE(SetApplicationScript(kScriptKorean));
  // The failed call left the Japanese converter in place.
  EXPECT_EQ(GetApplicationConverter()->GetScript(), kScriptJapanese);
}

// InitApplicationScript reads the system dialect again on each call, so changing LC_ALL between
// calls switches the script. Korean and Hebrew expect a flag with no converter; Macedonian expects
// both.
TEST_F(ApplicationScript, ASystemScriptWithoutDataFileGetsNoConverter) {
  if (const char* source = std::getenv("Q7_SOURCE_DIR"))
    setenv("Q7_RESOURCES", (std::string(source) + "/resources").c_str(), 1);
  std::string old;
  // LC_ALL is saved because the environment outlives this test.
  if (const char* v = std::getenv("LC_ALL")) old = v;
  struct Case {
    const char* locale;
    bool converter;
    bool flag;
  } cases[] = {
      {"ko_KR.UTF-8", false, true}, {"he_IL.UTF-8", false, true}, {"mk_MK.UTF-8", true, true},
      {"en_US.UTF-8", true, false},
  };
  for (const Case& k : cases) {
    setenv("LC_ALL", k.locale, 1);
    InitApplicationScript();
    EXPECT_EQ(GetApplicationConverter() != nullptr, k.converter) << k.locale;
    EXPECT_EQ(GetScriptFlag(), k.flag) << k.locale;
  }
  // Without a converter, bytes and the first 256 code points stand for each other.
  setenv("LC_ALL", "th_TH", 1);
  InitApplicationScript();
  VString s;
  EXPECT_TRUE(MacStringToVString("a\xE9", 2, s));
  EXPECT_EQ(s, VString(u"a\u00E9"));
  // An empty saved value is treated as unset.
  if (!old.empty()) setenv("LC_ALL", old.c_str(), 1);
  else unsetenv("LC_ALL");
  // TearDown goes back to the Roman script.
}

TEST_F(ApplicationScript, CharactersCountedInBytes) {
  const char bytes[] = "a\x82\xA0" "b";  // a, a two-byte kana, b
  Use(kScriptRoman);
  EXPECT_EQ(GetScriptCharsByteLength(bytes, 4, 2), 2);
  Use(kScriptJapanese);
  struct Case {
    int64_t count, bytes;
  } cases[] = {{0, 0}, {1, 1}, {2, 3}, {3, 4}, {9, 4}, {-1, 0}};
  // Traced for "a", the kana, "b": count 2 takes 1 + 2 = 3 bytes; count 9 is clamped to the 4
  // bytes given; count -1 is clamped to 0.
  for (const Case& k : cases) EXPECT_EQ(GetScriptCharsByteLength(bytes, 4, k.count), k.bytes) << k.count;
  // A lead byte that ends the text counts as a character of its own.
  EXPECT_EQ(GetScriptCharsByteLength(bytes, 2, 2), 2);
}

TEST_F(ApplicationScript, BytesToString) {
  Use(kScriptRoman);
  VString s;
  // In the Roman script the byte 0x8E reads as é.
  EXPECT_TRUE(MacStringToVString("Caf\x8E", 4, s));
  EXPECT_EQ(s, VString("Café"));
  // A zero length and a null pointer both give an empty string and still return true.
  EXPECT_TRUE(MacStringToVString("abc", 0, s));
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_TRUE(MacStringToVString(nullptr, 5, s));
  EXPECT_TRUE(s.IsEmpty());
  Use(kScriptJapanese);
  // Two two-byte characters and one ASCII byte give three UTF-16 units.
  EXPECT_TRUE(MacStringToVString("\x93\xFA\x96\x7B" "a", 5, s));
  EXPECT_EQ(s, VString("日本a"));
  // An explicit converter wins over the application's.
  EXPECT_TRUE(MacStringToVString("\x8E", 1, s, GetUniToMacConverter(kScriptRoman)));
  // The Roman converter decodes 0x8E as é even while Japanese is the application script.
  EXPECT_EQ(s, VString("é"));
}

TEST_F(ApplicationScript, LengthPrefixedStringsAreCutToTheBuffer) {
  Use(kScriptRoman);
  unsigned char buffer[256];
  // Each é is one Roman byte, so 255 of the 300 fit, and the last byte kept is 0x8E.
  VStringToMacPString(Repeat("é", 300), buffer, 256);
  EXPECT_EQ(buffer[0], 255);
  EXPECT_EQ(uint8_t(buffer[255]), 0x8E);
  VStringToMacPString(Repeat("x", 300), buffer, 81);
  EXPECT_EQ(buffer[0], 80);
  // A size above 256 is treated as 256.
  VStringToMacPString(Repeat("x", 300), buffer, 1000);  // never beyond 256
  EXPECT_EQ(buffer[0], 255);
  VStringToMacPString(VString(), buffer, 256);
  EXPECT_EQ(buffer[0], 0);

  Use(kScriptJapanese);
  VStringToMacPString(VString("aあい"), buffer, 5);  // room for 4 bytes: "a" and "あ"
  EXPECT_EQ(PString(buffer), "a\x82\xA0");
  // Size 6 leaves 5 bytes, exactly "a" plus the two kana.
  VStringToMacPString(VString("aあい"), buffer, 6);
  EXPECT_EQ(PString(buffer), "a\x82\xA0\x82\xA2");
}

TEST_F(ApplicationScript, NewTextHandles) {
  Use(kScriptRoman);
  // Compared at the end to check that every handle made here was freed.
  int64_t live = os::LiveHandleCount();
  // A non-null junk value shows that the empty case sets the handle to null.
  char** h = reinterpret_cast<char**>(1);
  EXPECT_EQ(VStringToQ7TextHandle(VString(), &h), 0);
  EXPECT_EQ(h, nullptr);

  // The handle size is min(32000, 4 × 40000 + 10) = 32000, and 32000 one-byte characters fill it.
  EXPECT_EQ(VStringToQ7TextHandle(Repeat("x", 40000), &h), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(gethsize(h), 32000);
  effhandle(&h);

  EXPECT_EQ(VStringToQ7TextHandle(VString("Café"), &h), 0);
  EXPECT_EQ(std::string(*h, size_t(gethsize(h))), "Caf\x8E");
  effhandle(&h);

  // In a double-byte script the 32,000 bytes hold whole characters.
  Use(kScriptJapanese);
  // 1 + 2k ≤ 32000 gives k = 15999 kana, so 31999 bytes. The last kana starts at 1 + 2 × 15998 =
  // 31997.
  EXPECT_EQ(VStringToQ7TextHandle(VString("a") + Repeat("あ", 20000), &h), 0);
  EXPECT_EQ(gethsize(h), 31999);
  EXPECT_EQ(uint8_t((*h)[31997]), 0x82);
  effhandle(&h);
  EXPECT_EQ(os::LiveHandleCount(), live);
}

TEST_F(ApplicationScript, ExistingTextHandles) {
  Use(kScriptRoman);
  char** h = nouvhandle(10);
  // This form converts into size − 1 = 31999 bytes.
  EXPECT_EQ(VStringToQ7TextHandle(Repeat("x", 40000), h), 0);
  EXPECT_EQ(gethsize(h), 31999);
  EXPECT_EQ(VStringToQ7TextHandleUnbounded(Repeat("x", 40000), h), 0);
  EXPECT_EQ(gethsize(h), 31999);
  EXPECT_EQ(VStringToQ7TextHandle(VString("abc"), h), 0);
  EXPECT_EQ(std::string(*h, size_t(gethsize(h))), "abc");
  EXPECT_EQ(VStringToQ7TextHandle(VString(), h), 0);
  EXPECT_EQ(gethsize(h), 0);
  effhandle(&h);
  // The cast picks the overload that takes an existing handle.
  EXPECT_EQ(VStringToQ7TextHandle(VString("abc"), static_cast<char**>(nullptr)), -3);
  EXPECT_EQ(VStringToQ7TextHandleUnbounded(VString("abc"), nullptr), -3);

  Use(kScriptJapanese);
  h = nouvhandle(0);
  EXPECT_EQ(VStringToQ7TextHandle(Repeat("あ", 20000), h), 0);
  // The room is 31999 bytes, so 15999 whole kana take 31998 bytes.
  EXPECT_EQ(gethsize(h), 31998);  // 31,999 would split a character
  effhandle(&h);
}

TEST_F(ApplicationScript, FirstCharacterCode) {
  struct Case {
    kelp::sLONG script;
    std::string bytes;
    uint16_t code;
  } cases[] = {
      {kScriptRoman, "\xE9x", 0xE9},   {kScriptRoman, "\x82\xA0", 0x82}, {kScriptRoman, "", 0},
      {kScriptJapanese, "\x82\xA0", 0x82A0}, {kScriptJapanese, "Ab", 'A'},
      {kScriptJapanese, "\xB1", 0xB1},       // half-width katakana: one byte
      {kScriptJapanese, "\x82", 0x82},       // a lead byte alone is one character
  };
  for (const Case& k : cases) {
    Use(k.script);
    // With the flag off the first byte is returned as is, even 0x82. In Japanese, 0x82 0xA0
    // combine high byte first; a one-byte character, or a lead byte with nothing after it, gives
    // its single byte.
    EXPECT_EQ(firstAsciiDoubleByteValue(k.bytes.data(), kelp::sLONG(k.bytes.size())), k.code);
  }
}

TEST_F(ApplicationScript, TruncateKeepsWholeCharacters) {
  struct Case {
    kelp::sLONG script;
    std::string text;
    kelp::sLONG length;
    std::string result;
  } cases[] = {
      {kScriptRoman, "\x82\xA0\x82\xA2", 3, "\x82\xA0\x82"},
      {kScriptRoman, "abc", 5, "abc"},  // never lengthened
      {kScriptJapanese, "\x82\xA0\x82\xA2", 3, "\x82\xA0"},
      {kScriptJapanese, "a\x82\xA0", 2, "a"},
      {kScriptJapanese, "a\x82\xA0", 3, "a\x82\xA0"},
      {kScriptJapanese, "\xB1\xB2\xB3", 2, "\xB1\xB2"},
      {kScriptJapanese, "abc", 0, ""},
  };
  for (const Case& k : cases) {
    Use(k.script);
    unsigned char s[256];
    s[0] = uint8_t(k.text.size());
    std::memcpy(s + 1, k.text.data(), k.text.size());
    // Roman cuts at the exact byte, even inside 0x82 0xA2. Japanese moves the cut of 3 back to 2.
    _truncate(s, k.length);
    EXPECT_EQ(PString(s), k.result) << k.text << " to " << k.length;
  }
}

}  // namespace
