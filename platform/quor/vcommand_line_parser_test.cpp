/*
 * Checks the command-line parser end to end through a shared fixture that declares a text, a path,
 * a hidden and a flag option, and captures the print and error routines into strings. Each test or
 * case builds a fresh Fixture, so no parsed value or captured text carries over. Results are
 * checked by value, by IsSet or by the exact captured text.
 */
#include "platform/quor/vcommand_line_parser.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kelp;
using Kind = VCommandLineParser::Kind;

namespace {
// A parser with a text option, a path option, a flag and bare arguments; prints are captured.
struct Fixture {
  VCommandLineParser parser;
  VString printed, errors;
  Fixture() {
    parser.SetPrintRoutine([this](const VString& t) { printed += t; });
    parser.SetErrorRoutine([this](const VString& t) { errors += t; });
    parser.AddHelpParagraph("Tool\n\n");
    parser.AddOption("name", u'n', Kind::Text, "A name");
    parser.AddOption("file", u'f', Kind::FilePath, "A file");
    parser.AddOption("secret", 0, Kind::Text, "Hidden")->SetHidden(true);
    parser.AddOption("verbose", 0, Kind::Flag, "Talk more");
  }
  // Puts a program name first, since Parse starts at argv[1]; the pointers stay valid through the
  // call.
  int Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "prog");
    return parser.Parse(int(args.size()), args.data());
  }
};
}  // namespace

// Covers a separate value, a value attached to a short name, a value holding another '=', a flag,
// and "--" ending the options.
TEST(CommandLine, ParsesLongShortAndAttachedValues) {
  Fixture f;
  f.parser.AcceptBareArguments(false);
  ASSERT_EQ(f.Parse({"--name", "a", "-f/abs/x", "--secret=s=t", "--verbose", "--", "--not-an-option"}),
            VCommandLineParser::kParsed);
  EXPECT_EQ(f.parser.GetValue("name"), VString("a"));
  EXPECT_EQ(f.parser.GetValue("file"), VString("/abs/x"));
  EXPECT_EQ(f.parser.GetValue("secret"), VString("s=t"));
  EXPECT_TRUE(f.parser.IsSet("verbose"));
  ASSERT_EQ(f.parser.GetBareArguments().size(), 1u);
  EXPECT_EQ(f.parser.GetBareArguments()[0], VString("--not-an-option"));
}

// The current folder is unknown, so only the leading slash and the relative tail are checked.
TEST(CommandLine, RelativePathsBecomeAbsolute) {
  Fixture f;
  f.parser.AcceptBareArguments(true);
  ASSERT_EQ(f.Parse({"-f", "rel/x", "bare"}), VCommandLineParser::kParsed);
  EXPECT_TRUE(f.parser.GetValue("file").BeginsWith("/"));
  EXPECT_TRUE(f.parser.GetValue("file").EndsWith("/rel/x"));
  EXPECT_TRUE(f.parser.GetBareArguments()[0].EndsWith("/bare"));
}

TEST(CommandLine, FlagValues) {
  struct Case {
    const char* arg;
    int result;
    bool set;
  } cases[] = {{"--verbose", 0, true},         {"--verbose=1", 0, true},  {"--verbose=true", 0, true},
               {"--verbose=0", 0, false},      {"--verbose=false", 0, false},
               {"--verbose=maybe", VCommandLineParser::kRefused, false}};
  // "maybe" is refused and, with fFlag untouched, IsSet stays false.
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.Parse({c.arg}), c.result) << c.arg;
    EXPECT_EQ(f.parser.IsSet("verbose"), c.set) << c.arg;
    if (c.result != 0) {
      EXPECT_NE(f.errors.Find("expected 0, 1, true or false"), -1) << c.arg;
    }
  }
}

TEST(CommandLine, RefusesBadCommandLines) {
  struct Case {
    std::vector<const char*> args;
    const char* message;
  } cases[] = {
      {{"--unknown"}, "unknown option '--unknown'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--name"}, "option '--name' expects a value"},
      {{"bare"}, "unexpected argument 'bare'"},
  };
  // "bare" is refused because this fixture never calls AcceptBareArguments; each message ends with
  // the newline Refuse adds.
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.Parse(c.args), VCommandLineParser::kRefused) << c.message;
    EXPECT_EQ(f.errors.ToUTF8(), std::string(c.message) + "\n");
  }
}

TEST(CommandLine, HelpListsVisibleOptionsBetweenParagraphs) {
  Fixture f;
  EXPECT_EQ(f.Parse({"--name", "x", "--help"}), VCommandLineParser::kHelpPrinted);
  std::string help = f.printed.ToUTF8();
  // rfind from 0 matches only a prefix, so this checks that the paragraph comes first; the hidden
  // option's name must appear nowhere.
  EXPECT_EQ(help.rfind("Tool\n\n", 0), 0u);
  EXPECT_NE(help.find("-n, --name <text>"), std::string::npos);
  EXPECT_NE(help.find("-f, --file <path>"), std::string::npos);
  EXPECT_NE(help.find("--verbose"), std::string::npos);
  EXPECT_EQ(help.find("secret"), std::string::npos);
}
