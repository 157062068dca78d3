// The code editor's language support driven as the editor drives it, on documents held in memory:
// colouring and line kinds, statements continued over lines, SQL blocks, canonical text on Enter,
// block structure and folding, preferences and class styles, and input no editor should send.
#include "language/syntax/editor/legacy_language_syntax.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "components/codeeditor/code_editor_document.h"
#include "core/value/value_text_forms.h"
#include "design/compiler/compiler_error_list.h"
#include "design/explorer/comments.h"
#include "language/syntax/editor/editor_services.h"
#include "language/runtime/code_descriptor.h"
#include "language/syntax/editor/break_manager.h"
#include "language/syntax/editor/code_editor_tip_info.h"
#include "language/syntax/editor/completion_symbols.h"
#include "language/syntax/parser/tip_info.h"
#include "language/syntax/tokens/method_tokens.h"
#include "core/text/vendor_domain.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "core/value/champvar.h"
#include <cstring>
#include "platform/basalt/vstream.h"
#include "structure/field_attributes.h"
#include "structure/pseudo_resources.h"
#include "structure/security_manager.h"
#include "engine/strata_base.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vpreferences.h"
#include "testing/support/language/syntax/parser/fixture_world_for_tests.h"

using kelp::UniChar;
using kelp::VPreferences;
using kelp::VValueBag;

namespace {

// One character per character of the line: its class, 0-9 as digits, 10 to 16 as "a" to "g", 50 to
// 56 as "A" to "G".
std::string Classes(const VCodeEditorDocument& doc, int32_t line) {
  std::string out;
  // Class 12 gives "c" (below 50, so 'a' plus 2) and class 53 gives "D" ('A' plus 3). The string
  // has one character per style entry.
  for (uint8_t c : doc.GetLine(line)->styles) out += c < 10 ? char('0' + c) : c < 50 ? char('a' + c - 10) : char('A' + c - 50);
  return out;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

std::string Text(const VString& s) { return s.ToUTF8(); }

// The localized text of a message key, in the same form the line messages hold it.
VString Message(const char* key) {
  VString text;
  LocalizeQ7String(VString(key), text);
  return text;
}

class EditorSupport : public FixtureDatabaseTest {
 protected:
  // The language tables are loaded once for the suite, and every test below parses against them.
  static void SetUpTestSuite() { ASSERT_TRUE(LoadFixtureLanguage(VLegacyLanguage::sInstance)); }

  void SetUp() override {
    FixtureDatabaseTest::SetUp();
    const char* root = std::getenv("Q7_SOURCE_DIR");
    // Resources come from Q7_SOURCE_DIR when it is set and non-empty. Otherwise they come from a
    // folder three levels up, relative to the working directory.
    fHost.UseFolder(kelp::VFilePath(VString(std::string(root && *root ? root : "../../..") + "/resources/")));
    // The previous localization host is kept so TearDown can put it back.
    fPreviousHost = GetQ7LocalizationHost();
    SetQ7LocalizationHost(&fHost);
    CLanguageSyntaxComponent::RegisterComponent();
    // The component is retained and given to fSyntax so that Init can obtain the SQL syntax
    // object. TearDown takes it away from fSyntax before releasing it.
    fComponent = dynamic_cast<CLanguageSyntaxComponent*>(
        kelp::VComponentManager::RetainComponent(CLanguageSyntaxComponent::kComponentType));
    ASSERT_NE(fComponent, nullptr);
    fSyntax.SetLanguageSyntaxComponent(fComponent);
  }
  void TearDown() override {
    fSyntax.SetLanguageSyntaxComponent(nullptr);
    if (fComponent) fComponent->Release();
    SetQ7LocalizationHost(fPreviousHost);
    FixtureDatabaseTest::TearDown();
  }

  // A document of the lines on the fixture database, initialised and with every line set in order.
  std::unique_ptr<VCodeEditorDocument> Open(const std::vector<std::u16string>& lines, bool storedForm = false) {
    VString text;
    for (size_t i = 0; i < lines.size(); ++i) {
      // Lines are joined with carriage returns (13), the same separator the other tests write as
      // "\r" in their texts.
      if (i) text.AppendUniChar(13);
      text.AppendString(VString(lines[i]));
    }
    auto doc = std::make_unique<VCodeEditorDocument>(text);
    // The parameters carry the fixture database but neither a code descriptor nor a table.
    auto params = VRefPtr<VLegacyLanguageSyntaxParams>::Adopt(
        new VLegacyLanguageSyntaxParams(nullptr, TheWorld().database.Get(), nullptr));
    params->SetStoredForm(storedForm);
    doc->SetSyntaxParams(params.Get());
    fSyntax.Init(doc.get());
    // Lines are set from the first down, so the later lines of a continued statement are set after
    // the line that starts it.
    for (int32_t i = 0; i < doc->GetLineCount(); ++i) fSyntax.SetLine(doc.get(), i, false);
    return doc;
  }

  FixedLocalizationHost fHost;
  IQ7LocalizationHost* fPreviousHost = nullptr;
  CLanguageSyntaxComponent* fComponent = nullptr;
  VLegacyLanguageSyntax fSyntax;
};

// ------------------------------------------------------------------------------------------------
// Colouring

TEST_F(EditorSupport, ColoursEachTokenAndRecordsTheLineKind) {
  struct Case {
    const char16_t* line;
    std::string classes;
    int32_t kind;
    bool foldStart;
  };
  // Each case gives the expected class string, line kind and fold-start mark. Worked: "If ($a=1)"
  // gives "66" for If, "0" for the space, "0" for "(", "aa" for $a, then "000" for "=1)", nine
  // classes for nine characters.
  const std::vector<Case> cases = {
      {u"$a:=Letter count(\"xy\")  // note", "aa00" + Repeat('5', 12) + "000000" + "00" + Repeat('9', 7), 26, false},
      {u"If ($a=1)", "66" + std::string("0") + "0aa00" + "0", 16, true},
      {u"While (<>ip>0)", "66666" + std::string("0") + "0cccc" + "000", 14, true},
      {u"Else", "6666", 17, true},
      {u"End if", "666666", 18, false},
      {u": ($1=\"é\")", "6" + std::string("0") + "0bb0" + "000" + "0", 20, true},
      {u"Main", "4444", 11, false},
      {u"[Customers]Name:=\"Zoë\"", Repeat('1', 15) + "00" + "00000", 3, false},
      {u"vCount:=0", Repeat('3', 6) + "000", 9, false},
      {u"", "", 8, false},
      {u"   ", "000", 8, false},
      // A keyword out of place keeps its class: the line's message tells what is wrong.
      {u"x:=1+If", "3000" + std::string("0") + "66", 9, false},
  };
  for (const Case& c : cases) {
    // Each case opens its own document, so no kind or mark carries over from the previous case.
    auto doc = Open({c.line});
    SCOPED_TRACE(VString(c.line).ToUTF8());
    EXPECT_EQ(Classes(*doc, 0), c.classes);
    EXPECT_EQ(doc->GetLineKind(0), c.kind);
    EXPECT_EQ(doc->GetLine(0)->foldStart, c.foldStart);
    // Parsed must be set by Open's SetLine even on the empty and blank lines.
    EXPECT_TRUE(doc->GetLine(0)->parsed);
  }
}

TEST_F(EditorSupport, MemberDotIsPlainText) {
  // Notation is on only while Open sets the lines, so the colours checked were computed with it
  // on. "ffffff" is class 15 over "length", "gggg" is class 16 over "push", and the dot itself
  // stays class 0.
  SetObjectNotation(true);
  auto doc = Open({u"$n:=$o.length", u"$o.push(1)"});
  SetObjectNotation(false);
  EXPECT_EQ(Classes(*doc, 0), "aa00aa0ffffff");
  EXPECT_EQ(Classes(*doc, 1), "aa0gggg000");
}

TEST_F(EditorSupport, StatementContinuedOverLines) {
  // The backslash ends each of the first two physical lines, so the first three lines form one
  // statement. The first line takes the statement's kind (26) and the next two the continued kind.
  auto doc = Open({u"$a:=Letter count(\\", u"\"xyz\"+\\", u"\"é\")", u"$b:=2"});
  EXPECT_EQ(doc->GetLineKind(0), 26);
  EXPECT_EQ(doc->GetLineKind(1), kLineKind_Continued);
  EXPECT_EQ(doc->GetLineKind(2), kLineKind_Continued);
  EXPECT_EQ(doc->GetLineKind(3), 26);
  // Each line's backslash is a comment-coloured mark; the tokens run on over the line ends.
  EXPECT_EQ(Classes(*doc, 0), "aa00" + Repeat('5', 12) + "09");
  EXPECT_EQ(Classes(*doc, 1), "0000009");
  EXPECT_EQ(Classes(*doc, 2), "0000");
  // IsLineContinued is false on a statement's first line and true on each line after it.
  EXPECT_FALSE(doc->IsLineContinued(0));
  EXPECT_TRUE(doc->IsLineContinued(1));
  EXPECT_TRUE(doc->IsLineContinued(2));

  // A While over two lines: only its first line can carry the fold mark.
  auto loop = Open({u"While (\\", u"$a>0)", u"End while"});
  EXPECT_TRUE(loop->GetLine(0)->foldStart);
  EXPECT_FALSE(loop->GetLine(1)->foldStart);
  EXPECT_EQ(loop->GetLineKind(1), kLineKind_Continued);

  // The first line stops continuing: the second becomes a statement of its own.
  doc->SetLineText(1, VString(u"Main"));
  doc->SetLineText(0, VString(u"$a:=1"));
  fSyntax.SetLine(doc.get(), 0, false);
  EXPECT_EQ(doc->GetLineKind(1), 11);
  EXPECT_FALSE(doc->IsLineContinued(1));
  EXPECT_EQ(Classes(*doc, 1), "4444");
}

TEST_F(EditorSupport, SQLBlockLinesGoToTheSQLSyntax) {
  // The middle line goes to the SQL syntax object, so its classes are capital letters (classes 50
  // to 56). "Stop SQL" is coloured by this language as eight class-5 characters.
  auto doc = Open({u"Start SQL", u"SELECT name FROM t WHERE id >= 12 AND n = 'x'", u"Stop SQL", u"$a:=1"});
  // ASSERT, so the remaining expectations never run without an SQL syntax object.
  ASSERT_NE(fSyntax.GetSQLSyntax(), nullptr);
  EXPECT_EQ(doc->GetLineKind(0), kToken_BeginSQL);
  EXPECT_EQ(doc->GetLineKind(1), kLineKind_SQLCode);
  EXPECT_EQ(doc->GetLineKind(2), kToken_EndSQL);
  EXPECT_EQ(doc->GetLineKind(3), 26);
  EXPECT_TRUE(doc->GetLine(0)->foldStart);
  EXPECT_EQ(Classes(*doc, 1), "eeeeeeADDDDAeeeeADAeeeeeADDAEEABBAeeeADAEACCC");
  EXPECT_EQ(Classes(*doc, 2), Repeat('5', 8));
}

// ------------------------------------------------------------------------------------------------
// Canonical text on Enter

TEST_F(EditorSupport, TokenizeLineGivesTheCanonicalText) {
  struct Case {
    std::vector<std::u16string> before, after;
    bool storedForm;
  };
  const std::vector<Case> cases = {
      {{u"$a:=letter COUNT ( \"x\" )"}, {u"$a:=Letter count(\"x\")"}, false},
      {{u"$a:=letter count(\"x\")"}, {u"$a:=Letter count:C16(\"x\")"}, true},
      {{u"if($a=1)"}, {u"If ($a=1)"}, false},
      // A text constant split by a continuation is closed and reopened around the line end.
      {{u"$a:=\"ab\\", u"cd\""}, {u"$a:=\"ab\"+\\", u"\"cd\""}, false},
      {{u"$a:=1+\\", u"2"}, {u"$a:=1+\\", u"2"}, false},
      // A comment keeps its lines; the canonical comment line starts with two spaces.
      {{u"// one\\", u"two"}, {u"  // one\\", u"two"}, false},
  };
  for (const Case& c : cases) {
    std::vector<VString> lines;
    for (const auto& l : c.before) lines.emplace_back(l);
    // Open puts storedForm into the parameters, which the second case needs for its ":C16" text.
    auto doc = Open(c.before, c.storedForm);
    // lines starts as the document's own text, and TokenizeLine rewrites its entries in place,
    // adding the "+" and quotes where a text constant crosses a continuation.
    fSyntax.TokenizeLine(doc.get(), 0, lines);
    std::vector<std::string> got;
    for (const VString& l : lines) got.push_back(l.ToUTF8());
    std::vector<std::string> expected;
    for (const auto& l : c.after) expected.push_back(VString(l).ToUTF8());
    EXPECT_EQ(got, expected) << VString(c.before[0]).ToUTF8();
  }
}

TEST_F(EditorSupport, TokenizeLineReportsSyntaxErrorsAndSetLineClearsThemWhenMended) {
  // "$a:=(1" lacks its closing parenthesis, so TokenizeLine leaves parser message 4 on the line.
  // After the text is mended, SetLine alone clears it.
  auto doc = Open({u"$a:=(1"});
  std::vector<VString> lines{VString(u"$a:=(1")};
  fSyntax.TokenizeLine(doc.get(), 0, lines);
  VString expected;
  LocalizeQ7String(kParserMessageGroup, 4, expected);
  EXPECT_EQ(Text(doc->GetLine(0)->message), Text(expected));
  // Guards against passing on two empty texts when the message string cannot be found.
  EXPECT_FALSE(expected.IsEmpty());
  doc->SetLineText(0, VString(u"$a:=(1)"));
  fSyntax.SetLine(doc.get(), 0, false);
  EXPECT_TRUE(doc->GetLine(0)->message.IsEmpty());
}

// ------------------------------------------------------------------------------------------------
// Block structure

struct LineExpect {
  int32_t indent;
  int32_t kind;
  // Lines folded below this one; 0 for a line that starts no fold.
  int32_t range;
  const char* marks;  // fold start, branch, case branch as "FBC" letters or "-"
  // The text of the line that closes the fold, as written there ("end IF" keeps its case), or ""
  // when none is recorded.
  const char* blockEnd;
  const char* message;  // key of the message, or "" for none
};

std::string Marks(const VCodeEditorDocument::Line& line) {
  // Example: a fold start that is also a branch gives "FB-", and a plain line gives "---".
  return std::string(line.foldStart ? "F" : "-") + (line.branch ? "B" : "-") + (line.caseBranch ? "C" : "-");
}

void ExpectStructure(const VCodeEditorDocument& doc, const std::vector<LineExpect>& expected) {
  // ASSERT first, so the loop never reads past the shorter of the document and the expectations.
  ASSERT_EQ(size_t(doc.GetLineCount()), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const VCodeEditorDocument::Line& line = *doc.GetLine(int32_t(i));
    const LineExpect& e = expected[i];
    SCOPED_TRACE("line " + std::to_string(i) + ": " + line.text.ToUTF8());
    EXPECT_EQ(line.indent, e.indent);
    EXPECT_EQ(line.kind, e.kind);
    EXPECT_EQ(line.foldRange, e.range);
    EXPECT_EQ(Marks(line), e.marks);
    EXPECT_EQ(line.blockEndText.ToUTF8(), e.blockEnd);
    // An empty key expects an empty message; any other key expects that key's localized text.
    EXPECT_EQ(line.message.ToUTF8(), *e.message ? Message(e.message).ToUTF8() : "");
  }
}

TEST_F(EditorSupport, FoldingOfBlocks) {
  struct Case {
    const char* name;
    std::vector<std::u16string> lines;
    std::vector<LineExpect> expected;
  };
  // In "If Else End if", the If folds one line (down to its Else) and the Else folds two (its
  // statement and End if). In the error cases the line gets an error kind, a message and no fold
  // range.
  const std::vector<Case> cases = {
      {"If Else End if",
       {u"If ($a=1)", u"$b:=1", u"Else", u"$b:=2", u"end IF"},
       {{0, 16, 1, "F--", "", ""},
        {1, 26, 0, "---", "", ""},
        {0, 17, 2, "FB-", "end IF", ""},
        {1, 26, 0, "---", "", ""},
        {0, 18, 0, "---", "", ""}}},
      {"nested loops",
       {u"For ($i;1;2)", u"Repeat", u"While ($a>0)", u"$a:=0", u"End while", u"Until ($b)", u"End for"},
       {{0, 29, 6, "F--", "End for", ""},
        {1, 31, 4, "F--", "Until ($b)", ""},
        {2, 14, 2, "F--", "End while", ""},
        {3, 26, 0, "---", "", ""},
        {2, 15, 0, "---", "", ""},
        {1, 32, 0, "---", "", ""},
        {0, 30, 0, "---", "", ""}}},
      {"While without End while",
       {u"While ($a>0)", u"$a:=0", u""},
       {{0, 61, 0, "---", "", "foldingErrors11"}, {1, 26, 0, "---", "", ""}, {1, 8, 0, "---", "", ""}}},
      {"End for after an If left open",
       {u"For ($i;1;2)", u"If ($a=1)", u"End for"},
       {{0, 57, 0, "---", "", "foldingErrors7"},
        {1, 51, 0, "---", "", "foldingErrors1"},
        {2, 58, 0, "---", "", "foldingErrors8"}}},
      {"closers without openers",
       {u"End if", u"Else", u"End case", u"Until ($a)", u": ($a=1)", u"End use"},
       {{0, 56, 0, "---", "", "foldingErrors6"},
        {0, 55, 0, "---", "", "foldingErrors5"},
        {0, 66, 0, "---", "", "foldingErrors16"},
        {0, 64, 0, "---", "", "foldingErrors14"},
        {0, 68, 0, "---", "", "foldingErrors18"},
        {0, 72, 0, "---", "", "foldingErrors22"}}},
      {"If with two Else never closed",
       {u"If ($a=1)", u"Else", u"Else"},
       {{0, 16, 0, "---", "", ""}, {0, 54, 0, "---", "", "foldingErrors4"}, {0, 52, 0, "---", "", "foldingErrors2"}}},
      {"Case of with branches and default",
       {u"Case of", u": ($a=1)", u": ($a=2)", u"$b:=2", u"$b:=3", u"Else", u"$b:=4", u"End case"},
       {{0, 19, 7, "F--", "End case", ""},
        {1, 20, 0, "---", "", ""},
        {1, 20, 2, "F--", "", ""},  // closed by the default Else
        {2, 26, 0, "---", "", ""},
        {2, 26, 0, "---", "", ""},
        {1, 17, 1, "FBC", "", ""},  // closed by End case: a case branch's marks
        {2, 26, 0, "---", "", ""},
        {0, 21, 0, "---", "", ""}}},
      {"Case of followed by a statement and a branch after Else",
       {u"Case of", u"$b:=1", u"Else", u": ($a=1)", u"End case"},
       {{0, 19, 4, "F--", "End case", ""},
        {2, 26, 0, "---", "", "foldingErrors17"},
        {1, 17, 1, "FBC", "", ""},
        {1, 69, 0, "---", "", "foldingErrors19"},
        {0, 21, 0, "---", "", ""}}},
      {"Use and SQL blocks",
       {u"Use ($s)", u"Start SQL", u"SELECT 1", u"Stop SQL", u"End use", u"Stop SQL"},
       {{0, 49, 4, "F--", "End use", ""},
        {1, 37, 2, "F--", "Stop SQL", ""},
        {2, 39, 0, "---", "", ""},
        {1, 38, 0, "---", "", ""},
        {0, 50, 0, "---", "", ""},
        {0, 60, 0, "---", "", "foldingErrors10"}}},
      {"SQL block never closed",
       {u"Start SQL", u"SELECT 1"},
       {{0, 59, 0, "---", "", "foldingErrors9"}, {1, 39, 0, "---", "", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Open sets the lines but does not compute the block structure. ComputeFolding supplies
    // indents, ranges, marks and error kinds.
    auto doc = Open(c.lines);
    fSyntax.ComputeFolding(doc.get());
    ExpectStructure(*doc, c.expected);
    // A second pass over its own marks gives the same structure: error kinds read back as keywords.
    fSyntax.ComputeFolding(doc.get());
    ExpectStructure(*doc, c.expected);
  }
}

TEST_F(EditorSupport, FoldingMendsAnErrorWhenTheBlockIsClosed) {
  // The While is closed by "End if", so both lines get error kinds. Once the closer is mended and
  // set, the next ComputeFolding gives the While back its kind 14, range 2 and block end text.
  auto doc = Open({u"While ($a>0)", u"$a:=0", u"End if"});
  fSyntax.ComputeFolding(doc.get());
  EXPECT_EQ(doc->GetLineKind(0), 61);
  EXPECT_EQ(doc->GetLineKind(2), 56);
  doc->SetLineText(2, VString(u"End while"));
  fSyntax.SetLine(doc.get(), 2, false);
  // CheckFolding answers true for the mended closer, telling the editor that the structure must be
  // computed again.
  EXPECT_TRUE(fSyntax.CheckFolding(doc.get(), 2));
  fSyntax.ComputeFolding(doc.get());
  EXPECT_EQ(doc->GetLineKind(0), 14);
  EXPECT_TRUE(doc->GetLine(0)->message.IsEmpty());
  EXPECT_EQ(doc->GetLine(0)->foldRange, 2);
  EXPECT_EQ(doc->GetLine(0)->blockEndText.ToUTF8(), "End while");
}

TEST_F(EditorSupport, StaleSQLLineOutsideABlockBecomesALanguageLine) {
  auto doc = Open({u"Start SQL", u"Main", u"Stop SQL"});
  EXPECT_EQ(doc->GetLineKind(1), kLineKind_SQLCode);
  // The block's opener goes: its old SQL line is parsed again as the language.
  doc->SetLineText(0, VString(u"$a:=1"));
  fSyntax.SetLine(doc.get(), 0, false);
  fSyntax.ComputeFolding(doc.get());
  EXPECT_EQ(doc->GetLineKind(1), 11);
  EXPECT_EQ(Classes(*doc, 1), "4444");
  EXPECT_EQ(doc->GetLineKind(2), 60);
}

TEST_F(EditorSupport, CheckFoldingByLineKind) {
  // Expected answers by line: the If and its continued line, Start SQL, Stop SQL and End use
  // answer true. The plain assignment and the SQL code line answer false.
  auto doc = Open({u"If (\\", u"$a)", u"$a:=1", u"Start SQL", u"SELECT 1", u"Stop SQL", u"End use"});
  fSyntax.ComputeFolding(doc.get());
  const std::vector<bool> expected = {true, true, false, true, false, true, true};
  for (int32_t i = 0; i < doc->GetLineCount(); ++i) EXPECT_EQ(fSyntax.CheckFolding(doc.get(), i), expected[size_t(i)]) << i;
}

// ------------------------------------------------------------------------------------------------
// Preferences and styles

class EditorPreferences : public ::testing::Test {
 protected:
  // The default preferences are static to the class, so each test puts them back to none.
  void TearDown() override { VLegacyLanguageSyntax::SetDefaultPreferences(nullptr); }

  static VValueBag* Group(VPreferences* prefs, const char* path) {
    VString full(kQ7VendorDomainPrefix);
    full.AppendUTF8(path);
    // The group's path is the vendor domain prefix followed by path, the same form
    // LoadPreferences_Color reads after that prefix.
    auto bag = VRefPtr<VValueBag>::Adopt(prefs->GetBag()->RetainUniqueElement(full, true));
    return bag.Get();
  }
  // Builds one syntax_style element. Its syntax attribute names the table (the language, SQL or
  // another), and it holds one entry whose kind names the class, with an optional colour element
  // and an optional style element whose named attribute is true.
  static void AddStyle(VValueBag* editor, const char* syntax, const char* kind, VValueBag* color, const char* styleAttr) {
    auto style = VRefPtr<VValueBag>::Adopt(new VValueBag());
    style->SetAttribute(VString("syntax"), syntax);
    auto entry = VRefPtr<VValueBag>::Adopt(new VValueBag());
    entry->SetAttribute(VString("kind"), kind);
    if (color) entry->AddElement(VString("color"), color);
    if (styleAttr) {
      auto s = VRefPtr<VValueBag>::Adopt(new VValueBag());
      s->SetAttribute(VString(styleAttr), true);
      entry->AddElement(VString("style"), s.Get());
    }
    style->AddElement(VString("syntax"), entry.Get());
    editor->AddElement(VString("syntax_style"), style.Get());
  }
  static VRefPtr<VValueBag> Colour(int r, int g, int b, int a) {
    auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
    // Each channel is stored as a long attribute; alpha is passed through as given.
    bag->SetAttribute(VString("red"), kelp::sLONG(r));
    bag->SetAttribute(VString("green"), kelp::sLONG(g));
    bag->SetAttribute(VString("blue"), kelp::sLONG(b));
    bag->SetAttribute(VString("alpha"), kelp::sLONG(a));
    return bag;
  }
};

// With empty preferences the font changes from the constructor's "default_font" to "Menlo
// Regular", so LoadPreferences supplies defaults of its own. The 24 styles sent are classes 0 to
// 16 (17 of them) and 50 to 56 (7), each plain black.
TEST_F(EditorPreferences, DefaultsWithNothingStored) {
  VLegacyLanguageSyntax syntax;
  auto prefs = VRefPtr<kelp::VPreferences>::Adopt(kelp::VPreferences::Create());
  syntax.LoadPreferences(prefs.Get());
  EXPECT_EQ(syntax.GetFontName().ToUTF8(), "Menlo Regular");
  EXPECT_EQ(syntax.GetFontSize(), 12);
  EXPECT_EQ(syntax.GetIndentWidth(), 10);
  EXPECT_EQ(syntax.GetMatchingParenthesisStyle(), VLegacyLanguageSyntax::kParenBox);
  EXPECT_EQ(syntax.GetSameWordHighlighting(), VLegacyLanguageSyntax::kNoHilite);
  EXPECT_TRUE(syntax.GetValidateTipsOnDelimiters());
  EXPECT_EQ(syntax.GetEditorColor(VLegacyLanguageSyntax::kCursorLine), (VEditorColor{232, 242, 254, 255}));
  VCodeEditorDocument doc;
  syntax.InitColors(&doc);
  ASSERT_EQ(doc.GetStyles().size(), 24u);
  for (const auto& [styleClass, style] : doc.GetStyles()) {
    EXPECT_TRUE((styleClass >= 0 && styleClass <= 16) || (styleClass >= 50 && styleClass <= 56));
    EXPECT_FALSE(style.bold || style.italic || style.underline);
    EXPECT_EQ(style.red + style.green + style.blue, 0);
  }
}

// The defaults set indentation 4, "hiliteOnCursor" and the hilite back colour. The user sets
// "BOLD", the unknown "sometimes", validation "tab", a font, and the back colour with alpha 40.
TEST_F(EditorPreferences, UserPreferencesOverTheDefaults) {
  auto defaults = VRefPtr<VPreferences>::Adopt(VPreferences::Create());
  auto user = VRefPtr<VPreferences>::Adopt(VPreferences::Create());
  Group(defaults.Get(), "/method_editor/options")->SetAttribute(VString("indentation"), kelp::sLONG(4));
  Group(defaults.Get(), "/method_editor/options")->SetAttribute(VString("hilite_same_word"), "hiliteOnCursor");
  Group(user.Get(), "/method_editor/options")->SetAttribute(VString("matching_parenthesis_style"), "BOLD");
  Group(user.Get(), "/method_editor/options")->SetAttribute(VString("hilite_same_word"), "sometimes");
  Group(user.Get(), "/method_editor/options")->SetAttribute(VString("character_suggestion_validation"), "tab");
  Group(user.Get(), "/method_editor/general")->SetAttribute(VString("font_name"), "Mono Sans");
  Group(user.Get(), "/method_editor/back_color")->AddElement(VString("color"), Colour(10, 20, 30, 40).Get());
  Group(defaults.Get(), "/method_editor/hilite_back_color")->AddElement(VString("color"), Colour(1, 2, 3, 255).Get());

  VValueBag* defaultEditor = Group(defaults.Get(), "/method_editor");
  // Default class entries for the language table: "fields" bold and blue, "commands" italic and
  // green.
  AddStyle(defaultEditor, "Q7", "fields", Colour(0, 0, 200, 255).Get(), "bold");
  AddStyle(defaultEditor, "Q7", "commands", Colour(0, 100, 0, 255).Get(), "italic");
  VValueBag* userEditor = Group(user.Get(), "/method_editor");
  // The user's "fields" entry has no colour and only underline. It is expected to replace the
  // default entry whole, so class 1 comes out underlined black. The SQL entry, an unknown syntax
  // and an unknown kind follow.
  AddStyle(userEditor, "Q7", "fields", nullptr, "underline");
  AddStyle(userEditor, "SQL", "keywords", Colour(200, 0, 0, 3).Get(), nullptr);
  AddStyle(userEditor, "XYZ", "tables", Colour(9, 9, 9, 255).Get(), "bold");
  AddStyle(userEditor, "Q7", "no_such_class", Colour(9, 9, 9, 255).Get(), "bold");

  VLegacyLanguageSyntax::SetDefaultPreferences(defaults.Get());
  VLegacyLanguageSyntax syntax;
  int signals = 0;
  syntax.GetPreferencesSignal().Connect(&signals, [&signals] { ++signals; });
  // Loading the defaults directly gives kHiliteOnCursor. The later load must leave it so, because
  // the user's text for it is unknown.
  syntax.LoadPreferences(defaults.Get());
  EXPECT_EQ(syntax.GetSameWordHighlighting(), VLegacyLanguageSyntax::kHiliteOnCursor);
  syntax.UpdatePreferences(user.Get());
  // LoadPreferences sent no signal and UpdatePreferences sent one, so the count is exactly 1.
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(syntax.GetIndentWidth(), 4);
  EXPECT_EQ(syntax.GetMatchingParenthesisStyle(), VLegacyLanguageSyntax::kParenBold);
  // The user's unknown text leaves the field as the last load left it.
  EXPECT_EQ(syntax.GetSameWordHighlighting(), VLegacyLanguageSyntax::kHiliteOnCursor);
  // "tab" turns validation on delimiters off.
  EXPECT_FALSE(syntax.GetValidateTipsOnDelimiters());
  EXPECT_EQ(syntax.GetFontName().ToUTF8(), "Mono Sans");
  EXPECT_EQ(syntax.GetEditorColor(VLegacyLanguageSyntax::kBack), (VEditorColor{10, 20, 30, 40}));
  EXPECT_EQ(syntax.GetEditorColor(VLegacyLanguageSyntax::kHiliteBack), (VEditorColor{1, 2, 3, 255}));

  struct Expect {
    int32_t styleClass;
    bool bold, italic, underline;
    uint8_t red, green, blue;
  };
  // Class 5 keeps the default "commands" entry (italic, green 100) because the user set none for
  // it. Class 14 carries the red of the user's SQL "keywords" entry. Class 2 reads as plain black.
  for (const Expect& e : std::vector<Expect>{{1, false, false, true, 0, 0, 0},  // the user's entry replaces the default's
                                             {5, false, true, false, 0, 100, 0},
                                             {14, false, false, false, 200, 0, 0},
                                             {2, false, false, false, 0, 0, 0}}) {
    bool bold, italic, underline;
    uint8_t red, green, blue;
    syntax.GetStyle(e.styleClass, bold, italic, underline, red, green, blue);
    SCOPED_TRACE(e.styleClass);
    EXPECT_EQ(std::vector<bool>({bold, italic, underline}), std::vector<bool>({e.bold, e.italic, e.underline}));
    EXPECT_EQ(std::vector<int>({red, green, blue}), std::vector<int>({e.red, e.green, e.blue}));
  }
}

// ------------------------------------------------------------------------------------------------
// Input no editor should send

TEST_F(EditorSupport, BadInputNeverBreaksTheDocument) {
  // A 100,000-character text constant, then a line with lone surrogates, control characters and a
  // NUL. Then come closers with no opener, two lone backslashes, unclosed parentheses and a Case
  // of never closed.
  std::u16string longLine = u"$a:=\"" + std::u16string(100000, u'x') + u"\"";
  std::u16string broken = {u'$', u'a', u':', u'=', 0xD800, u'+', 0xDC00, 1, 2, 3, 0, u'(', u'"'};
  auto doc = Open({longLine, broken, u"End case", u"\\", u"\\", u"If ((((", u"Case of"});
  fSyntax.ComputeFolding(doc.get());
  // There is one style entry per character even on the longest line, and the constant's statement
  // keeps kind 26.
  EXPECT_EQ(doc->GetLine(0)->styles.size(), longLine.size());
  EXPECT_EQ(doc->GetLineKind(0), 26);
  // Lines outside the document and a document without parameters answer nothing and change nothing.
  fSyntax.SetLine(doc.get(), -1, false);
  fSyntax.SetLine(doc.get(), 1000, false);
  EXPECT_FALSE(fSyntax.CheckFolding(doc.get(), 1000));
  std::vector<VString> none;
  // TokenizeLine with an empty vector must neither write into it nor read past it.
  fSyntax.TokenizeLine(doc.get(), 0, none);
  // The bare document has no syntax parameters at all, yet SetLine and ComputeFolding still give
  // its If a fold of one line.
  VCodeEditorDocument bare(VString(u"If ($a=1)\rEnd if"));
  fSyntax.SetLine(&bare, 0, false);
  fSyntax.SetLine(&bare, 1, false);
  fSyntax.ComputeFolding(&bare);
  EXPECT_EQ(bare.GetLine(0)->foldRange, 1);
}

TEST_F(EditorSupport, LongMethodKeepsOneLineEditLocal) {
  std::vector<std::u16string> lines;
  for (int i = 0; i < 50000; ++i) {
    switch (i % 5) {
      case 0: lines.push_back(u"If ($a=1)"); break;
      case 1: lines.push_back(u"$a:=$a+1"); break;
      case 2: lines.push_back(u"Else"); break;
      case 3: lines.push_back(u"$b:=1"); break;
      default: lines.push_back(u"End if"); break;
    }
  }
  auto doc = Open(lines);
  fSyntax.ComputeFolding(doc.get());
  EXPECT_EQ(doc->GetLine(49995)->foldRange, 1);
  // Editing one line touches that statement only: the marks elsewhere stay as they were.
  doc->SetLineText(25001, VString(u"$a:=2"));
  fSyntax.SetLine(doc.get(), 25001, false);
  EXPECT_EQ(doc->GetLineKind(25001), 26);
  EXPECT_EQ(doc->GetLine(25000)->foldRange, 1);
}

TEST_F(EditorSupport, SQLSyntaxObtainedOnceAndRetriedWhenMissing) {
  // A second instance without a component gets no SQL syntax object from Init. Once it has the
  // component, the next Init obtains one, and a third Init keeps that same pointer.
  VLegacyLanguageSyntax lonely;
  VCodeEditorDocument doc;
  lonely.Init(&doc);
  EXPECT_EQ(lonely.GetSQLSyntax(), nullptr);
  lonely.SetLanguageSyntaxComponent(fComponent);
  lonely.Init(&doc);
  ISyntaxInterface* sql = lonely.GetSQLSyntax();
  ASSERT_NE(sql, nullptr);
  lonely.Init(&doc);
  EXPECT_EQ(lonely.GetSQLSyntax(), sql);
  // The component answers null for a language it does not know.
  EXPECT_EQ(fComponent->RetainSyntaxForLanguage(VString("cobol")), nullptr);
}

// ------------------------------------------------------------------------------------------------
// Editing aids

TEST_F(EditorSupport, CommentAndUncommentLines) {
  struct Case {
    const char16_t* before;
    bool isComment;
    const char16_t* commented;
    const char16_t* uncommented;
  };
  // Commenting puts "  //" before the text as it stands. Uncommenting a comment drops its leading
  // whitespace (tab and no-break space included) and one "//"; a line that is not a comment comes
  // back unchanged. Empty and blank lines count as comments.
  for (const Case& c : std::vector<Case>{
           {u"$a:=1", false, u"  //$a:=1", u"$a:=1"},
           {u"   //$a:=1", true, u"  //   //$a:=1", u"$a:=1"},
           {u"\t\u00A0// note", true, u"  //\t\u00A0// note", u" note"},
           {u"", true, u"  //", u""},
           {u"  ", true, u"  //  ", u""},
           {u" /", false, u"  // /", u" /"},
       }) {
    SCOPED_TRACE(VString(c.before).ToUTF8());
    VString text(c.before);
    // IsComment and SwapComment are called with a null document, so they work on the text alone.
    EXPECT_EQ(fSyntax.IsComment(nullptr, text), c.isComment);
    VString commented = text;
    fSyntax.SwapComment(nullptr, commented, true);
    EXPECT_EQ(Text(commented), Text(VString(c.commented)));
    VString uncommented = text;
    fSyntax.SwapComment(nullptr, uncommented, false);
    EXPECT_EQ(Text(uncommented), Text(VString(c.uncommented)));
  }
}

TEST_F(EditorSupport, SwapAssignmentsAndMatchedPairs) {
  auto doc = Open({u"// (", u"$a:=Length($b)  // keep"});
  // Swapping puts the right side before ":=" and the left side after it, and the two spaces before
  // the comment come back as one. A line without an assignment stays as it is.
  for (const auto& [before, after] : std::vector<std::pair<const char16_t*, const char16_t*>>{
           {u"$a:=Length($b)  // keep", u"Length($b):=$a // keep"},
           {u"Main", u"Main"},
       }) {
    VString text(before);
    fSyntax.SwapAssignments(doc.get(), text);
    EXPECT_EQ(Text(text), Text(VString(after)));
  }
  EXPECT_FALSE(fSyntax.IsMatchingCharacter(doc.get(), 0, 3, u'('));
  for (UniChar ch : {u'(', u')', u'{', u'}'}) EXPECT_TRUE(fSyntax.IsMatchingCharacter(doc.get(), 1, 0, ch));
  for (UniChar ch : {u'[', u']', u'"', u'<'}) EXPECT_FALSE(fSyntax.IsMatchingCharacter(doc.get(), 1, 0, ch));

  // Every printable ASCII character is tried; only these eleven validate the tip window's choice.
  std::string validating;
  for (UniChar ch = 32; ch < 127; ++ch)
    if (fSyntax.ShouldValidateTipWindow(ch)) validating += char(ch);
  EXPECT_EQ(validating, "#()+-/:;=>{");
  std::string same;
  // Classes 0 to 56 are tried; same-word highlighting is allowed only for 1 to 4, 10 to 12, 15 and
  // 16.
  for (int32_t c = 0; c <= 56; ++c)
    if (fSyntax.CanHiliteSameWord(c)) same += std::to_string(c) + " ";
  EXPECT_EQ(same, "1 2 3 4 10 11 12 15 16 ");
}

TEST_F(EditorSupport, DoubleClickSelectsAWord) {
  struct Case {
    const char16_t* line;
    int32_t pos;
    bool extend;
    int32_t start, length;
  };
  // [Customers]Name is one field token; "Two words" is a field of Archive read back as an error here,
  // so the spaces tests use a comment and plain text.
  for (const Case& c : std::vector<Case>{
           {u"$a:=[Customers]Name+$b", 12, false, 4, 15},     // the whole field reference
           {u"$a:=[Customers]Name+$b", 12, true, 5, 9},       // extend inverted for fields: the table name alone
           {u"$a:=Length($b)", 10, false, 10, 1},             // an opening parenthesis alone
           {u"$a:=Length($b)", 6, false, 4, 6},
           {u"$a:=1    +2", 6, false, 5, 4},                  // between two spaces: the run of spaces
           {u"$a:=1  // see <here> too", 16, false, 14, 6},    // "<" and ">" belong to the words of comments
           {u"$été:=1", 2, false, 0, 4},                      // letters of any script
           {u"$a:=1", 5, false, 4, 1},                        // at the end: the last character
       }) {
    SCOPED_TRACE(VString(c.line).ToUTF8() + " @" + std::to_string(c.pos));
    auto doc = Open({c.line});
    int32_t start = -1, length = -1;
    // For the last case DetermineMorphemeBoundary is asked at 4, the last character, while
    // DoubleClick gets 5, the end of "$a:=1". Both expect start 4 and length 1.
    EXPECT_TRUE(fSyntax.DetermineMorphemeBoundary(doc.get(), 0, c.pos == 5 && c.length == 1 ? 4 : c.pos, start, length, c.extend));
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(length, c.length);
    EXPECT_TRUE(fSyntax.DoubleClick(doc.get(), 0, c.pos, c.extend));
    int32_t sp, ep, sl, el;
    doc->GetSelection(sp, ep, sl, el);
    EXPECT_EQ(std::vector<int32_t>({sp, ep, sl, el}), std::vector<int32_t>({c.start, c.start + c.length, 0, 0}));
  }
  auto empty = Open({u""});
  // A double-click on an empty line still answers true.
  EXPECT_TRUE(fSyntax.DoubleClick(empty.get(), 0, 0, false));
}

// ------------------------------------------------------------------------------------------------
// Suggestions

std::vector<std::string> Displays(const CTipInfoArray& tips) {
  // The display texts are sorted, so cases compare what was offered and not the order the tips
  // came in.
  std::vector<std::string> out;
  for (int32_t i = 0; i < tips.GetCount(); ++i) out.push_back(tips[i]->GetDisplayText().ToVString().ToUTF8());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(EditorSupport, SuggestionsWhileTyping) {
  // The method's last line is replaced by each typed text. $count, $total, vName and <>shared are
  // used above it, while "$x" sits in a text and "$note" in a comment.
  const std::vector<std::u16string> method = {u"$count:=1", u"$total:=$count+<>shared", u"vName:=\"$x\"  // $note",
                                              u"<>shared:=2", u""};
  struct Case {
    const char16_t* typed;  // the last line, the caret at its end
    bool viaInsertChar;     // InsertChar of its last character, else GetSuggestions
    bool all;
    std::vector<std::string> expected;
    int32_t start;          // -1: not checked
  };
  // Worked: "$a:=$co" with the caret at 7 finds "$count", and start 4 marks where the replacement
  // begins, just after ":=".
  for (const Case& c : std::vector<Case>{
           {u"$a:=$", true, true, {"$a", "$count", "$total"}, 4},  // not the token being typed
           {u"$a:=<>", true, true, {"<>shared"}, 4},
           {u"$a:=\"$", true, true, {}, -1},              // inside a text constant
           {u"$a:=1  // $", true, true, {}, -1},          // inside a comment
           {u"$a:=$co", false, false, {"$count"}, 4},
           {u"$a:=vNa", false, false, {"vName"}, 4},
           {u"$a:=<>sh", false, false, {"<>shared"}, 4},
           {u"$a:=Letter co", false, false, {"Letter count"}, 4},
           {u"$a:=$", false, false, {"$count", "$total"}, -1},
       }) {
    SCOPED_TRACE(VString(c.typed).ToUTF8());
    std::vector<std::u16string> lines = method;
    lines.back() = c.typed;
    auto doc = Open(lines);
    const int32_t line = doc->GetLineCount() - 1;
    const int32_t caret = int32_t(std::u16string(c.typed).size());
    CTipInfoArray tips;
    int32_t start = -1;
    // InsertChar gets the last typed character with the caret after it, as one keystroke arrives.
    if (c.viaInsertChar) fSyntax.InsertChar(doc.get(), c.typed[caret - 1], line, caret, &tips, start);
    else fSyntax.GetSuggestions(doc.get(), line, caret, &tips, start, c.all);
    EXPECT_EQ(Displays(tips), c.expected);
    // -1 skips the start check for cases where no start is expected.
    if (c.start >= 0) {
      EXPECT_EQ(start, c.start);
    }
  }
}

TEST_F(EditorSupport, SuggestionsStopAtTwoUnlessAllAreWanted) {
  auto doc = Open({u"$a1:=1", u"$a2:=2", u"$a3:=3", u"$a4:=4", u"$b:=$a"});
  for (bool all : {false, true}) {
    CTipInfoArray tips;
    int32_t start = -1;
    fSyntax.GetSuggestions(doc.get(), 4, 6, &tips, start, all);
    EXPECT_EQ(tips.GetCount(), all ? 4 : 2);
    EXPECT_EQ(start, 4);
  }
}

// Suggestions asked at every position of lines with comments, strings, 31-character names and
// unfinished tokens, in a database of thousands of methods: no crash, and never more than two unless
// all are wanted.
TEST_F(EditorSupport, SuggestionsAtEveryPositionStayBounded) {
  auto big = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  // The method list is written again at each addition: 2,500 methods keep the test short under the
  // sanitizers, and nothing below depends on their number but the count of all suggestions.
  constexpr int kMethods = 2500;
  // Methods Bulk_1 to Bulk_2500 get ids 1 to 2500. The database becomes the application's so that
  // suggestions read its method list.
  for (int i = 1; i <= kMethods; ++i) AddMethod(big.Get(), i, ("Bulk_" + std::to_string(i)).c_str());
  VQ7Database::SetApplicationDatabase(big.Get());
  const std::u16string name31(31, u'n');
  const std::vector<std::u16string> lines = {
      u"$a:=Bulk_1+<>g+vX.size  // Bulk_ $ <> . (",
      u"$" + name31 + u":=\"Bulk_ $x <>\"+" + name31 + u"+v" + name31 + u"(",
      u"<>◊$.(\\",
      u"Bulk",
  };
  VString text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text.AppendUniChar(13);
    text.AppendString(VString(lines[i]));
  }
  VCodeEditorDocument doc(text);
  auto params = VRefPtr<VLegacyLanguageSyntaxParams>::Adopt(new VLegacyLanguageSyntaxParams(nullptr, big.Get(), nullptr));
  doc.SetSyntaxParams(params.Get());
  fSyntax.Init(&doc);
  for (int32_t i = 0; i < doc.GetLineCount(); ++i) fSyntax.SetLine(&doc, i, false);
  for (int32_t line = 0; line < doc.GetLineCount(); ++line) {
    const int32_t length = doc.GetLine(line)->text.GetLength();
    // Every position is tried, the end included (pos equal to length). Each time the tip count
    // stays at most two and start never lies past the line.
    for (int32_t pos = 0; pos <= length; ++pos) {
      SCOPED_TRACE(std::to_string(line) + " @" + std::to_string(pos));
      CTipInfoArray tips;
      int32_t start = -1;
      fSyntax.GetSuggestions(&doc, line, pos, &tips, start, false);
      EXPECT_LE(tips.GetCount(), 2);
      EXPECT_LE(start, length);
      CTipInfoArray typed;
      if (pos > 0 && line != 2) fSyntax.InsertChar(&doc, doc.GetLine(line)->text[pos - 1], line, pos, &typed, start);
    }
  }
  CTipInfoArray every;
  int32_t start = -1;
  fSyntax.GetSuggestions(&doc, 3, 4, &every, start, true);
  // The fixture database is put back before the checks, so later tests see it whatever these find.
  VQ7Database::SetApplicationDatabase(TheWorld().database.Get());
  EXPECT_GE(every.GetCount(), kMethods);
  EXPECT_EQ(start, 0);
}

TEST_F(EditorSupport, OpeningParenthesisShowsThePrototype) {
  // The fixture's prototypes are among its own strings.
  fHost.UseFolder(kelp::VFilePath(VString(GoldenFolder() + "/resources/")));
  auto doc = Open({u"$a:=Clip text("});
  CTipInfoArray tips;
  int32_t start = -1;
  // Typing "(" at 14, the end of "$a:=Clip text(", shows the prototype of command 12 as the
  // document's help text.
  fSyntax.InsertChar(doc.get(), u'(', 0, 14, &tips, start);
  VString expected;
  CParser::GetCommandProto(&VLegacyLanguage::sInstance, 12, expected, false);
  EXPECT_FALSE(expected.IsEmpty());
  EXPECT_EQ(Text(doc->GetHelpText()), Text(expected));

  // The lozenge typed for "<>" becomes "<>" in the line and suggests interprocess variables.
  auto typed = Open({u"<>shared:=1", u"$a:=\u25CA"});
  fSyntax.InsertChar(typed.get(), 0x25CA, 1, 5, &tips, start);
  EXPECT_EQ(typed->GetLine(1)->text.ToUTF8(), "$a:=<>");
  EXPECT_EQ(Displays(tips), std::vector<std::string>{"<>shared"});
}

TEST_F(EditorSupport, TipItemsDrawWithTheDocumentStyles) {
  VCodeEditorDocument doc;
  // Class 5 is set bold and underlined with colour 10, 20, 30; a tip item of class 5 reads its
  // style from the document.
  doc.SetStyle(5, true, false, true, 10, 20, 30);
  auto tip = VRefPtr<VCodeEditorTipInfo>::Adopt(new VCodeEditorTipInfo(&doc, BGString(VString("Letter count")), 5));
  bool bold, italic, underline;
  uint16_t red, green, blue;
  tip->GetStyle(bold, italic, underline, red, green, blue);
  EXPECT_EQ(std::vector<int>({bold, italic, underline, red, green, blue}), std::vector<int>({1, 0, 1, 10, 20, 30}));
  EXPECT_FALSE(tip->IsSeparator());
  EXPECT_FALSE(tip->IsMacro());
  // The separator item is built from display text "-", an empty text, style 0 and macro id 7.
  auto separator = VRefPtr<VCodeEditorTipInfo>::Adopt(
      new VCodeEditorTipInfo(&doc, BGString(VString("-")), BGString(VString("")), 0, 7));
  EXPECT_TRUE(separator->IsSeparator());
  EXPECT_EQ(separator->MacroID(), 7);
  // Clone gives an item that the caller deletes with SelfDelete.
  ITipInfo* copy = separator->Clone();
  EXPECT_EQ(copy->GetDisplayText().ToVString().ToUTF8(), "-");
  copy->SelfDelete();
}

// ------------------------------------------------------------------------------------------------
// Breakpoints and compiler errors

// A document of Main (method 1 of the fixture) as the method editor opens it.
std::unique_ptr<VCodeEditorDocument> MethodDocument(VLegacyLanguageSyntax& syntax, int32_t methodId, const char* text) {
  // The text uses "\r" line ends. The parameters retain the descriptor themselves (see their
  // constructor), so the local reference can go at return. Only Init runs; no line is set.
  auto doc = std::make_unique<VCodeEditorDocument>(VString(text));
  auto descriptor = VRefPtr<VProjectMethodDesc>::Adopt(new VProjectMethodDesc(TheWorld().database.Get(), methodId));
  auto params = VRefPtr<VLegacyLanguageSyntaxParams>::Adopt(
      new VLegacyLanguageSyntaxParams(descriptor.Get(), TheWorld().database.Get(), nullptr));
  doc->SetSyntaxParams(params.Get());
  syntax.Init(doc.get());
  return doc;
}

// Forgets the breakpoints of the fixture database, in memory and saved.
void ForgetBreakpoints() {
  VQ7Database* database = TheWorld().database.Get();
  // Both the manager's memory and the stored break list resource are cleared, so each breakpoint
  // test starts from none.
  ABreakManager::ForgetDatabase(database);
  if (CPseudoResContainer* container = database->GetResourceManager()->FindID(kBreakListResType, kBreakListResID))
    container->RemoveResource(kBreakListResType, kBreakListResID);
}

TEST_F(EditorSupport, BreakpointsSetMovedAndReadBack) {
  ForgetBreakpoints();
  auto doc = MethodDocument(fSyntax, 1, "$a:=1\r$b:=2\r$c:=3\r$d:=4\r$e:=5");
  int16_t first = 0, second = 0, again = -1;
  bool flag = true;
  // A new breakpoint answers a positive value and a positive id, and the flag comes back false.
  EXPECT_GT(fSyntax.AddBreakPoint(doc.get(), 2, first, flag), 0);
  EXPECT_GT(first, 0);
  EXPECT_FALSE(flag);
  EXPECT_EQ(fSyntax.AddBreakPoint(doc.get(), 2, again, flag), 0);  // the line has one already
  EXPECT_EQ(again, 0);
  fSyntax.AddBreakPoint(doc.get(), 4, second, flag);
  EXPECT_NE(first, second);

  auto read = [&](ICodeEditorDocument* of) {
    std::vector<int32_t> lines, ids;
    std::vector<bool> flags;
    EXPECT_TRUE(fSyntax.GetBreakPoints(of, lines, ids, flags));
    std::vector<std::pair<int32_t, int32_t>> out;
    for (size_t i = 0; i < lines.size(); ++i) out.push_back({lines[i], ids[i]});
    return out;
  };
  using Breaks = std::vector<std::pair<int32_t, int32_t>>;
  EXPECT_EQ(read(doc.get()), Breaks({{4, second}, {2, first}}));  // newest first
  // A line inserted above both: the editor tells the new lines.
  ABreakManager* manager = fSyntax.GetDebugger(doc.get());
  const int32_t saves = manager->CountSaves();
  fSyntax.UpdateBreakPointsLineNumbers(doc.get(), {first, second}, {3, 5});
  EXPECT_EQ(read(doc.get()), Breaks({{5, second}, {3, first}}));
  EXPECT_EQ(manager->CountSaves(), saves + 1);
  fSyntax.UpdateBreakPointsLineNumbers(doc.get(), {first, 9999}, {3, 1});  // nothing changes
  EXPECT_EQ(manager->CountSaves(), saves + 1);
  fSyntax.RemoveBreakPoint(doc.get(), 3);
  EXPECT_EQ(read(doc.get()), Breaks({{5, second}}));
  // Breakpoints on lines past the end of the method are kept and read back as they are.
  int16_t past = 0;
  fSyntax.AddBreakPoint(doc.get(), 40, past, flag);
  EXPECT_EQ(read(doc.get()), Breaks({{40, past}, {5, second}}));
  // One set without saving is the debugger's own: the editor does not show it, nor is it stored.
  VCodeDescriptor* descriptor = VLegacyLanguageSyntaxParams::Cast(doc->GetSyntaxParams())->GetCodeDescriptor();
  // The manager's own unsaved break gets a positive id but stays out of what the editor reads.
  const int16_t unsaved = manager->aAddSimpleBreak(descriptor, 1, false);
  EXPECT_GT(unsaved, 0);
  EXPECT_EQ(read(doc.get()), Breaks({{40, past}, {5, second}}));

  // The list lives in the database: a new manager reads it back, identifiers and lines, and new
  // identifiers do not reuse theirs.
  ABreakManager::ForgetDatabase(TheWorld().database.Get());
  EXPECT_EQ(read(doc.get()), Breaks({{40, past}, {5, second}}));
  int16_t later = 0;
  fSyntax.AddBreakPoint(doc.get(), 1, later, flag);
  EXPECT_GT(later, 0);
  EXPECT_NE(later, past);
  EXPECT_NE(later, second);

  // Another method of the same database has its own breakpoints; a method that does not exist has none.
  auto other = MethodDocument(fSyntax, 3, "$x:=1");
  EXPECT_TRUE(read(other.get()).empty());
  auto missing = MethodDocument(fSyntax, 999, "$x:=1");
  // Method 999 does not exist, so adding a breakpoint to it answers 0.
  EXPECT_EQ(fSyntax.AddBreakPoint(missing.get(), 0, past, flag), 0);

  // Without a database there are no breakpoints and none is removed.
  VCodeEditorDocument bare(VString("$a:=1"));
  std::vector<int32_t> lines, ids;
  std::vector<bool> flags;
  EXPECT_FALSE(fSyntax.GetBreakPoints(&bare, lines, ids, flags));
  EXPECT_EQ(fSyntax.AddBreakPoint(&bare, 0, past, flag), 0);
  fSyntax.RemoveBreakPoint(&bare, 5);
  EXPECT_EQ(read(doc.get()).size(), 3u);
  ForgetBreakpoints();
}

// The stored list as read back: what a damaged list still gives.
TEST_F(EditorSupport, SavedBreakpointsReadBackFromDamagedLists) {
  VQ7Database* database = TheWorld().database.Get();
  auto method = VRefPtr<VProjectMethodDesc>::Adopt(new VProjectMethodDesc(database, 1));
  auto deleted = VRefPtr<VProjectMethodDesc>::Adopt(new VProjectMethodDesc(database, 999));
  // Four breakpoints: a saved one for method 1, a saved one for method 999 (which does not exist),
  // an unsaved one, and a last saved one.
  std::vector<ABreakManager::Break> breaks = {{7, method.Get(), 3, true, true},
                                              {8, deleted.Get(), 4, false, true},
                                              {9, method.Get(), 5, false, false},  // not saved: not written
                                              {10, method.Get(), 6, false, true}};
  kelp::VMemoryStream out;
  out.OpenWriting();
  ASSERT_EQ(ABreakManager::WriteBreaks(&out, breaks), kelp::VE_OK);
  out.CloseWriting(true);
  // The written bytes, copied so each case can cut or alter its own copy.
  const std::vector<uint8_t> bytes(out.GetDataPtr(), out.GetDataPtr() + out.GetDataSize());

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool whole;
    std::vector<int16_t> ids;
  };
  std::vector<uint8_t> badVersion = bytes, hugeCount = bytes;
  // Byte 0 set to 9 makes the "another version" case, and byte 7 set to 0x7F makes the "count past
  // any list" case.
  badVersion[0] = 9;
  hugeCount[7] = 0x7F;
  // Only the whole stream reads back true. A cut keeps the entries read before it: three bytes off
  // the end lose entry 10, and a cut after the count gives none.
  for (const Case& c : std::vector<Case>{
           {"whole; the deleted method's entry is dropped", bytes, true, {7, 10}},
           {"cut inside the last entry", std::vector<uint8_t>(bytes.begin(), bytes.end() - 3), false, {7}},
           {"cut after the count", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), false, {}},
           {"another version", badVersion, false, {}},
           {"a count past any list", hugeCount, false, {}},
           {"nothing", {}, false, {}},
       }) {
    SCOPED_TRACE(c.what);
    kelp::VConstPtrStream in(c.bytes.data(), c.bytes.size());
    in.OpenReading();
    std::vector<ABreakManager::Break> read;
    EXPECT_EQ(ABreakManager::ReadBreaks(&in, read), c.whole);
    in.CloseReading();
    std::vector<int16_t> ids;
    for (const auto& entry : read) {
      ids.push_back(entry.id);
      EXPECT_TRUE(entry.saved);
      EXPECT_TRUE(entry.descriptor->IsEqual(method.Get()));
      // Each entry read carries a descriptor that the test releases.
      entry.descriptor->Release();
    }
    EXPECT_EQ(ids, c.ids);
  }
}

// The compiler's errors as the compiler reports them: the error list of the database takes them in,
// method by method, and the editor shows those of its method on their lines.
TEST_F(EditorSupport, CompilerErrorsShownOnTheirLines) {
  VQ7Database* database = TheWorld().database.Get();
  // The database starts without a compiler, so the first UpdateCompilerErrors has nothing to show.
  ForgetDatabaseCompiler(database);
  InstallEditorCompilerErrors();
  auto doc = MethodDocument(fSyntax, 1, "$a:=1\r$b:=Main(\r$c:=(3");
  doc->SetLineMessage(2, VString("a syntax message"));
  fSyntax.UpdateCompilerErrors(doc.get());  // the database has no compiler: nothing changes
  EXPECT_EQ(doc->GetLine(2)->message.ToUTF8(), "a syntax message");

  ACompiler* compiler = GetDatabaseCompiler(database, true);
  compiler->AddError(new ACompilerError(3, 1, VString(), VString("Other method"), true));
  compiler->AddError(new ACompilerError(1, 2, VString(), VString("Bad call"), true));
  compiler->AddError(new ACompilerError(4, 1, VString(), VString("Third method"), true));
  compiler->AddError(new ACompilerError(1, 1, VString(), VString("Unused variable"), false));
  compiler->AddError(new ACompilerError(1, 0, VString(), VString("No line"), true));
  compiler->AddError(new ACompilerError(1, 90, VString(), VString("Past the end"), true));
  fSyntax.UpdateCompilerErrors(doc.get());
  EXPECT_EQ(doc->GetLine(1)->compilerError.ToUTF8(), "Bad call");
  EXPECT_EQ(doc->GetLine(0)->message.ToUTF8(), "Unused variable");
  EXPECT_TRUE(doc->GetLine(0)->compilerError.IsEmpty());
  EXPECT_TRUE(doc->GetLine(2)->message.IsEmpty());  // the syntax message is gone
  EXPECT_TRUE(doc->GetLine(2)->compilerError.IsEmpty());

  // The list keeps each method's entries together; going to the next or previous method's error
  // makes its first entry current and selected.
  ACompilerErrorList* list = GetDatabaseCompilerErrorList(database, false);
  // Entries are kept grouped by method, in the order the methods first appear: method 3, then
  // method 1's four, then method 4.
  std::vector<std::string> order;
  for (const auto& entry : list->GetEntries()) order.push_back(entry.text.ToUTF8());
  EXPECT_EQ(order, std::vector<std::string>({"Other method", "Bad call", "Unused variable", "No line", "Past the end",
                                             "Third method"}));
  // From method 1, going forward selects method 4's entry and going back makes method 3's current.
  fSyntax.GotoNextMethodError(doc.get(), true);
  ASSERT_NE(list->GetSelectedError(), nullptr);
  EXPECT_EQ(list->GetSelectedError()->text.ToUTF8(), "Third method");
  fSyntax.GotoNextMethodError(doc.get(), false);
  EXPECT_EQ(list->GetCurrentError()->text.ToUTF8(), "Other method");
  auto third = MethodDocument(fSyntax, 4, "$x:=1");
  fSyntax.GotoNextMethodError(third.get(), true);  // no method after the last: nothing moves
  EXPECT_EQ(list->GetCurrentError()->text.ToUTF8(), "Other method");
  // From method 4, going back makes method 1's first entry current.
  fSyntax.GotoNextMethodError(third.get(), false);
  EXPECT_EQ(list->GetCurrentError()->text.ToUTF8(), "Bad call");

  // A compiler that cannot compile shows nothing new and moves nowhere.
  compiler->SetCanCompile(false);
  doc->SetLineMessage(2, VString("a syntax message"));
  fSyntax.UpdateCompilerErrors(doc.get());
  fSyntax.GotoNextMethodError(doc.get(), true);
  EXPECT_EQ(doc->GetLine(2)->message.ToUTF8(), "a syntax message");
  EXPECT_EQ(list->GetCurrentError()->text.ToUTF8(), "Bad call");
  // The database's compiler and the installed error list hook are taken away so other tests see
  // neither.
  ForgetDatabaseCompiler(database);
  SetEditorCompilerErrors(nullptr);
}

// ------------------------------------------------------------------------------------------------
// Tips, help and definitions

TEST_F(EditorSupport, TipsOfCommandsAndMethods) {
  fHost.UseFolder(kelp::VFilePath(VString(GoldenFolder() + "/resources/")));
  auto doc = Open({u"$a:=Clip text($b;1)+Main", u"Start SQL", u"SELECT 1", u""});
  VString tip, proto, description;
  int32_t kind = -1;
  // Position 6 lies inside "Clip text", so the tip is its prototype, then a carriage return and
  // its description when there is one; the kind is 0.
  fSyntax.GetTip(doc.get(), 0, 6, tip, kind);
  CParser::GetCommandProto(&VLegacyLanguage::sInstance, 12, proto, false);
  CParser::GetCommandDescription(12, description);
  ASSERT_FALSE(proto.IsEmpty());
  if (!description.IsEmpty()) proto.AppendUniChar(13).AppendString(description);
  EXPECT_EQ(Text(tip), Text(proto));
  EXPECT_EQ(kind, 0);
  for (int32_t pos : {1, 19}) {  // a variable, an operator
    VString none;
    fSyntax.GetTip(doc.get(), 0, pos, none, kind);
    EXPECT_TRUE(none.IsEmpty()) << pos;
  }
  VString onSQL, onEmpty;
  // There is no tip on the SQL code line nor on the empty line.
  fSyntax.GetTip(doc.get(), 2, 1, onSQL, kind);
  fSyntax.GetTip(doc.get(), 3, 0, onEmpty, kind);
  EXPECT_TRUE(onSQL.IsEmpty());
  EXPECT_TRUE(onEmpty.IsEmpty());

  // A method of the fixture without code has no tip; a method whose code starts with comments shows
  // them (empty lines skipped, at most eleven).
  VString onMethod;
  // Position 22 lies in "Main", a method without code.
  fSyntax.GetTip(doc.get(), 0, 22, onMethod, kind);
  EXPECT_TRUE(onMethod.IsEmpty());
  std::u16string code = u"// first\r\r// second\r";
  for (int i = 3; i <= 12; ++i) code += u"// line " + std::u16string(VString(std::to_string(i)).View()) + u"\r";
  code += u"$a:=1\r// after code";
  auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(nullptr, VString(code)));
  ASSERT_TRUE(tokens);
  VString comment;
  VQ7Database* database = TheWorld().database.Get();
  // Written as method 3's code; "Local_Only" below calls that method, so its tip is the same text.
  ASSERT_EQ(tokens->WriteResource(database, 3), 0);
  {
    VLegacyLanguageSyntax::ReadMethodComment(database, 3, comment);
    std::string expected = " first\r second";
    for (int i = 3; i <= 11; ++i) expected += "\r line " + std::to_string(i);
    EXPECT_EQ(comment.ToUTF8(), expected);
    auto caller = Open({u"Local_Only"});
    VString tipOfMethod;
    fSyntax.GetTip(caller.get(), 0, 2, tipOfMethod, kind);
    EXPECT_EQ(tipOfMethod.ToUTF8(), expected);
  }
}

// Tips of tables, fields and methods from the comments of the design objects, and the field's type
// when it has no comment.
TEST_F(EditorSupport, TipsFromCommentsOfTablesFieldsAndMethods) {
  VQ7Database* database = TheWorld().database.Get();
  VStrataTableProxy* invoices = TheWorld().invoices;
  // A table comment, a comment on field 2 and a method comment object with markup for method 5 are
  // stored before the document opens.
  ASSERT_EQ(SetTableComment(invoices, VString(), VString("What was sold"), nullptr), kelp::VE_OK);
  ASSERT_EQ(SetFieldComment(invoices, 2, VString(), VString("Who bought"), nullptr), kelp::VE_OK);
  const std::string span = "Sums <b>up</b> &amp; more<br/>second line";
  ASSERT_EQ(database->GetResourceManager()->GetCurFile()->AddResData(span.data(), int32_t(span.size()),
                                                                     kMethodCommentResType, 5, nullptr, nullptr, true),
            0);
  auto doc = Open({u"$a:=[Invoices]Customer+[Invoices]Total", u"Utilities", u"$b:=[Nowhere]Name"});
  auto tipAt = [&](int32_t line, int32_t pos) {
    VString tip;
    int32_t kind = -1;
    fSyntax.GetTip(doc.get(), line, pos, tip, kind);
    EXPECT_EQ(kind, 0);
    return tip.ToUTF8();
  };
  VString realType;
  // A field without a comment shows the name of its type, here the real kind.
  TypeKindToString(1, 0, realType);  // the language's real kind
  ASSERT_FALSE(realType.IsEmpty());

  // Comment objects are installed only for these cases; SetEditorComments(nullptr) removes them
  // again.
  InstallEditorComments();
  struct Case {
    int32_t line, pos;
    std::string tip;
  };
  // The method comment comes back with its tags dropped, "&amp;" as "&" and the line break as a
  // carriage return.
  for (const Case& c : std::vector<Case>{
           {0, 16, "Who bought"},                   // a field's comment
           {0, 33, realType.ToUTF8()},              // a field without comment: its type
           {1, 3, "Sums up & more\rsecond line"},  // the method's comment object, as plain text
           {2, 8, ""},                              // a table that does not exist
       }) {
    SCOPED_TRACE(std::to_string(c.line) + " @" + std::to_string(c.pos));
    EXPECT_EQ(tipAt(c.line, c.pos), c.tip);
  }
  // Without comment objects the method has no tip (it has no code) and the field shows its type.
  SetEditorComments(nullptr);
  EXPECT_EQ(tipAt(1, 3), "");
  EXPECT_NE(tipAt(0, 16), "Who bought");
  EXPECT_FALSE(tipAt(0, 16).empty());
  // The method comment resource is removed so other tests find method 5 without one.
  database->GetResourceManager()->GetCurFile()->RemoveResource(kMethodCommentResType, 5);
}

// In the debugger the window's delegate answers first: for the selection under the mouse, then for
// the token.
class DebugDelegateDouble : public VDebugWindowDelegate {
 public:
  // Records each selection asked about and answers with fixed text; fAnswer false makes it
  // decline.
  bool GetTipForSelectedText(const VString& selected, VString& tip) override {
    fSelections.push_back(selected.ToUTF8());
    tip = VString("value of selection");
    return fAnswer;
  }
  // Records each token index asked about and answers with fixed text, or declines when fAnswer is
  // false.
  bool GetTipForToken(CParser*, int32_t tokenIndex, VString& tip) override {
    fTokens.push_back(tokenIndex);
    tip = VString("value of token");
    return fAnswer;
  }
  bool fAnswer = true;
  std::vector<std::string> fSelections;
  std::vector<int32_t> fTokens;
};

TEST_F(EditorSupport, DebuggerTipsComeFromItsDelegate) {
  DebugDelegateDouble delegate;
  auto doc = Open({u"$a:=Clip text($b;1)", u"$c:=2"});
  // The delegate is set on this document's parameters only.
  VLegacyLanguageSyntaxParams::Cast(doc->GetSyntaxParams())->SetDebugWindowDelegate(&delegate);
  auto tipAt = [&](int32_t line, int32_t pos) {
    VString tip;
    int32_t kind = -1;
    fSyntax.GetTip(doc.get(), line, pos, tip, kind);
    return tip.ToUTF8();
  };
  doc->Select(4, 13, 0, 0, false);
  EXPECT_EQ(tipAt(0, 6), "value of selection");
  EXPECT_EQ(tipAt(0, 1), "value of token");  // outside the selection
  EXPECT_EQ(tipAt(1, 5), "value of token");  // another line
  // Only the position inside the selection asked about the selection; the other two asked about
  // their tokens.
  EXPECT_EQ(delegate.fSelections, std::vector<std::string>({"Clip text"}));
  EXPECT_EQ(delegate.fTokens.size(), 2u);
  // A delegate that cannot evaluate leaves the editor's own tip.
  delegate.fAnswer = false;
  VString proto;
  CParser::GetCommandProto(&VLegacyLanguage::sInstance, 12, proto, false);
  // When the delegate declines, the command's own tip shows, starting with its prototype, and $a
  // at 1 gets none.
  EXPECT_EQ(tipAt(0, 6).substr(0, proto.ToUTF8().size()), proto.ToUTF8());
  EXPECT_EQ(tipAt(0, 1), "");
}

TEST_F(EditorSupport, HelpOnTheCommandAtTheCaret) {
  fHost.UseFolder(kelp::VFilePath(VString(GoldenFolder() + "/resources/")));
  // A static counter, because the opener is a plain function pointer and the lambda can capture
  // nothing.
  static int32_t opened = 0;
  VLegacyLanguageSyntax::SetCommandDocumentationOpener([](int32_t command) { opened = command; });
  auto doc = Open({u"$a:=Clip text($b;1)"});
  VString proto;
  CParser::GetCommandProto(&VLegacyLanguage::sInstance, 12, proto, false);
  // With the caret at 7 inside "Clip text", help shows the prototype and opens command 12's
  // documentation.
  doc->Select(7, 7, 0, 0, false);
  fSyntax.CallHelp(doc.get());
  EXPECT_EQ(Text(doc->GetHelpText()), Text(proto));
  EXPECT_EQ(opened, 12);
  // A selection that starts with anything but a command gives no help.
  opened = 0;
  doc->ShowHelpText(VString());
  // Selection 0 to 10 starts with "$a", not a command, so no help text is shown.
  doc->Select(0, 10, 0, 0, false);
  fSyntax.CallHelp(doc.get());
  EXPECT_TRUE(doc->GetHelpText().IsEmpty());
  doc->Select(4, 13, 0, 0, false);
  fSyntax.CallHelp(doc.get());
  EXPECT_EQ(Text(doc->GetHelpText()), Text(proto));
  // The opener is removed so later tests open nothing.
  VLegacyLanguageSyntax::SetCommandDocumentationOpener(nullptr);
}

TEST_F(EditorSupport, WhatCanBeFollowedToItsDefinition) {
  struct Case {
    const char16_t* line;
    int32_t pos;
    bool can;
    int32_t start, end;  // -1: not checked
  };
  // "Main" at 1 spans 0 to 4. In a comment the word under the caret counts, so "Main" spans 14 to
  // 18. Numbers and operators cannot be followed; a text, a local and a field can.
  for (const Case& c : std::vector<Case>{
           {u"$a:=Clip text($b;1)", 6, true, 4, 13},
           {u"$a:=Clip text($b;1)", 15, true, -1, -1},       // a local variable
           {u"Main", 1, true, 0, 4},
           {u"vName:=1", 2, true, -1, -1},
           {u"$a:=12", 5, false, -1, -1},                     // a number
           {u"$a:=\"Main\"", 6, true, -1, -1},                // a text
           {u"$a:=1+2", 5, false, -1, -1},
           {u"[Customers]Name:=1", 3, true, -1, -1},
           {u"$a:=1  // see Main here", 15, true, 14, 18},    // the word under the caret in a comment
           {u"$a:=1  // see 12 here", 15, false, 14, 16},
           {u"", 0, false, -1, -1},
       }) {
    SCOPED_TRACE(VString(c.line).ToUTF8() + " @" + std::to_string(c.pos));
    auto doc = Open({c.line});
    // start and end are checked even when the answer is false, as the comment case with "12" (14
    // to 16) shows.
    int32_t start = -1, end = -1;
    EXPECT_EQ(fSyntax.CanGotoDefinition(doc.get(), 0, c.pos, start, end), c.can);
    if (c.start >= 0) {
      EXPECT_EQ(std::make_pair(start, end), std::make_pair(c.start, c.end));
    }
  }
}

TEST_F(EditorSupport, SymbolsOfTheDatabaseForSQLLines) {
  VQ7Database* database = TheWorld().database.Get();
  // A named index, a group and a schema of the database.
  CStrataBase* base = database->GetStrataBase();
  // Creates an index named ByCity on Customers field 2, then a group Sales and a schema Ledger.
  auto city = VRefPtr<CStrataField>::Adopt(TheWorld().customers->RetainStrataField(2));
  const VString indexName("ByCity");
  ASSERT_EQ(base->CreateIndexOnOneField(city.Get(), 0, false, nullptr, 0, &indexName, nullptr, 0, nullptr, nullptr),
            kelp::VE_OK);
  VSecurityManager* security = database->OpenSecurityManager();
  security->CreateGroup(VSecurityManager::kPositiveSide, VString("Sales"));
  security->SQLSchemaCreate(7, VString("Ledger"));

  auto doc = Open({u"$count:=vTotal+<>shared+$1", u"Start SQL", u"SELECT Name FROM Customers", u"Stop SQL"});
  // The table is built while the index exists. The index is deleted right after, and its name is
  // still expected among the symbols.
  auto symbols = VRefPtr<IAutoCompleteSymbolTable>::Adopt(BuildSQLSymbolTable(database, doc.get()));
  base->DeleteIndexByName(indexName, nullptr, 0, nullptr);
  std::vector<std::string> names;
  const IAutoCompleteSymbolTable::IAutoCompleteSymbol* customers = nullptr;
  for (const auto* symbol : symbols->GetSymbols()) {
    VString text;
    symbol->GetCompletionText(text);
    names.push_back(std::to_string(symbol->GetType()) + ":" + text.ToUTF8());
    if (text == VString("Customers")) customers = symbol;
  }
  // Each name carries its symbol type in front: the tables, the local $count named without its "$"
  // while $1 keeps it, the process and interprocess variables, the index, the group and the
  // schema.
  for (const char* expected : {"0:Customers", "0:Invoices", "0:Archive", "7:count", "8:vTotal", "9:<>shared", "7:$1",
                               "5:ByCity", "6:Sales", "4:Ledger"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  ASSERT_NE(customers, nullptr);
  EXPECT_FALSE(customers->IsSystem());
  // The column is found with its name written in capitals, and Customers has five columns.
  const auto* column = customers->GetSubSymbol(VString("CITY"));
  ASSERT_NE(column, nullptr);
  EXPECT_EQ(column->GetType(), IAutoCompleteSymbolTable::kColumnSymbol);
  std::vector<IAutoCompleteSymbolTable::IAutoCompleteSymbol*> columns;
  customers->GetSubSymbols(IAutoCompleteSymbolTable::kColumnSymbol, columns);
  EXPECT_EQ(columns.size(), 5u);
  // A view symbol has no sub-symbols, not even one with its own name.
  IAutoCompleteSymbolTable::VViewSymbol view(VString("Recent"));
  EXPECT_EQ(view.GetSubSymbol(VString("Recent")), nullptr);

  // Suggestions asked on an SQL line go to the SQL syntax object, with no crash and nothing added by
  // the language's own variables.
  CTipInfoArray tips;
  int32_t start = -1;
  // Called once with a tip array and once without; only that neither call crashes is checked.
  fSyntax.GetSuggestions(doc.get(), 2, 10, &tips, start, true);
  fSyntax.GetSuggestions(doc.get(), 2, 10, nullptr, start, true);
}

// The variable sets are rebuilt after a declaration method of the application's database is written,
// and the name sets start again when the application's database changes.
TEST_F(EditorSupport, NameSetsFollowTheDeclarationsAndTheDatabase) {
  VQ7Database* database = TheWorld().database.Get();
  // Method 20 must be among the method list's compiler methods for the write below to mark the
  // sets stale.
  AddMethod(database, 20, "Compiler_Variables");
  // Sharing fSyntax adds the listener that marks it stale; it is unshared once the write has been
  // checked.
  VLegacyLanguageSyntax::SetShared(&fSyntax);
  auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(nullptr, VString(u"$a:=1")));
  ASSERT_TRUE(tokens);
  fSyntax.BuildVariablesSet();
  EXPECT_FALSE(fSyntax.AreVariablesStale());
  ASSERT_EQ(tokens->WriteResource(database, 3), 0);  // an ordinary method
  EXPECT_FALSE(fSyntax.AreVariablesStale());
  // The declaration method: a simple declaration declares every variable, an array declaration its
  // first, any other command none.
  auto declarations = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::Create());
  // Each line is a command followed by its variables between parentheses, separated by separators.
  // A variable's name is a length byte followed by its characters, with the scope as given.
  auto line = [&](int16_t command, std::vector<std::pair<uint8_t, const char*>> variables) {
    VQ7FormulaBuilder builder;
    builder.PutCommand(command);
    builder.PutKeyword(kToken_OpenParen);
    for (size_t i = 0; i < variables.size(); ++i) {
      if (i) builder.PutKeyword(kToken_Separator);
      vardef variable{};
      variable.index = variable.index2 = -1;
      variable.scope = variables[i].first;
      variable.name[0] = uint8_t(std::strlen(variables[i].second));
      std::memcpy(variable.name + 1, variables[i].second, variable.name[0]);
      builder.PutVariable(variable);
    }
    builder.PutKeyword(kToken_CloseParen);
    ASSERT_TRUE(declarations->AddLine(builder.Create()));
  };
  // Worked: the first line declares vFirst and vSecond with scope 1 and gShared with scope 2. The
  // array line declares only aList, command 12's line declares nothing, and the last line declares
  // gRows.
  line(283, {{1, "vFirst"}, {2, "gShared"}, {1, "vSecond"}});
  line(218, {{1, "aList"}, {1, "vNotDeclared"}});
  line(12, {{1, "vNotEither"}});
  line(1222, {{2, "gRows"}});
  ASSERT_EQ(declarations->WriteResource(database, 20), 0);
  // Writing method 20 went through the listener, which found it among the compiler methods.
  EXPECT_TRUE(fSyntax.AreVariablesStale());
  VLegacyLanguageSyntax::SetShared(nullptr);
  {
    auto doc = Open({u"$a:=1"});
    CTipInfoArray process, interprocess;
    // Asking for suggestions rebuilds the stale sets first. Scope-1 names go to the process names
    // and scope-2 names to the interprocess names, shown with "<>".
    fSyntax.AddSuggestionsFromVariablesSet(doc.get(), VString(), &process, false, true);
    fSyntax.AddSuggestionsFromVariablesSet(doc.get(), VString(), &interprocess, true, true);
    EXPECT_FALSE(fSyntax.AreVariablesStale());
    auto names = [](CTipInfoArray& tips) {
      std::vector<std::string> out;
      for (int32_t i = 0; i < tips.GetCount(); ++i) out.push_back(tips[i]->GetDisplayText().ToVString().ToUTF8());
      return out;
    };
    EXPECT_EQ(names(process), std::vector<std::string>({"aList", "vFirst", "vSecond"}));
    EXPECT_EQ(names(interprocess), std::vector<std::string>({"<>gRows", "<>gShared"}));
  }

  SetObjectNotation(true);
  auto doc = Open({u"$o.size:=1", u"$x:=$o.", u"// note"});
  int32_t start = -1;
  // With no tip array, the dot at 7 gathers "size" into the member sets.
  fSyntax.InsertChar(doc.get(), u'.', 1, 7, nullptr, start);  // gathers the members met
  fSyntax.BuildVariablesSet();
  auto members = [&] {
    CTipInfoArray tips;
    fSyntax.AddSuggestionsFromMembersSet(doc.get(), VString("s"), &tips, true);
    return tips.GetCount();
  };
  // With prefix "s" only "size" is offered; "length" is in the set but does not start with "s".
  EXPECT_EQ(members(), 1);
  fSyntax.InsertChar(doc.get(), u'e', 2, 7, nullptr, start);  // same database: nothing is forgotten
  EXPECT_EQ(members(), 1);
  EXPECT_FALSE(fSyntax.AreVariablesStale());
  // With another application database, the next InsertChar follows it, emptying the member sets
  // and marking the variables stale. The fixture database is put back at once.
  VQ7Database::SetApplicationDatabase(TheWorld().component.Get());
  fSyntax.InsertChar(doc.get(), u'e', 2, 7, nullptr, start);
  VQ7Database::SetApplicationDatabase(database);
  EXPECT_EQ(members(), 0);
  EXPECT_TRUE(fSyntax.AreVariablesStale());
  SetObjectNotation(false);
}

TEST_F(EditorSupport, MembersMetAreOfferedAfterADot) {
  SetObjectNotation(true);
  auto doc = Open({u"$o.size:=1", u"$o.push(1)", u"$x:=$o."});
  // After the clean only "length" is in the member names, before anything is gathered.
  fSyntax.CleanMembersSet();
  int32_t start = -1;
  // Without a tip array the browse gathers the members met into the sets.
  fSyntax.InsertChar(doc.get(), u'.', 2, 7, nullptr, start);
  CTipInfoArray tips;
  // The second call offers after the dot at 7: "length" and "size" in class 15, and "push" as a
  // member function in class 16.
  fSyntax.InsertChar(doc.get(), u'.', 2, 7, &tips, start);
  SetObjectNotation(false);
  EXPECT_EQ(start, 7);
  std::vector<std::string> shown;
  for (int32_t i = 0; i < tips.GetCount(); ++i)
    shown.push_back(std::to_string(tips[i]->StyleID()) + ":" + tips[i]->GetDisplayText().ToVString().ToUTF8());
  EXPECT_EQ(shown, std::vector<std::string>({"15:length", "15:size", "16:push"}));
}

}  // namespace
