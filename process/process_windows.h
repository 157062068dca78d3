// What the processes and their events ask of the window layer: the windows the program manages (by
// reference number, by hit, the front and focused ones), their states and the input roles, the
// windows of one process, and the making of a process's hidden base window. The window layer (ui)
// implements IQ7ProcessWindows and the program installs it at start-up, as the test harness does;
// until then the processes see no window and can make none. Only the main thread (the main fiber and
// the cooperative processes) asks for managed windows.
// IEventDispatcher is the other way round: what the window layer hands the input events of a window
// to, implemented here by the processes' dispatcher (q7_event_dispatcher.h).
#pragma once

#include <cstdint>

#include "process/window_records.h"

class VDBLanguageContext;
class VQ7DrawingContext;
namespace kelp {
class VEvent;
class VKeyEvent;
class VMouseEvent;
class VWheelEvent;
struct VEventPoint;
}  // namespace kelp

// What the toolkit hands every key, mouse and wheel event of a window to; true: the event was taken.
class IEventDispatcher {
 public:
  virtual ~IEventDispatcher() = default;
  virtual bool DispatchKeyEvent(VWindowRecord* window, kelp::VKeyEvent* event) = 0;
  virtual bool DispatchMouseEvent(VWindowRecord* window, kelp::VMouseEvent* event) = 0;
  virtual bool DispatchWheelEvent(VWindowRecord* window, kelp::VWheelEvent* event) = 0;
};

// A null window answers a null state, reference number 0 and owner -1.
class IQ7ProcessWindows {
 public:
  virtual ~IQ7ProcessWindows() = default;

  // ----- The managed windows.
  // The window of that reference number; null when none.
  virtual VWindowRecord* FindWindowByID(int32_t id) = 0;
  virtual VQ7WindowState* GetStateByID(int32_t id) = 0;
  virtual VQ7WindowState* GetState(const VWindowRecord* window) = 0;
  virtual int32_t GetWindowID(const VWindowRecord* window) = 0;
  // The reference number of the window whose state that is; 0 when none.
  virtual int32_t GetStateWindowID(const VQ7WindowState* state) = 0;
  // The process that owns the window; -1 when unknown.
  virtual int32_t GetOwner(const VWindowRecord* window) = 0;
  // The process that owns the window of that number; -1 when none.
  virtual int32_t GetOwnerByID(int32_t id) = 0;
  // The window of process number, front-most first, that needs drawing and may be drawn now.
  virtual VQ7WindowState* GetFirstDirtyWindowStateEligibleForUpdate(int32_t number) = 0;
  // The front-most visible window that holds the global point, or null.
  virtual VWindowRecord* FindWindowByHit(const kelp::VEventPoint& where) = 0;
  // The last window of the window stack of process number, or null.
  virtual VWindowRecord* GetLastStackWindow(int32_t number) {
    (void)number;
    return nullptr;
  }
  virtual VWindowRecord* GetActiveWindow() = 0;
  virtual VWindowRecord* GetFrontWindow(bool withFloating) = 0;
  virtual VWindowRecord* GetFrontDocumentWindow() = 0;
  virtual VWindowRecord* GetKeyboardFocus() = 0;
  // The keyboard focus, else the active window.
  virtual VWindowRecord* GetSystemFocus() = 0;

  // ----- The input roles.
  virtual VWindowRecord* GetCaptureWindow() = 0;
  // Routes the mouse to window; null releases the capture.
  virtual void CaptureMouse(VWindowRecord* window) = 0;
  // When another window holds the capture, posts the close command of that window.
  virtual void CloseCaptureIfDifferent(VWindowRecord* window) = 0;
  virtual VWindowRecord* GetWantsMouseUpWindow() = 0;
  virtual void UnregisterMouseUpWindow() = 0;
  virtual void SetLastMouseUpTicks(uint32_t ticks) = 0;

  // ----- Drawing.
  // The window's update region is done; UpdateSystemUpdateRegion: what the system still had to draw.
  virtual void TrashUpdateRegion(VWindowRecord* window) = 0;
  virtual void UpdateSystemUpdateRegion(VWindowRecord* window) = 0;
  // Clips what is drawn next into context to rect.
  virtual void SetClip(VQ7DrawingContext* context, const VWindowRect& rect) = 0;

  // ----- The windows of a process.
  // Hidden (0 on success), shown, brought to the front, closed (their states go with them).
  virtual int16_t HideProcessWindows(int32_t number) = 0;
  virtual void ShowProcessWindows(int32_t number) = 0;
  virtual void BringProcessWindowsToFront(int32_t number, VDBLanguageContext* context) = 0;
  virtual void CloseProcessWindows(int32_t number) = 0;
  // Idle-time window housekeeping of the current process.
  virtual void IdleWindows() = 0;

  // ----- New windows and where they go.
  // A new window of the calling process (one reference), or null when none can be made.
  virtual VWindowRecord* NewWindow(const VWindowRect& frame, const kelp::VString& title, int16_t type,
                                   int32_t level, VWindowRecord* parent, uint32_t options, int32_t options2) = 0;
  virtual VWindowRect GetMainScreenFrame() = 0;
  // The height of the visible toolbar; 0: none is shown.
  virtual int32_t GetVisibleToolbarHeight() = 0;
  // Whether the application is in the background.
  virtual bool IsApplicationInBackground() = 0;
};

// Installs the window layer's answers (not owned; null: back to no windows).
void SetQ7ProcessWindows(IQ7ProcessWindows* windows);
// The installed answers, else those of a program without windows (nothing found, nothing made, the
// main screen 1920 × 1080 at the origin, no toolbar, never in the background).
IQ7ProcessWindows& Q7ProcessWindows();
