// Tests of VCollator: ordinary comparison by strength and locale, the '@' wildcard comparison and the
// per-task collator.
#include "platform/basalt/vcollator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/basalt/vstring.h"

namespace kelp {
namespace {

VRefPtr<VCollator> Root() { return VRefPtr<VCollator>::Adopt(VCollator::Create("")); }

TEST(VCollator, OrdinaryComparisonIgnoresCaseAndAccentsOnlyWithoutDiacritics) {
  auto c = Root();
  ASSERT_TRUE(c);
  struct Case {
    const char* a;
    const char* b;
    sLONG without;  // diacritics not significant
    sLONG with;     // diacritics significant
  } cases[] = {
      {"abc", "ABC", 0, 0},
      {"élan", "elan", 0, 1},
      {"Élan", "elan", 0, 1},
      {"B", "a", 1, 1},  // linguistic order, not code units
      {"a", "b", -1, -1},
      {"straße", "STRASSE", 0, 1},  // ß is "ss" with a secondary difference
      {"", "a", -1, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.a) + " / " + k.b);
    EXPECT_EQ(c->CompareString(VString(k.a), VString(k.b), false), k.without);
    EXPECT_EQ(c->CompareString(VString(k.a), VString(k.b), true), k.with);
    EXPECT_EQ(c->CompareString(VString(k.b), VString(k.a), true), -k.with);
  }
}

TEST(VCollator, OrderFollowsTheLocale) {
  auto root = Root();
  auto swedish = VRefPtr<VCollator>::Adopt(VCollator::Create("sv_SE.UTF-8"));
  ASSERT_TRUE(swedish);
  EXPECT_EQ(swedish->GetLocaleName(), "sv_SE");
  // Swedish sorts "ä" as a letter of its own after "z".
  EXPECT_EQ(root->CompareString(VString("ä"), VString("z"), true), -1);
  EXPECT_EQ(swedish->CompareString(VString("ä"), VString("z"), true), 1);
  auto posix = VRefPtr<VCollator>::Adopt(VCollator::Create("C"));
  EXPECT_EQ(posix->GetLocaleName(), "");
  EXPECT_EQ(posix->CompareString(VString("B"), VString("a"), true), 1);
}

TEST(VCollator, WildcardMatches) {
  auto c = Root();
  struct Case {
    const char* text;
    const char* pattern;
    bool withDiacritics;
    bool equal;
  } cases[] = {
      {"abcdef", "abc@", false, true},
      {"abcdef", "@def", false, true},
      {"abcdef", "@cd@", false, true},
      {"abcdef", "a@c@f", false, true},
      {"abcdef", "@", false, true},
      {"", "@", false, true},
      {"", "@@", false, true},
      {"abcdef", "@x@", false, false},
      {"abcdef", "abd@", false, false},
      {"abcdef", "@abc", false, false},
      {"ABCdef", "abc@", false, true},    // case never counts
      {"aab", "a@ab", false, true},
      {"ab", "a@ab", false, false},       // the segments may not overlap
      {"abab", "@ab", false, true},
      {"élan", "el@", false, true},
      {"élan", "el@", true, false},
      {"élan", "él@", true, true},
      {"e\xcc\x81x", "e@", true, false},  // a wildcard never takes an accent without its letter
      {"e\xcc\x81x", "e@", false, true},
      {"straße", "stra@e", false, true},
      {"straße", "stras@", false, false},  // nor half of an expansion: "ß" is "ss" as a whole
      {"strasse", "stras@", false, true},
      {"straße", "strasse", false, true},
      {"abc", "", false, false},
      {"a@c", "a@c", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.text) + " like " + k.pattern + (k.withDiacritics ? " (diacritics)" : ""));
    EXPECT_EQ(c->EqualString_Like(VString(k.text), VString(k.pattern), k.withDiacritics), k.equal);
    EXPECT_EQ(VCollator::LikePattern(*c, VString(k.pattern), k.withDiacritics).Matches(VString(k.text)), k.equal);
    // Without a wildcard in the text, the pattern may also come first.
    if (VString(k.text).FindUniChar(u'@') < 0) {
      EXPECT_EQ(c->EqualString_Like(VString(k.pattern), VString(k.text), k.withDiacritics), k.equal);
    }
  }
  // One prepared pattern serves a whole list: nothing read for one text carries over to the next.
  for (const char* pattern : {"a@", "@e", "stra@e", "@", "e@", "abc"}) {
    for (bool withDiacritics : {false, true}) {
      VCollator::LikePattern prepared(*c, VString(pattern), withDiacritics);
      for (const Case& k : cases) {
        EXPECT_EQ(prepared.Matches(VString(k.text)),
                  c->EqualString_Like(VString(k.text), VString(pattern), withDiacritics))
            << k.text << " like " << pattern;
      }
    }
  }
}

// A name index gives a prepared pattern only the names that can match, and answers for each of them
// what the pattern answers for the name itself.
TEST(VCollator, NameIndexKeepsEveryMatch) {
  auto c = Root();
  auto sv = VRefPtr<VCollator>::Adopt(VCollator::Create("sv"));
  std::vector<VString> names;
  for (const char* name : {"Abc", "abcdef", "ÁBC", "b", "Straße", "strasse", "élan", "elan", "", "a@c", "@",
                           "\xc2\xad" "abc",  // a soft hyphen first: ignorable
                           "\xcc\x81" "abc",  // an accent without its letter first
                           "-", "1abc", "zz", "æble", "aeble", "x y", "Abc"})
    names.push_back(VString(name));
  for (bool withDiacritics : {false, true}) {
    VCollator::NameIndex index(*c, names, withDiacritics);
    EXPECT_EQ(index.GetCount(), names.size());
    for (const char* pattern : {"abc", "ABC", "abc@", "a@", "@c", "@", "", "strasse", "stra@e", "elan", "él@",
                                "\xc2\xad" "abc", "a@c", "ae@", "æ@", "b", "x@y", "-", "q@"}) {
      for (const VCollator* collator : {c.Get(), sv.Get()}) {
        VCollator::LikePattern prepared(*collator, VString(pattern), withDiacritics);
        std::vector<size_t> candidates;
        prepared.Candidates(index, candidates);
        EXPECT_TRUE(std::is_sorted(candidates.begin(), candidates.end())) << pattern;
        std::vector<size_t> found, expected;
        for (size_t i : candidates)
          if (prepared.MatchesAt(index, i)) found.push_back(i);
        for (size_t i = 0; i < names.size(); ++i)
          if (prepared.Matches(names[i])) expected.push_back(i);
        EXPECT_EQ(found, expected) << pattern << (withDiacritics ? " (diacritics)" : "");
      }
    }
    // The index does file: a pattern that begins with a letter is not given every name.
    VCollator::LikePattern abc(*c, VString("abc"), withDiacritics);
    std::vector<size_t> candidates;
    abc.Candidates(index, candidates);
    EXPECT_LT(candidates.size(), names.size());
  }
}

TEST(VCollator, WildcardComparisonOrdersWhatDoesNotMatch) {
  auto c = Root();
  EXPECT_EQ(c->CompareString_Like(VString("abc"), VString("b@"), false), -1);
  EXPECT_EQ(c->CompareString_Like(VString("c"), VString("b@"), false), 1);
  EXPECT_EQ(c->CompareString_Like(VString("b@"), VString("c"), false), -1);
  EXPECT_EQ(c->CompareString_Like(VString("bcd"), VString("b@"), false), 0);
  EXPECT_EQ(c->CompareString_Like(VString("abc"), VString("ABD"), false), -1);
}

TEST(VCollator, LongTextsMatchLikeShortOnes) {
  auto c = Root();
  VString text, pattern;
  for (int i = 0; i < 2000; ++i) text.AppendUTF8("xé");
  text.AppendUTF8("end");
  pattern.AppendUTF8("xe@xe@end");
  EXPECT_TRUE(c->EqualString_Like(text, pattern, false));
  EXPECT_FALSE(c->EqualString_Like(text, pattern, true));
  pattern = VString("@ende");
  EXPECT_FALSE(c->EqualString_Like(text, pattern, false));
}

TEST(VCollator, EachTaskHasItsOwnCurrentCollator) {
  VCollator* byDefault = VCollator::GetCurrent();
  ASSERT_NE(byDefault, nullptr);
  auto swedish = VRefPtr<VCollator>::Adopt(VCollator::Create("sv"));
  VCollator::SetCurrent(swedish.Get());
  EXPECT_EQ(VCollator::GetCurrent(), swedish.Get());
  VCollator* other = nullptr;
  std::thread([&] { other = VCollator::GetCurrent(); }).join();
  EXPECT_NE(other, swedish.Get());
  VCollator::SetCurrent(nullptr);
  EXPECT_NE(VCollator::GetCurrent(), nullptr);
  EXPECT_NE(VCollator::GetCurrent(), swedish.Get());
}

}  // namespace
}  // namespace kelp
