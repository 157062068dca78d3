// The application's answers on the current user for the Designer, the Administrator and the user of
// a shortcut's login, and the settings handler of an open database: a change of the stored settings
// reaches the engine's flush delay, the network time-out, the scheduler, right-to-left and the
// server's allow/deny table, and unusable values leave the previous ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/application.h"
#include "app/shell/application_database.h"
#include "app/shell/application_services.h"
#include "app/shell/startup_parameters.h"
#include "engine/strata_manager.h"
#include "language/runtime/language_context.h"
#include "network/allow_deny_table.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "process/q7_scheduler.h"
#include "process/q7_task.h"
#include "process/task_manager.h"
#include "structure/current_user_kind.h"
#include "structure/database_settings.h"
#include "structure/headless_dialogs.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/process/first_process.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

class ApplicationOnOpenDatabase : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-app-user");
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}}};
    description.users = {{"Designer", "d-secret"}, {"Administrator", "a-secret"}, {"Ann", "ann-secret"}};
    std::string problem;
    fStructure = database_builder::BuildTestDatabase(description, fFolder, "Club", &problem);
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
    SetHeadlessDialogsOutput(&fDialogs);
    initprocesses();
    // The process table, through which a login reaches the processes, as the program's start makes it.
    VQ7TaskManager::Get();
  }
  void TearDown() override {
    Close();
    SetHeadlessDialogsOutput(nullptr);
    SetAllowDenyTable(nullptr, 0);
    deinitprocesses();
    strata_test::RemoveFolder(fFolder);
  }
  // Opens the database as the shortcut of user would: the current process logs in.
  bool Open(const char* user, const char* password) {
    fProcess = process_test::BeginFirstProcess();
    auto structure = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(fStructure));
    auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
    parameters->SetStructureFile(structure.Get());
    VString name, clear;
    name.FromUTF8(user);
    clear.FromUTF8(password);
    parameters->SetLoginUser(name, clear, VString());
    kelp::StErrorContextInstaller errors(false);
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(VQ7Database_application_impl::Open(parameters.Get(), false));
    return fDatabase != nullptr;
  }
  void Close() {
    process_test::EndFirstProcess(fProcess);
    fDatabase = nullptr;
  }

  std::string fFolder;
  kelp::VFilePath fStructure;
  VString fDialogs;
  VRefPtr<VQ7TaskConcrete> fProcess;
  VRefPtr<VQ7Database_application_impl> fDatabase;
};

struct UserCase {
  const char* login;
  const char* password;
  bool designer;
  bool admin;
};

TEST_F(ApplicationOnOpenDatabase, CurrentUserAndRightsOfEachLogin) {
  VQ7Application application;
  // No database open: nothing is protected, the answers are the Designer's.
  EXPECT_EQ(application.GetCurrentUserID(), 1);
  EXPECT_TRUE(application.IsCurrentUserDesigner());
  VString name;
  application.GetCurrentUserName(name);
  EXPECT_TRUE(name.IsEmpty());

  const std::vector<UserCase> cases = {
      {"Designer", "d-secret", true, true},
      {"Administrator", "a-secret", false, true},
      {"Ann", "ann-secret", false, false},
  };
  for (const UserCase& c : cases) {
    SCOPED_TRACE(c.login);
    ASSERT_TRUE(Open(c.login, c.password)) << fDialogs.ToUTF8();
    VSecurityManager* security = fDatabase->GetSecurityManager();
    ASSERT_NE(security, nullptr);
    ASSERT_FALSE(security->IsFreeAccess());
    auto user = VRefPtr<VUser>::Adopt(security->FindUserByName(VString(c.login)));
    ASSERT_TRUE(user);
    const int32_t id = user->GetID();
    EXPECT_EQ(application.GetCurrentUserID(), id);
    application.GetCurrentUserName(name);
    EXPECT_EQ(name.ToUTF8(), c.login);
    EXPECT_EQ(application.IsCurrentUserDesigner(), c.designer);
    EXPECT_EQ(application.IsCurrentUserAdmin(), c.admin);
    EXPECT_TRUE(application.IsCurrentUserInGroup(VSecurityManager::EVERYONE, nullptr));
    // Only the Designer passes group 1.
    EXPECT_EQ(application.IsCurrentUserInGroup(VSecurityManager::NOBODY, nullptr), c.designer);
    // What the monitor and the command enabler read follows the same login.
    EXPECT_EQ(GetQ7CurrentUserKind(), c.designer ? EQ7UserKind::kDesigner
                                      : c.admin  ? EQ7UserKind::kAdministrator
                                                 : EQ7UserKind::kPlainUser);

    // A process of this database that has not logged in is nobody: it borrows no one's rights.
    fProcess->SetLoginToken(nullptr);
    EXPECT_EQ(application.GetCurrentUserID(), 0);
    EXPECT_FALSE(application.IsCurrentUserDesigner());
    EXPECT_FALSE(application.IsCurrentUserAdmin());
    EXPECT_TRUE(application.IsCurrentUserInGroup(VSecurityManager::EVERYONE, nullptr));
    EXPECT_FALSE(application.IsCurrentUserInGroup(VSecurityManager::NOBODY, nullptr));
    application.GetCurrentUserName(name);
    EXPECT_TRUE(name.IsEmpty());
    EXPECT_EQ(application.GetCurrentUserDefaultOwner(), 0);
    Close();
  }
}

TEST_F(ApplicationOnOpenDatabase, CallbacksAnswerTheOpenDatabasesFolders) {
  VQ7Application application;
  kelp::VFilePath path;
  EXPECT_EQ(application.GetDatabasePath(path), kelp::MakeVError(kelp::kCOMPONENT_KELP, 650)) << "no database";
  ASSERT_TRUE(Open("Designer", "d-secret"));
  ASSERT_EQ(application.GetDatabasePath(path), kelp::VE_OK);
  kelp::VFilePath folder = fStructure;
  folder.ToParent();
  EXPECT_EQ(path.GetPath().ToUTF8(), folder.GetPath().ToUTF8());
  // The user environment is never entered: the actions that would go there do nothing.
  EXPECT_FALSE(OKUserMode());
  EXPECT_TRUE(application.IAH_InvokeAction(VString("userMode")));
  EXPECT_EQ(quitglobal, 0);
}

// Stores a change of the database's settings and tells the database its settings resource changed.
class SettingsChange {
 public:
  // The settings the database stores (its innermost layer) are changed in place, as the settings
  // writer does.
  // (Taken again at each change: a reload replaces the settings objects.)
  explicit SettingsChange(VQ7Database_application_impl* database) : fDatabase(database) {}
  void Set(const char* path, const char* key, const VString& value) {
    SettingsElement(fDatabase->GetSettingsForWriting(), path, true)->SetAttribute(VString(key), value);
  }
  void Set(const char* path, const char* key, kelp::sLONG value) {
    SettingsElement(fDatabase->GetSettingsForWriting(), path, true)->SetAttribute(VString(key), value);
  }
  void Rules(const std::vector<std::pair<const char*, bool>>& rules) {
    kelp::VValueBag* table = SettingsElement(fDatabase->GetSettingsForWriting(), "server/ip_config/allow_deny_table", true);
    table->RemoveElements(VString("allow_deny"));
    for (auto [address, allow] : rules) {
      auto rule = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
      rule->SetAttribute(VString("address"), VString(address));
      rule->SetAttribute(VString("allow"), allow);
      table->AddElement(VString("allow_deny"), rule.Get());
    }
  }
  bool Store(int16_t action = 1) {
    if (!fDatabase->StoreSettings(fDatabase->GetSettingsForWriting())) return false;
    VQ7Database_application_impl::Signaled_SettingsResourceChanged(0x44425374, 0, action);
    return true;
  }

 private:
  VQ7Database_application_impl* fDatabase;
};

TEST_F(ApplicationOnOpenDatabase, SettingsChangesReachTheEngineSchedulerAndAllowDenyTable) {
  ASSERT_TRUE(Open("Designer", "d-secret"));
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  ASSERT_TRUE(engine);
  const kelp::sLONG delayAtOpen = engine->GetFlushDelay();

  SettingsChange change(fDatabase.Get());
  change.Set("database/cache", "flush_buffer_delay", VString("7s"));
  change.Set("server/network/client_server", "connections_timeout", kelp::sLONG(3));
  change.Set("database/intl", "object_inversion", kelp::sLONG(1));
  change.Set("database/cpu_priority", "for_mono", kelp::sLONG(-1));
  change.Rules({{"192.168.1.0/24", true}, {"10.0.0.7", false}, {"10.*", true}});
  // A notice of another kind of change reads nothing.
  ASSERT_TRUE(change.Store(2));
  EXPECT_EQ(engine->GetFlushDelay(), delayAtOpen);
  EXPECT_EQ(fDatabase->GetObjectInversion(), 0);

  ASSERT_TRUE(change.Store());
  EXPECT_EQ(engine->GetFlushDelay(), 7000);
  EXPECT_EQ(NC_GetTimeOut(), 180);
  EXPECT_EQ(fDatabase->GetObjectInversion(), 1);
  int16_t a = 0, b = 0, c = 0, wantA = 0, wantB = 0, wantC = 0;
  VQ7Scheduler::sInstance->GetSettings(&a, &b, &c);
  VQ7Scheduler::sInstance->ConvertSettingToSchedulerValues(-1, &wantA, &wantB, &wantC);
  EXPECT_EQ(std::vector<int16_t>({a, b, c}), std::vector<int16_t>({wantA, wantB, wantC}));
  EXPECT_EQ(fDatabase->GetServerAllowDenyTable(),
            (std::vector<std::string>{"+192.168.1.0/24", "-10.0.0.7", "+10.*"}));
  const std::vector<std::pair<const char*, bool>> peers = {
      {"192.168.1.77", true}, {"192.168.2.1", false}, {"10.0.0.7", false}, {"10.0.0.8", true},
      {"::ffff:192.168.1.3", true}, {"172.16.0.1", false}, {"server.example.com", false}};
  for (auto [peer, accepted] : peers) EXPECT_EQ(CheckAllowDenyTable(std::string(peer)), accepted) << peer;

  // Minutes without a unit; unusable values leave what was in force.
  change.Set("database/cache", "flush_buffer_delay", VString("2"));
  ASSERT_TRUE(change.Store(3));
  EXPECT_EQ(engine->GetFlushDelay(), 120000);
  for (const char* bad : {"abc", "-5s", "0s", "99999999999", "s", ""}) {
    change.Set("database/cache", "flush_buffer_delay", VString(bad));
    change.Set("server/network/client_server", "connections_timeout", kelp::sLONG(-4));
    ASSERT_TRUE(change.Store());
    EXPECT_EQ(engine->GetFlushDelay(), 120000) << bad;
    EXPECT_EQ(NC_GetTimeOut(), 180);
  }
  for (const char* bad : {"many", "2.5", "99999999"}) {
    change.Set("server/network/client_server", "connections_timeout", VString(bad));
    ASSERT_TRUE(change.Store());
    EXPECT_EQ(NC_GetTimeOut(), 180) << bad;
  }

  // A single rule allowing every address means no table; denying every address is a rule.
  change.Rules({{"*", true}});
  ASSERT_TRUE(change.Store());
  EXPECT_TRUE(fDatabase->GetServerAllowDenyTable().empty());
  EXPECT_TRUE(CheckAllowDenyTable(std::string("203.0.113.5")));
  change.Rules({{"*", false}});
  ASSERT_TRUE(change.Store());
  EXPECT_EQ(fDatabase->GetServerAllowDenyTable(), std::vector<std::string>{"-*"});
  EXPECT_FALSE(CheckAllowDenyTable(std::string("203.0.113.5")));
  // A rule without its address leaves a gap at its place; the others still count.
  change.Rules({{"", true}, {"203.0.113.5", true}});
  ASSERT_TRUE(change.Store());
  EXPECT_EQ(fDatabase->GetServerAllowDenyTable(), (std::vector<std::string>{"", "+203.0.113.5"}));
  EXPECT_TRUE(CheckAllowDenyTable(std::string("203.0.113.5")));
  EXPECT_FALSE(CheckAllowDenyTable(std::string("203.0.113.6")));
}

}  // namespace
