// The open dialogs' answer paths, scripted: choose, create, cancel at each step.
#include "app/shell/open_dialogs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/headless_dialogs.h"
#include "ui/file_dialogs.h"

using kelp::VError;
using kelp::VFile;
using kelp::VFilePath;
using kelp::VRefPtr;
using kelp::VString;

namespace fs = std::filesystem;

namespace {

class OpenDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place and returns the same buffer, so the pattern
    // must be a writable array; fRoot then holds the new folder's absolute path.
    char pattern[] = "/tmp/q7_opendlg_XXXXXX";
    fRoot = mkdtemp(pattern);
    // Headless alerts are written into fTold, which tests search for what the user was told, such
    // as the text naming 169 when another structure's data file is chosen.
    SetHeadlessDialogsOutput(&fTold);
    VFileDialog::ClearScriptedAnswers();
    VQ7AltOpenDialog::ClearScriptedAnswers();
    VMissingDataFileDialog::ClearScriptedActions();
    // Each test starts with two structures that each have a data file beside them: Base.Q7B with
    // Base.Q7D, and Other/Other.Q7B with Other/Other.Q7D.
    MakeStructure("Base.Q7B", "Base.Q7D", false);
    MakeStructure("Other/Other.Q7B", "Other/Other.Q7D", false);
    fStructure = File("Base.Q7B");
  }
  void TearDown() override {
    // The output is detached before fTold is destroyed with the fixture.
    SetHeadlessDialogsOutput(nullptr);
    VFileDialog::ClearScriptedAnswers();
    VQ7AltOpenDialog::ClearScriptedAnswers();
    VMissingDataFileDialog::ClearScriptedActions();
    fs::remove_all(fRoot);
  }
  // Builds an absolute path under the temporary folder, e.g. "Base.Q7D" becomes fRoot +
  // "/Base.Q7D".
  VFilePath Path(const std::string& relative) const { return VFilePath(VString((fRoot + "/" + relative).c_str())); }
  // Adopt takes over the reference that new created, so the caller holds exactly one.
  VRefPtr<VFile> File(const std::string& relative) const { return VRefPtr<VFile>::Adopt(new VFile(Path(relative))); }
  // Makes a structure at relative and creates its parent folders first. When opener is set, it
  // gets the "structure_opener" extra property. When data is not empty, it also gets a data file
  // at that path.
  void MakeStructure(const std::string& relative, const std::string& data, bool opener) const {
    fs::create_directories(fs::path(fRoot + "/" + relative).parent_path());
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    VError error = kelp::VE_OK;
    CStrataBase* base = manager->CreateBase(File(relative).Get(), 2, nullptr, &error);
    ASSERT_NE(base, nullptr) << error;
    if (opener) {
      auto bag = VRefPtr<kelp::VValueBag>::Adopt(base->RetainExtraProperties());
      bag->SetAttribute(VString("structure_opener"), true);
      ASSERT_EQ(base->SetExtraProperties(bag.Get()), kelp::VE_OK);
    }
    if (!data.empty()) {
      ASSERT_TRUE(base->CreateData(File(data).Get(), 2, nullptr, 0, &error, true, 0)) << error;
    }
    // Each base is closed before the helper returns; its files stay on disk for the dialogs to
    // find.
    base->CloseAndRelease(true);
  }
  // Queues a path as the file dialog's next answer. Cancel queues std::nullopt, which a run
  // returns as a cancellation. Answers are taken in the order they were queued.
  void Choose(const std::string& relative) { VFileDialog::ScriptNextAnswer(Path(relative)); }
  void Cancel() { VFileDialog::ScriptNextAnswer(std::nullopt); }
  // Turns a file into the text the cases compare: "(none)" for null, otherwise the path without
  // the root and its slash. For example, fRoot + "/Other/Other.Q7D" becomes "Other/Other.Q7D"; a
  // path outside the root is returned whole.
  std::string Relative(const VFile* file) const {
    if (!file) return "(none)";
    std::string text = file->GetPath().GetPath().ToUTF8();
    // rfind with position 0 only matches at the start, so this is a starts-with test.
    return text.rfind(fRoot, 0) == 0 ? text.substr(fRoot.size() + 1) : text;
  }

  std::string fRoot;
  VString fTold;
  VRefPtr<VFile> fStructure;
};

}  // namespace

// Each case scripts the radio button, or nothing to cancel, and queues the file dialog's answers.
// It then runs a fresh dialog and checks the action, file and told flag. Cancelling quits and
// tells the user. Choosing another file returns it; cancelling or a missing file quits. A new file
// gets the data extension, so "New" and "New.txt" both give "New.Q7D".
TEST_F(OpenDialogsTest, AlternateOpenAnswers) {
  struct Case {
    const char* radio;                 // null: the dialog cancelled
    std::vector<const char*> files;    // the file dialog's answers (null: cancel)
    int32_t action;
    const char* file;
    bool told;
  } cases[] = {
      {nullptr, {}, kAltOpen_Quit, "(none)", true},
      {"rContinue", {}, kAltOpen_Continue, "(none)", false},
      {"rRestore", {}, kAltOpen_Restore, "(none)", false},
      {"rMSC", {}, kAltOpen_MaintenanceCentre, "(none)", false},
      {"rSelectOther", {"Base.Q7D"}, kAltOpen_SelectOther, "Base.Q7D", false},
      {"rSelectOther", {nullptr}, kAltOpen_Quit, "(none)", false},  // cancelling the file dialog quits
      {"rSelectOther", {"Missing.Q7D"}, kAltOpen_Quit, "(none)", false},
      {"rCreateNew", {"New"}, kAltOpen_CreateNew, "New.Q7D", false},
      {"rCreateNew", {"New.txt"}, kAltOpen_CreateNew, "New.Q7D", false},
      {"rCreateNew", {nullptr}, kAltOpen_Quit, "(none)", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // File answers are cleared for every case, so answers a case did not use cannot feed the next
    // one.
    VFileDialog::ClearScriptedAnswers();
    if (c.radio) VQ7AltOpenDialog::ScriptNextAnswer(VString(c.radio));
    for (const char* file : c.files) file ? Choose(file) : Cancel();
    VQ7AltOpenDialog dialog(fStructure.Get());
    AltOpenDialogResult result;
    dialog.RunModal(result);
    EXPECT_EQ(result.fAction, c.action) << "case " << n;
    EXPECT_EQ(Relative(result.fResultFile), c.file) << "case " << n;
    EXPECT_EQ(result.fTold, c.told) << "case " << n;
    ++n;
  }
  // The last view is that of the final case; its message must mention the alternate-open key and
  // the cancel button must have a title.
  VQ7DialogView view = VQ7AltOpenDialog::GetLastView();
  EXPECT_NE(view.fTitles[VString("oMess")].ToUTF8().find("option (alt)"), std::string::npos)
      << view.fTitles[VString("oMess")].ToUTF8();
  EXPECT_FALSE(view.fTitles[VString("oCancel")].IsEmpty());
}

// The first choice, the other structure's data file, is refused with a 169 alert and the dialog
// runs again. The second choice is taken, so the run count grows by exactly 2.
TEST_F(OpenDialogsTest, ADataFileOfAnotherStructureIsRefusedAndAskedAgain) {
  Choose("Other/Other.Q7D");
  Choose("Base.Q7D");
  VFile* file = nullptr;
  int32_t before = VFileDialog::GetRunCount();
  EXPECT_EQ(SelectDataFile(fStructure.Get(), &file, true), kFileDialogChosen);
  EXPECT_EQ(Relative(file), "Base.Q7D");
  EXPECT_EQ(VFileDialog::GetRunCount() - before, 2);
  EXPECT_NE(fTold.ToUTF8().find("169"), std::string::npos) << fTold.ToUTF8();
  VFileDialog last = VFileDialog::GetLastRun();
  EXPECT_EQ(last.GetOptions(), 0x410000u);
  // The default folder is the structure's folder, with a trailing slash.
  EXPECT_EQ(last.GetDefaultFolder().GetPath().ToUTF8(), fRoot + "/");
  // SelectDataFile hands out a new reference, which the test releases before reusing file.
  file->Release();
  file = nullptr;
  // Without the check any data file is taken.
  Choose("Other/Other.Q7D");
  EXPECT_EQ(SelectDataFile(fStructure.Get(), &file, false), kFileDialogChosen);
  EXPECT_EQ(Relative(file), "Other/Other.Q7D");
  file->Release();
}

TEST_F(OpenDialogsTest, TheCreateDialogProposesAFreeName) {
  // With Base.Q7D made in SetUp and Base1.Q7D written here, the proposed name skips both and lands
  // on Base2.Q7D.
  std::ofstream(fRoot + "/Base1.Q7D") << "x";  // Base.Q7D exists already
  Cancel();
  VFile* file = nullptr;
  // Cancelling the only scripted run returns kFileDialogCancelled and leaves file null.
  EXPECT_EQ(CreateDataFile(fStructure.Get(), &file), kFileDialogCancelled);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(VFileDialog::GetLastRun().GetDefaultName().ToUTF8(), "Base2.Q7D");
}

TEST_F(OpenDialogsTest, AStructureOpenerAsksForAStructure) {
  // This structure has no data file and the opener property, so SelectDataFile asks for a
  // structure file and returns the chosen .Q7B.
  MakeStructure("Opener.Q7B", "", true);
  Choose("Other/Other.Q7B");
  VFile* file = nullptr;
  EXPECT_EQ(SelectDataFile(File("Opener.Q7B").Get(), &file, true), kFileDialogChosen);
  EXPECT_EQ(Relative(file), "Other/Other.Q7B");
  EXPECT_EQ(VFileDialog::GetLastRun().GetMessage().ToUTF8(), "Select a Q7 Structure File");
  EXPECT_EQ(VFileDialog::GetLastRun().GetOptions(), 0x410002u);
  file->Release();
}

// In each case the dialog takes scripted buttons until one closes it, and each button that opens a
// file dialog takes the next file answer. In the fourth case, bOpen's file dialog is cancelled, so
// the dialog stays open. bCreate then receives "Fresh", which gives Fresh.Q7D with created set. An
// unknown button changes nothing.
TEST_F(OpenDialogsTest, MissingDataFileAnswers) {
  struct Case {
    std::vector<const char*> actions;
    std::vector<const char*> files;
    const char* file;
    bool created;
    bool noData;
  } cases[] = {
      {{}, {}, "(none)", false, false},                                   // closed without a choice
      {{"bOpen"}, {"Base.Q7D"}, "Base.Q7D", false, false},
      {{"bOpen", "bNoData"}, {nullptr}, "(none)", false, true},           // the cancelled file dialog stays
      {{"bOpen", "bCreate"}, {nullptr, "Fresh"}, "Fresh.Q7D", true, false},
      {{"bCreate"}, {nullptr}, "(none)", false, false},                   // stays, then nothing more
      {{"bUnknown", "bNoData"}, {}, "(none)", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    VFileDialog::ClearScriptedAnswers();
    VMissingDataFileDialog::ClearScriptedActions();
    for (const char* action : c.actions) VMissingDataFileDialog::ScriptNextAction(VString(action));
    for (const char* file : c.files) file ? Choose(file) : Cancel();
    // created starts true so each case shows whether the dialog wrote false when nothing is to be
    // created.
    bool created = true, noData = false;
    // Adopt takes the reference ShowAndRetainFile returns; a null result stays null.
    auto file = VRefPtr<VFile>::Adopt(VMissingDataFileDialog::ShowAndRetainFile(fStructure.Get(), &created, &noData));
    EXPECT_EQ(Relative(file.Get()), c.file) << "case " << n;
    EXPECT_EQ(created, c.created) << "case " << n;
    EXPECT_EQ(noData, c.noData) << "case " << n;
    // Every scripted action must be used up, so no case leaves a button for the next one.
    EXPECT_FALSE(VMissingDataFileDialog::HasScriptedActions()) << "case " << n;
    ++n;
  }
  // The last run's message names the structure file.
  EXPECT_NE(VMissingDataFileDialog::GetLastView().fTitles[VString("Mess0")].ToUTF8().find("Base.Q7B"),
            std::string::npos);
}
