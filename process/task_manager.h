// VQ7TaskManager: the table of the language processes. It hands out process numbers (the lowest free
// slot from 1; slot 0 is the main fiber, which has no process object), makes the toolbox task and the
// process object of every process, runs the common entry of every process's task, drops processes
// that have ended, relays sleep, freeze and wake-up requests and makes the workers that processes
// start with. So far the table as the processes need it; the names of ended processes, the named
// workers and the queries on processes come with the process commands.
#pragma once

#include <cstdint>
#include <map>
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
  // failed to start; a failed start then empties the slot and answers null. The process with one
  // reference for the caller, or null; *outUniqueID (when given) its unique ID, or 0.
  VQ7TaskConcrete* CreateTask(Q7TaskEntry entry, int32_t stackSize, const kelp::VString& name, taskusertype kind,
                              VTaskStartupOptions* options, VSecurityToken* token, kelp::IRefCountable* argument,
                              VQ7Worker* worker, uint32_t* outUniqueID);

  // Process number with a new reference; null when the number is out of range, the slot is empty or
  // the process has ended (which empties its slot).
  VQ7Task* GetTask(int32_t number);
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
  // Removes the worker's entry when it is that worker.
  void UnregisterWorker(VQ7Worker* worker);
  // The registered worker of that name with a new reference, or null.
  VQ7Worker* RetainWorker(const kelp::VString& name);

 private:
  // The entry of every process's task.
  static kelp::sLONG _TaskQ7Proc(kelp::VTask* task);
  // Drops the processes whose task has ended (under fLock).
  void _PurgeDeadTasks();

  std::vector<VQ7TaskConcrete*> fTable;  // retained; slot 0 always null
  kelp::VCriticalSection fLock;          // guards fTable
  std::map<kelp::VString, VQ7Worker*> fWorkers;  // retained; names compared exactly
  kelp::VCriticalSection fWorkersLock;   // guards fWorkers; never held with fLock
};

// The login token of the calling process with a new reference; null when it has none (and always,
// until users and groups exist).
VSecurityToken* RetainCurrentLoginToken();
