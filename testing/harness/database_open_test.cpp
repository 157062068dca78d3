// The open sequence of the application database on structures written to disk by the builder: the
// order of its steps, a failure at each step, the parameters record's versions, the identifiers of
// deleted tables, the version range of a structure, and structure files that cannot be opened as
// asked (held by another engine, read-only on disk, newer, damaged, not a structure).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "structure/parameter_record.h"
#include "structure/q7_folders.h"
#include "app/shell/startup_choice.h"
#include "app/shell/application_database.h"
#include "app/shell/core_application.h"
#include "app/shell/database_services.h"
#include "app/shell/startup_parameters.h"
#include "core/text/legacy_handles.h"
#include "engine/strata_base.h"
#include "engine/strata_errors.h"
#include "engine/strata_manager.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "language/runtime/language_errors.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/os/vresource_chain.h"
#include "structure/form_list.h"
#include "structure/method_list.h"
#include "structure/pseudo_res_strata.h"
#include "structure/pseudo_resources.h"
#include "structure/headless_dialogs.h"

namespace {

namespace pr = parameter_record;
using kelp::VRefPtr;
using kelp::VString;

// The application's code for the generic open failure report. Tests turn it into an error with
// MakeErrorQ7 to compare it with what a failed open pushes.
constexpr int16_t kOpenFailed = -10509;

// Steps told by every open, in the order the listener got them. SetUp clears it, and tests that
// loop over cases clear it again before each open.
std::vector<std::string> sSteps;
// SetUp clears it. A test sets it to a step name to make the open fail at that step.
std::string sFailAt;
// Runs at the failing step just before it reports failure, so a test can leave erreure set or
// throw an error, as a real step would.
std::function<void()> sOnFail;

// Installed as the open listener in SetUp. It records each step name and returns false only for
// the step named in sFailAt, after running sOnFail there. The open then stops at that step, which
// AFailureStopsAtItsStepAndIsReportedOnce checks by finding that step last in sSteps.
bool RecordStep(const char* step) {
  sSteps.emplace_back(step);
  // Any step other than the chosen one lets the sequence go on.
  if (sFailAt != step) return true;
  if (sOnFail) sOnFail();
  return false;
}

// The steps whose failure stops the sequence, in their order.
const std::vector<std::string> kTestedSteps = {
    "_OpenStrata",           "_Init_ResourceChain",     "_Init_Param",       "_CheckStructureVersion",
    "_Init_Login",           "_Init_Explorer",          "_Init_CritHandles", "_Init_MethodList",
    "_Init_FormLists",       "_Init_StyleSheetManager", "_Init_TipsManager", "_Init_Filters",
    "_Init_DatabaseMethods", "_CheckIdentity",          "_OpenDatafile",     "_Init_FileSystems",
    "_Init_PostDataOpened",  "_Init_RegisterProjectMethodPatches"};

// What a command prints on its standard output.
std::string Run(const std::string& command) {
  // Reads the command's output through a pipe in chunks of at most 255 characters. If popen fails,
  // the result is empty, and the exit status is never looked at.
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    // pclose waits for the command to end before the output is returned.
    pclose(pipe);
  }
  return out;
}

// sha256sum prints the 64 hex digits of the digest first and the file name after them, so the
// first 64 characters are the digest alone.
std::string Sha256(const std::string& path) { return Run("sha256sum '" + path + "'").substr(0, 64); }

// Counts the errors in the context whose code equals code. The comparison adds 1 for a match and 0
// otherwise.
int CountErrors(const kelp::VErrorContext& context, kelp::VError code) {
  int count = 0;
  for (const auto& error : context.GetErrors()) count += error->GetError() == code;
  return count;
}

// Each test gets a fresh folder with a built database named Shop, holding the tables People and
// Places and one project method. The step listener and the headless dialog output are installed
// for it, and TearDown removes both and the folder.
class DatabaseOpen : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here leaves SetUp, and gtest then skips the test body.
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-database-open");
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}}, {"Places", {{"City", kStrataField_String, 40}}}};
    // This name is taken on purpose, so DeletedTablesGiveTheirTriggerAndFormsToTheProject sees its
    // orphan trigger renamed with the suffix _1.
    description.projectMethods = {{"___Orphan___Trigger", "$0:=1"}};
    std::string problem;
    // Returns the structure file's path. On failure the path is empty and problem says why.
    fStructure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
    // These are globals shared with RecordStep, so what an earlier test left in them is reset
    // here.
    sSteps.clear();
    sFailAt.clear();
    sOnFail = nullptr;
    // From here on, each step of every open in the test is recorded.
    SetApplicationDatabaseOpenListener(&RecordStep);
    // Alerts shown headless are written into fDialogs, where tests search them for texts.
    SetHeadlessDialogsOutput(&fDialogs);
  }
  void TearDown() override {
    // Both listeners are removed first, so no later close reaches RecordStep or this fixture's
    // fDialogs.
    SetApplicationDatabaseOpenListener(nullptr);
    SetHeadlessDialogsOutput(nullptr);
    // Dropping the last reference closes the application database before its files are removed.
    // RunsItsStepsInOrderAndOpens shows that gDatabase_application returns to null at that point.
    fDatabase = nullptr;
    // Gives back the write permission that a read-only case may have taken away.
    chmod(StructurePath().c_str(), 0644);
    strata_test::RemoveFolder(fFolder);
  }

  // The UTF-8 form of the path, for POSIX calls and shell commands.
  std::string StructurePath() const { return fStructure.GetPath().ToUTF8(); }

  // Opens the built database with the data file named (none: the one it links, or the default one
  // beside it); the errors the open leaves are in fErrors.
  bool Open(const std::string& dataPath = std::string(), bool createData = false) {
    // A new file object is made from the path on each call, because tests change fStructure or the
    // file between opens.
    auto structure = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(fStructure));
    auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
    parameters->SetStructureFile(structure.Get());
    // With no data path the open chooses the data file itself: the linked one, or the default one
    // beside the structure. TheDataFileIsCreatedBesideTheStructureAndLinked covers both.
    if (!dataPath.empty()) {
      auto data = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(dataPath))));
      parameters->SetDataFile(data.Get());
      // Without this flag a missing named file fails with VE_FILE_NOT_FOUND and nothing is made,
      // as DataFilesThatCannotBeUsedAreLeftAsTheyWere shows.
      parameters->SetCreateDataFile(createData);
    }
    // Cleared so that only the alerts of this open are searched.
    fDialogs.Clear();
    // Installs a fresh error context for this open only. Its errors are copied out before the
    // installer goes out of scope at return.
    kelp::StErrorContextInstaller errors(false);
    // Open returns null on failure. Adopt takes over the reference it returns.
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(VQ7Database_application_impl::Open(parameters.Get(), false));
    // The copy is taken while the installer still lives. Tests read the count, the last error and
    // its parameters from it.
    fErrors = errors.GetContext();
    return fDatabase != nullptr;
  }

  // Runs edit on the design resources of the closed structure.
  void EditStructure(const std::function<void(VQ7Database*, CPseudoResContainer*)>& edit) {
    // Opens the structure with the engine directly, not through the application open, so no step
    // is recorded and the changes are on disk before the next Open. The database must be closed
    // first, since a base held open makes Open fail with VE_DB_FILE_BUSY.
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(fStructure));
    kelp::VError error = kelp::VE_OK;
    auto base = VRefPtr<CStrataBase>::Adopt(manager->OpenBase(file.Get(), 2, &error, true));
    // An ASSERT in a void method returns from this method only; the calling test goes on.
    ASSERT_TRUE(base) << error;
    {
      // Scoped so that the database and its resource container are released before the base is
      // closed.
      auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
      database->OpenStructure(base.Get());
      CPseudoResStrata* container = database->OpenResources(base.Get(), false);
      ASSERT_TRUE(container);
      // edit gets the design resources, to read and rewrite records in them.
      edit(database.Get(), container);
    }
    // Forget hands the reference over, so CloseAndRelease both closes the base and drops it, and
    // the VRefPtr does not release it a second time.
    base.Forget()->CloseAndRelease(true);
  }

  // Reads the parameters record with the given id as bytes. Id 0 is the current record and id 1
  // its previous version. A missing resource gives an empty vector, and the error code is not
  // looked at.
  std::vector<uint8_t> StoredRecord(CPseudoResContainer* container, int32_t id) {
    int16_t error = 0;
    char** handle = container->GetRes(pr::kType, id, &error);
    // gethsize gives the handle's size in bytes, so the whole record is copied.
    return handle ? std::vector<uint8_t>(*handle, *handle + gethsize(handle)) : std::vector<uint8_t>();
  }

  // Always writes id 0, the current record. The previous version under id 1 is left as it was.
  void StoreRecord(CPseudoResContainer* container, const std::vector<uint8_t>& record) {
    ASSERT_EQ(container->AddResData(record.data(), int32_t(record.size()), pr::kType, 0, nullptr, nullptr, true), 0);
  }

  // The folder made for each test and removed in TearDown.
  std::string fFolder;
  // The structure's path. ThePackageNameIsCheckedAndTheDataPathRepaired and
  // ANewStructureGetsTheDefaultResources replace it, and TearDown's chmod uses whatever it holds
  // last.
  kelp::VFilePath fStructure;
  // The database of the last Open. Tests set it to null to close it before they change files or
  // open again.
  VRefPtr<VQ7Database_application_impl> fDatabase;
  // The errors left by the last call to Open.
  kelp::VErrorContext fErrors;
  // The text of the headless alerts; Open clears it before each open.
  VString fDialogs;
};

// A database whose Resources folder holds "use_q7_resources" shares the dialogs database's resource
// chain; any other gets a chain of its own.
TEST_F(DatabaseOpen, SharesTheDialogsChainWhenItsResourcesAskForIt) {
  // A dialogs database with a chain this test can see, so it can tell whether the opened database
  // shares that chain.
  class Dialogs : public VQ7Database {
   public:
    kelp::VResourceChain* GetResourceChain() const override { return fChain.Get(); }
    VRefPtr<kelp::VResourceChain> fChain = VRefPtr<kelp::VResourceChain>::Adopt(new kelp::VResourceChain());
  };
  auto dialogs = VRefPtr<Dialogs>::Adopt(new Dialogs());
  // The global that the open consults for the shared chain is swapped for this object and restored
  // after the loop.
  VQ7Database* previous = gDatabase_dialq7;
  gDatabase_dialq7 = dialogs.Get();
  const std::string resources = fFolder + "/Shop.q7base/Resources";
  // First without the Resources folder, where the database gets its own chain. Then the folder and
  // the marker file are made, and the second open shares the chain.
  for (bool asked : {false, true}) {
    if (asked) {
      ASSERT_EQ(mkdir(resources.c_str(), 0755), 0);
      // Writes an empty file; only its presence counts.
      std::ofstream(resources + "/use_q7_resources") << "";
    }
    ASSERT_TRUE(Open()) << asked;
    EXPECT_EQ(fDatabase->GetResourceChain() == dialogs->fChain.Get(), asked);
    // Whether shared or not, a chain always exists.
    EXPECT_NE(fDatabase->GetResourceChain(), nullptr);
    // Closed before the next round, so the second open is not refused by a base still held.
    fDatabase = nullptr;
  }
  gDatabase_dialq7 = previous;
}

TEST_F(DatabaseOpen, RunsItsStepsInOrderAndOpens) {
  // If the open fails, the message shows the last error's description.
  ASSERT_TRUE(Open()) << (fErrors.GetLast() ? fErrors.GetLast()->GetDescription().ToUTF8() : "");
  const std::vector<std::string> expected = {
      "_Init_RequestLogger",   "_OpenStrata",          "_Init_Logger",          "_Init_ResourceChain",
      "_Init_Param",           "_Init_Settings",       "_Init_UserPrefs",       "_Init_SecurityManager",
      "_Init_ProgressIndicators", "_Init_Localization_Manager", "_Init_PictureManager", "_Init_Constants",
      "_CheckStructureVersion", "_Init_Login",         "_Init_Explorer",        "_Init_CritHandles",
      "_Init_MethodList",      "_Init_FormLists",      "_Init_StyleSheetManager", "_Init_TipsManager",
      "_Init_Filters",         "_Init_DatabaseMethods", "_CheckDatabaseName",   "_CheckIdentity",
      "_InitResourceFolderNotificationManager", "_OpenDatafile", "_Init_FileSystems", "_Init_PostDataOpened",
      "_Init_RegisterProjectMethodPatches"};
  // The parts of the late steps are told too (their order is checked with them).
  std::vector<std::string> steps;
  // late is set after _Init_PostDataOpened and cleared at _Init_RegisterProjectMethodPatches, so
  // the parts told between them are dropped. For example, the steps _Init_PostDataOpened, X, Y,
  // _Init_RegisterProjectMethodPatches keep the two named steps and drop X and Y.
  bool late = false;
  for (const std::string& step : sSteps) {
    // late is cleared before the push, so the closing step is kept.
    if (step == "_Init_RegisterProjectMethodPatches") late = false;
    if (!late) steps.push_back(step);
    if (step == "_Init_PostDataOpened") late = true;
  }
  EXPECT_EQ(steps, expected);
  // A full open leaves no error behind.
  EXPECT_TRUE(fErrors.IsEmpty());
  // application is 1 while the application database is open. After a failed open it is 0.
  EXPECT_EQ(application, 1);
  EXPECT_EQ(gDatabase_application, fDatabase.Get());
  EXPECT_EQ(fDatabase->GetOpenStatus(), 0);
  EXPECT_TRUE(fDatabase->IsWritable());
  // hparam points at the open database's own parameters record, not at a copy.
  EXPECT_EQ(hparam, &fDatabase->GetParameterRecord());
  kelp::VTime opened;
  fDatabase->GetOpeningTime(opened, nullptr);
  EXPECT_FALSE(opened.IsNull());
  // Both built tables have crit handles; table 2 is the last of them.
  EXPECT_NE(fDatabase->GetCritHandle(2), nullptr);

  // The record names the new form lists, is counted for the tables and is written with its previous version.
  CPseudoResContainer* container = fDatabase->GetResourceManager()->GetDBResFile();
  // After a plain open, the current record (id 0) and its previous version (id 1) are equal.
  std::vector<uint8_t> stored = StoredRecord(container, 0);
  ASSERT_TRUE(pr::IsValid(stored));
  // The record has one entry for each of the two tables.
  EXPECT_EQ(pr::GetEntryCount(stored), 2);
  EXPECT_EQ(stored, StoredRecord(container, 1));
  // A non-zero id means the open made a project form list and wrote its id into the record.
  int32_t projectList = pr::Get32(stored, pr::kProjectFormListOffset);
  EXPECT_NE(projectList, 0);
  EXPECT_EQ(fDatabase->GetProjectFormList()->GetResourceID(), projectList);
  // Table 2's entry in the record names that table's form list.
  EXPECT_EQ(fDatabase->GetTableFormList(fDatabase->GetCritHandle(2))->GetResourceID(),
            pr::Get32(stored, pr::EntryField(2, pr::kFormListInEntry)));
  EXPECT_EQ(stored[87], 2) << "form identifiers marked as checked";
  EXPECT_EQ(container->GetResSize(0x55554944, 0), 16) << "the database's UUID";

  // One line per event in Logs beside the structure.
  std::ifstream logFile(fDatabase->GetFileLogger()->GetFilePath().GetPath().ToUTF8());
  // Reads the whole file through stream iterators. The extra parentheses keep the line from being
  // parsed as a function declaration.
  std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("opened"), std::string::npos);

  // A second open keeps the identity and the form lists it made.
  fDatabase = nullptr;
  // Dropping the last reference closes the database and clears the global.
  EXPECT_EQ(gDatabase_application, nullptr);
  ASSERT_TRUE(Open());
  // The same id shows that the second open used the stored list instead of making a new one.
  EXPECT_EQ(fDatabase->GetProjectFormList()->GetResourceID(), projectList);
}

TEST_F(DatabaseOpen, AFailureStopsAtItsStepAndIsReportedOnce) {
  // Each tested step in turn. The listener stays the same; only sFailAt changes.
  for (const std::string& step : kTestedSteps) {
    // Cleared each round, so back() is the last step of this open.
    sSteps.clear();
    sFailAt = step;
    EXPECT_FALSE(Open()) << step;
    // The failing step is recorded before it returns false.
    EXPECT_EQ(sSteps.back(), step) << "nothing runs after the failing step";
    EXPECT_EQ(application, 0) << step;
    EXPECT_EQ(gDatabase_application, nullptr) << step;
    // ASSERT, so that GetLast below is never read from an empty context. The whole test stops at
    // the first step that breaks this.
    ASSERT_EQ(fErrors.GetCount(), 1u) << step;
    // The single error is the generic report, carrying the structure's name Shop.
    EXPECT_EQ(CountErrors(fErrors, MakeErrorQ7(kOpenFailed)), 1) << step;
    EXPECT_EQ(fErrors.GetLast()->GetParameter(VString("database_name")), VString("Shop")) << step;
  }
}

TEST_F(DatabaseOpen, NoGenericReportAfterACancelOrAnErrorAlreadyReported) {
  // Each case sets what the failing step leaves behind. errors is how many errors the open must
  // leave.
  struct Case {
    const char* name;
    std::function<void()> onFail;
    size_t errors;
  } cases[] = {
      {"cancelled", [] { erreure = -128; }, 0},
      {"not reported", [] { erreure = 10; }, 0},
      {"already reported", [] { kelp::_ThrowError(kelp::VE_FILE_NOT_FOUND); }, 1},
  };
  // The same step fails each time; only what it leaves differs.
  for (const Case& c : cases) {
    sFailAt = "_OpenDatafile";
    sOnFail = c.onFail;
    EXPECT_FALSE(Open()) << c.name;
    // The cancelled and not-reported cases leave no error, so no generic report is added. In the
    // third case the thrown error stays as the only one.
    EXPECT_EQ(fErrors.GetCount(), c.errors) << c.name;
    if (c.errors) {
      EXPECT_EQ(fErrors.GetLastError(), kelp::VE_FILE_NOT_FOUND) << c.name;
    }
  }
}

TEST_F(DatabaseOpen, RecordVersionsAndTheProgramVersionRange) {
  // Version 23 opens as it is; 21 needs the conversion, which is refused with its reason.
  for (uint32_t version : {23u, 21u}) {
    // version is captured by reference and read during the call.
    EditStructure([&](VQ7Database*, CPseudoResContainer* container) {
      std::vector<uint8_t> record = StoredRecord(container, 0);
      pr::Set32(record, pr::kVersionOffset, int32_t(version));
      StoreRecord(container, record);
    });
    bool opened = Open();
    // Only version 23 opens.
    EXPECT_EQ(opened, version == 23) << version;
    if (!opened) {
      ASSERT_EQ(fErrors.GetCount(), 1u);
      // The refusal names the version it found and gives a reason that mentions conversion.
      EXPECT_EQ(fErrors.GetLast()->GetParameter(VString("version")), VString("21"));
      EXPECT_NE(fErrors.GetLast()->GetParameter(VString("reason")).ToUTF8().find("conversion"), std::string::npos);
    }
    // Closed before the next edit, which needs the file free.
    fDatabase = nullptr;
  }

  // A structure that accepts only later program versions: alert 400/10.
  EditStructure([this](VQ7Database*, CPseudoResContainer* container) {
    std::vector<uint8_t> record = StoredRecord(container, 0);
    pr::Set32(record, pr::kVersionOffset, 22);
    StoreRecord(container, record);
    // The range's low bound is one above the low 16 bits of the program version and its high bound
    // is 0xFFFF, so this program is below the range. For example, if those low bits were 5, the
    // range would be 6 to 65535.
    uint16_t range[2] = {uint16_t((VQ7Database_application_impl::kProgramVersion & 0xFFFF) + 1), 0xFFFF};
    // Four bytes, holding the two 16-bit bounds, stored under id 128.
    ASSERT_EQ(container->AddResData(range, 4, 0x56455137, 128, nullptr, nullptr, true), 0);
  });
  fDialogs.Clear();
  EXPECT_FALSE(Open());
  // Refused at the version check, so no later step runs.
  EXPECT_EQ(sSteps.back(), "_CheckStructureVersion");
  // The alert text is found in the headless dialogs output.
  EXPECT_NE(fDialogs.ToUTF8().find("cannot be opened with this version"), std::string::npos) << fDialogs.ToUTF8();
}

TEST_F(DatabaseOpen, DeletedTablesGiveTheirTriggerAndFormsToTheProject) {
  // Keeps the orphan list's resource id, to check what becomes of it after the open.
  int32_t orphanList = 0;
  EditStructure([&](VQ7Database* database, CPseudoResContainer* container) {
    // Table 3 is gone but its entry still names a trigger method and a form list with one form.
    std::unique_ptr<VFormList> list(VFormList::CreateNewTableFormList(database, nullptr));
    ASSERT_TRUE(list);
    rform form{};
    const char name[] = "Entry";
    // The name is length-prefixed: the first byte is 5, followed by the characters without a
    // terminator.
    form.name[0] = uint8_t(std::strlen(name));
    std::memcpy(form.name + 1, name, std::strlen(name));
    form.formID = 500;
    // 500 is used both as the form's id in the list and as formID in its record.
    ASSERT_TRUE(list->AddFormWithLegacyInfo(500, form, nullptr));
    orphanList = list->GetResourceID();
    std::vector<uint8_t> record = StoredRecord(container, 0);
    // Grows the record to three entries, adding an entry for table 3, which the structure does not
    // have.
    ASSERT_TRUE(pr::GrowToEntries(record, 3));
    // 77 becomes the id of the orphan method that is checked after the open.
    pr::Set32(record, pr::EntryField(3, pr::kTriggerInEntry), 77);
    pr::Set32(record, pr::EntryField(3, pr::kFormListInEntry), orphanList);
    StoreRecord(container, record);
  });
  ASSERT_TRUE(Open()) << (fErrors.GetLast() ? fErrors.GetLast()->GetDescription().ToUTF8() : "");
  // A method already has the first name: the trigger becomes "___Orphan___Trigger_1".
  auto method = VRefPtr<VMethodInfo_resource>::Adopt(fDatabase->RetainMethodInfo(VString("___Orphan___Trigger_1")));
  ASSERT_TRUE(method);
  EXPECT_EQ(method->GetID(), 77);
  // The form moves to the project with ___Orphan___ put before its name.
  auto form = VRefPtr<VFormInfo>::Adopt(fDatabase->RetainProjectFormInfo(VString("___Orphan___Entry")));
  ASSERT_TRUE(form);
  EXPECT_EQ(form->GetRecord().formID, 500);
  CPseudoResContainer* container = fDatabase->GetResourceManager()->GetDBResFile();
  // The deleted table's form list is removed (its number may go to a new list of a table).
  bool reused = false;
  // Both real tables have empty form lists, and one of them may have taken the freed number.
  for (int16_t n = 1; n <= 2; ++n) {
    VFormList* list = fDatabase->GetTableFormList(fDatabase->GetCritHandle(n));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->GetCount(), 0);
    reused = reused || list->GetResourceID() == orphanList;
  }
  // Either a table's list took the old id, or no resource of that type has that id any more.
  EXPECT_TRUE(reused || !container->FindID(0x54465137, orphanList));
  std::vector<uint8_t> stored = StoredRecord(container, 0);
  // The deleted table's entry is cleared, so the move is not made again at the next open.
  EXPECT_EQ(pr::Get32(stored, pr::EntryField(3, pr::kTriggerInEntry)), 0);
  EXPECT_EQ(pr::Get32(stored, pr::EntryField(3, pr::kFormListInEntry)), 0);
  // The pending orphan lists are empty once they have been handled.
  EXPECT_TRUE(fDatabase->GetOrphanTriggers().empty());
  EXPECT_TRUE(fDatabase->GetOrphanFormLists().empty());

  // The orphan method is stored with the list: it is there at the next open.
  fDatabase = nullptr;
  // Reopening shows that the renamed method was written to disk and not only held in memory.
  ASSERT_TRUE(Open());
  method = VRefPtr<VMethodInfo_resource>::Adopt(fDatabase->RetainMethodInfo(VString("___Orphan___Trigger_1")));
  EXPECT_TRUE(method);
}

TEST_F(DatabaseOpen, StructureFilesThatCannotBeOpenedAreLeftAsTheyWere) {
  // The lambdas capture path by reference.
  const std::string path = StructurePath();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    kelp::VError expected;  // VE_OK: refused by the user's answer
  } cases[] = {
      {"read-only on disk", [&] { chmod(path.c_str(), 0444); }, kelp::VE_OK},
      {"newer", [&] {
         // Raises the major version in the q7_file table with the sqlite3 tool.
         ASSERT_EQ(std::system(("sqlite3 '" + path + "' 'UPDATE q7_file SET major = major + 1'").c_str()), 0);
       }, VE_DB_NEWER_VERSION},
      {"damaged", [&] {
         // Overwrites 3000 bytes from offset 100 in place. Opening with in and out keeps the
         // file's length and its other bytes.
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(100);
         std::string junk(3000, '\x5A');
         file.write(junk.data(), std::streamsize(junk.size()));
       }, VE_DB_FILE_DAMAGED},
      {"not a structure", [&] { std::ofstream(path, std::ios::trunc) << "name,city\nAda,Paris\n"; }, VE_DB_NOT_A_STRUCTURE},
  };
  // Cases run in order on the same file, and each one builds on what the earlier ones left: the
  // damaged file already carries the raised version, and the last case replaces everything.
  for (const Case& c : cases) {
    c.prepare();
    // The digest is taken after prepare, because the refused open must not write to the file.
    std::string before = Sha256(path);
    fDialogs.Clear();
    sSteps.clear();
    EXPECT_FALSE(Open()) << c.name;
    // Every case is refused at the first step.
    EXPECT_EQ(sSteps.back(), "_OpenStrata") << c.name;
    EXPECT_EQ(Sha256(path), before) << c.name;
    EXPECT_EQ(gDatabase_application, nullptr) << c.name;
    // The read-only file could only be opened read-only. The headless answer is no, so the open
    // fails with the generic report.
    if (c.expected == kelp::VE_OK) {
      // The question, answered no headless, then the generic report.
      EXPECT_NE(fDialogs.ToUTF8().find("Open the database read-only?"), std::string::npos) << fDialogs.ToUTF8();
      EXPECT_NE(fDialogs.ToUTF8().find("answered: no"), std::string::npos);
      EXPECT_EQ(fErrors.GetLastError(), MakeErrorQ7(kOpenFailed));
      // No base was left open: the file opens again (once writable).
      chmod(path.c_str(), 0644);
      EXPECT_TRUE(Open());
      fDatabase = nullptr;
    } else {
      // The other cases leave one error: the engine's code, with the file's path as a parameter.
      ASSERT_EQ(fErrors.GetCount(), 1u) << c.name;
      EXPECT_EQ(fErrors.GetLastError(), c.expected) << c.name;
      EXPECT_EQ(fErrors.GetLast()->GetParameter(VString("path")), VString(path)) << c.name;
    }
  }
}

TEST_F(DatabaseOpen, AStructureHeldByAnotherEngineIsRefused) {
  // The test holds the structure open through the engine, as another engine would.
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(fStructure));
  kelp::VError error = kelp::VE_OK;
  auto held = VRefPtr<CStrataBase>::Adopt(manager->OpenBase(file.Get(), 2, &error, true));
  ASSERT_TRUE(held);
  std::string before = Sha256(StructurePath());
  EXPECT_FALSE(Open());
  ASSERT_EQ(fErrors.GetCount(), 1u);
  EXPECT_EQ(fErrors.GetLastError(), VE_DB_FILE_BUSY);
  EXPECT_EQ(fErrors.GetLast()->GetParameter(VString("path")), VString(StructurePath()));
  // Releases the held base before the digest is checked and the file is opened again.
  held.Forget()->CloseAndRelease(true);
  // The refused open changed nothing on disk.
  EXPECT_EQ(Sha256(StructurePath()), before);
  EXPECT_TRUE(Open()) << "the refused open held nothing";
}

// The package name and the stored data path, read back from the closed structure file.
VRefPtr<kelp::VValueBag> StoredProperties(const std::string& path) {
  // Reads the extra properties of the closed structure through the manager, without opening a
  // database. When there are none the bag is null, and Attribute then gives an empty string.
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(path))));
  kelp::VError error = kelp::VE_OK;
  return VRefPtr<kelp::VValueBag>::Adopt(manager->RetainDataFileExtraProperties(file.Get(), nullptr, nullptr, &error));
}

std::string Attribute(const VRefPtr<kelp::VValueBag>& bag, const char* name) {
  VString value;
  // If the bag lacks the name, value stays empty.
  if (bag) bag->GetString(VString(name), value);
  return value.ToUTF8();
}

TEST_F(DatabaseOpen, ThePackageNameIsCheckedAndTheDataPathRepaired) {
  const std::string package = fFolder + "/Shop.q7base/";
  // Also sets fStructure, so TearDown's chmod uses the last structure opened. The data file is
  // created only when it does not exist yet, and the database is closed before returning so the
  // caller can read the closed file.
  auto openAs = [&](const std::string& structure, const std::string& data) {
    fStructure = kelp::VFilePath(VString(package + structure));
    auto structureFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(fStructure));
    auto dataFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(package + data))));
    auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
    parameters->SetStructureFile(structureFile.Get());
    parameters->SetDataFile(dataFile.Get());
    parameters->SetCreateDataFile(!dataFile->Exists());
    fDialogs.Clear();
    kelp::StErrorContextInstaller errors(false);
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(VQ7Database_application_impl::Open(parameters.Get(), false));
    bool opened = fDatabase != nullptr;
    fDatabase = nullptr;
    return opened;
  };
  const std::string warning = "Package name and file name don't match";

  // Named like its package: no warning; the names are stored.
  ASSERT_TRUE(openAs("Shop.Q7B", "Shop.Q7D"));
  // Shop.Q7B inside Shop.q7base matches its package, so no warning is shown.
  EXPECT_EQ(fDialogs.ToUTF8().find(warning), std::string::npos);
  // Both names are stored without their extension.
  EXPECT_EQ(Attribute(StoredProperties(package + "Shop.Q7B"), "package_name"), "Shop");
  EXPECT_EQ(Attribute(StoredProperties(package + "Shop.Q7B"), "structure_file_name"), "Shop");

  // The only structure file of the package, named otherwise, with its data file renamed: no warning,
  // and the stored data path follows the one data file of the package.
  ASSERT_EQ(std::rename((package + "Shop.Q7B").c_str(), (package + "Other.Q7B").c_str()), 0);
  ASSERT_EQ(std::rename((package + "Shop.Q7D").c_str(), (package + "Renamed.Q7D").c_str()), 0);
  ASSERT_TRUE(openAs("Other.Q7B", "Renamed.Q7D"));
  EXPECT_EQ(fDialogs.ToUTF8().find(warning), std::string::npos) << fDialogs.ToUTF8();
  auto stored = StoredProperties(package + "Other.Q7B");
  EXPECT_EQ(Attribute(stored, "package_name"), "Shop");
  EXPECT_EQ(Attribute(stored, "structure_file_name"), "Other");
  // The repaired link is then replaced by where the opened data file really is, relative to the structure.
  EXPECT_EQ(Attribute(stored, "data_file_path"), ":Renamed.Q7D");

  // A second structure file in the package: the warning, once, names the opened file.
  ASSERT_EQ(std::system(("cp '" + package + "Other.Q7B' '" + package + "Third.Q7B'").c_str()), 0);
  // Stored names that no longer match make the check run again.
  ASSERT_TRUE(openAs("Third.Q7B", "Renamed.Q7D"));
  // The warning appears, and a second search starting past the first match finds nothing, so it
  // was shown only once.
  std::string dialogs = fDialogs.ToUTF8();
  size_t at = dialogs.find(warning);
  ASSERT_NE(at, std::string::npos) << dialogs;
  EXPECT_EQ(dialogs.find(warning, at + 1), std::string::npos) << "once";
  // The warning names the opened file.
  EXPECT_NE(dialogs.find("Third.Q7B"), std::string::npos);
}

TEST_F(DatabaseOpen, ANewStructureGetsTheDefaultResources) {
  // Makes a structure and its data file with the engine alone, so none of the builder's resources
  // are present.
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  const std::string package = fFolder + "/New.q7base/";
  ASSERT_EQ(std::system(("mkdir -p '" + package + "'").c_str()), 0);
  fStructure = kelp::VFilePath(VString(package + "New.Q7B"));
  auto structure = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(fStructure));
  auto data = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(package + "New.Q7D"))));
  kelp::VError error = kelp::VE_OK;
  auto base = VRefPtr<CStrataBase>::Adopt(manager->CreateBase(structure.Get(), 2, nullptr, &error));
  ASSERT_TRUE(base);
  ASSERT_TRUE(base->CreateData(data.Get(), 2, nullptr, 0, &error));
  // Closed, so that Open can take the base.
  base.Forget()->CloseAndRelease(true);

  ASSERT_TRUE(Open()) << (fErrors.GetLast() ? fErrors.GetLast()->GetDescription().ToUTF8() : "");
  CPseudoResContainer* container = fDatabase->GetResourceManager()->GetDBResFile();
  std::vector<uint8_t> record = StoredRecord(container, 0);
  EXPECT_TRUE(pr::IsValid(record));
  // A new structure's record gets version 22.
  EXPECT_EQ(pr::GetVersion(record), 22u);
  EXPECT_EQ(record, StoredRecord(container, 1));
  // A method list resource with id 0 is created.
  EXPECT_TRUE(container->FindID(VMethodList_resource::kResType, 0));
  // A project form list is made and named in the record.
  EXPECT_NE(pr::Get32(record, pr::kProjectFormListOffset), 0);
}

// Tells the open whether the tool needs write access, and keeps each report as text such as "error
// 3/4 type id".
class CollectingTools : public IDataToolsReport {
 public:
  explicit CollectingTools(bool writable) : fWritable(writable) {}
  // The answer the strata step gets when it asks whether to open the structure read-write.
  bool OpenStructReadWrite() const override { return fWritable; }
  void ReportError(int16_t group, int16_t index, const VString& type, const VString& id) override {
    fReports.push_back("error " + std::to_string(group) + "/" + std::to_string(index) + " " + type.ToUTF8() + " " + id.ToUTF8());
  }
  void ReportWarning(int16_t group, int16_t index, const VString& type, const VString& id) override {
    fReports.push_back("warning " + std::to_string(group) + "/" + std::to_string(index) + " " + type.ToUTF8() + " " + id.ToUTF8());
  }
  bool fWritable;
  std::vector<std::string> fReports;
};

TEST_F(DatabaseOpen, TheMaintenanceToolsOpenReadOnlyWhenTheyDoNotWrite) {
  auto structure = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(fStructure));
  auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
  parameters->SetStructureFile(structure.Get());
  std::string before = Sha256(StructurePath());
  {
    // Built directly instead of through Open, so only the strata step runs and no step sequence is
    // recorded.
    auto database = VRefPtr<VQ7Database_application_impl>::Adopt(
        new VQ7Database_application_impl(parameters.Get(), false, false));
    // Opened for tools whose answer is not to write: the base opens read-only and no report is
    // made.
    database->SetOpenedForTools(true);
    CollectingTools tools(false);
    EXPECT_TRUE(database->_OpenStrata_locally(&tools));
    EXPECT_FALSE(database->IsWritable());
    EXPECT_TRUE(tools.fReports.empty());
  }
  // The scope has closed the database by now, and the file is unchanged.
  EXPECT_EQ(Sha256(StructurePath()), before);
}

TEST_F(DatabaseOpen, AServersDatabaseIsRefusedWithoutAClientLayer) {
  auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
  // No structure file is given; only a server to connect to.
  parameters->SetServerToConnect(VString("Shop"), VString("example.invalid"), nullptr);
  kelp::StErrorContextInstaller errors(false);
  auto database = VRefPtr<VQ7Database_application_impl>::Adopt(VQ7Database_application_impl::Open(parameters.Get(), false));
  EXPECT_FALSE(database);
  ASSERT_EQ(errors.GetContext().GetCount(), 1u);
  kelp::VErrorBase* error = errors.GetContext().GetLast();
  // The refusal's parameters: the port as text, and a reason that names client/server.
  EXPECT_EQ(error->GetParameter(VString("port")), VString("19813"));
  EXPECT_NE(error->GetParameter(VString("reason")).ToUTF8().find("client/server"), std::string::npos);
}

// The data-file step's result, as the failed open's teardown finds it.
int16_t sOpenResult = 0;
// Teardown listener. It keeps the first non-zero erreure it sees, so later teardown steps that
// change erreure do not hide the data-file step's result. sOpenResult is reset to 0 before each
// case.
void KeepOpenResult(const char*) {
  if (erreure != 0 && sOpenResult == 0) sOpenResult = erreure;
}

// sqlite3 prints ok followed by a newline for a sound file.
std::string IntegrityCheck(const std::string& path) { return Run("sqlite3 '" + path + "' 'PRAGMA integrity_check'"); }

// The link the open is expected to store for a data file outside the structure's folder, made by
// the same call relative to the application's parent folder. With no such folder, an empty path is
// passed.
std::string StoredLinkFor(const std::string& dataPath) {
  kelp::VFolder* parent = RetainQ7Folder(kQ7Folder_ApplicationParent, false, nullptr);
  kelp::VFilePath parentPath = parent ? parent->GetPath() : kelp::VFilePath();
  // RetainQ7Folder returns a retained folder, released here once its path is copied.
  if (parent) parent->Release();
  return MakeStoredDataFileLink(parentPath, kelp::VFilePath(VString(dataPath))).ToUTF8();
}

TEST_F(DatabaseOpen, TheDataFileIsCreatedBesideTheStructureAndLinked) {
  // The default data file is the structure's path with the extension Q7D.
  kelp::VFilePath dataPath = fStructure;
  dataPath.SetExtension(VString("Q7D"));
  const std::string data = dataPath.GetPath().ToUTF8();
  // Removed, so the open has to make it.
  ASSERT_EQ(std::remove(data.c_str()), 0);
  EditStructure([](VQ7Database* database, CPseudoResContainer*) {
    // Removes the stored data link, so the open finds neither the file nor a link to it.
    auto structureBase = VRefPtr<CStrataBase>::Adopt(database->GetStrataBase()->RetainStructureBase("test"));
    auto properties = VRefPtr<kelp::VValueBag>::Adopt(structureBase->RetainDataExtraProperties());
    // The change is made on a copy, which is then written back whole.
    auto changed = VRefPtr<kelp::VValueBag>::Adopt(properties->Clone());
    changed->RemoveAttribute(VString("data_file_path"));
    ASSERT_EQ(structureBase->SetDataExtraProperties(changed.Get()), kelp::VE_OK);
  });

  // Missing and not linked: made beside the structure, and linked.
  ASSERT_TRUE(Open()) << (fErrors.GetLast() ? fErrors.GetLast()->GetDescription().ToUTF8() : "");
  // The new data file sits beside the structure and is writable.
  EXPECT_EQ(fDatabase->GetDataFilePath().GetPath().ToUTF8(), data);
  EXPECT_TRUE(fDatabase->IsDataWritable());
  fDatabase = nullptr;
  // A data file beside the structure is linked relative to the structure's folder.
  EXPECT_EQ(Attribute(StoredProperties(StructurePath()), "data_file_path"), ":" + data.substr(data.rfind('/') + 1));
  // Both files are sound after the engine has closed them.
  EXPECT_EQ(IntegrityCheck(data), "ok\n");
  EXPECT_EQ(IntegrityCheck(StructurePath()), "ok\n");

  // Present: found again (through its link, or as the default file), nothing made.
  ASSERT_TRUE(Open());
  // Found again at the same path, and nothing new is made.
  EXPECT_EQ(fDatabase->GetDataFilePath().GetPath().ToUTF8(), data);
  fDatabase = nullptr;

  // Named by the user in another folder: made there when asked, then linked, and found through the link.
  const std::string named = fFolder + "/elsewhere/Named.Q7D";
  ASSERT_EQ(std::system(("mkdir -p '" + fFolder + "/elsewhere'").c_str()), 0);
  // create is true, so the missing named file may be made.
  ASSERT_TRUE(Open(named, true));
  fDatabase = nullptr;
  // A file in another folder is linked in the form StoredLinkFor gives, not relative to the
  // structure.
  EXPECT_EQ(Attribute(StoredProperties(StructurePath()), "data_file_path"), StoredLinkFor(named));
  ASSERT_TRUE(Open());
  // The plain open follows the link to the named file, not to the default file that still exists
  // beside the structure.
  EXPECT_EQ(fDatabase->GetDataFilePath().GetPath().ToUTF8(), named);
  fDatabase = nullptr;
  EXPECT_EQ(IntegrityCheck(named), "ok\n");
}

// The link from the structure to its data file, written through the open application database and
// read from it and from the closed structure file.
TEST_F(DatabaseOpen, TheStructureKeepsTheLinkToItsDataFile) {
  // Preset, so that a read that writes nothing can be seen.
  VString link("untouched");
  VQ7Database_application_impl* previous = gDatabase_application;
  // Cleared for the first checks and restored at the end.
  gDatabase_application = nullptr;
  // With no application database the read returns VE_OK and leaves link as it was.
  EXPECT_EQ(GetStructPathToData(link), kelp::VE_OK) << "no application database: nothing to read";
  EXPECT_EQ(link.ToUTF8(), "untouched");
  // Writing with a null database returns 0.
  EXPECT_EQ(SetStructPathToData(nullptr, VString(":x.Q7D")), 0);
  ASSERT_TRUE(Open());
  // The one-argument GetStructPathToData reads from gDatabase_application, so it is pointed at the
  // opened database.
  gDatabase_application = fDatabase.Get();
  // Relative links with spaces or parent steps, an absolute path and an empty string are each
  // stored and read back exactly as given.
  for (const char* stored : {":Data/Shop 2.Q7D", "/srv/data/Shop.Q7D", ":..:Other:Shop.Q7D", ""}) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(SetStructPathToData(fDatabase.Get(), VString(stored)), 0);
    EXPECT_EQ(GetStructPathToData(link), kelp::VE_OK);
    EXPECT_EQ(link.ToUTF8(), stored);
  }
  // Without the key: an empty link and the error that says so; the other properties stay.
  auto properties = VRefPtr<kelp::VValueBag>::Adopt(fDatabase->CopyExtraProperties());
  ASSERT_TRUE(properties->AttributeExists(VString("package_name")));
  properties->RemoveAttribute(VString("data_file_path"));
  fDatabase->SetExtraProperties(properties.Get());
  // A missing key gives this error code and empties link.
  EXPECT_EQ(GetStructPathToData(link), kelp::MakeVError(kelp::kCOMPONENT_KELP, 401));
  EXPECT_TRUE(link.IsEmpty());
  // Writing the link puts the key back, and package_name is kept.
  SetStructPathToData(fDatabase.Get(), VString(":Kept.Q7D"));
  EXPECT_EQ(Attribute(VRefPtr<kelp::VValueBag>::Adopt(fDatabase->CopyExtraProperties()), "package_name"), "Shop");
  gDatabase_application = previous;
  fDatabase = nullptr;
  // The closed file gives what was written last.
  auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(fStructure));
  // Preset to 3, so a type written by the read shows as 0.
  SDBType type = 3;
  // This overload reads the closed structure file, not the open database.
  EXPECT_EQ(GetStructPathToData(file.Get(), link, &type, nullptr, nullptr), kelp::VE_OK);
  EXPECT_EQ(link.ToUTF8(), ":Kept.Q7D");
  EXPECT_EQ(type, 0);
}

TEST_F(DatabaseOpen, DataFilesThatCannotBeUsedAreLeftAsTheyWere) {
  kelp::VFilePath dataPath = fStructure;
  dataPath.SetExtension(VString("Q7D"));
  const std::string data = dataPath.GetPath().ToUTF8();
  // Another structure's data file.
  std::string problem;
  const std::string otherFolder = fFolder + "/other";
  ASSERT_EQ(std::system(("mkdir -p '" + otherFolder + "'").c_str()), 0);
  database_builder::Description description;
  description.tables = {{"Things", {{"Label", kStrataField_String, 20}}}};
  // A second database built in its own folder. The first case copies its data file over this
  // one's.
  kelp::VFilePath other = database_builder::BuildTestDatabase(description, otherFolder, "Other", &problem);
  ASSERT_FALSE(other.IsEmpty()) << problem;
  kelp::VFilePath otherData = other;
  otherData.SetExtension(VString("Q7D"));
  const std::string readOnlyFolder = fFolder + "/plain";
  // The pid of the process holding the lock in one case, and -1 otherwise.
  pid_t holder = -1;

  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string openAs;     // named data file ("" = none)
    bool create;
    int16_t result;
    const char* dialog;     // in the alerts shown ("" = none)
    kelp::VError error;     // pushed (VE_OK = none)
    std::string absent;     // a file that must not be made
  } cases[] = {
      {"another structure's data file",
       [&] { ASSERT_EQ(std::system(("cp '" + otherData.GetPath().ToUTF8() + "' '" + data + "'").c_str()), 0); }, "",
       false, 3, "cannot be used with this structure", kelp::VE_OK, ""},
      {"held by another program",
       [&] {
         // The child runs flock, which takes an exclusive lock on the data file and holds it while
         // sleeping for 30 seconds. If exec fails, the child exits with 127.
         holder = fork();
         if (holder == 0) {
           execlp("flock", "flock", "-x", data.c_str(), "sleep", "30", static_cast<char*>(nullptr));
           // _exit leaves without running the parent's exit handlers or gtest's cleanup in the
           // child.
           _exit(127);
         }
         // Waits 0.3 seconds for the lock to be taken before the open.
         usleep(300000);
       },
       "", false, 3, "", VE_DB_FILE_BUSY, ""},
      {"damaged", [&] { ASSERT_EQ(std::system(("dd if=/dev/urandom of='" + data + "' bs=1 seek=100 count=3000 conv=notrunc 2>/dev/null").c_str()), 0); },
       "", false, 6, "", kelp::VE_OK, ""},
      {"newer minor version",
       [&] { ASSERT_EQ(std::system(("sqlite3 '" + data + "' 'UPDATE q7_file SET minor = minor + 1'").c_str()), 0); }, "",
       false, 3, "can only be opened read-only", kelp::VE_OK, ""},
      {"read-only on disk", [&] { chmod(data.c_str(), 0444); }, "", false, 3, "can only be opened read-only",
       kelp::VE_OK, ""},
      {"a named file that is missing", nullptr, fFolder + "/Missing.Q7D", false, -128, "", kelp::VE_FILE_NOT_FOUND,
       fFolder + "/Missing.Q7D"},
      {"a link to a missing data file",
       [&] { ASSERT_EQ(std::rename(data.c_str(), (fFolder + "/Moved.Q7D").c_str()), 0); }, "", false, -128, "",
       kelp::VE_FILE_NOT_FOUND, data},
      {"a folder where it cannot be made",
       [&] { std::ofstream(readOnlyFolder) << "a file, not a folder"; },
       readOnlyFolder + "/New.Q7D", true, -128, "", kelp::VE_OK, readOnlyFolder + "/New.Q7D"},
  };
  // Each case starts from the built database, linked to its data file by a first open.
  ASSERT_TRUE(Open());
  // Closed, so the linked data file can be copied.
  fDatabase = nullptr;
  const std::string keep = fFolder + "/keep.Q7D";
  // A first copy of the data file, copied back over it before every case.
  ASSERT_EQ(std::system(("cp '" + data + "' '" + keep + "'").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(("cp '" + keep + "' '" + data + "'").c_str()), 0);
    if (c.prepare) c.prepare();
    // The digest is taken after prepare; a failed open must leave the file as prepare left it.
    std::string before = Sha256(data);
    sOpenResult = 0;
    // Installed only for this open.
    SetApplicationDatabaseTeardownListener(&KeepOpenResult);
    // Cases with a named file open with it. The others let the open find the data file through its
    // link.
    EXPECT_FALSE(c.openAs.empty() ? Open() : Open(c.openAs, c.create));
    EXPECT_EQ(sOpenResult, c.result) << fDialogs.ToUTF8();
    if (c.error != kelp::VE_OK) {
      EXPECT_EQ(CountErrors(fErrors, c.error), 1);
    }
    // An empty dialog text means there is nothing to look for.
    if (*c.dialog) {
      EXPECT_NE(fDialogs.ToUTF8().find(c.dialog), std::string::npos) << fDialogs.ToUTF8();
    }
    SetApplicationDatabaseTeardownListener(nullptr);
    if (!c.absent.empty()) {
      // access returns non-zero when the file does not exist, so the failed open made nothing.
      EXPECT_NE(access(c.absent.c_str(), F_OK), 0) << "nothing made";
    }
    // Stops the lock holder and reaps it, so the next case finds the file free.
    if (holder > 0) {
      kill(holder, SIGTERM);
      waitpid(holder, nullptr, 0);
      holder = -1;
    }
    // Undoes the read-only case before the next case copies over the file.
    chmod(data.c_str(), 0644);
    // The moved-link case leaves no file at this path, so there is nothing to compare.
    if (access(data.c_str(), F_OK) == 0) {
      EXPECT_EQ(Sha256(data), before) << "the data file is left as it was";
    }
    std::remove(data.c_str());
    // Moves back the file taken away by the missing-link case. In the other cases there is nothing
    // to move, and the rename's result is ignored.
    std::rename((fFolder + "/Moved.Q7D").c_str(), data.c_str());
  }
}

}  // namespace
