// What method files cannot show of the text commands: the process keeps one compiled pattern and
// reuses it, the epsilon command reaches the language root, and the byte mode of a database whose
// language does not run in Unicode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "core/value/conversions.h"
#include "core/text/uni_to_mac_converter.h"

#include "language/runtime/language_context.h"
#include "language/runtime/mode_interpreted.h"
#include "platform/basalt/vregex_matcher.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_bag.h"
#include "testing/harness/language_harness.h"

namespace {

// Three methods share one harness and one context. The test checks that a second call with the
// same pattern finds the very matcher object kept from the first, and that a new pattern replaces
// it.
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
  // Pointer equality proves the matcher was reused rather than compiled again.
  EXPECT_EQ(harness.GetContext()->GetRegexMatcher(), kept);
  EXPECT_EQ(harness.Var("b"), "true");
  // With start 1, "x+" is first found in "axxb" at position 2.
  EXPECT_EQ(harness.Var("p"), "2");
  ASSERT_EQ(harness.Run("Other"), 0);
  ASSERT_NE(harness.GetContext()->GetRegexMatcher(), nullptr);
  // After the pattern "y", the kept matcher is the one for "y".
  EXPECT_TRUE(harness.GetContext()->GetRegexMatcher()->IsSamePattern(kelp::VString("y")));
}

// One harness runs the method three times. The 0.001 set by the first run must survive the runs
// with 0.5 and -1, which shows that those values are not taken.
TEST(SetComparisonPrecision, OnlyValuesUpToAThousandthAreTaken) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethods(
      "=== Set\n"
      "Set comparison precision($1)\n"));
  // Builds a real parameter whose payload is rewritten before each run.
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

// Runs expression in a byte-mode database and answers its value described; a text must come back
// as a text handle.
struct ByteCase {
  const char* expression;
  const char* expected;
};

// The static counter keeps counting across calls and tests, so each expression gets its own method
// name, Bytes1, Bytes2 and so on. Each method assigns the expression to $0, and no case may raise
// an error.
void ExpectByteResults(VLanguageHarness& harness, const std::vector<ByteCase>& cases) {
  for (const ByteCase& k : cases) {
    static int number = 0;
    std::string name = "Bytes" + std::to_string(++number);
    ASSERT_TRUE(harness.AddMethod(name, std::string("$0:=") + k.expression + "\n")) << k.expression;
    ASSERT_EQ(harness.Run(name), 0) << k.expression;
    EXPECT_EQ(harness.Result(), k.expected) << k.expression;
    EXPECT_EQ(harness.ErrorsText(), "none") << k.expression;
    // An expected value in quotes is a text, and it must come back as a text handle (kCV_Text).
    if (k.expected[0] == '\'') {
      EXPECT_EQ(harness.ResultValue().kind, kCV_Text) << k.expression;
    }
  }
}

TEST(ByteMode, StringCommandsWorkOnTheBytesOfTheRomanScript) {
  // Every case runs in one byte-mode harness. For example, "Part of text" from 5 for 10 answers
  // "ef" because SubstringRange cuts the count to the 2 bytes left.
  VLanguageHarness harness(false);
  ExpectByteResults(harness, {
      {"Part of text(\"abcdef\";5;10)", "'ef'"},
      {"Part of text(\"abcdef\";0;2)", "'ab'"},
      {"Part of text(\"abcdef\";7)", "''"},
      {"Text length(\"abcé\")", "4"},
      {"Code of character(\"é\")", "142"},  // its byte in the Roman script
      {"Code of character(\"\")", "0"},
      {"Character from code(142)", "'é'"},
      {"Character from code(256)", "''"},
      {"Character from code(-1)", "''"},
      {"Insert in text(\"abc\";\"XY\";99)", "'abcXY'"},
      {"Insert in text(\"abc\";\"XY\";0)", "'XYabc'"},
      {"Delete from text(\"abcdef\";2;-1)", "'abcdef'"},
      {"Delete from text(\"abcdef\";5;10)", "'abcd'"},
      {"Overwrite in text(\"abcdef\";\"XYZ\";5)", "'abcdXY'"},
      {"Overwrite in text(\"abcdef\";\"XYZ\";0)", "'abcdef'"},
      {"Find in text(\"b\";\"abcb\";3)", "4"},
      {"Find in text(\"B\";\"abcb\";3;*)", "0"},
      {"Find in text(\"é\";\"Hélène\";3)", "4"},
      {"To upper case(\"abé\")", "'ABE'"},
      {"To upper case(\"abé\";*)", "'ABÉ'"},
      {"To lower case(\"ABÉ\";*)", "'abé'"},
      {"To lower case(\"ABÉ\")", "'abe'"},
      {"Replace in text(\"aXbx\";\"x\";\"-\")", "'a-b-'"},
      {"Replace in text(\"aXbx\";\"x\";\"-\";*)", "'aXb-'"},
      {"Replace in text(\"abc\";\"\";\"-\")", "'abc'"},
      {"Value to text(12)", "'12'"},
      {"Value to text(\"abc\")", "'abc'"},
      // The byte mode reads its parameters and answers an empty text.
      {"Convert text case(\"abc\";0;1)", "''"},
  });
}

TEST(ByteMode, WordsFillATextArray) {
  VLanguageHarness harness(false);
  ASSERT_TRUE(harness.AddMethods(
      "=== Cut\n"
      "Words of text(\"The cat, the été. THE end\";list;*)\n"
      "last:=list{4}\n"));
  // The array starts with 1 element. The command must resize it, and it answers 4 elements whose
  // fourth is "end".
  harness.DefineArray("list", kCV_UnicodeArray, 1);
  ASSERT_EQ(harness.Run("Cut"), 0);
  EXPECT_EQ(harness.ErrorsText(), "none");
  EXPECT_EQ(harness.Var("list"), "array 4");
  EXPECT_EQ(harness.Var("last"), "'end'");
}

TEST(ByteMode, InsertingPastTheSizeOfATextHandleLeavesTheText) {
  VLanguageHarness harness(false);
  ASSERT_TRUE(harness.AddMethods(
      "=== Grow\n"
      "$0:=Text length(Insert in text($1;$2;1))\n"));
  // Builds a text of size 'x' bytes and the text to insert at position 1, runs the method, and
  // answers the length of the result.
  auto run = [&](int size, const char* inserted) {
    ChampVar text, added;
    VStringToCV(kelp::VString(std::string(size_t(size), 'x')), text);
    VStringToCV(kelp::VString(inserted), added);
    EXPECT_EQ(harness.Run("Grow", {text, added}), 0);
    DisposeCV(text);
    DisposeCV(added);
    return harness.Result();
  };
  // 31990 + 9 = 31999 bytes fits, while 31990 + 10 = 32000 leaves the text at 31990. The limit
  // lies between these two sizes.
  EXPECT_EQ(run(31990, "123456789"), "31999");  // inserted
  EXPECT_EQ(run(31990, "1234567890"), "31990");  // one byte too many: unchanged
}

TEST(ByteMode, PositionsCountTheBytesOfADoubleByteScript) {
  // When Q7_SOURCE_DIR is set, Q7_RESOURCES is pointed at its resources folder before the script
  // is switched.
  if (const char* source = std::getenv("Q7_SOURCE_DIR"))
    setenv("Q7_RESOURCES", (std::string(source) + "/resources").c_str(), 1);
  // Switches the application script to Japanese, where a character can take two bytes.
  ASSERT_TRUE(SetApplicationScript(kScriptJapanese));
  {
    // In "aあb", "あ" takes two bytes, so the length is 1 + 2 + 1 = 4 and "b" sits at byte 4.
    VLanguageHarness harness(false);
    ExpectByteResults(harness, {
        {"Text length(\"aあb\")", "4"},
        {"Code of character(\"あb\")", "33440"},  // lead and trail byte 82 A0
        {"Character from code(33440)", "'あ'"},
        {"Character from code(65)", "'A'"},
        {"Find in text(\"b\";\"aあb\")", "4"},
        {"Find in text(\"b\";\"aあb\";2;*)", "4"},
        {"Part of text(\"aあb\";2;2)", "'あ'"},
        {"Replace in text(\"aあb\";\"あ\";\"x\")", "'axb'"},
    });
    // The length variable receives the matched length in bytes.
    ASSERT_TRUE(harness.AddMethod("Matched", "len:=0\np:=Find in text(\"あb\";\"aあb\";1;len)\n"));
    // "あb" starts at byte 2 and covers 2 + 1 = 3 bytes, which is the value len receives.
    ASSERT_EQ(harness.Run("Matched"), 0);
    EXPECT_EQ(harness.Var("p"), "2");
    EXPECT_EQ(harness.Var("len"), "3");
  }
  // Puts the Roman script back, so later tests run with the script they expect.
  SetApplicationScript(kScriptRoman);
}

TEST(BlobToText, TheValueBagSetGivesTheBagAsXML) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethods(
      "=== Bag\n"
      "$0:=BLOB in character set to text($1;\"org.q7project.vvaluebag\")\n"
      "ok:=OK\n"));
  // The bag is written to a memory stream, and those stream bytes become the BLOB parameter.
  auto bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  bag->SetAttribute(kelp::VString("name"), "a<b");
  bag->AddElement(kelp::VString("item"), kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag()).Get());
  kelp::VMemoryStream stream;
  stream.OpenWriting();
  ASSERT_EQ(bag->WriteToStream(&stream), kelp::VE_OK);
  stream.CloseWriting();
  // Wraps raw bytes as a BLOB cell by copying them into a new handle and setting both the size
  // field and the handle field.
  auto blob = [](const void* bytes, size_t size) {
    ChampVar cell;
    BuildEmptyCV(kCV_Blob, 0, cell);
    char** handle = nouvhandle(int64_t(size));
    std::memcpy(*handle, bytes, size);
    CVSet<int32_t>(cell, kCVOff_BlobSize, int32_t(size));
    CVSet<char**>(cell, kCVOff_BlobHandle, handle);
    return cell;
  };
  ChampVar good = blob(stream.GetDataPtr(), stream.GetDataSize());
  ASSERT_EQ(harness.Run("Bag", {good}), 0);
  // The XML escapes "<" in the attribute, and the bag holds a single empty "item" element.
  EXPECT_EQ(harness.Result(), "'<bag name=\"a&lt;b\">\n\t<item/>\n</bag>\n'");
  EXPECT_EQ(harness.Var("ok"), "1");
  EXPECT_EQ(harness.ErrorsText(), "none");
  // Bytes that are no bag: the set is unknown.
  ChampVar bad = blob("VBAX", 4);
  ASSERT_EQ(harness.Run("Bag", {bad}), 0);
  EXPECT_EQ(harness.Var("ok"), "0");
  EXPECT_EQ(harness.ErrorsText(), "-10512@Bag:1");
  // Both cells are disposed only after every run has used them.
  DisposeCV(good);
  DisposeCV(bad);
}

}  // namespace
