// The services a language context keeps for its process: where each lives (host context, outermost
// context, owner chain, the context itself, the host root), creation on first use, the atomic
// installation of a preemptive process's own managers, what reinitialisation releases and keeps, the
// formula cache and the web restriction of its formulas.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "commands/file_manager.h"
#include "commands/ldap_client.h"
#include "commands/serial_port.h"
#include "commands/xml_manager.h"
#include "commands/xml_settings.h"
#include "components/sqls/sql_server.h"
#include "engine/strata_base.h"
#include "forms/runtime/form_context.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "language/runtime/mode_interpreted.h"
#include "media/graph_settings.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vuuid.h"
#include "platform/nuvo/vhttp_client.h"
#include "platform/quor/venvironment_variables.h"
#include "sql/sql_sessions.h"
#include "structure/current_form.h"
#include "structure/method_list.h"
#include "structure/q7_database.h"
#include "structure/user_lock.h"
#include "testing/harness/language_harness.h"
#include "testing/support/structure/method_list_test_support.h"
#include "tools/quick_report/qr_controller_factory.h"
#include "ui/menu_stack.h"
#include "ui/window_stack.h"
#include "platform/nuvo/vhttp_server.h"
#include "web/php/vcall_script_php.h"
#include "web/web_process_objects.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

// Adopts the new object's only reference, so the returned pointer is its sole owner; the reference
// counts checked below start from this one (the test's 1, plus 1 for each context that keeps it).
template <class T>
VRefPtr<T> Make() {
  return VRefPtr<T>::Adopt(new T());
}

// Each test gets a fresh harness. The message after the assertion is only built when the assertion
// fails, so `front()` is never called on an empty problem list.
class ContextServices : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fHarness.Problems().empty()) << fHarness.Problems().front(); }

  // Both helpers go through the harness's context. `Inner()` is whatever `GetContext_interpreted`
  // returns, and some tests compare it against `Host()` to show where a value is stored.
  VDBLanguageContext* Host() { return fHarness.GetContext(); }
  // The inner interpreted context the mode context owns.
  VDBLanguageContext* Inner() { return Host()->GetContext_interpreted(); }

  VLanguageHarness fHarness;
};

TEST_F(ContextServices, ServicesAskedOfAComponentLandOnTheHostContext) {
  ASSERT_NE(fHarness.AddComponent("=== Shared\n$0:=1\n"), nullptr);
  // After one component is added, the host reports two contexts. That is why index 1 must name the
  // component's context, and the next line requires it to differ from the host's.
  ASSERT_EQ(Host()->CountComponentContexts(), 2u);
  VDBLanguageContext* component = Host()->GetComponentContext(1);
  ASSERT_NE(component, Host());
  ASSERT_EQ(component->GetParentOwner(), Host());

  auto stack = Make<VWindowStack>();
  // Set through the component but read back from the host: the window stack lives on the host
  // context, not on the component's.
  component->SetWindowStack(stack.Get());
  EXPECT_EQ(Host()->GetWindowStack(), stack.Get());
  EXPECT_EQ(component->GetXMLSettings(), Host()->GetXMLSettings());
  EXPECT_EQ(component->GetEnvironmentVariables(), Host()->GetEnvironmentVariables());
  EXPECT_EQ(component->GetQRControllerFactory(), Host()->GetQRControllerFactory());
  EXPECT_EQ(component->GetMenuStack(), Host()->GetMenuStack());
  // The web session ID follows the same route: written on the component, read on the host.
  component->SetWebSessionID(VString("session-1"));
  VString id;
  EXPECT_TRUE(Host()->GetWebSessionID(id));
  EXPECT_EQ(id.ToUTF8(), "session-1");
  auto session = VRefPtr<VBeginEndSQLSession>::Adopt(new VBeginEndSQLSession(4));
  component->SetBeginEndSQLSession(session.Get());
  auto retained = VRefPtr<VBeginEndSQLSession>::Adopt(Host()->RetainBeginEndSQLSession());
  EXPECT_EQ(retained.Get(), session.Get());
  EXPECT_EQ(session->GetRefCount(), 3);  // the test, the context and the caller of Retain

  // The HTTP client and its authentication records are each context's own.
  EXPECT_NE(component->GetAuthenticationInfos(), Host()->GetAuthenticationInfos());
  // Repeated calls return the same pointer, so a context's authentication records are made once
  // and kept. The proxy records are a separate object from the plain ones.
  EXPECT_EQ(component->GetAuthenticationInfos(), component->GetAuthenticationInfos());
  EXPECT_NE(component->GetProxyAuthenticationInfos(), component->GetAuthenticationInfos());
  // Handed over as a raw pointer. The reinitialisation test below sees the context delete such a
  // client, so this test keeps no reference of its own.
  component->SetHTTPClient(new kelp::VHTTPClient());
  EXPECT_NE(component->GetHTTPClient(), nullptr);
  // The host still has none: an HTTP client set on a component stays with that component.
  EXPECT_EQ(Host()->GetHTTPClient(), nullptr);

  // The tree commands and, in a cooperative process, the managers are the host root's.
  VDBLanguageRoot* hostRoot = Host()->GetRoot()->GetParentOwner();
  // The host root is reached as the owner of the host context's root. The component resolves these
  // services to the same objects.
  EXPECT_EQ(component->GetTreeCommands(), hostRoot->GetTreeCommands());
  EXPECT_EQ(component->GetQ7FileManager(), hostRoot->GetQ7FileManager());
  EXPECT_EQ(Inner()->GetXMLManager(), hostRoot->GetXMLManager());
}

TEST_F(ContextServices, DefaultTableOnTheOutermostContextGraphSettingsOnTheOwner) {
  ASSERT_NE(Inner(), nullptr);
  ASSERT_EQ(Inner()->GetOwner(), Host());
  // Set on the inner context, yet the host reads 2 as well, because the default table is kept on
  // the outermost context.
  Inner()->SetDefaultTable(2);
  EXPECT_EQ(Host()->GetDefaultTable(), 2);
  EXPECT_EQ(Inner()->GetDefaultTable(), 2);
  EXPECT_EQ(Inner()->GetGraphSettings(), Host()->GetGraphSettings());
  ASSERT_NE(Host()->GetGraphSettings(), nullptr);

  // A component's outermost context is its own mode context: one default table per database.
  ASSERT_NE(fHarness.AddComponent("=== C\n$0:=1\n"), nullptr);
  VDBLanguageContext* component = Host()->GetComponentContext(1);
  // Setting 1 on the component leaves the host at 2. Graph settings also differ, since the
  // component's owner chain ends at its own context.
  component->SetDefaultTable(1);
  EXPECT_EQ(component->GetDefaultTable(), 1);
  EXPECT_EQ(Host()->GetDefaultTable(), 2);
  EXPECT_NE(component->GetGraphSettings(), Host()->GetGraphSettings());
}

TEST_F(ContextServices, ObjectsAreMadeOnFirstUseAndOnlyOnce) {
  VXMLSettings* settings = Host()->GetXMLSettings();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(Host()->GetXMLSettings(), settings);
  // A count of 1 means the context holds the only reference; the getter hands out a borrowed
  // pointer without retaining it.
  EXPECT_EQ(settings->GetRefCount(), 1);
  VWindowStack* stack = Host()->GetWindowStack();
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(Host()->GetWindowStack(), stack);
  kelp::VEnvironmentVariables* environment = Host()->GetEnvironmentVariables();
  ASSERT_NE(environment, nullptr);
  // Made on first use, and empty. The report controller factory likewise starts with no
  // controllers.
  EXPECT_EQ(environment->Count(), 0u);
  EXPECT_EQ(Host()->GetQRControllerFactory()->CountControllers(), 0u);

  // What a command sets is not made: nothing until then.
  EXPECT_EQ(Host()->RetainHTTPResponse(), nullptr);
  EXPECT_EQ(Host()->RetainSOAPClient(), nullptr);
  EXPECT_EQ(Host()->RetainLDAPClient(), nullptr);
  EXPECT_EQ(Host()->GetCallScriptPHP(), nullptr);
  EXPECT_EQ(Host()->GetCurrentSQLBase(), nullptr);
}

// In a preemptive process the managers are the host context's own, installed once however many
// threads ask at the same moment, and never the ones cooperative processes share.
TEST_F(ContextServices, PreemptiveManagersAreInstalledOnceUnderConcurrentRequests) {
  VDBLanguageContext* preemptive = nullptr;
  // The context is created inside a preemptive task, with the task kind set first. The created
  // context must then report itself preemptive, which the next assertions check.
  RunInTask(kelp::eTaskStylePreemptive, 0, [&] {
    SetCurrentTaskKind(kQ7TaskKindPreemptive);
    preemptive = fHarness.GetRoot()->CreateContext(nullptr, nullptr, kelp::VIntlMgr::GetCurrent());
  });
  ASSERT_NE(preemptive, nullptr);
  ASSERT_TRUE(preemptive->IsPreemptive());

  constexpr int kThreads = 8;
  std::vector<VQ7FileManager*> files(kThreads);
  std::vector<VXMLMgr*> xml(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  // Each thread counts itself in and then spins until all eight have arrived. This way every first
  // call to the getters lands at nearly the same moment and they race to install the managers.
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      // Each thread writes only its own slot, so the vectors need no lock. They are read only
      // after every thread has been joined.
      files[size_t(i)] = preemptive->GetQ7FileManager();
      xml[size_t(i)] = preemptive->GetXMLManager();
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_NE(files[0], nullptr);
  ASSERT_NE(xml[0], nullptr);
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(files[size_t(i)], files[0]);
    EXPECT_EQ(xml[size_t(i)], xml[0]);
  }
  EXPECT_EQ(files[0]->GetRefCount(), 1);  // the losers' managers were released, not installed
  // The preemptive context's managers are neither the host context's nor the root's. The host
  // context uses the root's managers, which is the cooperative case.
  EXPECT_NE(files[0], Host()->GetQ7FileManager());
  EXPECT_NE(xml[0], Host()->GetXMLManager());
  EXPECT_EQ(Host()->GetQ7FileManager(), fHarness.GetRoot()->GetQ7FileManager());
  // `CreateContext` returned a reference the test owns, so it is dropped here.
  preemptive->Release();
}

// Hands its destruction to a flag, so that a test sees an owned object go.
struct WatchedHTTPClient : kelp::VHTTPClient {
  explicit WatchedHTTPClient(bool* deleted) : fDeleted(deleted) {}
  ~WatchedHTTPClient() override { *fDeleted = true; }
  // Points at a flag local to the test that made the client. The flag lives in the same scope as
  // `Reinitialize`, so it is still there when the destructor writes to it.
  bool* fDeleted;
};

TEST_F(ContextServices, ReinitialisingReleasesWhatARequestLeavesAndKeepsTheRest) {
  VDBLanguageContext* host = Host();
  // Released.
  auto graph = VRefPtr<VGraphSVG_q7tags>(host->GetGraphSettings());
  auto stack = VRefPtr<VWindowStack>(host->GetWindowStack());
  auto xmlSettings = VRefPtr<VXMLSettings>(host->GetXMLSettings());
  host->GetEnvironmentVariables()->Set(VString("PATH"), VString("/bin"));
  auto sqlSession = Make<VBeginEndSQLSession>();
  host->SetBeginEndSQLSession(sqlSession.Get());
  // Raw pointers like this one and the HTTP client below have no test reference. Their release is
  // seen through the getter returning null, or through the watched destructor.
  host->SetODBCBindings(new VODBC_SQL_BindingsForExecute(1, VString("dsn")));
  bool clientDeleted = false;
  host->SetHTTPClient(new WatchedHTTPClient(&clientDeleted));
  host->GetAuthenticationInfos()->Set(VString("user"), VString("secret"), 1);
  auto php = VRefPtr<VCallScriptPHP>::Adopt(new VCallScriptPHP(nullptr, nullptr, 0));
  host->SetCallScriptPHP(php.Get());
  auto lock = VRefPtr<VQ7UserLock>::Adopt(
      fHarness.GetDatabase()->GetUserLockManager()->AcquireUsersGroups(0, nullptr, nullptr));
  ASSERT_TRUE(lock);
  host->SetUsersAndGroupsLock(lock.Get());
  auto soapClient = Make<VSOAPClient>();
  host->SetSOAPClient(soapClient.Get());
  auto soapContext = Make<VSOAPContext>();
  host->SetSOAPContext(soapContext.Get());
  auto request = VRefPtr<IHTTPRequest>::Adopt(new IHTTPRequest(kelp::VHTTPServerRequest()));
  auto response = VRefPtr<IHTTPResponse>::Adopt(new IHTTPResponse(request.Get()));
  host->SetHTTPResponse(response.Get());
  // Kept.
  auto queryBySQL = Make<VBeginEndSQLSession>();
  host->SetQueryBySQLSession(queryBySQL.Get());
  // A minimal client that implements just the two overrides, returning 0, so one can be installed
  // without any directory server.
  struct LDAP : ILDAPClient {
    int32_t Login(const VString&, const VString&) override { return 0; }
    int32_t Search(const VString&, const VString&, LdapScopeSearch, const std::vector<VString>&,
                   std::vector<ILDAPEntry*>&) override {
      return 0;
    }
  };
  auto ldap = VRefPtr<ILDAPClient>::Adopt(new LDAP());
  host->SetLDAPClient(ldap.Get());
  auto port = Make<VSerialPort>();
  host->SetSerialPort(port.Get());
  host->SetChannelDocument(7);
  // Retained, not adopted, so the factory's count is 2 here and should stay 2 afterwards.
  auto reports = VRefPtr<VQRControllerFactory>(host->GetQRControllerFactory());
  host->SetWebSessionID(VString("abc"));
  // Kept as a plain pointer only to compare identity after reinitialisation: the same manager must
  // come back.
  VQ7FileManager* files = host->GetQ7FileManager();

  host->Reinitialize();

  // A count of 1 means only the test's own reference is left; the context has released its own.
  for (kelp::IRefCountable* released : std::vector<kelp::IRefCountable*>{
           graph.Get(), stack.Get(), xmlSettings.Get(), sqlSession.Get(), php.Get(), lock.Get(), soapClient.Get(),
           soapContext.Get(), response.Get()})
    EXPECT_EQ(released->GetRefCount(), 1);
  // Besides reference drops, reinitialising empties the environment variables, forgets the ODBC
  // bindings, deletes the HTTP client (the flag turns true), clears the authentication user and
  // drops the lock.
  EXPECT_EQ(host->GetEnvironmentVariables()->Count(), 0u);
  EXPECT_EQ(host->GetODBCBindings(), nullptr);
  EXPECT_TRUE(clientDeleted);
  EXPECT_EQ(host->GetHTTPClient(), nullptr);
  EXPECT_TRUE(host->GetAuthenticationInfos()->GetUser().IsEmpty());
  EXPECT_EQ(host->GetUsersAndGroupsLock(), nullptr);

  for (kelp::IRefCountable* kept :
       std::vector<kelp::IRefCountable*>{queryBySQL.Get(), ldap.Get(), port.Get(), reports.Get()})
    EXPECT_EQ(kept->GetRefCount(), 2);
  EXPECT_EQ(host->GetChannelDocument(), 7);
  VString id;
  EXPECT_TRUE(host->GetWebSessionID(id));
  EXPECT_EQ(host->GetQ7FileManager(), files);
}

TEST_F(ContextServices, WebSessionMenusFormsAndChannel) {
  VDBLanguageContext* host = Host();
  VString id;
  // A default-constructed UUID counts as no session: the getter returns false and leaves the ID
  // empty.
  host->SetWebSessionID(kelp::VUUID());
  EXPECT_FALSE(host->GetWebSessionID(id));
  EXPECT_TRUE(id.IsEmpty());
  kelp::VUUID uuid;
  uuid.Regenerate();
  // A regenerated UUID is accepted. The ID then reads back as that UUID's string form.
  host->SetWebSessionID(uuid);
  EXPECT_TRUE(host->GetWebSessionID(id));
  VString text;
  uuid.GetString(text);
  EXPECT_EQ(id, text);
  kelp::VTime expires = kelp::VTime::Now();
  host->SetWebSessionExpires(expires);
  kelp::VTime read;
  // The expiry is read through the inner context and must equal what the host stored.
  Inner()->GetWebSessionExpires(read);
  EXPECT_EQ(read, expires);

  bool flag = false;
  // With nothing on the menu stack, the last selected menu is 0. After pushing 12 with true, both
  // the number and the flag come back.
  EXPECT_EQ(GetLastSelectedMenu(host, &flag), 0);
  host->GetMenuStack()->Push(12, true);
  EXPECT_EQ(GetLastSelectedMenu(Inner(), &flag), 12);
  EXPECT_TRUE(flag);
  // A null flag pointer is accepted and the menu number is still returned.
  EXPECT_EQ(GetLastSelectedMenu(Inner(), nullptr), 12);

  // An undefined form only unloads; a defined one cannot be loaded yet, so none becomes current.
  host->SetUnloadCycle(false);
  LoadCurrentForm(host, VCurrentForm(fHarness.GetDatabase()), true);
  EXPECT_EQ(host->GetCurrentForm(), nullptr);
  EXPECT_FALSE(host->GetUnloadCycle());
  VCurrentForm form(fHarness.GetDatabase());
  form.UseFormByResourceID(3, VString("Entry"));
  LoadCurrentForm(host, form, true);
  EXPECT_EQ(host->GetCurrentForm(), nullptr);

  // Closing the channel document takes it out of the file manager and forgets it.
  host->SetChannelDocument(5);
  // Closing through the inner context still clears the channel number held on the host, from 5
  // back to 0.
  CloseOpenedFile(Inner());
  EXPECT_EQ(host->GetChannelDocument(), 0);
}

// Records what the SQL component is told.
struct SQLComponent : CSQLServer {
  bool IsCompleteStatement(const VString&) override { return true; }
  // Keeps every base the context hands back, so the test can count the hand-backs and check which
  // base each one was.
  void ReleaseCurrentBase(CStrataBase* base) override { released.push_back(base); }
  std::vector<CStrataBase*> released;
};

TEST_F(ContextServices, CurrentSQLBaseIsHandedBackToTheSQLComponentOnlyWhenItChanges) {
  CStrataBase* base = fHarness.GetDatabase()->GetStrataBase();
  ASSERT_NE(base, nullptr);
  SQLComponent component;
  SetSQLServerComponent(&component);
  Inner()->SetCurrentSQLBase(base);
  // Setting the same base twice hands nothing back: a release happens only when the value changes.
  Inner()->SetCurrentSQLBase(base);
  EXPECT_TRUE(component.released.empty());
  EXPECT_EQ(Inner()->GetCurrentSQLBase(), base);
  EXPECT_EQ(Host()->GetCurrentSQLBase(), nullptr);  // the context's own
  // Changing from the base to null hands the old base back exactly once.
  Inner()->SetCurrentSQLBase(nullptr);
  ASSERT_EQ(component.released.size(), 1u);
  EXPECT_EQ(component.released[0], base);
  // The component is local to this test, so it is unregistered before it goes out of scope.
  SetSQLServerComponent(nullptr);
}

TEST_F(ContextServices, CachedFormulasFollowTheCacheSizeAndTheWebRestriction) {
  ASSERT_TRUE(fHarness.AddMethods("=== Hidden\n$0:=1\n=== Published\n$0:=2\n"));
  int32_t published = fHarness.GetDatabase()->GetMethodIDFromName(VString("Published"));
  // Only `Published` is marked for the web; `Hidden` keeps the record as the harness added it.
  ASSERT_TRUE(method_list_test::ChangeMethod(fHarness.GetDatabase(), published,
                                             [](procrec& record) { record.publishedWeb = 1; }));
  VDBLanguageRoot* root = fHarness.GetRoot();

  root->SetFormulaCacheSize(0);
  // With a cache size of 0, no formula is handed out at all.
  EXPECT_EQ(Host()->GetCachedFormula(nullptr, VString("Hidden+1"), false), nullptr);
  root->SetFormulaCacheSize(20);
  calcrec** formula = Inner()->GetCachedFormula(nullptr, VString("Hidden+1"), false);
  ASSERT_NE(formula, nullptr);
  // The host context is given the same cached entry for the same text. One lookup made through the
  // inner context is enough for both.
  EXPECT_EQ(Host()->GetCachedFormula(nullptr, VString("Hidden+1"), false), formula);

  // A web caller gets a formula of its own, which refuses to call a method not published for the
  // web; a published one runs.
  calcrec** web = Host()->GetCachedFormula(nullptr, VString("Hidden+1"), true);
  ASSERT_NE(web, nullptr);
  EXPECT_NE(web, formula);
  // Runs a formula into a fresh undefined result and renders "error value". It then frees the
  // result and clears the context's error, so one run cannot leak into the next.
  auto run = [&](calcrec** f) {
    ChampVar result;
    BuildEmptyCV(kCV_Undefined, 0, result);
    int16_t error = Host()->ExecuteFormula(f, nullptr, nullptr, 0, &result, 0, nullptr);
    std::string text = std::to_string(error) + " " + DescribeValue(result);
    effcv(result);
    Host()->SetError(0);
    return text;
  };
  // `Hidden` returns 1, so `Hidden+1` gives 2 with error 0.
  EXPECT_EQ(run(formula), "0 2r");
  // The web formula calling an unpublished method must not finish with error 0; the text must not
  // start with "0 ".
  EXPECT_NE(run(web).rfind("0 ", 0), 0u);
  // A published method may be called from a web formula: 2 + 1 gives 3 with error 0.
  EXPECT_EQ(run(Host()->GetCachedFormula(nullptr, VString("Published+1"), true)), "0 3r");

  // Size 0 drops the cache; formulas are made again once it is back.
  root->SetFormulaCacheSize(0);
  EXPECT_EQ(Host()->GetCachedFormula(nullptr, VString("Hidden+1"), false), nullptr);
  root->SetFormulaCacheSize(20);
  // Once the size is restored, a lookup compiles and caches the formula again.
  EXPECT_NE(Host()->GetCachedFormula(nullptr, VString("Hidden+1"), false), nullptr);
}

}  // namespace
