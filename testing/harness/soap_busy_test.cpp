// The SOAP handler's busy fault: a call (or a description request) that gets no pooled web process,
// or whose process does not answer within the wait, is answered with the server fault "SOAP Server is
// too busy." and the handler answers 503; a process that is free again serves the next call.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/shell/application_database.h"
#include "app/shell/startup_parameters.h"
#include "data/web_session_manager.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "process/q7_scheduler.h"
#include "process/q7_task.h"
#include "process/task_manager.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/process/first_process.h"
#include "testing/support/process/scheduler_cycles.h"
#include "testing/support/web/web_message_double.h"
#include "web/soap_request_handler.h"
#include "web/web_settings.h"

using process_test::CycleUntil;

namespace {

using kelp::VRefPtr;
using kelp::VString;

// A SOAP request template: %s becomes the name of the element the call names, in the urn:test
// namespace; Call fills it into a 512-byte buffer.
constexpr char kEnvelope[] =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
    "<m:%s xmlns:m=\"urn:test\"/></SOAP-ENV:Body></SOAP-ENV:Envelope>";

class SoapBusy : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-soap-busy");
    // Points the configuration home into the test folder, which TearDown removes along with
    // whatever was put there.
    setenv("XDG_CONFIG_HOME", (fFolder + "/config").c_str(), 1);
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}}};
    // Quick answers 7, which the first test looks for; Slow delays its own process by 600 before
    // setting $0, so its answer comes later than a lowered answer wait.
    description.projectMethods = {
        {"Quick", "Declare longint($0)\n$0:=7", false, false, true},
        {"Slow", "Declare longint($0)\nDelay process(Current process number;600)\n$0:=1", false, false, true},
    };
    std::string problem;
    kelp::VFilePath structure = database_builder::BuildTestDatabase(description, fFolder, "Busy", &problem);
    ASSERT_FALSE(structure.IsEmpty()) << problem;
    // The SOAP process is cooperative: this thread runs the scheduler while a call waits.
    initprocesses();
    // Begun after initprocesses and ended in TearDown before deinitprocesses.
    fProcess = process_test::BeginFirstProcess();
    auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(structure));
    auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
    parameters->SetStructureFile(file.Get());
    kelp::StErrorContextInstaller errors(false);
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(VQ7Database_application_impl::Open(parameters.Get(), false, false));
    ASSERT_TRUE(fDatabase);
    // The limit of 10 is the number the first test lends before an eleventh request is refused.
    VWebSettings::Get().SetUsePreemptiveQ7Processes(true);
    VWebSettings::Get().SetMaxWebProcessesCount(10);
    // Taken once the database is open, so later waits compare against the processes the fixture
    // itself started.
    fTasksBefore = VQ7TaskManager::Get()->CountActiveTasks();
  }
  void TearDown() override {
    // Puts back 300, since the second test lowers the wait to 1.
    VQ7WebProcess::SetMinimumAnswerWait(300);
    // Shutting the session manager down ends its web processes; after the wait, Init makes it
    // usable again for the next test.
    VQ7WebSessionManager::Get()->DeInit();
    CycleUntil([&] { return VQ7TaskManager::Get()->CountActiveTasks() <= fTasksBefore; }, 20);
    VQ7WebSessionManager::Get()->Init();
    // Ends the first process and drops the database before deinitprocesses.
    process_test::EndFirstProcess(fProcess);
    fDatabase = nullptr;
    deinitprocesses();
    unsetenv("XDG_CONFIG_HOME");
    strata_test::RemoveFolder(fFolder);
  }

  struct Answer {
    kelp::VError error = 0;
    kelp::sLONG status = 0;
    std::string body;
  };
  // The handler on a thread of its own, as the HTTP server calls it, while this thread schedules.
  Answer Call(const std::string& path, const std::string& method) {
    web_test::RequestParts parts;
    parts.method = "POST";
    parts.target = path;
    parts.headers = {{"Content-Type", "text/xml"}};
    char body[512];
    std::snprintf(body, sizeof body, kEnvelope, method.c_str());
    parts.body = body;
    auto response = VRefPtr<IHTTPResponse>::Adopt(web_test::NewTestResponse(parts));
    auto handler = VRefPtr<VSOAPRequestHandler>::Adopt(new VSOAPRequestHandler());
    // The lambda holds handler and response by reference; both outlive it because result.get() is
    // called before Call returns.
    std::future<kelp::VError> result =
        std::async(std::launch::async, [&] { return handler->HandleRequest(response.Get()); });
    // Polls the future without blocking while this thread runs the scheduler; if the limit is
    // reached the expectation fails, but result.get() below still waits for the handler.
    EXPECT_TRUE(CycleUntil([&] { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }, 60));
    Answer answer;
    // The handler's own error and the response's status code are kept apart: a busy call gives a
    // 503 error while the response says 500.
    answer.error = result.get();
    answer.status = response->GetResponseStatusCode();
    answer.body = response->GetResponseBody();
    return answer;
  }

  std::string fFolder;
  VRefPtr<VQ7TaskConcrete> fProcess;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  int32_t fTasksBefore = 0;
};

// Matched as a substring of the body, tabs and newlines included.
constexpr char kBusyFault[] =
    "\t\t<faultcode>SOAP-ENV:Server</faultcode>\n\t\t<faultstring>SOAP Server is too busy.</faultstring>\n";

}  // namespace

TEST_F(SoapBusy, EveryProcessLentGivesTheBusyFaultUntilOneIsFree) {
  Answer quick = Call("/Q7SOAP/DOC", "Quick");
  EXPECT_EQ(quick.error, kelp::VE_OK);
  // The 7 set by Quick comes back in the Qseven_arg0 element.
  EXPECT_NE(quick.body.find(">7</ns1:Qseven_arg0>"), std::string::npos) << quick.body;

  // The call's process ends after its message; then every process the settings allow is lent.
  ASSERT_TRUE(CycleUntil([&] { return VQ7TaskManager::Get()->CountActiveTasks() <= fTasksBefore; }, 20));
  VQ7WebSessionManager* manager = VQ7WebSessionManager::Get();
  std::vector<VQ7WebProcess*> lent;
  // Ten lent processes match the maximum set in SetUp, so the request after the loop must fail.
  for (int i = 0; i < 10; ++i) {
    VQ7WebProcess* process = manager->RetainWebProcess(30, VString(), kelp::VUUID(), false);
    if (process) lent.push_back(process);
  }
  ASSERT_EQ(lent.size(), 10u);
  EXPECT_EQ(manager->RetainWebProcess(30, VString(), kelp::VUUID(), false), nullptr);
  // Both the call path and the description path must give the busy fault.
  for (const char* path : {"/Q7SOAP/DOC", "/q7wsdl"}) {
    Answer busy = Call(path, "Quick");
    EXPECT_EQ(busy.error, MakeHTTPStatusError(503)) << path;
    EXPECT_EQ(busy.status, 500) << path;
    EXPECT_NE(busy.body.find(kBusyFault), std::string::npos) << busy.body;
  }
  // One process ends: its place serves the next call.
  int32_t running = VQ7TaskManager::Get()->CountActiveTasks();
  // Asked to exit and then released, the process ends; the wait checks that the active count drops
  // below its value before.
  lent.back()->AskToExit(1);
  manager->ReleaseWebProcess(lent.back());
  lent.pop_back();
  ASSERT_TRUE(CycleUntil([&] { return VQ7TaskManager::Get()->CountActiveTasks() < running; }, 20));
  EXPECT_EQ(Call("/Q7SOAP/DOC", "Quick").error, kelp::VE_OK);
  // Handing back the rest lets TearDown shut the manager down with none lent.
  for (VQ7WebProcess* process : lent) manager->ReleaseWebProcess(process);
}

TEST_F(SoapBusy, AProcessThatDoesNotAnswerInTimeGivesTheBusyFault) {
  // With a wait of 1, Slow's delay outlasts it; the limit of 8 seconds checks that the call gave
  // up rather than waited for Slow.
  VQ7WebProcess::SetMinimumAnswerWait(1);
  auto start = std::chrono::steady_clock::now();
  Answer late = Call("/Q7SOAP/DOC", "Slow");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(late.error, MakeHTTPStatusError(503));
  EXPECT_EQ(late.status, 500);
  EXPECT_NE(late.body.find(kBusyFault), std::string::npos) << late.body;
}
