// VQ7MonitorLocalDelegate: what the activity monitor's administration actions do when the monitored
// database is this program's own: start and stop its web server, SOAP and SQL services, empty the web
// cache, verify and compact its data in processes of their own, ask for a backup, and pause, resume
// and abort processes. It also keeps the mark of the one exclusive action (verification,
// compaction, backup, restart) that runs, which the monitor reads before it starts another.
//
// This program runs no client/server service yet: publishing, the request log, restarting the
// server, a compaction asked on this machine (which first empties the server) and the actions on
// the server's users find no server and do nothing.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"
#include "server/monitor.h"

class GenericDataTools;
class VQ7TaskConcrete;

class VQ7MonitorLocalDelegate : public IQ7MonitorDelegate {
 public:
  explicit VQ7MonitorLocalDelegate(VQ7Monitor* monitor);

  void SetMonitor(VQ7Monitor* monitor) override;
  void StartStopPublishQ7Server(bool, VValueController_ProgressIndicator*, kelp::VTask*) override;
  void StartSQLServer(bool, VValueController_ProgressIndicator*, kelp::VTask*) override;
  void StartStopHTTPServer(bool, VValueController_ProgressIndicator*, kelp::VTask*) override;
  void AcceptRejectWebRequests(bool, VValueController_ProgressIndicator*, kelp::VTask*) override {}
  void AcceptRejectSOAPRequests(bool, VValueController_ProgressIndicator*, kelp::VTask*) override;
  void ClearWebCache(bool, VValueController_ProgressIndicator*, kelp::VTask*) override;
  void VerifyRecordsAndIndexes(kelp::VTask* monitorTask) override;
  void VerifyApplication(kelp::VTask* monitorTask) override;
  void OpenVerifyLog(bool, VValueController_ProgressIndicator*, kelp::VTask*, kelp::VFile** outFile) override;
  void CompactData(kelp::VTask* task, kelp::VValueBag& bag) override;
  void OpenCompactLog(bool, VValueController_ProgressIndicator*, kelp::VTask*, kelp::VFile** outFile) override;
  void RestartDatabase(VQ7Server* server, kelp::VValueBag& bag) override;
  void LaunchBackup(bool, VValueController_ProgressIndicator*, kelp::VTask*) override;
  void StartStopRequestLog(bool, VValueController_ProgressIndicator*, kelp::VTask*) override {}
  void FetchRequestLogs(bool, VValueController_ProgressIndicator*, kelp::VTask*) override {}
  void UserSendMessage(VQ7Server* server, kelp::VValueBag& bag) override;
  void UserDisconnect(VQ7Server* server, kelp::VValueBag& bag) override;
  void KillProcesses(VQ7Server* server, kelp::VValueBag& bag) override;
  void PauseProcesses(VQ7Server* server, kelp::VValueBag& bag) override;
  void RunProcesses(VQ7Server* server, kelp::VValueBag& bag) override;
  void DebugProcesses(VQ7Server* server, kelp::VValueBag& bag) override;
  bool IsLocalDelegate() override { return true; }
  bool IsRemoteDelegate() override { return false; }
  bool GetSimpleMultiTaskBlocker(int* outKind) override;

  // The backup scheduler's signals: a backup holds the exclusive mark while it runs.
  void Backup_WillStartMessage();
  void Backup_DidEndMessage();
  // A verification or compaction process ended (on the task that asked for it when it still runs):
  // a compaction asked by a remote administrator is announced to that user; the mark is cleared and
  // the tool deleted.
  void VerifyOrCompactTask_EndMessage(GenericDataTools* tool, kelp::VValueBag* bag);

  // The entries of the processes it starts.
  static void VerifyRecordsAndIndexesTask(VQ7TaskConcrete* process, kelp::IRefCountable* parameters);
  static void VerifyOrCompactApplicationTask(VQ7TaskConcrete* process, kelp::IRefCountable* parameters);

  // Compacts the open data file into a new dated folder beside it (the data file's name with "_"
  // in front), in a process of its own; true when the process started.
  bool _CompactData(kelp::VTask* task, kelp::VValueBag& bag);
  // The folder's name: folderName, a space and start as "YYYY-MM-DD hh-mm-ss" in local time.
  static kelp::VString MakeCompactFolderName(const kelp::VString& folderName, const kelp::VTime& start);

  // The identifiers of an action's "IDs" (split at each single space; pieces that are no number
  // are passed over).
  static std::vector<int32_t> SplitIDs(const kelp::VValueBag& bag);

 protected:
  ~VQ7MonitorLocalDelegate() override;

 private:
  bool _StartExclusive(int32_t kind);
  void _ClearBusy();
  void _StartVerification(kelp::VTask* task, bool application);
  // Starts a process running entry on tool (which it then owns), to end with a message to task.
  bool _StartToolProcess(kelp::VTask* task, GenericDataTools* tool, kelp::VValueBag* bag, const char* nameKey,
                         const char* nameFallback, bool application);
  void _ConnectBackup();
  void _DisconnectBackup();

  std::mutex fLock;  // guards busy and the blocking kind
  bool fBusy = false;
  int32_t fBlockingKind = 0;
  VQ7Monitor* fMonitor = nullptr;  // retained
  bool fBackupConnected = false;
};

// Starts the SQL server of the database's SQL component when it is stopped, stops it otherwise.
void ToggleQ7SQLServer(VQ7Database* database);

// Installs the local delegate as the one the monitor makes for a local database.
void InstallQ7MonitorLocalDelegate(VQ7Monitor::ApplicationHooks& hooks);
