// The outside path commands from method text on the data commands' test database: a value kept in a
// file the engine chooses and read back after the record is loaded again, a file named by the
// method taken and written, a reload after the file changed, and the errors of bad modes and paths,
// nothing being written outside the database's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "engine/strata_base.h"
#include "platform/basalt/vstring.h"
#include "testing/harness/record_test_database.h"
#include "testing/support/core/file_test_support.h"

namespace {

using test_files::ReadFile;

using test_files::WriteFile;

class OutsidePathCommands : public testing::Test {
 protected:
  void SetUp() override {
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
    kelp::VString path;
    fData->Db().Base()->GetDataFilePath(path);
    fFolder = std::filesystem::path(path.ToUTF8()).parent_path().string();
  }
  void TearDown() override { fData.reset(); }

  std::string Run(const std::string& text) { return fData->Run(text); }
  // Text between quotes for method text.
  static std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

  std::unique_ptr<record_test::RecordTestDatabase> fData;
  std::string fFolder;  // the data file's
};

TEST_F(OutsidePathCommands, AValueInAFileTheEngineChoosesComesBackWithItsRecord) {
  const std::string path = Run(
      "Create new record([People])\n[People]Name:=\"Ann\"\n[People]Notes:=\"kept outside\"\n"
      "Set field storage path([People]Notes;1)\n"
      "$0:=Get field storage path([People]Notes)\n"
      "Save current record([People])\n$0:=$0+\"|\"+Get field storage path([People]Notes)");
  // "*" until the save, then the file the engine wrote, below the data file's folder.
  const std::string prefix = "'*|" + fFolder + "/";
  ASSERT_EQ(path.rfind(prefix, 0), 0u) << path;
  const std::string file = path.substr(3, path.find("' | ") - 3);
  EXPECT_NE(file.find(".ExternalData/"), std::string::npos) << file;
  EXPECT_EQ(ReadFile(file), "kept outside");
  EXPECT_EQ(path.substr(path.size() - 7), " | none");
  EXPECT_EQ(Run("Unload current record([People])\nSelect all records([People])\nGo to first record([People])\n"
                "$0:=[People]Notes+\"|\"+Get field storage path([People]Notes)"),
            "'kept outside|" + file + "' | none");
  // Back in the data file: no outside path, the value kept.
  EXPECT_EQ(Run("Set field storage path([People]Notes;0)\nSave current record([People])\n"
                "Unload current record([People])\nGo to first record([People])\n"
                "$0:=[People]Notes+\"|\"+Get field storage path([People]Notes)"),
            "'kept outside|' | none");
}

TEST_F(OutsidePathCommands, AFileNamedByTheMethodIsTakenWrittenAndReloaded) {
  WriteFile(fFolder + "/letter.txt", "from the file");
  EXPECT_EQ(Run("Create new record([People])\nSet field storage path([People]Notes;" + Quoted(fFolder + "/letter.txt") +
                ")\n$0:=[People]Notes+\"|\"+Get field storage path([People]Notes)"),
            "'from the file|" + fFolder + "/letter.txt' | none");
  // A relative file need not exist: the save makes it, and the value is not reloaded meanwhile.
  EXPECT_EQ(Run("[People]Notes:=\"new text\"\n"
                "Set field storage path([People]Notes;\"../notes/new.txt\")\n$0:=[People]Notes\n"
                "Save current record([People])"),
            "'new text' | none");
  EXPECT_EQ(ReadFile(fFolder + "/notes/new.txt"), "new text");
  EXPECT_EQ(ReadFile(fFolder + "/letter.txt"), "from the file");
  WriteFile(fFolder + "/notes/new.txt", "edited elsewhere");
  EXPECT_EQ(Run("Reload field from storage path([People]Notes)\n$0:=[People]Notes"), "'edited elsewhere' | none");
  // Mode 1 keeps the value as it is.
  EXPECT_EQ(Run("Set field storage path([People]Notes;1)\n$0:=[People]Notes"), "'edited elsewhere' | none");
}

TEST_F(OutsidePathCommands, BadModesAndPathsAreRefusedAndNothingIsWrittenOutside) {
  const std::string outside = std::filesystem::path(fFolder).parent_path().string() + "/q7-outside-victim.txt";
  WriteFile(outside, "untouched");
  std::filesystem::create_directory(fFolder + "/sub");
  struct Case {
    std::string argument;
    std::string errors;
  } cases[] = {
      {"-1", "48"},
      {"2", "48"},
      {Quoted(fFolder + "/sub/"), "-37"},          // a folder
      {Quoted(fFolder + "/sub"), "-37"},
      {Quoted("relative/name.txt"), "-37"},       // neither full nor from ".."
      {Quoted("../"), "-37"},
      {Quoted(fFolder + "/missing.txt"), "-43"},
      {Quoted(outside), "-45"},                   // exists, but outside the folder
      {Quoted("../../q7-outside-victim.txt"), "-45"},
      {Quoted("/dev/null"), "-45"},
  };
  Run("Create new record([People])\n[People]Notes:=\"value\"\nSet field storage path([People]Notes;\"../kept.txt\")");
  for (const Case& c : cases) {
    EXPECT_EQ(Run("Set field storage path([People]Notes;" + c.argument + ")\n$0:=Get field storage path([People]Notes)"),
              "'" + fFolder + "/kept.txt' | " + c.errors)
        << c.argument;
  }
  EXPECT_EQ(Run("Save current record([People])\n$0:=[People]Notes"), "'value' | none");
  EXPECT_EQ(ReadFile(outside), "untouched");
  EXPECT_EQ(ReadFile(fFolder + "/kept.txt"), "value");
  std::filesystem::remove(outside);
  // No record loaded: an empty path, nothing done.
  EXPECT_EQ(Run("Unload current record([People])\nSet field storage path([People]Notes;1)\n"
                "$0:=Get field storage path([People]Notes)"),
            "'' | none");
}

}  // namespace
