// The application's steps once the application database has opened (web server, backup scheduler, SQL
// processing, the monitor, maintenance, help menu and timer process duties) and before it closes (the
// same undone), and the program's own answers of the services they reach.
#include <atomic>
#include <cstdio>

#include "app/shell/application.h"
#include "app/shell/application_services.h"
#include "app/shell/database_services_steps.h"
#include "app/q7_database_application.h"
#include "components/sqls/sql_server.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vtask.h"
#include "process/component_bridge_sql.h"
#include "process/controller_task.h"
#include "server/monitor.h"
#include "tools/backup/backup_scheduler.h"
#include "tools/maintenance/compact_tools.h"
#include "tools/maintenance/data_tools.h"
#include "web/php/vcall_script_php.h"
#include "web/web_server.h"
#include "web/web_settings.h"

namespace {

constexpr uint32_t kOpenMonitorCommand = 0x4F704D6F;  // 'OpMo'

std::atomic<VQ7Database_application*> sHelpMenuDatabase{nullptr};

// The program's own services.
class VProgramOpenDatabaseServices final : public IQ7OpenDatabaseServices {
 public:
  bool GetIsServerAutostart() override { return VWebSettings::Get().GetIsServerAutostart(); }
  // The web server says on standard error why it could not start.
  bool StartWebServer() override { return ::StartWebServer(true); }
  bool HasBackupScheduler() override { return gBackupScheduler != nullptr; }
  void StartBackupScheduler() override {
    if (gBackupScheduler) gBackupScheduler->StartScheduler();
  }
  kelp::VError StartSQLProcessing(CStrataBase* base) override {
    VComponentBridgeSQL* bridge = VComponentBridgeSQL::Get();
    return bridge ? bridge->StartProcessing(base) : kelp::VE_OK;
  }
  kelp::VError StopSQLProcessing() override {
    if (VComponentBridgeSQL* bridge = VComponentBridgeSQL::Get()) bridge->StopProcessing();
    return kelp::VE_OK;
  }
  bool HasSQLServerComponent() override { return GetSQLServerComponent() != nullptr; }
  // The SQL server component has no date-order operation: it reads dates in its own fixed form.
  void SetSQLDateOrder(bool) override {}
  kelp::VError StopSQLServer() override {
    CSQLServer* server = GetSQLServerComponent();
    return server ? server->StopSQLServer() : kelp::VE_OK;
  }
  void StopTCPSessionManager() override { kelp::VTCPSessionManager::Get()->Stop(); }
  // No monitor dialog is shown without a display.
  bool CloseMonitorDialog() override { return false; }
  void UpdateMonitorAuthorization() override {
    if (VQ7Monitor* monitor = VQ7Monitor::Get()) monitor->ForceUpdateIsCurrentUserAuthorized(nullptr);
  }
  bool MonitorDialogCanBeOpened(VQ7Database_application* database) override {
    return VQ7Monitor::MonitorDialogCanBeOpened(database);
  }
  void ResetLastOperationInfos() override {
    VerifyDataTools::ResetLastOperationInfos();
    CompactDataTools::ResetLastOperationInfos();
  }
  // The help menu holds the application's items only: there is no help of a database to add yet.
  void SetupHelpMenu(VQ7Database_application* database) override { sHelpMenuDatabase.store(database); }
  void ClearPHPiniFileUpdated() override { VCallScriptPHP::ResetPHPiniFileUpdated(); }
  void QuitFastCGI() override { VCallScriptPHP::QuitQ7HandledFastCGI(true, true); }
  void StartUsingDatabase(VQ7Database_application* database) override {
    if (VQ7ControllerTask* controller = VQ7ControllerTask::Get()) controller->StartUsingDatabase(database);
  }
  void StopUsingDatabase() override {
    if (VQ7ControllerTask* controller = VQ7ControllerTask::Get()) controller->StopUsingDatabase();
  }
};

VProgramOpenDatabaseServices sProgramServices;
std::atomic<IQ7OpenDatabaseServices*> sInstalledServices{nullptr};

}  // namespace

IQ7OpenDatabaseServices& GetQ7OpenDatabaseServices() {
  IQ7OpenDatabaseServices* installed = sInstalledServices.load();
  return installed ? *installed : sProgramServices;
}

void SetQ7OpenDatabaseServices(IQ7OpenDatabaseServices* services) { sInstalledServices.store(services); }

VQ7Database_application* GetHelpMenuDatabase() { return sHelpMenuDatabase.load(); }

bool IsDayBeforeMonthDateOrder(int32_t order) {
  return order == kelp::DO_DAY_MONTH_YEAR || order == kelp::DO_DAY_YEAR_MONTH || order == kelp::DO_YEAR_DAY_MONTH;
}

// ---------------------------------------------------------------------------------------------
// Did open

int32_t VQ7Application::TellDatabaseDidOpen(VQ7Database_application* database) {
  NotifyQ7StartupStep("database-did-open");
  // Each step stands alone: one that fails leaves the others to run, and the database stays open.
  _DatabaseDidOpen_InitWebServer(database);
  _DatabaseDidOpen_InitBackup(database);
  _DatabaseDidOpen_InitComponents(database);
  int32_t result = _DatabaseDidOpen_Init_Others(database);
  fDatabaseDidOpenSignal.Trigger();
  return result;
}

int32_t VQ7Application::_DatabaseDidOpen_InitWebServer(VQ7Database_application*) {
  IQ7OpenDatabaseServices& services = GetQ7OpenDatabaseServices();
  if (services.GetIsServerAutostart()) services.StartWebServer();
  return 0;
}

int32_t VQ7Application::_DatabaseDidOpen_InitBackup(VQ7Database_application* database) {
  IQ7OpenDatabaseServices& services = GetQ7OpenDatabaseServices();
  if (database && !database->IsRemote() && services.HasBackupScheduler()) services.StartBackupScheduler();
  return 0;
}

int32_t VQ7Application::_DatabaseDidOpen_InitComponents(VQ7Database_application* database) {
  IQ7OpenDatabaseServices& services = GetQ7OpenDatabaseServices();
  kelp::VError error = services.StartSQLProcessing(database ? database->GetStrataBase() : nullptr);
  if (error != kelp::VE_OK) {
    const kelp::OsType component = kelp::ComponentOfError(error);
    std::fprintf(stderr, "Q7: the SQL side cannot serve the database (error %d of component '%c%c%c%c'); the database stays open\n",
                 int32_t(error & 0xFFFFFFFF), char(component >> 24), char(component >> 16), char(component >> 8),
                 char(component));
    return int32_t(error);
  }
  if (services.HasSQLServerComponent())
    services.SetSQLDateOrder(IsDayBeforeMonthDateOrder(kelp::VIntlMgr::GetCurrent()->GetDateOrder()));
  return 0;
}

int32_t VQ7Application::_DatabaseDidOpen_Init_Others(VQ7Database_application* database) {
  IQ7OpenDatabaseServices& services = GetQ7OpenDatabaseServices();
  services.UpdateMonitorAuthorization();
  services.ResetLastOperationInfos();
  DoFavoriteUpdate(database ? database->GetStartupParameters() : nullptr);
  services.SetupHelpMenu(database);
  bool changed = false;
  SetQ7CommandEnable(kOpenMonitorCommand, services.MonitorDialogCanBeOpened(database), changed);
  services.ClearPHPiniFileUpdated();
  services.StartUsingDatabase(database);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Will close

int32_t VQ7Application::TellDatabaseWillClose(VQ7Database_application* database) {
  NotifyQ7StartupStep("database-will-close");
  IQ7OpenDatabaseServices& services = GetQ7OpenDatabaseServices();
  // The dialog's own process reacts to the close between two rounds.
  while (services.CloseMonitorDialog()) kelp::VTask::GetCurrent()->ExecuteMessagesWithTimeout(100, true);
  fDatabaseWillCloseSignal.Trigger();
  services.QuitFastCGI();
  _DatabaseWillClose_DeInitComponents(database);
  return _DatabaseWillClose_DeInit_Others(database);
}

int32_t VQ7Application::_DatabaseWillClose_DeInitComponents(VQ7Database_application*) {
  IQ7OpenDatabaseServices& services = GetQ7OpenDatabaseServices();
  // Calls the SQL side queued for this database are answered before it goes.
  kelp::VError result = services.StopSQLProcessing();
  services.StopTCPSessionManager();
  if (services.HasSQLServerComponent()) result = services.StopSQLServer();
  return int32_t(result);
}

int32_t VQ7Application::_DatabaseWillClose_DeInit_Others(VQ7Database_application*) {
  // No font or colour panel exists without a display.
  IQ7OpenDatabaseServices& services = GetQ7OpenDatabaseServices();
  services.ResetLastOperationInfos();
  services.SetupHelpMenu(nullptr);
  services.StopUsingDatabase();
  return 0;
}
