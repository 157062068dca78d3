/*
 * Checks ParseQ7CommandLine end to end. ParseArgs feeds it a fake process command line and
 * collects what the parser prints and the errors it reports. The tests then compare the result
 * code, the filled options and those texts. Each case runs a fresh parser, so nothing carries over
 * between calls.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "structure/product_version.h"

using namespace kelp;

namespace {
struct ParseResult {
  int result = -1;
  StartOptions options;
  std::string printed;
  std::string refused;
};

ParseResult ParseArgs(std::vector<const char*> args) {
  // The program name comes first, as in a real argv, so the options start at index 1.
  args.insert(args.begin(), "Q7");
  sProcessCommandLineArgc = int(args.size());
  sProcessCommandLineArgv = const_cast<char**>(args.data());
  ParseResult run;
  VCommandLineParser parser;
  parser.SetPrintRoutine([&run](const VString& t) { run.printed += t.ToUTF8(); });
  parser.SetErrorRoutine([&run](const VString& t) { run.refused += t.ToUTF8(); });
  run.result = ParseQ7CommandLine(parser, run.options);
  // The globals point into args, so they are cleared before it goes out of scope at the return.
  sProcessCommandLineArgc = 0;
  sProcessCommandLineArgv = nullptr;
  return run;
}
}  // namespace

TEST(Q7CommandLine, BarePathsReplaceTheFileOptions) {
  ParseResult r = ParseArgs({"--structure", "/a", "--data", "/b", "/c", "/d"});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.options.structure, VString("/c"));
  EXPECT_EQ(r.options.data, VString("/d"));

  r = ParseArgs({"-s", "/a", "/c"});
  EXPECT_EQ(r.options.structure, VString("/c"));
  EXPECT_TRUE(r.options.data.IsEmpty());

  // With three bare paths only the first is taken; data stays empty because no --data was given.
  r = ParseArgs({"/x", "/y", "/z"});
  EXPECT_EQ(r.options.structure, VString("/x"));
  EXPECT_TRUE(r.options.data.IsEmpty());
}

TEST(Q7CommandLine, VersionWinsOverOtherOptions) {
  ParseResult r = ParseArgs({"--structure", "/a", "--version"});
  EXPECT_EQ(r.result, 2);
  EXPECT_EQ(r.printed, std::string(Q7_PRODUCT_VERSION) + "\n");
  EXPECT_TRUE(r.options.structure.IsEmpty());

  r = ParseArgs({"--version=maybe"});
  EXPECT_EQ(r.result, VCommandLineParser::kRefused);
}

TEST(Q7CommandLine, RefusalsEndWithTheUsageLine) {
  for (const char* wrong : {"--bogus", "-q", "--version=maybe"}) {
    ParseResult r = ParseArgs({"--structure", "/a", wrong});
    EXPECT_EQ(r.result, VCommandLineParser::kRefused) << wrong;
    // The usage line follows the parser's own message, hence the newline before it.
    EXPECT_NE(r.refused.find("\nusage: Q7 [--structure FILE] [--data FILE]"), std::string::npos) << r.refused;
  }
}

TEST(Q7CommandLine, DialogOptions) {
  ParseResult r = ParseArgs({"--custom-dialog", "Welcome", "--custom-dialog-param", "p"});
  EXPECT_EQ(r.options.customDialog, VString("Welcome"));
  EXPECT_EQ(r.options.customDialogParam, VString("p"));
  r = ParseArgs({"--custom-dialog="});
  EXPECT_TRUE(r.options.customDialog.IsEmpty());
}

TEST(Q7CommandLine, HelpStartsWithTheProductName) {
  ParseResult r = ParseArgs({"--help"});
  // rfind from position 0 tests that the printed text starts with the prefix.
  EXPECT_EQ(r.printed.rfind("Q7\n\n\n", 0), 0u);
  EXPECT_NE(r.printed.find("\nHelp:\n  --version"), std::string::npos);
  EXPECT_EQ(r.printed.find("custom-dialog"), std::string::npos);
}
