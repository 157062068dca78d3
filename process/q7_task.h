// VQ7Task and VQ7TaskConcrete: the process object of a language process, bound to the toolbox task
// (a fiber of the main thread, or a thread of its own) that runs it. It holds the process's number,
// kind and start state, its start options and entry, its language, data and engine contexts, its
// login token, its menu bar, the requests other processes make to it (abort, sleep, freeze) and the
// per-process slots of other subsystems. VTaskStartupOptions are the options a process starts with.
// The process table (task_manager.h) makes these objects; q7_task_launch.h starts and ends them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "language/runtime/current_process.h"
#include "platform/basalt/types.h"
#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vuuid.h"

namespace kelp {
class VTask;
}
class CStrataContext;
class VDBBaseContext;
class VDBLanguageContext;
class VDragContext;
class VMethodInfo_resource;
class VQ7Connection;
class VQ7Database;
class VQ7ServerUser;
class VQ7TaskConcrete;
class VQ7Worker;
class VResMessageArray;
class VSecurityToken;
class VTaskMenuBarController;
class VWindowRecord;

// The print margins a process keeps (in points), reset when the process is made.
struct VPrintMargins {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// The kind of a process. Negative kinds are system processes.
using taskusertype = int32_t;
enum : taskusertype {
  kTaskKindFirstProcess = -1,       // the first process, and a custom-menus menu command's process
  kTaskKindWeb = -3,                // a web process serving requests
  kTaskKindUtility = -7,
  kTaskKindOnEventCall = -8,
  kTaskKindPlugin = -9,             // started by a plug-in
  kTaskKindResourceUpdate = -10,
  kTaskKindClientPolling = -14,
  kTaskKindExitMethod = -16,
  kTaskKindBackup = -19,
  kTaskKindRestore = -21,
  kTaskKindVerify = -22,
  kTaskKindComponentBridge = -24,   // method executor and cooperative executors
  kTaskKindTimer = -25,
  kTaskKindAdministration = -30,
  kTaskKindIdleWeb = -32,           // a web process back in the pool of idle ones
  kTaskKindMenuMethod = 2,          // a method started in a new process for a menu item or the About box
  kTaskKindDesignMethod = 3,        // a method started by the design environment
  kTaskKindNewProcess = 4,          // the language's new-process command
  kTaskKindWorker = 5,              // the process of a worker
};

// Whether a person may abort a process of that kind.
bool UserCanKillTask(taskusertype kind);
// The default stack of a process of that kind: 524,288 bytes for every kind.
int32_t GetStackSizeFromTaskType(taskusertype kind);

// The body of a process, called with the process and its argument.
using Q7TaskEntry = void (*)(VQ7TaskConcrete* process, kelp::IRefCountable* argument);

// The options a process starts with. Created with one reference.
class VTaskStartupOptions : public kelp::VObject, public kelp::IRefCountable {
 public:
  // Flag bits.
  static constexpr uint32_t kBaseContextFlag = 1u << 0;     // handed to the database with the base context
  static constexpr uint32_t kBaseWindow = 1u << 1;          // make the hidden base window
  static constexpr uint32_t kBaseContext = 1u << 2;         // make the base context (or the start fails)
  static constexpr uint32_t kLanguageContexts = 1u << 3;    // make the language contexts (or the start fails)
  static constexpr uint32_t kTrace = 1u << 4;               // start under the debugger
  static constexpr uint32_t kNoResourceFile = 1u << 5;      // a cooperative process gets no resource file
  static constexpr uint32_t kWaitForStart = 1u << 6;        // the creator waits until started or failed
  static constexpr uint32_t kPreemptive = 1u << 7;          // a thread of its own

  // Both UUIDs left null. The creator's message queue is the calling task's.
  VTaskStartupOptions(uint32_t flags, VQ7Database* database);
  VTaskStartupOptions(uint32_t flags, VQ7Database* database, const kelp::VUUID& contextID,
                      const kelp::VUUID& secondID);

  uint32_t GetFlags() const { return fFlags; }
  bool HasFlag(uint32_t bit) const { return (fFlags & bit) != 0; }
  VQ7Database* GetDatabase() const { return fDatabase; }
  const kelp::VUUID& GetContextID() const { return fContextID; }
  const kelp::VUUID& GetSecondID() const { return fSecondID; }
  // The creating task (retained): its message queue is signalled once the process started or failed.
  kelp::VTask* GetCreator() const { return fCreator; }
  void SignalCreator() const;

 protected:
  ~VTaskStartupOptions() override;

 private:
  uint32_t fFlags;
  VQ7Database* fDatabase;  // not retained: the application database outlives its processes
  kelp::VUUID fContextID;
  kelp::VTask* fCreator;   // retained
  kelp::VUUID fSecondID;   // carried, not read
};

// What a worker's process starts with: the method to run (retained) and its database.
class VTaskStartupParameters_q7method : public kelp::VObject, public kelp::IRefCountable {
 public:
  // The server user is not kept.
  VTaskStartupParameters_q7method(VMethodInfo_resource* method, VQ7ServerUser* serverUser);
  // The method with a new reference; null when none.
  VMethodInfo_resource* RetainMethodInfo() const;
  VQ7Database* GetDatabase() const { return fDatabase; }
  const kelp::VUUID& GetID() const { return fID; }

 protected:
  ~VTaskStartupParameters_q7method() override;

 private:
  VQ7Database* fDatabase = nullptr;      // not retained
  int16_t fValue = 0;
  VMethodInfo_resource* fMethod;         // retained; may be null
  kelp::VUUID fID;
};

// An owned per-process slot that another subsystem fills (web service client, SQL session, plug-in
// variables, printing subtotals): deleted with the process.
class VQ7TaskSlot {
 public:
  virtual ~VQ7TaskSlot() = default;
};

class VQ7Task : public kelp::VObject, public VLanguageProcess {
 public:
  // Start states.
  enum : int32_t { kStarting = 0, kStartFailed = 1, kRunning = 2, kEnding = 3 };
  // Request bits of the request word.
  static constexpr uint32_t kRequestAbort = 1u << 1;
  static constexpr uint32_t kRequestSleep = 1u << 2;

  // A process on task (retained; null: the calling task) that the process table did not make: no
  // number, no options, no entry (code that needs a process object for the calling task, and tests).
  explicit VQ7Task(kelp::VTask* task = nullptr);
  // The process of slot number of the table, on task (retained), with its entry, kind, login token
  // (retained, may be null), options (retained), argument (retained, may be null) and worker
  // (retained, may be null); its unique ID is drawn from the program-wide counter.
  VQ7Task(int32_t number, kelp::VTask* task, Q7TaskEntry entry, taskusertype kind, VSecurityToken* token,
          VTaskStartupOptions* options, kelp::IRefCountable* argument, VQ7Worker* worker);

  int32_t GetNumber() const { return fNumber; }
  int32_t GetUniqueID() const { return fUniqueID; }
  taskusertype GetKind() const { return fKind.load(std::memory_order_relaxed); }
  void SetKind(taskusertype kind) { fKind.store(kind, std::memory_order_relaxed); }
  int32_t GetStartState() const { return fStartState.load(std::memory_order_acquire); }
  void SetStartState(int32_t state) { fStartState.store(state, std::memory_order_release); }
  kelp::VTask* GetTask() const { return fTask; }
  VTaskStartupOptions* GetStartupOptions() const { return fOptions; }
  kelp::IRefCountable* GetArgument() const { return fArgument; }
  Q7TaskEntry GetEntry() const { return fEntry; }
  VQ7Worker* GetWorker() const { return fWorker; }
  // Whether the process runs on a thread of its own.
  bool IsPreemptive() const;

  // The process's language context (owned reference); null until the database makes it.
  VDBLanguageContext* GetLanguageContext() const { return fLanguageContext; }
  void SetLanguageContext(VDBLanguageContext* context);
  // The language context with a new reference, for cooperative code on the main thread: null when
  // the process runs on a thread of its own, when the caller runs on a thread of its own other than
  // the main thread, or when the process has none.
  VDBLanguageContext* RetainFiberLanguageContext() const;

  // The login token with a new reference (null when none), read under the process lock.
  VSecurityToken* GetLoginToken() const;
  // Replaces the token under the lock (the new one retained, the old one released).
  void SetLoginToken(VSecurityToken* token);

  VTaskMenuBarController* GetMenuBarController() const { return fMenuBarController.get(); }

  // Resource notifications: posted from any task, executed by the process itself outside the lock.
  void PostResourceNotification(void (*function)(uint32_t, int32_t, int16_t), uint32_t a, int32_t b,
                                int16_t c) override;
  void ExecuteResourceNotifications() override;

  // ----- Requests, set from any thread and served by the process itself (CheckThingsToDo).
  // Asks the process to stop: stops its persistent worker, the abort request when it has a language
  // context, then its task is killed and woken; a web process also abandons its network I/O.
  void Abort();
  // A sleep of ms milliseconds (nothing for 0 or less), or a wait until the process is woken.
  void AskToSleep(int32_t ms);
  void AskToFreeze();
  // CheckThingsToDo (VLanguageProcess) serves the first pending request, sleep before abort: one
  // request per call.
  // Sleeps ms milliseconds, or waits until the task's message queue is signalled when ms is 0 or
  // less, executing the task's messages meanwhile. Called by the process itself.
  void FreezeOrSleep(int32_t ms);

  // Tells the process's SQL session that the computer goes to sleep or woke up, and answers its
  // result; 0 without a session (the SQL commands' sessions are not kept in processes yet).
  int32_t OnSleepOrWakeUpSQL(bool sleep) const {
    (void)sleep;
    return 0;
  }

  // When the process has no worker, the process table makes it a volatile one, kept.
  void MakeVolatileWorkerIfNecessary();

  // The remote client the process works for (not owned); its IP, empty without one.
  void SetClientConnectionID(VQ7Connection* connection) { fClientConnection = connection; }
  VQ7Connection* GetClientConnection() const { return fClientConnection; }
  kelp::VString GetClientIP() const { return kelp::VString(); }
  int32_t GetClientID() const { return 0; }
  bool IsStoredProcedure() const { return false; }

  // VLanguageProcess
  int32_t GetProcessNumber() const override { return fNumber; }
  void GetProcessName(kelp::VString& name) const override;
  VDBBaseContext* GetProcessBaseContext() const override { return nullptr; }
  VDBLanguageContext* GetProcessLanguageContext() const override { return fLanguageContext; }
  VSecurityToken* RetainProcessLoginToken() const override { return GetLoginToken(); }

  // Set when the process's windows were hidden.
  bool IsHidden() const { return fHidden != 0; }
  void SetHidden(bool hidden) { fHidden = hidden ? 1 : 0; }

 protected:
  ~VQ7Task() override;
  void ServeRequests() override;

  int32_t fNumber = 0;
  int32_t fUniqueID = 0;
  std::atomic<taskusertype> fKind{0};
  std::atomic<int32_t> fStartState{kStarting};
  kelp::VTask* fTask;                              // retained
  VTaskStartupOptions* fOptions = nullptr;         // retained; null for a process the table did not make
  kelp::IRefCountable* fArgument = nullptr;        // retained; may be null
  Q7TaskEntry fEntry = nullptr;
  VDBLanguageContext* fLanguageContext = nullptr;  // owned reference
  VSecurityToken* fLoginToken = nullptr;           // retained; under fLock
  int32_t fSleepDuration = 0;                      // ms of a sleep; -1 a freeze; written before the bit
  std::unique_ptr<VTaskMenuBarController> fMenuBarController;
  VResMessageArray* fResourceNotifications = nullptr;  // owned; made on first use; under fLock
  VQ7Worker* fWorker = nullptr;                    // retained; may be null
  VQ7Connection* fClientConnection = nullptr;      // not owned
  uint8_t fHidden = 0;
  mutable kelp::VCriticalSection fLock;            // guards the login token and the notifications
};

class VQ7TaskConcrete : public VQ7Task {
 public:
  using VQ7Task::VQ7Task;

  // The end of the process, called in the process after its entry returned.
  void Close();

  // The process-level engine context and the data context (owned references), made by the database
  // at the start of the process.
  CStrataContext* GetEngineContext() const { return fEngineContext; }
  void SetEngineContext(CStrataContext* context);
  VDBBaseContext* GetBaseContext() const { return fBaseContext; }
  VDBBaseContext* GetProcessBaseContext() const override { return fBaseContext; }
  void SetBaseContext(VDBBaseContext* context);

  // The hidden base window of the process (owned reference), made at its start when asked; it stays
  // with the process until the process's window stack keeps it.
  VWindowRecord* GetBaseWindow() const { return fBaseWindow; }
  void SetBaseWindow(VWindowRecord* window);

  // The connection to a remote SQL server opened by the SQL commands; closed at the end.
  void* GetApplicationConnection() const { return fApplicationConnection; }
  void SetApplicationConnection(void* connection) { fApplicationConnection = connection; }

  // Progress messages of the process are not shown while set.
  bool GetMessagesOff() const { return fMessagesOff != 0; }
  void SetMessagesOff(bool off) { fMessagesOff = off ? 1 : 0; }

  void* GetPluginArea() const { return fPluginArea; }
  void SetPluginArea(void* area) { fPluginArea = area; }
  bool GetAboutBoxShown() const { return fAboutBoxShown != 0; }
  void SetAboutBoxShown(bool shown) { fAboutBoxShown = shown ? 1 : 0; }
  bool GetFormPrinting() const { return fFormPrinting != 0; }
  void SetFormPrinting(bool printing) { fFormPrinting = printing ? 1 : 0; }
  // The size and title of the input form last made current with its window size asked for (the
  // input form command with "*"), kept for the windows the process opens next.
  void SetStoredFormSize(int16_t width, int16_t height) {
    fStoredFormWidth = width;
    fStoredFormHeight = height;
  }
  int16_t GetStoredFormWidth() const { return fStoredFormWidth; }
  int16_t GetStoredFormHeight() const { return fStoredFormHeight; }
  void SetStoredFormTitle(const kelp::VString& title) { fStoredFormTitle = title; }
  const kelp::VString& GetStoredFormTitle() const { return fStoredFormTitle; }
  VPrintMargins& GetPrintMargins() { return fPrintMargins; }
  int16_t* GetPrintMarginValues() { return fPrintMarginValues; }
  int32_t GetSendExtendedCharacters() const { return fSendExtendedCharacters; }
  void SetSendExtendedCharacters(int32_t mode) { fSendExtendedCharacters = mode; }

  // Set to 1 when the last action call of the process was refused by web authentication, else 0.
  int32_t GetWebAuthenticationRefused() const { return fWebAuthenticationRefused; }
  void SetWebAuthenticationRefused(int32_t refused) { fWebAuthenticationRefused = refused; }
  // True while the process runs On Web Authentication (each process its own: web processes run
  // side by side).
  bool IsInOnWebAuthentication() const { return fInOnWebAuthentication; }
  void SetInOnWebAuthentication(bool running) { fInOnWebAuthentication = running; }

  VDragContext* GetDragContext() const { return fDragContext; }
  // Replaces the drag context (the new one retained, the old one released).
  void SetDragContext(VDragContext* context);

  // Owned slots of other subsystems, deleted with the process.
  std::unique_ptr<VQ7TaskSlot>& PrintingAccumulationContext() { return fPrintingAccumulation; }
  std::unique_ptr<VQ7TaskSlot>& WebServiceClient() { return fWebServiceClient; }
  std::unique_ptr<VQ7TaskSlot>& SQLSession() { return fSQLSession; }
  std::unique_ptr<VQ7TaskSlot>& PluginVariables() { return fPluginVariables; }
  // One further reference-counted slot, for a subsystem to keep what it attaches to the process;
  // released at the end of the process.
  kelp::VRefPtr<kelp::IRefCountable>& ExtraSlot() { return fExtraSlot; }

 protected:
  ~VQ7TaskConcrete() override;

 private:
  void* fApplicationConnection = nullptr;
  CStrataContext* fEngineContext = nullptr;  // owned reference
  VDBBaseContext* fBaseContext = nullptr;    // owned reference
  VWindowRecord* fBaseWindow = nullptr;      // owned reference
  uint8_t fMessagesOff = 0;
  void* fPluginArea = nullptr;
  uint8_t fAboutBoxShown = 0;
  uint8_t fFormPrinting = 0;
  int16_t fStoredFormWidth = 0;   // 0 and 0 until an input form's size is stored
  int16_t fStoredFormHeight = 0;
  kelp::VString fStoredFormTitle;
  VPrintMargins fPrintMargins;
  int16_t fPrintMarginValues[4] = {};
  std::unique_ptr<VQ7TaskSlot> fPrintingAccumulation;
  int32_t fSendExtendedCharacters = 0;
  VDragContext* fDragContext = nullptr;  // retained
  int32_t fWebAuthenticationRefused = 0;
  bool fInOnWebAuthentication = false;
  std::unique_ptr<VQ7TaskSlot> fWebServiceClient;
  std::unique_ptr<VQ7TaskSlot> fSQLSession;
  std::unique_ptr<VQ7TaskSlot> fPluginVariables;
  kelp::VRefPtr<kelp::IRefCountable> fExtraSlot;
};

// The process the calling task runs, or null when it is not a language process.
VQ7TaskConcrete* GetCurrentQ7Task();
// Binds process to the calling task (null unbinds); the process table does it for the tasks it starts.
void SetCurrentQ7Task(VQ7TaskConcrete* process);
