// The method executor and the cooperative executor: how threads of the engine and of the SQL
// component, which are no language processes, have project and database methods run in one and get
// their answers back. A caller that is a language process runs the call itself; any other thread
// queues it for the executor process ("Component Bridge Process", started on first use) and blocks
// until it is done. Actions asked within an engine context run in one cooperative process per base
// context ("Component Bridge Cooperative Executor"). Authentications asked from preemptive threads
// travel to the main task as a message.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vmessage.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vuuid.h"

namespace kelp {
class VTask;
class VValueSingle;
}  // namespace kelp
class CStrataBaseContext;
class VQ7TaskConcrete;

// The errors of the component bridges (signature 'brdg').
constexpr kelp::OsType kBridgeSignature = kelp::MakeOsType("brdg");
enum : kelp::uLONG {
  kBridgeErrMethodNotFound = 1101,     // no such method, or the database method is not defined
  kBridgeErrBadArgument = 1102,        // a null parameter value, action or base context
  kBridgeErrExecutionFailed = 1104,    // the method failed
  kBridgeErrLoginFailed = 1105,        // unknown user, wrong password, login refused or not run
  kBridgeErrNotPublished = 1106,       // the project method is not published for SQL
  kBridgeErrCannotServe = 1107,        // the request cannot be served here (or no more: closing)
  kBridgeErrNotSupported = 1108,       // status broadcasts
  kBridgeErrNotAuthenticated = 1109,   // the SQL authentication method ran without changing the user
  kBridgeErrSchemaExists = 1110,
  kBridgeErrNoSuchSchema = 1111,
  kBridgeErrNoSuchGroup = 1112,
  kBridgeErrNoSuchTable = 1113,
};
constexpr kelp::VError MakeBridgeError(kelp::uLONG number) { return kelp::MakeVError(kBridgeSignature, number); }

// Whether the last change of user of the calling language process succeeded (false for a call made
// outside any language process). "Change current user" writes it; the SQL authentication database
// method counts as a login only when it leaves it true.
void SetProcessAuthentication(bool succeeded);
bool GetProcessAuthentication();

// The process number that says that no executor process runs.
constexpr int32_t kNoMethodRunnerTask = 16777215;

// One request. It lives on the caller's stack for the whole call; the pointed-to arguments are the
// caller's and outlive it.
class CBQ7MethodCall {
 public:
  // A project method by name (database ID: the component that owns it, may be null).
  CBQ7MethodCall(const kelp::VString* databaseID, const kelp::VString* methodName, uint16_t resultKind,
                 const std::vector<kelp::VValueSingle*>* parameters, CStrataBaseContext* baseContext,
                 const kelp::VString* user, const kelp::VString* password, bool passwordFlag,
                 const kelp::VUUID& uuid);
  // A database method by number.
  CBQ7MethodCall(const kelp::VString* databaseID, int16_t databaseMethod, uint16_t resultKind,
                 const std::vector<kelp::VValueSingle*>* parameters, const kelp::VString* user,
                 const kelp::VString* password, bool passwordFlag, const kelp::VUUID& uuid);
  ~CBQ7MethodCall();
  CBQ7MethodCall(const CBQ7MethodCall&) = delete;
  CBQ7MethodCall& operator=(const CBQ7MethodCall&) = delete;

  // Stores the answer (the call takes result) and wakes the caller.
  void Finish(kelp::VValueSingle* result, kelp::VError error);
  // The result, which the caller now owns (null after the first take).
  kelp::VValueSingle* TakeResult();
  // Waits until the call is done; while it waits, wake() runs every 100 ms and may give up by
  // answering false (the call then counts as not done).
  template <class Wake>
  bool WaitDone(Wake wake) {
    while (fDone.Wait(100) != kelp::EWaitResult::kDone)
      if (!wake()) return fDone.IsSignaled();
    return true;
  }
  bool IsDone() const { return fDone.IsSignaled(); }

  const kelp::VString* fDatabaseID;
  const kelp::VString* fMethodName;                       // null in a database-method call
  int16_t fDatabaseMethod;                                // -1 for a project method
  uint16_t fResultKind;
  const std::vector<kelp::VValueSingle*>* fParameters;   // $1..$n; may be null
  kelp::VValueSingle* fResult = nullptr;                  // owned until taken
  kelp::VError fError = kelp::VE_OK;
  CStrataBaseContext* fBaseContext;                       // retained; may be null
  const kelp::VString* fUser;                             // empty or null: no login of its own
  const kelp::VString* fPassword;
  bool fPasswordFlag;
  int32_t fUserID = -1;                                   // database methods: the login's user after
  kelp::VUUID fUUID;

 private:
  kelp::VSyncEvent fDone;
};

// The calls waiting for the executor process, oldest first.
class CBQ7MethodCallQueue {
 public:
  void Push(CBQ7MethodCall* call);
  // The oldest call, or null (outError 0) when the queue is empty.
  CBQ7MethodCall* Pop(kelp::VError& outError);
  // Takes out every call still queued (closing: each is answered by the caller of this).
  std::vector<CBQ7MethodCall*> TakeAll();
  // Takes call out when it is still queued; false when the executor already took it.
  bool Remove(CBQ7MethodCall* call);
  bool IsEmpty() const;

 private:
  mutable kelp::VCriticalSection fLock;
  std::deque<CBQ7MethodCall*> fCalls;
  kelp::VSyncEvent fPushed;  // signalled on a push, reset on a pop
};

class CBQ7MethodExecutor {
 public:
  // Whether task is a language process with a language context (it may then run a call itself).
  static bool CanExecuteDirectly(kelp::VTask* task);
  // Runs call in the calling language process: logs in as the call's user when it names one, runs
  // the method with the call's parameters, converts $0 and stores result and error in the call (whose
  // done event is signalled). Answers the error.
  static kelp::VError Execute(CBQ7MethodCall& call);
  // Starts the executor process when none runs.
  static void Start();
  // The loop of the executor process.
  static void DoRun(VQ7TaskConcrete* process, kelp::IRefCountable* argument);
  // Queues call for the executor process (started when needed) and waits until it is done. A queue
  // that is closed, or an executor that cannot start, answers 1107 at once.
  static kelp::VError ExecuteQueued(CBQ7MethodCall& call);
  // Whether calls are taken: opened when a database starts being served, closed at its close, when
  // every queued call is answered 1107 and the executor process leaves.
  static void Open();
  static void Close();

  static std::atomic<int32_t> m_nMethodRunnerTaskID;   // kNoMethodRunnerTask when none runs
  static CBQ7MethodCallQueue* m_qMethodCalls;         // owned by the SQL bridge; null while closed
};

// The action of an outside component run in a cooperative executor process.
class ICooperativeAction {
 public:
  virtual ~ICooperativeAction() = default;
  virtual kelp::VError Do() = 0;
  virtual const kelp::VUUID& GetUUID() const = 0;
};

// A database-method call run as a cooperative action.
class DBMethodAction : public ICooperativeAction {
 public:
  DBMethodAction(CBQ7MethodCall* call, const kelp::VUUID& uuid) : fCall(call), fUUID(uuid) {}
  kelp::VError Do() override;
  const kelp::VUUID& GetUUID() const override { return fUUID; }

 private:
  CBQ7MethodCall* fCall;  // borrowed; may be null
  kelp::VUUID fUUID;
};

// The link between the cooperative executor and one of its processes.
class VTaskParameter : public kelp::VObject, public kelp::IRefCountable {
 public:
  explicit VTaskParameter(CStrataBaseContext* context);

  CStrataBaseContext* GetContext() const { return fContext; }

  CStrataBaseContext* fContext;                       // retained
  kelp::VSyncEvent fRequest;                          // an action is pending, or the process must leave
  std::atomic<ICooperativeAction*> fAction{nullptr};  // the pending action
  kelp::VSyncEvent fDone;                             // the pending action was run
  std::atomic<bool> fKeepRunning{true};
  std::atomic<bool> fEnded{false};                    // the process left (or never started)
  kelp::VError fResult = kelp::VE_OK;                 // of the last action
  kelp::VCriticalSection fServeLock;                  // held by the request being served

 protected:
  ~VTaskParameter() override;
};

class VCooperativeExecutor : public kelp::VObject, public kelp::IRefCountable {
 public:
  VCooperativeExecutor() = default;
  // Runs action in the process of context (made on the first request) and answers its error; 1102
  // for a null action or context, 1107 when the process could not be started or ended first.
  kelp::VError Execute(ICooperativeAction* action, CStrataBaseContext* context);
  // Ends every process; of one context.
  void Stop();
  void Stop(CStrataBaseContext* context);
  // The parameter of context (retained), taken out of the executor with remove; null when none.
  VTaskParameter* FindParameter(CStrataBaseContext* context, bool remove);
  // Starts the process of context from the main task; answers its parameter (retained), or null.
  VTaskParameter* CreateQ7Task(CStrataBaseContext* context, const kelp::VUUID& uuid);
  static void DoRun(VQ7TaskConcrete* process, kelp::IRefCountable* argument);
  // How many contexts have a process (tests).
  size_t CountProcesses() const;
  // How many cooperative executor processes of all executors are running (tests).
  static int32_t CountRunningProcesses();

 protected:
  ~VCooperativeExecutor() override;

 private:
  mutable kelp::VCriticalSection fLock;
  std::vector<VTaskParameter*> fParameters;  // retained
  kelp::VCriticalSection fCreateLock;        // held while a request finds or makes its process
};

// Starts a cooperative executor process in the main task.
class VCreateQ7TaskMessage : public kelp::VMessage {
 public:
  VCreateQ7TaskMessage(CStrataBaseContext* context, VTaskParameter* parameter, const kelp::VString& name,
                       const kelp::VUUID& uuid)
      : fContext(context), fParameter(parameter), fName(name), fUUID(uuid) {}
  int32_t GetProcessNumber() const { return fProcess; }

 protected:
  void DoExecute() override;

 private:
  CStrataBaseContext* fContext;
  VTaskParameter* fParameter;
  kelp::VString fName;
  kelp::VUUID fUUID;
  int32_t fProcess = -1;
};

// An SQL login checked with the security manager, in the main task when asked from a preemptive one.
class VCooperativeMessage : public kelp::VMessage {
 public:
  VCooperativeMessage(const kelp::VString& user, const kelp::VString& password, bool passwordFlag,
                      int32_t* outUserID)
      : fUser(user), fPassword(password), fPasswordFlag(passwordFlag), fUserID(outUserID) {}
  // Runs the check here, or in the main task (waiting up to 30 s) from a preemptive task.
  void Execute();
  bool Succeeded() const { return fSuccess; }

 protected:
  ~VCooperativeMessage() override;
  void DoExecute() override;

 private:
  kelp::VString fUser;
  kelp::VString fPassword;  // cleared once checked
  bool fPasswordFlag;
  int32_t* fUserID;         // may be null
  bool fSuccess = false;
};
