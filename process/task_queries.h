// The free functions through which the program reaches its processes: lookups by number, name or
// toolbox task, their kind and name, showing, hiding and bringing their windows to the front, waiting
// for their end, the process iterator, the guard that turns progress messages off, and the list of
// every task of the program as JSON (the administration window and the activity commands).
// Every lookup goes through the process table and can be called from any thread.
#pragma once

#include <cstdint>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtask.h"
#include "process/q7_task.h"

namespace kelp {
class VJSONArray;
}
class VQ7Database;

// ----- Lookups
// Process number with a new reference, or null.
VQ7Task* GetQ7Task(int32_t number);
// The process that runs on task, with a new reference; null when the task is no language process.
VQ7Task* GetTaskuserForTask(kelp::VTask* task);
// Process number with a new reference, only when it has that unique ID and is running; else null.
VQ7Task* GetTaskuserForIndexAndID(int32_t number, uint32_t uniqueID);
bool IsValidTaskID(int32_t number);
int32_t GetGreatestQ7TaskID();
bool HasActiveQ7Tasks();
int32_t CountActiveQ7Tasks();
void GetTaskName(int32_t number, kelp::VString& name);
// The process number of task (0 when it is no language process).
int32_t getprocessid(kelp::VTask* task);
// The kind of process number, 0 when there is none; settasktype changes the kind of an existing one.
taskusertype getprocesstype(int32_t number);
void settasktype(int32_t number, taskusertype kind);
// The smallest number of a process whose name matches name ('@' is the wildcard, case and accents
// ignored); 0 when none.
int32_t FindQ7TaskByName(const kelp::VString& name);
// The processes that are not the cache manager (-31), the timer (-25) or the indexing process (-15).
int16_t CountUserProcesses();
// The system ID of task in decimal (empty for null).
void GetTaskSystemID(kelp::VTask* task, kelp::VString& out);

// ----- Process states
// The process state that the language reports for a toolbox user state.
int32_t TaskUserStateToQ7ProcessState(kelp::TaskUserState state);
// Every task of the program as a JSON array (one reference for the caller).
kelp::VJSONArray* CreateProcessesJSONArray();

// ----- Actions
// 0 when hidden, or for processes 0 and 1 and unknown numbers (nothing is hidden then); else the
// window layer's error.
int16_t HideQ7Task(int32_t number);
void ShowQ7Task(int32_t number);
void BringQ7TaskToFront(int32_t number, VQ7Database* database);
// Waits until process number (with that unique ID) has ended, keeping the scheduler running on the
// main task; returns at once when there is no such process.
void WaitTaskTermination(int32_t number, uint32_t uniqueID);
// Waits until the task has ended, turning the scheduler on the main task and handing over the
// thread elsewhere; with timeoutMs of 0 or more, at most that long. Answers whether it ended.
bool WaitForTaskEnd(kelp::VTask* task, int32_t timeoutMs = -1);

// Visits processes 1 to the greatest number, skipping empty slots and ended processes.
class VQ7TaskIterator : public kelp::VObject {
 public:
  VQ7TaskIterator();
  ~VQ7TaskIterator() override;
  VQ7TaskIterator(const VQ7TaskIterator&) = delete;
  VQ7TaskIterator& operator=(const VQ7TaskIterator&) = delete;

  // Moves to the next process; at the end the number is -1 and the process null.
  void _Next();
  // The current process (not retained), null at the end.
  VQ7Task* GetTask() const { return fTask; }
  int32_t GetNumber() const { return fNumber; }

 private:
  int32_t fNumber = 0;
  VQ7Task* fTask = nullptr;  // retained
};

// Turns the progress messages of the running cooperative process on or off for the life of the guard.
// Does nothing on a thread of its own or when no cooperative process runs.
class StMessageOffSetter : public kelp::VObject {
 public:
  explicit StMessageOffSetter(bool off);
  ~StMessageOffSetter() override;
  StMessageOffSetter(const StMessageOffSetter&) = delete;
  StMessageOffSetter& operator=(const StMessageOffSetter&) = delete;

 private:
  int32_t fNumber = -1;
  uint8_t fSavedOff = 0;
};
