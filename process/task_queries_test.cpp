// Process lookups, show and hide, waiting for an end, the iterator, the messages-off guard and the
// process list as JSON (read back by jq, its figures checked against /proc).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"
#include "platform/basalt/vtask.h"
#include "process/q7_scheduler.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"
#include "process/task_queries.h"
#include "structure/q7_database.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"
#include "testing/support/process/scheduler_cycles.h"

using process_test::CycleUntil;

namespace {

using kelp::VRefPtr;
// Each held or spinning process body polls sStop to leave its loop; SetUp clears it and TearDown
// sets it, so every process can end before the process table is torn down.
std::atomic<int> sStop{0};
// Counts the checks that passed inside a process body: TokenEntry sets it to 1, and
// MessagesOffEntry adds one for each of its three checks that holds.
std::atomic<int> sSeen{0};
// Holds the reference that RetainCurrentLoginToken gave the asking process; the test releases it.
VSecurityToken* sTokenSeen = nullptr;

VQ7Scheduler* Scheduler() { return VQ7Scheduler::sInstance; }

// Keeps a process alive and yielding to the scheduler until sStop is set or its task dies, so the
// lookups always find it running.
void HoldEntry(VQ7TaskConcrete* process, kelp::IRefCountable*) {
  while (sStop.load() == 0 && !process->GetTask()->IsDying()) Scheduler()->YieldNow();
}

// Burns CPU in bursts with 1 ms sleeps, so that a preemptive thread builds up CPU time in /proc;
// the volatile keeps the loop from being optimized away.
void SpinThreadEntry(VQ7TaskConcrete* process, kelp::IRefCountable*) {
  volatile double x = 0;
  while (sStop.load() == 0 && !process->GetTask()->IsDying()) {
    for (int i = 0; i < 100000; ++i) x = x + i;
    kelp::VTask::Sleep(1);
  }
}

// Records which login token a process started without one ends up seeing.
void TokenEntry(VQ7TaskConcrete*, kelp::IRefCountable*) {
  sTokenSeen = RetainCurrentLoginToken();
  sSeen = 1;
}

// Checks that the flag is on right after the guard is built and still on after a yield (the guard
// holds across a switch), then that it is off once the guard's scope has closed.
void MessagesOffEntry(VQ7TaskConcrete* process, kelp::IRefCountable*) {
  {
    StMessageOffSetter guard(true);
    if (process->GetMessagesOff()) sSeen.fetch_add(1);
    Scheduler()->YieldNow();
    if (process->GetMessagesOff()) sSeen.fetch_add(1);
  }
  if (!process->GetMessagesOff()) sSeen.fetch_add(1);
}

// Launches a process with no startup parameters and returns NewQ7Task's result, which the tests
// take as the process number.
int32_t Start(Q7TaskEntry entry, const char* name, taskusertype kind = kTaskKindNewProcess, uint32_t flags = 0,
              uint32_t* uniqueID = nullptr) {
  return NewQ7Task(entry, 0, kelp::VString(name), kind, flags, nullptr, uniqueID);
}

class TaskQueriesTest : public ::testing::Test {
 protected:
  // Every test starts on a fresh process table, so the first process it starts gets number 1.
  void SetUp() override {
    initprocesses();
    sStop = 0;
    sSeen = 0;
  }
  // sStop is set before cycling so that the held processes can leave their loops; without it the
  // cycle would never see zero active tasks.
  void TearDown() override {
    sStop = 1;
    CycleUntil([] { return VQ7TaskManager::Get()->CountActiveTasks() == 0; });
    deinitprocesses();
  }
};

TEST_F(TaskQueriesTest, LookupsByNumberNameAndID) {
  uint32_t idA = 0;
  int32_t a = Start(&HoldEntry, "Worker A", kTaskKindNewProcess, VTaskStartupOptions::kWaitForStart, &idA);
  // This has the same name as a but is a timer; the name lookup must still answer a, the smaller
  // number.
  int32_t b = Start(&HoldEntry, "Worker A", kTaskKindTimer, VTaskStartupOptions::kWaitForStart);
  int32_t c = Start(&HoldEntry, "Other", kTaskKindNewProcess, VTaskStartupOptions::kWaitForStart);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, a);
  ASSERT_GT(c, b);

  EXPECT_EQ(FindQ7TaskByName("Worker A"), a);
  EXPECT_EQ(FindQ7TaskByName("worker a"), a);
  // '@' is the wildcard, so "Oth@" matches "Other".
  EXPECT_EQ(FindQ7TaskByName("Oth@"), c);
  EXPECT_EQ(FindQ7TaskByName("Nobody"), 0);

  EXPECT_EQ(CountUserProcesses(), 2);  // the timer is not counted
  EXPECT_EQ(getprocesstype(b), kTaskKindTimer);
  // 999 has no process, so its kind is 0.
  EXPECT_EQ(getprocesstype(999), 0);
  settasktype(c, kTaskKindWorker);
  EXPECT_EQ(getprocesstype(c), kTaskKindWorker);
  // c was started last, so it holds the greatest number.
  EXPECT_EQ(GetGreatestQ7TaskID(), c);
  EXPECT_TRUE(IsValidTaskID(b));
  EXPECT_EQ(CountActiveQ7Tasks(), 3);

  // Adopt takes over the new reference that the lookup returns.
  VRefPtr<VQ7Task> found = VRefPtr<VQ7Task>::Adopt(GetTaskuserForIndexAndID(a, idA));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->GetNumber(), a);
  // A wrong unique ID answers null, so there is no reference to release.
  EXPECT_EQ(GetTaskuserForIndexAndID(a, idA + 1000), nullptr);
  VRefPtr<VQ7Task> byTask = VRefPtr<VQ7Task>::Adopt(GetTaskuserForTask(found->GetTask()));
  EXPECT_EQ(byTask.Get(), found.Get());
  // The main task runs no language process.
  EXPECT_EQ(GetTaskuserForTask(kelp::VTask::GetMain()), nullptr);

  std::vector<int32_t> visited;
  // The iterator visits the processes in number order.
  for (VQ7TaskIterator it; it.GetTask(); it._Next()) visited.push_back(it.GetNumber());
  EXPECT_EQ(visited, (std::vector<int32_t>{a, b, c}));
}

TEST_F(TaskQueriesTest, HideShowAndFront) {
  int32_t first = Start(&HoldEntry, "First", kTaskKindFirstProcess, VTaskStartupOptions::kWaitForStart);
  int32_t other = Start(&HoldEntry, "Other", kTaskKindNewProcess, VTaskStartupOptions::kWaitForStart);
  ASSERT_EQ(first, 1);
  // Process 1 is never hidden, yet the call still answers 0; unknown numbers also answer 0.
  EXPECT_EQ(HideQ7Task(1), 0);
  EXPECT_FALSE(VRefPtr<VQ7Task>::Adopt(GetQ7Task(1))->IsHidden());
  EXPECT_EQ(HideQ7Task(999), 0);
  EXPECT_EQ(HideQ7Task(other), 0);
  EXPECT_TRUE(VRefPtr<VQ7Task>::Adopt(GetQ7Task(other))->IsHidden());
  BringQ7TaskToFront(other, nullptr);  // hidden: nothing happens
  ShowQ7Task(other);
  EXPECT_FALSE(VRefPtr<VQ7Task>::Adopt(GetQ7Task(other))->IsHidden());
}

TEST_F(TaskQueriesTest, WaitTaskTerminationKeepsTheSchedulerRunning) {
  uint32_t id = 0;
  int32_t number = Start(&HoldEntry, "Held", kTaskKindNewProcess, VTaskStartupOptions::kWaitForStart, &id);
  ASSERT_GT(number, 0);
  VRefPtr<VQ7Task> process = VRefPtr<VQ7Task>::Adopt(GetQ7Task(number));
  VRefPtr<kelp::VTask> task(process->GetTask());
  process = nullptr;
  WaitTaskTermination(number, id + 1);  // another process's ID: returns at once
  EXPECT_FALSE(task->IsDead());
  // The stop comes from another thread after 30 ms, so the held fiber only sees it if
  // WaitTaskTermination keeps the scheduler turning; otherwise the wait would never end.
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    sStop = 1;
  });
  WaitTaskTermination(number, id);
  stopper.join();
  EXPECT_TRUE(task->IsDead());
}

TEST_F(TaskQueriesTest, LoginTokenFallsBackToTheFirstProcessWithOne) {
  auto* token = new VSecurityToken(nullptr, 3, kelp::VString("someone"));
  // The first process is given the token; Asker, started without one, must fall back to it.
  int32_t first = NewQ7Task(&HoldEntry, 0, kelp::VString("First"), kTaskKindFirstProcess, nullptr, token, nullptr,
                            nullptr);
  ASSERT_GT(first, 0);
  int32_t asker = Start(&TokenEntry, "Asker");
  ASSERT_GT(asker, 0);
  // Turns the scheduler until Asker has run.
  ASSERT_TRUE(CycleUntil([] { return sSeen.load() == 1; }));
  EXPECT_EQ(sTokenSeen, token);
  // Both the retained token and the one made here hold references, so both are released.
  if (sTokenSeen) sTokenSeen->Release();
  token->Release();
}

TEST_F(TaskQueriesTest, StartUpLoginReachesTheProcessesOfTheRightKinds) {
  auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  VSecurityManager* manager = database->OpenSecurityManager();
  auto administrator = VRefPtr<VSecurityToken>::Adopt(manager->RetainToken(2));
  auto designer = VRefPtr<VSecurityToken>::Adopt(manager->RetainToken(1));
  int32_t first = Start(&HoldEntry, "First", kTaskKindFirstProcess, VTaskStartupOptions::kWaitForStart);
  int32_t web = Start(&HoldEntry, "Web", kTaskKindWeb, VTaskStartupOptions::kWaitForStart);
  int32_t method = Start(&HoldEntry, "Method", kTaskKindMenuMethod, VTaskStartupOptions::kWaitForStart);
  ASSERT_GT(method, 0);
  auto tokenOf = [](int32_t number) {
    auto process = VRefPtr<VQ7Task>::Adopt(GetQ7Task(number));
    return VRefPtr<VSecurityToken>::Adopt(process ? process->GetLoginToken() : nullptr);
  };
  // The login of scheme 1 with the start-up flag reaches the first process and the menu-method
  // process, but not the web process.
  ASSERT_TRUE(manager->Login(administrator.Get(), 1, true));
  EXPECT_EQ(tokenOf(first).Get(), administrator.Get());
  EXPECT_EQ(tokenOf(method).Get(), administrator.Get());
  EXPECT_EQ(tokenOf(web).Get(), nullptr);
  // A new login of the start-up scheme replaces the token: the processes see the new user.
  ASSERT_TRUE(manager->Login(designer.Get(), 1, true));
  EXPECT_TRUE(tokenOf(first)->IsDesigner());
  EXPECT_TRUE(tokenOf(method)->IsDesigner());
  sStop = 1;
  // The processes end before the security manager is closed.
  ASSERT_TRUE(CycleUntil([] { return VQ7TaskManager::Get()->CountActiveTasks() == 0; }));
  database->CloseSecurityManager();
}

TEST_F(TaskQueriesTest, MessagesOffGuardRestoresTheProcessFlag) {
  int32_t number = Start(&MessagesOffEntry, "Quiet");
  ASSERT_GT(number, 0);
  // A failed lookup means that the process has ended.
  ASSERT_TRUE(CycleUntil([&] { return !VRefPtr<VQ7Task>::Adopt(GetQ7Task(number)); }));
  // 3 is the two checks inside the guard's scope plus the one after it.
  EXPECT_EQ(sSeen.load(), 3);
  StMessageOffSetter onMainFiber(true);  // no process runs: nothing to change, no crash
}

TEST(TaskUserStates, MapToProcessStates) {
  // The index is the toolbox user state and the value is the process state expected for it;
  // out-of-range states map to 0.
  const int32_t expected[] = {0, 1, 5, 2, 2, 4, 3, 4, 4, 7, 0};
  for (int32_t state = 0; state <= 10; ++state) EXPECT_EQ(TaskUserStateToQ7ProcessState(state), expected[state]);
  EXPECT_EQ(TaskUserStateToQ7ProcessState(-3), 0);
}

// Runs a shell command and collects its standard output, with trailing newlines stripped so jq's
// output compares against literals; the result is empty if popen fails.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// utime + stime of thread tid, in seconds.
double StatCPU(long long tid) {
  // The command name sits in parentheses and may contain spaces, so parsing starts two characters
  // after the last ')', at field 3 (the state). Fields 14 and 15 are utime and stime in clock
  // ticks, which dividing by _SC_CLK_TCK turns into seconds.
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

TEST_F(TaskQueriesTest, ProcessListIsJSONThatJqReadsAndAgreesWithProc) {
  // A preemptive process gets a thread of its own, so it has its own tid under /proc.
  int32_t thread = Start(&SpinThreadEntry, "Spinner", kTaskKindNewProcess,
                         VTaskStartupOptions::kPreemptive | VTaskStartupOptions::kWaitForStart);
  ASSERT_GT(thread, 0);
  // The 200 ms let the spinner build up CPU time, so the reading taken after is above 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  VRefPtr<VQ7Task> process = VRefPtr<VQ7Task>::Adopt(GetQ7Task(thread));
  long long tid = process->GetTask()->GetSystemID();
  // The readings before and after bracket the JSON's cpuTime; the 0.02 s margin allows for tick
  // rounding.
  double before = StatCPU(tid);
  VRefPtr<kelp::VJSONArray> list = VRefPtr<kelp::VJSONArray>::Adopt(CreateProcessesJSONArray());
  double after = StatCPU(tid);
  kelp::VString text;
  ASSERT_EQ(kelp::VJSONWriter().StringifyArray(list.Get(), text), kelp::VE_OK);
  std::string path = testing::TempDir() + "processes.json";
  // jq reads the list back from a temporary file.
  std::ofstream(path) << text.ToUTF8();

  // The filter goes inside single quotes, so it must hold none itself.
  auto query = [&](const std::string& filter) { return RunCommand("jq -c '" + filter + "' " + path); };
  // The main task, first, as the program's own thread.
  EXPECT_EQ(query(".[0] | [.number, .type, .visible, .sessionID]"), "[0,-39,false,\"\"]");
  // The main task's system ID is the program's process ID.
  EXPECT_EQ(query(".[0].systemID"), "\"" + std::to_string(getpid()) + "\"");
  // keys_unsorted checks that the keys appear in the order in which they were written.
  EXPECT_EQ(query(".[0] | keys_unsorted"),
            "[\"name\",\"sessionID\",\"number\",\"ID\",\"visible\",\"systemID\",\"type\",\"state\",\"cpuUsage\","
            "\"cpuTime\",\"preemptive\"]");
  std::string spinner = ".[] | select(.number == " + std::to_string(thread) + ")";
  EXPECT_EQ(query(spinner + " | [.name, .systemID, .type, .visible, .preemptive, .ID]"),
            "[\"Spinner\",\"" + std::to_string(tid) + "\",4,true,true," + std::to_string(process->GetUniqueID()) +
                "]");
  double cpu = std::stod(query(spinner + " | .cpuTime"));
  EXPECT_GE(cpu, before - 0.02);
  EXPECT_LE(cpu, after + 0.02);
  EXPECT_GT(after, 0);
}

}  // namespace
