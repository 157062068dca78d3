// The application's did-open and will-close steps seen through a recording double of the services:
// their order, a start that fails, a remote database, and the date order told to the SQL component.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/shell/application.h"
#include "app/shell/application_database.h"
#include "app/shell/database_services_steps.h"
#include "app/shell/startup_parameters.h"
#include "platform/basalt/vintl_mgr.h"

namespace {

using kelp::VRefPtr;

// Each call that acts is recorded in calls as a readable line, in call order; the queries
// (autostart, scheduler, SQL component, monitor) record nothing, so the expected lists name only
// actions and signals. The public flags set what the queries and starts answer.
class RecordingServices final : public IQ7OpenDatabaseServices {
 public:
  std::vector<std::string> calls;
  bool autostart = true;
  bool webStarts = true;
  bool hasScheduler = true;
  kelp::VError sqlAnswer = kelp::VE_OK;
  bool hasSQLServer = true;
  // The number of times CloseMonitorDialog answers true: each true lowers it by one and records a
  // close, so TellDatabaseWillClose's loop runs that many rounds and then stops. With 2, the list
  // starts with two closes.
  int monitorDialogs = 0;

  bool GetIsServerAutostart() override { return autostart; }
  bool StartWebServer() override {
    calls.push_back(webStarts ? "web server started" : "web server failed");
    return webStarts;
  }
  bool HasBackupScheduler() override { return hasScheduler; }
  void StartBackupScheduler() override { calls.push_back("backup scheduler started"); }
  kelp::VError StartSQLProcessing(CStrataBase*) override {
    calls.push_back("SQL processing started");
    return sqlAnswer;
  }
  kelp::VError StopSQLProcessing() override {
    calls.push_back("SQL processing stopped");
    return kelp::VE_OK;
  }
  bool HasSQLServerComponent() override { return hasSQLServer; }
  void SetSQLDateOrder(bool dayBeforeMonth) override {
    calls.push_back(dayBeforeMonth ? "SQL date order day first" : "SQL date order month first");
  }
  kelp::VError StopSQLServer() override {
    calls.push_back("SQL server stopped");
    return kelp::VE_OK;
  }
  void StopTCPSessionManager() override { calls.push_back("TCP sessions stopped"); }
  bool CloseMonitorDialog() override {
    if (monitorDialogs == 0) return false;
    --monitorDialogs;
    calls.push_back("monitor dialog closed");
    return true;
  }
  void UpdateMonitorAuthorization() override { calls.push_back("monitor authorization"); }
  // Always false, so the open-monitor command is disabled through SetQ7CommandEnable. That call
  // does not go through the services and leaves no entry.
  bool MonitorDialogCanBeOpened(VQ7Database_application*) override { return false; }
  void ResetLastOperationInfos() override { calls.push_back("last operations forgotten"); }
  void SetupHelpMenu(VQ7Database_application* database) override {
    calls.push_back(database ? "help menu of the database" : "help menu without database");
  }
  void ClearPHPiniFileUpdated() override { calls.push_back("PHP ini cleared"); }
  void QuitFastCGI() override { calls.push_back("FastCGI ended"); }
  void StartUsingDatabase(VQ7Database_application*) override { calls.push_back("timer process uses the database"); }
  void StopUsingDatabase() override { calls.push_back("timer process leaves the database"); }
};

class DatabaseDidOpen : public ::testing::Test {
 protected:
  // GetQ7OpenDatabaseServices returns the installed double during each test. TearDown installs
  // null again so that later code falls back to the program's own services rather than to this
  // fixture's member once it is gone.
  void SetUp() override { SetQ7OpenDatabaseServices(&fServices); }
  void TearDown() override { SetQ7OpenDatabaseServices(nullptr); }
  // A database object as the open sequence makes it (nothing opened: only what it is matters here).
  VRefPtr<VQ7Database_application_impl> Database(bool remote) {
    // The third constructor argument is remote. The remote case relies on it to make
    // _DatabaseDidOpen_InitBackup skip the scheduler.
    auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
    return VRefPtr<VQ7Database_application_impl>::Adopt(new VQ7Database_application_impl(parameters.Get(), false, remote));
  }
  // Computes the expected line from the current locale the same way
  // _DatabaseDidOpen_InitComponents does, so the cases hold whatever date order the machine uses.
  std::string DateOrderCall() const {
    return IsDayBeforeMonthDateOrder(kelp::VIntlMgr::GetCurrent()->GetDateOrder()) ? "SQL date order day first"
                                                                                  : "SQL date order month first";
  }

  RecordingServices fServices;
};

TEST_F(DatabaseDidOpen, StepsInOrderThenTheSignal) {
  struct Case {
    const char* what;
    bool autostart, webStarts, remote;
    kelp::VError sql;
    std::vector<std::string> expected;  // "<date order>" stands for the call the locale gives
  };
  // The tail that _DatabaseDidOpen_Init_Others records, followed by the signal that
  // TellDatabaseDidOpen triggers after every step. DoFavoriteUpdate does not go through the
  // services and leaves no entry.
  const std::vector<std::string> others = {"monitor authorization", "last operations forgotten",
                                           "help menu of the database", "PHP ini cleared",
                                           "timer process uses the database", "did-open signal"};
  auto with = [&others](std::vector<std::string> first) {
    first.insert(first.end(), others.begin(), others.end());
    return first;
  };
  // Each case changes one input from the first. A failing web server still lets backup and SQL
  // run. A refused SQL start drops only the date-order line, because
  // _DatabaseDidOpen_InitComponents returns before it. Every case still returns 0, since
  // TellDatabaseDidOpen returns only the result of _DatabaseDidOpen_Init_Others.
  const std::vector<Case> cases = {
      {"everything starts", true, true, false, kelp::VE_OK,
       with({"web server started", "backup scheduler started", "SQL processing started", "<date order>"})},
      {"the web server fails", true, false, false, kelp::VE_OK,
       with({"web server failed", "backup scheduler started", "SQL processing started", "<date order>"})},
      {"no automatic web server", false, true, false, kelp::VE_OK,
       with({"backup scheduler started", "SQL processing started", "<date order>"})},
      {"a remote database has no backup here", true, true, true, kelp::VE_OK,
       with({"web server started", "SQL processing started", "<date order>"})},
      {"the SQL side refuses: no date order", true, true, false, kelp::MakeVError(kelp::kCOMPONENT_KELP, 4),
       with({"web server started", "backup scheduler started", "SQL processing started"})},
  };
  VQ7Application application;
  // Connected once for every case and disconnected at the end of the test, so the lambda that
  // captures this cannot fire after the fixture is gone.
  application.GetDatabaseDidOpenSignal().Connect(this, [this] { fServices.calls.push_back("did-open signal"); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the listed flags change from case to case; hasScheduler and hasSQLServer stay true
    // through the loop.
    fServices.calls.clear();
    fServices.autostart = c.autostart;
    fServices.webStarts = c.webStarts;
    fServices.sqlAnswer = c.sql;
    auto database = Database(c.remote);
    EXPECT_EQ(application.TellDatabaseDidOpen(database.Get()), 0);
    std::vector<std::string> expected = c.expected;
    // Replaces the placeholder with the locale's actual line.
    for (std::string& call : expected)
      if (call == "<date order>") call = DateOrderCall();
    EXPECT_EQ(fServices.calls, expected);
  }
  // Without the SQL server component there is no one to tell the date order.
  fServices.calls.clear();
  // The last case left an error. With an error, the date order would be skipped anyway, and this
  // check would pass without the missing SQL component being the reason.
  fServices.sqlAnswer = kelp::VE_OK;
  fServices.hasSQLServer = false;
  application.TellDatabaseDidOpen(Database(false).Get());
  // Counts the line rather than comparing the whole list, since only the missing date-order call
  // matters here.
  EXPECT_EQ(std::count(fServices.calls.begin(), fServices.calls.end(), DateOrderCall()), 0);
  application.GetDatabaseDidOpenSignal().Disconnect(this);
}

TEST_F(DatabaseDidOpen, WillCloseUndoesTheStepsAfterTheMonitorDialogAndTheSignal) {
  VQ7Application application;
  application.GetDatabaseWillCloseSignal().Connect(this, [this] { fServices.calls.push_back("will-close signal"); });
  // Two dialogs mean two rounds of the current task's message loop between closes before the
  // signal.
  fServices.monitorDialogs = 2;
  auto database = Database(false);
  // The result is that of _DatabaseWillClose_DeInit_Others, which is 0 whatever the SQL stops
  // answer.
  EXPECT_EQ(application.TellDatabaseWillClose(database.Get()), 0);
  // Dialogs close before the signal, FastCGI ends before SQL processing stops, and processing
  // stops before the TCP sessions and the server.
  EXPECT_EQ(fServices.calls, (std::vector<std::string>{
                                 "monitor dialog closed", "monitor dialog closed", "will-close signal", "FastCGI ended",
                                 "SQL processing stopped", "TCP sessions stopped", "SQL server stopped",
                                 "last operations forgotten", "help menu without database",
                                 "timer process leaves the database"}));
  // Without the SQL server component, no server is stopped.
  fServices.calls.clear();
  fServices.hasSQLServer = false;
  // The same database is closed again. The will-close steps do not require an earlier open here.
  application.TellDatabaseWillClose(database.Get());
  EXPECT_EQ(std::count(fServices.calls.begin(), fServices.calls.end(), "SQL server stopped"), 0);
  application.GetDatabaseWillCloseSignal().Disconnect(this);
}

// 6 and -1 are not among the three codes that IsDayBeforeMonthDateOrder lists, so they must give
// false.
TEST(DateOrder, DayBeforeMonthForTheOrdersThatPutItFirst) {
  const std::vector<std::pair<int32_t, bool>> cases = {
      {kelp::DO_MONTH_DAY_YEAR, false}, {kelp::DO_DAY_MONTH_YEAR, true}, {kelp::DO_YEAR_MONTH_DAY, false},
      {kelp::DO_MONTH_YEAR_DAY, false}, {kelp::DO_DAY_YEAR_MONTH, true}, {kelp::DO_YEAR_DAY_MONTH, true},
      {6, false},                       {-1, false}};
  // Streaming order names the failing code in the message.
  for (auto [order, dayFirst] : cases) EXPECT_EQ(IsDayBeforeMonthDateOrder(order), dayFirst) << order;
}

}  // namespace
