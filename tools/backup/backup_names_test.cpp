/*
 * Tests for backup_names: archive and log naming, the segment-suffix test, removal of one backup
 * set from a real folder, trimming of the completion history and reading the last backup path from
 * a settings XML file. Each test gets a fresh temporary folder from SetUp, removed in TearDown
 * together with the application preferences. Tests that set gBackupPref or preferences undo them
 * before ending, so the globals never leak into the next test.
 */
#include "tools/backup/backup_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vpreferences.h"
#include "tools/backup/backup_settings.h"

using namespace kelp;
namespace fs = std::filesystem;

namespace {

class BackupNames : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/q7-backup-names-XXXXXX";
    // mkdtemp replaces the XXXXXX in pattern in place, so pattern then holds the created folder's
    // name.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fRoot = pattern;
  }
  void TearDown() override {
    // Clears the preferences the history test installs, so the next test starts without history.
    xBackupSetApplicationPreferences(nullptr);
    fs::remove_all(fRoot);
  }
  // The trailing slash makes the path a folder path, which PathIn adds file names to.
  VFilePath Folder() const { return VFilePath(VString(fRoot + "/")); }
  // Files hold one byte; only their names matter to the code under test.
  void Touch(const std::string& name) const { std::ofstream(fRoot + "/" + name) << "x"; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fRoot)) names.push_back(entry.path().filename().string());
    // Sorted because directory order is unspecified and the expectation is a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string fRoot;
};

TEST_F(BackupNames, ArchiveAndLogNames) {
  struct Case {
    int32_t number, sequence;
    const char* archive;
    const char* log;
  } cases[] = {
      {12, 0, "Sales[0012].Q7BK", "Sales[0012].Q7BL"},
      {0, 1, "Sales[0000].Q7BK", "Sales[0000].Q7BL"},
      {11, 2, "Sales[0011].Q7BK", "Sales[0011-0002].Q7BL"},
      {10000, 0, "Sales[10000].Q7BK", "Sales[10000].Q7BL"},
  };
  for (const Case& c : cases) {
    VString archive, log;
    xBackupMakeBackupFileName(Folder(), VString("Sales"), c.number, archive);
    xBackupMakeLogFileName(Folder(), VString("Sales"), c.number, c.sequence, log);
    EXPECT_EQ(archive.ToUTF8(), fRoot + "/" + c.archive);
    EXPECT_EQ(log.ToUTF8(), fRoot + "/" + c.log);
  }
  // The set after 9999 through the open settings.
  gBackupPref = new VBackupPref(VFilePath(VString(fRoot + "/Sales.Q7S")), VString(fRoot + "/Sales.Q7D"));
  gBackupPref->GetPrefs().fCurrentBackupSet = 9999;
  VString next;
  xBackupComputeBackupFileName(Folder(), next);
  EXPECT_EQ(next.ToUTF8(), fRoot + "/Sales[10000].Q7BK");
  delete gBackupPref;
  gBackupPref = nullptr;
}

TEST_F(BackupNames, SuffixTest) {
  EXPECT_TRUE(HasNoneOrDotNumericalSuffix(VString("abc"), 3));
  EXPECT_TRUE(HasNoneOrDotNumericalSuffix(VString("abc.12"), 3));
  EXPECT_FALSE(HasNoneOrDotNumericalSuffix(VString("abc."), 3));
  EXPECT_FALSE(HasNoneOrDotNumericalSuffix(VString("abc.tmp"), 3));
  EXPECT_FALSE(HasNoneOrDotNumericalSuffix(VString("abc.1.tmp"), 3));
  EXPECT_FALSE(HasNoneOrDotNumericalSuffix(VString("abcd"), 3));
}

TEST_F(BackupNames, RemovingASetTakesItsSegmentsOnly) {
  for (const char* name : {"Sales[0003].Q7BK", "sales[0003].q7bk.1", "Sales[0003].Q7BK.3", "Sales[0003].Q7BK.tmp",
                           "Sales[0003].Q7BK.1.tmp", "Sales[0002].Q7BL", "Sales[0002-0004].Q7BL", "Sales[0004].Q7BK",
                           "Sales[0003].Q7BL", "Other[0003].Q7BK"})
    Touch(name);
  std::vector<VString> archives, logs;
  // A stale entry checks that the output list is emptied before results are added.
  archives.push_back(VString("stale"));
  xBackupRemoveArchives(Folder(), VString("Sales"), 3, &archives, &logs);
  // Three archive files go: "Sales[0003].Q7BK" and its ".1" (in lower case) and ".3" segments. The
  // .tmp names, set 4, log 3, the sequenced log and the other stem stay.
  EXPECT_EQ(archives.size(), 3u);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].ToUTF8(), fRoot + "/Sales[0002].Q7BL");
  EXPECT_EQ(Names(), (std::vector<std::string>{"Other[0003].Q7BK", "Sales[0002-0004].Q7BL", "Sales[0003].Q7BK.1.tmp",
                                               "Sales[0003].Q7BK.tmp", "Sales[0003].Q7BL", "Sales[0004].Q7BK"}));

  // Set 1's log prefix is [0000]; only the kinds asked for go.
  Touch("Sales[0001].Q7BK");
  Touch("Sales[0000].Q7BL");
  // For n = 1 the log prefix is [0000]. With no archive list, archives are left alone, which the
  // next two checks confirm.
  xBackupRemoveArchives(Folder(), VString("Sales"), 1, nullptr, &logs);
  // One, not two: the list was emptied before this call.
  EXPECT_EQ(logs.size(), 1u);
  EXPECT_TRUE(fs::exists(fRoot + "/Sales[0001].Q7BK"));
  EXPECT_FALSE(fs::exists(fRoot + "/Sales[0000].Q7BL"));
}

TEST_F(BackupNames, HistoryKeepsTheLastSetsOfEachDatabase) {
  auto preferences = VRefPtr<VPreferences>::Adopt(VPreferences::Create());
  xBackupSetApplicationPreferences(preferences.Get());
  // A setCount of 0 never trims, so seven completions build up before the trimming call.
  for (int i = 1; i <= 5; ++i) xBackupAddBackupFileToPref(VString("A" + std::to_string(i)), VString("/a.Q7S"), VString("/a.Q7D"), 0);
  for (int i = 1; i <= 2; ++i) xBackupAddBackupFileToPref(VString("B" + std::to_string(i)), VString("/b.Q7S"), VString("/b.Q7D"), 0);
  // The data path differs in text but names the same file as "/a.Q7D", so it joins A1–A5 when
  // three are kept.
  xBackupAddBackupFileToPref(VString("A6"), VString("/a.Q7S"), VString("/x/../a.Q7D"), 3);
  std::vector<VString> archives, structures, datas;
  xBackupGetBackupPrefData(archives, structures, datas);
  std::vector<std::string> names;
  for (const VString& archive : archives) names.push_back(archive.ToUTF8());
  EXPECT_EQ(names, (std::vector<std::string>{"A4", "A5", "B1", "B2", "A6"}));
  EXPECT_EQ(structures.size(), 5u);
  // Index 2 is B1, the oldest survivor after A4 and A5.
  EXPECT_EQ(datas[2].ToUTF8(), "/b.Q7D");

  xBackupSetApplicationPreferences(nullptr);
  xBackupGetBackupPrefData(archives, structures, datas);
  EXPECT_TRUE(archives.empty()) << "no preferences, no history";
}

TEST_F(BackupNames, LastBackupPathFromTheSettingsFile) {
  std::string file = fRoot + "/Backup.xml";
  // Writes DatabaseName and LastBackupPath as counted item lists under the node paths the reader
  // queries.
  auto write = [&](const std::string& names, const std::string& paths) {
    std::ofstream(file, std::ios::trunc) << "<PreferencesQ7><Backup><DataBase><DatabaseName>" << names
                                         << "</DatabaseName><LastBackupPath>" << paths
                                         << "</LastBackupPath></DataBase></Backup></PreferencesQ7>";
  };
  write("<ItemsCount>2</ItemsCount><Item1>/a.Q7D</Item1><Item2>/b.Q7D</Item2>",
        "<ItemsCount>2</ItemsCount><Item1>/a[0001].Q7BK</Item1><Item2>/b[0007].Q7BK</Item2>");
  VString path;
  EXPECT_EQ(xBackupGetLastBackupPath(VFilePath(VString(file)), VString("/b.Q7D"), path), VE_OK);
  EXPECT_EQ(path.ToUTF8(), "/b[0007].Q7BK");
  // An unknown data file is not an error: the call answers VE_OK with an empty path.
  EXPECT_EQ(xBackupGetLastBackupPath(VFilePath(VString(file)), VString("/c.Q7D"), path), VE_OK);
  EXPECT_TRUE(path.IsEmpty());
  // Two names against one path cannot be paired, so the call fails and the path is cleared.
  write("<ItemsCount>2</ItemsCount><Item1>/a.Q7D</Item1><Item2>/b.Q7D</Item2>",
        "<ItemsCount>1</ItemsCount><Item1>/a[0001].Q7BK</Item1>");
  EXPECT_EQ(xBackupGetLastBackupPath(VFilePath(VString(file)), VString("/a.Q7D"), path), MakeVError(kCOMPONENT_KELP, 205));
  EXPECT_TRUE(path.IsEmpty());
  EXPECT_EQ(xBackupGetLastBackupPath(VFilePath(), VString("/a.Q7D"), path), MakeVError(kCOMPONENT_KELP, 205));
}

TEST_F(BackupNames, SettingsFileBesideTheStructure) {
  VFilePath path;
  // The settings file sits in Preferences/Backup beside the structure file's folder.
  xBackupGetXMLPrefFilePath(VFilePath(VString("/srv/db/Base.Q7S")), path);
  EXPECT_EQ(path.GetPath().ToUTF8(), "/srv/db/Preferences/Backup/Backup.xml");
  xBackupGetXMLPrefFilePath(VFilePath(), path);
  EXPECT_FALSE(path.IsValid());
}

}  // namespace
