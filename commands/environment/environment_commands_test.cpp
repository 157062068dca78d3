// The document and quit commands run from method text: the bytes a written document holds by
// character set and line-ending mode, relative paths, refused sets and failed writes leaving the
// old content; the quit command's restart, plain quit and stop of the calling method; and the
// prototype lines both commands are parsed with.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "structure/q7_folders.h"
#include "commands/environment/environment_commands.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vfolder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"

namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class TextToDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    fRoot = fs::temp_directory_path() / ("q7_text_to_document_" + std::to_string(getpid()));
    fs::remove_all(fRoot);
    fs::create_directories(fRoot);
    ASSERT_TRUE(fHarness.AddMethods(
        "=== Write2\nWrite text to document($1;$2)\n"
        "=== Write3\nWrite text to document($1;$2;$3)\n"
        "=== Write4\nWrite text to document($1;$2;$3;$4)\n"));
  }
  void TearDown() override { fs::remove_all(fRoot); }

  // Runs method with the cells (freed afterwards); the language error it leaves.
  int16_t RunWith(const std::string& method, std::vector<ChampVar> cells) {
    int16_t error = fHarness.Run(method, cells);
    for (ChampVar& cell : cells) effcv(cell);
    return error;
  }

  fs::path fRoot;
  VLanguageHarness fHarness;
};

TEST_F(TextToDocument, WritesTheWholeTextInTheSetAndLineEndsAsked) {
  const std::string text = "caf\xC3\xA9\rline\r\nend\n";
  // The set (a name, or a MIB number when the name is empty) and the mode; -1: not passed.
  struct Case {
    const char* setName;
    int32_t setNumber;
    int32_t mode;
    std::string expected;
  } cases[] = {
      {"", -1, -1, "caf\xC3\xA9\nline\nend\n"},                 // UTF-8, the system's line ends
      {"UTF-8", 0, 2, "caf\xC3\xA9\r\nline\r\nend\r\n"},        // CR LF
      {"utf-8", 0, 4, "caf\xC3\xA9\nline\nend\n"},               // LF
      {"", 106, 0, text},                                       // MIB 106, line ends as they are
      {"", 4, 7, "caf\xE9\rline\r\nend\n"},                     // ISO-8859-1, unknown mode: as they are
      {"UTF-16LE", 0, 3, std::string("c\0a\0f\0\xE9\0\n\0l\0i\0n\0e\0\n\0e\0n\0d\0\n\0", 28)},
  };
  for (const Case& c : cases) {
    fs::path file = fRoot / "out.txt";
    std::ofstream(file) << "an older and longer content that must go entirely";
    std::vector<ChampVar> parameters{test_cells::Text(file.string().c_str()), test_cells::Text(text.c_str())};
    if (c.setNumber >= 0) {
      parameters.push_back(c.setName[0] ? test_cells::Text(c.setName) : test_cells::Longint(c.setNumber));
      parameters.push_back(test_cells::Longint(c.mode));
    }
    std::string method = "Write" + std::to_string(parameters.size());
    ASSERT_EQ(RunWith(method, parameters), 0);
    EXPECT_EQ(fHarness.ErrorsText(), "none");
    EXPECT_EQ(ReadBytes(file), c.expected) << c.expected;
  }
}

TEST_F(TextToDocument, ARelativePathIsTakenInTheDatabaseFolder) {
  auto folder = kelp::VRefPtr<kelp::VFolder>::Adopt(
      RetainQ7Folder(kQ7Folder_HostStructureFolder, false, fHarness.GetDatabase()));
  ASSERT_TRUE(folder);
  fs::path base(folder->GetPath().GetPath().ToUTF8());
  fs::create_directories(base / "sub");
  ASSERT_EQ(RunWith("Write2", {test_cells::Text(":sub:note.txt"), test_cells::Text("hello")}), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(ReadBytes(base / "sub" / "note.txt"), "hello");
  fs::remove_all(base / "sub");
}

TEST_F(TextToDocument, RefusedSetsAndFailedWritesLeaveTheOldContentAndRaiseAnError) {
  fs::path file = fRoot / "kept.txt";
  std::ofstream(file) << "kept";
  // An unknown set: -10512, nothing written.
  ASSERT_EQ(RunWith("Write3", {test_cells::Text(file.string().c_str()), test_cells::Text("new"),
                               test_cells::Text("no-such-set")}),
            0);
  EXPECT_EQ(fHarness.ErrorsText(), "-10512@Write3:1");
  EXPECT_EQ(ReadBytes(file), "kept");
  // A folder that does not exist: the write fails and says so instead of passing in silence.
  ASSERT_EQ(RunWith("Write2", {test_cells::Text((fRoot / "missing" / "x.txt").string().c_str()),
                               test_cells::Text("new")}),
            0);
  EXPECT_EQ(fHarness.ErrorsText(), "-43@Write2:1");
  EXPECT_FALSE(fs::exists(fRoot / "missing"));
  // A folder's path names no document.
  ASSERT_EQ(RunWith("Write2", {test_cells::Text((fRoot.string() + "/").c_str()), test_cells::Text("new")}), 0);
  EXPECT_NE(fHarness.ErrorsText(), "none");
  EXPECT_TRUE(fs::is_directory(fRoot));
}

// ----- Quit

struct RecordingHandler : IQ7QuitCommandHandler {
  bool IsQuitting() override { return quitting; }
  void QuitAsynchronously() override { calls.push_back("quit"); }
  void RestartWithSameDatabase() override { calls.push_back("restart"); }
  bool quitting = false;
  std::vector<std::string> calls;
};

// A harness with both quit methods; the quit aborts the process's context for good, so each call
// gets a harness of its own.
struct QuitHarness {
  QuitHarness() {
    EXPECT_TRUE(harness.AddMethods(
        "=== Quit0\nafter:=0\nQuit application\nafter:=1\n"
        "=== Quit1\nafter:=0\nQuit application($1)\nafter:=1\n"));
  }
  VLanguageHarness harness;
};

class QuitApplication : public ::testing::Test {
 protected:
  void SetUp() override { SetQuitCommandHandler(&fHandler); }
  void TearDown() override { SetQuitCommandHandler(nullptr); }

  RecordingHandler fHandler;
};

TEST_F(QuitApplication, MinusThreeRestartsAnyOtherValueQuitsAndTheMethodStops) {
  struct Case {
    const char* method;
    std::vector<int32_t> parameter;
    const char* call;
  } cases[] = {{"Quit0", {}, "quit"}, {"Quit1", {-3}, "restart"}, {"Quit1", {-2}, "quit"}, {"Quit1", {0}, "quit"}};
  for (const Case& c : cases) {
    QuitHarness q;
    fHandler.calls.clear();
    std::vector<ChampVar> parameters;
    for (int32_t value : c.parameter) parameters.push_back(test_cells::Longint(value));
    q.harness.Run(c.method, parameters);
    EXPECT_EQ(fHandler.calls, std::vector<std::string>{c.call}) << c.method;
    EXPECT_EQ(q.harness.Var("after"), "0r") << c.method;  // the calling method stopped
  }
}

TEST_F(QuitApplication, NothingHappensWhileTheApplicationAlreadyQuits) {
  QuitHarness q;
  fHandler.quitting = true;
  ASSERT_EQ(q.harness.Run("Quit1", {test_cells::Longint(-3)}), 0);
  EXPECT_TRUE(fHandler.calls.empty());
  EXPECT_EQ(q.harness.Var("after"), "1r");
  SetQuitCommandHandler(nullptr);
  ASSERT_EQ(q.harness.Run("Quit0"), 0);
  EXPECT_EQ(q.harness.Var("after"), "1r");
}

TEST(EnvironmentPrototypes, CallsAreParsedAgainstTheirParameterLists) {
  VLanguageHarness harness;
  // The routines are replaced: only the parsing of the calls is looked at.
  for (const char* name : {"Quit application", "Write text to document", "Launch outside program",
                           "Set outside program variable", "Application version", "Text digest",
                           "Open URL or document", "Get regional setting", "Write to event log", "List fonts",
                           "Move message cursor", "Show current record"})
    harness.SetCommand(VLanguageHarness::CommandNumber(name), [](runtimeq7Link*) {});
  struct Case {
    const char* line;
    bool accepted;
  } cases[] = {
      {"Quit application", true},
      {"Quit application(-3)", true},
      {"Quit application(1;2)", false},
      {"Write text to document(\"a\";\"b\")", true},
      {"Write text to document(\"a\";\"b\";\"UTF-8\";2)", true},
      {"Write text to document(\"a\";\"b\";106)", true},
      {"Write text to document(\"a\")", false},
      {"Write text to document(\"a\";\"b\";\"UTF-8\";2;3)", false},
      {"Launch outside program(\"ls\")", true},
      {"Launch outside program(\"ls\";\"in\";out;err;pid)", true},
      {"Launch outside program(\"ls\";\"in\";\"literal\";err)", true},
      {"Launch outside program(\"ls\";\"in\";out;err;pid;more)", false},
      {"Set outside program variable(\"a\")", false},
      {"Set outside program variable(\"a\";\"b\")", true},
      {"Application version(*)", true},
      {"Application version(build;0)", true},
      {"Text digest(\"a\")", false},
      {"Text digest(\"a\";3)", true},
      {"Open URL or document(\"u\";*)", true},
      {"Open URL or document(\"u\";\"app\")", true},
      {"Get regional setting(1;value)", true},
      {"Get regional setting(1)", false},
      {"Write to event log(\"m\")", true},
      {"Write to event log(4;\"m\";2)", true},
      {"List fonts(list;*)", true},
      {"List fonts(list;2)", true},
      {"Move message cursor(1)", false},
      {"Show current record([Customers])", true},
      {"Show current record", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "Parse" + std::to_string(++n);
    ASSERT_TRUE(harness.AddMethod(name, std::string(c.line) + "\n")) << c.line;
    size_t before = harness.Calls().size();
    harness.Run(name);
    EXPECT_EQ(harness.ErrorsText() == "none", c.accepted) << c.line << ": " << harness.ErrorsText();
    EXPECT_EQ(harness.Calls().size() > before, c.accepted) << c.line;
  }
}

}  // namespace
