// The journal commands run from method text on a journaled database: the JSON export in its three
// parameter forms (read back with jq), the missing journal and the bad paths, and the commands that
// only a server offers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/strata_base.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "structure/q7_database.h"
#include "testing/harness/record_test_database.h"
#include "testing/support/engine/strata_test_support.h"

namespace {

namespace fs = std::filesystem;
using kelp::VFile;
using kelp::VFilePath;
using kelp::VRefPtr;
using kelp::VString;

class JournalCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
    fFolder = fs::temp_directory_path() / ("q7_journal_commands_" + std::to_string(::getpid()));
    fs::remove_all(fFolder);
    fs::create_directories(fFolder);
  }
  void TearDown() override {
    if (CStrataBase* base = Base()) base->SetJournalFile(nullptr);
    fData.reset();
    fs::remove_all(fFolder);
  }
  CStrataBase* Base() { return fData->Harness().GetDatabase()->GetStrataBase(); }
  std::string Journal() { return (fFolder / "data.journal").string(); }
  // The journal's path as the language writes it in Document.
  std::string JournalDocument() {
    std::string path = Journal().substr(1);
    for (char& c : path)
      if (c == '/') c = ':';
    return path;
  }
  void StartJournal() {
    auto file = VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(Journal()))));
    ASSERT_EQ(Base()->SetJournalFile(file.Get()), kelp::VE_OK);
  }
  // Runs text, then answers OK and Document.
  std::string Run(const std::string& text) {
    return fData->Run(text + "\n$0:=Value to text(OK)+\"|\"+Document");
  }
  std::string Jq(const std::string& filter, const std::string& file) {
    std::string out;
    std::string command = "jq -r '" + filter + "' '" + file + "' 2>&1";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[256];
      while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
      pclose(pipe);
    }
    return out;
  }

  std::unique_ptr<record_test::RecordTestDatabase> fData;
  fs::path fFolder;
};

TEST_F(JournalCommands, JournalToJSONWritesOneElementPerOperation) {
  // Without a journal and without a path: nothing exported.
  std::string out = fFolder.string() + "/out/";
  EXPECT_EQ(Run("Journal to JSON(\"" + out + "\")"), "'0|' | none");
  EXPECT_FALSE(fs::exists(out + "JournalExport.json"));

  StartJournal();
  ASSERT_EQ(fData->Run("Create new record([People])\n[People]Name:=\"Ann\"\nSave current record([People])\n"
                       "Create new record([People])\n[People]Name:=\"Bob\"\nSave current record([People])\n"
                       "[People]Name:=\"Bobby\"\nSave current record([People])"),
            "undefined | none");
  // (folder): the current journal; Document is its path.
  EXPECT_EQ(Run("Journal to JSON(\"" + out + "\")"), "'1|" + JournalDocument() + "' | none");
  EXPECT_EQ(Jq(".operations | length", out + "JournalExport.json"), "3\n");
  EXPECT_EQ(Jq("[.operations[].actionName] | length", out + "JournalExport.json"), "3\n");
  EXPECT_NE(Jq(".operations[2].values | tostring", out + "JournalExport.json").find("Bobby"), std::string::npos);

  // (folder; path): the option is 0; (folder; 1; path; 3): option 1 leaves the values out.
  std::string second = fFolder.string() + "/second/";
  EXPECT_EQ(Run("Journal to JSON(\"" + second + "\";\"" + Journal() + "\")"), "'1|" + JournalDocument() + "' | none");
  EXPECT_EQ(Jq(".operations | length", second + "JournalExport.json"), "3\n");
  std::string third = fFolder.string() + "/third/";
  EXPECT_EQ(Run("Journal to JSON(\"" + third + "\";1;\"" + Journal() + "\";3)"), "'1|" + JournalDocument() + "' | none");
  EXPECT_EQ(Jq("[.operations[] | has(\"values\")] | any", third + "JournalExport.json"), "false\n");
  // An existing export is not written over.
  EXPECT_EQ(Run("Journal to JSON(\"" + third + "\";1;\"" + Journal() + "\")").substr(0, 3), "'0|");
}

TEST_F(JournalCommands, BadPathsAndServerOnlyCommands) {
  StartJournal();
  // A path that names nothing: the file-not-found error, OK 0.
  std::string result = Run("Journal to JSON(\"" + fFolder.string() + "/out/\";\"" + fFolder.string() + "/none.journal\")");
  EXPECT_EQ(result.substr(0, 3), "'0|") << result;
  EXPECT_NE(result.find("| -43"), std::string::npos) << result;
  // A folder path that gives no folder: OK 0 and an empty Document.
  EXPECT_EQ(Run("Journal to JSON(\"\")").substr(0, 5), "'0|' ");

  for (const char* command : {"Start new journal", "Integrate journal(\"x\")", "Integrate mirror journal(\"x\")"}) {
    EXPECT_EQ(fData->Run(std::string("OK:=1\n") + command + "\n$0:=OK"), "0 | 1412") << command;
  }
  EXPECT_EQ(fData->Run("OK:=0\nShow journal\n$0:=OK"), "1 | none");
  Base()->SetJournalFile(nullptr);
  EXPECT_EQ(fData->Run("OK:=1\nShow journal\n$0:=OK"), "0 | 1403");
}

}  // namespace
