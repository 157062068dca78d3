// The web processes' host: the language processes of kind -3 that web sessions and pooled web
// processes run in, and the web settings the session manager reads.
#include "data/web_session_manager.h"
#include "language/runtime/database_language.h"
#include "language/runtime/error_dialog.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vtask.h"
#include "process/q7_task.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"
#include "structure/q7_database.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"
#include "web/action_calls.h"
#include "web/web_messages.h"
#include "web/web_server.h"
#include "web/web_settings.h"

namespace {

// What a web process's language process starts with: the web process, kept alive until its body
// returned.
class VQ7WebProcess_TaskParameters : public kelp::IRefCountable {
 public:
  // The VRefPtr member holds a reference to the process for as long as these parameters live, so
  // the process cannot go away between StartProcess and the start of WebProcessEntry.
  explicit VQ7WebProcess_TaskParameters(VQ7WebProcess* process) : fProcess(process) {}
  VQ7WebProcess* GetProcess() const { return fProcess.Get(); }

 protected:
  ~VQ7WebProcess_TaskParameters() override = default;

 private:
  kelp::VRefPtr<VQ7WebProcess> fProcess;
};

// Entry routine handed to NewQ7Task. Its argument is the parameters object made in StartProcess,
// which is what makes the downcast hold. With no parameters or no process it returns at once, and
// the language process ends without running any web work.
void WebProcessEntry(VQ7TaskConcrete* process, kelp::IRefCountable* argument) {
  auto* parameters = static_cast<VQ7WebProcess_TaskParameters*>(argument);
  if (parameters && parameters->GetProcess()) parameters->GetProcess()->DoRun(process, process->GetTask());
}

// StartProcess and EnsureLoginToken both reach the security manager through this function. It
// answers null while no application database is open, and those callers then go on with a null
// token.
VSecurityManager* SecurityManager() {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  return database ? database->GetSecurityManager() : nullptr;
}

class VWebProcessHost final : public IWebProcessHost {
 public:
  // Builds a new snapshot from the global web settings on each call, so the session manager sees
  // settings changed after the server started. remoteDatabase is false when no application
  // database is open.
  VWebSessionSettings GetSettings() override {
    VWebSettings& web = VWebSettings::Get();
    VWebSessionSettings settings;
    settings.automaticSessions = web.GetUseAutomaticSessions();
    settings.cookieName = web.GetSessionCookieName();
    settings.cookieDomain = web.GetSessionCookieDomainName();
    settings.cookiePath = web.GetSessionCookiePath();
    settings.sessionTimeout = web.GetSessionTimeout();
    settings.processTimeout = web.GetWebProcessTimeout();
    settings.maxSessions = web.GetMaxSessions();
    settings.maxProcesses = web.GetMaxWebProcessesCount();
    settings.reuseInRemote = web.GetReuseProcessesInRemote();
    settings.ipValidation = web.GetEnableIPAddressValidation();
    settings.preemptive = web.GetUsePreemptiveQ7Processes();
    VQ7Database* database = VQ7Database::GetApplicationDatabase();
    settings.remoteDatabase = database && database->IsHostDatabaseRemote();
    return settings;
  }

  // Answers the new language process number. It answers 0 when there is no application database or
  // when NewQ7Task gives a number below 1, so 0 is the only failure value a caller has to test.
  int32_t StartProcess(VQ7WebProcess* process, bool preemptive) override {
    VQ7Database* database = VQ7Database::GetApplicationDatabase();
    if (!database) return 0;
    // Every web process gets a base context and language contexts; kPreemptive is added only when
    // the caller asks for it.
    uint32_t flags = VTaskStartupOptions::kBaseContextFlag | VTaskStartupOptions::kBaseContext |
                     VTaskStartupOptions::kLanguageContexts;
    if (preemptive) flags |= VTaskStartupOptions::kPreemptive;
    auto options = kelp::VRefPtr<VTaskStartupOptions>::Adopt(
        new VTaskStartupOptions(flags, database, process->GetContextUUID(), process->GetConnectionUUID()));
    VSecurityManager* security = SecurityManager();
    // Adopt takes over the reference that RetainTokenForWebUser answers. Without a security
    // manager the process is started with a null token.
    auto token = kelp::VRefPtr<VSecurityToken>::Adopt(security ? security->RetainTokenForWebUser() : nullptr);
    auto parameters = kelp::VRefPtr<VQ7WebProcess_TaskParameters>::Adopt(new VQ7WebProcess_TaskParameters(process));
    uint32_t unique = 0;
    int32_t number = NewQ7Task(WebProcessEntry, 0, process->GetName(), kTaskKindWeb, options.Get(), token.Get(),
                               parameters.Get(), &unique);
    // A zero or negative process number is folded into 0.
    return number < 1 ? 0 : number;
  }

  bool IsWebServerRunning() override { return WebServerInfos::IsWebServerRunning(); }

  // Gives a web process the web user's token only when it has none yet. A process that is not a
  // VQ7Task is left untouched.
  void EnsureLoginToken(VLanguageProcess* process) override {
    auto* task = dynamic_cast<VQ7Task*>(process);
    if (!task) return;
    // GetLoginToken answers a new reference.
    if (kelp::VRefPtr<VSecurityToken>::Adopt(task->GetLoginToken())) return;
    VSecurityManager* security = SecurityManager();
    auto token = kelp::VRefPtr<VSecurityToken>::Adopt(security ? security->RetainTokenForWebUser() : nullptr);
    if (token) task->SetLoginToken(token.Get());
  }

  // Runs On Web Session Suspend in the process's own language context, and only when the database
  // defines that method. The context is reset afterwards, so nothing left over from the suspend
  // call carries into the next use of the process.
  void CallSessionSuspend(VLanguageProcess* process) override {
    VQ7Database* database = VQ7Database::GetApplicationDatabase();
    VDBLanguageContext* context = process ? process->GetProcessLanguageContext() : nullptr;
    if (!database || !context || !database->IsDatabaseMethodDefined(kDBMethod_OnWebSessionSuspend)) return;
    ExecuteDatabaseMethod(database, context, kDBMethod_OnWebSessionSuspend, 0, nullptr);
    context->Reset();
  }

  void SetTaskType(VLanguageProcess* process, int32_t kind) override {
    if (auto* task = dynamic_cast<VQ7Task*>(process)) task->SetKind(kind);
  }

  // Answers a retained VTask that the caller must release. It answers null when the number names
  // no process, when the process has no task, or when the task is dead. The VRefPtr gives back the
  // manager's VQ7Task reference on return, while the extra Retain keeps the VTask.
  kelp::VTask* RetainTaskUsingPID(int32_t number) override {
    auto process = kelp::VRefPtr<VQ7Task>::Adopt(VQ7TaskManager::Get()->GetTask(number));
    kelp::VTask* task = process ? process->GetTask() : nullptr;
    if (!task || task->IsDead()) return nullptr;
    task->Retain();
    return task;
  }

  void AwakeTask(int32_t number) override { VQ7TaskManager::Get()->AwakeTask(number); }
};

}  // namespace

// The static creates the host once. The two calls after it run on every call and set the same host
// and the same answerer again, which is why calling this function more than once does no harm.
void InstallWebProcessHost() {
  // Never destroyed: web processes may still ask for it while the program ends.
  static VWebProcessHost* host = new VWebProcessHost();
  VQ7WebSessionManager::SetHost(host);
  SetWebErrorAnswerer(&AnswerWebError);
}
