// The web sessions and the pooled web processes, their language processes and their messages.
#include "data/web_session_manager.h"

#include <algorithm>
#include <chrono>

#include "language/runtime/current_process.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vtask.h"
#include "platform/nuvo/vhttp_header.h"

const char16_t CONST_STRING_SESSION_ID[] = u"Q7SID";

namespace {

constexpr kelp::VError VE_KELP_CANNOT_CREATE_TASK = kelp::MakeVError(kelp::kCOMPONENT_KELP, 100);
constexpr kelp::VError VE_KELP_INVALID_PARAMETER = kelp::MakeVError(kelp::kCOMPONENT_KELP, 3);
// The shortest wait for a message's answer, whatever the process time-out.
std::atomic<int32_t> sMinimumAnswerWaitSeconds{300};
// The longest wait for a new web process to run.
constexpr int kStartWaitSeconds = 30;
// The process kinds of a lent and of an idle pooled process.
constexpr int32_t kKindWeb = -3;
constexpr int32_t kKindIdleWeb = -32;

// The host given by SetHost. While it is null, InitTask fails, CurrentSettings gives default
// settings and AskAbortSession answers false.
IWebProcessHost* sHost = nullptr;

// Session identifiers and addresses compare without case on ASCII letters, so an identifier sent
// back in other letter case still finds its session.
bool EqualIgnoringASCIICase(const kelp::VString& a, const kelp::VString& b) {
  return kelp::EqualASCIINoCase(a.View(), b.View());
}

bool ContainsIgnoringASCIICase(const std::string& text, const std::string& part) {
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
  };
  return lower(text).find(lower(part)) != std::string::npos;
}

// Default-constructed settings when no host is set.
VWebSessionSettings CurrentSettings() { return sHost ? sHost->GetSettings() : VWebSessionSettings(); }

}  // namespace

// ------------------------------------------------------------------------------------------------
// Messages

VWebMessage::VWebMessage(IHTTPResponse* response) : fResponse(response) {}

// Builds a second response on the same request and project and copies the current answer into it,
// so the process writes into fWorking while fResponse stays as it was until TakeAnswer. Without a
// response or request nothing is prepared, fWorking stays null and TakeAnswer then copies nothing.
void VWebMessage::PrepareAnswer() {
  if (!fResponse || !fResponse->GetRequest()) return;
  fWorking = kelp::VRefPtr<IHTTPResponse>::Adopt(new IHTTPResponse(fResponse->GetRequest(), fResponse->GetProject()));
  fWorking->CopyAnswerFrom(*fResponse);
}

VWebMessage::~VWebMessage() = default;

// Copies back only when the message was executed: a message that timed out or failed leaves the
// caller's response exactly as it was before the send.
void VWebMessage::TakeAnswer() {
  if (fResponse && fWorking && IsExecuted()) fResponse->CopyAnswerFrom(*fWorking);
}

// ------------------------------------------------------------------------------------------------
// Web processes

kelp::VString VQ7WebProcess::sDefaultTaskName;

// Sets the name only while it is empty, so a later call keeps whatever name is already there.
void VQ7WebProcess::InitDefaultProcessName() {
  if (sDefaultTaskName.IsEmpty()) sDefaultTaskName = kelp::VString("Web Process");
}

// For a messaging task that already exists: the task gets a reference of this object, released by
// the destructor, and the session identifier is a new random UUID string.
VQ7WebProcess::VQ7WebProcess(kelp::VTask* messagingTask, VLanguageProcess* process)
    : fTask(messagingTask), fProcess(process) {
  if (fTask) fTask->Retain();
  fName = sDefaultTaskName;
  kelp::VUUID id;
  id.Regenerate();
  id.GetString(fSessionID);
}

// For a process that InitTask will start later; a null sessionID is replaced by a new one, a given
// one is kept as it is.
VQ7WebProcess::VQ7WebProcess(const kelp::VString& name, int32_t timeout, const kelp::VUUID& sessionID,
                             const kelp::VUUID& contextID, const kelp::VUUID& connectionID, bool cooperative)
    : fName(name), fTimeout(timeout), fContextUUID(contextID), fConnectionUUID(connectionID),
      fCooperative(cooperative) {
  InitDefaultProcessName();
  if (fName.IsEmpty()) fName = sDefaultTaskName;
  // The identifier is the session's secret in its cookie: 128 bits of the kernel's random source.
  kelp::VUUID id = sessionID;
  if (id.IsNull()) id.Regenerate();
  id.GetString(fSessionID);
}

// Kills only a task that InitTask started, that is still alive and that is not the task running
// this destructor, then drops the reference.
VQ7WebProcess::~VQ7WebProcess() {
  if (fTask) {
    // An object that still refers to a running task asks it to end.
    if (fStartedHere && !fTask->IsDead() && fTask != kelp::VTask::GetCurrent()) fTask->Kill();
    fTask->Release();
  }
}

// Ticks at 60 per second, from a steady clock: 2500 ms gives 2500 * 60 / 1000 = 150 ticks. Every
// expiry and deadline field is in these ticks.
int64_t VQ7WebProcess::NowTicks() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() * 60 / 1000;
}

// Starts the language process through the host, preemptive only when the settings ask for it and
// the process is not cooperative, then waits until DoRun signals fStarted from the new process.
kelp::VError VQ7WebProcess::InitTask() {
  if (!sHost) return kelp::_ThrowError(VE_KELP_CANNOT_CREATE_TASK);
  fStarted = kelp::VRefPtr<kelp::VSyncEvent>::Adopt(new kelp::VSyncEvent());
  VWebSessionSettings settings = sHost->GetSettings();
  fStartedHere = true;
  // A number below 1 means the host could not start the process.
  int32_t number = sHost->StartProcess(this, settings.preemptive && !fCooperative);
  if (number < 1) return kelp::_ThrowError(VE_KELP_CANNOT_CREATE_TASK);
  // A process whose start failed never signals, nor does one that never gets to run (a cooperative
  // process while no scheduler runs): the wait watches the process and is bounded.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartWaitSeconds);
  // Polls every 100 ms. Each round looks the process up by number: while it exists and the 30 s
  // have not passed the wait goes on; a vanished process, or one still waiting after 30 s, is
  // killed if found and the start fails.
  while (fStarted->Wait(100) != kelp::EWaitResult::kDone) {
    kelp::VRefPtr<kelp::VTask> task = kelp::VRefPtr<kelp::VTask>::Adopt(sHost->RetainTaskUsingPID(number));
    bool late = std::chrono::steady_clock::now() > deadline;
    if (task && !late) continue;
    if (task) task->Kill();
    return kelp::_ThrowError(VE_KELP_CANNOT_CREATE_TASK);
  }
  return kelp::VE_OK;
}

// Runs on the process's own task: records the task, swapping the reference under fLock, the
// process and its number, gives the language context the session identifier, wakes InitTask, then
// handles messages in 500 ms slices until the process ends or expires.
void VQ7WebProcess::DoRun(VLanguageProcess* process, kelp::VTask* task) {
  {
    std::lock_guard hold(fLock);
    if (fTask != task) {
      if (fTask) fTask->Release();
      fTask = task;
      if (fTask) fTask->Retain();
    }
  }
  // Atomic because SetTaskType, GetProcessNumber and the exit hooks read these from other threads.
  fProcess.store(process);
  fProcessNumber.store(process ? process->GetProcessNumber() : 0);
  if (process && process->GetProcessLanguageContext())
    process->GetProcessLanguageContext()->SetWebSessionID(fSessionID);
  // Signalled only after the fields above are set, so InitTask's caller finds the task and process
  // in place.
  if (fStarted) fStarted->Signal();

  bool ranOnce = false;
  while (task && !task->IsDying()) {
    if (sHost && process) sHost->EnsureLoginToken(process);
    // True when at least one message ran; each message handled pushes the expiry back by the full
    // time-out.
    if (task->ExecuteMessagesWithTimeout(500, true)) {
      ranOnce = true;
      _ResetExpires();
    }
    // Before its first message a process only waits: it never expires, unless it is asked to end
    // (a purge, a close), which would otherwise leave it waiting for good.
    if (!ranOnce && !fExitAsked.load()) continue;
    // An end asked for has its own deadline, which a renewal racing with the request cannot push back.
    if (fExitAsked.load() && NowTicks() > fExitDeadline.load()) break;
    // A time-out of -1 never expires; only an end that was asked for stops such a process.
    if (fTimeout.load() == -1) continue;
    if (NowTicks() > fExpiry.load()) break;
  }
  // Removes the object from the manager; with fProcess null afterwards, SetTaskType and the exit
  // hooks do nothing for this object.
  DoCallOnExit(task);
  fProcess.store(nullptr);
}

// Expiry is now plus the time-out in seconds, as ticks: a time-out of 300 puts it 18000 ticks
// ahead. A negative time-out leaves the expiry as it was; 0 puts it at now, so the process expires
// right after use.
void VQ7WebProcess::_ResetExpires() {
  int32_t timeout = fTimeout.load();
  if (timeout >= 0) fExpiry.store(NowTicks() + int64_t(timeout) * 60);
}

// Static: the minimum applies to every process and session of the program at once.
void VQ7WebProcess::SetMinimumAnswerWait(int32_t seconds) { sMinimumAnswerWaitSeconds.store(seconds); }

// A negative number of seconds counts as 1. The deadline is stored before the flag, so DoRun never
// sees the flag without its deadline; the time-out is also replaced, so a process that never
// expired (-1) now gets an expiry.
void VQ7WebProcess::AskToExit(int32_t seconds) {
  fExitDeadline.store(NowTicks() + int64_t(seconds < 0 ? 1 : seconds) * 60);
  fExitAsked.store(true);
  fTimeout.store(seconds < 0 ? 1 : seconds);
  _ResetExpires();
}

bool VQ7WebProcess::IsExpired() const { return fTimeout.load() != -1 && NowTicks() > fExpiry.load(); }

// Whole seconds left, negative once past: 90 ticks left gives 1. A process that never expires
// answers 0.
int64_t VQ7WebProcess::GetSecondsToExpiry() const {
  if (fTimeout.load() == -1) return 0;
  return (fExpiry.load() - NowTicks()) / 60;
}

// Returns the task without adding a reference; DoRun may swap it, so the caller uses it at once or
// retains it itself.
kelp::VTask* VQ7WebProcess::GetMessagingTask() const {
  std::lock_guard hold(fLock);
  return fTask;
}

bool VQ7WebProcess::IsTaskAlive() const {
  std::lock_guard hold(fLock);
  return fTask && !fTask->IsDying() && !fTask->IsDead();
}

bool VQ7WebProcess::HasPendingMessages() const {
  std::lock_guard hold(fLock);
  return fTask && fTask->HasPendingMessages();
}

// Does nothing before DoRun has recorded the process or after it has ended.
void VQ7WebProcess::SetTaskType(int32_t kind) {
  VLanguageProcess* process = fProcess.load();
  if (sHost && process) sHost->SetTaskType(process, kind);
}

void VQ7WebProcess::SetConnectionUUID(const kelp::VUUID& id) {
  std::lock_guard hold(fLock);
  fConnectionUUID = id;
}

// The count rises before the wait for the in-use lock, so the purge and the pool already see the
// object as wanted while this caller waits its turn. Only one user at a time holds the lock, and
// each use restarts the expiry.
void VQ7WebProcess::BeginUse(bool raiseCount) {
  if (raiseCount) fUseCount.fetch_add(1);
  fInUseLock.lock();
  fInUse.store(true);
  _ResetExpires();
}

// Always lowers the count, so it pairs only with BeginUse(true); the connection identifier is
// cleared for the next user.
void VQ7WebProcess::EndUse() {
  SetConnectionUUID(kelp::VUUID());
  fInUse.store(false);
  fInUseLock.unlock();
  fUseCount.fetch_sub(1);
}

// Takes its own reference to the task under fLock so the task stays alive through the send even if
// DoRun swaps it. The wait is the larger of the time-out and the minimum: a time-out of 60 with
// the minimum 300 waits 300 s, that is 300000 ms; a time-out of -1 waits the minimum.
kelp::VError VQ7WebProcess::SendAndWait(VWebMessage* message) {
  if (!message) return kelp::_ThrowError(VE_KELP_INVALID_PARAMETER);
  kelp::VRefPtr<kelp::VTask> task;
  {
    std::lock_guard hold(fLock);
    task = kelp::VRefPtr<kelp::VTask>(fTask);
  }
  if (!task) return kelp::_ThrowError(MakeHTTPStatusError(500));
  if (task->IsDying() || task->IsDead()) return kelp::_ThrowError(MakeHTTPStatusError(500));
  int32_t seconds = std::max(fTimeout.load(), sMinimumAnswerWaitSeconds.load());
  // Prepared before the send, so the process fills its working copy and the caller's response
  // changes only through TakeAnswer.
  message->PrepareAnswer();
  kelp::VError sent = message->SendTo(task.Get(), kelp::sLONG(seconds) * 1000);
  if (sent == kelp::VE_OK) message->TakeAnswer();
  // A message still running after the wait (a method that never returns): its answer is dropped and
  // the process is asked to end, which aborts the method at its next line.
  if (sent == kelp::VE_TASK_WAIT_TIMED_OUT && !message->IsAbandoned()) {
    AskToExit(1);
    task->Kill();
  }
  kelp::VError error = message->GetError();
  // A send that failed without the message reporting an error of its own becomes an HTTP 503.
  if (sent != kelp::VE_OK && error == kelp::VE_OK) error = MakeHTTPStatusError(503);
  return error;
}

kelp::VError VQ7WebProcess::DoSendMessage(VWebMessage* message) { return SendAndWait(message); }

// The session-suspend hook runs only for a process bound to a context, with automatic sessions on
// and a task that is not being killed; removal then drops the manager's reference.
void VQ7WebProcess::DoCallOnExit(kelp::VTask* task) {
  VWebSessionSettings settings = CurrentSettings();
  VLanguageProcess* process = fProcess.load();
  if (task && !task->IsDying() && !fContextUUID.IsNull() && settings.automaticSessions && sHost && process)
    sHost->CallSessionSuspend(process);
  VQ7WebSessionManager::Get()->_RemoveProcess(this);
}

// ------------------------------------------------------------------------------------------------
// Sessions

VQ7WebSession::VQ7WebSession(int32_t sessionTimeout, int32_t processTimeout, const kelp::VString& address,
                             const kelp::VUUID& connectionID)
    : VQ7WebProcess(kelp::VString(), processTimeout, kelp::VUUID(), kelp::VUUID(), connectionID, false),
      fSessionTimeout(sessionTimeout), fAddress(address) {}

VQ7WebSession::~VQ7WebSession() = default;

// Counts each request after its send; ReleaseSession uses the count to recognise a session's first
// request. When the web server is no longer running the connection is closed after this answer.
kelp::VError VQ7WebSession::DoSendMessage(VWebMessage* message) {
  kelp::VError error = SendAndWait(message);
  fRequestCount.fetch_add(1);
  if (sHost && !sHost->IsWebServerRunning()) {
    kelp::VRefPtr<IHTTPResponse> response = GetResponse();
    if (response) response->SetForceCloseConnection(true);
  }
  return error;
}

// Besides the tick expiry, a session keeps a wall-clock expiration, now plus its session time-out,
// which the purge sorts by; a session time-out of 0 or less leaves the old value.
void VQ7WebSession::_ResetExpires() {
  VQ7WebProcess::_ResetExpires();
  if (fSessionTimeout > 0) {
    kelp::VTime expiration = kelp::VTime::Now();
    expiration.AddMilliseconds(int64_t(fSessionTimeout) * 1000);
    std::lock_guard hold(fLock);
    fExpiration = expiration;
  }
}

kelp::VTime VQ7WebSession::GetExpiration() const {
  std::lock_guard hold(fLock);
  return fExpiration;
}

void VQ7WebSession::SetResponse(IHTTPResponse* response) {
  std::lock_guard hold(fLock);
  fResponse = kelp::VRefPtr<IHTTPResponse>(response);
}

kelp::VRefPtr<IHTTPResponse> VQ7WebSession::GetResponse() const {
  std::lock_guard hold(fLock);
  return fResponse;
}

// Unlike a pooled process, a session skips the suspend hook when it is reusable or its time-out is
// 0, and leaves the sessions list, not the processes list.
void VQ7WebSession::DoCallOnExit(kelp::VTask* task) {
  VWebSessionSettings settings = CurrentSettings();
  VLanguageProcess* process = fProcess.load();
  if (task && !task->IsDying() && settings.automaticSessions && !fReusable && fTimeout.load() != 0 && sHost && process)
    sHost->CallSessionSuspend(process);
  VQ7WebSessionManager::Get()->_RemoveSession(this);
}

// ------------------------------------------------------------------------------------------------
// The manager

VQ7WebSessionManager* VQ7WebSessionManager::Get() {
  // A function-local static: made on the first call, kept until the program ends.
  static VQ7WebSessionManager manager;
  return &manager;
}

void VQ7WebSessionManager::SetHost(IWebProcessHost* host) { sHost = host; }
IWebProcessHost* VQ7WebSessionManager::GetHost() { return sHost; }

// Leftovers are closed before the flag is set; _CreateAndRetainSession makes nothing until it is
// set.
void VQ7WebSessionManager::Init() {
  _CloseAllSessions();
  VQ7WebProcess::InitDefaultProcessName();
  fInitialized.store(true);
}

// The flag goes first, so no new session is made while the lists are being closed.
void VQ7WebSessionManager::DeInit() {
  fInitialized.store(false);
  _CloseAllSessions();
}

// Asks each session and process to end within a second and moves the lists out under their locks;
// the local vectors drop their references only when the function returns, after both locks are let
// go. A process that ends later finds nothing left to remove.
void VQ7WebSessionManager::_CloseAllSessions() {
  std::vector<kelp::VRefPtr<VQ7WebSession>> sessions;
  {
    std::lock_guard hold(fSessionsLock);
    for (auto& session : fSessions) session->AskToExit(1);
    sessions.swap(fSessions);
    fReusableSessions.Clear();
  }
  std::vector<kelp::VRefPtr<VQ7WebProcess>> processes;
  {
    std::lock_guard hold(fProcessesLock);
    for (auto& process : fProcesses) process->AskToExit(1);
    processes.swap(fProcesses);
    fIdleProcesses.Clear();
  }
}

// Outcomes: a 400 resets the browser's cookie and returns null; success without a session becomes
// 503; a session gets its cookie set on the response.
VQ7WebSession* VQ7WebSessionManager::RetainSession(IHTTPResponse* response, kelp::VError* outError) {
  kelp::VError error = kelp::VE_OK;
  VQ7WebSession* session = nullptr;
  if (!response) {
    error = kelp::_ThrowError(MakeHTTPStatusError(500));
  } else {
    session = _RetainSessionUsingID(response, &error);
    // ReleaseSession also sets session to null, so the steps below see no session.
    if (session && error != kelp::VE_OK) {
      // A session that came with an error is given back as it came.
      ReleaseSession(session);
    }
    if (session) session->SetResponse(response);
    // 400 comes from the address check in the lookup; the reset cookie has a max age of 0, so the
    // browser drops it.
    if (error == MakeHTTPStatusError(400)) {
      ResetResponseSessionID(response);
    } else if (error == kelp::VE_OK && !session) {
      error = MakeHTTPStatusError(503);
    } else if (session) {
      SetResponseSessionID(response, session);
    }
  }
  if (outError) *outError = error;
  return session;
}

// Lookup order: the cookie's session when automatic sessions are on, else the reusable pool when
// remote reuse is on, else a purge to make room and a new session.
VQ7WebSession* VQ7WebSessionManager::_RetainSessionUsingID(IHTTPResponse* response, kelp::VError* outError) {
  VWebSessionSettings settings = CurrentSettings();
  IHTTPRequest* request = response->GetRequest();
  kelp::VString address = request ? request->GetPeerIP() : kelp::VString();
  kelp::VUUID connection = request ? request->GetConnectionUUID() : kelp::VUUID();
  kelp::VString cookie;
  if (request) request->GetCookie(settings.cookieName, cookie);

  kelp::VError error = kelp::VE_OK;
  VQ7WebSession* session = nullptr;
  bool found = false;
  if (settings.automaticSessions && !cookie.IsEmpty()) session = _RetainSessionUsingID(cookie);
  if (session) {
    found = true;
  } else if (settings.reuseInRemote) {
    session = _RetainReusableSession();
    found = session != nullptr;
  }
  if (!session) {
    error = _PurgeSessions(settings);
    if (error == kelp::VE_OK) session = _CreateAndRetainSession(address, connection);
  }

  // A cookie brought from another address than the session's is refused.
  if (session && found && settings.ipValidation && !address.IsEmpty() && !session->IsReusable() &&
      !session->GetAddress().IsEmpty() && !EqualIgnoringASCIICase(session->GetAddress(), address)) {
    // Undoes the BeginUse and the reference the lookup took.
    session->EndUse();
    session->Release();
    session = nullptr;
    error = MakeHTTPStatusError(400);
  }
  if (!session && error == kelp::VE_OK) error = MakeHTTPStatusError(503);
  // The request's connection, cleared again by EndUse.
  if (session) session->SetConnectionUUID(connection);
  *outError = error;
  return session;
}

// found holds a reference, so the session stays alive once the sessions lock is let go.
VQ7WebSession* VQ7WebSessionManager::_RetainSessionUsingID(const kelp::VString& id) {
  kelp::VRefPtr<VQ7WebSession> found;
  {
    std::lock_guard hold(fSessionsLock);
    for (auto& session : fSessions) {
      if (EqualIgnoringASCIICase(session->GetSessionID(), id)) {
        found = session;
        break;
      }
    }
  }
  // A session whose task has ended counts as not found, so the caller makes a new one.
  if (!found || !found->IsTaskAlive()) return nullptr;
  // The sessions lock is let go before the in-use lock: a second request of the session waits here.
  found->BeginUse(true);
  return found.Forget();
}

VQ7WebSession* VQ7WebSessionManager::RetainSessionUsingID(const kelp::VString& id) { return _RetainSessionUsingID(id); }

// Unlike the Retain form, this one neither takes the in-use lock nor raises the use count.
kelp::VRefPtr<VQ7WebSession> VQ7WebSessionManager::FindSessionUsingID(const kelp::VString& id) {
  std::lock_guard hold(fSessionsLock);
  for (auto& session : fSessions)
    if (EqualIgnoringASCIICase(session->GetSessionID(), id) && session->IsTaskAlive()) return session;
  return kelp::VRefPtr<VQ7WebSession>();
}

// The pool entry is used only while the session is still in the sessions list, which gives the
// reference; one no longer listed, or dead, is dropped from the pool.
VQ7WebSession* VQ7WebSessionManager::_RetainReusableSession() {
  VQ7WebSession* session = fReusableSessions.Pop();
  if (!session) return nullptr;
  kelp::VRefPtr<VQ7WebSession> held;
  {
    std::lock_guard hold(fSessionsLock);
    for (auto& each : fSessions)
      if (each.Get() == session) held = each;
  }
  if (!held || !held->IsTaskAlive()) return nullptr;
  held->BeginUse(true);
  return held.Forget();
}

// With sessions on, evicts until the count is below maxSessions. Each round sorts by expiration,
// earliest first, and evicts the first session that is neither in use nor busy. Example:
// maxSessions 2 with 2 sessions evicts the one expiring first, leaving 1 below 2, so the result is
// OK.
kelp::VError VQ7WebSessionManager::_PurgeSessions(const VWebSessionSettings& settings) {
  if (settings.automaticSessions || settings.reuseInRemote) {
    size_t limit = size_t(std::max(settings.maxSessions, 0));
    for (;;) {
      kelp::VRefPtr<VQ7WebSession> victim;
      {
        std::lock_guard hold(fSessionsLock);
        if (fSessions.size() < limit) break;
        std::vector<VQ7WebSession*> order;
        for (auto& session : fSessions) order.push_back(session.Get());
        std::stable_sort(order.begin(), order.end(), [](VQ7WebSession* a, VQ7WebSession* b) {
          return a->GetExpiration().GetUnixMilliseconds() < b->GetExpiration().GetUnixMilliseconds();
        });
        for (VQ7WebSession* session : order) {
          // Skips a session a request is using or waiting for.
          if (session->IsInUse() && session->GetUseCount() > 0) continue;
          if (!session->IsTaskAlive() || session->HasPendingMessages()) continue;
          victim = kelp::VRefPtr<VQ7WebSession>(session);
          break;
        }
        // No session can go: the count check below decides between OK and 503.
        if (!victim) break;
        if (victim->IsReusable()) fReusableSessions.Remove(victim.Get());
        fSessions.erase(std::find_if(fSessions.begin(), fSessions.end(),
                                     [&](auto& each) { return each.Get() == victim.Get(); }));
      }
      // Asked outside the lock; victim's reference keeps the session alive until then, and the
      // yield lets its process start ending.
      victim->AskToExit(1);
      kelp::VTask::Yield();
    }
    std::lock_guard hold(fSessionsLock);
    return fSessions.size() < limit ? kelp::VE_OK : MakeHTTPStatusError(503);
  }
  // Without sessions or remote reuse, the count of sessions is measured against maxProcesses.
  std::lock_guard hold(fSessionsLock);
  return fSessions.size() < size_t(std::max(settings.maxProcesses, 0)) ? kelp::VE_OK : MakeHTTPStatusError(503);
}

// Automatic sessions take both time-outs from the settings and refuse past maxSessions; remote
// reuse takes only the process time-out and marks the session reusable; otherwise both time-outs
// are 0. Only a session whose task started is listed.
VQ7WebSession* VQ7WebSessionManager::_CreateAndRetainSession(const kelp::VString& address,
                                                            const kelp::VUUID& connectionID) {
  if (!fInitialized.load()) return nullptr;
  VWebSessionSettings settings = CurrentSettings();
  int32_t sessionTimeout = 0, processTimeout = 0;
  bool reusable = false;
  if (settings.automaticSessions) {
    sessionTimeout = settings.sessionTimeout;
    processTimeout = settings.processTimeout;
    std::lock_guard hold(fSessionsLock);
    if (fSessions.size() >= size_t(std::max(settings.maxSessions, 0))) return nullptr;
  } else if (settings.remoteDatabase && settings.reuseInRemote) {
    processTimeout = settings.processTimeout;
    reusable = true;
  }
  auto session = kelp::VRefPtr<VQ7WebSession>::Adopt(
      new VQ7WebSession(sessionTimeout, processTimeout, address, connectionID));
  if (session->InitTask() != kelp::VE_OK) return nullptr;
  {
    std::lock_guard hold(fSessionsLock);
    fSessions.push_back(session);
  }
  session->BeginUse(true);
  session->SetReusable(reusable);
  return session.Forget();
}

// A first request answered with a status from 400 to 599 ends its session. The response is let go,
// the in-use lock freed, a reusable session returned to the pool, then the caller's reference is
// released and its pointer nulled.
void VQ7WebSessionManager::ReleaseSession(VQ7WebSession*& session) {
  if (!session) return;
  kelp::VRefPtr<IHTTPResponse> response = session->GetResponse();
  if (response && session->GetRequestCount() == 1) {
    kelp::sLONG status = response->GetResponseStatusCode();
    // A browser refused at its first request does not keep a session.
    if (status >= 400 && status <= 599) session->AskToExit(1);
  }
  session->SetResponse(nullptr);
  session->EndUse();
  if (CurrentSettings().reuseInRemote && session->IsReusable()) fReusableSessions.Push(session);
  session->Release();
  session = nullptr;
}

// Asks every session with a non-zero time-out to end within one second.
void VQ7WebSessionManager::PurgeSessions() {
  std::lock_guard hold(fSessionsLock);
  for (auto& session : fSessions)
    if (session->GetTimeout() != 0) session->AskToExit(1);
}

bool VQ7WebSessionManager::IsRunningSessions() const {
  std::lock_guard hold(fSessionsLock);
  return !fSessions.empty();
}

size_t VQ7WebSessionManager::CountSessions() const {
  std::lock_guard hold(fSessionsLock);
  return fSessions.size();
}

// released is declared before the lock guard, so it is destroyed after it: the session's last
// reference goes outside the lock.
void VQ7WebSessionManager::_RemoveSession(VQ7WebSession* session) {
  fReusableSessions.Remove(session);
  kelp::VRefPtr<VQ7WebSession> released;  // let go after the lock
  std::lock_guard hold(fSessionsLock);
  for (auto it = fSessions.begin(); it != fSessions.end(); ++it) {
    if (it->Get() == session) {
      released = std::move(*it);
      fSessions.erase(it);
      break;
    }
  }
}

// Sets the cookie only with automatic sessions, for a session with a non-zero time-out, and not
// when the response already carries one.
void VQ7WebSessionManager::SetResponseSessionID(IHTTPResponse* response, VQ7WebSession* session) {
  VWebSessionSettings settings = CurrentSettings();
  if (!response || !session || !settings.automaticSessions || session->GetTimeout() == 0) return;
  if (response->IsCookieSet(settings.cookieName)) return;
  _SetResponseCookie(response, settings.cookieName, session->GetSessionID(), settings.cookieDomain,
                     settings.cookiePath, settings.sessionTimeout);
}

// Sends the request's own cookie value back with a max age of 0.
void VQ7WebSessionManager::ResetResponseSessionID(IHTTPResponse* response) {
  VWebSessionSettings settings = CurrentSettings();
  if (!response || !response->GetRequest() || !settings.automaticSessions) return;
  kelp::VString value;
  if (!response->GetRequest()->GetCookie(settings.cookieName, value)) return;
  _SetResponseCookie(response, settings.cookieName, value, settings.cookieDomain, settings.cookiePath, 0);
}

void VQ7WebSessionManager::_SetResponseCookie(IHTTPResponse* response, const kelp::VString& name,
                                             const kelp::VString& value, const kelp::VString& domain,
                                             const kelp::VString& path, int32_t maxAge) {
  kelp::VString agent;
  // True only with a request whose User-Agent header contains "msie" in any case; the flag is
  // passed on to AddCookie.
  bool msie = response->GetRequest() &&
              response->GetRequestHeader().GetHeaderValue(kelp::VString("User-Agent"), agent) &&
              ContainsIgnoringASCIICase(agent.ToUTF8(), "msie");
  // The session cookie is the session's only secret: never readable by scripts, never sent across
  // sites by sub-requests, and over TLS never sent in clear.
  response->AddCookie(name, value, kelp::VString(), domain, path, response->IsSecured(), true, maxAge, msie, "Lax");
}

// ------------------------------------------------------------------------------------------------
// Pooled processes

VQ7WebProcess* VQ7WebSessionManager::RetainWebProcess(int32_t timeout, const kelp::VString& name,
                                                     const kelp::VUUID& connectionID, bool cooperative) {
  // Takes an idle pooled process first, skipping dead, busy, expired or in-use ones and those of
  // the other cooperative kind; else makes a new one while under maxProcesses. A negative timeout
  // takes the process time-out of the settings.
  VWebSessionSettings settings = CurrentSettings();
  kelp::VRefPtr<VQ7WebProcess> process;
  bool fresh = false;
  {
    std::lock_guard hold(fProcessesLock);
    for (VQ7WebProcess* idle : fIdleProcesses.Snapshot()) {
      if (!idle->IsTaskAlive() || idle->HasPendingMessages() || idle->IsExpired()) continue;
      if (idle->IsInUse() && idle->GetUseCount() > 0) continue;
      if (idle->IsCooperative() != cooperative) continue;
      fIdleProcesses.Remove(idle);
      process = kelp::VRefPtr<VQ7WebProcess>(idle);
      break;
    }
    if (!process) {
      // No fitting idle process and the pool already at its limit: null.
      if (fProcesses.size() >= size_t(std::max(settings.maxProcesses, 0))) return nullptr;
      fresh = true;
    }
  }
  if (fresh) {
    process = kelp::VRefPtr<VQ7WebProcess>::Adopt(new VQ7WebProcess(
        name, timeout < 0 ? settings.processTimeout : timeout, kelp::VUUID(), kelp::VUUID(), connectionID, cooperative));
    // Started outside the lock, since the start can wait up to 30 s.
    if (process->InitTask() != kelp::VE_OK) return nullptr;
    std::lock_guard hold(fProcessesLock);
    fProcesses.push_back(process);
  }
  process->BeginUse(true);
  // Marked as lent; ReleaseWebProcess marks it idle again.
  process->SetTaskType(kKindWeb);
  process->SetConnectionUUID(connectionID);
  return process.Forget();
}

// Only the first idle process bound to contextID is looked at: it leaves the pool either way, and
// is reused only when its task is alive; otherwise a new process bound to the context is started.
VQ7WebProcess* VQ7WebSessionManager::RetainWebProcessWithDBJ6ContextUUID(const kelp::VUUID& contextID,
                                                                         int32_t timeoutSeconds,
                                                                         const kelp::VString& name,
                                                                         const kelp::VUUID& sessionID) {
  VWebSessionSettings settings = CurrentSettings();
  kelp::VRefPtr<VQ7WebProcess> process;
  {
    std::lock_guard hold(fProcessesLock);
    for (VQ7WebProcess* idle : fIdleProcesses.Snapshot()) {
      if (!(idle->GetContextUUID() == contextID)) continue;
      fIdleProcesses.Remove(idle);
      if (idle->IsTaskAlive()) process = kelp::VRefPtr<VQ7WebProcess>(idle);
      break;
    }
    // Without a host, or at the maxProcesses limit, nothing can be started: null.
    if (!process && (!sHost || fProcesses.size() >= size_t(std::max(settings.maxProcesses, 0)))) return nullptr;
  }
  if (!process) {
    process = kelp::VRefPtr<VQ7WebProcess>::Adopt(
        new VQ7WebProcess(name, timeoutSeconds, sessionID, contextID, kelp::VUUID(), false));
    if (process->InitTask() != kelp::VE_OK) return nullptr;
    std::lock_guard hold(fProcessesLock);
    fProcesses.push_back(process);
  }
  process->BeginUse(true);
  return process.Forget();
}

// The process returns to the pool only when its time-out is not 0, it has not expired, it is still
// listed and not pooled already; then the in-use lock is freed and the caller's reference
// released.
void VQ7WebSessionManager::ReleaseWebProcess(VQ7WebProcess* process) {
  if (!process) return;
  {
    std::lock_guard hold(fProcessesLock);
    bool held = std::any_of(fProcesses.begin(), fProcesses.end(), [&](auto& each) { return each.Get() == process; });
    // A process that never expires (-1) goes back to the pool as well as one whose time-out runs.
    if (process->GetTimeout() != 0 && !process->IsExpired() && held && !fIdleProcesses.Contains(process)) {
      fIdleProcesses.Push(process);
      process->SetTaskType(kKindIdleWeb);
    }
  }
  process->EndUse();
  process->Release();
}

// Exact comparison here, unlike the sessions' lookup without case; the caller gets a reference.
VQ7WebProcess* VQ7WebSessionManager::RetainProcessUsingSessionID(const kelp::VString& id) {
  std::lock_guard hold(fProcessesLock);
  for (auto& process : fProcesses) {
    if (process->GetSessionID() == id) {
      process->Retain();
      return process.Get();
    }
  }
  return nullptr;
}

// Every process with this identifier is asked to end within one second.
void VQ7WebSessionManager::CloseProcessesUsingSessionID(const kelp::VString& id) {
  std::lock_guard hold(fProcessesLock);
  for (auto& process : fProcesses)
    if (process->GetSessionID() == id) process->AskToExit(1);
}

int32_t VQ7WebSessionManager::CountProcessesUsingSessionID(const kelp::VString& id) {
  std::lock_guard hold(fProcessesLock);
  return int32_t(std::count_if(fProcesses.begin(), fProcesses.end(),
                               [&](auto& process) { return process->GetSessionID() == id; }));
}

// The host must know a task with this number first. Sessions are searched before pooled processes,
// the last match of a list winning; the wake-up lets the process see its one-second deadline at
// once.
bool VQ7WebSessionManager::AskAbortSession(int32_t processNumber) {
  if (!sHost) return false;
  kelp::VTask* task = sHost->RetainTaskUsingPID(processNumber);
  if (!task) return false;
  task->Release();
  kelp::VRefPtr<VQ7WebProcess> found;
  {
    std::lock_guard hold(fSessionsLock);
    for (auto& session : fSessions)
      if (session->GetProcessNumber() == processNumber) found = kelp::VRefPtr<VQ7WebProcess>(session.Get());
  }
  if (!found) {
    std::lock_guard hold(fProcessesLock);
    for (auto& process : fProcesses)
      if (process->GetProcessNumber() == processNumber) found = process;
  }
  if (!found) return false;
  found->AskToExit(1);
  sHost->AwakeTask(processNumber);
  return true;
}

// Only live idle processes are listed. The expiry is now plus the seconds left, so a process that
// never expires shows the current time.
void VQ7WebSessionManager::GetProcessesList(std::vector<int32_t>& outTasks, std::vector<kelp::VString>& outSessions,
                                            std::vector<kelp::VTime>& outExpiries) {
  outTasks.clear();
  outSessions.clear();
  outExpiries.clear();
  std::lock_guard hold(fProcessesLock);
  for (VQ7WebProcess* process : fIdleProcesses.Snapshot()) {
    if (!process->IsTaskAlive()) continue;
    kelp::VTask* task = process->GetMessagingTask();
    outTasks.push_back(task ? int32_t(task->GetID()) : 0);
    outSessions.push_back(process->GetSessionID());
    kelp::VTime expiry = kelp::VTime::Now();
    expiry.AddMilliseconds(process->GetSecondsToExpiry() * 1000);
    outExpiries.push_back(expiry);
  }
}

// Numbers of 0 or less have no process; sessions are searched before pooled processes.
kelp::VString VQ7WebSessionManager::GetSessionIDOfProcess(int32_t number) const {
  if (number <= 0) return kelp::VString();
  {
    std::lock_guard hold(fSessionsLock);
    for (const auto& session : fSessions)
      if (session->GetProcessNumber() == number) return session->GetSessionID();
  }
  std::lock_guard hold(fProcessesLock);
  for (const auto& process : fProcesses)
    if (process->GetProcessNumber() == number) return process->GetSessionID();
  return kelp::VString();
}

size_t VQ7WebSessionManager::CountProcesses() const {
  std::lock_guard hold(fProcessesLock);
  return fProcesses.size();
}

// The pool entry goes first, then the list's reference, dropped after the lock as in
// _RemoveSession.
void VQ7WebSessionManager::_RemoveProcess(VQ7WebProcess* process) {
  fIdleProcesses.Remove(process);
  kelp::VRefPtr<VQ7WebProcess> released;
  std::lock_guard hold(fProcessesLock);
  for (auto it = fProcesses.begin(); it != fProcesses.end(); ++it) {
    if (it->Get() == process) {
      released = std::move(*it);
      fProcesses.erase(it);
      break;
    }
  }
}

// Any process already bound to contextID is dropped first; the new one is listed and put in the
// pool, where RetainWebProcessWithDBJ6ContextUUID finds it by context.
void VQ7WebSessionManager::BindWebProcess(const kelp::VUUID& contextID, VQ7WebProcess* process) {
  if (!process) return;
  UnbindWebProcess(contextID);
  process->fContextUUID = contextID;
  std::lock_guard hold(fProcessesLock);
  fProcesses.push_back(kelp::VRefPtr<VQ7WebProcess>(process));
  fIdleProcesses.Push(process);
}

// Only the first process bound to contextID leaves the pool and the list; its reference is
// released after the lock.
void VQ7WebSessionManager::UnbindWebProcess(const kelp::VUUID& contextID) {
  kelp::VRefPtr<VQ7WebProcess> released;
  std::lock_guard hold(fProcessesLock);
  for (auto it = fProcesses.begin(); it != fProcesses.end(); ++it) {
    if ((*it)->GetContextUUID() == contextID) {
      fIdleProcesses.Remove(it->Get());
      released = std::move(*it);
      fProcesses.erase(it);
      break;
    }
  }
}
