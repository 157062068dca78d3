// The activity snapshot command run from method text: operations that another process keeps running
// (an indexing with nested steps, a long query) listed in the object form, read back by Python's json,
// and in the parallel arrays; the parameter counts; a remote client's snapshot through a test
// transport, with its malformed operations.
#include "server/activity_snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "data/strata_base_context.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "language/runtime/base_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/mode_interpreted.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vprogress_manager.h"
#include "platform/basalt/vstream.h"
#include "structure/q7_request.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "testing/harness/language_harness.h"
#include "testing/harness/method_in_context.h"
#include "testing/harness/record_test_database.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

// Another process's long operations: an indexing with two nested steps and a query, kept running on
// a thread of their own until the test ends them.
class RunningOperations {
 public:
  RunningOperations() {
    fThread = std::thread([this] {
      auto indexing = VRefPtr<kelp::VProgressIndicator>::Adopt(new kelp::VProgressIndicator);
      auto query = VRefPtr<kelp::VProgressIndicator>::Adopt(new kelp::VProgressIndicator);
      auto details = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject);
      details->SetProperty(VString("dbContextInfo"), kelp::VJSONValue(VString("People")));
      indexing->SetAttachedJSONObject(details.Get());
      indexing->BeginSession(1000, VString("Indexing [People]Name"));
      indexing->BeginUndeterminedSession(VString("Sorting keys"));
      indexing->BeginSession(10, VString("Writing pages"));
      query->BeginUndeterminedSession(VString("Query by formula on [People]"));
      {
        std::unique_lock<std::mutex> lock(fLock);
        fStarted = true;
        fChanged.notify_all();
        fChanged.wait(lock, [this] { return fEnd; });
      }
      query->EndSession();
      for (int i = 0; i < 3; ++i) indexing->EndSession();
    });
    std::unique_lock<std::mutex> lock(fLock);
    fChanged.wait(lock, [this] { return fStarted; });
  }
  ~RunningOperations() {
    {
      std::lock_guard<std::mutex> lock(fLock);
      fEnd = true;
    }
    fChanged.notify_all();
    fThread.join();
  }

 private:
  std::mutex fLock;
  std::condition_variable fChanged;
  bool fStarted = false;
  bool fEnd = false;
  std::thread fThread;
};

// Runs python3 on script with the JSON text in a file as its argument; answers its output.
std::string Python(const std::string& script, const std::string& json) {
  const std::string folder = std::filesystem::temp_directory_path() / ("q7_snapshot_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/script.py") << script;
  std::ofstream(folder + "/data.json") << json;
  std::string out;
  if (FILE* pipe = popen(("python3 " + folder + "/script.py " + folder + "/data.json 2>&1").c_str(), "r")) {
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  std::filesystem::remove_all(folder);
  return out;
}

// The text of a described text variable ('...').
std::string Unquote(const std::string& described) {
  return described.size() >= 2 ? described.substr(1, described.size() - 2) : described;
}

class ActivitySnapshot : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    ASSERT_TRUE(harness.Problems().empty());
    ASSERT_TRUE(harness.AddMethods(
        "=== Objects\nGet running operations(ops)\njson:=Array to JSON(ops)\n"
        "=== ObjectsStar\nGet running operations(ops;*)\njson:=Array to JSON(ops)\n"
        "=== Arrays\nGet running operations(ids;starts;durations;messages;details)\n"
        "json:=Array to JSON(details)\nm:=Array to JSON(messages)\nd:=Array to JSON(durations)\n"
        "i:=Array to JSON(ids)\ns:=Array to JSON(starts)\n"
        "=== ArraysStar\nGet running operations(ids;starts;durations;messages;details;*)\n"
        "json:=Array to JSON(details)\nm:=Array to JSON(messages)\nd:=Array to JSON(durations)\n"
        "=== FourStar\nGet running operations(ids;starts;durations;messages;*)\nm:=Array to JSON(messages)\n"
        "=== Two\nGet running operations(ids;starts)\n"
        "=== Three\nGet running operations(ids;starts;durations)\n"
        "=== Six\nGet running operations(ids;starts;durations;messages;details;more)\n"
        "=== StarOnly\nGet running operations(*)\n"));
  }
  VLanguageHarness harness;
};

TEST_F(ActivitySnapshot, ListsAnotherProcesssOperationsWithTheirNestedSteps) {
  // Nothing running: every form succeeds with empty arrays.
  EXPECT_EQ(harness.Run("Objects"), 0);
  EXPECT_EQ(harness.Var("json"), "'[]'");
  EXPECT_EQ(harness.Run("Arrays"), 0);
  EXPECT_EQ(harness.Var("m"), "'[]'");

  auto running = std::make_unique<RunningOperations>();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(harness.Run("Objects"), 0) << harness.ErrorsText();
  const std::string check = R"(
import json, sys, datetime
ops = json.load(open(sys.argv[1]))
assert len(ops) == 2, ops
byMessage = {op["message"]: op for op in ops}
index = byMessage["Indexing [People]Name"]
query = byMessage["Query by formula on [People]"]
for op in (index, query):
    assert len(op["uuid"]) == 32 and int(op["uuid"], 16) >= 0, op
    assert op["duration"] >= 30, op
    datetime.datetime.fromisoformat(op["startTime"])
assert index["maxValue"] == 1000 and query["maxValue"] == -1, ops
assert [s["message"] for s in index["subOperations"]] == ["Sorting keys", "Writing pages"], index
assert "subOperations" not in query, query
print("ok")
)";
  EXPECT_EQ(Python(check, Unquote(harness.Var("json"))), "ok\n") << harness.Var("json");

  // The five arrays: parallel rows, details with what the operation attached and its nested steps
  // (an empty list for the query).
  ASSERT_EQ(harness.Run("Arrays"), 0) << harness.ErrorsText();
  const std::string arrays = Unquote(harness.Var("m")) + "\n" + Unquote(harness.Var("d")) + "\n" +
                             Unquote(harness.Var("json")) + "\n" + Unquote(harness.Var("i")) + "\n" +
                             Unquote(harness.Var("s"));
  const std::string checkArrays = R"(
import json, sys
lines = open(sys.argv[1]).read().split("\n")
messages, durations, details, ids, starts = (json.loads(line) for line in lines)
assert len(messages) == len(durations) == len(details) == len(ids) == len(starts) == 2
row = messages.index("Indexing [People]Name")
assert details[row]["dbContextInfo"] == "People", details
assert [s["message"] for s in details[row]["subOperations"]] == ["Sorting keys", "Writing pages"]
assert details[1 - row] == {"subOperations": []}, details
assert all(d >= 30 for d in durations), durations
print("ok")
)";
  EXPECT_EQ(Python(checkArrays, arrays), "ok\n") << arrays;

  // A star on a database that is no remote client is accepted and ignored.
  ASSERT_EQ(harness.Run("ObjectsStar"), 0) << harness.ErrorsText();
  EXPECT_NE(harness.Var("json").find("Indexing [People]Name"), std::string::npos);

  // Once the operations have ended nothing is listed.
  running.reset();
  ASSERT_EQ(harness.Run("Objects"), 0);
  EXPECT_EQ(harness.Var("json"), "'[]'");
}

TEST_F(ActivitySnapshot, WrongParameterCountsAreRefused) {
  for (const char* method : {"Two", "Three", "Six", "StarOnly"}) {
    harness.Run(method);
    EXPECT_EQ(harness.ErrorsText().substr(0, 3), "48@") << method << ": " << harness.ErrorsText();
  }
}

TEST(ActivitySnapshotProcesses, ASearchByFormulaOfAnotherProcessIsListedWhileItRuns) {
  record_test::RecordTestDatabase data;
  ASSERT_TRUE(data.IsReady()) << data.Problem();
  VLanguageHarness& harness = data.Harness();
  // One process searches with a formula that waits, on its first record, until the other process
  // has taken its snapshot.
  ASSERT_TRUE(harness.AddMethods(
      "=== Setup\n<>inside:=0\n<>go:=0\n"
      "Create new record([People])\n[People]Name:=\"a\"\nSave current record([People])\n"
      "Create new record([People])\n[People]Name:=\"b\"\nSave current record([People])\n"
      "=== Slow\n<>inside:=1\nWhile (<>go=0)\nTest none\nEnd while\n$0:=True\n"
      "=== Searcher\nSearch by formula([People];Slow)\n"
      "=== Watcher\nWhile (<>inside=0)\nTest none\nEnd while\nGet running operations(ops)\n"
      "json:=Array to JSON(ops)\n<>go:=1\n"));
  harness.SetCommand(VLanguageHarness::CommandNumber("Test none"), [](runtimeq7Link*) { kelp::VTaskMgr::YieldNow(); });
  ASSERT_EQ(harness.Run("Setup"), 0) << harness.ErrorsText();
  // The searching process has a data context of its own, over an engine context of its own.
  VQ7Database* database = harness.GetDatabase();
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto engineProcess = VRefPtr<CStrataContext>::Adopt(manager->NewContext());
  auto engine = VRefPtr<CStrataBaseContext>::Adopt(engineProcess->RetainBaseContext(database->GetStrataBase(), true));
  auto base = VRefPtr<VDBBaseContext>::Adopt(new VDBBaseContext_strata(database, engine.Get()));
  VDBLanguageContext* contexts[2] = {harness.GetContext(),
                                     harness.GetRoot()->CreateContext(base.Get(), nullptr, kelp::VIntlMgr::GetCurrent())};
  ASSERT_NE(contexts[1], nullptr);
  const char* methods[2] = {"Watcher", "Searcher"};
  std::function<void()> bodies[2];
  VRefPtr<kelp::VTask> tasks[2];
  for (int i = 0; i < 2; ++i) {
    bodies[i] = [&, i] { RunIn(harness, contexts[i], methods[i]); };
    tasks[i] = VRefPtr<kelp::VTask>::Adopt(NewBodyTask(kelp::eTaskStyleFiber, 512 * 1024, &bodies[i]));
  }
  for (auto& task : tasks) ASSERT_TRUE(task->Run());
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((!tasks[0]->IsDead() || !tasks[1]->IsDead()) && std::chrono::steady_clock::now() < limit) kelp::VTask::Sleep(1);
  if (!tasks[0]->IsDead() || !tasks[1]->IsDead()) {
    for (auto& task : tasks) task->Kill();
    FAIL() << "the two processes hang";
  }
  VDBLanguageContext::SetCurrent(harness.GetContext());
  const std::string check = R"(
import json, sys
ops = json.load(open(sys.argv[1]))
assert len(ops) == 1, ops
op = ops[0]
assert op["maxValue"] == 2 and op["currentValue"] in (0, 1) and op["duration"] >= 0, op
assert len(op["uuid"]) == 32, op
print("ok")
)";
  EXPECT_EQ(Python(check, Unquote(harness.Var("json"))), "ok\n") << harness.Var("json");
  engineProcess->SetLanguageContext(nullptr);
  contexts[1]->Release();
}

// A server's snapshot: request 96 with no body, one text in the reply.
class SnapshotServer : public IQ7RequestTransport {
 public:
  bool NeedsSwap() const override { return false; }
  int16_t Exchange(int16_t number, const std::vector<uint8_t>& body, std::vector<uint8_t>& reply) override {
    numbers.push_back(number);
    bodies.push_back(body);
    kelp::VMemoryStream stream;
    stream.OpenWriting();
    stream.PutString(VString(answer));
    stream.CloseWriting();
    reply.assign(stream.GetDataPtr(), stream.GetDataPtr() + stream.GetDataSize());
    return error;
  }
  std::string answer;
  int16_t error = 0;
  std::vector<int16_t> numbers;
  std::vector<std::vector<uint8_t>> bodies;
};

TEST_F(ActivitySnapshot, ARemoteClientAsksItsServerWithTheStar) {
  SnapshotServer server;
  SetQ7RequestTransport(&server);
  harness.GetRoot()->SetHostDatabaseRemote(true);
  RunningOperations running;  // the client's own, listed without the star

  server.answer =
      R"([{"uuid":"A1","message":"Compacting","startTime":"2026-01-02T03:04:05","duration":1500.9,)"
      R"("dbContextInfo":{"table":"People"},"dbOperationDetails":"not an object","subOperations":[{"message":"x"}]},)"
      R"(7,{"uuid":"B2","message":"Query","startTime":"t","duration":3}])";
  ASSERT_EQ(harness.Run("ArraysStar"), 0) << harness.ErrorsText();
  EXPECT_EQ(server.numbers, std::vector<int16_t>{96});
  EXPECT_TRUE(server.bodies[0].empty());
  EXPECT_EQ(harness.Var("m"), R"('["Compacting","Query"]')");
  EXPECT_EQ(harness.Var("d"), "'[1500,3]'");
  EXPECT_EQ(harness.Var("json"),
            R"('[{"dbContextInfo":{"table":"People"},"subOperations":[{"message":"x"}]},{"subOperations":[]}]')");
  // Without the star the client's own operations are listed.
  ASSERT_EQ(harness.Run("Objects"), 0);
  EXPECT_NE(harness.Var("json").find("Indexing [People]Name"), std::string::npos);
  EXPECT_EQ(server.numbers.size(), 1u);

  // JSON null empties the arrays in every form; an object fills nothing in the array forms and is
  // refused in the object form.
  server.answer = "null";
  EXPECT_EQ(harness.Run("ObjectsStar"), 0);
  EXPECT_EQ(harness.Var("json"), "'[]'");
  server.answer = R"({"uuid":"A1"})";
  EXPECT_EQ(harness.Run("FourStar"), 0);
  EXPECT_EQ(harness.Var("m"), "'[]'");
  harness.Run("ObjectsStar");
  EXPECT_EQ(harness.ErrorsText().substr(0, 3), "54@") << harness.ErrorsText();

  // An operation with a number as its start time stops the conversion (54); the operations before
  // it stay.
  server.answer = R"([{"uuid":"A1","message":"First","startTime":"t","duration":1},)"
                  R"({"uuid":"B2","message":"Second","startTime":5,"duration":1}])";
  harness.Run("FourStar");
  EXPECT_NE(harness.ErrorsText().find("54@"), std::string::npos) << harness.ErrorsText();
  EXPECT_EQ(harness.Var("m"), R"('["First"]')");

  // A failed exchange raises its error and leaves the arrays alone.
  server.error = VQ7Request::kErrorNoConnection;
  harness.Run("FourStar");
  EXPECT_NE(harness.ErrorsText().find("-10001@"), std::string::npos) << harness.ErrorsText();
  EXPECT_EQ(harness.Var("m"), R"('["First"]')");

  harness.GetRoot()->SetHostDatabaseRemote(false);
  SetQ7RequestTransport(nullptr);
}

}  // namespace
