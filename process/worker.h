// VQ7Worker and VQ7WorkerMessage: a worker is a queue of method calls that one process executes;
// a worker message is one project-method call with its own copy of the arguments, posted from any
// process and run in the worker's. So far the workers that give one process its start message (a
// private worker, made with the process that launches a method) or a message queue (a volatile
// worker made for a running process); named, persistent workers come with the worker commands.
#pragma once

#include <cstdint>
#include <deque>

#include "core/value/champvar.h"
#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VDBLanguageContext;
class VFormContext;
class VMethodInfo_resource;
class VQ7ServerUser;
class VQ7Task;
class VQ7TaskConcrete;
class VTaskStartupParameters_q7method;

class VQ7WorkerMessage : public kelp::IRefCountable {
 public:
  // A call of method with arguments: cells[0] is the result, cells[1..count] the arguments; each is
  // copied in full (objects and collections cloned), so the message may cross to another process.
  // One reference for the caller. trace: the method starts under the debugger.
  static VQ7WorkerMessage* CreateProjectMethodMessage(const VMethodInfo_resource* method, int32_t count,
                                                      const ChampVar* cells, bool trace);

  // Runs the call in ctx (with formContext, may be null) and answers its language error (0 when
  // none, or when the context's error method took it).
  int16_t _Execute(VDBLanguageContext* ctx, VFormContext* formContext);

  VMethodInfo_resource* GetMethod() const { return fMethod; }
  int32_t CountArguments() const { return fCount; }
  // Element i of the call's list (0 the result).
  const ChampVar& GetCell(int32_t i) const;

 protected:
  ~VQ7WorkerMessage() override;

 private:
  VQ7WorkerMessage() = default;

  VMethodInfo_resource* fMethod = nullptr;  // retained
  int32_t fCount = 0;
  char** fCells = nullptr;                  // count + 1 owned cells
  bool fTrace = false;
};

class VQ7Worker : public kelp::IRefCountable {
 public:
  // A worker by name, with the method its process starts with (may be null) and the server user the
  // process works for (may be null, not kept). Not persistent: launching from the start.
  VQ7Worker(const kelp::VString& name, VMethodInfo_resource* method, bool persistent, VQ7ServerUser* serverUser);
  // The volatile worker of running process (its task's name).
  explicit VQ7Worker(VQ7TaskConcrete* process);

  const kelp::VString& GetName() const { return fName; }
  bool IsPersistent() const { return fPersistent; }
  // Whether a new worker of the same name may take its place: no process runs it or is being
  // launched for it, and it is volatile or its queue is empty.
  bool CanRecycle() const;
  // What the worker's process starts with (borrowed; null without a method).
  VTaskStartupParameters_q7method* GetStartupParameters() const { return fStartupParameters; }

  // Appends message (retained); null is ignored.
  void PostMessage(VQ7WorkerMessage* message);
  // The oldest message with one reference for the caller, or null.
  VQ7WorkerMessage* PopMessage();
  bool HasPendingMessage() const;
  // Empties the queue.
  void PurgeMessages();

  // The body of the worker's process: a non-persistent worker runs one message, the start message of
  // its process, in the process's language context. Answers the language error it left.
  int16_t Run(VQ7TaskConcrete* process);
  void SetRunningTask(VQ7TaskConcrete* process);
  VQ7TaskConcrete* GetRunningTask() const;
  // The kill request: the queue is emptied (a running persistent worker leaves its loop first).
  void StopPersistentWorkerTask();
  // Told when process, which has this worker, ends; forget: the table drops the worker.
  void TaskWillDie(VQ7Task* process, bool* forget);

 protected:
  ~VQ7Worker() override;

 private:
  kelp::VString fName;
  bool fPersistent;
  bool fVolatile = false;  // made for a running process
  VTaskStartupParameters_q7method* fStartupParameters = nullptr;  // retained; may be null
  mutable kelp::VCriticalSection fLock;  // guards what follows
  VQ7TaskConcrete* fRunningTask = nullptr;  // borrowed
  bool fLaunching;
  bool fStopRequested = false;
  bool fPurgeOnEnd = false;
  std::deque<VQ7WorkerMessage*> fMessages;  // retained
};
