// The SQL side's calls into the application, for real on a database with users written by the
// builder: project methods run from plain threads in the executor process and from a language
// process in that process, only when published for SQL; the SQL authentication database method in a
// cooperative process per engine context; calls queued for a closing database answered and never
// run; many threads calling at once, each answered once with its own result.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/application_database.h"
#include "app/shell/component_bridges.h"
#include "app/shell/login.h"
#include "data/web_session_manager.h"
#include "core/value/values_json.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_selection.h"
#include "language/runtime/command_parameters.h"
#include "language/syntax/definition/member_function.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_single.h"
#include "process/component_bridge_sql.h"
#include "process/method_executor.h"
#include "process/q7_task.h"
#include "process/task_manager.h"
#include "process/task_queries.h"
#include "structure/security_items.h"
#include "structure/security_manager.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/process/process_test_support.h"
#include "testing/support/structure/method_list_test_support.h"
#include "web/web_settings.h"

namespace {

using kelp::VError;
using kelp::VRefPtr;
using kelp::VString;
using namespace process_test;

VError Bridge(kelp::uLONG number) { return MakeBridgeError(number); }

// What one call answered.
struct Answer {
  std::string result;  // the result's text form; "null" without one
  VError error = kelp::VE_OK;
  int32_t user = -7;
};

std::string Text(kelp::VValueSingle* value) {
  if (!value) return "null";
  VString text;
  value->GetString(text);
  delete value;
  return text.ToUTF8();
}

class ComponentBridgeSQL : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-component-bridge-sql");
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}}};
    database_builder::MethodText add{"Add", "<>calls:=<>calls+1\n$0:=$1+$2"};
    add.sql = true;
    database_builder::MethodText who{"Who", "$0:=Current user name"};
    who.sql = true;
    database_builder::MethodText where{"Where", "$0:=Current process number"};
    where.sql = true;
    database_builder::MethodText broken{"Broken", "t:=\"a\"\nr:=t-1"};
    broken.sql = true;
    database_builder::MethodText webOnly{"WebOnly", "<>ran:=1\n$0:=1"};
    webOnly.web = true;
    description.projectMethods = {add, who, where, broken, webOnly, {"Hidden", "<>ran:=1\n$0:=1"},
                                  {"Inside", "Test long(0)"}, {"RestSum", "$0:=$1+$2"},
                                  {"RestPeople", "Select all records([People])\n$0:=New object(\"__$SELECTION\";True;\"__$TABLE\";1)"}};
    // The SQL authentication method lets Ann in through her password; anybody else is only answered.
    description.databaseMethods = {
        {12, "If ($1=\"Ann\")\nChange current user($1;$2)\nEnd if\n$0:=True"}};
    description.users = {{"Designer", "design"}, {"Ann", "ann pass"}};
    Describe(description);
    std::string problem;
    fStructure = database_builder::BuildTestDatabase(description, fFolder, "Sales", &problem);
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
    SetScriptedLoginDialog([](LoginDialogView&) { return C_LOGIN(VString("Designer"), VString("design"), false) == 0; });
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(fStructure, &problem));
    SetScriptedLoginDialog(nullptr);
    ASSERT_TRUE(fDatabase) << problem;
    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
    ChampVar none = Real(0);
    fHarness->SetVar("<>calls", none);
    fBridge = std::make_unique<VComponentBridgeSQL>();
    fBridge->StartProcessing(fDatabase->GetStrataBase());
  }
  void TearDown() override {
    if (fBridge) fBridge->StopProcessing();
    EXPECT_TRUE(WaitUntil([] {
      return CBQ7MethodExecutor::m_nMethodRunnerTaskID.load() == kNoMethodRunnerTask &&
             VCooperativeExecutor::CountRunningProcesses() == 0;
    }));
    fBridge.reset();
    fHarness.reset();
    fDatabase = nullptr;
    strata_test::RemoveFolder(fFolder);
  }

  // What a derived fixture adds to the database.
  virtual void Describe(database_builder::Description&) {}

  // Runs call on a plain thread while the main thread serves the processes; answers what it got.
  template <class Call>
  Answer OnThread(Call call) {
    Answer answer;
    std::atomic<bool> done{false};
    std::thread thread([&] {
      call(answer);
      done = true;
    });
    bool finished = WaitUntil([&] { return done.load(); }, 30);
    thread.join();
    EXPECT_TRUE(finished);
    return answer;
  }
  Answer Method(const char* name, std::vector<kelp::VValueSingle*> parameters = {}, const char* user = "",
                const char* password = "", uint16_t kind = 4) {
    return OnThread([&](Answer& answer) {
      answer.result = Text(fBridge->ExecuteQ7Method(nullptr, VString(name), kind, &parameters, nullptr, VString(user),
                                                   VString(password), false, answer.error));
    });
  }
  Answer DatabaseMethod(int16_t number, CStrataBaseContext* context, const char* user, const char* password) {
    kelp::VStringValue name{VString(user)}, secret{VString(password)};
    std::vector<kelp::VValueSingle*> parameters{&name, &secret};
    return OnThread([&](Answer& answer) {
      answer.result = Text(fBridge->ExecuteQ7DBMethod(nullptr, context, number, 1, &parameters, VString(), VString(),
                                                     false, answer.error, &answer.user));
    });
  }
  VRefPtr<CStrataBaseContext> NewEngineContext() {
    return VRefPtr<CStrataBaseContext>::Adopt(fDatabase->GetStrataBase()->NewContext());
  }

  std::string fFolder;
  kelp::VFilePath fStructure;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
  std::unique_ptr<VComponentBridgeSQL> fBridge;
};

TEST_F(ComponentBridgeSQL, ProjectMethodsRunForPlainThreadsOnlyWhenPublishedForSQL) {
  kelp::VLong two(2), three(3);
  struct Case {
    const char* method;
    std::vector<kelp::VValueSingle*> parameters;
    const char* user;
    const char* password;
    std::string result;
    VError error;
  } cases[] = {
      {"Add", {&two, &three}, "", "", "5", kelp::VE_OK},
      {"Add", {&two, nullptr}, "", "", "null", Bridge(kBridgeErrBadArgument)},
      {"Who", {}, "Ann", "ann pass", "Ann", kelp::VE_OK},  // the call's own login
      {"Who", {}, "Ann", "wrong", "null", Bridge(kBridgeErrLoginFailed)},
      {"Who", {}, "Nobody", "", "null", Bridge(kBridgeErrLoginFailed)},
      {"Missing", {}, "", "", "null", Bridge(kBridgeErrMethodNotFound)},
      {"WebOnly", {}, "", "", "null", Bridge(kBridgeErrNotPublished)},  // the web's is not SQL's
      {"Hidden", {}, "", "", "null", Bridge(kBridgeErrNotPublished)},
      {"Broken", {}, "", "", "null", Bridge(kBridgeErrExecutionFailed)},
  };
  for (Case& c : cases) {
    Answer answer = Method(c.method, c.parameters, c.user, c.password, c.method == std::string("Who") ? 10 : 4);
    EXPECT_EQ(answer.result, c.result) << c.method << " " << c.user;
    EXPECT_EQ(answer.error, c.error) << c.method << " " << c.user;
  }
  EXPECT_EQ(fHarness->Var("<>ran"), "missing");  // nothing unpublished ran
  // Ann's login ended with her call: the executor does not lend it to the next one.
  // A failed call (Broken) leaves the process fit for the next one.
  Answer after = Method("Who", {}, "", "", 10);
  EXPECT_EQ(after.error, kelp::VE_OK);
  EXPECT_NE(after.result, "Ann");

  // They all ran in the executor process, which stays for the next calls.
  const int32_t executor = CBQ7MethodExecutor::m_nMethodRunnerTaskID.load();
  ASSERT_NE(executor, kNoMethodRunnerTask);
  Answer where = Method("Where");
  EXPECT_EQ(where.result, std::to_string(executor)) << std::hex << where.error;
  auto process = VRefPtr<VQ7Task>::Adopt(GetQ7Task(executor));
  ASSERT_TRUE(process);
  EXPECT_EQ(process->GetKind(), kTaskKindComponentBridge);
  EXPECT_EQ(process->GetTask()->GetName(), VString("Component Bridge Process"));
}

TEST_F(ComponentBridgeSQL, ALanguageProcessRunsTheCallItselfWithoutTheExecutor) {
  std::atomic<int32_t> ranIn{0}, caller{0};
  std::atomic<int64_t> error{-1};
  fHarness->SetCommand(VLanguageHarness::CommandNumber("Test long"), [&](runtimeq7Link*) {
    VError callError = kelp::VE_OK;
    caller = GetCurrentQ7Task()->GetNumber();
    ranIn = std::stoi(Text(fBridge->ExecuteQ7Method(nullptr, VString("Where"), 4, nullptr, nullptr, VString(),
                                                    VString(), false, callError)));
    error = int64_t(callError);
  });
  auto process = Launch(*fHarness, "Inside", kContexts);
  ASSERT_TRUE(process);
  ASSERT_TRUE(WaitUntil([&] { return error.load() != -1; }));
  EXPECT_EQ(error.load(), 0);
  EXPECT_EQ(ranIn.load(), caller.load());
  EXPECT_EQ(CBQ7MethodExecutor::m_nMethodRunnerTaskID.load(), kNoMethodRunnerTask);
}

TEST_F(ComponentBridgeSQL, TheSQLAuthenticationMethodRunsInOneCooperativeProcessPerEngineContext) {
  auto first = NewEngineContext();
  auto second = NewEngineContext();
  auto ann = VRefPtr<VUser>::Adopt(fDatabase->GetSecurityManager()->FindUserByName(VString("Ann")));
  ASSERT_TRUE(ann);
  struct Case {
    const char* user;
    const char* password;
    std::string result;
    VError error;
    int32_t userID;
  } cases[] = {
      {"Ann", "ann pass", "true", kelp::VE_OK, ann->GetID()},
      // The user did not change: the method's True is no login.
      {"Bob", "", "true", Bridge(kBridgeErrNotAuthenticated), 0},
      // A refused change of user fails the method.
      {"Ann", "wrong", "null", Bridge(kBridgeErrExecutionFailed), 0},
  };
  for (const Case& c : cases) {
    Answer answer = DatabaseMethod(12, first.Get(), c.user, c.password);
    EXPECT_EQ(answer.error, c.error) << c.user << " " << c.password;
    EXPECT_EQ(answer.result, c.result) << c.user << " " << c.password;
    if (c.error != Bridge(kBridgeErrExecutionFailed)) {
      EXPECT_EQ(answer.user, c.userID) << c.user;
    }
  }
  EXPECT_EQ(fBridge->CountCooperativeProcesses(), 1u);  // one process served the three
  EXPECT_EQ(DatabaseMethod(12, second.Get(), "Ann", "ann pass").error, kelp::VE_OK);
  EXPECT_EQ(fBridge->CountCooperativeProcesses(), 2u);

  // Undefined database methods build no call; without an engine context a plain thread cannot be served.
  Answer undefined = DatabaseMethod(13, first.Get(), "Ann", "ann pass");
  EXPECT_EQ(undefined.error, Bridge(kBridgeErrMethodNotFound));
  EXPECT_EQ(undefined.result, "null");
  EXPECT_EQ(DatabaseMethod(12, nullptr, "Ann", "ann pass").error, Bridge(kBridgeErrCannotServe));
  EXPECT_EQ(fBridge->ExecuteCooperatively(nullptr, first.Get()), kelp::VE_OK);

  fBridge->StopCooperativeExecutorTask(first.Get());
  EXPECT_EQ(fBridge->CountCooperativeProcesses(), 1u);
  EXPECT_TRUE(WaitUntil([] { return VCooperativeExecutor::CountRunningProcesses() == 1; }));
  // The context's next request starts a new process.
  EXPECT_EQ(DatabaseMethod(12, first.Get(), "Ann", "ann pass").error, kelp::VE_OK);
  EXPECT_EQ(fBridge->CountCooperativeProcesses(), 2u);
}

TEST_F(ComponentBridgeSQL, ManyThreadsAreEachAnsweredOnceWithTheirOwnResult) {
  constexpr int kThreads = 4, kCalls = 25;
  std::atomic<int> wrong{0}, finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        kelp::VLong a(t * 1000), b(i);
        std::vector<kelp::VValueSingle*> parameters{&a, &b};
        VError error = kelp::VE_OK;
        std::string result = Text(fBridge->ExecuteQ7Method(nullptr, VString("Add"), 4, &parameters, nullptr,
                                                           VString(), VString(), false, error));
        if (error != kelp::VE_OK || result != std::to_string(t * 1000 + i)) ++wrong;
      }
      ++finished;
    });
  }
  bool done = WaitUntil([&] { return finished.load() == kThreads; }, 60);
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(fHarness->Var("<>calls"), std::to_string(kThreads * kCalls) + "r");  // none ran twice
}

TEST_F(ComponentBridgeSQL, CallsQueuedForAClosingDatabaseAreAnsweredAndNeverRun) {
  // The main thread does not serve the processes: the calls stay queued.
  constexpr int kThreads = 3;
  std::vector<VError> errors(kThreads, kelp::VE_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      kelp::VLong one(1);
      std::vector<kelp::VValueSingle*> parameters{&one, &one};
      delete fBridge->ExecuteQ7Method(nullptr, VString("Add"), 4, &parameters, nullptr, VString(), VString(), false,
                                      errors[size_t(t)]);
    });
  }
  auto queued = [] {
    return CBQ7MethodExecutor::m_qMethodCalls && !CBQ7MethodExecutor::m_qMethodCalls->IsEmpty();
  };
  for (int i = 0; i < 2000 && !queued(); ++i) kelp::VTask::Sleep(1);
  kelp::VTask::Sleep(50);
  fBridge->StopProcessing();
  for (std::thread& thread : threads) thread.join();
  for (VError error : errors) EXPECT_EQ(error, Bridge(kBridgeErrCannotServe));
  WaitUntil([] { return CBQ7MethodExecutor::m_nMethodRunnerTaskID.load() == kNoMethodRunnerTask; });
  EXPECT_EQ(fHarness->Var("<>calls"), "0r");
  // Closed, the bridge refuses at once.
  Answer refused = Method("Add");
  EXPECT_EQ(refused.error, Bridge(kBridgeErrCannotServe));
}

TEST_F(ComponentBridgeSQL, PathsPicturesAndSQLErrors) {
  kelp::VFilePath path;
  EXPECT_EQ(VComponentBridgeSQL::GetDBStructurePath(path), kelp::VE_OK);
  EXPECT_EQ(path, fStructure);
  auto base = VRefPtr<CStrataBase>::Adopt(fBridge->RetainMainDB());
  EXPECT_EQ(base.Get(), fDatabase->GetStrataBase());
  EXPECT_TRUE(VComponentBridgeSQL::GetMainDBID().IsEmpty());

  // Reported without a process: no stop asked.
  bool stop = true;
  OnThread([&](Answer&) { stop = VComponentBridgeSQL::DisplaySQLErrorDialog(MakeBridgeError(1), VString("bad"), nullptr, 0, 0); });
  EXPECT_FALSE(stop);
}

TEST_F(ComponentBridgeSQL, TheEngineBridgeDescribesSchemaPermissionsAndListsRESTMethods) {
  VSecurityManager* security = fDatabase->GetSecurityManager();
  const int32_t staff = security->CreateGroup(VSecurityManager::kPositiveSide, VString("Staff"));
  ASSERT_EQ(VComponentBridgeSQL::CreateSchema(VString("Sales"), 7), kelp::VE_OK);
  ASSERT_EQ(VComponentBridgeSQL::GrantPermissionsForSchema(VString("Sales"), 7, 3, VString("Staff")), kelp::VE_OK);
  VComponentBridgeStrata engine;
  kelp::sLONG groups[3] = {-1, -1, -1};
  VString names[3];
  ASSERT_EQ(engine.DescribePermissionsForSchema(7, groups, names), kelp::VE_OK);
  EXPECT_EQ(groups[0], VSecurityManager::EVERYONE);
  EXPECT_EQ(groups[2], staff);
  EXPECT_EQ(names[0].ToUTF8(), "<EVERYBODY>");
  EXPECT_EQ(names[2].ToUTF8(), "Staff");
  VString kept[3] = {VString("a"), VString("b"), VString("c")};
  EXPECT_EQ(engine.DescribePermissionsForSchema(99, groups, kept), Bridge(kBridgeErrNoSuchSchema));
  EXPECT_EQ(groups[1], VSecurityManager::NOBODY);
  EXPECT_EQ(kept[1].ToUTF8(), "b<NOT AVAILABLE>");
  ASSERT_EQ(VComponentBridgeSQL::RevokePermissionsForSchema(VString("Sales"), 7, 3), kelp::VE_OK);
  ASSERT_EQ(engine.DescribePermissionsForSchema(7, groups, names), kelp::VE_OK);
  EXPECT_EQ(names[2].ToUTF8(), "<NOBODY>");

  // Only the methods with a REST mode are listed, with their table's name.
  std::vector<PublicQ7MethodInfo> methods;
  EXPECT_FALSE(engine.GetQ7Methods(methods));
  EXPECT_TRUE(methods.empty());
  ASSERT_TRUE(method_list_test::ChangeMethod(fDatabase.Get(), fDatabase->GetMethodIDFromName(VString("Who")),
                                             [](procrec& record) {
                                               record.restMode = 2;
                                               record.restTable = 1;
                                             }));
  EXPECT_FALSE(engine.GetQ7Methods(methods));
  ASSERT_EQ(methods.size(), 1u);
  EXPECT_EQ(methods[0].fName.ToUTF8(), "Who");
  EXPECT_EQ(methods[0].fTableName.ToUTF8(), "People");
  EXPECT_EQ(methods[0].fRESTMode, 2);
  // A REST call runs only what is offered to REST, with JSON in and out.
  for (const char* name : {"RestSum", "RestPeople"})
    ASSERT_TRUE(method_list_test::ChangeMethod(fDatabase.Get(), fDatabase->GetMethodIDFromName(VString(name)),
                                               [](procrec& record) { record.restMode = 1; }));
  CStrataSelection* selection = nullptr;
  kelp::VJSONValue result;
  std::vector<kelp::VJSONValue> two{kelp::VJSONValue(kelp::Real(2)), kelp::VJSONValue(kelp::Real(3))};
  EXPECT_EQ(VComponentBridgeStrata::_CallQ7Method(fHarness->GetContext(), VString("RestSum"), two, nullptr, selection,
                                                  nullptr, result),
            kelp::VE_OK);
  EXPECT_EQ(result.GetNumber(), 5);
  EXPECT_EQ(selection, nullptr);
  const kelp::VError unknown = VComponentBridgeStrata::_CallQ7Method(fHarness->GetContext(), VString("Add"), two,
                                                                      nullptr, selection, nullptr, result);
  EXPECT_EQ(int32_t(unknown & 0xFFFFFFFF), -10508);  // not offered to REST: as if it did not exist
  EXPECT_TRUE(result.IsUndefined());
  EXPECT_EQ(fHarness->Var("<>calls"), "0r");
  // A $0 that asks for it hands the table's current selection back.
  EXPECT_EQ(VComponentBridgeStrata::_CallQ7Method(fHarness->GetContext(), VString("RestPeople"), {}, nullptr,
                                                  selection, nullptr, result),
            kelp::VE_OK);
  ASSERT_NE(selection, nullptr);
  selection->Release();
  // Without a web process for the context, nothing runs.
  result = kelp::VJSONValue(kelp::Real(1));
  EXPECT_EQ(engine.CallQ7Method(VString("RestSum"), two, nullptr, selection, nullptr, result, nullptr), kelp::VE_OK);
  EXPECT_TRUE(result.IsUndefined());

}

// REST logins, decided in pooled web processes (on threads of their own here).
class ComponentBridgeREST : public ComponentBridgeSQL {
 protected:
  void SetUp() override {
    ComponentBridgeSQL::SetUp();
    VWebSettings& settings = VWebSettings::Get();
    fPreemptive = settings.GetUsePreemptiveQ7Processes();
    settings.SetUsePreemptiveQ7Processes(true);
    EndWebProcesses();  // none is left from another database
    fTasksBefore = VQ7TaskManager::Get()->CountActiveTasks();
  }
  // Ends the pooled web processes and waits until their language processes are gone too.
  void EndWebProcesses() {
    VQ7WebSessionManager::Get()->DeInit();
    EXPECT_TRUE(WaitUntil([] { return VQ7WebSessionManager::Get()->CountProcesses() == 0; }, 20));
    if (fTasksBefore >= 0)
      EXPECT_TRUE(WaitUntil([&] { return VQ7TaskManager::Get()->CountActiveTasks() <= fTasksBefore; }, 20));
    VQ7WebSessionManager::Get()->Init();
  }
  void TearDown() override {
    EndWebProcesses();
    VWebSettings& settings = VWebSettings::Get();
    settings.SetUsePreemptiveQ7Processes(fPreemptive);
    settings.SetRESTAccessGroup(0);
    ComponentBridgeSQL::TearDown();
  }
  bool Accept(const char* user, const char* password, bool digest = false) {
    return VComponentBridgeStrata().AcceptRestConnection(VString(user), VString(password), kelp::VUUID(), VString(),
                                                        digest);
  }
  struct Case {
    const char* user;
    const char* password;
    bool digest;
    bool accepted;
  };
  void Check(const std::vector<Case>& cases, const char* what) {
    for (const Case& c : cases)
      EXPECT_EQ(Accept(c.user, c.password, c.digest), c.accepted) << what << ": " << c.user << "/" << c.password;
  }

  bool fPreemptive = false;
  int32_t fTasksBefore = -1;  // the processes before the test's web processes
};

TEST_F(ComponentBridgeREST, WithoutTheMethodAClientLogsInAsAUserOfTheAccessGroup) {
  // No web process to decide in: refused, however right the login.
  IWebProcessHost* host = VQ7WebSessionManager::GetHost();
  VQ7WebSessionManager::SetHost(nullptr);
  {
    kelp::StErrorContextInstaller errors(false);
    EXPECT_FALSE(Accept("Ann", "ann pass"));
  }
  VQ7WebSessionManager::SetHost(host);

  // No access group: any user of the database, with the right password.
  Check({{"Ann", "ann pass", false, true},
         {"Designer", "design", false, true},
         {"Ann", "wrong", false, false},
         {"Nobody", "", false, false},
         {"", "", false, false},
         {"Ann", "ann pass", true, false}},  // a password given in stored form is no password
        "no group");

  VSecurityManager* security = fDatabase->GetSecurityManager();
  const int32_t staff = security->CreateGroup(VSecurityManager::kPositiveSide, VString("Staff"));
  auto ann = VRefPtr<VUser>::Adopt(security->FindUserByName(VString("Ann")));
  ASSERT_TRUE(ann);
  std::vector<int32_t> members{ann->GetID()};
  ASSERT_TRUE(security->SetGroupAttributes(staff, VString("Staff"), 1, &members));
  VWebSettings::Get().SetRESTAccessGroup(staff);
  Check({{"Ann", "ann pass", false, true}, {"Designer", "design", false, false}, {"Ann", "wrong", false, false}},
        "Staff only");
  // One pooled process served every check.
  EXPECT_EQ(VQ7WebSessionManager::Get()->CountProcesses(), 1u);
}

// On REST Authentication decides alone: accepts Ann's own password and a guest the database does not
// know, never a password in stored form, and fails (after answering True) for "Err".
class ComponentBridgeRESTMethod : public ComponentBridgeREST {
 protected:
  void Describe(database_builder::Description& description) override {
    description.databaseMethods[16] =
        "$0:=(($1=\"Ann\") & ($2=\"ann pass\")) | (($1=\"Guest\") & ($2=\"guest\"))\n"
        "If ($3)\n$0:=False\nEnd if\n"
        "If ($1=\"Err\")\n$0:=True\nt:=\"a\"\nr:=t-1\nEnd if";
  }
};

TEST_F(ComponentBridgeRESTMethod, OnRESTAuthenticationDecides) {
  VWebSettings::Get().SetRESTAccessGroup(12345);  // the method decides whatever the group
  Check({{"Ann", "ann pass", false, true},
         {"Guest", "guest", false, true},
         {"Ann", "wrong", false, false},
         {"Designer", "design", false, false},
         {"Ann", "ann pass", true, false},
         {"Err", "", false, false}},
        "method");
  // A failed method leaves the process fit for the next client.
  EXPECT_TRUE(Accept("Guest", "guest"));
}

// An engine function: the receiver's "tag", then the count and the values of its arguments.
kelp::VJSONValue Describe(kelp::VJSONObject* object, const std::vector<kelp::VJSONValue>& arguments, void*, void*) {
  VString text;
  object->GetProperty(VString("tag")).GetString(text);
  text += VString(" ") + VString(std::to_string(arguments.size()).c_str());
  for (const kelp::VJSONValue& argument : arguments) {
    VString each;
    if (argument.IsNumber())
      each = VString(std::to_string(int(argument.GetNumber())).c_str());
    else
      argument.GetString(each);
    text += VString(" ") + each;
  }
  return kelp::VJSONValue(text);
}

TEST(ComponentBridgeStrata, TheEnginesMemberFunctionsAreCalledFromMethodCodeWithAnyArguments) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethods("=== None\nr:=o.describe()\n=== Two\nr:=o.describe(7;\"a\")\n"
                                 "=== Show\nr:=Value to JSON(o)\n"));
  VComponentBridgeStrata engine;
  const kelp::VJSONValue function = engine.BuildQ7MemberFunction(&Describe, VString("describe"), VString("Entity"));
  const VQ7MemberFunction* member = GetMemberFunctionOfValue(function);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->GetObjectRoutine(), &Describe);
  EXPECT_TRUE(engine.BuildQ7MemberFunction(nullptr, VString("none"), VString("Entity")).IsUndefined());

  auto holder = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  holder->SetProperty(VString("tag"), kelp::VJSONValue(VString("x")));
  holder->SetProperty(VString("describe"), function);
  ChampVar cell;
  VJSONValueToCV_uninitialized(kelp::VJSONValue(holder.Get()), cell, 0);
  harness.SetVar("o", cell);
  effcv(cell);
  const struct {
    const char* method;
    const char* r;
  } cases[] = {
      {"None", "'x 0'"},
      {"Two", "'x 2 7 a'"},
      {"Show", "'{\"tag\":\"x\",\"describe\":<<Native Function: describe >>}'"},
  };
  for (const auto& c : cases) {
    harness.Run(c.method);
    EXPECT_EQ(harness.Var("r"), c.r) << c.method;
    EXPECT_TRUE(harness.Errors().empty()) << c.method;
  }
  holder->ClearAll();
}

}  // namespace
