// What method files cannot show of the text commands: the process keeps one compiled pattern and
// reuses it, and the epsilon command reaches the language root.
#include <gtest/gtest.h>

#include "language/harness/language_harness.h"
#include "language/runtime/language_context.h"
#include "language/runtime/mode_interpreted.h"
#include "platform/basalt/vregex_matcher.h"

namespace {

TEST(MatchPattern, TheSamePatternIsCompiledOnce) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethods(
      "=== First\n"
      "a:=Match pattern(\"x+\";\"xx\")\n"
      "=== Second\n"
      "b:=Match pattern(\"x+\";\"axxb\";1;p;l)\n"
      "=== Other\n"
      "c:=Match pattern(\"y\";\"y\")\n"));
  ASSERT_EQ(harness.Run("First"), 0);
  kelp::VRegexMatcher* kept = harness.GetContext()->GetRegexMatcher();
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(harness.Run("Second"), 0);
  EXPECT_EQ(harness.GetContext()->GetRegexMatcher(), kept);
  EXPECT_EQ(harness.Var("b"), "true");
  EXPECT_EQ(harness.Var("p"), "2");
  ASSERT_EQ(harness.Run("Other"), 0);
  ASSERT_NE(harness.GetContext()->GetRegexMatcher(), nullptr);
  EXPECT_TRUE(harness.GetContext()->GetRegexMatcher()->IsSamePattern(kelp::VString("y")));
}

TEST(SetComparisonPrecision, OnlyValuesUpToAThousandthAreTaken) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethods(
      "=== Set\n"
      "Set comparison precision($1)\n"));
  ChampVar value;
  BuildEmptyCV(kCV_Real, 0, value);
  CVSet<double>(value, kCVOff_Payload, 0.001);
  ASSERT_EQ(harness.Run("Set", {value}), 0);
  EXPECT_DOUBLE_EQ(harness.GetRoot()->GetEpsilon(), 0.001);
  CVSet<double>(value, kCVOff_Payload, 0.5);
  ASSERT_EQ(harness.Run("Set", {value}), 0);
  EXPECT_DOUBLE_EQ(harness.GetRoot()->GetEpsilon(), 0.001);
  CVSet<double>(value, kCVOff_Payload, -1);
  ASSERT_EQ(harness.Run("Set", {value}), 0);
  EXPECT_DOUBLE_EQ(harness.GetRoot()->GetEpsilon(), 0.001);
}

}  // namespace
