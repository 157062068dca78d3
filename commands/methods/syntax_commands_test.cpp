// The syntax commands on a database written to disk: the parse of every method with its log in the
// database's "Logs" folder, the parse of one method, the parse and rewrite of texts, the token kinds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/parameter_record.h"
#include "app/shell/application_database.h"
#include "commands/methods/syntax_commands.h"
#include "engine/strata_types.h"
#include "platform/basalt/vstring.h"
#include "structure/q7_database.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"

namespace fs = std::filesystem;
using kelp::VString;

namespace {

class SyntaxCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    std::string pattern = (fs::temp_directory_path() / "q7-syntax-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fFolder = pattern;
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}}};
    std::string problem;
    kelp::VFilePath structure = database_builder::BuildTestDatabase(description, fFolder, "Syntax", &problem);
    ASSERT_FALSE(structure.IsEmpty()) << problem;
    fDatabase = kelp::VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(structure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
    fLogs = fs::path(fFolder) / "Syntax.q7base" / "Logs";
  }
  void TearDown() override {
    fHarness.reset();
    if (VQ7Database::GetApplicationDatabase() == fDatabase.Get()) VQ7Database::SetApplicationDatabase(nullptr);
    fDatabase = nullptr;
    std::error_code error;
    fs::remove_all(fFolder, error);
  }

  // Runs "r:=" + call in a method of its own; answers r as the harness describes it.
  std::string Answer(const std::string& call) {
    const std::string name = "Ask" + std::to_string(++fAsked);
    if (!fHarness->AddMethod(name, "r:=" + call)) return "not added";
    fHarness->Run(name);
    return fHarness->Var("r");
  }
  std::string Log(const std::string& name) {
    std::ifstream in(fLogs / name, std::ios::binary);
    if (!in) return "missing";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string fFolder;
  fs::path fLogs;
  int fAsked = 0;
  kelp::VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
};

// A line that does not parse alone is logged with its number and fails the whole method too; a block
// left open fails the whole method only.
constexpr char kMethods[] =
    "=== Good\n$o:=New object\n$o.a:=1\nIf ($o.a=1)\n$o.b:=$o.a\nEnd if\n"
    "=== Broken1\n$a:=1\n$b:=($a+1).e\n$f:=2\n"
    "=== Broken2\nIf ($a=1)\n$b:=1\n"
    "=== Broken3\n$x:=1\n$y:=2\n$z:=($x+$y).w\n";

TEST_F(SyntaxCommands, ParseAllReportsEachBrokenMethodWithItsLines) {
  ASSERT_TRUE(fHarness->AddMethods(kMethods));
  EXPECT_EQ(Answer("_Q7_SYNTAX_PARSE_ALL"), "false");
  EXPECT_EQ(Log("do_SyntaxParseAll.log"), "Broken1_2\nBroken1\nBroken2\nBroken3_3\nBroken3\n");
  // The extended parse walks the components (none here) and answers true.
  EXPECT_EQ(Answer("_Q7_SYNTAX_EXTENDED_PARSE"), "true");
}

TEST_F(SyntaxCommands, ParseAllOfSoundMethodsWritesNoLog) {
  ASSERT_TRUE(fHarness->AddMethods("=== Good\n$o:=New object\n$o.a:=1\n"));
  EXPECT_EQ(Answer("_Q7_SYNTAX_PARSE_ALL"), "true");
  EXPECT_EQ(Log("do_SyntaxParseAll.log"), "missing");
}

TEST_F(SyntaxCommands, OneMethodParsedOrRewritten) {
  ASSERT_TRUE(fHarness->AddMethods(kMethods));
  const struct {
    const char* call;
    const char* answer;
    const char* log;  // the file the call leaves, and its content ("missing": none)
    const char* content;
  } cases[] = {
      {"_Q7_SYNTAX_PARSE_METHOD(\"Good\")", "true", "do_SyntaxParseMethod.Good.log", "missing"},
      {"_Q7_SYNTAX_PARSE_METHOD(\"nowhere\")", "true", "do_SyntaxParseMethod.nowhere.log", "missing"},
      {"_Q7_SYNTAX_PARSE_METHOD(\"broken1\")", "false", "do_SyntaxParseMethod.Broken1.log", "Broken1_2\n"},
      {"_Q7_SYNTAX_PARSE_METHOD(\"Broken2\")", "false", "do_SyntaxParseMethod.Broken2.log", ""},
      {"_Q7_SYNTAX_PREPROCESS_METHOD(\"Good\")", "true", "do_SyntaxTransformedMethod.Good.log", "missing"},
      {"_Q7_SYNTAX_PREPROCESS_METHOD(\"Broken2\")", "false", "do_SyntaxTransformedMethod.Broken2.log", "Broken2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(Answer(c.call), c.answer);
    EXPECT_EQ(Log(c.log), c.content);
  }
}

TEST_F(SyntaxCommands, TextsParsedRewrittenAndTokenized) {
  const struct {
    const char* call;
    const char* answer;
  } cases[] = {
      {"_Q7_SYNTAX_PARSE_STRING(\"$o.a:=1\")", "true"},
      {"_Q7_SYNTAX_PARSE_STRING(\"$b:=($a+1).e\")", "false"},
      {"_Q7_SYNTAX_PREPROCESS_STRING(\"$o.a.b:=$o.c\")", "'_Q7_OB_SET(_Q7_OB_GET($o;\"a\");\"b\";_Q7_OB_GET($o;\"c\"))'"},
      {"_Q7_SYNTAX_PREPROCESS_STRING(\"$b:=($a+1).e\")", "''"},
      {"_Q7_TOKENIZE(\"x:=1\";True)", "'variab assigne constante '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(Answer(c.call), c.answer);
  }
  // The stored method's tokens, line after line.
  ASSERT_TRUE(fHarness->AddMethods("=== Tokens\nx:=1\ny:=2\n"));
  EXPECT_EQ(Answer("_Q7_GET_METHOD_TOKENS(\"Tokens\")"), "'variab assigne constante variab assigne constante '");
  EXPECT_EQ(Answer("_Q7_GET_METHOD_TOKENS(\"nowhere\")"), "''");
}

// Object notation turned off for good: the level of the host database's record is written, and read
// back from the structure. (Whether methods then read with the notation is for the settings to say
// first: a database whose settings accept it keeps it.)
TEST_F(SyntaxCommands, DisableTokensWritesTheLevelIntoTheStoredRecord) {
  ASSERT_TRUE(WriteObjectTokenizationLevel(fDatabase.Get(), 23));
  ASSERT_EQ(parameter_record::GetVersion(fDatabase->GetParameterRecord()), 23u);
  ASSERT_TRUE(fHarness->AddMethod("Disable", "_Q7_FORCE_DISABLE_TOKENS"));
  EXPECT_EQ(fHarness->Run("Disable"), 0);
  EXPECT_EQ(parameter_record::GetVersion(fDatabase->GetParameterRecord()), 22u);
  fDatabase->SetParameterRecord({});
  ReloadParameterRecord(fDatabase.Get());
  EXPECT_EQ(parameter_record::GetVersion(fDatabase->GetParameterRecord()), 22u);
}

// Expression texts as data sources, evaluated in the calling method's frame: its locals are written
// and read; an expression is read but not written.
TEST_F(SyntaxCommands, DataSourcesOfExpressionTexts) {
  ASSERT_TRUE(fHarness->AddMethods(
      "=== Sources\n"
      "$x:=5\n"
      "_Q7 SET DATASOURCE VALUE(\"$x\";7)\n"
      "local:=$x\n"
      "sum:=_Q7 Get datasource value(\"$x+1\")\n"
      "pv:=\"a\"\n"
      "before:=_Q7 Get datasource stamp(\"pv\")\n"
      "_Q7 SET DATASOURCE VALUE(\"pv\";\"b\")\n"
      "after:=_Q7 Get datasource stamp(\"pv\")\n"
      "=== WriteExpression\n"
      "$x:=5\n"
      "_Q7 SET DATASOURCE VALUE(\"$x+1\";7)\n"
      "=== ReadNothing\n"
      "r:=_Q7 Get datasource value(\"(((\")\n"));
  EXPECT_EQ(fHarness->Run("Sources"), 0) << fHarness->ErrorsText();
  EXPECT_EQ(fHarness->ErrorsText(), "none");
  EXPECT_EQ(fHarness->Var("local"), "7r");
  EXPECT_EQ(fHarness->Var("sum"), "8r");
  EXPECT_EQ(fHarness->Var("pv"), "'b'");
  EXPECT_NE(fHarness->Var("before"), fHarness->Var("after"));
  fHarness->Run("WriteExpression");
  EXPECT_NE(fHarness->ErrorsText(), "none");
  // A text that is no expression reads as undefined (the undefined result makes no variable).
  EXPECT_EQ(fHarness->Run("ReadNothing"), 0);
  EXPECT_EQ(fHarness->Var("r"), "missing");
}

// Method names become file names: a separator or a control character cannot lead the log elsewhere.
TEST_F(SyntaxCommands, LogNamesStayInTheLogsFolder) {
  ASSERT_TRUE(WriteSyntaxLog(fDatabase.Get(), VString("do_SyntaxParseMethod.../../x\x1b.log"), VString("text")));
  EXPECT_EQ(Log("do_SyntaxParseMethod..._.._x_.log"), "text");
  EXPECT_FALSE(fs::exists(fs::path(fFolder) / "Syntax.q7base" / "x\x1b.log"));
  EXPECT_FALSE(WriteSyntaxLog(fDatabase.Get(), VString(".."), VString("text")));
}

}  // namespace
