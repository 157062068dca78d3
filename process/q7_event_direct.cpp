// Update events of the scheduler, direct drawing and resizing of the windows of processes, and the
// front process.
#include "process/q7_event_direct.h"

#include "platform/basalt/vmessage.h"
#include "platform/basalt/vtask.h"
#include "process/process_windows.h"
#include "process/q7_event.h"
#include "process/q7_event_hooks.h"
#include "process/q7_scheduler.h"

namespace {

// System event polling is off while it lives.
class StPollingOff {
 public:
  StPollingOff() { SetSystemEventPolling(false); }
  ~StPollingOff() { SetSystemEventPolling(true); }
  // Polling is turned back on in the destructor, so every return path of a function that holds one
  // restores it; copying is deleted so that a copy cannot turn polling on early.
  StPollingOff(const StPollingOff&) = delete;
  StPollingOff& operator=(const StPollingOff&) = delete;
};

// Null when there is no scheduler; otherwise whatever GetProcess answers for number, which callers
// here test for null.
processinfo* Record(int32_t number) {
  VQ7Scheduler* scheduler = VQ7Scheduler::sInstance;
  return scheduler ? scheduler->GetProcess(number) : nullptr;
}

// Drawing of a form asked of the form's process by the main fiber.
class VMessageDirectDraw : public kelp::VMessage {
 public:
  VMessageDirectDraw(saisierec* form, VQ7DrawingContext* context, const VWindowRect& region, VWindowRecord* window)
      : fForm(form), fContext(context), fRegion(region), fWindow(window) {}

 protected:
  // Runs on the owner's task. It looks the window state up again instead of trusting fForm, so a
  // form that left or was replaced in the window meanwhile is not drawn.
  void DoExecute() override {
    // The form may have left the window since the request.
    VQ7WindowState* state = Q7ProcessWindows().GetState(fWindow);
    if (state && state->fForm == fForm) CallSaisieRecDrawRegion(fForm, fContext, &fRegion);
  }

 private:
  saisierec* fForm;              // not owned
  VQ7DrawingContext* fContext;   // not owned
  // Held by value, so the message keeps its own copy of the caller's region.
  VWindowRect fRegion;
  VWindowRecord* fWindow;        // not owned: the main fiber holds the window while it waits
};

// Layout after a resize asked of the form's process by the main fiber.
class VMessageDirectGrow : public kelp::VMessage {
 public:
  explicit VMessageDirectGrow(VWindowRecord* window) : fWindow(window) {}

 protected:
  // Runs in the owner's process, where DirectGrowForWindow finds caller equal to owner and lays
  // out directly instead of sending another message.
  void DoExecute() override { DirectGrowForWindow(fWindow); }

 private:
  VWindowRecord* fWindow;  // not owned
};

// Hands message to process owner (as its pending direct message) and schedules until it ran; whether
// it ran.
bool RunInProcess(int32_t owner, kelp::VMessage* message) {
  // Callers have already found the record (through FreeForDirectUpdate or the check in
  // DirectGrowForWindow), so it is not tested here.
  processinfo* record = Record(owner);
  // The record holds its own reference, which the scheduling loop releases if the owner cannot run
  // it; the caller keeps and later releases its own.
  message->Retain();
  record->fPendingDirectMessage = message;
  message->ActivateContext(record->fTask);
  int32_t reason = 0;
  // The scheduler is entered only when not already inside it (level 0), and exited with the same
  // reason, so a nested call leaves the outer scheduling state alone.
  bool enter = gScheduler_level == 0;
  if (enter) reason = VQ7Scheduler::sInstance->EnterScheduler();
  ScheduleProcessesUntilDirectUpdateOrGrowFinished(owner);
  if (enter) VQ7Scheduler::sInstance->ExitScheduler(reason);
  // The caller's reference keeps message alive to be asked here even after the record dropped its
  // own.
  return message->IsExecuted();
}

// The front window as last seen, by reference number (a closed window leaves no dangling pointer).
int32_t sMainWindowID = 0;
// Raised on every change of the active window or of the background state; each process compares it
// with its fFrontChangeSeen.
int32_t sFrontChangeCount = 0;
// The background state last seen, so a switch to or from background is noticed even when the
// active window stays the same.
bool sInBackground = false;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Update events

void VQ7Scheduler::PollAndExecuteUpdateEvent() {
  // At most one update event of the current process is run per call; the polled event is released
  // after it ran.
  VQ7Event* event = PollQ7UpdateEvent(theprocessid, false);
  if (!event) return;
  event->Execute();
  event->Release();
}

// ---------------------------------------------------------------------------------------------
// Direct drawing and resizing

bool FreeForDirectUpdate(int32_t number, bool needEmptyQueue) {
  processinfo* record = Record(number);
  // Refused for an unknown process, one in I/O (fIOWord), one with a direct message already
  // pending, or while direct drawing is off for all (noDirectUpdate).
  if (!record || record->fIOWord || record->fPendingDirectMessage || noDirectUpdate != 0) return false;
  // A waiting process is drawn only if its count from SetDirectUpdateAllowedEvenIfWaitingForFlag
  // is above 0.
  if (record->fWaitFlag && record->fDirectUpdateWhileWaiting <= 0) return false;
  if (record->fDirectUpdateOff != 0) return false;
  // With needEmptyQueue, a process with queued events is refused; a missing queue counts as empty.
  return !needEmptyQueue || !record->fEventQueue || record->fEventQueue->GetCount() == 0;
}

bool IsProcessEncoursUpdateOrGrow(int32_t number) {
  processinfo* record = Record(number);
  return record && record->fPendingDirectMessage;
}

// The per-process count is not clamped, and FreeForDirectUpdate allows drawing only at exactly 0.
// Calls must pair: off then on gives 1 then 0, while a lone on gives -1, which also refuses.
void SetDirectUpdate(int32_t number, bool on) {
  if (number == -1) {
    if (on) {
      // The global count stops at 0, so extra "on" calls do nothing.
      if (noDirectUpdate > 0) --noDirectUpdate;
    } else {
      ++noDirectUpdate;
    }
    return;
  }
  if (processinfo* record = Record(number)) record->fDirectUpdateOff += on ? -1 : 1;
}

void VQ7Scheduler::SetDirectUpdate(bool on) { ::SetDirectUpdate(theprocessid, on); }

void VQ7Scheduler::SetDirectUpdateAllowedEvenIfWaitingForFlag(bool allowed) {
  // Counted like the others: FreeForDirectUpdate lets a waiting process be drawn only while this
  // count is above 0.
  if (processinfo* record = GetProcess(theprocessid)) record->fDirectUpdateWhileWaiting += allowed ? 1 : -1;
}

void ScheduleProcessesUntilDirectUpdateOrGrowFinished(int32_t owner) {
  VQ7Scheduler* scheduler = VQ7Scheduler::sInstance;
  if (!scheduler) return;
  StPollingOff pollingOff;
  int32_t first = owner;
  while (IsProcessEncoursUpdateOrGrow(owner)) {
    // The first pass starts at owner, and each pass stops as soon as the message is done. Example
    // with 5 slots and owner 3: first i = 3, 4, then each later pass runs i = 1 to 4.
    for (int32_t i = first; i < scheduler->CountSlots() && IsProcessEncoursUpdateOrGrow(owner); ++i)
      scheduler->ScheduleOneProcess(i, i != owner);
    if (!IsProcessEncoursUpdateOrGrow(owner)) break;
    processinfo* record = scheduler->GetProcess(owner);
    if (record->fSuspended != 0 || record->fTask->IsDead()) {
      // The owner cannot run it: the message is taken back unrun.
      record->fPendingDirectMessage->Release();
      // Clearing it ends the loop's condition and lets FreeForDirectUpdate accept the process
      // again.
      record->fPendingDirectMessage = nullptr;
      break;
    }
    first = 1;
    // Between passes, the main task runs its queued messages and pending processes are activated
    // before the slots are rescanned.
    kelp::VTask::GetMain()->ExecuteMessages(true);
    scheduler->ActivatePendingProcesses();
  }
}

void CallSaisieRecDrawRegion(saisierec* form, VQ7DrawingContext* context, const VWindowRect* region) {
  IQ7FormRuntime* runtime = GetQ7FormRuntime();
  if (!form || !context || !region || !runtime) return;
  IQ7ProcessWindows& windows = Q7ProcessWindows();
  VQ7WindowState* state = windows.GetState(runtime->GetWindow(form));
  if (!state) return;
  // The count is raised only for the span of the draw, and the clip is set to region first so the
  // form's drawing stays inside it.
  ++state->fDrawingCount;
  windows.SetClip(context, *region);
  runtime->DrawRegion(form, context, *region);
  --state->fDrawingCount;
}

bool DirectDrawForZ(saisierec* form, VQ7DrawingContext* context, const VWindowRect* region) {
  IQ7FormRuntime* runtime = GetQ7FormRuntime();
  if (!form || !context || !region || !runtime || !VQ7Scheduler::sInstance) return false;
  StPollingOff pollingOff;
  int32_t caller = theprocessid;
  int32_t owner = runtime->GetProcessNumber(form);
  // Called from a process (caller not 0): only the form's own process draws, directly, and any
  // other process is refused.
  if (caller != 0) {
    if (caller != owner) return false;
    CallSaisieRecDrawRegion(form, context, region);
    return true;
  }
  VWindowRecord* window = runtime->GetWindow(form);
  VQ7WindowState* state = Q7ProcessWindows().GetState(window);
  // From the main fiber, nothing is drawn directly while the window's update events are disabled
  // or direct drawing is off for all.
  if (!state || state->fUpdateEventsDisabled > 0 || noDirectUpdate > 0) return false;
  // A form with its own overlay context is drawn here on the main fiber without a message, once
  // its process is free.
  if (runtime->HasOverlayGraphicContext(form)) {
    if (!FreeForDirectUpdate(owner, false)) return false;
    CallSaisieRecDrawRegion(form, context, region);
    return true;
  }
  if (owner != 0) {
    if (!FreeForDirectUpdate(owner, false)) return false;
    // The check above found noDirectUpdate at 0 or less; it is held at 1 for the round trip so
    // that no other direct draw starts while processes are scheduled, and drops back after.
    noDirectUpdate = 1;
    auto* message = new VMessageDirectDraw(form, context, *region, window);
    bool drawn = RunInProcess(owner, message);
    message->Release();
    --noDirectUpdate;
    return drawn;
  }
  processinfo* main = Record(0);
  // Forms of process 0 are drawn on the main fiber only when process 0 is not in I/O, not waiting
  // and has its own direct drawing on.
  if (!main || main->fIOWord || main->fWaitFlag || main->fDirectUpdateOff != 0) return false;
  CallSaisieRecDrawRegion(form, context, region);
  return true;
}

void DirectGrowForWindow(VWindowRecord* window) {
  IQ7FormRuntime* runtime = GetQ7FormRuntime();
  IQ7ProcessWindows& windows = Q7ProcessWindows();
  VQ7WindowState* state = windows.GetState(window);
  if (!runtime || !state || !state->fForm) return;
  StPollingOff pollingOff;
  int32_t caller = theprocessid;
  int32_t owner = state->fOwner;
  // In the owner's own process, layout runs directly and then the window's system update region is
  // updated.
  if (caller == owner) {
    runtime->LayoutAfterGrow(state->fForm);
    windows.UpdateSystemUpdateRegion(window);
    return;
  }
  processinfo* record = Record(owner);
  // Only the main fiber sends the message, and only when the owner has no direct message pending;
  // otherwise nothing is laid out.
  if (caller != 0 || !record || record->fPendingDirectMessage) return;
  // The owner's direct drawing is off for the round trip, so a draw request arriving meanwhile is
  // refused by FreeForDirectUpdate.
  ++record->fDirectUpdateOff;
  auto* message = new VMessageDirectGrow(window);
  RunInProcess(owner, message);
  message->Release();
  // The owner may have ended meanwhile.
  if (processinfo* still = Record(owner)) --still->fDirectUpdateOff;
}

// ---------------------------------------------------------------------------------------------
// The front process

void VQ7Scheduler::FrontProcessHasChanged(int32_t number) {
  static bool sRunning = false;
  // Guards against reentry while a change is being handled.
  if (sRunning) return;
  sRunning = true;
  if (number == -1) number = 1;
  // The menu bar follows the front process once per-process menu bars exist.
  if (number != frontProcess && number >= 0 && GetProcess(number)) frontProcess = number;
  sRunning = false;
}

void VQ7Scheduler::DidWindowClosed(VWindowRecord* window) {
  // Drops the mouse capture and the mouse-up registration that point at the closing window, so
  // neither keeps a pointer to it.
  if (!window) return;
  IQ7ProcessWindows& windows = Q7ProcessWindows();
  if (windows.GetCaptureWindow() == window) windows.CaptureMouse(nullptr);
  if (windows.GetWantsMouseUpWindow() == window) windows.UnregisterMouseUpWindow();
}

void CheckIfFrontProcessHasChanged() {
  VQ7Scheduler* scheduler = VQ7Scheduler::sInstance;
  if (!scheduler) return;
  IQ7ProcessWindows& windows = Q7ProcessWindows();
  VWindowRecord* window = windows.GetActiveWindow();
  int32_t id = windows.GetWindowID(window);
  bool background = windows.IsApplicationInBackground();
  // An unknown front (-1) or a new active window ID counts as a change, and the front process is
  // recomputed from the window's owner. With the same window, only a switch of background state
  // raises the count.
  if (frontProcess == -1 || id != sMainWindowID) {
    sMainWindowID = id;
    ++sFrontChangeCount;
    sInBackground = background;
    scheduler->FrontProcessHasChanged(windows.GetOwner(window));
  } else if (background != sInBackground) {
    sInBackground = background;
    ++sFrontChangeCount;
  }
}

void MainWindowHasChanged(VWindowRecord* window) {
  VQ7Scheduler* scheduler = VQ7Scheduler::sInstance;
  if (!scheduler) return;
  IQ7ProcessWindows& windows = Q7ProcessWindows();
  int32_t id = windows.GetWindowID(window);
  // Like the window branch of CheckIfFrontProcessHasChanged, but for the given window and without
  // recording the background state.
  if (id == sMainWindowID) return;
  sMainWindowID = id;
  ++sFrontChangeCount;
  scheduler->FrontProcessHasChanged(windows.GetOwner(window));
}

int32_t GetFrontProcessQ7(bool recheck) {
  // Without a scheduler, the stored value is returned unchecked; otherwise it is rechecked when
  // unknown or when asked.
  if (!VQ7Scheduler::sInstance) return frontProcess;
  if (frontProcess == -1 || recheck) CheckIfFrontProcessHasChanged();
  return frontProcess;
}

bool CurProcessIsFrontmost() {
  if (!VQ7Scheduler::sInstance) return false;
  // Always rechecks the active window before comparing.
  CheckIfFrontProcessHasChanged();
  return frontProcess == theprocessid;
}

bool FrontDocumentWindowChangedForCurrentProcess() {
  VQ7Scheduler* scheduler = VQ7Scheduler::sInstance;
  processinfo* record = scheduler ? scheduler->GetProcess(theprocessid) : nullptr;
  // Each process keeps the count it last saw. With a count of 4 and fFrontChangeSeen of 3, the
  // call answers true and stores 4; later calls answer false until the next change.
  if (!record || record->fFrontChangeSeen == sFrontChangeCount) return false;
  record->fFrontChangeSeen = sFrontChangeCount;
  return true;
}
