// VQ7EventDispatcher: the window layer hands it every key, mouse and wheel event of a window. It
// wraps the event, lets the application consume it as a shortcut, and otherwise queues it to the
// priority process when one is installed (the on-event-call process), else to the process that owns
// the window. Wheel events always go to the window's process.
#pragma once

#include "platform/basalt/vobject.h"
#include "process/process_windows.h"

class VQ7EventDispatcher : public kelp::VObject, public IEventDispatcher {
 public:
  // Each answers true for any event (also one that no queue took), false for a null event.
  bool DispatchKeyEvent(VWindowRecord* window, kelp::VKeyEvent* event) override;
  bool DispatchMouseEvent(VWindowRecord* window, kelp::VMouseEvent* event) override;
  bool DispatchWheelEvent(VWindowRecord* window, kelp::VWheelEvent* event) override;

 private:
  bool _DispatchEvent(VWindowRecord* window, kelp::VEvent* event);
};
