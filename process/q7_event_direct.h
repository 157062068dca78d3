// Direct drawing and resizing, and the front process. When the system asks the main thread to draw
// or resize a window whose form runs in another cooperative process, the main fiber hands that
// process a message and schedules processes until the process has run it: a form is only ever drawn
// or laid out by its own process. The front process is the process that owns the active window.
#pragma once

#include <cstdint>

struct saisierec;
class VQ7DrawingContext;
class VWindowRecord;
struct VWindowRect;

// Draws region of form into context, in the form's process; whether it was drawn (not: the window is
// drawn later through its update event).
bool DirectDrawForZ(saisierec* form, VQ7DrawingContext* context, const VWindowRect* region);
// Lays out the form of window after a resize, in the form's process.
void DirectGrowForWindow(VWindowRecord* window);
// The form draws region into context, with the window's drawing count raised.
void CallSaisieRecDrawRegion(saisierec* form, VQ7DrawingContext* context, const VWindowRect* region);
// Whether process number may be drawn directly now (needEmptyQueue: only with no event waiting).
bool FreeForDirectUpdate(int32_t number, bool needEmptyQueue);
// Whether process number has a direct drawing or resizing to run, or runs one.
bool IsProcessEncoursUpdateOrGrow(int32_t number);
// Number -1: all direct drawing on or off (counted); else that process's own count.
void SetDirectUpdate(int32_t number, bool on);
// Runs processes, from owner on, until owner has run its direct message.
void ScheduleProcessesUntilDirectUpdateOrGrowFinished(int32_t owner);

// ----- The front process (the free functions do nothing without the scheduler).
int32_t GetFrontProcessQ7(bool recheck);
void CheckIfFrontProcessHasChanged();
void MainWindowHasChanged(VWindowRecord* window);
bool CurProcessIsFrontmost();
// True once after each change of the front window, for the calling process.
bool FrontDocumentWindowChangedForCurrentProcess();
