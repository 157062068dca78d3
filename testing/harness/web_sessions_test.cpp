// Web requests answered by the database's methods in web processes, with curl as the browser on
// loopback: action requests run a project method offered to the web in the process of the request's
// session, found again by its cookie; On Web Authentication decides (401, the method never runs);
// On Web Connection answers CGI requests; errors become 404, 500 and 503; sessions end when their
// first request fails, are limited in number and bound to their address; form fields fill only the
// declared process variables; pooled processes are lent and taken back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/shell/application_database.h"
#include "app/shell/startup_parameters.h"
#include "components/http/http_digest.h"
#include "core/text/vendor_domain.h"
#include "data/web_session_manager.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "process/q7_task.h"
#include "process/task_manager.h"
#include "structure/headless_dialogs.h"
#include "structure/method_list.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/file_test_support.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/process/first_process.h"
#include "testing/support/web/web_message_double.h"
#include "web/web_messages.h"
#include "web/web_server.h"
#include "web/web_settings.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  size_t read;
  while ((read = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), read);
  pclose(pipe);
  return out;
}

int FreePort() {
  int descriptor = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size);
  close(descriptor);
  return ntohs(address.sin_port);
}

using test_files::ReadFile;

template <class Condition>
bool WaitUntil(Condition condition, int seconds = 10) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Answer {
  int status = 0;
  std::string headers;
  std::string body;
  // The value of the session cookie the answer sets; empty when none.
  std::string Cookie() const {
    size_t at = headers.find("Set-Cookie: Q7SID=");
    if (at == std::string::npos) return std::string();
    at += 18;
    return headers.substr(at, headers.find_first_of(";\r\n", at) - at);
  }
};

class WebSessions : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-web-sessions");
    setenv("XDG_CONFIG_HOME", (fFolder + "/config").c_str(), 1);
    std::string out = fFolder + "/out";
    std::filesystem::create_directories(out);
    auto write = [&](const std::string& name, const std::string& what) {
      return "Write text to document(\"" + out + "/" + name + "\";" + what + ")";
    };
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}}};
    description.projectMethods = {
        // Counts its calls in a process variable: the same session sees its own count grow.
        {"Hello",
         "Declare longint(vCount)\nvCount:=vCount+1\n" + write("hello.txt", "$1+\" \"+Value to text(vCount)"), false,
         true},
        {"NotWeb", write("notweb.txt", "\"ran\""), false, false},
        {"Broken", write("broken.txt", "\"part\"") + "\nt:=\"a\"\nr:=t-1\n" + write("after.txt", "\"after\""), false, true},
        {"Slow", "Delay process(Current process number;240)\n" + write("slow.txt", "\"done\""), false, true},
        {"Forever", "While (1=1)\nEnd while", false, true},
        {"Form",
         "okText:=\"False\"\nIf (OK=1)\nokText:=\"True\"\nEnd if\n" +
             write("form.txt", "vCity+\"|\"+Value to text(vAge)+\"|\"+okText+\"|\"+secret+\"|\"+Value to text(a{1})"),
         false, true},
        // For the action tags of pages.
        {"Greet", write("greet.txt", "$1") + "\n$0:=\"<i>\"+$1", false, true},
        {"Payload", "$0:=\"<!--#Q7INCLUDE page.shtm--><!--Q7ACTION/x/Marker-->$Q7EVAL(1)\"", false, true},
        {"Marker", write("marker.txt", "\"ran\""), false, true},
        // For the method loops of pages: true for 0 and 1; the other is refused by authentication.
        {"Twice", "$0:=($1<2)", false, true},
        {"Refused", "$0:=True", false, true},
        // Lists the idle pooled processes as a method sees them.
        {"List",
         "WEB GET PROCESSES LIST(aTasks;aSessions;aExpiries)\n"
         "vOut:=Value to text(Array element count(aTasks))+\"|\"+Value to text(Array element count(aSessions)+Array element count(aExpiries))\n"
         "If (Array element count(aTasks)>0)\n"
         "vOut:=vOut+\"|\"+Value to text(aTasks{1})+\"|\"+aSessions{1}+\"|\"+aExpiries{1}\nEnd if\n" +
             write("list.txt", "vOut"),
         false, true},
        {"SetUp", "Declare text(vCity)\nDeclare longint(vAge)\nDeclare text(secret)\nsecret:=\"kept\"\nMake longint array(a; 2)", false, true},
    };
    // On Web Authentication: refuses the URLs that ask for it, records what it was given.
    description.databaseMethods[8] =
        write("auth.txt", "$1+\"|\"+$3+\"|\"+$4+\"|\"+$5+\"|\"+$6") +
        "\nIf (($1=\"/q7action/Hello/refuse\") | ($1=\"Q7ACTION/Greet/refuse\") | ($1=\"Refused\"))\n$0:=(1=0)\nEnd if";
    // On Web Connection: records the URL and the length of the request text it was given.
    description.databaseMethods[6] = write("connection.txt", "$1+\"|\"+Value to text(Text length($2))");
    std::string problem;
    fStructure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
    fOut = out;
    SetHeadlessDialogsOutput(&fDialogs);
    fPort = FreePort();
    fDefaults = VRefPtr<kelp::VValueBag>::Adopt(RetainDefaultDatabaseSettings());
    kelp::VValueBag* bag = fDefaults.Get();
    VString path = VString(std::u16string_view(kQ7VendorDomainPrefix)) + VString("/web/standalone_server/configuration");
    for (const std::string& step : {std::string(path.ToUTF8().substr(0, path.ToUTF8().find('/'))), std::string("web"),
                                    std::string("standalone_server"), std::string("configuration")}) {
      VRefPtr<kelp::VValueBag>::Adopt(bag->RetainUniqueElement(VString(step), true));
      bag = bag->GetUniqueElement(VString(step));
    }
    bag->SetAttribute(VString("port_number"), kelp::sLONG(fPort));
    bag->SetAttribute(VString("publish_at_startup"), bool(true));
    bag->SetAttribute(VString("listening_address"), VString("127.0.0.1"));
    ASSERT_TRUE(Open());
    ASSERT_TRUE(WebServerInfos::IsWebServerRunning()) << VWebServer::Get().GetLastFailureReason();
    // Web processes on threads of their own: the test's thread does not run the scheduler.
    VWebSettings& settings = VWebSettings::Get();
    settings.SetUsePreemptiveQ7Processes(true);
    settings.SetUseAutomaticSessions(true);
    settings.SetEnableIPAddressValidation(true);
    settings.SetMaxSessions(100);
    fTasksBefore = VQ7TaskManager::Get()->CountActiveTasks();
  }
  void TearDown() override {
    VQ7WebProcess::SetMinimumAnswerWait(300);
    VWebSettings::Get().SetAutomaticallyFillVariables(false);
    Close();
    fDefaults->RemoveElements(VString(std::u16string_view(kQ7VendorDomainPrefix)));
    SetHeadlessDialogsOutput(nullptr);
    unsetenv("XDG_CONFIG_HOME");
    strata_test::RemoveFolder(fFolder);
  }

  bool Open() {
    fProcess = process_test::BeginFirstProcess();
    auto structure = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(fStructure));
    auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
    parameters->SetStructureFile(structure.Get());
    kelp::StErrorContextInstaller errors(false);
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(VQ7Database_application_impl::Open(parameters.Get(), false, false));
    // As the application does once it is told the database opened.
    if (fDatabase && VWebSettings::Get().GetIsServerAutostart()) StartWebServer(true);
    return fDatabase != nullptr;
  }
  // Ends every web process and waits for their language processes before the database goes.
  void EndWebProcesses() {
    VQ7WebSessionManager::Get()->DeInit();
    EXPECT_TRUE(WaitUntil([&] { return VQ7TaskManager::Get()->CountActiveTasks() <= fTasksBefore; }, 20));
    VQ7WebSessionManager::Get()->Init();
  }
  void Close() {
    if (fDatabase) {
      VQ7WebSessionManager::Get()->DeInit();
      WaitUntil([&] { return VQ7TaskManager::Get()->CountActiveTasks() <= fTasksBefore; }, 20);
    }
    process_test::EndFirstProcess(fProcess);
    fDatabase = nullptr;
  }

  // A request through curl: cookie (the session cookie to send, or none), further curl arguments.
  Answer Request(const std::string& path, const std::string& cookie = std::string(),
                 const std::string& arguments = std::string()) {
    std::string headers = fFolder + "/headers.txt";
    std::string command = "curl -s --max-time 60 -D " + headers + " -o " + fFolder + "/body.txt -w '%{http_code}' " +
                          arguments + (cookie.empty() ? "" : " -b 'Q7SID=" + cookie + "'") + " 'http://127.0.0.1:" +
                          std::to_string(fPort) + path + "'";
    Answer answer;
    answer.status = std::atoi(Shell(command).c_str());
    answer.headers = ReadFile(headers);
    answer.body = ReadFile(fFolder + "/body.txt");
    return answer;
  }
  std::string Out(const std::string& name) { return ReadFile(fOut + "/" + name); }
  bool OutExists(const std::string& name) { return std::filesystem::exists(fOut + "/" + name); }
  void RemoveOut(const std::string& name) { std::filesystem::remove(fOut + "/" + name); }

  std::string fFolder, fOut;
  kelp::VFilePath fStructure;
  VRefPtr<VQ7TaskConcrete> fProcess;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  VRefPtr<kelp::VValueBag> fDefaults;
  VString fDialogs;
  int fPort = 0;
  int32_t fTasksBefore = 0;
};

}  // namespace

TEST_F(WebSessions, AnActionRunsInTheProcessOfItsSessionFoundAgainByItsCookie) {
  Answer first = Request("/q7action/Hello/a/b?x=1");
  EXPECT_EQ(first.status, 200) << first.headers;
  EXPECT_EQ(Out("hello.txt"), "/a/b?x=1 1");
  std::string cookie = first.Cookie();
  ASSERT_EQ(cookie.size(), 32u) << first.headers;  // 128 random bits
  // The cookie a script cannot read, kept from other sites' sub-requests.
  size_t line = first.headers.find("Set-Cookie: Q7SID=");
  std::string setCookie = first.headers.substr(line, first.headers.find('\n', line) - line);
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("SameSite=Lax"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("Max-Age=28800"), std::string::npos) << setCookie;
  // On Web Authentication saw the URL and the addresses; no authentication: no user, no password.
  EXPECT_EQ(Out("auth.txt"), "/q7action/Hello/a/b?x=1|127.0.0.1|127.0.0.1||");

  // The same cookie reaches the same process variables; a request without it starts anew.
  EXPECT_EQ(Request("/q7action/Hello", cookie).status, 200);
  EXPECT_EQ(Out("hello.txt"), " 2");
  Answer other = Request("/q7action/Hello/");
  EXPECT_EQ(Out("hello.txt"), "/ 1");
  EXPECT_NE(other.Cookie(), cookie);
  EXPECT_EQ(VQ7WebSessionManager::Get()->CountSessions(), 2u);
  EXPECT_EQ(Request("/q7action/Hello", cookie).status, 200);
  EXPECT_EQ(Out("hello.txt"), " 3");

  // A forged or unknown cookie: a new session, nothing of another reachable.
  Answer forged = Request("/q7action/Hello", "0F8FAD5BD9CB469FA16570867728950E");
  EXPECT_EQ(forged.status, 200);
  EXPECT_EQ(Out("hello.txt"), " 1");
  EXPECT_FALSE(forged.Cookie().empty());
  EXPECT_NE(forged.Cookie(), "0F8FAD5BD9CB469FA16570867728950E");
}

TEST_F(WebSessions, ErrorsBecomeTheRequestsStatusAndAFailedFirstRequestEndsItsSession) {
  size_t before = VQ7WebSessionManager::Get()->CountSessions();
  struct Case {
    const char* path;
    int status;
    const char* ran;  // the file the method writes, when it runs
    bool runs;
  };
  const Case cases[] = {
      {"/q7action/NotWeb", 404, "notweb.txt", false},       // exists, but not offered to the web
      {"/q7action/Missing", 404, "missing.txt", false},     // no such method
      {"/q7action/", 404, "hello.txt", false},              // no method name
      {"/q7action/Hello@x", 404, "hello.txt", false},       // "@" in the name
      {"/q7action/Hello/refuse", 401, "hello.txt", false},  // On Web Authentication refused
      {"/q7action/Broken", 500, "broken.txt", true},        // a language error after part of the work
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.path);
    RemoveOut(each.ran);
    Answer answer = Request(each.path);
    EXPECT_EQ(answer.status, each.status) << answer.body;
    EXPECT_EQ(OutExists(each.ran), each.runs);
  }
  EXPECT_FALSE(OutExists("after.txt"));
  // Each of those sessions had only a failed first request: all end within about a second.
  EXPECT_TRUE(WaitUntil([&] { return VQ7WebSessionManager::Get()->CountSessions() == before; }, 5))
      << VQ7WebSessionManager::Get()->CountSessions();

  // A later failure of a session keeps it.
  Answer good = Request("/q7action/Hello");
  ASSERT_EQ(good.status, 200);
  EXPECT_EQ(Request("/q7action/NotWeb", good.Cookie()).status, 404);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Request("/q7action/Hello", good.Cookie()).status, 200);
  EXPECT_EQ(Out("hello.txt"), " 2");
}

TEST_F(WebSessions, ACGIRequestGoesToOnWebConnectionWithTheRequestText) {
  std::string body(40000, 'a');
  std::ofstream(fFolder + "/big.txt") << body;
  Answer answer = Request("/q7cgi/x?y=1", std::string(),
                          "-H 'Content-Type: text/plain' --data-binary @" + fFolder + "/big.txt");
  EXPECT_EQ(answer.status, 200);
  std::string seen = Out("connection.txt");
  ASSERT_EQ(seen.rfind("/q7cgi/x?y=1|", 0), 0u) << seen;
  // The request line, the header block and 32,000 bytes of the 40,000 of the body.
  int length = std::atoi(seen.substr(seen.find('|') + 1).c_str());
  EXPECT_GT(length, 32000);
  EXPECT_LT(length, 32000 + 400);
  // A body that is not text does not arrive.
  Request("/q7cgi/x", std::string(), "-H 'Content-Type: image/png' --data-binary @" + fFolder + "/big.txt");
  seen = Out("connection.txt");
  EXPECT_LT(std::atoi(seen.substr(seen.find('|') + 1).c_str()), 400) << seen;
}

TEST_F(WebSessions, ACookieFromAnotherAddressIsRefusedAndDeleted) {
  Answer first = Request("/q7action/Hello");
  ASSERT_EQ(first.status, 200);
  std::string cookie = first.Cookie();
  Answer moved = Request("/q7action/Hello", cookie, "--interface 127.0.0.2");
  EXPECT_EQ(moved.status, 400);
  EXPECT_NE(moved.headers.find("Set-Cookie: Q7SID=" + cookie), std::string::npos) << moved.headers;
  EXPECT_NE(moved.headers.find("Max-Age=0"), std::string::npos) << moved.headers;
  EXPECT_EQ(Out("hello.txt"), " 1");  // the method did not run again
  // Without validation the session follows its cookie.
  VWebSettings::Get().SetEnableIPAddressValidation(false);
  EXPECT_EQ(Request("/q7action/Hello", cookie, "--interface 127.0.0.2").status, 200);
  EXPECT_EQ(Out("hello.txt"), " 2");
}

TEST_F(WebSessions, TheSessionLimitPurgesTheEarliestIdleSessionOrAnswers503) {
  VWebSettings::Get().SetMaxSessions(2);
  Answer a = Request("/q7action/Hello");
  Answer b = Request("/q7action/Hello");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  // A third browser: the earliest-expiring idle session (a's) gives way.
  Answer c = Request("/q7action/Hello");
  EXPECT_EQ(c.status, 200);
  EXPECT_TRUE(WaitUntil([&] { return VQ7WebSessionManager::Get()->CountSessions() == 2; }, 5));
  EXPECT_EQ(Request("/q7action/Hello", b.Cookie()).status, 200);
  EXPECT_EQ(Out("hello.txt"), " 2");
  EXPECT_EQ(Request("/q7action/Hello", a.Cookie()).status, 200);  // a's session is gone: a new one
  EXPECT_EQ(Out("hello.txt"), " 1");
  EndWebProcesses();

  // Every session busy: the next browser gets 503.
  std::string slow = "curl -s -o /dev/null 'http://127.0.0.1:" + std::to_string(fPort) + "/q7action/Slow' >/dev/null 2>&1 &";
  Shell(slow);
  Shell(slow);
  ASSERT_TRUE(WaitUntil([&] { return VQ7WebSessionManager::Get()->CountSessions() == 2; }, 10));
  EXPECT_EQ(Request("/q7action/Hello").status, 503);
  EXPECT_TRUE(WaitUntil([&] { return OutExists("slow.txt"); }, 20));
}

TEST_F(WebSessions, AMethodThatNeverReturnsIsAnswered503AndItsProcessEnds) {
  VQ7WebProcess::SetMinimumAnswerWait(1);
  VWebSettings::Get().SetWebProcessTimeout(1, false);
  Answer answer = Request("/q7action/Forever");
  EXPECT_EQ(answer.status, 503);
  EXPECT_TRUE(WaitUntil([&] { return VQ7TaskManager::Get()->CountActiveTasks() <= fTasksBefore; }, 10));
}

TEST_F(WebSessions, FormFieldsFillOnlyDeclaredProcessVariables) {
  VWebSettings::Get().SetAutomaticallyFillVariables(true);
  Answer setUp = Request("/q7action/SetUp");
  ASSERT_EQ(setUp.status, 200);
  std::string cookie = setUp.Cookie();
  // Field names: plain declared process variables change; OK follows its own rule; an interprocess
  // name (not even the process variable of the same name), an array element, a method call and an
  // undeclared name change nothing and run nothing.
  Answer answer = Request("/q7action/Form", cookie,
                          "--data-urlencode 'vCity=Lyon' --data-urlencode 'vAge=42' --data-urlencode 'OK=' "
                          "--data-urlencode '<>secret=stolen' --data-urlencode '$secret=stolen' --data-urlencode 'a{1}=1' "
                          "--data-urlencode 'Hello(1)=1' --data-urlencode 'vUnknown=1'");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(Out("form.txt"), "Lyon|42|False|kept|0");
  EXPECT_FALSE(OutExists("hello.txt"));
  EXPECT_EQ(Request("/q7action/Form", cookie, "--data-urlencode 'OK=x'").status, 200);
  EXPECT_EQ(Out("form.txt"), "Lyon|42|True|kept|0");
  // With the setting off, nothing is filled.
  VWebSettings::Get().SetAutomaticallyFillVariables(false);
  EXPECT_EQ(Request("/q7action/Form", cookie, "--data-urlencode 'vCity=Paris'").status, 200);
  EXPECT_EQ(Out("form.txt"), "Lyon|42|True|kept|0");
}

TEST_F(WebSessions, PooledProcessesAreLentTakenBackAndReused) {
  VQ7WebSessionManager* manager = VQ7WebSessionManager::Get();
  VQ7WebProcess* first = manager->RetainWebProcess(30, VString(), kelp::VUUID(), false);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->IsTaskAlive());
  std::vector<int32_t> tasks;
  std::vector<VString> sessions;
  std::vector<kelp::VTime> expiries;
  manager->GetProcessesList(tasks, sessions, expiries);
  EXPECT_TRUE(tasks.empty());  // a lent process is not listed
  VString id = first->GetSessionID();
  manager->ReleaseWebProcess(first);
  manager->GetProcessesList(tasks, sessions, expiries);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].ToUTF8(), id.ToUTF8());
  // The next caller of the same kind gets it back; another kind gets a new one.
  VQ7WebProcess* again = manager->RetainWebProcess(30, VString(), kelp::VUUID(), false);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetSessionID().ToUTF8(), id.ToUTF8());
  EXPECT_EQ(manager->CountProcessesUsingSessionID(id), 1);
  // While it is lent, another caller gets a new process; with a time-out of 0 it is never pooled and
  // ends after its message.
  VQ7WebProcess* once = manager->RetainWebProcess(0, VString(), kelp::VUUID(), false);
  ASSERT_NE(once, nullptr);
  EXPECT_NE(once->GetSessionID().ToUTF8(), id.ToUTF8());
  web_test::RequestParts parts;
  parts.target = "/pooled";
  auto response = VRefPtr<IHTTPResponse>::Adopt(web_test::NewTestResponse(parts));
  auto message = VRefPtr<VWebMessage_CallQ7DBMethod>::Adopt(
      new VWebMessage_CallQ7DBMethod(response.Get(), kDBMethod_OnWebConnection));
  EXPECT_EQ(web_test::SendToProcess(once, message.Get()), kelp::VE_OK);
  EXPECT_EQ(Out("connection.txt").substr(0, 8), "/pooled|");
  manager->ReleaseWebProcess(once);
  manager->ReleaseWebProcess(again);
  manager->GetProcessesList(tasks, sessions, expiries);
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return manager->CountProcesses() == 1; }, 10)) << manager->CountProcesses();
  // By engine context: the same context finds its process again.
  kelp::VUUID context;
  context.Regenerate();
  VQ7WebProcess* bound = manager->RetainWebProcessWithDBJ6ContextUUID(context, 30, VString("REST"), kelp::VUUID());
  ASSERT_NE(bound, nullptr);
  VString boundID = bound->GetSessionID();
  manager->ReleaseWebProcess(bound);
  VQ7WebProcess* found = manager->RetainWebProcessWithDBJ6ContextUUID(context, 30, VString("REST"), kelp::VUUID());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetSessionID().ToUTF8(), boundID.ToUTF8());
  int32_t number = found->GetProcessNumber();
  manager->ReleaseWebProcess(found);
  // Ending by process number and by session identifier.
  EXPECT_TRUE(manager->AskAbortSession(number));
  manager->CloseProcessesUsingSessionID(id);
  EXPECT_TRUE(WaitUntil([&] { return manager->CountProcesses() == 0; }, 10));
  EXPECT_FALSE(manager->AskAbortSession(number));
}

TEST_F(WebSessions, AMethodListsTheIdlePooledProcesses) {
  VQ7WebSessionManager* manager = VQ7WebSessionManager::Get();
  VQ7WebProcess* pooled = manager->RetainWebProcess(30, VString(), kelp::VUUID(), false);
  ASSERT_NE(pooled, nullptr);
  VString id = pooled->GetSessionID();
  manager->ReleaseWebProcess(pooled);
  std::vector<int32_t> tasks;
  std::vector<VString> sessions;
  std::vector<kelp::VTime> expiries;
  manager->GetProcessesList(tasks, sessions, expiries);
  ASSERT_EQ(tasks.size(), 1u);
  // The command is not for preemptive processes (as this fixture's web processes are): the method
  // runs in the test's own process.
  auto runList = [&] {
    auto method = VRefPtr<VMethodInfo_resource>::Adopt(fDatabase->RetainMethodInfo(VString("List")));
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(fProcess->GetLanguageContext()->ExecuteProjectMethod(method.Get(), 0, nullptr, nullptr, nullptr, 0, 0), 0);
  };
  runList();
  std::string list = Out("list.txt");
  std::string expected = "1|2|" + std::to_string(tasks[0]) + "|" + id.ToUTF8() + "|";
  EXPECT_EQ(list.substr(0, expected.size()), expected) << list;
  EXPECT_NE(list.find(" GMT"), std::string::npos) << "the expiry as an RFC 822 date: " << list;
  manager->CloseProcessesUsingSessionID(id);
  ASSERT_TRUE(WaitUntil([&] { return manager->CountProcesses() == 0; }, 10));
  runList();
  EXPECT_EQ(Out("list.txt"), "0|0") << "no process: the arrays are emptied";
}

TEST_F(WebSessions, AThousandSessionsLeaveTheProcessTableAsItWas) {
  VQ7WebSessionManager* manager = VQ7WebSessionManager::Get();
  VWebSettings::Get().SetMaxSessions(1000);
  size_t sessions = manager->CountSessions();
  // Through the request double: each browser's only request fails, so its session ends at once.
  for (int i = 0; i < 1000; ++i) {
    web_test::RequestParts parts;
    parts.target = "/q7action/NotWeb";
    parts.connection = uint64_t(i + 1);
    auto response = VRefPtr<IHTTPResponse>::Adopt(web_test::NewTestResponse(parts));
    auto message = VRefPtr<VWebMessage_CallQ7Method>::Adopt(
        new VWebMessage_CallQ7Method(response.Get(), VString("NotWeb"), VString()));
    ASSERT_EQ(web_test::SendToSession(response.Get(), message.Get()), MakeHTTPStatusError(404)) << i;
    EXPECT_TRUE(response->IsCookieSet(VString("Q7SID")));
  }
  EXPECT_FALSE(OutExists("notweb.txt"));
  EXPECT_TRUE(WaitUntil([&] { return manager->CountSessions() == sessions; }, 30)) << manager->CountSessions();
  EXPECT_TRUE(WaitUntil([&] { return VQ7TaskManager::Get()->CountActiveTasks() <= fTasksBefore; }, 30));
}

// Pages rendered by the tag processor in the session's web process: action tags run methods offered
// to the web after On Web Authentication, and what the methods answer is shown, never run.
TEST_F(WebSessions, TagPagesRunActionsAfterAuthentication) {
  std::string folder = fStructure.GetPath().ToUTF8();
  folder = folder.substr(0, folder.rfind('/')) + "/WebFolder";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/page.shtm") << "<p><!--#Q7EVAL 1+1--></p>[<!--Q7ACTION/Greet/x?y=1-->][<!--Q7ACTION/NotWeb-->]"
                                          "[<!--Q7ACTION/Payload-->][<!--Q7ACTION/Greet/refuse-->]";
  std::ofstream(folder + "/broken.shtm") << "<!--#Q7CODE vSecret:=1-->before<!--Q7ACTION/Broken-->after";
  Answer page = Request("/page.shtm");
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.headers.find("text/html"), std::string::npos) << page.headers;
  EXPECT_EQ(page.body.rfind("<p>2</p>[&lt;i&gt;/x?y&#61;1]", 0), 0u) << page.body;
  EXPECT_EQ(Out("greet.txt"), "/x?y=1");  // the refused call did not run
  // Not offered to the web: a comment, the method not run.
  EXPECT_NE(page.body.find("[&lt;!--Q7ACTION/NotWeb--&gt; : "), std::string::npos) << page.body;
  EXPECT_FALSE(OutExists("notweb.txt"));
  // A result holding tags is text: nothing it names is included or run.
  EXPECT_NE(page.body.find("[&lt;!--#Q7INCLUDE page.shtm--&gt;&lt;!--Q7ACTION/x/Marker--&gt;$Q7EVAL(1)]"),
            std::string::npos)
      << page.body;
  EXPECT_FALSE(OutExists("marker.txt"));
  // Refused by On Web Authentication.
  EXPECT_NE(page.body.find("[&lt;!--Q7ACTION/Greet/refuse--&gt; : Access refused.]"), std::string::npos) << page.body;
  // A method raising an error stops the rendering: 500, and the page's own text is never sent.
  Answer broken = Request("/broken.shtm");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body.find("Q7CODE"), std::string::npos) << broken.body;
  EXPECT_TRUE(OutExists("broken.txt"));
  // A picture address that names nothing in the page cache.
  EXPECT_EQ(Request("/Q7Img/0123456789ABCDEF0123456789ABCDEF").status, 404);
}

TEST_F(WebSessions, TagPagesIncludeFromTheWebFolderAndLoopAfterAuthentication) {
  std::string base = fStructure.GetPath().ToUTF8();
  base = base.substr(0, base.rfind('/'));
  std::string folder = base + "/WebFolder";
  std::filesystem::create_directories(folder + "/sub");
  std::filesystem::create_directories(folder + "/parts");
  std::filesystem::create_directories(base + "/WebFolder2");
  // Outside the web folder: beside it in the database's folder, and in a sibling named like it. A base
  // set above the web folder is brought back by the keyword.
  std::ofstream(base + "/secret.html") << "SECRET-MARKER";
  std::ofstream(base + "/WebFolder2/m.html") << "SECRET-MARKER";
  std::ofstream(folder + "/parts/p.html") << "<html><body>P<!--#Q7IF True-->!<!--#Q7ENDIF--></body></html>";
  std::ofstream(folder + "/sub/page.shtm") << "[<!--#Q7INCLUDE ../parts/p.html-->][<!--#Q7INCLUDE ../../secret.html-->]"
                                              "[<!--#Q7INCLUDE ../../WebFolder2/m.html-->][<!--#Q7BASE ../..-->"
                                              "<!--#Q7BASE webfolder--><!--#Q7BASE parts--><!--#Q7INCLUDE p.html-->]";
  std::ofstream(folder + "/loops.shtm") << "[<!--#Q7LOOP Twice-->t<!--#Q7ENDLOOP-->][<!--#Q7LOOP Refused-->r<!--#Q7ENDLOOP-->]";
  Answer page = Request("/sub/page.shtm");
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.body,
            "[P!][&lt;!--Q7INCLUDE ../../secret.html--&gt; : The file cannot be included.]"
            "[&lt;!--Q7INCLUDE ../../WebFolder2/m.html--&gt; : The file cannot be included.][P!]");
  // Method loops: the call for 0 goes through On Web Authentication, which may refuse the loop.
  Answer loops = Request("/loops.shtm");
  EXPECT_EQ(loops.body, "[t][&lt;!--Q7LOOP Refused--&gt; : Access refused.]");
}

// The server's own pages exist only once an authentication method guards them; On Web
// Authentication (which accepts these URLs here) lets them through.
TEST_F(WebSessions, TheServersOwnPagesAnswerOnceAuthenticationGuardsThem) {
  VWebSettings& settings = VWebSettings::Get();
  settings.SetAuthentificationMethod(eWebAuthNone);
  for (const char* page : {"/q7webtest", "/q7blank", "/q7stats", "/q7htmlstats", "/q7cacheclear"})
    EXPECT_EQ(Request(page).status, 404) << page;
  settings.SetAuthentificationMethod(eWebAuthDigest);
  Answer test = Request("/Q7WEBTEST", std::string(), "-A 'probe/1'");
  EXPECT_EQ(test.status, 200);
  EXPECT_EQ(test.body.rfind("Date: ", 0), 0u) << test.body;
  EXPECT_NE(test.body.find("\nServer: Q7/"), std::string::npos) << test.body;
  EXPECT_NE(test.body.find("\nUser-Agent: probe/1 @ 127.0.0.1"), std::string::npos) << test.body;
  EXPECT_NE(test.headers.find("Cache-Control: no-cache"), std::string::npos) << test.headers;
  Answer blank = Request("/q7blank");
  EXPECT_EQ(blank.body, "<html><head><title></title></head><body></body></html>");
  Answer stats = Request("/q7stats");
  EXPECT_EQ(stats.status, 200);
  EXPECT_NE(stats.headers.find("Content-Type: application/xml"), std::string::npos) << stats.headers;
  // As HTML: the style sheet of the program's resources, cached for the browser to fetch.
  Answer html = Request("/q7htmlstats");
  EXPECT_NE(html.body.find("<?xml-stylesheet type=\"text/xsl\" href=\"/q7/web_stats_to_html.xsl\"?>"), std::string::npos)
      << html.body;
  Answer sheet = Request("/q7/web_stats_to_html.xsl");
  EXPECT_EQ(sheet.status, 200);
  EXPECT_NE(sheet.body.find("xsl:stylesheet"), std::string::npos) << sheet.body;
  EXPECT_EQ(Request("/q7cacheclear").status, 200);
  // One letter more is not the page; the names are exact.
  EXPECT_EQ(Request("/q7statsx").status, 404);
  settings.SetAuthentificationMethod(eWebAuthNone);
}

// A Digest nonce past its life is challenged again with stale=true, so the browser asks nobody; a
// nonce the server never issued is refused as well.
TEST_F(WebSessions, DigestCredentialsMustAnswerAFreshChallengeOfTheServer) {
  VWebSettings& settings = VWebSettings::Get();
  settings.SetAuthentificationMethod(eWebAuthDigest);
  Answer refused = Request("/q7action/Hello/refuse");
  ASSERT_EQ(refused.status, 401);
  size_t at = refused.headers.find("WWW-Authenticate: Digest realm=\"");
  ASSERT_NE(at, std::string::npos) << refused.headers;
  std::string challenge = refused.headers.substr(at, refused.headers.find('\n', at) - at);
  auto field = [&](const std::string& name) {
    size_t start = challenge.find(name + "=\"") + name.size() + 2;
    return challenge.substr(start, challenge.find('"', start) - start);
  };
  auto credentials = [&](const std::string& nonce) {
    return "-H 'Authorization: Digest username=\"bob\", realm=\"" + field("realm") + "\", nonce=\"" + nonce +
           "\", uri=\"/q7action/Hello\", qop=auth, nc=00000001, cnonce=\"c\", response=\"00\"'";
  };
  RemoveOut("hello.txt");
  EXPECT_EQ(Request("/q7action/Hello", std::string(), credentials("00112233445566778899aabbccddeeff")).status, 401);
  IHTTPServerProject* project = VWebServer::Get().GetDatabase()->GetHTTPServerProject();
  project->GetDigestNonces().AgeForTest(VDigestNonces::kDigestNonceLifetime + std::chrono::seconds(1));
  Answer stale = Request("/q7action/Hello", std::string(), credentials(field("nonce")));
  EXPECT_EQ(stale.status, 401);
  EXPECT_NE(stale.headers.find("stale=true"), std::string::npos) << stale.headers;
  EXPECT_FALSE(OutExists("hello.txt"));
  settings.SetAuthentificationMethod(eWebAuthNone);
}

// A semi-dynamic page is rendered whatever the browser keeps: never a 304 or a part, and marked stale.
TEST_F(WebSessions, SemiDynamicPagesAreNeverConditionalAnswers) {
  std::string folder = fStructure.GetPath().ToUTF8();
  folder = folder.substr(0, folder.rfind('/')) + "/WebFolder";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/sum.shtml") << "<p><!--#Q7EVAL 40+2--></p>";
  Answer page = Request("/sum.shtml", std::string(),
                        "-H 'If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT' -H 'Range: bytes=0-1' -A 'Mozilla/4.0 (MSIE 6.0)'");
  EXPECT_EQ(page.status, 200) << page.headers;
  EXPECT_EQ(page.body, "<p>42</p>");
  EXPECT_NE(page.headers.find("Expires: "), std::string::npos) << page.headers;
  EXPECT_NE(page.headers.find("Last-Modified: "), std::string::npos) << page.headers;
  EXPECT_NE(page.headers.find("ETag: "), std::string::npos) << page.headers;
  // ".shtm" in the query only is not a page.
  EXPECT_EQ(Request("/missing?x.shtm").status, 404);
}
