// Taking events in a process: the wait for the next event and the event scope's passes.
#include "process/q7_event_scope.h"

#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "process/process_windows.h"
#include "process/q7_event.h"
#include "process/q7_event_hooks.h"
#include "process/q7_scheduler.h"
#include "process/q7_task.h"

namespace {

// Nulling the slot keeps a second call from releasing the same reference again.
void ClearEvent(VQ7Event*& slot) {
  if (slot) slot->Release();
  slot = nullptr;
}

}  // namespace

VQ7Event* RetainNextQ7Event(int ticks) {
  VQ7Scheduler* scheduler = VQ7Scheduler::sInstance;
  // There is no event without a scheduler or outside a language process (theprocessid <= 0).
  if (!scheduler || theprocessid <= 0) return nullptr;
  int32_t number = theprocessid;
  // Events whose Execute handles them are released and the loop takes the next one; only an
  // unhandled event or none ends it.
  for (;;) {
    processinfo* record = scheduler->GetProcess(number);
    // The process's record is gone once the process ended.
    if (!record) return nullptr;
    if (VQ7TaskConcrete* process = GetCurrentQ7Task()) process->CheckThingsToDo();
    // Pending messages of the task run first, so events posted through them are in the queue
    // before getevent.
    kelp::VTask::GetCurrent()->ExecuteMessages(true);
    ClearEvent(record->fCurrentEvent);
    ClearEvent(record->fPreviousEvent);
    VQ7Event* event = getevent(number, true);
    if (event) {
      // With an event ready, one yield lets other processes run. Otherwise the process waits up to
      // ticks and tries once more.
      kelp::VTaskMgr::YieldNow();
    } else {
      scheduler->WaitForEvent(double(ticks));
      event = getevent(number, true);
    }
    SetCurrentQ7Event(event);
    if (!event) {
      // Nothing came after the wait, so the application idles and the caller gets null.
      Q7ApplicationIdle();
      return nullptr;
    }
    // The reference from getevent goes to the caller.
    if (!event->Execute()) return event;
    SetCurrentQ7Event(nullptr);
    event->Release();
  }
}

VQ7EventScope::~VQ7EventScope() { ClearEvent(fEvent); }

VQ7Event* VQ7EventScope::WaitNextQ7Event(int delay) {
  // The previously held event is released first, which is why a returned pointer is valid only
  // until the next wait.
  ClearEvent(fEvent);
  fEvent = RetainNextQ7Event(delay);
  return fEvent;
}

VQ7Event* VQ7EventScope::WaitNextQ7Event() { return WaitNextQ7Event(GetIdlingPeriodForAllFormsInCurrentProcess()); }

bool VQ7EventScope::RunEventLoop(saisierec* form) {
  VQ7Event* event = WaitNextQ7Event();
  _ProcessEvent(event, form, true);
  return event != nullptr;
}

VQ7Command* VQ7EventScope::RunEventLoopAndGetQ7Comand(saisierec* form) {
  VQ7Event* event = WaitNextQ7Event();
  bool handled = _ProcessEvent(event, form, false);
  if (!handled && event && event->GetKind() == kQ7EventKindCommand) return event->GetCommand();
  return nullptr;
}

bool VQ7EventScope::_ProcessEvent(VQ7Event* event, saisierec* form, bool handleCommands) {
  IQ7FormRuntime* runtime = GetQ7FormRuntime();
  saisierec* driver = form;
  // The loop descends while the opened form has an opened form of its own. For form→A→B, where B
  // opens nothing, the driver becomes A.
  while (runtime && driver) {
    saisierec* opened = runtime->GetOpenedInputForm(driver);
    if (!opened || !runtime->GetOpenedInputForm(opened)) break;
    driver = opened;
  }
  if (event) {
    // Dialog palettes see the event before the form driver.
    if (EventDialQ7Palette(event)) return true;
    bool handled = drivesaisie(driver, event);
    if (handleCommands && !handled && event->GetKind() == kQ7EventKindCommand) return ProcessQ7Command(event->GetCommand());
    return handled;
  }
  // A null event means the wait ran out. The windows idle, then the innermost opened form idles
  // and may be closed, or else the driver idles.
  Q7ProcessWindows().IdleWindows();
  if (runtime && driver) {
    if (saisierec* opened = runtime->GetOpenedInputForm(driver)) {
      runtime->Idle(opened);
      runtime->AutoKillIfNecessary(opened);
    } else {
      runtime->Idle(driver);
    }
  }
  return true;
}
