// The trigger manager on a database written by the builder and opened as the application database:
// which tables have triggers, the refusals when no process may run a trigger, installing and
// uninstalling on the engine base.
#include "data/trigger_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "structure/parameter_record.h"
#include "app/shell/application_database.h"
#include "core/value/champvar.h"
#include "language/runtime/db_record.h"
#include "testing/support/data/source_test_support.h"
#include "language/runtime/base_context.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vtask.h"
#include "process/q7_task.h"
#include "data/web_session_manager.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/strata_bag_keys.h"
#include "structure/strata_table_proxy.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

class TriggerManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-trigger-manager");
    database_builder::Description description;
    description.tables = {{"Guarded", {{"Name", kStrataField_String, 40}, {"Qty", kStrataField_Long}}},
                          {"Plain", {{"Name", kStrataField_String, 40}}}};
    std::string problem;
    kelp::VFilePath structure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    ASSERT_FALSE(structure.IsEmpty()) << problem;
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(structure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    VQ7Database::SetApplicationDatabase(fDatabase.Get());
    // No web process is started here (no scheduler runs the cooperative ones): the tests bind stand-ins.
    VQ7WebSessionManager::SetHost(nullptr);
    // Every trigger of the first table.
    auto extra = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
    StrataBagKeys::trigger_insert.Set(extra.Get(), true);
    StrataBagKeys::trigger_update.Set(extra.Get(), true);
    StrataBagKeys::trigger_delete.Set(extra.Get(), true);
    auto table = VRefPtr<CStrataTable>::Adopt(fDatabase->GetStrataBase()->RetainNthTable(1));
    ASSERT_EQ(table->SetExtraProperties(extra.Get()), kelp::VE_OK);
    fDatabase->SynchronizeFromStrataStructure(false);
  }
  void TearDown() override {
    if (VQ7Database::GetApplicationDatabase() == fDatabase.Get()) VQ7Database::SetApplicationDatabase(nullptr);
    fDatabase = nullptr;
    strata_test::RemoveFolder(fFolder);
  }

  VBQ7TriggerManager* Installed() {
    CStrataBase* base = fDatabase->GetStrataBase();
    StrataTriggerManager* manager = base->SetTriggerManager(nullptr);
    base->SetTriggerManager(manager);
    return dynamic_cast<VBQ7TriggerManager*>(manager);
  }
  VRefPtr<CStrataTable> Table(int16_t number) {
    return VRefPtr<CStrataTable>::Adopt(fDatabase->GetStrataBase()->RetainNthTable(number));
  }

  std::string fFolder;
  VRefPtr<VQ7Database_application_impl> fDatabase;
};

TEST_F(TriggerManagerTest, TheOpenDatabaseHasAManagerOnItsBase) {
  VBQ7TriggerManager* manager = Installed();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->GetStrataBase(), fDatabase->GetStrataBase());
  // A second install replaces (and deletes) the first; uninstalling leaves none.
  InstallTriggerManager(fDatabase.Get());
  EXPECT_NE(Installed(), nullptr);
  UninstallTriggerManager(fDatabase.Get());
  EXPECT_EQ(Installed(), nullptr);
  UninstallTriggerManager(fDatabase.Get());
  InstallTriggerManager(nullptr);
}

TEST_F(TriggerManagerTest, ATableHasATriggerOnlyWithItsFlagItsSwitchAndAllTriggersOn) {
  VBQ7TriggerManager* manager = Installed();
  ASSERT_NE(manager, nullptr);
  for (kelp::sLONG kind : {1, 2, 3}) {
    EXPECT_TRUE(manager->IsTriggerExisting(kind, 1)) << kind;
    EXPECT_FALSE(manager->IsTriggerExisting(kind, 2)) << kind;  // no flag
    EXPECT_FALSE(manager->IsTriggerExisting(kind, 99)) << kind;  // no table
  }
  for (kelp::sLONG kind : {0, 4, -1}) EXPECT_FALSE(manager->IsTriggerExisting(kind, 1)) << kind;

  fDatabase->GetCritHandle(1)->SetTriggersEnabled(false);
  for (kelp::sLONG kind : {1, 2, 3}) EXPECT_FALSE(manager->IsTriggerExisting(kind, 1)) << kind;
  fDatabase->GetCritHandle(1)->SetTriggersEnabled(true);

  fDatabase->EnableAllTriggers(false);
  for (kelp::sLONG kind : {1, 2, 3}) EXPECT_FALSE(manager->IsTriggerExisting(kind, 1)) << kind;
  fDatabase->EnableAllTriggers(true);
  EXPECT_TRUE(manager->IsTriggerExisting(1, 1));
}

TEST_F(TriggerManagerTest, ASaveOrDeletionNoProcessOwnsIsRefusedAndWritesNothing) {
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  // A context of no process, and one of a process that has no language context and no web process.
  auto processless = VRefPtr<CStrataBaseContext>::Adopt(fDatabase->GetStrataBase()->NewContext());
  auto process = VRefPtr<CStrataContext>::Adopt(engine->NewContext());
  auto ofProcess = VRefPtr<CStrataBaseContext>::Adopt(process->RetainBaseContext(fDatabase->GetStrataBase(), true));
  for (CStrataBaseContext* ctx : {processless.Get(), ofProcess.Get()}) {
    auto record = VRefPtr<CStrataRecord>::Adopt(Table(1)->NewRecord(ctx));
    record->SetString(1, VString("x"));
    EXPECT_FALSE(record->Save());
    EXPECT_EQ(Table(1)->CountRecordsInTable(ctx), 0);
    // A table without trigger saves.
    auto plain = VRefPtr<CStrataRecord>::Adopt(Table(2)->NewRecord(ctx));
    EXPECT_TRUE(plain->Save());
  }
  // A record saved while the triggers were off cannot be deleted without its trigger either.
  fDatabase->EnableAllTriggers(false);
  auto record = VRefPtr<CStrataRecord>::Adopt(Table(1)->NewRecord(processless.Get()));
  ASSERT_TRUE(record->Save());
  fDatabase->EnableAllTriggers(true);
  EXPECT_EQ(record->Delete(), VE_DB_TRIGGER_REFUSED);
  EXPECT_EQ(Table(1)->CountRecordsInTable(processless.Get()), 1);
}

TEST_F(TriggerManagerTest, ALanguageContextThatDoesNotOwnTheEngineContextIsRefused) {
  VLanguageHarness harness(fDatabase.Get());
  ASSERT_TRUE(harness.Problems().empty()) << harness.Problems()[0];
  VBQ7TriggerManager* manager = Installed();
  ASSERT_NE(manager, nullptr);
  auto other = VRefPtr<CStrataBaseContext>::Adopt(fDatabase->GetStrataBase()->NewContext());
  auto record = VRefPtr<CStrataRecord>::Adopt(Table(1)->NewRecord(other.Get()));
  EXPECT_EQ(manager->CallTriggerInCurrentTask(harness.GetContext(), 1, record.Get(), other.Get()),
            kTriggerNoOwningProcessError);
  EXPECT_EQ(kelp::GetLastError(), kTriggerNoOwningProcessError);
  EXPECT_EQ(manager->CallTriggerInCurrentTask(nullptr, 1, record.Get(), other.Get()), kTriggerNoOwningProcessError);
}

}  // namespace

// A stand-in for a web process: a thread that runs its messages, and a process record whose
// language context's data context works on the engine context of a session.
class StandInWebProcess {
 public:
  StandInWebProcess(VDBLanguageContext* context, const kelp::VUUID& sessionContext)
      : fBody([this] {
          while (!fStop.load()) kelp::VTask::GetCurrent()->ExecuteMessagesWithTimeout(5);
          fErrorsOnStop = kelp::VTask::GetCurrent()->GetErrorContext().GetLastError();
        }),
        fSession(sessionContext) {
    fTask = VRefPtr<kelp::VTask>::Adopt(NewBodyTask(kelp::eTaskStylePreemptive, 0, &fBody));
    fProcess = VRefPtr<VQ7Task>::Adopt(new VQ7Task(fTask.Get()));
    fProcess->SetLanguageContext(context);
    fWebProcess = VRefPtr<VQ7WebProcess>::Adopt(new VQ7WebProcess(fTask.Get(), fProcess.Get()));
    VQ7WebSessionManager::Get()->BindWebProcess(fSession, fWebProcess.Get());
    fTask->Run();
  }
  // The last error the process's task had when it stopped.
  kelp::VError Stop() {
    fStop.store(true);
    while (!fTask->IsDead()) kelp::VTask::Sleep(1);
    VQ7WebSessionManager::Get()->UnbindWebProcess(fSession);
    fProcess->SetLanguageContext(nullptr);
    return fErrorsOnStop;
  }

 private:
  std::function<void()> fBody;
  kelp::VUUID fSession;
  std::atomic<bool> fStop{false};
  kelp::VError fErrorsOnStop = kelp::VE_OK;
  VRefPtr<kelp::VTask> fTask;
  VRefPtr<VQ7Task> fProcess;
  VRefPtr<VQ7WebProcess> fWebProcess;
};

TEST_F(TriggerManagerTest, ASaveForASessionIsHandedToItsWebProcessWhileTheThreadWaits) {
  VLanguageHarness harness(fDatabase.Get());
  ASSERT_TRUE(harness.Problems().empty()) << harness.Problems()[0];
  // The session's engine context: no language context of its own, as a REST session's.
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto session = VRefPtr<CStrataContext>::Adopt(engine->NewContext());
  auto ctx = VRefPtr<CStrataBaseContext>::Adopt(session->RetainBaseContext(fDatabase->GetStrataBase(), true));
  VDBBaseContext* data = harness.GetContext()->GetBaseContext();
  ASSERT_NE(data, nullptr);
  VRefPtr<CStrataBaseContext> previous(data->GetStrataBaseContext());

  // The web process owns the session's engine context: the trigger runs there and the save goes on.
  data->SetStrataBaseContext(ctx.Get());
  StandInWebProcess web(harness.GetContext(), session->GetID());
  auto record = VRefPtr<CStrataRecord>::Adopt(Table(1)->NewRecord(ctx.Get()));
  EXPECT_TRUE(record->Save());
  EXPECT_EQ(Table(1)->CountRecordsInTable(ctx.Get()), 1);

  // Once its data works on another engine context, it refuses the session's saves in its own task,
  // and the waiting thread learns of the refusal.
  auto other = VRefPtr<CStrataBaseContext>::Adopt(fDatabase->GetStrataBase()->NewContext());
  data->SetStrataBaseContext(other.Get());
  auto refused = VRefPtr<CStrataRecord>::Adopt(Table(1)->NewRecord(ctx.Get()));
  EXPECT_FALSE(refused->Save());
  EXPECT_EQ(kelp::GetLastError(), VE_DB_TRIGGER_REFUSED);
  EXPECT_EQ(Table(1)->CountRecordsInTable(ctx.Get()), 1);
  EXPECT_EQ(web.Stop(), kTriggerNoOwningProcessError);
  data->SetStrataBaseContext(previous.Get());
}

TEST_F(TriggerManagerTest, AnEngineSessionTaskHandsTheTriggerOverEvenWithALanguageContext) {
  VLanguageHarness harness(fDatabase.Get());
  ASSERT_TRUE(harness.Problems().empty()) << harness.Problems()[0];
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto process = VRefPtr<CStrataContext>::Adopt(engine->NewContext());
  process->SetLanguageContext(harness.GetContext());
  auto ctx = VRefPtr<CStrataBaseContext>::Adopt(process->RetainBaseContext(fDatabase->GetStrataBase(), true));
  // A task the engine serves sessions with, and no web process for the context: refused.
  bool saved = true;
  std::function<void()> body = [&] {
    kelp::VTask::GetCurrent()->SetKind(kStrataSessionTaskKind);
    auto record = VRefPtr<CStrataRecord>::Adopt(Table(1)->NewRecord(ctx.Get()));
    saved = record->Save();
  };
  auto task = VRefPtr<kelp::VTask>::Adopt(NewBodyTask(kelp::eTaskStylePreemptive, 0, &body));
  ASSERT_TRUE(task->Run());
  while (!task->IsDead()) kelp::VTask::Sleep(1);
  EXPECT_FALSE(saved);
  EXPECT_EQ(Table(1)->CountRecordsInTable(ctx.Get()), 0);
  process->SetLanguageContext(nullptr);
}

// Triggers run by the engine for saves and deletions a process makes through its table context: the
// first table's trigger counts its runs, notes the record's quantity, calls "Test none" (whose body
// the test gives) and answers <>answer; the second table's calls "Test any".
class ProcessTriggerTest : public TriggerManagerTest {
 protected:
  void SetUp() override {
    TriggerManagerTest::SetUp();
    // The trigger's answer counts the errors on the thread's stack: start with none.
    kelp::GetCurrentErrorContext().Clear();
    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
    ASSERT_TRUE(fHarness->Problems().empty()) << fHarness->Problems()[0];
    ASSERT_TRUE(fHarness->AddMethod("Guarded_trigger",
                                    "<>runs:=<>runs+1\n<>seen:=[Guarded]Qty\nTest none\n$0:=<>answer"));
    ASSERT_TRUE(fHarness->AddMethod("Plain_trigger", "Test any"));
    std::vector<uint8_t> record = fDatabase->GetParameterRecord();
    ASSERT_TRUE(parameter_record::GrowToEntries(record, 2));
    for (int16_t table : {1, 2})
      parameter_record::Set32(record, parameter_record::EntryField(table, parameter_record::kTriggerInEntry),
                              fDatabase->GetMethodIDFromName(VString(table == 1 ? "Guarded_trigger" : "Plain_trigger")));
    fDatabase->SetParameterRecord(record);
    auto extra = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
    StrataBagKeys::trigger_insert.Set(extra.Get(), true);
    ASSERT_EQ(Table(2)->SetExtraProperties(extra.Get()), kelp::VE_OK);
    fDatabase->SynchronizeFromStrataStructure(false);
    SetVar("<>runs", 0);
    SetVar("<>answer", 0);
    // The process's engine context carries its language context, as a process's does.
    fData = fHarness->GetContext()->GetBaseContext();
    fData->GetStrataBaseContext()->GetContextOwner()->SetLanguageContext(fHarness->GetContext());
    fTable = fData->GetTableContext(int16_t(1), true);
  }
  void TearDown() override {
    if (fData) fData->GetStrataBaseContext()->GetContextOwner()->SetLanguageContext(nullptr);
    fHarness.reset();
    TriggerManagerTest::TearDown();
  }
  void SetVar(const char* name, double value) {
    ChampVar cell;
    BuildEmptyCV(kCV_Real, 0, cell);
    CVSet<double>(cell, kCVOff_Payload, value);
    fHarness->SetVar(name, cell);
  }
  void OnTestNone(std::function<void()> body) {
    fHarness->SetCommand(VLanguageHarness::CommandNumber("Test none"), [body](runtimeq7Link*) { body(); });
  }
  bool SaveNew(int32_t qty) {
    if (!fTable->CreateRecord(0)) return false;
    ChampVar cell;
    BuildEmptyCV(kCV_Longint, 0, cell);
    CVSet<int32_t>(cell, kCVOff_Payload, qty);
    fTable->GetCurrentRecord()->SetFieldValue(2, cell, 0);
    return fTable->SaveCurrentRecord(0);
  }

  std::unique_ptr<VLanguageHarness> fHarness;
  VDBBaseContext* fData = nullptr;
  VDBTableContext* fTable = nullptr;
};

TEST_F(ProcessTriggerTest, SavesAndDeletionsRunTheTriggerInTheProcessWithTheRecordCurrent) {
  ASSERT_NE(fTable, nullptr);
  CStrataRecord* current = nullptr;
  OnTestNone([&] { current = fTable->GetCurrentRecord()->GetStrataRecord(); });
  ASSERT_TRUE(SaveNew(5));
  VDBRecord* saved = fTable->GetCurrentRecord();
  EXPECT_EQ(fHarness->Var("<>runs"), "1r");
  EXPECT_EQ(fHarness->Var("<>seen"), "5");
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current, saved->GetStrataRecord());  // the saved record was current
  EXPECT_EQ(fTable->GetCurrentRecord(), saved);                      // and the process's is back
  EXPECT_EQ(fData->CountTriggersInProgress(), 0);
  EXPECT_EQ(fTable->CountRecords(), 1);

  // An existing record saved, then deleted.
  fTable->GetCurrentRecord()->SetFieldValue(2, source_tests::Longint(6), 0);
  ASSERT_TRUE(fTable->SaveCurrentRecord(0));
  EXPECT_EQ(fHarness->Var("<>runs"), "2r");
  EXPECT_EQ(fHarness->Var("<>seen"), "6");
  ASSERT_TRUE(fTable->DeleteCurrentRecord(0));
  EXPECT_EQ(fHarness->Var("<>runs"), "3r");
  EXPECT_EQ(fTable->CountRecords(), 0);
}

TEST_F(ProcessTriggerTest, ATriggerAnsweringAnErrorRefusesTheSave) {
  SetVar("<>answer", -15);
  kelp::StErrorContextInstaller errors(false);
  EXPECT_FALSE(SaveNew(5));
  EXPECT_EQ(fHarness->Var("<>runs"), "1r");
  EXPECT_EQ(fTable->CountRecords(), 0);
  EXPECT_EQ(Table(1)->CountRecordsInTable(fData->GetStrataBaseContext()), 0);
  // The language error and the engine's refusal are on the process's stack.
  bool languageError = false, refused = false;
  for (const auto& error : errors.GetContext().GetErrors()) {
    languageError = languageError || error->GetError() == MakeErrorQ7(-15);
    refused = refused || error->GetError() == VE_DB_TRIGGER_REFUSED;
  }
  EXPECT_TRUE(languageError);
  EXPECT_TRUE(refused);
}

TEST_F(ProcessTriggerTest, OtherKindsReachTheBaseContextAsNoEvent) {
  VBQ7TriggerManager* manager = Installed();
  auto record = VRefPtr<CStrataRecord>::Adopt(Table(1)->NewRecord(fData->GetStrataBaseContext()));
  EXPECT_EQ(manager->CallTrigger(4, record.Get(), fData->GetStrataBaseContext()), kelp::VE_OK);
  EXPECT_EQ(fHarness->Var("<>runs"), "0r");
  EXPECT_EQ(manager->CallTrigger(1, record.Get(), fData->GetStrataBaseContext()), kelp::VE_OK);
  EXPECT_EQ(fHarness->Var("<>runs"), "1r");
}

TEST_F(ProcessTriggerTest, ATriggerStartedFromATriggerShowsBothInTheStack) {
  int32_t depth = 0;
  int16_t outer = 0, inner = 0;
  fHarness->SetCommand(VLanguageHarness::CommandNumber("Test any"), [&](runtimeq7Link*) {
    depth = fData->CountTriggersInProgress();
    uint8_t event = 0;
    int32_t number = 0;
    fData->GetNthTriggerAttributes(1, &outer, &event, &number);
    fData->GetNthTriggerAttributes(2, &inner, &event, &number);
  });
  // The first table's trigger saves a record of the second table.
  OnTestNone([&] {
    auto record = VRefPtr<CStrataRecord>::Adopt(Table(2)->NewRecord(fData->GetStrataBaseContext()));
    record->Save();
  });
  ASSERT_TRUE(SaveNew(1));
  EXPECT_EQ(depth, 2);
  EXPECT_EQ(outer, 1);
  EXPECT_EQ(inner, 2);
}
