// The parser on a fixture language and structure: name resolution in its order, the command enabler,
// the questions asked of a parsed line, SQL lines, the checks of stored lines, plug-in references,
// the first parameter of a call, the formula tokenizer, and the golden files.
#include "language/syntax/parser/parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "structure/q7_database.h"
#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "core/value/formula_utilities.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/parser/command_enabler.h"
#include "language/syntax/parser/syntax_check.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/language_constants.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/token_strings.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/plugin_host.h"
#include "structure/method_list.h"
#include "structure/pseudo_resources.h"
#include "structure/structure.h"
#include "testing/support/core/text/localization_test_host.h"
#include "testing/support/language/syntax/parser/fixture_world_for_tests.h"
#include "testing/support/language/syntax/parser/token_dump_for_tests.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// A parser on the fixture: exposes the protected state the tests read.
class FixtureParser : public CParser {
 public:
  // The fixture's database and language are used by every parser built here; by default the parser
  // includes invisible methods and uses object syntax 2, the same value the golden run uses when
  // "@ dot on" is not in effect.
  explicit FixtureParser(bool includeInvisible = true, int32_t objectSyntax = 2)
      : CParser(includeInvisible, TheWorld().database.Get(), false, &TheWorld().language, objectSyntax) {}
  using CParser::GetBuilder;
};

// Renders the parser's current line as a space-separated list of DescribeToken strings. Create
// builds a fresh line from the builder, so the function disposes of it itself; the parser's own
// state is left untouched and the dump can be taken repeatedly.
std::string Tokens(CParser& parser) {
  calcrec** line = parser.GetBuilder().Create();
  std::string out;
  for (VQ7TokenIterator it(line); it.IsValid(); ++it) out += (out.empty() ? "" : " ") + DescribeToken(*it);
  DisposeFormula(line);
  return out;
}

// Every test here runs with the fixture database as the application database and its constants
// registered; the application database is cleared afterwards for the other tests of the program.
class Parsing : public FixtureDatabaseTest {
 protected:
  // These static switches and the user kind are changed by the enabler test. Resetting them here
  // gives each later test the default plain-user, filtered setup, whichever order the tests run
  // in.
  void TearDown() override {
    FixtureDatabaseTest::TearDown();
    ACommandEnabler::SetFullLists(false);
    ACommandEnabler::SetNoFilteringForDesigners(false);
    SetQ7CurrentUserKind(EQ7UserKind::kPlainUser);
  }

  // A null table means no current table, so bare field names do not resolve. The parser's return
  // code goes to error only when a pointer is given, and the result is always the token dump, even
  // on failure.
  std::string Parse(const std::u16string& text, VStrataTableProxy* table = nullptr, ACommandEnabler* enabler = nullptr,
                    int32_t* error = nullptr) {
    int32_t code = fParser.Parse(table, VString(text), 0, enabler);
    if (error) *error = code;
    return Tokens(fParser);
  }
  FixtureParser fParser;
};

// One row of the name-resolution table: the text to parse, whether it is parsed with Customers as
// the current table, the expected token dump and the expected return code.
struct NameCase {
  const char16_t* text;
  bool withTable;  // parsed for Customers
  const char* tokens;
  int32_t error;
};

// The cases run in resolution order, so a wrong order shows up as a row that resolves to a later
// class. For example, "Pass" with a table gives field 0.4, but without one it falls through to
// command 311.
TEST_F(Parsing, NamesResolveInOrderAndTheFirstClassWins) {
  const std::string longName(32, 'v');
  const std::vector<NameCase> cases = {
      // fields of the current table, before everything else
      {u"Name", true, "field:0.1", 0},
      {u"name", true, "field:0.1", 0},
      {u"Name", false, "var:Name", 0},
      {u"Pass", true, "field:0.4", 0},  // a field and a command: the field
      {u"Pass", false, "cmd:311", 0},
      {u"Main", true, "field:0.5", 0},  // a field and a method: the field
      // bracketed references
      {u"[Customers]", false, "field:1.0", 0},
      {u"[customers]City", false, "field:1.2", 0},
      {u"[Customers:2]Total:1", false, "field:2.1", 0},    // numbers win over names
      {u"[Invoices:9]Total", false, "err:[Invoices:9]Total", 0},  // no table named "Invoices:9"
      {u"[Invoices]Nothing", false, "err:[Invoices]Nothing", 0},
      // subfield paths
      {u"[Customers]Orders'Qty", false, "field:1.3'1", 0},
      {u"Orders'Parts'Weight", true, "field:0.3'2'1", 0},
      {u"[Customers]Orders'Parts", false, "err:[Customers]Orders'Parts", 0},  // ends on a subtable
      {u"[Customers]Orders'Nothing", false, "err:[Customers]Orders'Nothing", 0},
      {u"[Invoices]Total'Qty", false, "err:[Invoices]Total'Qty", 0},  // not a subtable
      // SQL block keywords
      {u"Start SQL", false, "beginSQL", 0},
      {u"stop sql", false, "endSQL", 0},
      // stored token forms
      {u"Anything:C41", false, "cmd:41", 0},
      {u"x:C99999", false, "var:x:C99999", 0},
      {u"x:P12:3", false, "plugin:12;3", 0},
      {u"x:K40:2", false, "xconst:40;2", 0},
      {u"x:K0:3", false, "var:x:K0:3", 0},
      // commands before methods, methods before plug-ins, variables last
      {u"Random", false, "cmd:100", 0},
      {u"Rand@", false, "var:Rand@", 0},  // a name, never a pattern of command names
      {u"main", false, "method:Main", 0},  // the method's own spelling
      {u"Shared_Helper", false, "method:Shared_Helper", 0},
      {u"Private_Helper", false, "var:Private_Helper", 0},
      {u"Method_named_with_32_characters_", false, "err:Method_named_with_32_characters_", 3},
      {u"Plug Draw", false, "plugin:12000;0", 0},
      {u"Plug Fill", false, "plugin:12000;1", 0},
      {u"Plug Named", false, "plugin:Plug Named", 0},
      {u"If", false, "si", 0},
      {u"End case", false, "endcase", 0},
      {u"Deep red", false, "xconst:40;1", 0},
      {u"12.5", false, "real:12.5", 0},
      {u"Name_of_thirty_one_characters__", false, "var:Name_of_thirty_one_characters__", 0},
      {u"Name_of_thirty_two_characters___", false, "err:Name_of_thirty_two_characters___", 3},
  };
  // Every case reuses the one fixture parser, so the tests also check that one Parse leaves no
  // state behind for the next. The UTF-8 text is streamed into both expectations so a failing row
  // names itself.
  for (const NameCase& c : cases) {
    int32_t error = -1;
    EXPECT_EQ(Parse(c.text, c.withTable ? TheWorld().customers : nullptr, nullptr, &error), c.tokens)
        << VString(c.text).ToUTF8();
    EXPECT_EQ(error, c.error) << VString(c.text).ToUTF8();
  }
}

TEST_F(Parsing, NameOptions) {
  // With fully qualified names forced, a field of the current table carries its real table number:
  // "Name" becomes field 1.1 instead of field 0.1.
  fParser.ForceFullyQualified();
  EXPECT_EQ(Parse(u"Name", TheWorld().customers), "field:1.1");
  // In virtual-structure mode, names resolve through the virtual names ([Clients]Full name gives
  // the same field 1.1), and the real names are then refused.
  fParser.SetVirtualStructMode(true);
  EXPECT_EQ(Parse(u"[Clients]Full name", nullptr), "field:1.1");
  EXPECT_EQ(Parse(u"[Customers]Name", nullptr), "err:[Customers]Name");
  fParser.SetVirtualStructMode(false);

  // A parser built with includeInvisible false does not find the hidden method, while the fixture
  // parser, built with the default true, resolves it.
  FixtureParser visibleOnly(false);
  EXPECT_EQ((visibleOnly.Parse(nullptr, VString("Hidden_Job"), 0, nullptr), Tokens(visibleOnly)), "err:Hidden_Job");
  EXPECT_EQ((fParser.Parse(nullptr, VString("Hidden_Job"), 0, nullptr), Tokens(fParser)), "method:Hidden_Job");
  // This stays set on fParser for the rest of the test. That is harmless, because gtest builds a
  // new fixture for each test.
  fParser.SetWebPublishedOnly(true);
  EXPECT_EQ(Parse(u"Local_Only"), "err:Local_Only");
  EXPECT_EQ(Parse(u"Main"), "method:Main");

  // A malformed bracketed name keeps error code 2.
  int32_t error = 0;
  // Only the "err:" prefix is compared, because the error text depends on how the line was cut.
  // The return code, 2, is the part that matters.
  EXPECT_EQ(Parse(u"a[Customers]Name", nullptr, nullptr, &error).substr(0, 4), "err:");
  EXPECT_EQ(error, 2);
  // A name of more than 255 bytes.
  std::u16string longName(300, u'n');
  // At 300 one-byte characters the name is over the 255-byte limit, so it yields code 3, the same
  // code as an over-long method or variable name.
  EXPECT_EQ(Parse(longName, nullptr, nullptr, &error).substr(0, 4), "err:");
  EXPECT_EQ(error, 3);
}

TEST_F(Parsing, TheEnablerRefusesWhatFormulasMayNotCall) {
  ACommandEnabler enabler;
  // "Util@" acts as a pattern and "Main" as an exact name. The cases below show that the pattern
  // accepts Utilities and Util_One, and that Mains, which matches neither, is refused with code 3.
  enabler.SetAllowedMethods({VString("Util@"), VString("Main")});
  std::vector<VString> allowed;
  enabler.GetAllowedMethods(allowed);
  ASSERT_EQ(allowed.size(), 2u);
  EXPECT_EQ(allowed[0].ToUTF8(), "Main");  // exact names first, then patterns
  EXPECT_EQ(allowed[1].ToUTF8(), "Util@");
  // Pins the size of the built-in command list, so any change to that list fails here.
  EXPECT_EQ(ACommandEnabler::GetBuiltInCommands().size(), 69u);

  struct Case {
    const char16_t* text;
    const char* tokens;
    int32_t error;
  };
  // Under an enabler, a refused command still parses but becomes an err token with code 0. Its
  // stored form (:C41) is refused as well, and plug-in commands are refused in every case.
  const std::vector<Case> refused = {
      {u"Letter count(\"ab\")", "cmd:16 ( str:ab )", 0},  // allowed
      {u"Today", "cmd:33", 0},
      {u"Raise alert", "err:Raise alert", 0},            // refused
      {u"Anything:C41", "err:Anything:C41", 0},
      {u"Utilities", "method:Utilities", 0},
      {u"Util_One", "method:Util_One", 0},
      {u"Main", "method:Main", 0},
      {u"Mains", "err:Mains", 3},
      {u"Plug Draw", "err:Plug Draw", 0},  // no plug-in command under an enabler
  };
  for (const Case& c : refused) {
    int32_t error = -1;
    EXPECT_EQ(Parse(c.text, nullptr, &enabler, &error), c.tokens) << VString(c.text).ToUTF8();
    EXPECT_EQ(error, c.error) << VString(c.text).ToUTF8();
  }
  // A refused command's text is cut to 80 bytes.
  std::u16string longName = u"Raise alert";
  for (int i = 0; i < 100; ++i) longName += u"x";
  longName += u":C41";
  EXPECT_EQ(Parse(longName, nullptr, &enabler).size(), 4u + 80u);

  // The full-lists switch, and no filtering for the Administrator and the Designer only.
  ACommandEnabler::SetNoFilteringForDesigners(true);
  EXPECT_EQ(Parse(u"Raise alert", nullptr, &enabler), "err:Raise alert");
  SetQ7CurrentUserKind(EQ7UserKind::kDesigner);
  EXPECT_EQ(Parse(u"Raise alert", nullptr, &enabler), "cmd:41");
  SetQ7CurrentUserKind(EQ7UserKind::kAdministrator);
  EXPECT_TRUE(enabler.IsMethodEnabled(VString("Mains")));
  SetQ7CurrentUserKind(EQ7UserKind::kPlainUser);
  EXPECT_FALSE(enabler.IsMethodEnabled(VString("Mains")));

  // The user is back to plain here, so only the full-lists preference decides. With no settings,
  // command 41 stays disabled; with formula_editor_with_full_lists set to true, both command 41
  // and the otherwise refused method Mains are accepted.
  auto preferences = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  ACommandEnabler::UpdateFromSettings(nullptr);
  EXPECT_FALSE(enabler.IsCmdEnabled(41));
  preferences->SetAttribute(VString("formula_editor_with_full_lists"), true);
  ACommandEnabler::UpdateFromSettings(preferences.Get());
  EXPECT_TRUE(enabler.IsCmdEnabled(41));
  EXPECT_EQ(Parse(u"Mains", nullptr, &enabler), "method:Mains");

  // Without an application database nothing is filtered.
  ACommandEnabler::SetFullLists(false);
  VQ7Database::SetApplicationDatabase(nullptr);
  EXPECT_TRUE(ACommandEnabler::CanBypassCommandEnabler());
  EXPECT_EQ(ACommandEnabler::GetEnabler(), ACommandEnabler::GetEnabler());
}

TEST_F(Parsing, QuestionsAboutTheParsedLine) {
  // A line of blanks produces no tokens. FirstOperKind then reports the end kind, and any position
  // maps to -1.
  Parse(u"   \t ");
  EXPECT_EQ(fParser.CountTokens(), 0);
  EXPECT_EQ(fParser.FirstOperKind(), kToken_End);
  EXPECT_EQ(fParser.GetTokenByPos(0, false), -1);

  Parse(u"a  :=\tb+1");
  BGString rebuilt;
  // The first call keeps the typed spacing. Setting the second flag drops it, giving "a:=b+1".
  fParser.Retokenise(rebuilt, false, false, false, false);
  EXPECT_EQ(rebuilt.ToVString().ToUTF8(), "a  := b+1");  // the tab as a space
  fParser.Retokenise(rebuilt, false, true, false, false);
  EXPECT_EQ(rebuilt.ToVString().ToUTF8(), "a:=b+1");
  // The five tokens are a, :=, b, + and 1. Position 3 is where ":=" starts, just after "a" and its
  // two spaces: with false the lookup gives token 0, the one that ends there, and with true it
  // gives token 1, the one that starts there. Token IDs run from 0 to 4, so ID 5 is null.
  EXPECT_EQ(fParser.CountTokens(), 5);
  EXPECT_EQ(fParser.GetTokenByPos(3, false), 0);
  EXPECT_EQ(fParser.GetTokenByPos(3, true), 1);
  EXPECT_EQ(fParser.GetTokenByID(1)->GetStart(), 3);
  EXPECT_EQ(fParser.GetTokenByID(1)->GetEnd(), 5);
  EXPECT_EQ(fParser.GetTokenByID(5), nullptr);

  // Line breaks mark the tokens and rebuild the line; repeats are counted.
  EXPECT_EQ(fParser.SetLineBreaks({1, 1, 9, 1, 3}), 2);
  EXPECT_EQ(Tokens(fParser), "var:a :=/f2 var:b op:0/f2 real:1");

  VString swapped("unchanged");
  // The two sides of the assignment are exchanged and the trailing comment is kept. When the left
  // side is empty, as in ":=b", the output string is left as it was.
  Parse(u"a:=b+1 // note");
  fParser.SwapAssignment(swapped);
  EXPECT_EQ(swapped.ToUTF8(), "b+1:=a // note");
  swapped = VString("unchanged");
  Parse(u":=b");
  fParser.SwapAssignment(swapped);
  EXPECT_EQ(swapped.ToUTF8(), "unchanged");

  struct Level {
    const char16_t* text;
    int32_t self, next;
    bool expand;
  };
  // LevelChange(1) is the indent change for the line itself and LevelChange(0) the change for the
  // lines after it. For example, "Case of" stays at its own level and opens two levels, which "End
  // case" closes again with -2.
  for (const Level& l : std::vector<Level>{{u"If (a)", 0, 1, true},
                                           {u"Else", -1, 1, true},
                                           {u"End if", -1, 0, false},
                                           {u"Case of", 0, 2, true},
                                           {u"End case", -2, 0, false},
                                           {u"Start SQL", 0, 1, true},
                                           {u"a:=1", 0, 0, false}}) {
    Parse(l.text);
    EXPECT_EQ(fParser.LevelChange(1), l.self) << VString(l.text).ToUTF8();
    EXPECT_EQ(fParser.LevelChange(0), l.next) << VString(l.text).ToUTF8();
    EXPECT_EQ(fParser.CanExpand(), l.expand) << VString(l.text).ToUTF8();
  }
}

// Each index selects a message from the parser message group, and an index of 0 means the line
// must pass without an error.
TEST_F(Parsing, LineErrorsAndPrototypes) {
  struct Case {
    const char16_t* text;
    int index;  // of group 872; 0 for none
  };
  for (const Case& c : std::vector<Case>{{u"a:=(b", 4},
                                         {u"a:=b)", 3},
                                         {u")(", 3},
                                         {u"a:={b", 2},
                                         {u"a:=b}", 1},
                                         {u"a[[1", 6},
                                         {u"a]]", 5},
                                         {u"End if", 0},
                                         {u"End if(a)", 11},
                                         {u"x:=1+If", 12},
                                         {u"x:=!2024-13-01!", 8},
                                         {u"Letter count(\"a\")", 0}}) {
    Parse(c.text);
    VString message, expected;
    bool isPrototype = true;
    // The expected message is looked up only for failing lines. For the others it stays empty,
    // which is also what the parser must leave in message.
    if (c.index) LocalizeQ7String(kParserMessageGroup, c.index, expected);
    // isPrototype starts as true so that the expectation below proves CheckLineError clears it,
    // even on lines that pass.
    EXPECT_EQ(fParser.CheckLineError(message, 0, isPrototype, false), c.index != 0) << VString(c.text).ToUTF8();
    EXPECT_EQ(message.ToUTF8(), expected.ToUTF8()) << VString(c.text).ToUTF8();
    EXPECT_FALSE(isPrototype);
    if (c.index) {
      EXPECT_EQ(message.ToUTF8().find("STR#"), std::string::npos) << "group 872 is shipped";
    }
  }
  VString shipped;
  CParser::GetCommandDescription(16, shipped);
  EXPECT_EQ(shipped.ToUTF8(), "Answers the number of characters of a text.");

  // Prototype help and descriptions come from the application's strings: the fixture's here.
  FixedLocalizationHost host;
  host.fManager = ManagerFor(GoldenFolder() + "/resources");
  IQ7LocalizationHost* previous = GetQ7LocalizationHost();
  SetQ7LocalizationHost(&host);
  Parse(u"Clip text(\"abc\"; 3)");
  VString message;
  bool isPrototype = false;
  // Position 12 lies inside the argument list of Clip text, so the "error" reported there is the
  // command's prototype and the flag is set.
  EXPECT_TRUE(fParser.CheckLineError(message, 12, isPrototype, true));
  EXPECT_TRUE(isPrototype);
  EXPECT_EQ(message.ToUTF8(), "Clip text(text; start {; count}) : Text");
  // Without a position no prototype is reported. The flag still reads true after the call.
  EXPECT_FALSE(fParser.CheckLineError(message, 0, isPrototype, true));  // no position: no prototype
  EXPECT_TRUE(isPrototype);

  // When the last argument is true, the prototype is prefixed with the command number in
  // parentheses.
  CParser::GetCommandProto(&TheWorld().language, 12, message, true);
  EXPECT_EQ(message.ToUTF8(), "(12) Clip text(text; start {; count}) : Text");
  CParser::GetCommandDescription(12, message);
  EXPECT_EQ(message.ToUTF8(), "The part of a text from a start, of a count of characters.");
  SetQ7LocalizationHost(previous);
}

TEST_F(Parsing, ValidIdentifiers) {
  // Identifiers may hold inner spaces and accented letters. They may not be empty, start with a
  // blank, or contain operators, brackets, separators or an assignment. The free function gives
  // the same answer as the member.
  for (const char16_t* good : {u"abc", u"My var", u"x1", u"\u00E9t\u00E9"}) EXPECT_TRUE(fParser.ValidIdentifier(VString(good)));
  for (const char16_t* bad : {u"", u"1+2", u"(a", u"a;b", u"a:=b", u" a", u"->a", u"a(b"})
    EXPECT_FALSE(fParser.ValidIdentifier(VString(bad))) << VString(bad).ToUTF8();
  EXPECT_TRUE(ValidIdentifier(VString("abc")));
}

TEST_F(Parsing, LinesOfASQLBlock) {
  // Lines inside a SQL block become raw sql tokens, and a Stop SQL line, even with leading blanks,
  // ends the block. A 600-byte statement is split into pieces of 251, 251 and 98 bytes (251 + 251
  // + 98 = 600).
  CSQLParser sql(true, TheWorld().database.Get(), false, &TheWorld().language, 2);
  sql.Parse(nullptr, VString("SELECT * FROM Customers INTO :x"), 0, nullptr);
  EXPECT_EQ(Tokens(sql), "sql:SELECT * FROM Customers INTO :x");
  sql.Parse(nullptr, VString("  Stop SQL"), 0, nullptr);
  EXPECT_EQ(Tokens(sql), "endSQL");
  std::string longStatement(600, 's');
  sql.Parse(nullptr, VString(longStatement), 0, nullptr);
  EXPECT_EQ(Tokens(sql), "sql:" + std::string(251, 's') + " sql:" + std::string(251, 's') + " sql:" + std::string(98, 's'));
}

// ------------------------------------------------------------------------------------------------
// Stored lines

calcrec** LineOf(const std::vector<champoper>& tokens) {
  // Builds a stored line straight from raw tokens, so the checks below see bytes the parser would
  // never produce. The caller must dispose of the result.
  VQ7FormulaBuilder builder;
  for (const champoper& token : tokens) builder.Put(token);
  return builder.Create();
}

// The token is zeroed first, so every payload byte not set afterwards is 0 and the stored lines
// are deterministic.
champoper Token(uint8_t kind) {
  champoper token;
  std::memset(&token, 0, sizeof token);
  token.kind = kind;
  return token;
}

// The path count is written before the path. Each path entry is a 16-bit value placed at a 2-byte
// step after kTokenOff_FieldPath, so path {2, 1} fills the first two slots.
champoper FieldToken(int16_t table, int16_t field, std::vector<int16_t> path = {}) {
  champoper token = Token(kToken_Field);
  TokenSet<int16_t>(token, kTokenOff_FieldNumber, field);
  TokenSet<int16_t>(token, kTokenOff_FieldTable, table);
  TokenSet<int16_t>(token, kTokenOff_FieldPathCount, int16_t(path.size()));
  for (size_t i = 0; i < path.size(); ++i) TokenSet<int16_t>(token, kTokenOff_FieldPath + int(2 * i), path[i]);
  return token;
}

// Every line is checked with Customers as the given table, which is how a table number of 0 in a
// field token resolves. The last three cases use command 2000, operation code 30 and parameter -2,
// and each is refused with its own code.
TEST_F(Parsing, CheckOfStoredLines) {
  VQ7Database* database = TheWorld().database.Get();
  struct Case {
    std::vector<champoper> tokens;
    int32_t code;
  };
  champoper command = Token(kToken_Command);
  TokenSet<int16_t>(command, 2, 2000);
  champoper operation = Token(kToken_Operation);
  operation.payload[0] = 30;
  champoper parameter = Token(kToken_Parameter);
  TokenSet<int16_t>(parameter, 2, -2);
  const std::vector<Case> cases = {
      {{FieldToken(1, 2), Token(kToken_Assign), FieldToken(2, 1)}, 0},
      {{FieldToken(0, 4)}, 0},                       // checked in the given table
      {{FieldToken(9, 1)}, kCheckBadField},          // no table 9
      {{FieldToken(2, 3)}, kCheckBadField},          // no field 3
      {{FieldToken(1, 3, {2, 1})}, 0},
      {{FieldToken(1, 3, {3, 1})}, kCheckBadField},  // Item is no subtable
      {{FieldToken(1, 1, {1})}, kCheckBadField},     // Name is no subtable
      {{FieldToken(1, 3, {9, 9, 9, 9, 9, 9}), command}, 0},  // six levels: the line is accepted
      {{command}, kCheckBadCommand},
      {{operation}, kCheckBadOperation},
      {{parameter}, kCheckBadParameter},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    calcrec** line = LineOf(cases[i].tokens);
    EXPECT_EQ(checkoneline(database, TheWorld().customers, line, nullptr, 1), cases[i].code) << "case " << i;
    DisposeFormula(line);
  }
  // Damaged bytes: a kind above 50 and a constant of an unknown value type.
  champoper constant = Token(kToken_Constant);
  constant.payload[0] = kTokenConst_Longint;
  calcrec** line = LineOf({constant});
  // Byte 2 is overwritten to give the constant a value type the checker does not know.
  GetTokenBytes(line)[2] = 7;
  EXPECT_EQ(checkoneline(database, nullptr, line, nullptr, 1), kCheckBadConstant);
  // The constant is still damaged at this point, yet the result is kCheckBadKind, so the kind is
  // checked before the constant's value type.
  GetTokenBytes(line)[0] = 51;
  EXPECT_EQ(checkoneline(database, nullptr, line, nullptr, 1), kCheckBadKind);
  DisposeFormula(line);

  // A deleted field.
  line = LineOf({FieldToken(5, 2)});
  EXPECT_EQ(checkoneline(database, nullptr, line, nullptr, 1), kCheckBadField);
  DisposeFormula(line);
  line = LineOf({FieldToken(5, 3)});
  EXPECT_EQ(checkoneline(database, nullptr, line, nullptr, 1), 0);
  DisposeFormula(line);
}

TEST_F(Parsing, CheckOfAMethodCollectsNamesInObjectNotation) {
  // Each line gets its own parser, and the three lines are stored as method resource 3, which
  // checkonemethod then reads back from the database.
  auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::Create());
  for (const char16_t* text : {u"$obj.name:=1", u"<>a[1]:=$obj.name", u"x:=[Invoices]Total"}) {
    FixtureParser parser(true, 2);
    parser.Parse(nullptr, VString(text), 0, nullptr);
    ASSERT_TRUE(tokens->AddLine(parser.GetBuilder().Create()));
  }
  VQ7Database* database = TheWorld().database.Get();
  ASSERT_EQ(tokens->WriteResource(database, 3), 0);
  BadNameMap names;
  EXPECT_EQ(checkonemethod(database, nullptr, 3, 0, &names), 0);
  // Only the first two lines put names into the map, each keyed by its text and mapped to its
  // 1-based line number. The [Invoices]Total line adds nothing. The size is checked first because
  // operator[] would insert any missing key.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[VString("$obj.name")], 1);
  EXPECT_EQ(names[VString("<>a[1]")], 2);
  EXPECT_EQ(checkonemethod(database, nullptr, 99, 0, &names), kCheckNoMethod);
  // The test removes the resource it wrote so that later tests find no method 3.
  database->GetResourceManager()->GetCurFile()->RemoveResource(kMethodTokensListResType, 3);
}

TEST_F(Parsing, PluginReferences) {
  const VQ7PluginList* plugins = TheWorld().plugins.Get();
  unsigned char out[32];
  // The token is length-prefixed: out[0] holds the byte count that follows, and the result maps
  // back to command index 2, whose name is Plug Fill.
  calcexterntoken(out, 2, plugins);  // Plug Fill of plug-in 12000
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(FindPluginCommandByTokenString(out, plugins), 2);
  VString name;
  calcexternname(name, out, plugins);
  EXPECT_EQ(name.ToUTF8(), "Plug Fill");
  // Command 3's plug-in is referenced by name, so the token's bytes are the length-prefixed name
  // itself.
  calcexterntoken(out, 3, plugins);  // plug-in 7: by name
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1), out[0]), "Plug Named");
  EXPECT_EQ(FindPluginCommandByTokenString(out, plugins), 3);

  // A reference whose plug-in is not loaded survives as the external-reference literal.
  unsigned char missing[6];
  // The reference to an unloaded plug-in resolves to no command. Its display name, in quote marks,
  // still parses back to the same plugin token, so the line survives a round trip.
  EXPECT_FALSE(calctoeknextname(missing, VString("13000;4")));
  EXPECT_EQ(FindPluginCommandByTokenString(missing, plugins), 0);
  calcexternname(name, missing, plugins);
  EXPECT_EQ(name, VString(u"\u201813000;4\u2018"));
  EXPECT_EQ(Parse(std::u16string(name.View())), "plugin:13000;4");
  // An index past the plug-in's commands.
  unsigned char beyond[6];
  // Plug-in 12000 has two commands (indices 0 and 1), so index 2 resolves to nothing.
  calctoeknextname(beyond, VString("12000;2"));
  EXPECT_EQ(FindPluginCommandByTokenString(beyond, plugins), 0);
  EXPECT_TRUE(calctoeknextname(beyond, VString("k40;2")));

  // The application's list is empty: no plug-in command resolves there.
  EXPECT_EQ(FindPluginCommandByName(VString("Plug Draw")), 0);
  EXPECT_EQ(GetPluginCommandCount(), 0);
}

TEST_F(Parsing, FirstParameterOfTheFirstCall) {
  // The first argument of the first call is cut at the ';' or at the matching ')', or at the end
  // of the line if the call is not closed. An empty argument list, or a line with no call, gives
  // null.
  auto extract = [this](const char16_t* text) {
    Parse(text);
    calcrec** line = fParser.GetBuilder().Create();
    calcrec** first = ExtractFirstFunctionCallParameterFormula(line, 0);
    std::string out = "null";
    if (first) {
      out.clear();
      for (VQ7TokenIterator it(first); it.IsValid(); ++it) out += (out.empty() ? "" : " ") + DescribeToken(*it);
    }
    DisposeFormula(first);
    DisposeFormula(line);
    return out;
  };
  EXPECT_EQ(extract(u"x:=Pass(a+b; 2)"), "var:a op:0 var:b");
  EXPECT_EQ(extract(u"x:=Pass((a); 2)"), "( var:a )");
  EXPECT_EQ(extract(u"x:=Pass(a"), "var:a");
  EXPECT_EQ(extract(u"x:=Pass()"), "null");
  EXPECT_EQ(extract(u"x:=1"), "null");
}

TEST_F(Parsing, FormulasAreTokenizedByTheParser) {
  // The previous tokenizer is saved and restored at the end, so the rest of the program keeps the
  // one it had. In between, the parser serves wTokenize.
  FormulaTokenizerProc previous = SetFormulaTokenizer(nullptr);
  InstallParserAsFormulaTokenizer();
  // wTokenize uses the program's language: names that are no command of it stay names.
  auto run = [](const char* text, bool webOnly) {
    calcrec** line = wTokenize(TheWorld().customers, VString(text), TheWorld().database.Get(), webOnly, false);
    std::string out;
    for (VQ7TokenIterator it(line); it.IsValid(); ++it) out += (out.empty() ? "" : " ") + DescribeToken(*it);
    DisposeFormula(line);
    return out;
  };
  // City resolves as field 0.2 of Customers. With webOnly set, the method that is not
  // web-published becomes an err token, as SetWebPublishedOnly does on a parser.
  EXPECT_EQ(run("City+Local_Only", false), "field:0.2 op:0 method:Local_Only");
  EXPECT_EQ(run("City+Local_Only", true), "field:0.2 op:0 err:Local_Only");
  SetFormulaTokenizer(previous);
}

// ------------------------------------------------------------------------------------------------
// Golden files: golden/lines.txt holds method lines (with "@" lines setting options: "@ dot on",
// "@ dot off", "@ table Customers", "@ table none", "@ sql on", "@ sql off"); golden/tokens.txt the
// token dump of each. Set Q7_UPDATE_GOLDEN=1 to rewrite tokens.txt after a deliberate change.


std::string RunGolden(const std::string& input) {
  // The "@" lines are copied into the output so that the dump records every change of options.
  // Empty lines and "#" lines are dropped without a trace. Every "@" line reapplies the current
  // object-notation setting.
  std::istringstream in(input);
  std::string line, out;
  bool dot = false, sql = false;
  VStrataTableProxy* table = nullptr;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '@') {
      out += line + "\n";
      if (line == "@ dot on") dot = true;
      if (line == "@ dot off") dot = false;
      SetObjectNotation(dot);
      if (line == "@ sql on") sql = true;
      if (line == "@ sql off") sql = false;
      // FindTableNoByName returns 0 for a name that is no table, such as "none", and that resets
      // the current table to null.
      if (line.rfind("@ table ", 0) == 0) {
        kelp::sWORD number = FindTableNoByName(VString(line.substr(8)));
        table = number ? GetCritHandle(number) : nullptr;
      }
      continue;
    }
    VString text;
    text.FromUTF8(line);
    // A fresh parser for each line keeps the result of one line from depending on the lines before
    // it. A dot setting of on maps to object syntax 1 and off maps to 2.
    std::unique_ptr<CParser> parser;
    if (sql) {
      parser = std::make_unique<CSQLParser>(true, TheWorld().database.Get(), false, &TheWorld().language, dot ? 1 : 2);
    } else {
      parser = std::make_unique<CParser>(true, TheWorld().database.Get(), false, &TheWorld().language, dot ? 1 : 2);
    }
    int32_t error = parser->Parse(table, text, 0, nullptr);
    out += "> " + line + "\n  " + Tokens(*parser) + "\n";
    // A code of 0 adds no line, so only failing lines carry an error entry in the dump.
    if (error) out += "  error " + std::to_string(error) + "\n";
  }
  return out;
}


TEST_F(Parsing, GoldenFiles) {
  std::string input = ReadFile(GoldenFolder() + "/lines.txt");
  // An empty input stops the test, instead of comparing an empty dump against the golden file.
  ASSERT_FALSE(input.empty());
  // This matches RunGolden's starting state, where dot is off, so the first lines are parsed the
  // same way whatever earlier tests left set.
  SetObjectNotation(false);
  std::string actual = RunGolden(input);
  TheWorld().database->SetSettings(nullptr);
  ExpectGolden(actual, "tokens.txt");
}

}  // namespace
