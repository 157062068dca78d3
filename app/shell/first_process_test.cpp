// The checks of the structure's and the data file's format versions against the engine's before a
// database opens: which versions count as older, which alert or question each case gives, and what
// the parameters keep of the answers.
#include "app/shell/first_process.h"

#include <gtest/gtest.h>

#include <string>

#include "app/shell/startup_parameters.h"
#include "core/text/localization_manager.h"
#include "platform/basalt/vstring.h"
#include "structure/headless_dialogs.h"

namespace {

constexpr uint64_t Version(uint32_t major, uint32_t minor) { return (uint64_t(major) << 32) | minor; }

// The text a numbered message gives, as the alerts show it.
std::string Message(int16_t group, int16_t index) {
  kelp::VString text;
  LocalizeQ7String(group, index, text);
  return text.ToUTF8();
}

class VersionChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHeadlessDialogsOutput(&fShown);
    fParameters = kelp::VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
  }
  void TearDown() override { SetHeadlessDialogsOutput(nullptr); }

  std::string Shown() const { return fShown.ToUTF8(); }
  bool ShownMessage(int16_t group, int16_t index) const { return Shown().find(Message(group, index)) != std::string::npos; }

  kelp::VString fShown;
  kelp::VRefPtr<VDatabaseStartupParameters> fParameters;
};

TEST(FileVersions, OlderMeansALowerMajorOrExactly31UnderAnEngineAt32) {
  struct Case {
    uint64_t file, engine;
    bool older;
  } cases[] = {
      {Version(1, 0), Version(2, 0), true},   {Version(1, 9), Version(2, 0), true},
      {Version(2, 0), Version(2, 0), false},  {Version(2, 5), Version(2, 0), false},
      {Version(3, 1), Version(3, 2), true},   {Version(3, 1), Version(3, 3), false},
      {Version(3, 0), Version(3, 2), false},  {Version(3, 2), Version(3, 2), false},
      {Version(3, 1), Version(3, 1), false},  {Version(4, 0), Version(3, 2), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsOlderFileVersion(c.file, c.engine), c.older) << std::hex << c.file << " under " << c.engine;
}

TEST_F(VersionChecks, ANewerStructureMajorIsRefusedWithItsAlert) {
  EXPECT_FALSE(CheckStructureVersionForOpen(Version(3, 2), Version(4, 0), 3, nullptr, fParameters.Get()));
  EXPECT_TRUE(ShownMessage(400, 12)) << Shown();
  // A newer minor of the same major is the engine's own format.
  fShown.Clear();
  EXPECT_TRUE(CheckStructureVersionForOpen(Version(3, 2), Version(3, 7), 3, nullptr, fParameters.Get()));
  EXPECT_TRUE(Shown().empty()) << Shown();
}

TEST_F(VersionChecks, AnOlderStructureFollowsItsTypeAndTheConversionMode) {
  int reads = 0;
  auto compiledOnly = [&reads] {
    ++reads;
    return 1;
  };
  // 3.1 under an engine at 3.2 is older: a structure of compiled code only cannot be converted.
  EXPECT_FALSE(CheckStructureVersionForOpen(Version(3, 2), Version(3, 1), 3, compiledOnly, fParameters.Get()));
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(ShownMessage(400, 14)) << Shown();
  // The type already known is not read again.
  EXPECT_FALSE(CheckStructureVersionForOpen(Version(3, 2), Version(2, 0), 1, compiledOnly, fParameters.Get()));
  EXPECT_EQ(reads, 1);

  auto source = [] { return 0; };
  fParameters->SetStructureConversionMode(2);
  fShown.Clear();
  EXPECT_TRUE(CheckStructureVersionForOpen(Version(3, 2), Version(3, 1), 3, source, fParameters.Get()));
  EXPECT_TRUE(Shown().empty()) << Shown();
  // Mode 0 asks; a program without a user answers no, and the mode stays.
  fParameters->SetStructureConversionMode(0);
  EXPECT_FALSE(CheckStructureVersionForOpen(Version(3, 2), Version(3, 1), 3, source, fParameters.Get()));
  EXPECT_TRUE(ShownMessage(1012, 2)) << Shown();
  EXPECT_EQ(fParameters->GetStructureConversionMode(), 0);
  // Any other mode refuses without a word.
  fParameters->SetStructureConversionMode(1);
  fShown.Clear();
  EXPECT_FALSE(CheckStructureVersionForOpen(Version(3, 2), Version(3, 1), 3, source, fParameters.Get()));
  EXPECT_TRUE(Shown().empty()) << Shown();
  // The same structure under an engine at 3.3 opens without a question.
  fParameters->SetStructureConversionMode(0);
  EXPECT_TRUE(CheckStructureVersionForOpen(Version(3, 3), Version(3, 1), 3, source, fParameters.Get()));
  EXPECT_TRUE(Shown().empty()) << Shown();
}

TEST_F(VersionChecks, ACatalogPassesAsTheEnginesOwnVersion) {
  // The open gives a catalog the engine's version: it is neither newer nor older.
  EXPECT_TRUE(CheckStructureVersionForOpen(Version(3, 2), Version(3, 2), 0, nullptr, fParameters.Get()));
  EXPECT_TRUE(Shown().empty()) << Shown();
}

TEST_F(VersionChecks, ADataFileOneMajorNewerFollowsTheStructuresMode) {
  struct Case {
    int32_t mode;
    bool opens;
    bool alert;
    bool question;
  } cases[] = {
      {1, true, false, false},
      {0, false, true, false},
      {2, false, false, true},  // asked, and answered no without a user
  };
  for (const Case& c : cases) {
    fShown.Clear();
    fParameters->SetAllowOneNewerDataVersion(!c.opens);
    EXPECT_EQ(CheckDataVersionForOpen(Version(3, 2), Version(4, 0), [&c] { return c.mode; }, fParameters.Get()), c.opens)
        << c.mode;
    EXPECT_EQ(fParameters->GetAllowOneNewerDataVersion(), c.opens) << c.mode;
    EXPECT_EQ(ShownMessage(400, 21), c.alert) << c.mode << ": " << Shown();
    // A question is shown with the answer it took.
    EXPECT_EQ(Shown().find("answered: no") != std::string::npos, c.question) << c.mode << ": " << Shown();
  }
}

TEST_F(VersionChecks, OtherDataVersions) {
  int reads = 0;
  auto mode = [&reads] {
    ++reads;
    return 1;
  };
  // More than one major newer: refused whatever the structure says, which is not even read.
  EXPECT_FALSE(CheckDataVersionForOpen(Version(3, 2), Version(5, 0), mode, fParameters.Get()));
  EXPECT_TRUE(ShownMessage(400, 21)) << Shown();
  EXPECT_EQ(reads, 0);
  // Unknown and current versions go on.
  fShown.Clear();
  EXPECT_TRUE(CheckDataVersionForOpen(Version(3, 2), 0, mode, fParameters.Get()));
  EXPECT_TRUE(CheckDataVersionForOpen(Version(3, 2), Version(3, 2), mode, fParameters.Get()));
  EXPECT_TRUE(Shown().empty()) << Shown();
  // Older: the data conversion mode decides, and mode 0 asks 1012/25.
  fParameters->SetDataConversionMode(2);
  EXPECT_TRUE(CheckDataVersionForOpen(Version(3, 2), Version(3, 1), mode, fParameters.Get()));
  fParameters->SetDataConversionMode(0);
  EXPECT_FALSE(CheckDataVersionForOpen(Version(3, 2), Version(2, 9), mode, fParameters.Get()));
  EXPECT_TRUE(ShownMessage(1012, 25)) << Shown();
  EXPECT_EQ(reads, 0);
}

}  // namespace
