// The language commands of processes run for real: new processes with their arguments, options and
// the star rule, calls to workers by name and by process number and their stop, calls to forms,
// the information and state of running, delayed, paused, waiting and ended processes, their control,
// and the activity object.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "language/runtime/command_parameters.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vtask.h"
#include "process/process_commands.h"
#include "process/q7_task.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"
#include "process/task_queries.h"
#include "process/worker.h"
#include "testing/harness/language_harness.h"
#include "testing/support/process/process_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;
using namespace process_test;

class ProcessCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness.AddMethods(
        "=== Child\n"
        "<>a1:=$1\n"
        "<>a2:=$2\n"
        "<>me:=Current process number\n"
        "<>myName:=Current process name\n"
        "<>ran:=<>ran+1\n"
        "$spins:=0\n"
        "While (<>release=0)\n"
        "$spins:=$spins+1\n"
        "End while\n"
        "=== Spin\n"
        "<>ran:=<>ran+1\n"
        "While (<>release=0)\n"
        "Delay process(Current process number;1)\n"
        "End while\n"
        "=== Busy\n"
        "<>ran:=<>ran+1\n"
        "$spins:=0\n"
        "While (<>release=0)\n"
        "$spins:=$spins+1\n"
        "End while\n"
        "=== Late\n"
        "Delay process(Current process number;2)\n"
        "<>ran:=<>ran+1\n"
        "$spins:=0\n"
        "While (<>release=0)\n"
        "$spins:=$spins+1\n"
        "End while\n"
        "=== StartLate\n"
        "$0:=New process(\"Late\";0;$1)\n"
        "=== Hold\n"
        "Test long(-5)\n"
        "=== StartUnique\n"
        "$0:=New process(\"Child\";0;$1;5;*;\"x\")\n"
        "=== StartStack\n"
        "$0:=New process(\"Child\";$1;$2)\n"
        "=== StartOnServer\n"
        "$0:=New process on server(\"Child\";0;$1;7;\"y\")\n"
        "=== StartMissing\n"
        "$0:=New process(\"No such method\";0;\"none\")\n"
        "=== Rec\n"
        "Test long($1)\n"
        "=== RecSelf\n"
        "Test long(Current process number)\n"
        "=== StopSelf\n"
        "Test long($1)\n"
        "Stop worker\n"
        "=== CallByName\n"
        "Call worker($1;$2;$3)\n"
        "=== CallByNumber\n"
        "Call worker($1;$2;$3)\n"
        "=== KillByName\n"
        "Stop worker($1)\n"
        "=== KillByNumber\n"
        "Stop worker($1)\n"
        "=== CallForm\n"
        "Call form method($1;$2;1)\n"
        "=== State\n"
        "$0:=Process state($1)\n"
        "=== Info\n"
        "$name:=\"\"\n"
        "$state:=0\n"
        "$time:=0.0\n"
        "$visible:=0\n"
        "$unique:=0\n"
        "$kind:=0\n"
        "Get process info($1;$name;$state;$time;$visible;$unique;$kind)\n"
        "$timed:=0\n"
        "If ($time>=0)\n"
        "$timed:=1\n"
        "End if\n"
        "$0:=$name+\"|\"+Value to text($state)+\"|\"+Value to text($visible)+\"|\"+Value to text($kind)+\"|\"+Value to text($timed)\n"
        "=== InfoBool\n"
        "$name:=\"\"\n"
        "$state:=0\n"
        "$time:=0.0\n"
        "$visible:=False\n"
        "Get process info($1;$name;$state;$time;$visible)\n"
        "$0:=$visible\n"
        "=== Pause\n"
        "Pause process($1)\n"
        "=== Resume\n"
        "Resume process($1)\n"
        "=== Delay\n"
        "Delay process($1;$2)\n"
        "=== Hide\n"
        "Hide process($1)\n"
        "=== Show\n"
        "Show process($1)\n"
        "=== Find\n"
        "$0:=Find process by name($1)\n"
        "=== Counts\n"
        "$a:=Count connected users\n"
        "$b:=Count user processes\n"
        "$c:=Highest process number\n"
        "$d:=Current process number\n"
        "$0:=Value to text($a)+\"|\"+Value to text($b)+\"|\"+Value to text($c)+\"|\"+Value to text($d)\n"
        "=== Stopping\n"
        "<>before:=Process is stopping\n"
        "Test long(-9)\n"
        "<>after:=Process is stopping\n"
        "=== Activity\n"
        "$0:=Get process activity($1)\n"
        "=== ActivityBare\n"
        "$0:=Get process activity\n"
        "=== ActivityEmpty\n"
        "$0:=Get process activity()\n"
));
    ASSERT_TRUE(harness.Problems().empty()) << harness.Problems().front();
    harness.SetCommand(VLanguageHarness::CommandNumber("Test long"), [this](runtimeq7Link* link) {
      int32_t value = GetLongParam(link, 1);
      if (value == -5) {  // holds the process here until the test lets it go
        held = true;
        while (!letGo) kelp::VTask::Sleep(1);
        return;
      }
      if (value == -9) {
        kelp::VTask::GetCurrent()->Kill();
        return;
      }
      VQ7TaskConcrete* process = GetCurrentQ7Task();
      std::lock_guard lock(mutex);
      recorded.push_back({value, process ? int32_t(process->GetUniqueID()) : 0});
    });
    SetVar("<>release", 0);
    SetVar("<>ran", 0);
  }
  void TearDown() override {
    SetVar("<>release", 1);
    letGo = true;
    for (const char* name : {"w", "w2"}) {
      auto worker = VRefPtr<VQ7Worker>::Adopt(VQ7TaskManager::Get()->RetainWorker(VString(name)));
      if (!worker) continue;
      worker->StopPersistentWorkerTask();
      VQ7TaskManager::Get()->UnregisterWorker(worker.Get());
      EXPECT_TRUE(WaitUntil([&] { return !worker->GetRunningTask(); }));
    }
    for (auto& process : processes) EXPECT_TRUE(WaitUntil([&] { return process->GetTask()->IsDead(); }));
  }

  void SetVar(const char* name, double value) {
    ChampVar cell = Real(value);
    harness.SetVar(name, cell);
  }
  int Ran() { return int(std::stod(harness.Var("<>ran"))); }
  // Runs method on this task with the parameters; its result as the harness describes it.
  std::string RunFor(const char* method, std::vector<ChampVar> parameters = {}) {
    EXPECT_EQ(RunWithErrors(method, std::move(parameters)), 0) << method;
    return harness.Result();
  }
  // The same for a run that may fail; the parameters are freed.
  int16_t RunWithErrors(const char* method, std::vector<ChampVar> parameters = {}) {
    int16_t error = harness.Run(method, parameters);
    for (ChampVar& cell : parameters) effcv(cell);
    return error;
  }
  // The process of that number, kept until the test ends.
  VRefPtr<VQ7Task> Keep(int32_t number) {
    auto process = VRefPtr<VQ7Task>::Adopt(GetQ7Task(number));
    if (process) processes.push_back(process);
    return process;
  }
  VRefPtr<VQ7Task> Start(const char* method, uint32_t flags = kContexts) {
    int ran = Ran();
    auto process = Launch(harness, method, flags);
    EXPECT_TRUE(process);
    processes.push_back(process);
    EXPECT_TRUE(WaitUntil([&] { return Ran() > ran; }));
    return process;
  }
  struct Record {
    int32_t value;
    int32_t process;
  };
  std::vector<Record> Recorded() {
    std::lock_guard lock(mutex);
    return recorded;
  }

  VLanguageHarness harness;
  std::mutex mutex;
  std::vector<Record> recorded;
  std::atomic<bool> held{false}, letGo{false};
  std::vector<VRefPtr<VQ7Task>> processes;
};

TEST_F(ProcessCommands, NewProcessPassesItsArgumentsAndTheStarKeepsOneProcessByName) {
  stopnewprocess = true;
  std::string first = RunFor("StartUnique", {Text("kid")});
  EXPECT_FALSE(stopnewprocess);  // the debugger's request is taken by the launch
  int32_t number = std::stoi(first);
  ASSERT_GT(number, 0);
  auto process = Keep(number);
  ASSERT_TRUE(process);
  ASSERT_TRUE(WaitUntil([&] { return Ran() == 1; }));
  EXPECT_EQ(harness.Var("<>a1"), "5r");
  EXPECT_EQ(harness.Var("<>a2"), "'x'");
  EXPECT_EQ(harness.Var("<>me"), std::to_string(number));
  EXPECT_EQ(harness.Var("<>myName"), "'kid'");
  EXPECT_EQ(process->GetKind(), kTaskKindNewProcess);
  EXPECT_EQ(process->GetStartupOptions()->GetFlags(), 79u | VTaskStartupOptions::kTrace);

  // While it runs, the star answers it and starts nothing.
  EXPECT_EQ(RunFor("StartUnique", {Text("kid")}), first);
  kelp::VTask::Sleep(20);
  EXPECT_EQ(Ran(), 1);
  EXPECT_EQ(harness.ErrorsText(), "none");
}

TEST_F(ProcessCommands, NewProcessStackSizesNamesAndAMissingMethod) {
  struct Case {
    double stack;
    const char* name;
    uint32_t options;
  };
  // 0 the default, 1 the smallest stack, a negative size the default rather than a huge request;
  // a name beginning with "$" starts without the base context flag.
  const Case cases[] = {{0, "zero", 79}, {1, "one", 79}, {-1, "negative", 79}, {-2147483648.0, "most negative", 79},
                        {1 << 20, "large", 79}, {0, "$local", 78}};
  int ran = Ran();
  for (const Case& c : cases) {
    int32_t number = std::stoi(RunFor("StartStack", {Real(c.stack), Text(c.name)}));
    ASSERT_GT(number, 0) << c.name;
    auto process = Keep(number);
    ASSERT_TRUE(process) << c.name;
    EXPECT_EQ(process->GetStartupOptions()->GetFlags(), c.options) << c.name;
    ++ran;  // the launch returns once the process started, not once its method ran
    EXPECT_TRUE(WaitUntil([&] { return Ran() == ran; })) << c.name;
  }
  // On a stand-alone database the server command is the same command.
  int32_t number = std::stoi(RunFor("StartOnServer", {Text("served")}));
  ASSERT_GT(number, 0);
  Keep(number);
  ASSERT_TRUE(WaitUntil([&] { return Ran() == ran + 1; }));
  EXPECT_EQ(harness.Var("<>a1"), "7r");

  RunWithErrors("StartMissing");
  EXPECT_EQ(harness.ErrorsText(), "21@StartMissing:1");
}

TEST_F(ProcessCommands, LaunchesInARowFromTheMainTaskWhileOthersSpin) {
  // Each launch answers once its process started, not once its method ran: a process that gives
  // its turn away at once has not counted yet, and counts later.
  int ran = Ran();
  for (const char* name : {"a", "b", "c", "d"}) {
    int32_t number = std::stoi(RunFor("StartLate", {Text(name)}));
    ASSERT_GT(number, 0) << name;
    auto process = Keep(number);
    ASSERT_TRUE(process) << name;
    EXPECT_EQ(process->GetStartState(), VQ7Task::kRunning) << name;
    EXPECT_EQ(Ran(), ran) << name;
    ++ran;
    EXPECT_TRUE(WaitUntil([&] { return Ran() == ran; })) << name;
  }
  // While those four spin, every wait of the main task lasts a round of their turns: a bounded wait
  // still gives up after its time, not after as many rounds as it has milliseconds.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitUntil([] { return false; }, 1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ProcessCommands, WorkersByNameAndByNumberAndTheirStop) {
  // An unknown name without a method: nothing happens.
  RunFor("CallByName", {Text("w"), Text(""), Real(1)});
  EXPECT_FALSE(VRefPtr<VQ7Worker>::Adopt(VQ7TaskManager::Get()->RetainWorker(VString("w"))));
  // With a method: the persistent worker is made and its process runs the call.
  RunFor("CallByName", {Text("w"), Text("Rec"), Real(1)});
  ASSERT_TRUE(WaitUntil([&] { return Recorded().size() == 1; }));
  auto worker = VRefPtr<VQ7Worker>::Adopt(VQ7TaskManager::Get()->RetainWorker(VString("w")));
  ASSERT_TRUE(worker);
  VRefPtr<VQ7Task> process(worker->GetRunningTask());
  ASSERT_TRUE(process);
  EXPECT_EQ(Recorded()[0].process, int32_t(process->GetUniqueID()));
  // An empty method name calls the worker's startup method; the number of its process reaches it.
  RunFor("CallByName", {Text("w"), Text(""), Real(2)});
  RunFor("CallByNumber", {Real(process->GetNumber()), Text("Rec"), Real(3)});
  ASSERT_TRUE(WaitUntil([&] { return Recorded().size() == 3; }));
  EXPECT_EQ(Recorded()[1].value, 2);
  EXPECT_EQ(Recorded()[2].value, 3);
  EXPECT_EQ(Recorded()[2].process, int32_t(process->GetUniqueID()));

  // Numbers of processes without a worker, of no process, or a missing method: nothing, or the error.
  auto plain = Start("Busy");
  RunFor("CallByNumber", {Real(plain->GetNumber()), Text("Rec"), Real(9)});
  for (double number : {0.0, -3.0, 99999.0}) RunFor("CallByNumber", {Real(number), Text("Rec"), Real(9)});
  RunFor("KillByNumber", {Real(99999)});
  RunWithErrors("CallByName", {Text("w"), Text("Nope"), Real(9)});
  EXPECT_EQ(harness.ErrorsText(), "21@CallByName:1");
  kelp::VTask::Sleep(20);
  EXPECT_EQ(Recorded().size(), 3u);

  // Stopped by name: its process ends, and the name makes a new worker with a new process.
  RunFor("KillByName", {Text("w")});
  ASSERT_TRUE(WaitUntil([&] { return process->GetTask()->IsDead(); }));
  EXPECT_FALSE(VRefPtr<VQ7Worker>::Adopt(VQ7TaskManager::Get()->RetainWorker(VString("w"))));
  RunFor("CallByName", {Text("w"), Text("RecSelf"), Real(0)});
  ASSERT_TRUE(WaitUntil([&] { return Recorded().size() == 4; }));
  EXPECT_NE(Recorded()[3].process, int32_t(process->GetUniqueID()));

  // A worker's own method stops it without a parameter, after the current call.
  RunFor("CallByName", {Text("w2"), Text("StopSelf"), Real(5)});
  ASSERT_TRUE(WaitUntil([&] { return Recorded().size() == 5; }));
  EXPECT_TRUE(WaitUntil([&] { return !VRefPtr<VQ7Worker>::Adopt(VQ7TaskManager::Get()->RetainWorker(VString("w2"))); }));
}

TEST_F(ProcessCommands, CallFormToAWindowWithoutAFormIsDropped) {
  // No window of that reference: the call is dropped without an error; a missing method is one.
  RunFor("CallForm", {Real(12345), Text("Rec")});
  kelp::VTask::GetCurrent()->ExecuteMessagesWithTimeout(5);
  EXPECT_TRUE(Recorded().empty());
  RunWithErrors("CallForm", {Real(12345), Text("")});
  EXPECT_EQ(harness.ErrorsText(), "21@CallForm:1");
}

TEST_F(ProcessCommands, StatesOfRunningDelayedPausedWaitingAndEndedProcesses) {
  auto busy = Start("Busy");
  auto spin = Start("Spin");
  VRefPtr<VQ7Task> preemptive = Launch(harness, "Hold", kContexts | VTaskStartupOptions::kPreemptive);
  ASSERT_TRUE(preemptive);
  processes.push_back(preemptive);
  ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
  auto state = [&](int32_t number) { return RunFor("State", {Real(number)}); };
  int32_t n = busy->GetNumber();

  EXPECT_EQ(state(n), "0");
  RunFor("Pause", {Real(n)});
  ASSERT_TRUE(WaitUntil([&] { return state(n) == "5"; }));
  RunFor("Resume", {Real(n)});
  ASSERT_TRUE(WaitUntil([&] { return state(n) == "0"; }));
  RunFor("Delay", {Real(n), Real(6000)});
  ASSERT_TRUE(WaitUntil([&] { return state(n) == "1"; }));
  // Below 0.06 ticks the delay truncates to 0 milliseconds: it ends the delay.
  RunFor("Delay", {Real(n), Real(0.05)});
  ASSERT_TRUE(WaitUntil([&] { return state(n) == "0"; }));
  // A negative delay does nothing.
  RunFor("Delay", {Real(n), Real(-5)});
  EXPECT_EQ(state(n), "0");

  // Information: a visible cooperative process 1, a preemptive one 3, a hidden one 0.
  EXPECT_EQ(RunFor("Info", {Real(n)}), "'Busy|0|1|4|1'");
  EXPECT_EQ(RunFor("Info", {Real(preemptive->GetNumber())}), "'Hold|0|3|4|1'");
  // The first process cannot be hidden; another one can.
  int32_t other = spin->GetNumber() > 1 ? spin->GetNumber() : n;
  ASSERT_GT(other, 1);
  RunFor("Hide", {Real(other)});
  std::string hidden = RunFor("Info", {Real(other)});  // 'Spin|<state>|<visibility>|4|1'
  EXPECT_EQ(hidden.substr(hidden.size() - 7), "|0|4|1'") << hidden;
  EXPECT_EQ(RunFor("InfoBool", {Real(other)}), "false");
  RunFor("Show", {Real(other)});
  EXPECT_EQ(RunFor("InfoBool", {Real(other)}), "true");
  EXPECT_EQ(RunFor("Find", {Text("spin")}), std::to_string(spin->GetNumber()));
  EXPECT_EQ(RunFor("Find", {Text("nobody")}), "0");

  // Ended: state -1, its old name, time 0; never used: -100.
  SetVar("<>release", 1);
  letGo = true;
  ASSERT_TRUE(WaitUntil([&] { return busy->GetTask()->IsDead() && spin->GetTask()->IsDead(); }));
  ASSERT_TRUE(WaitUntil([&] { return preemptive->GetTask()->IsDead(); }));
  int32_t greatest = GetGreatestQ7TaskID();
  if (n < greatest) {
    EXPECT_EQ(state(n), "-1");
    EXPECT_EQ(RunFor("Info", {Real(n)}), "'Busy|-1|1|0|1'");
  }
  for (int32_t number : {0, -4, greatest + 1}) {
    EXPECT_EQ(state(number), "-100") << number;
    EXPECT_EQ(RunFor("Info", {Real(number)}), "'|-100|0|0|1'") << number;
  }
  // Control of numbers without a process does nothing and raises nothing.
  for (const char* method : {"Pause", "Resume", "Hide", "Show"}) RunFor(method, {Real(greatest + 5)});
  RunFor("Delay", {Real(greatest + 5), Real(60)});
  EXPECT_EQ(harness.ErrorsText(), "none");
}

TEST_F(ProcessCommands, CountsTheStoppingFlagAndTheActivityObject) {
  auto busy = Start("Busy");
  EXPECT_EQ(RunFor("Counts"), "'1|" + std::to_string(CountUserProcesses()) + "|" +
                                  std::to_string(GetGreatestQ7TaskID()) + "|0'");

  // A process whose task is asked to stop sees it.
  auto stopping = Launch(harness, "Stopping", kContexts);
  ASSERT_TRUE(stopping);
  ASSERT_TRUE(WaitUntil([&] { return stopping->GetTask()->IsDead(); }));
  EXPECT_EQ(harness.Var("<>before"), "false");
  EXPECT_EQ(harness.Var("<>after"), "true");

  EXPECT_EQ(RunFor("Activity", {Real(2)}), "object null");
  for (const std::string& text : {RunFor("Activity", {Real(0)}), RunFor("Activity", {Real(1)}),
                                   RunFor("ActivityBare"), RunFor("ActivityEmpty")}) {

    ASSERT_EQ(text.rfind("object {\"processes\":[", 0), 0u) << text;
    EXPECT_NE(text.find("\"Busy\""), std::string::npos) << text;
  }
}

}  // namespace
