// Tests of the text services the string commands stand on: collated find and exchange, case
// mapping and word boundaries, regular expressions, character sets (against iconv as the peer),
// random numbers, the zone offset, RFC 3339 texts and week days (against Python's datetime).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/basalt/vcollator.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vregex_matcher.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtext_converters.h"
#include "platform/basalt/vtime.h"
#include "testing/support/platform/basalt/shell_test_support.h"

namespace kelp {
namespace {

using basalt_test::RunShell;

// Writes each byte as two lower-case hex digits, high half first, so that a byte mismatch shows in
// the failure text. For example, the bytes 0xC3 0xA9 give "c3a9". Reading through unsigned char
// keeps bytes above 0x7F from indexing the digit table with a negative value.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Each case searches pattern in text starting at from and expects the position and the matched
// length, or -1 with length 0 when there is no match. The Straße case shows that the length is
// counted in the text: six code units there match the seven-letter pattern. Diacritics count only
// when withDiacritics is true. An empty pattern, or a start past the end, finds nothing.
TEST(VCollatorFind, FindsByCollationAndAnswersTheMatchedLength) {
  auto c = VRefPtr<VCollator>::Adopt(VCollator::Create(""));
  ASSERT_TRUE(c);
  struct Case {
    const char* text;
    VIndex from;
    const char* pattern;
    bool withDiacritics;
    VIndex pos, length;
  } cases[] = {
      {"abcb", 2, "b", false, 3, 1},
      {"abcb", 0, "B", false, 1, 1},
      {"Hélène", 0, "ELE", false, 1, 3},
      {"Hélène", 0, "ELE", true, -1, 0},
      {"die Straße", 0, "strasse", false, 4, 6},
      {"abc", 0, "", false, -1, 0},
      {"abc", 5, "a", false, -1, 0},
      {"xe\u0301y", 0, "é", true, 1, 2},  // a decomposed letter is found whole
  };
  for (const auto& k : cases) {
    // Seeded with -7, so the check below shows that Find writes the length even when it finds
    // nothing.
    VIndex length = -7;
    EXPECT_EQ(c->Find(VString(k.text), k.from, VString(k.pattern), k.withDiacritics, length), k.pos) << k.text;
    EXPECT_EQ(length, k.length) << k.text;
  }
}

// The search ignores letter case, so the first three of the five runs, "A", "a" and "a", become
// "xy". The answer is the number of runs replaced, which the count caps at 3.
TEST(VCollatorFind, ExchangeReplacesAtMostCountRuns) {
  auto c = VRefPtr<VCollator>::Adopt(VCollator::Create(""));
  VString text("Aa-aA-a");
  EXPECT_EQ(c->Exchange(text, VString("a"), VString("xy"), 3, false), 3);
  EXPECT_EQ(text.ToUTF8(), "xyxy-xyA-a");
  VString same("abc");
  EXPECT_EQ(c->Exchange(same, VString("z"), VString("q"), 10, false), 0);
  EXPECT_EQ(same.ToUTF8(), "abc");
  // A replacement that contains the pattern is not searched again.
  VString grow("aa");
  // Each of the two original letters is replaced once, giving 2; the inserted "aa" is not searched
  // again.
  EXPECT_EQ(c->Exchange(grow, VString("a"), VString("aa"), 100, false), 2);
  EXPECT_EQ(grow.ToUTF8(), "aaaa");
}

TEST(VIntlMgrText, CaseMappingKeepsOrStripsAccents) {
  VRefPtr<VIntlMgr> en = VRefPtr<VIntlMgr>::Adopt(VIntlMgr::Create(VString("en_US")));
  VRefPtr<VIntlMgr> tr = VRefPtr<VIntlMgr>::Adopt(VIntlMgr::Create(VString("tr_TR")));
  struct Case {
    VIntlMgr* mgr;
    const char* text;
    bool strip, upper;
    const char* expected;
  } cases[] = {
      {en.Get(), "Hélène", true, true, "HELENE"},  {en.Get(), "Hélène", false, true, "HÉLÈNE"},
      {en.Get(), "ÉLAN", true, false, "elan"},     {en.Get(), "ÉLAN", false, false, "élan"},
      {en.Get(), "straße", false, true, "STRASSE"}, {tr.Get(), "istanbul", false, true, "İSTANBUL"},
      {en.Get(), "", true, true, ""},              {en.Get(), "ø", true, true, "Ø"},
  };
  for (const auto& k : cases) {
    // Starts as "junk" so the check shows the result replaces out rather than appending to it.
    VString out("junk");
    k.mgr->ToUpperLowerCase(VString(k.text), out, k.strip, k.upper);
    EXPECT_EQ(out.ToUTF8(), k.expected) << k.text;
  }
}

// Each boundary is a start and end pair, so e - s is the word's length. Spaces and punctuation
// fall outside every word, but the apostrophe inside "It's" stays in it.
TEST(VIntlMgrText, WordBoundariesLeaveOutSpacesAndPunctuation) {
  VRefPtr<VIntlMgr> en = VRefPtr<VIntlMgr>::Adopt(VIntlMgr::Create(VString("en_US")));
  std::vector<std::pair<VIndex, VIndex>> words;
  VString text("Hello, world! It's 42.");
  en->GetWordBoundariesWithOptions(text, words, en->GetWordOptions());
  std::vector<std::string> got;
  for (auto [s, e] : words) got.push_back(text.SubString(s, e - s).ToUTF8());
  EXPECT_EQ(got, (std::vector<std::string>{"Hello", "world", "It's", "42"}));
}

TEST(VRegexMatcher, FindsAnchoredOrFromAStartWithGroupsInCodeUnits) {
  VRefPtr<VRegexMatcher> m = VRefPtr<VRegexMatcher>::Adopt(VRegexMatcher::Create(VString("(b+)(c)?")));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->IsSamePattern(VString("(b+)(c)?")));
  EXPECT_EQ(m->GetGroupCount(), 2);
  // "😀" is two code units, so the positions after it count both.
  VString text("😀abbx");
  // Positions start at 1. The emoji takes units 1 and 2 and "a" takes 3, so the first "b" is at 4
  // and the match "bb" has length 2.
  EXPECT_TRUE(m->Find(text, 1, true));
  EXPECT_EQ(m->GetGroupStart(0), 4);
  EXPECT_EQ(m->GetGroupLength(0), 2);
  EXPECT_EQ(m->GetGroupStart(1), 4);
  EXPECT_EQ(m->GetGroupStart(2), 0);  // took no part
  EXPECT_EQ(m->GetGroupLength(2), 0);
  // When the search is not free, the match must begin exactly at the start. Position 1 holds the
  // emoji, so this fails, while start 4 succeeds.
  EXPECT_FALSE(m->Find(text, 1, false));  // must begin at 1
  EXPECT_TRUE(m->Find(text, 4, false));
  // A failed search resets the group positions to 0, as the next line checks.
  EXPECT_FALSE(m->Find(text, 99, true));
  EXPECT_EQ(m->GetGroupStart(0), 0);
  // A pattern that cannot compile gives no matcher.
  EXPECT_EQ(VRegexMatcher::Create(VString("(a")), nullptr);
}

// Each name and its MIB number must lead to the same known set; aliases and letter-case variants
// reach the same code. Unknown names, the empty name and an unknown number all give VTC_UNKNOWN.
TEST(VTextConverters, NamesAndNumbersFindTheSameSets) {
  struct Case {
    const char* name;
    sLONG mib;
  } cases[] = {{"UTF-8", 106}, {"utf-8", 106}, {"ISO-8859-1", 4}, {"latin1", 4}, {"windows-1252", 2252},
               {"Shift_JIS", 17}, {"UTF-16", 1015}, {"UTF-16LE", 1014}, {"KOI8-R", 2084}, {"csISOLatin1", 4}};
  for (const auto& k : cases) {
    sLONG byName = VTextConverters::GetCharSetFromName(VString(k.name));
    EXPECT_NE(byName, VTC_UNKNOWN) << k.name;
    EXPECT_EQ(byName, VTextConverters::GetCharSetFromMIBEnum(k.mib)) << k.name;
  }
  EXPECT_EQ(VTextConverters::GetCharSetFromName(VString("no-such-set")), VTC_UNKNOWN);
  EXPECT_EQ(VTextConverters::GetCharSetFromName(VString("")), VTC_UNKNOWN);
  EXPECT_EQ(VTextConverters::GetCharSetFromMIBEnum(99999), VTC_UNKNOWN);
  EXPECT_EQ(VTextConverters::GetNameFromCharSet(VTC_UTF_8).ToUTF8(), "UTF-8");
  EXPECT_EQ(VTextConverters::GetMIBEnumFromCharSet(VTC_ISO_8859_1), 4);
}

// Each text in each set gives the bytes iconv gives, and reads back to the same text.
TEST(VTextConverters, ConversionsGiveTheBytesOfIconv) {
  struct Case {
    const char* set;
    const char* text;
  } cases[] = {
      {"UTF-8", "é"},           {"UTF-8", "naïve 😀"},     {"UTF-16BE", "Grüße 😀"}, {"UTF-16LE", "Grüße"},
      {"UTF-32BE", "a😀"},      {"UTF-32LE", "€"},         {"ISO-8859-1", "café"},    {"ISO-8859-15", "€uro"},
      {"windows-1252", "“€”"}, {"windows-1251", "Привет"}, {"KOI8-R", "Привет"},      {"EUC-JP", "日本語"},
      {"Shift_JIS", "日本語"},  {"GB18030", "中文"},       {"Big5", "中文"},          {"EUC-KR", "한국어"},
      {"US-ASCII", "plain"},    {"macintosh", "café"},
  };
  // The set names double as iconv names, so the same string selects both sides of the comparison.
  for (const auto& k : cases) {
    sLONG set = VTextConverters::GetCharSetFromName(VString(k.set));
    ASSERT_NE(set, VTC_UNKNOWN) << k.set;
    std::string bytes;
    EXPECT_TRUE(VTextConverters::ConvertFromVString(set, VString(k.text), bytes)) << k.set;
    // The text is placed inside single quotes in the shell command, which works because no case
    // text contains a quote. The printf '%s' form keeps the bytes exactly as given.
    std::string peer = RunShell("printf '%s' '" + std::string(k.text) + "' | iconv -f UTF-8 -t " + k.set);
    EXPECT_EQ(Hex(bytes), Hex(peer)) << k.set << " " << k.text;
    VString back;
    // Reading the bytes back must give the original text, so each set is checked in both
    // directions.
    EXPECT_TRUE(VTextConverters::ConvertToVString(set, bytes.data(), bytes.size(), back)) << k.set;
    EXPECT_EQ(back.ToUTF8(), k.text) << k.set;
  }
}

TEST(VTextConverters, InvalidInputIsSubstitutedAndReported) {
  std::string bytes;
  // US-ASCII cannot hold é, yet the output still has two bytes: "a" and the set's substitute.
  EXPECT_FALSE(VTextConverters::ConvertFromVString(VTC_US_ASCII, VString("aé"), bytes));
  EXPECT_EQ(bytes.size(), 2u);
  VString text;
  EXPECT_FALSE(VTextConverters::ConvertToVString(VTC_UTF_8, "a\xff", 2, text));
  EXPECT_EQ(text.ToUTF8(), "a\uFFFD");
  // text still holds the previous result here, so IsEmpty proves that an unknown set clears it.
  EXPECT_FALSE(VTextConverters::ConvertToVString(VTC_UNKNOWN, "a", 1, text));
  EXPECT_TRUE(text.IsEmpty());
  // A UTF-7 shifted run holding half a surrogate pair is malformed; a whole pair is not.
  const kelp::sLONG utf7 = VTextConverters::GetCharSetFromName(VString("UTF-7"));
  // 7 is the byte length of the literal, so the whole run is decoded.
  EXPECT_FALSE(VTextConverters::ConvertToVString(utf7, "a+2D0-b", 7, text));
  EXPECT_EQ(text.ToUTF8(), "a\uFFFDb");
  EXPECT_TRUE(VTextConverters::ConvertToVString(utf7, "a+2D3eAA-b", 10, text));
  EXPECT_EQ(text.ToUTF8(), "a\U0001F600b");
}

TEST(VTextConverters, ByteOrderMarks) {
  struct Case {
    std::string bytes;
    VSize size;
    sLONG set;
  } cases[] = {
      {"\xEF\xBB\xBFx", 3, VTC_UTF_8},
      {std::string("\xFF\xFE\0\0", 4), 4, VTC_UTF_32_SMALLENDIAN},
      {std::string("\0\0\xFE\xFF", 4), 4, VTC_UTF_32_BIGENDIAN},
      {"\xFE\xFF", 2, VTC_UTF_16_BIGENDIAN},
      {std::string("\xFF\xFEx\0", 4), 2, VTC_UTF_16_SMALLENDIAN},
  };
  for (const auto& k : cases) {
    VSize size = 0;
    sLONG set = 0;
    // Explicit std::string lengths keep the embedded zero bytes, which a plain literal would cut
    // off. "FF FE 00 00" reads as UTF-32 little-endian because UTF-32 is tried first. "FF FE x 00"
    // is only a 2-byte UTF-16 mark, since its third byte is not zero.
    EXPECT_TRUE(VTextConverters::ParseBOM(k.bytes.data(), k.bytes.size(), size, set)) << Hex(k.bytes);
    EXPECT_EQ(size, k.size);
    EXPECT_EQ(set, k.set);
  }
  // Preset to 9 so the check shows that a missing mark resets the size to 0.
  VSize size = 9;
  sLONG set = 0;
  EXPECT_FALSE(VTextConverters::ParseBOM("ab", 2, size, set));
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(VTextConverters::ParseBOM("", 0, size, set));
}

// Each draw must fit in 31 bits, and at least one of the 100 draws must differ from the first.
TEST(VSystem, RandomStaysWithin31BitsAndVaries) {
  uLONG first = VSystem::Random();
  bool varied = false;
  for (int i = 0; i < 100; ++i) {
    uLONG r = VSystem::Random();
    EXPECT_LE(r, 0x7FFFFFFFu);
    varied |= r != first;
  }
  EXPECT_TRUE(varied);
}

TEST(VSystem, CurrentTimeCountsMillisecondsForward) {
  sLONG8 before = VSystem::GetCurrentTime();
  VTask::Sleep(20);
  sLONG8 elapsed = VSystem::GetCurrentTime() - before;
  // The wide upper bound allows a loaded machine to oversleep; the lower bound shows the clock
  // counts real milliseconds.
  EXPECT_GE(elapsed, 20);
  EXPECT_LT(elapsed, 5000);
}

TEST(VSystem, GMTOffsetIsTheLocalOffsetNow) {
  // Both sides read the zone at the present moment, so they agree unless a transition falls
  // between the two calls.
  EXPECT_EQ(VSystem::GetGMTOffset(), VTime::Now().GetLocalOffset());
}

TEST(VTime, Rfc3339TextIsUTCWithOrWithoutMilliseconds) {
  VTime t;
  // The 123 ms appear only in the form that asks for them; both forms write UTC with a Z suffix.
  ASSERT_TRUE(t.FromUTCTime(2020, 1, 5, 23, 30, 0, 123));
  VString text;
  t.GetRfc3339String(text);
  EXPECT_EQ(text.ToUTF8(), "2020-01-05T23:30:00Z");
  t.GetRfc3339String(text, RFC3339_WITH_MILLISECONDS);
  EXPECT_EQ(text.ToUTF8(), "2020-01-05T23:30:00.123Z");
  // A default-built VTime is expected to write empty text, as GetXMLString stops on a null value
  // after clearing the output.
  VTime null;
  null.GetRfc3339String(text, RFC3339_WITH_MILLISECONDS);
  EXPECT_TRUE(text.IsEmpty());
}

// Week days of a range of dates, from the first year to the last, agree with Python's datetime.
TEST(VTime, WeekDaysAgreeWithPython) {
  // The script starts at 0001-01-01 and steps 997 days until year 9999. It prints Python's week
  // day, where Monday is 0, shifted so that Sunday is 0, matching GetWeekDay.
  std::string script =
      "import datetime\n"
      "d=datetime.date(1,1,1)\n"
      "while d.year<9999:\n"
      "  print(d.year,d.month,d.day,(d.weekday()+1)%7)\n"
      "  d+=datetime.timedelta(days=997)\n";
  std::string out = RunShell("python3 -c '" + script + "'");
  int checked = 0;
  const char* p = out.c_str();
  int y, m, d, w, used;
  // %n stores how many characters the four numbers used, so p moves on to the next line of output.
  while (sscanf(p, "%d %d %d %d%n", &y, &m, &d, &w, &used) == 4) {
    p += used;
    VTime t;
    // Noon UTC keeps the date the same whatever the time of day handling.
    ASSERT_TRUE(t.FromUTCTime(y, m, d, 12));
    EXPECT_EQ(t.GetWeekDay(), w) << y << "-" << m << "-" << d;
    ++checked;
  }
  // About 3,650,000 days divided by 997 gives roughly 3660 lines, so more than 3000 checks shows
  // the output was read almost in full.
  EXPECT_GT(checked, 3000);
}

}  // namespace
}  // namespace kelp
