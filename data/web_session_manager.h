// VQ7WebSessionManager: the web processes the program serves requests with. Two populations: the
// browser sessions (VQ7WebSession, one web process each, found again by the session cookie, limited
// in number and purged by expiration) and the pooled web processes (VQ7WebProcess, lent to the
// synchronisation URLs, SOAP and the engine's callbacks by engine context, taken back into an idle
// queue while their time-out runs). A web process is a language process of kind -3 that executes web
// messages (VWebMessage) one at a time; the request's thread sends it a message and waits.
//
// This floor cannot start a process nor read the web settings: the web server installs an
// IWebProcessHost at start-up that does both (and the test harness one of its own).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "components/http/http_server_component.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vmessage.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vuuid.h"

namespace kelp {
class VTask;
}  // namespace kelp

class VLanguageProcess;
class VQ7WebProcess;
class VQ7WebSession;

// "Q7SID": the default name of the session cookie.
extern const char16_t CONST_STRING_SESSION_ID[];

// A piece of web work sent to a web process: DoExecute runs there, with the process's language
// context, and leaves its result in GetError. The message keeps the response it answers (retained);
// the language writes into a working copy of it, which the sender takes over once the message ran in
// time (TakeAnswer), so that a message still running after its sender gave up (503) writes into an
// answer nobody sends any more.
class VWebMessage : public kelp::VMessage {
 public:
  explicit VWebMessage(IHTTPResponse* response);

  virtual kelp::VError GetError() const { return fError; }
  IHTTPResponse* GetResponse() const { return fResponse.Get(); }
  // The response the language writes into while the message runs: a copy of the request's response
  // as it stands when the message is sent (PrepareAnswer), else the request's response itself.
  IHTTPResponse* GetWorkingResponse() const { return fWorking ? fWorking.Get() : fResponse.Get(); }
  void PrepareAnswer();
  // Copies what the language answered (status, headers, body, sent and close marks) into the
  // request's response; only once the message ran.
  void TakeAnswer();

 protected:
  ~VWebMessage() override;

  kelp::VError fError = kelp::VE_OK;

 private:
  kelp::VRefPtr<IHTTPResponse> fResponse;
  kelp::VRefPtr<IHTTPResponse> fWorking;
};

// A double-ended queue of pointers with its own lock. It does not retain its entries.
template <class T>
class VQueue {
 public:
  void Push(T* entry) {
    std::lock_guard hold(fLock);
    fEntries.push_back(entry);
  }
  T* Pop() {
    std::lock_guard hold(fLock);
    if (fEntries.empty()) return nullptr;
    T* entry = fEntries.front();
    fEntries.pop_front();
    return entry;
  }
  void Remove(T* entry) {
    std::lock_guard hold(fLock);
    for (auto it = fEntries.begin(); it != fEntries.end(); ++it) {
      if (*it == entry) {
        fEntries.erase(it);
        return;
      }
    }
  }
  bool Contains(T* entry) const {
    std::lock_guard hold(fLock);
    for (T* each : fEntries)
      if (each == entry) return true;
    return false;
  }
  void Clear() {
    std::lock_guard hold(fLock);
    fEntries.clear();
  }
  size_t Size() const {
    std::lock_guard hold(fLock);
    return fEntries.size();
  }
  std::vector<T*> Snapshot() const {
    std::lock_guard hold(fLock);
    return std::vector<T*>(fEntries.begin(), fEntries.end());
  }

 private:
  mutable std::mutex fLock;
  std::deque<T*> fEntries;
};

// What the manager reads of the web settings, as the host gives them.
struct VWebSessionSettings {
  bool automaticSessions = true;
  kelp::VString cookieName{CONST_STRING_SESSION_ID};
  kelp::VString cookieDomain;
  kelp::VString cookiePath{"/"};
  int32_t sessionTimeout = 480 * 60;  // seconds: the cookie's life
  int32_t processTimeout = 480 * 60;  // seconds of inactivity before a web process ends
  int32_t maxSessions = 100;
  int32_t maxProcesses = 100;
  bool reuseInRemote = false;
  bool ipValidation = true;
  bool preemptive = false;
  bool remoteDatabase = false;  // the database is opened from a server
};

// What the manager needs of the floors above it.
class IWebProcessHost {
 public:
  virtual ~IWebProcessHost() = default;
  virtual VWebSessionSettings GetSettings() = 0;
  // Starts the language process of kind -3 for process, with the web user's token, that calls
  // process->DoRun(itself, its task); preemptive asks for a thread of its own. Its process number
  // (1 or more), or 0 when none could be made.
  virtual int32_t StartProcess(VQ7WebProcess* process, bool preemptive) = 0;
  virtual bool IsWebServerRunning() = 0;
  // Gives the calling process the web user's token when it has no login token.
  virtual void EnsureLoginToken(VLanguageProcess* process) = 0;
  // Runs the database method onWebSessionSuspend in the calling process when it is defined, then
  // resets its language context.
  virtual void CallSessionSuspend(VLanguageProcess* process) = 0;
  // Sets the process kind (-3 lent, -32 idle in the pool).
  virtual void SetTaskType(VLanguageProcess* process, int32_t kind) = 0;
  // The toolbox task of process number, retained; null when there is none.
  virtual kelp::VTask* RetainTaskUsingPID(int32_t number) = 0;
  // Wakes process number when it sleeps or is frozen.
  virtual void AwakeTask(int32_t number) = 0;
};

class VQ7WebProcess : public kelp::VObject, public kelp::IRefCountable {
 public:
  // A web process run by a task that already exists (messagingTask retained, process borrowed: it
  // lives at least as long as this object is bound); it never expires.
  VQ7WebProcess(kelp::VTask* messagingTask, VLanguageProcess* process);
  // A web process whose language process InitTask starts. An empty name takes the default one; a
  // null sessionID gets a new random identifier.
  VQ7WebProcess(const kelp::VString& name, int32_t timeout, const kelp::VUUID& sessionID,
                const kelp::VUUID& contextID, const kelp::VUUID& connectionID, bool cooperative);

  // The default web process name, filled once from the localized strings.
  static void InitDefaultProcessName();
  static kelp::VString sDefaultTaskName;

  // Starts the language process and waits until it runs: 0, or ('kelp', 100).
  kelp::VError InitTask();
  // The body of the language process: executes the messages until the process expires.
  void DoRun(VLanguageProcess* process, kelp::VTask* task);

  // Sends message (one reference stays with the caller) and waits for its answer for at most
  // max(time-out, 300) seconds: the message's error, or ('HTTP', 503) when it was not executed in
  // time, ('HTTP', 500) without a living task.
  virtual kelp::VError DoSendMessage(VWebMessage* message);
  // The shortest wait for a message's answer (300 seconds; tests shorten it).
  static void SetMinimumAnswerWait(int32_t seconds);
  // Ends the process in seconds (1 when negative).
  void AskToExit(int32_t seconds);
  bool IsTaskAlive() const;
  bool HasPendingMessages() const;
  void SetTaskType(int32_t kind);
  void SetConnectionUUID(const kelp::VUUID& id);
  const kelp::VUUID& GetConnectionUUID() const { return fConnectionUUID; }

  kelp::VTask* GetMessagingTask() const;  // borrowed; null until the process runs
  VLanguageProcess* GetProcess() const { return fProcess.load(); }
  int32_t GetProcessNumber() const { return fProcessNumber.load(); }
  const kelp::VString& GetName() const { return fName; }
  const kelp::VString& GetSessionID() const { return fSessionID; }
  const kelp::VUUID& GetContextUUID() const { return fContextUUID; }
  int32_t GetTimeout() const { return fTimeout.load(); }
  bool IsCooperative() const { return fCooperative; }
  bool IsExpired() const;
  // Seconds until the process expires (negative once past); 0 for one that never expires.
  int64_t GetSecondsToExpiry() const;
  bool IsInUse() const { return fInUse.load(); }
  int32_t GetUseCount() const { return fUseCount.load(); }

  // Retain and release of a request: the in-use lock, the in-use mark and the use count.
  void BeginUse(bool raiseCount);
  void EndUse();

 protected:
  ~VQ7WebProcess() override;

  virtual void DoCallOnExit(kelp::VTask* task);
  virtual void _ResetExpires();
  static int64_t NowTicks();
  // Sends and waits, without the request count of a session.
  kelp::VError SendAndWait(VWebMessage* message);

  friend class VQ7WebSessionManager;

  mutable std::mutex fLock;  // the task, the response of a session
  kelp::VTask* fTask = nullptr;  // retained
  std::atomic<VLanguageProcess*> fProcess{nullptr};  // borrowed: alive while its body runs
  std::atomic<int32_t> fProcessNumber{0};
  kelp::VString fName;
  kelp::VRefPtr<kelp::VSyncEvent> fStarted;
  std::atomic<int32_t> fTimeout{-1};
  std::atomic<int64_t> fExpiry{0};
  std::atomic<bool> fExitAsked{false};
  std::atomic<int64_t> fExitDeadline{0};
  kelp::VString fSessionID;
  kelp::VUUID fContextUUID;
  std::recursive_mutex fInUseLock;  // held from the retain to the release of a request
  std::atomic<int32_t> fUseCount{0};
  std::atomic<bool> fInUse{false};
  kelp::VUUID fConnectionUUID;
  bool fCooperative = false;
  bool fStartedHere = false;  // InitTask made the process (not a bound one)
};

class VQ7WebSession : public VQ7WebProcess {
 public:
  VQ7WebSession(int32_t sessionTimeout, int32_t processTimeout, const kelp::VString& address,
                const kelp::VUUID& connectionID);

  kelp::VError DoSendMessage(VWebMessage* message) override;

  const kelp::VString& GetAddress() const { return fAddress; }
  int32_t GetSessionTimeout() const { return fSessionTimeout; }
  int32_t GetRequestCount() const { return fRequestCount.load(); }
  bool IsReusable() const { return fReusable; }
  void SetReusable(bool reusable) { fReusable = reusable; }
  kelp::VTime GetExpiration() const;
  void SetResponse(IHTTPResponse* response);
  kelp::VRefPtr<IHTTPResponse> GetResponse() const;

 protected:
  ~VQ7WebSession() override;
  void DoCallOnExit(kelp::VTask* task) override;
  void _ResetExpires() override;

 private:
  int32_t fSessionTimeout;
  kelp::VTime fExpiration;  // guarded by fLock
  kelp::VString fAddress;
  std::atomic<int32_t> fRequestCount{0};
  kelp::VRefPtr<IHTTPResponse> fResponse;  // guarded by fLock
  bool fReusable = false;
};

class VQ7WebSessionManager {
 public:
  // The program's manager.
  static VQ7WebSessionManager* Get();

  // The host of the web processes (null: none can be started; sessions and pooled processes answer
  // none). Installed once at start-up.
  static void SetHost(IWebProcessHost* host);
  static IWebProcessHost* GetHost();

  // When a database opens and closes: sessions are made only in between.
  void Init();
  void DeInit();
  bool IsInitialized() const { return fInitialized.load(); }

  // ---- sessions
  // The session of the request response answers (found by its cookie, or new), retained and in use,
  // with the session cookie set on the response. Null with *outError ('HTTP', 400) (foreign address,
  // and the cookie deleted), ('HTTP', 503) (none could be had) or ('HTTP', 500) (no response).
  VQ7WebSession* RetainSession(IHTTPResponse* response, kelp::VError* outError);
  // Gives back a session after its request; a first request answered 4xx or 5xx ends it within a
  // second. Clears the caller's variable.
  void ReleaseSession(VQ7WebSession*& session);
  // The alive session of that identifier (ASCII case ignored), retained and in use; null when none.
  VQ7WebSession* RetainSessionUsingID(const kelp::VString& id);
  // The alive session of that identifier (ASCII case ignored) to look at, without taking it into use:
  // a process may ask about its own session while its request holds it. Null when none.
  kelp::VRefPtr<VQ7WebSession> FindSessionUsingID(const kelp::VString& id);
  // Every session whose time-out is not 0 ends within a second.
  void PurgeSessions();
  bool IsRunningSessions() const;
  size_t CountSessions() const;
  void SetResponseSessionID(IHTTPResponse* response, VQ7WebSession* session);
  void ResetResponseSessionID(IHTTPResponse* response);

  // ---- pooled processes
  // An idle pooled process of the same cooperative kind that has not expired, or a new one within
  // the process limit (a negative time-out takes the settings'); retained and in use. Null when the
  // limit is reached or the process cannot start.
  VQ7WebProcess* RetainWebProcess(int32_t timeout, const kelp::VString& name, const kelp::VUUID& connectionID,
                                  bool cooperative);
  // The idle pooled process serving the engine context contextID, or a new one for it; retained and
  // in use. Null when the limit is reached or it cannot start.
  VQ7WebProcess* RetainWebProcessWithDBJ6ContextUUID(const kelp::VUUID& contextID, int32_t timeoutSeconds,
                                                     const kelp::VString& name, const kelp::VUUID& sessionID);
  // Gives back a pooled process: one that has a time-out and has not expired waits in the idle queue.
  void ReleaseWebProcess(VQ7WebProcess* process);
  VQ7WebProcess* RetainProcessUsingSessionID(const kelp::VString& id);
  void CloseProcessesUsingSessionID(const kelp::VString& id);
  int32_t CountProcessesUsingSessionID(const kelp::VString& id);
  // Ends the session or pooled process run by process number within a second; false when no process
  // has that number or none of the manager's runs in it.
  bool AskAbortSession(int32_t processNumber);
  // The idle pooled processes: their task identifiers, session identifiers and expiry times.
  void GetProcessesList(std::vector<int32_t>& outTasks, std::vector<kelp::VString>& outSessions,
                        std::vector<kelp::VTime>& outExpiries);
  size_t CountProcesses() const;
  // The session identifier of the web process or session that language process number runs; empty
  // when it runs none (the monitor's process list shows it).
  kelp::VString GetSessionIDOfProcess(int32_t number) const;

  // A process that runs elsewhere (a test's stand-in, a component bridge) joins the pool for the
  // engine context contextID; Unbind takes it out.
  void BindWebProcess(const kelp::VUUID& contextID, VQ7WebProcess* process);
  void UnbindWebProcess(const kelp::VUUID& contextID);

 private:
  friend class VQ7WebProcess;
  friend class VQ7WebSession;

  VQ7WebSession* _RetainSessionUsingID(IHTTPResponse* response, kelp::VError* outError);
  VQ7WebSession* _RetainSessionUsingID(const kelp::VString& id);
  VQ7WebSession* _RetainReusableSession();
  kelp::VError _PurgeSessions(const VWebSessionSettings& settings);
  VQ7WebSession* _CreateAndRetainSession(const kelp::VString& address, const kelp::VUUID& connectionID);
  void _SetResponseCookie(IHTTPResponse* response, const kelp::VString& name, const kelp::VString& value,
                          const kelp::VString& domain, const kelp::VString& path, int32_t maxAge);
  void _CloseAllSessions();
  void _RemoveSession(VQ7WebSession* session);
  void _RemoveProcess(VQ7WebProcess* process);

  std::atomic<bool> fInitialized{false};
  mutable std::mutex fSessionsLock;
  std::vector<kelp::VRefPtr<VQ7WebSession>> fSessions;
  VQueue<VQ7WebSession> fReusableSessions;
  mutable std::mutex fProcessesLock;
  std::vector<kelp::VRefPtr<VQ7WebProcess>> fProcesses;
  VQueue<VQ7WebProcess> fIdleProcesses;
};
