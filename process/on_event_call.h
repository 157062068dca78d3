// The on-event-call process: a project method installed by the language sees every key press and
// mouse click of the application before the window it aims at. One process of kind -8 runs it; it
// makes itself the priority process of the event dispatcher, so that key and mouse events are queued
// to it first; for each it sets the system variables that describe the event, calls the method, and
// passes the event on to its window's process unless the method discarded it. One controller per
// open database drives the process.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VTask;
}
class VMethodInfo_resource;
class VQ7Database;
class VQ7Event;
class VQ7TaskConcrete;

class VOnEventCallBackController : public kelp::VObject, public kelp::IRefCountable {
 public:
  VOnEventCallBackController() = default;

  // Installs the method of that name (a name that names no runnable method installs none: the
  // process still takes the events, and drops key-down and click events) and makes sure a process
  // named processName runs it. False when no process could be started.
  bool Start(VQ7Database* database, const kelp::VString& processName, const kelp::VString& methodName);
  // Kills the process's task, when there is one.
  void KillTask();
  // Whether the process's task is running.
  bool IsActive();
  // The process's toolbox task (retained), or null.
  kelp::VTask* RetainVTask();
  // The name given to the last Start.
  const kelp::VString& GetMethodName() const { return fMethodName; }
  // The process's number, 0 when none.
  int32_t GetProcessNumber() const;

  // The process's entry (argument: the controller) and loop.
  static void _RunProc(VQ7TaskConcrete* process, kelp::IRefCountable* argument);
  void _Run(VQ7TaskConcrete* process);
  // One call of the method for one event.
  void _CallOnEvenProc(VQ7TaskConcrete* process, VQ7Event* event);

 protected:
  ~VOnEventCallBackController() override;

 private:
  kelp::VString fMethodName;
  std::atomic<VQ7TaskConcrete*> fProcess{nullptr};       // not retained
  std::atomic<VMethodInfo_resource*> fMethod{nullptr};   // retained; null when none
};

// The controller of database (borrowed; made on first request), or null for a null database.
VOnEventCallBackController* GetOnEventCallBackController(VQ7Database* database);
// database closes: its process is killed and its controller released.
void ForgetOnEventCallBackController(VQ7Database* database);

// The keep-event flag: set before each event the on-event method sees, cleared by the discard
// command, so that the event is not passed on.
void SetKeepEvent(bool keep);
bool GetKeepEvent();
