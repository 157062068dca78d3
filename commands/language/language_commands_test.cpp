// Declarations and arrays of texts follow the language's Unicode setting: Unicode texts in a
// Unicode language, texts and fixed-length strings in a byte language.
#include <gtest/gtest.h>

#include <string>

#include "testing/harness/language_harness.h"

namespace {

std::string KindsIn(bool unicode) {
  VLanguageHarness harness(unicode);
  EXPECT_TRUE(harness.AddMethods(
      "=== Kinds\n"
      "Declare text(t)\n"
      "Declare fixed string(12; s)\n"
      "Declare longint(l)\n"
      "Make text array(at; 2)\n"
      "Make string array(12; as; 2)\n"
      "k:=Value to text(Kind of value(t))+\" \"+Value to text(Kind of value(s))+\" \"+Value to text(Kind of value(l))"
      "+\" \"+Value to text(Type of value or field(at))+\" \"+Value to text(Type of value or field(as))\n"
      "s:=\"abcdefghijklmnop\"\n"));
  EXPECT_EQ(harness.Run("Kinds", {}), 0);
  EXPECT_EQ(harness.ErrorsText(), "none");
  return harness.Var("k") + " " + harness.Var("s");
}

TEST(LanguageCommands, TextDeclarationsFollowTheUnicodeSetting) {
  // Type numbers show Unicode texts as texts: the fixed string, and its declared length, tell the
  // two apart.
  EXPECT_EQ(KindsIn(true), "'2 2 9 18 18' 'abcdefghijklmnop'");
  EXPECT_EQ(KindsIn(false), "'2 24 9 18 21' 'abcdefghijkl'");
}

}  // namespace
