// VQ7TaskManager: the table of the language processes. It hands out process numbers (the lowest free
// slot from 1; slot 0 is the main fiber, which has no process object), makes the toolbox task and the
// process object of every process, runs the common entry of every process's task, drops processes
// that have ended, relays sleep, freeze and wake-up requests and makes the workers that processes
// start with, keeps the names of ended processes so that their numbers can still be named, and keeps
// the workers by name.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "process/q7_task.h"

namespace kelp {
class VTask;
}

class VQ7TaskManager : public kelp::VObject {
 public:
  VQ7TaskManager();
  ~VQ7TaskManager();

  // The program's table, made on first use.
  static VQ7TaskManager* Get();

  // Creates process kind (entry, stack size: 0 the kind's default, name, options, login token,
  // argument and worker: each retained by the process, the last three may be null): a fiber of the
  // main thread handed to the scheduler, or a thread of its own for a preemptive process (option
  // bit 7). With option bit 6 the caller executes its messages until the process has started or
  // failed to start; a failed start then empties the slot and answers null. A task that cannot
  // start fails the start at once, whatever the options: the creator is never left waiting. The
  // process with one reference for the caller, or null; *outUniqueID (when given) its unique ID, or 0.
  VQ7TaskConcrete* CreateTask(Q7TaskEntry entry, int32_t stackSize, const kelp::VString& name, taskusertype kind,
                              VTaskStartupOptions* options, VSecurityToken* token, kelp::IRefCountable* argument,
                              VQ7Worker* worker, uint32_t* outUniqueID);

  // Process number with a new reference; null when the number is out of range, the slot is empty or
  // the process has ended (which empties its slot).
  VQ7Task* GetTask(int32_t number);
  // The name of process number's task; for a process that ended and was dropped from the middle of
  // the table, its kept name; else (and for a negative number) an empty string.
  void GetTaskName(int32_t number, kelp::VString& name);
  // Whether the slot exists and holds a process (one that ended and was not dropped yet counts).
  bool IsValidPID(int32_t number);
  // The greatest process number (0 before any process).
  int32_t GetGreatestPID();
  // Processes in the table whose task has not ended.
  int32_t CountActiveTasks();
  bool HasActiveTasks() { return CountActiveTasks() > 0; }

  // Sleep, freeze and wake-up of process number: the calling process itself at once, another one
  // through its requests (a process that sleeps or is frozen is woken to serve the new request).
  void SleepTask(int32_t number, int32_t ms);
  void FreezeTask(int32_t number);
  // Ends the sleep or freeze of another process (nothing for the caller's own number).
  void AwakeTask(int32_t number);

  // A new private worker (not persistent, not registered) whose process starts with method; one
  // reference for the caller.
  VQ7Worker* CreatePrivateWorker(const kelp::VString& name, VMethodInfo_resource* method, VQ7ServerUser* serverUser);
  // A new volatile worker for process, registered by its name; one reference for the caller.
  VQ7Worker* CreateVolatileWorkerForTask(VQ7Task* process);
  // Registers worker (retained) by its name, unless a worker of that name is registered and cannot
  // be recycled; nothing for null.
  void RegisterWorker(VQ7Worker* worker);
  // Removes the worker's entry when it is that worker.
  void UnregisterWorker(VQ7Worker* worker);
  // Releases every registered worker.
  void ForgetAllWorkers();
  // The registered worker of that name with a new reference, or null.
  VQ7Worker* RetainWorker(const kelp::VString& name);
  // The registered worker of that name, or a new persistent worker of that name and method,
  // registered; a new reference, or null when none is registered and the name is empty or the method
  // null.
  VQ7Worker* RetainWorkerOrCreatePersistent(const kelp::VString& name, VMethodInfo_resource* method);

  // The scheduler could not start task, the fiber of a cooperative process: its start fails (start
  // state 1, the creator is signalled) and its slot is emptied.
  void TaskCouldNotStart(kelp::VTask* task);

 private:
  // The entry of every process's task.
  static kelp::sLONG _TaskQ7Proc(kelp::VTask* task);
  // Drops the processes whose task has ended (under fLock): those at the end of the table go with
  // their slots; those in the middle leave their names.
  void _PurgeDeadTasks();
  void _CollectDeadTaskName(VQ7TaskConcrete* process);
  // Fails the start of process and empties its slot when it still holds it.
  void _FailStart(VQ7TaskConcrete* process);
  // Empties the slot of process when it still holds it.
  void _EmptySlot(VQ7TaskConcrete* process);

  std::vector<VQ7TaskConcrete*> fTable;  // retained; slot 0 always null
  kelp::VCriticalSection fLock;          // guards fTable and fEndedNames
  std::vector<kelp::VString> fEndedNames;  // by process number
  std::unordered_map<kelp::VString, VQ7Worker*> fWorkers;  // retained; names compared exactly
  kelp::VCriticalSection fWorkersLock;   // guards fWorkers; never held with fLock
};

// The login token of the calling process with a new reference; when it has none, the token of the
// first process in number order that has one; null when no process has one.
VSecurityToken* RetainCurrentLoginToken();
