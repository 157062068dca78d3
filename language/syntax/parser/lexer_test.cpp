// The lexer and the scanners: a table of lines and the tokens they give, in English mode with object
// notation on and off, then the cursor's own operations.
#include "language/syntax/parser/lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "structure/q7_database.h"
#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "testing/support/core/text/localization_test_host.h"
#include "core/value/champvar.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/parser/parser.h"
#include "testing/support/language/syntax/parser/token_dump_for_tests.h"
#include "language/syntax/tokens/language_constants.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "language/syntax/tokens/token_strings.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_bag.h"

using namespace kelp;

namespace {

// A set, non-empty Q7_SOURCE_DIR names the source root; otherwise it is taken three levels up.
std::string SourceRoot() {
  const char* root = std::getenv("Q7_SOURCE_DIR");
  return (root && *root) ? root : "../../..";
}

FixedLocalizationHost gHost;

// The program's definition in English mode, loaded once for the whole test program.
class EnglishLanguage : public ::testing::Environment {
 public:
  // Runs once before all tests: Q7_RESOURCES is set to the resources folder, the English
  // localization manager is made from it and installed, and a failed language Init stops the
  // setup.
  void SetUp() override {
    VTask::GetCurrent();
    std::string resources = SourceRoot() + "/resources";
    setenv("Q7_RESOURCES", resources.c_str(), 1);
    auto folder = VRefPtr<VFolder>::Adopt(new VFolder(VFilePath(VString(resources + "/"))));
    gHost.fManager = VRefPtr<VQ7LocalizationManager>::Adopt(VQ7LocalizationManager::Create(nullptr, DC_ENGLISH_US, folder.Get()));
    SetQ7LocalizationHost(&gHost);
    ASSERT_TRUE(VLegacyLanguage::sInstance.Init(gHost.fManager.Get(), true));
  }
};
// Registering at namespace scope makes the test program run the setup before any test.
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new EnglishLanguage);

// A parser that shows its tokens; a table named "Customers" exists.
class TestParser : public CParser {
 public:
  TestParser(VQ7Database* database, int32_t overrideObjectSyntax, VLegacyLanguage* language = nullptr)
      : CParser(true, database, false, language, overrideObjectSyntax) {}

  // The text goes in with its length, so control units and hidden runs reach the scanner; the
  // scan's error is kept in fLastError, and the built formula is described token by token,
  // separated by spaces, then disposed.
  std::string Tokens(const std::u16string& text) {
    BGString line;
    line.FromUniBlock(text.data(), int32_t(text.size()));
    fLastError = ScanLine(line);
    calcrec** formula = GetBuilder().Create();
    std::string out;
    for (VQ7TokenIterator it(formula); it.IsValid(); ++it) {
      if (!out.empty()) out += " ";
      out += DescribeToken(*it);
    }
    DisposeFormula(formula);
    return out;
  }
  int32_t fLastError = 0;

 protected:
  // Only the exact name "Customers" counts as a table (1); the cases "[Customers]Name" and
  // "[Nothing]Name" under object notation rely on this.
  int32_t FindName(const VString& name) override { return name == VString("Customers") ? 1 : 0; }
};

struct Case {
  const char16_t* text;
  const char* tokens;
};

void RunCases(TestParser& parser, const std::vector<Case>& cases) {
  // The line goes into the failure message as UTF-8, so the failing case can be found in the
  // table.
  for (const Case& c : cases) EXPECT_EQ(parser.Tokens(c.text), c.tokens) << "line: " << VString(c.text).ToUTF8();
}

TEST(Lexer, LinesWithoutObjectNotation) {
  // No database, and override 2 turns object notation off.
  TestParser parser(nullptr, 2);
  // The table shows the scan going on past bad input: "!20x4!" gives an error token for "!20x" and
  // then the name "4!", and "?12:3x?" gives an error token followed by a time of 0; a February 31
  // passes as a date, while month 13 becomes an error.
  RunCases(parser, {
      // names, assignment and the lone ":"
      {u"a:=b", "var:a := var:b"},
      {u"a: b", "var:a: b"},
      {u"My var := 2", "var:My var := real:2"},
      {u"x<<>y", "var:x op:4 ip:y"},
      {u"<>ipname", "ip:ipname"},
      // every operation
      {u"a+b-c/d*e<f>g=h#i&j|k^l", "var:a op:0 var:b op:1 var:c op:2 var:d op:3 var:e op:4 var:f op:5 var:g op:6 var:h op:7 var:i op:8 var:j op:9 var:k op:10 var:l"},
      {u"a<=b>=c\u00B1d*+e*/f\\g%h^|i~j>>k<<l?+m?-n??o", "var:a op:11 var:b op:12 var:c op:13 var:d op:14 var:e op:15 var:f op:16 var:g op:17 var:h op:18 var:i op:19 var:j op:20 var:k op:21 var:l op:22 var:m op:23 var:n op:24 var:o"},
      {u"a\\\\b", "var:a op:21 var:b"},
      // punctuation and brackets
      {u"f(a;b){}\u00A7", "var:f ( var:a ; var:b ) { } spec1"},
      {u"a[[1]]", "var:a [[ real:1 ]]"},
      {u"$p->", "local:p ptr"},
      // text literals
      {u"\"abc", "str:abc"},
      {u"\"a\\\\qb\"", "str:a\\qb"},
      {u"\"x\\ny\\t\\\"\"", "str:x\ny\t\""},
      {u"\"end\\", "str:end\\"},
      // control characters as the text is written back; other "\\x" texts stay as they are
      {u"\"\\x01\\X1F\\x41\\x2\"", "str:\x01\x1f\\x41\\x2"},
      {u"\"\"", "str:"},
      // dates and times
      {u"!2024-02-31!", "date:31/2/2024"},
      {u"! 2024 - 2 - 3 !", "date:3/2/2024"},
      {u"!0000-00-00!", "date:0/0/0"},
      {u"!2024-13-01!", "err:!2024-13-01!"},
      {u"!20x4!", "err:!20x var:4!"},  // "!" goes on a name
      {u"?12:30:00?", "time:45000"},
      {u"?1:75?", "time:0"},
      {u"?", "time:0"},
      {u"?12:3x?", "err:?12:3x time:0"},
      {u"?123456789012?", "err:?123456789012 time:0"},
      // numbers
      {u"1.5", "real:1.5"},
      {u"1e-5", "real:1e-05"},
      {u".5+5.", "real:0.5 op:0 real:5"},
      {u"0x1F", "hex:1f"},
      {u"0x", "var:0x"},
      {u"1.2.3", "var:1.2.3"},
      {u"1abc", "var:1abc"},
      // parameters and local variables
      {u"$", "param:0"},
      {u"${1}", "param:-1 { real:1 }"},
      {u"$12", "param:12"},
      {u"$1a", "local:1a"},
      {u"$abcdefghijabcdefghijabcdefghijabcdefghij", "local:abcdefghijabcdefghijabcdefghija"},
      // comments
      {u"a:=1 // note", "var:a := real:1 comment: note"},
      {u"`x", "comment:x"},
      {u"// one\u001Btwo", "comment: one/f2 comment:two"},
      {u"//a\u001B", "comment:a/f2"},
      // external references
      {u"\u2018k7;2\u2018", "xconst:7;2"},
      {u"\u2018" u"12;3\u2018", "plugin:12;3"},
      // hidden runs are skipped, even at the end of the line
      {u"a\u0002xyz+b", "var:a op:0 var:b"},
      {u"a\u0004", "var:a"},
      // objects without object notation: one name
      {u"a.b", "var:a.b"},
      // a control character is no operator
      {u"a+\u0007", "var:a op:0 err:\u0007"},
  });
}

// A database whose settings turn object notation on.
VRefPtr<VQ7Database> DatabaseWithObjectNotation(bool on) {
  // The settings bag goes in before the level; in these tests level 23 turns object notation on
  // for the database and 22 leaves it off, as the test below also checks.
  auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  auto settings = VRefPtr<VValueBag>::Adopt(new VValueBag());
  database->SetSettings(settings.Get());
  database->SetParameterTokenizationLevel(on ? 23 : 22);
  return database;
}

TEST(Lexer, LinesWithObjectNotation) {
  auto database = DatabaseWithObjectNotation(true);
  // Override 0 takes object notation from the database.
  TestParser parser(database.Get(), 0);
  // With object notation a single '[' after a name opens a subscript, '.' followed by a name gives
  // a member, and "1.2.3" becomes an error token instead of a name.
  RunCases(parser, {
      {u"a[[1]]", "var:a [[ real:1 ]]"},
      {u"a[b[1]]", "var:a lsub var:b lsub real:1 rsub rsub"},
      {u"1.2.3", "err:1.2.3"},
      {u"a.b", "var:a member:b"},
      {u"$o.x[1]:=2", "local:o member:x lsub real:1 rsub := real:2"},
      {u"$o.x[[1]]", "local:o member:x [[ real:1 ]]"},
      {u"$o->name", "local:o ptr member:name"},
      {u"a.1", "var:a err:. real:1"},
      {u"[Customers]Name", "err:[Customers]Name"},  // the table has no field of that name
      {u"[Nothing]Name", "err:[Nothing] var:Name"},
  });
}

TEST(Lexer, ObjectNotationFollowsTheDatabase) {
  auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  // A database without a settings bag keeps object notation off.
  EXPECT_EQ(TestParser(database.Get(), 0).Tokens(u"a.b"), "var:a.b");  // no settings
  auto settings = VRefPtr<VValueBag>::Adopt(new VValueBag());
  database->SetSettings(settings.Get());
  database->SetParameterTokenizationLevel(23);
  EXPECT_EQ(TestParser(database.Get(), 0).Tokens(u"a.b"), "var:a member:b");
  database->SetParameterTokenizationLevel(22);
  EXPECT_EQ(TestParser(database.Get(), 0).Tokens(u"a.b"), "var:a.b");
  // The "accept_dot_syntax" attribute under "database" and "misc" turns object notation on even at
  // level 22.
  auto databaseSettings = VRefPtr<VValueBag>::Adopt(settings->RetainUniqueElement(VString("database"), true));
  auto misc = VRefPtr<VValueBag>::Adopt(databaseSettings->RetainUniqueElement(VString("misc"), true));
  misc->SetAttribute(VString("accept_dot_syntax"), true);
  EXPECT_EQ(TestParser(database.Get(), 0).Tokens(u"a.b"), "var:a member:b");
  // The parser's own override does not reach its lexer, which follows the database.
  EXPECT_EQ(TestParser(database.Get(), 2).Tokens(u"a.b"), "var:a member:b");
  // Once that attribute is present and false, level 23 alone no longer turns object notation on.
  misc->SetAttribute(VString("accept_dot_syntax"), false);
  database->SetParameterTokenizationLevel(23);
  EXPECT_EQ(TestParser(database.Get(), 1).Tokens(u"a.b"), "var:a.b");
}

TEST(Lexer, BadInputBecomesErrorTokensAndTheScanGoesOn) {
  auto database = DatabaseWithObjectNotation(true);
  TestParser parser(database.Get(), 0);
  std::u16string longName(300, u'n');
  // A 300-unit name is refused: the line starts with an error token and the scan reports
  // kParseErrorNameRefused.
  EXPECT_EQ(parser.Tokens(longName + u"+1").substr(0, 4), "err:");
  EXPECT_EQ(parser.fLastError, kParseErrorNameRefused);
  std::u16string name32(32, u'v');
  // Thirty-two units are refused while 31 pass, so the longest name accepted here is 31 units.
  EXPECT_EQ(parser.Tokens(name32), "err:" + std::string(32, 'v'));
  EXPECT_EQ(parser.Tokens(std::u16string(31, u'v')), "var:" + std::string(31, 'v'));
  // An unpaired surrogate reads as U+FFFD in the token strings.
  EXPECT_EQ(parser.Tokens(u"\"a\xD800z\""), "str:a\xEF\xBF\xBDz");
  // A 600-byte literal: three pieces joined by two "+".
  std::u16string text = u"\"" + std::u16string(600, u'x') + u"\"";
  // The 600 units come out as pieces of 251, 251 and 98 bytes joined by op:0, the "+" of the first
  // table.
  EXPECT_EQ(parser.Tokens(text), "str:" + std::string(251, 'x') + " op:0 str:" + std::string(251, 'x') +
                                     " op:0 str:" + std::string(98, 'x'));
  // Pieces never split a character: 2-byte characters cut at 250 bytes.
  std::u16string accented = u"\"" + std::u16string(200, u'\u00E9') + u"\"";
  std::string tokens = parser.Tokens(accented);
  // Two hundred two-byte characters make 400 bytes; the first piece stops at 250 so as not to
  // split one, and op:0 follows "str:" (4), 250 bytes and a space.
  EXPECT_EQ(tokens.find("op:0"), size_t(4 + 250 + 1));
}

TEST(Lexer, NamedConstantsOfTheShippedFiles) {
  // The constants from the shipped files are registered so "Is longint" scans as an external
  // constant in any letter case; after UnloadConstants the same text is only a name.
  auto list = VRefPtr<VQ7ConstantList>::Adopt(VQ7ConstantList::Create(gHost.fManager.Get(), nullptr, nullptr));
  ASSERT_TRUE(list);
  VQ7ConstantsManager::Get()->Register(list.Get());
  TestParser parser(nullptr, 2);
  EXPECT_EQ(parser.Tokens(u"Type(x)=Is longint"), "var:Type ( var:x ) op:6 xconst:1;9");
  EXPECT_EQ(parser.Tokens(u"is LONGINT"), "xconst:1;9");
  VQ7ConstantsManager::UnloadConstants();
  EXPECT_EQ(parser.Tokens(u"Is longint"), "var:Is longint");
}

TEST(Lexer, DatesAndTimesInTheApplicationsDigits) {
  TestParser parser(nullptr, 2);
  // Zero moves to U+0660 for the first digit set and U+06F0 for the second; one literal may mix
  // both, as the date shows.
  SetScriptAppsParameters(0x0660, 0x06F0);  // Arabic-Indic and extended Arabic-Indic digits
  EXPECT_EQ(parser.Tokens(u"!\u0662\u0660\u0662\u0664-\u0660\u0663-\u06F0\u06F5!"), "date:5/3/2024");
  EXPECT_EQ(parser.Tokens(u"?\u0661\u0662:\u0663\u0660?"), "time:45000");
  // Code points 0 to 9 are never digits of a literal, and ASCII digits are not once the zero moved.
  EXPECT_EQ(parser.Tokens(u"!12!"), "err:!1 var:2!");
  // ASCII '0' with no second set brings back ordinary digits, so "!12!" is a date again.
  SetScriptAppsParameters(u'0', 0);
  EXPECT_EQ(parser.Tokens(u"!12!").substr(0, 5), "date:");
}

TEST(Lexer, WithoutEnglishModeLiteralsGoThroughTheLocaleReaders) {
  // A language object left in its default, non-English state; times, dates and numbers are then
  // read by the locale readers.
  VLegacyLanguage local;  // not English
  TestParser parser(nullptr, 2, &local);
  EXPECT_EQ(parser.Tokens(u"?12:30:00?"), "time:45000");
  EXPECT_EQ(parser.Tokens(u"!2024-02-31!").substr(0, 5), "date:");
  EXPECT_EQ(parser.Tokens(u"1.5"), "real:1.5");  // the C locale's separator
}

// ------------------------------------------------------------------------------------------------
// The cursor

TEST(Lexer, LookaheadSkipsHiddenRunsAndNeverReadsPastTheEnd) {
  BGString line;
  // The line holds 'a', a run "\x01xy" of three units, 'b', then a marker 3 at the very end whose
  // run would need five units but has only one.
  line = u"a\u0001xyb\u0003";
  CLex lex(line, nullptr, 2);
  UniChar c = 0;
  EXPECT_EQ(lex.GetChar(c, 0), 1);
  EXPECT_EQ(c, u'a');
  EXPECT_EQ(lex.GetChar(c, 1), 5);  // over the run "\x01xy"
  EXPECT_EQ(c, u'b');
  EXPECT_EQ(lex.GetChar(c, 2), 0);
  EXPECT_EQ(c, 0);
  // The first NextChar takes 'a'; the second skips the run and takes 'b'.
  EXPECT_TRUE(lex.NextChar(c));
  EXPECT_TRUE(lex.NextChar(c));
  EXPECT_EQ(c, u'b');
  EXPECT_FALSE(lex.NextChar(c));  // the stray run at the end is skipped
  EXPECT_TRUE(lex.AtEnd());
  // Forward at the end only skips the trailing run, leaving the position at the length.
  lex.Forward(3);
  EXPECT_EQ(lex.GetPosition(), line.GetLength());
}

TEST(Lexer, FoldsAndSeparators) {
  BGString line;
  line = u"]]";
  // Object notation is on and no "[[" context is open, so "]]" does not fold and the first ']'
  // comes back.
  CLex on(line, nullptr, 1);
  UniChar c = 0;
  on.NextTokenChar(c);
  EXPECT_EQ(c, u']');  // no "[[" open
  CLex onInIndex(line, nullptr, 1);
  onInIndex.PushContext(CLex::kInCharIndex);
  onInIndex.NextTokenChar(c);
  EXPECT_EQ(c, kLexCharIndexClose);
  CLex off(line, nullptr, 2);
  off.NextTokenChar(c);
  EXPECT_EQ(c, kLexCharIndexClose);

  line = u"x:=";
  CLex lex(line, nullptr, 2);
  // In "x:=" the ':' stands one unit after the position, so its next unit is '=' and it ends a
  // name; without object notation the '[' at 0 would need another '[' after it, but the next unit
  // is ':'.
  EXPECT_TRUE(lex.IsIdentifierSeparator(u':', 1));
  EXPECT_FALSE(lex.IsIdentifierSeparator(u'!', 0));
  EXPECT_FALSE(lex.IsIdentifierSeparator(u'[', 0));
  CLex dot(line, nullptr, 1);
  EXPECT_TRUE(dot.IsIdentifierSeparator(u'[', 0));
}

TEST(Lexer, PlaceAfterTheLastTokens) {
  BGString line;
  // An empty line: only the ring of kinds matters here.
  CLex lex(line, nullptr, 1);
  struct {
    uint8_t previous, last;
    int32_t expected;
  } cases[] = {
      {8, 8, 1},  {8, 6, 1},   {8, 9, 2},  {8, 44, 2}, {8, 2, 0},
      {6, 28, 1}, {34, 28, 1}, {9, 28, 2}, {28, 28, 2}, {2, 28, 0},
  };
  for (const auto& c : cases) {
    // Recording two kinds per case leaves exactly previous and last in the ring, whatever came
    // before; in {8, 9, 2}, for example, the last kind 9 is among those after which '[' opens a
    // subscript.
    lex.RecordKind(c.previous);
    lex.RecordKind(c.last);
    EXPECT_EQ(lex.AcceptTableOrSbscript(), c.expected) << int(c.previous) << "," << int(c.last);
  }
}

}  // namespace
