// The event dispatcher of the window layer, and the installed application and form-runtime
// handlers that events are handed to.
#include "process/q7_event_dispatcher.h"

#include "platform/vistra/vevent.h"
#include "process/process_windows.h"
#include "process/q7_event.h"
#include "process/q7_event_hooks.h"
#include "process/q7_scheduler.h"
#include "data/record_chooser.h"

namespace {

// Neither is owned; both are null until installed.
IQ7ApplicationEvents* sApplication = nullptr;
IQ7FormRuntime* sFormRuntime = nullptr;

// Forms idle at least this often when the current process runs none (ticks).
constexpr int32_t kIdlePeriodWithoutForms = 6;

}  // namespace

void SetQ7ApplicationEvents(IQ7ApplicationEvents* application) { sApplication = application; }
IQ7ApplicationEvents* GetQ7ApplicationEvents() { return sApplication; }
void SetQ7FormRuntime(IQ7FormRuntime* runtime) {
  sFormRuntime = runtime;
  // The data contexts choose related records through the form runtime once there is one.
  SetRecordChooser(runtime ? &ChooseRecordThroughFormRuntime : nullptr);
}
IQ7FormRuntime* GetQ7FormRuntime() { return sFormRuntime; }

// Without an installed application, every shortcut counts as unhandled.
bool HandleApplicationShortcut(VQ7Event* event) { return sApplication && sApplication->HandleApplicationShortcut(event); }

bool ProcessQ7Command(VQ7Command* command) { return sApplication && sApplication->ProcessQ7Command(command); }

void Q7ApplicationIdle() {
  if (sApplication) sApplication->Idle();
}

bool drivesaisie(saisierec* form, VQ7Event* event) { return sFormRuntime && sFormRuntime->DriveEvent(form, event); }

// The base implementation calls the record chooser's function by its qualified name, so the call
// does not land back on this virtual method.
bool IQ7FormRuntime::ChooseRecordInSelection(CStrataBaseContext* context, CStrataSelection* selection,
                                             int16_t destinationField, int16_t choiceField, VFormContext* form,
                                             int64_t* outPosition) {
  return ::ChooseRecordInSelection(context, selection, destinationField, choiceField, form, outPosition);
}

bool ChooseRecordThroughFormRuntime(CStrataBaseContext* context, CStrataSelection* selection, int16_t destinationField,
                                    int16_t choiceField, VFormContext* form, int64_t* outPosition) {
  // Goes through the installed runtime when there is one, so an override applies; otherwise it
  // goes straight to the record chooser.
  if (sFormRuntime)
    return sFormRuntime->ChooseRecordInSelection(context, selection, destinationField, choiceField, form, outPosition);
  return ::ChooseRecordInSelection(context, selection, destinationField, choiceField, form, outPosition);
}

int32_t GetIdlingPeriodForAllFormsInCurrentProcess() {
  return sFormRuntime ? sFormRuntime->GetIdlingPeriod() : kIdlePeriodWithoutForms;
}

bool EventDialQ7Palette(VQ7Event*) { return false; }

// ---------------------------------------------------------------------------------------------
// The dispatcher

bool VQ7EventDispatcher::_DispatchEvent(VWindowRecord* window, kelp::VEvent* event) {
  if (!event) return false;
  // The wrapper is released here after posting, so the queue keeps the event only through whatever
  // reference ProcessPostQ7Event takes.
  auto* wrapped = new VQ7Event(event);
  if (!HandleApplicationShortcut(wrapped)) {
    // getpriorityevent answers -1 when no priority process is set, and the event then goes to the
    // window's owner.
    int32_t target = getpriorityevent();
    if (target == -1) target = Q7ProcessWindows().GetOwner(window);
    ProcessPostQ7Event(wrapped, target);
  }
  wrapped->Release();
  return true;
}

bool VQ7EventDispatcher::DispatchKeyEvent(VWindowRecord* window, kelp::VKeyEvent* event) {
  // A window holding mouse capture receives key events in place of the given window.
  if (VWindowRecord* capture = Q7ProcessWindows().GetCaptureWindow()) window = capture;
  return _DispatchEvent(window, event);
}

bool VQ7EventDispatcher::DispatchMouseEvent(VWindowRecord* window, kelp::VMouseEvent* event) {
  // A mouse down closes the capture if it belongs to another window. A mouse up records its time
  // in ticks, as seconds times 60, so 2.5 s becomes 150.
  if (event && event->GetKind() == kelp::kEventKindMouseDown) Q7ProcessWindows().CloseCaptureIfDifferent(window);
  if (event && event->GetKind() == kelp::kEventKindMouseUp) Q7ProcessWindows().SetLastMouseUpTicks(uint32_t(event->GetTimeStamp() * 60));
  return _DispatchEvent(window, event);
}

bool VQ7EventDispatcher::DispatchWheelEvent(VWindowRecord* window, kelp::VWheelEvent* event) {
  if (!event) return false;
  // Wheel events skip the shortcut check and the priority process and go straight, unwrapped, to
  // the window's owner.
  ProcessPostVEvent(event, Q7ProcessWindows().GetOwner(window));
  return true;
}
