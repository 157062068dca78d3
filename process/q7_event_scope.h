// How a process that runs a form or a dialog takes its events: VQ7EventScope waits for the next event
// of the calling process (RetainNextQ7Event) and holds it while the form driver runs it; one pass of
// RunEventLoop or RunEventLoopAndGetQ7Comand waits for one event and processes it.
#pragma once

#include "platform/basalt/vobject.h"

struct saisierec;
class VQ7Command;
class VQ7Event;

// Waits in the calling cooperative process for its next event that does not handle itself, at most
// ticks: one reference for the caller, or null when none came (the application idled).
VQ7Event* RetainNextQ7Event(int ticks);

class VQ7EventScope : public kelp::VObject {
 public:
  VQ7EventScope() = default;
  ~VQ7EventScope() override;
  VQ7EventScope(const VQ7EventScope&) = delete;
  VQ7EventScope& operator=(const VQ7EventScope&) = delete;

  // The next event of the calling process (borrowed, valid until the next wait or the scope's end),
  // waiting at most delay ticks; null when none came.
  VQ7Event* WaitNextQ7Event(int delay);
  // The same, waiting at most the idle period of the process's forms.
  VQ7Event* WaitNextQ7Event();

  // One pass: wait for an event and run it through form; whether an event came.
  bool RunEventLoop(saisierec* form);
  // One pass that leaves commands to the caller: the command of a command event that form did not
  // handle (borrowed from the held event), else null.
  VQ7Command* RunEventLoopAndGetQ7Comand(saisierec* form);

 private:
  // Runs event (null: the wait ran out) through the dialog palettes and the form driver;
  // handleCommands: a command no form took goes to the application.
  bool _ProcessEvent(VQ7Event* event, saisierec* form, bool handleCommands);

  VQ7Event* fEvent = nullptr;  // retained
};
