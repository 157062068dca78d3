/*
 * Tests SplitWords through Words, which turns the offset pairs back into substrings so the cases
 * compare as text.
 */
#include "platform/basalt/vword_breaker.h"

#include <gtest/gtest.h>

#include <string>

namespace kelp {
namespace {

std::vector<std::u16string> Words(std::u16string_view text, std::string_view locale = "") {
  std::vector<std::pair<VIndex, VIndex>> ranges;
  SplitWords(text, locale, ranges);
  std::vector<std::u16string> words;
  for (auto [start, end] : ranges) words.emplace_back(text.substr(size_t(start), size_t(end - start)));
  return words;
}

TEST(WordBreaker, SplitsOnSpacesAndPunctuationAndKeepsNumbers) {
  struct Case {
    std::u16string text;
    std::vector<std::u16string> words;
  } cases[] = {
      {u"", {}},
      {u"  ,;. ", {}},
      {u"Le chat, l'été.", {u"Le", u"chat", u"l'été"}},
      {u"3.5 kg of flour-based dough", {u"3.5", u"kg", u"of", u"flour", u"based", u"dough"}},
      {u"Straße\tÉcole\nnaïve", {u"Straße", u"École", u"naïve"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Words(c.text), c.words);
}

// One thread calls with three locales in a row. "C" maps to the same empty name as "", so the
// third call reuses the iterator opened by the second, while "fr" to "" forces a reopen.
TEST(WordBreaker, LocalesOfTheSameThreadDoNotMix) {
  EXPECT_EQ(Words(u"one two", "fr").size(), 2u);
  EXPECT_EQ(Words(u"one two three", "").size(), 3u);
  EXPECT_EQ(Words(u"one", "C").size(), 1u);
}

}  // namespace
}  // namespace kelp
