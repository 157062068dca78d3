// VQ7Worker and VQ7WorkerMessage: a worker is a language process seen as a mailbox. Any process posts
// method calls to it (worker messages, each with its own deep copy of the arguments in a method
// parameter list) and the worker's process runs them one after the other in its own language
// context. A persistent worker is registered by name, gets a process when a message arrives and none
// runs, and keeps that process between messages; a volatile worker gives a message queue to one
// process: the private worker of a launched method holds its start message, and a running process
// may make one for itself so that messages can be posted to it.
#pragma once

#include <cstdint>
#include <deque>

#include "core/value/champvar.h"
#include "language/runtime/parameter_list.h"
#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VTask;
}
class VDBLanguageContext;
class VFormContext;
class VMethodInfo_resource;
class VQ7Database;
class VQ7ServerUser;
class VQ7Task;
class VQ7TaskConcrete;
class VTaskStartupParameters_q7method;

class VQ7WorkerMessage : public kelp::IRefCountable {
 public:
  // A call of a project method with params (element 0 the result, 1..n the arguments), whose
  // content the message takes by swapping: the caller's list is left empty. trace: the method starts
  // under the debugger. One reference for the caller.
  static VQ7WorkerMessage* CreateProjectMethodMessage(const VMethodInfo_resource* method,
                                                      VLanguageParameterList& params, bool trace);
  // A call of database method methodNumber of database, without parameters.
  static VQ7WorkerMessage* CreateDatabaseMethodMessage(VQ7Database* database, int16_t methodNumber);
  // Fills out (emptied first) with count + 1 elements: an undefined result, then deep copies of
  // cells[1..count] (objects and collections cloned), so that the list may cross to another
  // process. cells may be null when count is 0 or less.
  static void CopyArguments(int32_t count, const ChampVar* cells, VLanguageParameterList& out);

  // Runs the call in ctx (with formContext, may be null) and answers its language error: 0 when
  // none, or when the context's error method took it.
  int16_t _Execute(VDBLanguageContext* ctx, VFormContext* formContext);
  // Runs the call in the language context of formContext, for a message posted to a form.
  int16_t ExecuteInFormContext(VFormContext* formContext);

  VQ7Database* GetDatabase() const { return fDatabase; }
  VMethodInfo_resource* GetMethod() const { return fMethod; }
  int16_t GetDatabaseMethodNumber() const { return fDatabaseMethod; }
  const VLanguageParameterList& GetParameters() const { return fParameters; }
  bool GetTraceOnStart() const { return fTrace; }

 protected:
  ~VQ7WorkerMessage() override;

 private:
  VQ7WorkerMessage() : fParameters(0, 0) {}

  VQ7Database* fDatabase = nullptr;         // not retained; the method's, or the one given
  VMethodInfo_resource* fMethod = nullptr;  // retained; null in a database-method message
  int16_t fDatabaseMethod = 0;              // 0 in a project-method message
  VLanguageParameterList fParameters;       // element 0 the result
  bool fTrace = false;
};

class VQ7Worker : public kelp::IRefCountable {
 public:
  // A worker by name, with the method its process starts with (may be null) and the server user the
  // process works for (may be null, not kept). A non-persistent (private) worker is made just before
  // its process, so it counts as launching from the start.
  VQ7Worker(const kelp::VString& name, VMethodInfo_resource* method, bool persistent, VQ7ServerUser* serverUser);
  // The volatile worker of a running process, named after its task.
  explicit VQ7Worker(VQ7TaskConcrete* process);

  const kelp::VString& GetName() const { return fName; }
  bool IsPersistent() const { return fPersistent; }
  // Whether a new worker of the same name may take its place: no process runs it or is being
  // launched for it, and it is volatile or its queue is empty.
  bool CanRecycle() const;
  // What the worker's process starts with (borrowed; null without a method).
  VTaskStartupParameters_q7method* GetStartupParameters() const { return fStartupParameters; }

  // ----- The queue (each operation takes the lock)
  // Appends message (retained); null is ignored. A process that runs the worker and waits for
  // events or messages (user state 3 or 4) is woken. Posting starts no process.
  void PostMessage(VQ7WorkerMessage* message);
  // The oldest message with one reference for the caller, or null.
  VQ7WorkerMessage* PopMessage();
  bool HasPendingMessage() const;
  // Empties the queue.
  void PurgeMessages();

  // ----- Running
  // Runs the queued messages in order in ctx (null: the calling process's context) until one fails
  // (its error is answered and the following messages stay queued) or the queue is empty (0). Stops
  // with 0 before the next message, which stays queued, when ctx aborts (a failed message's error
  // shown to the user aborts it), the worker is asked to stop or its process's task is dying.
  // Nothing is run without a context.
  int16_t ExecuteMessages(VDBLanguageContext* ctx);
  // The body of the worker's process. A persistent worker waits for messages and runs them until it
  // is stopped, its process aborts or dies, or a message fails (which kills the process); a volatile
  // worker runs one message, its process's start message. Then the context is reset, the process is
  // no longer the worker's, and a process is started for what is still queued. Answers the last
  // language error.
  int16_t Run(VQ7TaskConcrete* process);
  // Starts a process for a persistent worker with queued messages when none runs or is launching.
  void CreateTaskIfNecessary();
  // The process running the worker (clears launching); null when it leaves, which empties the queue
  // when a stop asked for it.
  void SetRunningTask(VQ7TaskConcrete* process);
  VQ7TaskConcrete* GetRunningTask() const;
  bool IsLaunching() const;
  // The kill request: a running persistent worker's process leaves its loop at its next check (it is
  // woken when it waits for messages) and the queue is emptied when it leaves; otherwise the queue is
  // emptied at once.
  void StopPersistentWorkerTask();
  // Told when process, which has this worker, ends; forget: the table drops the worker.
  void TaskWillDie(VQ7Task* process, bool* forget);

 protected:
  ~VQ7Worker() override;

 private:
  // Whether the running process must leave its loop: asked to stop, or its task is dying.
  bool MustStop() const;
  // One wait of the worker's process for messages, at most ms (the task's messages run meanwhile).
  void WaitForMessages(kelp::VTask* task, int32_t ms);

  const kelp::VString fName;
  const bool fPersistent;
  VTaskStartupParameters_q7method* const fStartupParameters;  // owned; may be null; never changes
  mutable kelp::VCriticalSection fLock;  // guards what follows
  VQ7TaskConcrete* fRunningTask = nullptr;  // borrowed
  bool fLaunching;
  bool fStopRequested = false;
  bool fPurgeOnEnd = false;
  std::deque<VQ7WorkerMessage*> fMessages;  // retained, oldest first
};
