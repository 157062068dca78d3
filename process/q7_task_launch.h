// Starting and ending language processes: the two ways of creating a process (NewQ7Task with an
// entry, LaunchMethodTask with a project method), the choice between a cooperative and a preemptive
// process, and the start of a process in its own task (TaskQ7Proc: its data and language contexts,
// its base window, then its entry).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/value/champvar.h"
#include "process/q7_task.h"
#include "process/window_records.h"

class VDBBaseContext;
class VDBLanguageContext;
class VQ7Database;
namespace kelp {
class VUUID;
}

// Set by the debugger to stop in the next new process; a launch takes it and clears it.
extern std::atomic<bool> stopnewprocess;

// Creates a process with start options made of flags and the application database, under the
// caller's login token. The new process's number, or -1 when none was made or it failed to start.
int32_t NewQ7Task(Q7TaskEntry entry, int32_t stackSize, const kelp::VString& name, taskusertype kind, uint32_t flags,
                  kelp::IRefCountable* argument, uint32_t* outUniqueID);
// The same with given options and token (each may be null: flags 0 on the application database;
// no token); the process has no worker.
int32_t NewQ7Task(Q7TaskEntry entry, int32_t stackSize, const kelp::VString& name, taskusertype kind,
                  VTaskStartupOptions* options, VSecurityToken* token, kelp::IRefCountable* argument,
                  uint32_t* outUniqueID);

// Starts project method in a new process: a private worker holds the call (arguments[0] the result,
// arguments[1..count] copied, objects cloned) and the process runs it (entry null: TaskQ7MethodProc).
// A method that runs preemptively gets no base window. The process number, or -1.
int32_t LaunchMethodTask(VMethodInfo_resource* method, int32_t stackSize, const kelp::VString& name,
                         taskusertype kind, uint32_t flags, int32_t count, const ChampVar* arguments,
                         uint32_t* outUniqueID, Q7TaskEntry entry, VQ7ServerUser* serverUser,
                         const kelp::VUUID& contextID);
// Whether method runs in a preemptive process: only a compiled method of a local Unicode database
// that asks for it and that the compiler found thread-safe. Interpreted methods never do.
bool ShouldLaunchMethodInPreemptiveThread(VMethodInfo_resource* method);
// The database whose method list holds method: the application database or one of its components;
// null when none does.
VQ7Database* GetDatabaseOfMethod(const VMethodInfo_resource* method);
// The default entry of LaunchMethodTask: runs the process's worker when it has one.
void TaskQ7MethodProc(VQ7TaskConcrete* process, kelp::IRefCountable* argument);

// The start of a process, run in the process by the table's task entry; Close follows it.
void TaskQ7Proc(VQ7TaskConcrete* process);

// ======== the contexts of a process on a database
// The data context of process on database (one reference): when the process has no engine context
// yet, it gets one (a new one, or the open one of contextID when that is not null; both receive the
// negation of flag) over the engine base when one is open. Null when an engine context was needed and
// cannot be made.
VDBBaseContext* CreateBaseContext(VQ7Database* database, VQ7TaskConcrete* process, const kelp::VUUID& contextID,
                                  bool flag);
// Makes the process's base context when it has none (over the engine context the database names with
// VQ7Database::GetProcessEngineContext), its language context (bound to the process) and the
// contexts of the components; false when one of them cannot be made.
bool InitLanguageContexts(VQ7Database* database, VQ7TaskConcrete* process);
// The language context of process number on database, retained: the calling process's own context,
// or the fiber context of another process; null when the process does not exist.
VDBLanguageContext* RetainTaskLanguageContext(VQ7Database* database, int32_t process);

// The frame of the base window of process number, placed against the main screen and the toolbar.
VWindowRect ComputeBaseWindowFrame(int32_t number);

// The steps of a process's start and end, told to the listener installed for tests and logs.
enum class ETaskProcStep {
  kBaseContext,       // the base context was made
  kLanguageContexts,  // the language contexts were made
  kBaseWindow,        // the base window was made
  kStarted,           // start state 2; the entry is called next
  kEntryReturned,     // start state 3
  kEnded,             // the end was logged; Close follows
  kStartFailed,       // start state 1; the entry is never called
  kClosed,            // Close finished
};
using TaskProcListener = void (*)(VQ7TaskConcrete* process, ETaskProcStep step);
// Installs the listener (null: none); it is called in the process, on its own task.
void SetTaskProcListener(TaskProcListener listener);
void NotifyTaskProcStep(VQ7TaskConcrete* process, ETaskProcStep step);

// What the subsystems above do as a process starts and ends: the debug log records the start and the
// end (didStart once the contexts exist, willDie after the entry returned), and the print manager
// stops the ending process's printing for good (killPrinting, first in Close). Installed once at
// start-up by the program and the test harness; an unset hook does nothing.
struct VTaskLifeHooks {
  void (*didStart)(VQ7TaskConcrete* process) = nullptr;
  void (*willDie)(VQ7TaskConcrete* process) = nullptr;
  void (*killPrinting)() = nullptr;
};
void SetTaskLifeHooks(const VTaskLifeHooks& hooks);
