// VQ7WindowManager: the windows the program manages, front to back, each with its reference number
// and state (owner process, form, update suspension, what needs drawing), and the window roles of
// the input: the mouse capture, the window that asked for the next mouse up, the keyboard focus.
// Hit tests, the front window and the dirty windows of a process are answered over that list. It
// belongs to the main thread: only code running there (the main fiber and the cooperative
// processes) touches it.
#pragma once

#include <cstdint>
#include <vector>

#include "process/process_windows.h"
#include "ui/window_record.h"

class VDBLanguageContext;
namespace kelp {
class VEvent;
class VKeyEvent;
class VMouseEvent;
class VWheelEvent;
struct VEventPoint;
}  // namespace kelp

// The window level of documents (the front document window is the front-most of them); floating
// windows and palettes are above it.
constexpr int32_t kQ7DocumentWindowLevel = 0;

class VQ7WindowManager {
 public:
  // The program's window manager (always there in the headless program).
  static VQ7WindowManager* Get();

  // Manages window (retained) for process owner, in front of the others; answers its new reference
  // number. A window already managed keeps its number.
  int32_t AddWindow(VWindowRecord* window, int32_t owner);
  // Closes window: it leaves the list and every role it held, and its reference is released.
  void CloseWindow(VWindowRecord* window);
  // Closes every window of process number.
  void CloseProcessWindows(int32_t number);

  VWindowRecord* FindQ7WindowByID(int32_t id) const;
  VQ7WindowState* GetStateByID(int32_t id) const;
  VQ7WindowState* FindState(const VWindowRecord* window) const;
  int32_t GetQ7WindowID(const VQ7WindowState* state) const;
  // The process that owns the window of that number; -1 when none.
  int32_t GetProcessQ7ID(int32_t id) const;
  // The window of process number, front-most first, that needs drawing and may be drawn now
  // (visible, updates not suspended); null when none.
  VQ7WindowState* GetFirstDirtyWindowStateEligibleForUpdate(int32_t number) const;
  VQ7WindowState* GetFirstDirtyWindowState() const;

  // The front-most visible window that holds the global point, or null.
  VWindowRecord* FindWindowByHit(const kelp::VEventPoint& where) const;
  // The front-most visible window, and the front-most visible window of the document level.
  VWindowRecord* GetFrontWindow() const;
  VWindowRecord* GetFrontDocumentWindow() const;
  // Brings window to the front of the list.
  void BringToFront(VWindowRecord* window);
  // The managed windows, front to back (borrowed).
  const std::vector<VWindowRecord*>& GetWindows() const { return fWindows; }
  // Raised each time a window is added or closed.
  int32_t GetModificationStamp() const { return fStamp; }

  // Input roles; a closed window loses them.
  VWindowRecord* GetCaptureWindow() const { return fCapture; }
  void SetCaptureWindow(VWindowRecord* window) { fCapture = window; }
  VWindowRecord* GetWantsMouseUpWindow() const { return fWantsMouseUp; }
  void SetWantsMouseUpWindow(VWindowRecord* window) { fWantsMouseUp = window; }
  VWindowRecord* GetKeyboardFocus() const { return fFocus; }
  void SetKeyboardFocus(VWindowRecord* window) { fFocus = window; }
  uint32_t GetLastMouseUpTicks() const { return fLastMouseUpTicks; }
  void SetLastMouseUpTicks(uint32_t ticks) { fLastMouseUpTicks = ticks; }

  // The toolkit's dispatcher of input events (IEventDispatcher of process/process_windows.h) (not owned), given by the application at start-up.
  IEventDispatcher* GetEventDispatcher() const { return fDispatcher; }
  void SetEventDispatcher(IEventDispatcher* dispatcher) { fDispatcher = dispatcher; }

 private:
  std::vector<VWindowRecord*> fWindows;  // retained; front first
  int32_t fNextID = 1;
  int32_t fStamp = 0;
  VWindowRecord* fCapture = nullptr;       // borrowed: one of fWindows
  VWindowRecord* fWantsMouseUp = nullptr;  // borrowed
  VWindowRecord* fFocus = nullptr;         // borrowed
  uint32_t fLastMouseUpTicks = 0;
  IEventDispatcher* fDispatcher = nullptr;
};

// ----- The window services of the processes and their events (null window: null pointer).
VWindowRecord* FindQ7WindowByID(int32_t id);
int32_t GetQ7WindowID(const VWindowRecord* window);
VQ7WindowState* GetQ7WindowState(const VWindowRecord* window);
void SetQ7WindowKind(VWindowRecord* window, int16_t kind);
// The window's level (kQ7DocumentWindowLevel for documents); 0 for the null window.
int32_t GetWindowLevel(const VWindowRecord* window);
// The process that owns the window; -1 when unknown.
int32_t getprocessid(const VWindowRecord* window);
VWindowRecord* GetCurActiveWindow();
VWindowRecord* GetFrontQ7Window(bool withFloating);
VWindowRecord* GetFrontDocumentQ7Window();
// Whether the window reacts to the menus: a window of the document level that the window manager
// manages (palettes, floating windows and dialogs above it do not). False for the null window.
bool IsMenuHandler(const VWindowRecord* window);
VWindowRecord* GetKeyboardFocusQ7();
void SetKeyboardFocusQ7(VWindowRecord* window);
// The window with the system's focus: the keyboard focus, else the active window.
VWindowRecord* GetSystemFocusQ7();
VWindowRecord* GetCaptureQ7Mouse();
// Routes the mouse to window; null releases the capture.
void CaptureQ7Mouse(VWindowRecord* window);
bool IsMouseCaptureWindow(const VWindowRecord* window);
// When another window holds the capture, posts the close command of that window.
void CloseCaptureQ7MouseIfDifferent(VWindowRecord* window);
VWindowRecord* GetWantsMouseUpWindow();
void RegisterMouseUpWindow(VWindowRecord* window);
void UnregisterMouseUpWindow();
void SetLastMouseUpTicksCount(uint32_t ticks);
// Marks part of the window as needing drawing (the whole window for an empty rectangle).
void InvalidateQ7Window(VWindowRecord* window, const VWindowRect& rect = VWindowRect());
// The window's update region is done.
void TrashUpdateRegion(VWindowRecord* window);
// Whatever the system still had to draw of the window is done (the same as TrashUpdateRegion here).
void UpdateSystemUpdateRegion(VWindowRecord* window);
// Lowers (true) or raises (false) the window's update suspension count.
void SetUpdateEventsEnabled(VWindowRecord* window, bool enabled);
// Closes the windows of process number (their states go with them).
void delwstateproc(int32_t number);
// Idle-time window housekeeping of the current process (nothing to do without a display).
void IdleWindows();

// The windows of a process: hidden (0 on success), shown, brought to the front.
int16_t HideProcessWindows(int32_t number);
void ShowProcessWindows(int32_t number);
void BringProcessWindowsToFront(int32_t number, VDBLanguageContext* context);
