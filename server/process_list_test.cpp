// The monitor's processes list on a running program: language processes, workers and web processes
// appear with their type, state, number and name and disappear when they end; a busy process's
// processor time grows; a pooled web process shows its session, then "Spare"; the rows read back
// through the update reply equal the local ones; a thousand processes started and ended between
// refreshes leave no row behind. The users list stays empty without a server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "data/web_session_manager.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"
#include "server/controllers/server_data_controller.h"
#include "server/controllers/users_processes.h"
#include "testing/harness/language_harness.h"
#include "language/runtime/command_parameters.h"
#include "testing/support/process/process_test_support.h"
#include "web/web_messages.h"
#include "web/web_settings.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;
using namespace process_test;

using kelp::AdoptRef;

// What one row shows, value by value.
struct Row {
  int32_t id = 0;
  int32_t type = 0, state = 0, number = 0, cpu = 0;
  double activity = 0;
  std::string name, session, client;
  bool operator==(const Row&) const = default;
};

Row ReadRow(VObjectController* object) {
  Row row;
  row.id = object->GetID();
  auto value = [&](int32_t type) { return AdoptRef(object->RetainValueControllerWithType(type)); };
  auto text = [&](int32_t type) {
    VString out;
    if (auto v = value(type)) v->GetFormattedString(out);
    return out.ToUTF8();
  };
  if (auto v = value(21)) row.type = v->GetLong();
  if (auto v = value(22)) row.state = v->GetLong();
  if (auto v = value(23)) row.number = v->GetLong();
  if (auto v = value(25)) row.cpu = v->GetLong();
  if (auto v = value(26)) row.activity = v->GetReal();
  row.name = text(24);
  row.session = text(27);
  row.client = text(28);
  return row;
}

class ProcessList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness.AddMethods(
        "=== Busy\n"
        "Test long(1)\n"
        "$spins:=0\n"
        "While (1=1)\n"
        "$spins:=$spins+1\n"
        "End while\n"
        "=== Quick\n"
        "Test long(2)\n"
        "=== Named\n"
        "$0:=New process(\"Busy\";0;\"Zähler ü 計算\")\n"));
    ASSERT_TRUE(harness.Problems().empty()) << harness.Problems().front();
    harness.SetCommand(VLanguageHarness::CommandNumber("Test long"), [this](runtimeq7Link* link) {
      ++(GetLongParam(link, 1) == 1 ? ran : quick);
    });
    data = AdoptRef(new VQ7ServerDataController([this] { return int64_t(clock.load()); }));
    ASSERT_TRUE(data->Init(false));
    data->SetDoUpdateProcessesVVCs(true);
  }
  void TearDown() override {
    EndAll();
    for (auto& process : processes) EXPECT_TRUE(WaitUntil([&] { return process->GetTask()->IsDead(); }));
    data->DeInit();
  }

  int Ran() { return ran.load(); }
  // Asks every process of the test to end (they spin for ever).
  void EndAll() {
    for (auto& process : processes) process->Abort();
  }

  // Launches method as a process of kind with flags and waits until it ran (counted by its first command).
  VRefPtr<VQ7Task> Start(const char* method, taskusertype kind, uint32_t flags) {
    int ran = Ran();
    ChampVar result;
    BuildEmptyCV(kCV_Undefined, 0, result);
    int32_t number = LaunchMethodTask(Method(harness, method).Get(), 0, VString(method), kind, flags, 0, &result,
                                      nullptr, nullptr, nullptr, kelp::VUUID());
    effcv(result);
    auto process = AdoptRef(VQ7TaskManager::Get()->GetTask(number));
    EXPECT_TRUE(process);
    if (!process) return process;
    processes.push_back(process);
    EXPECT_TRUE(WaitUntil([&] { return Ran() > ran; }));
    return process;
  }

  // One refresh round, a little more than a second after the previous one.
  void Refresh() {
    clock += 1100;
    data->UpdateValuesIfNeeded();
  }

  VObjectsArrayController_Processes* Processes() { return data->GetProcessesArray(); }

  // The row of task, or null.
  VObjectController_Process* RowOf(kelp::VTask* task) { return Processes()->GetVOCForVTask(task); }

  VLanguageHarness harness;
  std::atomic<uint32_t> clock{1000};
  VRefPtr<VQ7ServerDataController> data;
  std::vector<VRefPtr<VQ7Task>> processes;
  std::atomic<int> ran{0}, quick{0};
};

TEST_F(ProcessList, ProcessesAppearWithTheirTypeStateNumberAndNameAndLeaveWhenTheyEnd) {
  auto cooperative = Start("Busy", kTaskKindNewProcess, kContexts);
  auto preemptive = Start("Busy", kTaskKindNewProcess, kContexts | VTaskStartupOptions::kPreemptive);
  auto worker = Start("Busy", kTaskKindWorker, kContexts);
  auto preemptiveWorker = Start("Busy", kTaskKindWorker, kContexts | VTaskStartupOptions::kPreemptive);
  // A name given by the language, with letters outside ASCII.
  int ran = Ran();
  harness.Run("Named", {});
  int32_t namedNumber = int32_t(std::stod(harness.Result()));
  auto named = AdoptRef(VQ7TaskManager::Get()->GetTask(namedNumber));
  ASSERT_TRUE(named);
  processes.push_back(named);
  ASSERT_TRUE(WaitUntil([&] { return Ran() > ran; }));

  Refresh();
  // Kinds 4 and 5 without a client: 1 for a new process whatever it runs on, 29 and 39 for workers.
  const struct {
    VQ7Task* process;
    int32_t type;
    const char* name;
  } expected[] = {{cooperative.Get(), 1, "Busy"},
                  {preemptive.Get(), 1, "Busy"},
                  {worker.Get(), 29, "Busy"},
                  {preemptiveWorker.Get(), 39, "Busy"},
                  {named.Get(), 1, "Zähler ü 計算"}};
  for (const auto& entry : expected) {
    VObjectController_Process* object = RowOf(entry.process->GetTask());
    ASSERT_NE(object, nullptr) << entry.process->GetNumber();
    Row row = ReadRow(object);
    EXPECT_EQ(row.type, entry.type) << entry.process->GetNumber();
    EXPECT_EQ(row.number, entry.process->GetNumber());
    EXPECT_EQ(row.name, entry.name);
    // A running process that waits for nothing.
    EXPECT_EQ(row.state, 0) << entry.process->GetNumber();
    EXPECT_FALSE(object->IsSpareProcess());
  }
  // The main task never gets a row; each task gets exactly one.
  EXPECT_EQ(RowOf(kelp::VTask::GetMain()), nullptr);
  std::map<kelp::VTask*, int> rows;
  for (int32_t i = 0; i < Processes()->GetCount(); ++i)
    ++rows[static_cast<VObjectController_Process*>(Processes()->GetObjectAt(i))->GetTask()];
  for (const auto& [task, count] : rows) EXPECT_EQ(count, 1);
  // The process count is the task layer's, less the main task.
  EXPECT_EQ(Processes()->GetServerProcessCount(), kelp::VTaskMgr::Get()->GetTaskCount(true) - 1);

  // A rescan while nothing changed adds nothing.
  int32_t count = Processes()->GetCount();
  Refresh();
  EXPECT_EQ(Processes()->GetCount(), count);

  EndAll();
  for (auto& process : processes) ASSERT_TRUE(WaitUntil([&] { return process->GetTask()->IsDead(); }));
  Refresh();
  Refresh();
  for (const auto& entry : expected) EXPECT_EQ(RowOf(entry.process->GetTask()), nullptr) << entry.process->GetNumber();
  EXPECT_LT(Processes()->GetCount(), count);
}

TEST_F(ProcessList, ABusyProcesssProcessorTimeAndActivityGrow) {
  auto busy = Start("Busy", kTaskKindNewProcess, kContexts | VTaskStartupOptions::kPreemptive);
  auto cooperative = Start("Busy", kTaskKindNewProcess, kContexts);
  Refresh();
  Row before = ReadRow(RowOf(busy->GetTask()));
  Row cooperativeBefore = ReadRow(RowOf(cooperative->GetTask()));
  // Let both spin for a while of real time (the cooperative one gets its turns while this waits),
  // and on a loaded machine until each has been charged its next whole second: the column counts
  // whole seconds, rounded up, and 2.5 s of real time may give a thread less than one.
  auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  Row after, cooperativeAfter;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto now = std::chrono::steady_clock::now();
        if (now < next) return false;
        next = now + std::chrono::milliseconds(500);
        Refresh();
        after = ReadRow(RowOf(busy->GetTask()));
        cooperativeAfter = ReadRow(RowOf(cooperative->GetTask()));
        return after.cpu > before.cpu && cooperativeAfter.cpu > cooperativeBefore.cpu;
      },
      60));
  EXPECT_GT(after.cpu, before.cpu);
  EXPECT_GE(after.cpu, 1);
  EXPECT_GT(after.activity, 0.0);
  EXPECT_GT(cooperativeAfter.cpu, cooperativeBefore.cpu);
  // The activity history of the row records each sample.
  auto activity = AdoptRef(RowOf(busy->GetTask())->RetainValueControllerWithType(26));
  EXPECT_GE(activity->GetMainSeries().size(), 2u);
}

TEST_F(ProcessList, AWebProcessShowsItsSessionThenSpareWhileItWaitsInThePool) {
  InstallWebProcessHost();
  VQ7WebSessionManager* manager = VQ7WebSessionManager::Get();
  manager->Init();
  VWebSettings::Get().SetUsePreemptiveQ7Processes(true);
  VQ7WebProcess* web = manager->RetainWebProcess(30, VString(), kelp::VUUID(), false);
  ASSERT_NE(web, nullptr);
  ASSERT_TRUE(web->IsTaskAlive());
  auto record = AdoptRef(VQ7TaskManager::Get()->GetTask(web->GetProcessNumber()));
  ASSERT_TRUE(record);
  kelp::VRefPtr<kelp::VTask> task(record->GetTask());
  Refresh();
  ASSERT_NE(RowOf(task.Get()), nullptr);
  Row lent = ReadRow(RowOf(task.Get()));
  EXPECT_EQ(lent.type, 33);  // a web process on a thread of its own
  EXPECT_EQ(lent.number, web->GetProcessNumber());
  EXPECT_EQ(lent.session, web->GetSessionID().ToUTF8());
  EXPECT_FALSE(lent.session.empty());

  // Back in the pool it waits for work: a spare row with the spare texts.
  manager->ReleaseWebProcess(web);
  Refresh();
  Refresh();
  VObjectController_Process* spare = RowOf(task.Get());
  ASSERT_NE(spare, nullptr);
  EXPECT_TRUE(spare->IsSpareProcess());
  Row pooled = ReadRow(spare);
  EXPECT_EQ(pooled.name, "Spare");
  EXPECT_EQ(pooled.state, 4);
  EXPECT_EQ(pooled.number, 0);
  EXPECT_EQ(pooled.cpu, 0);
  EXPECT_EQ(pooled.session, "-");

  // Lent again: its own values come back.
  web = manager->RetainWebProcess(30, VString(), kelp::VUUID(), false);
  ASSERT_NE(web, nullptr);
  ASSERT_EQ(web->GetProcessNumber(), record->GetNumber());
  Refresh();
  Refresh();
  Row again = ReadRow(RowOf(task.Get()));
  EXPECT_EQ(again.type, 33);
  EXPECT_EQ(again.number, record->GetNumber());
  EXPECT_NE(again.name, "Spare");
  EXPECT_EQ(again.session, web->GetSessionID().ToUTF8());
  manager->ReleaseWebProcess(web);
  manager->DeInit();
  EXPECT_TRUE(WaitUntil([&] { return task->IsDead(); }, 20));
  Refresh();
  Refresh();
  EXPECT_EQ(RowOf(task.Get()), nullptr);
}

TEST_F(ProcessList, RowsReadThroughTheUpdateReplyEqualTheLocalRows) {
  Start("Busy", kTaskKindNewProcess, kContexts);
  Start("Busy", kTaskKindWorker, kContexts | VTaskStartupOptions::kPreemptive);
  Refresh();
  Refresh();
  auto client = AdoptRef(new VQ7ServerDataController([] { return int64_t(0); }));
  ASSERT_TRUE(client->Init(true));
  auto read = [&](int64_t since) {
    kelp::VMemoryStream out;
    out.OpenWriting();
    ASSERT_EQ(data->WriteUpdateReplyToStream(&out, since, 0), kelp::VE_OK);
    out.CloseWriting();
    kelp::VConstPtrStream in(out.GetDataPtr(), out.GetDataSize());
    in.OpenReading();
    ASSERT_EQ(client->ReadFromStream(&in), kelp::VE_OK);
    in.CloseReading();
  };
  auto rows = [](VObjectsArrayController* array) {
    std::map<int32_t, Row> out;
    for (int32_t i = 0; i < array->GetCount(); ++i) {
      Row row = ReadRow(array->GetObjectAt(i));
      out[row.id] = row;
    }
    return out;
  };
  read(0);
  ASSERT_GE(rows(Processes()).size(), 2u);
  EXPECT_EQ(rows(client->GetProcessesArray()), rows(Processes()));
  // Then the changes: a process that ends leaves the client's list too.
  int64_t seen = data->GetVersion();
  EndAll();
  for (auto& process : processes) ASSERT_TRUE(WaitUntil([&] { return process->GetTask()->IsDead(); }));
  Refresh();
  Refresh();
  read(seen);
  EXPECT_EQ(rows(client->GetProcessesArray()), rows(Processes()));
  // The changes carry the task layer's stamp and count.
  EXPECT_EQ(client->GetProcessesArray()->GetServerProcessCount(), Processes()->GetServerProcessCount());
  EXPECT_EQ(client->GetProcessesArray()->GetServerLastVTaskManagerStamp(),
            Processes()->GetServerLastVTaskManagerStamp());
}

TEST_F(ProcessList, AThousandProcessesStartedAndEndedDuringRefreshesLeaveNoRow) {
  const int32_t before = VQ7TaskManager::Get()->CountActiveTasks();
  for (int i = 0; i < 1000; ++i) {
    ChampVar result;
    BuildEmptyCV(kCV_Undefined, 0, result);
    uint32_t flags = kContexts | (i % 3 == 0 ? VTaskStartupOptions::kPreemptive : 0);
    int32_t number = LaunchMethodTask(Method(harness, "Quick").Get(), 0, VString("Quick"), kTaskKindNewProcess, flags,
                                      0, &result, nullptr, nullptr, nullptr, kelp::VUUID());
    effcv(result);
    ASSERT_GT(number, 0) << i;
    if (i % 7 == 0) WaitUntil([] { return false; }, 0);  // lets some run and end
    if (i % 25 == 0) Refresh();
  }
  ASSERT_TRUE(WaitUntil([&] { return quick.load() >= 1000; }, 120));
  ASSERT_TRUE(WaitUntil([&] { return VQ7TaskManager::Get()->CountActiveTasks() <= before; }, 60));
  Refresh();
  Refresh();
  // Every row left shows a task that still runs, and is read without touching a gone one.
  for (int32_t i = 0; i < Processes()->GetCount(); ++i) {
    auto* row = static_cast<VObjectController_Process*>(Processes()->GetObjectAt(i));
    EXPECT_FALSE(row->GetTask()->IsDead()) << row->GetTask()->GetName().ToUTF8();
    EXPECT_NE(row->GetTask()->GetKind(), kelp::MakeOsType("q7ut")) << row->GetTask()->GetName().ToUTF8();
  }
}

TEST_F(ProcessList, TheUsersListStaysEmptyWithoutAServer) {
  data->SetDoUpdateUsersVVCs(true);
  Start("Busy", kTaskKindNewProcess, kContexts);
  Refresh();
  EXPECT_EQ(data->GetUsersArray()->GetCount(), 0);
  for (int32_t i = 0; i < Processes()->GetCount(); ++i)
    EXPECT_EQ(static_cast<VObjectController_Process*>(Processes()->GetObjectAt(i))->GetUserRow(), nullptr);
}

}  // namespace
