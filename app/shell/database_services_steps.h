// IQ7OpenDatabaseServices: what the application's did-open and will-close steps ask of the services
// that follow the application database (web server, backup scheduler, SQL processing and server,
// activity monitor, maintenance tools, help menu, PHP interpreters, timer process). The program's own
// answers reach the subsystems; tests install a double (SetQ7OpenDatabaseServices) to see the steps
// and to make a start fail.
#pragma once

#include <cstdint>

#include "platform/basalt/verror.h"

class CStrataBase;
class VQ7Database_application;

class IQ7OpenDatabaseServices {
 public:
  virtual ~IQ7OpenDatabaseServices() = default;

  // ----- Web server
  // Whether the web settings start the web server with the database.
  virtual bool GetIsServerAutostart() = 0;
  // Starts it as the automatic start does; false when it could not (the server tells why).
  virtual bool StartWebServer() = 0;
  // ----- Backup
  virtual bool HasBackupScheduler() = 0;
  virtual void StartBackupScheduler() = 0;
  // ----- SQL
  virtual kelp::VError StartSQLProcessing(CStrataBase* base) = 0;
  virtual kelp::VError StopSQLProcessing() = 0;
  virtual bool HasSQLServerComponent() = 0;
  // Tells the SQL server component whether dates put the day before the month.
  virtual void SetSQLDateOrder(bool dayBeforeMonth) = 0;
  virtual kelp::VError StopSQLServer() = 0;
  virtual void StopTCPSessionManager() = 0;
  // ----- Activity monitor
  // Closes the monitor dialog when one is open; false when there was none.
  virtual bool CloseMonitorDialog() = 0;
  virtual void UpdateMonitorAuthorization() = 0;
  virtual bool MonitorDialogCanBeOpened(VQ7Database_application* database) = 0;
  // ----- Maintenance, help, PHP, timer process
  virtual void ResetLastOperationInfos() = 0;
  // Gives the help menu its database (null: none) and sets the menu up again.
  virtual void SetupHelpMenu(VQ7Database_application* database) = 0;
  virtual void ClearPHPiniFileUpdated() = 0;
  virtual void QuitFastCGI() = 0;
  virtual void StartUsingDatabase(VQ7Database_application* database) = 0;
  virtual void StopUsingDatabase() = 0;
};

// The services the steps use: the installed ones, else the program's own.
IQ7OpenDatabaseServices& GetQ7OpenDatabaseServices();
// Installs services (not owned; null: the program's own again).
void SetQ7OpenDatabaseServices(IQ7OpenDatabaseServices* services);
// The database the help menu shows the help of (null when none).
VQ7Database_application* GetHelpMenuDatabase();
// Whether a date order code (kelp::DateOrder) puts the day before the month: day month year, day
// year month, year day month.
bool IsDayBeforeMonthDateOrder(int32_t order);
