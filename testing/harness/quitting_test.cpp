// The end of a pass on a database written by the builder and opened as the application database:
// when the On Exit method runs (and when it does not), a second On Exit call, the processes the quit
// spares, a process that ignores the abort (a dirty close after 780 ticks of a clock the test
// drives, with the saved data still written), and the logger kept across a restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/shell/application_database.h"
#include "app/shell/core_application.h"
#include "app/shell/quitting.h"
#include "core/text/program_logger.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_bag.h"
#include "process/q7_scheduler.h"
#include "process/q7_task.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"
#include "process/task_queries.h"
#include "structure/strata_bag_keys.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/process/scheduler_cycles.h"

using process_test::CycleUntil;

namespace {

namespace fs = std::filesystem;
using kelp::VRefPtr;

std::atomic<int> sStop{0};
std::atomic<int> sExitProcesses{0};
uint32_t sTicks = 0;

// The test's clock: every reading moves it on by 5 ticks, so waits end after a number of turns of
// the quit's loops, whatever the time they take.
uint32_t TestTicks() { return sTicks += 5; }

void CountExitProcesses(VQ7TaskConcrete* process, ETaskProcStep step) {
  if (step == ETaskProcStep::kStarted && process->GetKind() == kTaskKindExitMethod) ++sExitProcesses;
}

// A process that ends when it is aborted.
void ObedientEntry(VQ7TaskConcrete*, kelp::IRefCountable*) {
  while (!sStop && !kelp::VTask::GetCurrent()->IsDying()) kelp::VTaskMgr::YieldNow();
}
// A process that ignores every request until the test lets it go.
void StubbornEntry(VQ7TaskConcrete*, kelp::IRefCountable*) {
  while (!sStop) kelp::VTaskMgr::YieldNow();
}
// The first process, as it ends a pass: it waits until the quit lets it return.
void FirstEntry(VQ7TaskConcrete*, kelp::IRefCountable*) {
  while (!okkillpremieretache && !sStop) kelp::VTaskMgr::YieldNow();
}
// A process that runs the On Exit method itself, as a quit asked from a process does.
void ExitCallerEntry(VQ7TaskConcrete*, kelp::IRefCountable*) { CallExitProc(); }

int32_t Start(Q7TaskEntry entry, taskusertype kind) {
  return NewQ7Task(entry, 0, kelp::VString("Test"), kind, VTaskStartupOptions::kWaitForStart, nullptr, nullptr);
}

class Quitting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-quitting");
    fExitFile = fFolder + "/exit.txt";
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}}};
    description.databaseMethods = {{3, "Write text to document(\"" + fExitFile + "\";\"bye\")"}};
    std::string problem;
    fStructure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
    initprocesses();
    // The open application database keeps its reference in gDatabase_application, which the quit
    // releases.
    ASSERT_TRUE(database_builder::OpenTestDatabase(fStructure, &problem)) << problem;
    ASSERT_NE(gDatabase_application, nullptr);
    ASSERT_EQ(application, 1);
    quit = quitglobal = peutquit = okkillpremieretache = instartup = dejacallexitproc = 0;
    fermepourquit = 1;
    sStop = 0;
    sExitProcesses = 0;
    SetQuitTickSource(&TestTicks);
    SetTaskProcListener(&CountExitProcesses);
  }
  void TearDown() override {
    sStop = 1;
    CycleUntil([] { return VQ7TaskManager::Get()->CountActiveTasks() == 0; });
    SetTaskProcListener(nullptr);
    SetQuitTickSource(nullptr);
    if (VQ7Database_application_impl* database = gDatabase_application) {
      gDatabase_application = nullptr;
      VQ7Database::SetApplicationDatabase(nullptr);
      database->Release();
    }
    application = 0;
    quit = quitglobal = peutquit = okkillpremieretache = instartup = dejacallexitproc = 0;
    deinitprocesses();
    strata_test::RemoveFolder(fFolder);
  }

  bool ExitRan() const { return fs::exists(fExitFile); }

  std::string fFolder;
  std::string fExitFile;
  kelp::VFilePath fStructure;
};

TEST_F(Quitting, TheOnExitMethodRunsOnlyAfterOrDuringTheStartUpMethods) {
  struct Case {
    const char* what;
    uint8_t inStartup;
    int32_t status;
    uint8_t dataOpen;
    bool runs;
  } cases[] = {
      {"quit while On Startup runs", 1, 1, 1, true},
      {"quit after the start-up methods", 0, 2, 1, true},
      {"start-up methods skipped", 0, 3, 1, false},
      {"start-up methods not reached", 0, 0, 1, false},
      {"the data is not open", 1, 1, 0, false},
  };
  for (const Case& c : cases) {
    fs::remove(fExitFile);
    sExitProcesses = 0;
    instartup = c.inStartup;
    application = c.dataOpen;
    gDatabase_application->SetStartupStatus(c.status);
    CallExitProc();
    EXPECT_EQ(ExitRan(), c.runs) << c.what;
    EXPECT_EQ(sExitProcesses, c.runs ? 1 : 0) << c.what;
    EXPECT_EQ(dejacallexitproc, 0) << c.what;
  }
  application = 1;
}

TEST_F(Quitting, AFailedOpenMakesNoOnExitProcess) {
  VQ7Database_application_impl* database = gDatabase_application;
  gDatabase_application = nullptr;
  VQ7Database::SetApplicationDatabase(nullptr);
  database->Release();
  application = 0;
  instartup = 1;  // a quit asked while the open ran
  EXPECT_TRUE(ferme());
  EXPECT_EQ(sExitProcesses, 0);
  EXPECT_FALSE(ExitRan());
}

TEST_F(Quitting, ASecondOnExitCallDoesNothingAndTheQuitWaitsForTheFirst) {
  gDatabase_application->SetStartupStatus(2);
  dejacallexitproc = 1;
  CallExitProc();
  EXPECT_EQ(sExitProcesses, 0);
  EXPECT_EQ(dejacallexitproc, 1);
  dejacallexitproc = 0;

  Start(&ExitCallerEntry, kTaskKindNewProcess);
  ASSERT_TRUE(CycleUntil([] { return dejacallexitproc != 0; }));
  EXPECT_TRUE(ferme());
  EXPECT_TRUE(ExitRan());
  EXPECT_EQ(sExitProcesses, 1);
  EXPECT_EQ(dejacallexitproc, 0);
}

TEST_F(Quitting, ACleanCloseSparesTheControllerKindsAndReleasesTheDatabase) {
  gDatabase_application->SetStartupStatus(2);
  gDatabase_application->SetLastOpeningMode(1);  // as if it had last run compiled
  int32_t first = Start(&FirstEntry, kTaskKindFirstProcess);
  ASSERT_EQ(first, 1);
  int32_t obedient = Start(&ObedientEntry, kTaskKindNewProcess);
  std::vector<int32_t> spared;
  for (taskusertype kind : std::vector<taskusertype>{kTaskKindTimer, -15, -31})
    spared.push_back(Start(&StubbornEntry, kind));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(ferme());
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("Clean application quit."), std::string::npos) << said;
  EXPECT_TRUE(ExitRan());
  EXPECT_EQ(VRefPtr<VQ7Task>::Adopt(GetQ7Task(first)), nullptr);
  EXPECT_EQ(VRefPtr<VQ7Task>::Adopt(GetQ7Task(obedient)), nullptr);
  for (int32_t number : spared) {
    auto process = VRefPtr<VQ7Task>::Adopt(GetQ7Task(number));
    ASSERT_TRUE(process) << number;
    EXPECT_EQ(process->GetRequests(), 0u) << "kind " << process->GetKind() << " was asked to abort or freeze";
  }
  EXPECT_EQ(gDatabase_application, nullptr);
  EXPECT_EQ(application, 0);
  EXPECT_EQ(okkillpremieretache, 1);
  // The structure remembers that it was last run interpreted.
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto structure = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(fStructure));
  auto properties = VRefPtr<kelp::VValueBag>::Adopt(manager->RetainDataFileExtraProperties(structure.Get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(properties);
  EXPECT_EQ(StrataBagKeys::last_opening_mode.Get(properties.Get()), 0);
}

TEST_F(Quitting, AProcessThatIgnoresTheAbortGivesADirtyCloseAndTheSavedDataIsStillWritten) {
  // A record saved just before the quit waits in the engine's cache.
  CStrataBase* base = gDatabase_application->GetStrataBase();
  ASSERT_TRUE(base);
  {
    auto context = VRefPtr<CStrataBaseContext>::Adopt(base->NewContext());
    auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1, context.Get()));
    ASSERT_TRUE(table);
    auto record = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(context.Get()));
    ASSERT_TRUE(record);
    record->SetString(1, kelp::VString("Kept"));
    ASSERT_TRUE(record->Save());
  }
  std::string dataFile = fFolder + "/Shop.q7base/Shop.Q7D";
  struct Case {
    const char* what;
    bool stubbornFirst;
  } cases[] = {{"another process", false}, {"the first process", true}};
  for (const Case& c : cases) {
    sStop = 0;
    okkillpremieretache = 0;
    sTicks = 0;
    Start(c.stubbornFirst ? &StubbornEntry : &FirstEntry, kTaskKindFirstProcess);
    int32_t stubborn = c.stubbornFirst ? 1 : Start(&StubbornEntry, kTaskKindNewProcess);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ferme()) << c.what;
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("DIRTY APPLICATION QUIT."), std::string::npos) << said;
    // It was asked to abort, then to freeze (a sleep request without end).
    auto process = VRefPtr<VQ7Task>::Adopt(GetQ7Task(stubborn));
    ASSERT_TRUE(process) << c.what;
    EXPECT_NE(process->GetRequests() & VQ7Task::kRequestSleep, 0u) << c.what;
    EXPECT_GT(sTicks, kTicksForProcessesToEnd) << c.what;
    EXPECT_EQ(fermepourquit, 1);
    // What the frozen process may still use stays; the saved record is on disk.
    EXPECT_NE(gDatabase_application, nullptr) << c.what;
    EXPECT_EQ(strata_test::RunSQLite(dataFile, "SELECT Name FROM v_People"), "Kept\n") << c.what;
    process = nullptr;
    sStop = 1;
    ASSERT_TRUE(CycleUntil([] { return VQ7TaskManager::Get()->CountActiveTasks() == 0; }));
  }
}

TEST_F(Quitting, ARestartKeepsTheLoggerAndAQuitClosesIt) {
  CLogger* logger = InitLogger(nullptr, nullptr);
  fermepourquit = 0;
  EXPECT_TRUE(ferme());
  EXPECT_EQ(gLogger, logger);
  fermepourquit = 1;
  EXPECT_TRUE(ferme());
  EXPECT_EQ(gLogger, nullptr);
}

}  // namespace
