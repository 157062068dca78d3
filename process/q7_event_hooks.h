// What the events of the processes need of the application object and of the form runtime, as two
// installable handlers: the application consumes shortcuts, runs the commands that no form took and
// idles; the form runtime runs an event through a form, draws a form and lays it out after a resize,
// tells the data commands about the data entry a form runs (its list subforms) and lets the user
// choose a related record.
// Until the application object and the forms exist, nothing is installed (or the tests install
// their own) and the defaults answer "not handled". Both are installed and used on the main thread.
#pragma once

#include <cstdint>

struct saisierec;
class CStrataBaseContext;
class CStrataSelection;
class VFormContext;
class VQ7Command;
class VFormListContext;
class VQ7Event;
class VQ7WorkerMessage;
class VQ7DrawingContext;
class VWindowRecord;
struct VWindowRect;

class IQ7ApplicationEvents {
 public:
  virtual ~IQ7ApplicationEvents() = default;
  // Whether the application consumed the event as one of its shortcuts.
  virtual bool HandleApplicationShortcut(VQ7Event* event) = 0;
  // Runs a command that no form handled; whether it was handled.
  virtual bool ProcessQ7Command(VQ7Command* command) = 0;
  // Idle time of a process that found no event.
  virtual void Idle() = 0;
};

class IQ7FormRuntime {
 public:
  virtual ~IQ7FormRuntime() = default;
  // Runs event through form (its form and object methods); whether it was handled. form may be null.
  virtual bool DriveEvent(saisierec* form, VQ7Event* event) = 0;
  // The form's own handling of an event (an update event draws it).
  virtual bool HandleEvent(saisierec* form, VQ7Event* event) = 0;
  // The record form that a list form opened for a record; null when none.
  virtual saisierec* GetOpenedInputForm(saisierec* form) = 0;
  virtual void Idle(saisierec* form) = 0;
  // Closes the form when it was asked to close by itself and nothing holds it; whether it closed.
  virtual bool AutoKillIfNecessary(saisierec* form) = 0;
  virtual VWindowRecord* GetWindow(saisierec* form) = 0;
  // The number of the process that runs the form.
  virtual int32_t GetProcessNumber(saisierec* form) = 0;
  // Whether the form draws through an overlay context of its own.
  virtual bool HasOverlayGraphicContext(saisierec* form) = 0;
  // Draws the part of the form in region into context.
  virtual void DrawRegion(saisierec* form, VQ7DrawingContext* context, const VWindowRect& region) = 0;
  // Lays the form out again after its window was resized.
  virtual void LayoutAfterGrow(saisierec* form) = 0;
  // The idle period of the forms of the current process in ticks (the longest wait for an event).
  virtual int32_t GetIdlingPeriod() = 0;
  // Queues a method call (retained) for the form, which runs it in its form context; on the main
  // thread. A runtime that keeps no calls drops it.
  virtual void PostWorkerMessage(saisierec* form, VQ7WorkerMessage* message) {
    (void)form;
    (void)message;
  }
  // Whether form's form context is a list form's (rather than a record's input form).
  virtual bool IsListForm(saisierec* form) {
    (void)form;
    return false;
  }
  // The list subform that has the focus in the data entry of form (borrowed); null when no subform
  // has it or the focused one is not a list subform.
  virtual VFormListContext* GetFocusedListSubform(saisierec* form) {
    (void)form;
    return nullptr;
  }
  // The row of its list that the data entry of form is displaying (the list box sets it while it
  // draws a row); 0 when none.
  virtual int32_t GetDisplayedRowNumber(saisierec* form) {
    (void)form;
    return 0;
  }
  // Lets the user choose one record of selection (related "one" records, shown through
  // destinationField and choiceField of their table) over form (may be null): whether a record was
  // chosen, its position from 1 in outPosition (0 when none). No window can open yet, so the default
  // is the record chooser (data/record_chooser.h), whose dialog nothing runs without a display.
  virtual bool ChooseRecordInSelection(CStrataBaseContext* context, CStrataSelection* selection,
                                       int16_t destinationField, int16_t choiceField, VFormContext* form,
                                       int64_t* outPosition);
};

// The installed handlers (not owned); null when none.
void SetQ7ApplicationEvents(IQ7ApplicationEvents* application);
IQ7ApplicationEvents* GetQ7ApplicationEvents();
void SetQ7FormRuntime(IQ7FormRuntime* runtime);
IQ7FormRuntime* GetQ7FormRuntime();

// ----- The calls of the events, through the handlers.
bool HandleApplicationShortcut(VQ7Event* event);
bool ProcessQ7Command(VQ7Command* command);
void Q7ApplicationIdle();
bool drivesaisie(saisierec* form, VQ7Event* event);
// The choice of a related record (IQ7FormRuntime::ChooseRecordInSelection) through the installed form
// runtime; the record chooser's stand-in when none is installed.
bool ChooseRecordThroughFormRuntime(CStrataBaseContext* context, CStrataSelection* selection, int16_t destinationField,
                                    int16_t choiceField, VFormContext* form, int64_t* outPosition);
// The idle period of all forms of the current process; 6 ticks when it runs none.
int32_t GetIdlingPeriodForAllFormsInCurrentProcess();
// Whether a dialog palette of the older dialog interface took the event (there are none).
bool EventDialQ7Palette(VQ7Event* event);
