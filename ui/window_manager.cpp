// The window manager of the headless program: managed windows front to back, their states and the
// window roles of the input.
#include "ui/window_manager.h"

#include <algorithm>
#include <cmath>

#include "platform/vistra/vevent.h"
#include "process/q7_event.h"
#include "process/q7_event_direct.h"
#include "process/q7_event_loop.h"
#include "process/q7_scheduler.h"

namespace {

constexpr uint32_t kCloseCommand = 0x434C4F53;  // 'CLOS'

// Every free function below goes through this: off the main thread it answers null, so those
// functions fall back to their null-window answers (null, 0, -1) or do nothing, and the manager is
// never touched from another thread.
VQ7WindowManager* Manager() { return Q7OnMainThread() ? VQ7WindowManager::Get() : nullptr; }

}  // namespace

VQ7WindowManager* VQ7WindowManager::Get() {
  // Created on the first call and never deleted, so the pointer Get answers stays valid to the end
  // of the program; C++ makes the first initialization of a function-local static thread-safe.
  static VQ7WindowManager* sManager = new VQ7WindowManager();  // lives as long as the program
  return sManager;
}

int32_t VQ7WindowManager::AddWindow(VWindowRecord* window, int32_t owner) {
  if (!window) return 0;
  // A nonzero fID marks a managed record, which is left as it is, owner included; numbers come
  // from fNextID and are never reused, so a closed and re-added record gets a fresh one.
  if (window->fID != 0) return window->fID;
  // The list's own reference, balanced by the Release in CloseWindow.
  window->Retain();
  window->fID = fNextID++;
  // Reset before the owner is set, so no update region, suspension count or hidden-with-process
  // mark from an earlier life carries over.
  window->fState = VQ7WindowState();
  window->fState.fOwner = owner;
  // Inserting at the beginning makes the new window the front one: adding A and then B gives the
  // list B, A.
  fWindows.insert(fWindows.begin(), window);
  ++fStamp;
  // Reported with the front visible window after each change of the list; that window may be null
  // when none is visible.
  MainWindowHasChanged(GetFrontWindow());
  return window->fID;
}

void VQ7WindowManager::CloseWindow(VWindowRecord* window) {
  auto it = std::find(fWindows.begin(), fWindows.end(), window);
  // A window not in the list returns here untouched, as does a second close of the same window.
  if (it == fWindows.end()) return;
  fWindows.erase(it);
  ++fStamp;
  // The scheduler lets go of what referred to the window (the capture, the next mouse up).
  if (VQ7Scheduler::sInstance) VQ7Scheduler::sInstance->DidWindowClosed(window);
  // The three roles are cleared before the Release below, which may end the window's life, so none
  // of them points at it afterwards.
  if (fCapture == window) fCapture = nullptr;
  if (fWantsMouseUp == window) fWantsMouseUp = nullptr;
  if (fFocus == window) fFocus = nullptr;
  // With fID back at 0, FindState and the free functions treat the record as unmanaged even while
  // callers still hold it.
  window->fID = 0;
  window->fState = VQ7WindowState();
  window->Release();
  MainWindowHasChanged(GetFrontWindow());
}

void VQ7WindowManager::CloseProcessWindows(int32_t number) {
  // Collected first because CloseWindow erases from fWindows, which would break a range-for
  // running over that vector.
  std::vector<VWindowRecord*> owned;
  for (VWindowRecord* window : fWindows)
    if (window->fState.fOwner == number) owned.push_back(window);
  for (VWindowRecord* window : owned) CloseWindow(window);
}

VWindowRecord* VQ7WindowManager::FindQ7WindowByID(int32_t id) const {
  // 0 is the number of an unmanaged record, so it never matches.
  if (id == 0) return nullptr;
  for (VWindowRecord* window : fWindows)
    if (window->fID == id) return window;
  return nullptr;
}

VQ7WindowState* VQ7WindowManager::GetStateByID(int32_t id) const {
  VWindowRecord* window = FindQ7WindowByID(id);
  return window ? &window->fState : nullptr;
}

VQ7WindowState* VQ7WindowManager::FindState(const VWindowRecord* window) const {
  // Reads the state from the record itself without searching the list; a record never added or
  // already closed has fID 0 and gets null.
  if (!window || window->fID == 0) return nullptr;
  return const_cast<VQ7WindowState*>(&window->fState);
}

int32_t VQ7WindowManager::GetQ7WindowID(const VQ7WindowState* state) const {
  // Matches by the address of the state embedded in each record, so only a pointer taken from a
  // managed window's fState finds a number; anything else gives 0.
  for (VWindowRecord* window : fWindows)
    if (&window->fState == state) return window->fID;
  return 0;
}

int32_t VQ7WindowManager::GetProcessQ7ID(int32_t id) const {
  VWindowRecord* window = FindQ7WindowByID(id);
  return window ? window->fState.fOwner : -1;
}

VQ7WindowState* VQ7WindowManager::GetFirstDirtyWindowStateEligibleForUpdate(int32_t number) const {
  // Front to back, so the front-most qualifying window wins; fUpdateEventsDisabled counts
  // SetUpdateEventsEnabled(false) calls, and drawing is allowed only once it is back to 0.
  for (VWindowRecord* window : fWindows) {
    VQ7WindowState& state = window->fState;
    if (state.fOwner == number && state.IsDirty() && window->IsVisible() && state.fUpdateEventsDisabled <= 0)
      return &state;
  }
  return nullptr;
}

VQ7WindowState* VQ7WindowManager::GetFirstDirtyWindowState() const {
  // The same scan without the owner and suspension checks.
  for (VWindowRecord* window : fWindows)
    if (window->fState.IsDirty() && window->IsVisible()) return &window->fState;
  return nullptr;
}

VWindowRecord* VQ7WindowManager::FindWindowByHit(const kelp::VEventPoint& where) const {
  // Non-finite coordinates hit nothing.
  if (!std::isfinite(where.x) || !std::isfinite(where.y)) return nullptr;
  // Flooring puts a fractional point in the pixel that holds it, and frames are half-open: x 9.7
  // becomes 9, inside a frame whose right is 10, while x -0.5 becomes -1, outside a frame whose
  // left is 0.
  double h = std::floor(where.x), v = std::floor(where.y);
  for (VWindowRecord* window : fWindows) {
    const VWindowRect& frame = window->GetFrame();
    if (window->IsVisible() && v >= frame.top && v < frame.bottom && h >= frame.left && h < frame.right)
      return window;
  }
  return nullptr;
}

VWindowRecord* VQ7WindowManager::GetFrontWindow() const {
  for (VWindowRecord* window : fWindows)
    if (window->IsVisible()) return window;
  return nullptr;
}

VWindowRecord* VQ7WindowManager::GetFrontDocumentWindow() const {
  for (VWindowRecord* window : fWindows)
    if (window->IsVisible() && window->GetLevel() == kQ7DocumentWindowLevel) return window;
  return nullptr;
}

void VQ7WindowManager::BringToFront(VWindowRecord* window) {
  auto it = std::find(fWindows.begin(), fWindows.end(), window);
  if (it == fWindows.end()) return;
  // Rotating [begin, it+1) moves the window to the front and shifts those before it back by one in
  // their order: B, A, C with C brought forward becomes C, B, A. The stamp is not raised; it
  // counts only additions and closes.
  std::rotate(fWindows.begin(), it, it + 1);
  MainWindowHasChanged(GetFrontWindow());
}

// ---------------------------------------------------------------------------------------------
// Free functions

VWindowRecord* FindQ7WindowByID(int32_t id) {
  VQ7WindowManager* manager = Manager();
  return manager ? manager->FindQ7WindowByID(id) : nullptr;
}

// Reads the number from the record without going through Manager().
int32_t GetQ7WindowID(const VWindowRecord* window) { return window ? window->GetID() : 0; }

int32_t GetWindowLevel(const VWindowRecord* window) { return window ? window->GetLevel() : 0; }

VQ7WindowState* GetQ7WindowState(const VWindowRecord* window) {
  VQ7WindowManager* manager = Manager();
  return manager ? manager->FindState(window) : nullptr;
}

void SetQ7WindowKind(VWindowRecord* window, int16_t kind) {
  if (VQ7WindowState* state = GetQ7WindowState(window)) state->fKind = kind;
}

int32_t getprocessid(const VWindowRecord* window) {
  VQ7WindowState* state = GetQ7WindowState(window);
  return state ? state->fOwner : -1;
}

VWindowRecord* GetCurActiveWindow() {
  VQ7WindowManager* manager = Manager();
  return manager ? manager->GetFrontWindow() : nullptr;
}

// The flag is ignored: the front visible window is answered whatever its level.
VWindowRecord* GetFrontQ7Window(bool) { return GetCurActiveWindow(); }

VWindowRecord* GetFrontDocumentQ7Window() {
  VQ7WindowManager* manager = Manager();
  return manager ? manager->GetFrontDocumentWindow() : nullptr;
}

bool IsMenuHandler(const VWindowRecord* window) {
  return window && GetQ7WindowID(window) != 0 && GetWindowLevel(window) == kQ7DocumentWindowLevel;
}

VWindowRecord* GetKeyboardFocusQ7() {
  VQ7WindowManager* manager = Manager();
  return manager ? manager->GetKeyboardFocus() : nullptr;
}

void SetKeyboardFocusQ7(VWindowRecord* window) {
  VQ7WindowManager* manager = Manager();
  // Only the null window or a managed window is accepted; any other record leaves the focus as it
  // was. The capture and mouse-up setters below keep the same rule.
  if (manager && (!window || manager->FindState(window))) manager->SetKeyboardFocus(window);
}

VWindowRecord* GetSystemFocusQ7() {
  VWindowRecord* focus = GetKeyboardFocusQ7();
  return focus ? focus : GetCurActiveWindow();
}

VWindowRecord* GetCaptureQ7Mouse() {
  VQ7WindowManager* manager = Manager();
  return manager ? manager->GetCaptureWindow() : nullptr;
}

void CaptureQ7Mouse(VWindowRecord* window) {
  VQ7WindowManager* manager = Manager();
  if (manager && (!window || manager->FindState(window))) manager->SetCaptureWindow(window);
}

bool IsMouseCaptureWindow(const VWindowRecord* window) { return window && GetCaptureQ7Mouse() == window; }

void CloseCaptureQ7MouseIfDifferent(VWindowRecord* window) {
  VWindowRecord* capture = GetCaptureQ7Mouse();
  if (!capture || capture == window) return;
  // The close is only posted, so the capture still holds when this returns; it goes away when the
  // window's process handles the command and the window is closed.
  PostQ7CommandTargetingWindow(capture->GetID(), kCloseCommand, 0, 0, kelp::VString());
}

VWindowRecord* GetWantsMouseUpWindow() {
  VQ7WindowManager* manager = Manager();
  return manager ? manager->GetWantsMouseUpWindow() : nullptr;
}

void RegisterMouseUpWindow(VWindowRecord* window) {
  VQ7WindowManager* manager = Manager();
  if (manager && (!window || manager->FindState(window))) manager->SetWantsMouseUpWindow(window);
}

void UnregisterMouseUpWindow() {
  if (VQ7WindowManager* manager = Manager()) manager->SetWantsMouseUpWindow(nullptr);
}

void SetLastMouseUpTicksCount(uint32_t ticks) {
  if (VQ7WindowManager* manager = Manager()) manager->SetLastMouseUpTicks(ticks);
}

void InvalidateQ7Window(VWindowRecord* window, const VWindowRect& rect) {
  VQ7WindowState* state = GetQ7WindowState(window);
  if (!state) return;
  const VWindowRect& frame = window->GetFrame();
  // An empty rect means the whole window, in window-local coordinates built from the frame's size:
  // a frame {20, 30, 120, 230} gives {0, 0, 100, 200}.
  VWindowRect whole{0, 0, frame.GetHeight(), frame.GetWidth()};
  // The region only grows by union until TrashUpdateRegion empties it.
  state->fUpdateRegion = state->fUpdateRegion.Union(rect.IsEmpty() ? whole : rect);
}

void TrashUpdateRegion(VWindowRecord* window) {
  if (VQ7WindowState* state = GetQ7WindowState(window)) state->fUpdateRegion = VWindowRect();
}

void UpdateSystemUpdateRegion(VWindowRecord* window) { TrashUpdateRegion(window); }

void SetUpdateEventsEnabled(VWindowRecord* window, bool enabled) {
  VQ7WindowState* state = GetQ7WindowState(window);
  if (!state) return;
  if (enabled) {
    // Suspension nests: two false calls need two true calls before the window is eligible again,
    // and a true call at 0 leaves the count at 0.
    if (state->fUpdateEventsDisabled > 0) --state->fUpdateEventsDisabled;
  } else {
    ++state->fUpdateEventsDisabled;
  }
}

void delwstateproc(int32_t number) {
  if (VQ7WindowManager* manager = Manager()) manager->CloseProcessWindows(number);
}

void IdleWindows() {}

int16_t HideProcessWindows(int32_t number) {
  VQ7WindowManager* manager = Manager();
  if (!manager) return 0;
  for (VWindowRecord* window : manager->GetWindows())
    if (window->GetState().fOwner == number && window->IsVisible()) {
      window->Hide();
      window->GetState().fHiddenWithProcess = true;
    }
  MainWindowHasChanged(manager->GetFrontWindow());
  // Answers 0 in every case.
  return 0;
}

void ShowProcessWindows(int32_t number) {
  VQ7WindowManager* manager = Manager();
  if (!manager) return;
  for (VWindowRecord* window : manager->GetWindows())
    if (window->GetState().fOwner == number && window->GetState().fHiddenWithProcess) {
      window->Show();
      window->GetState().fHiddenWithProcess = false;
    }
  MainWindowHasChanged(manager->GetFrontWindow());
}

void BringProcessWindowsToFront(int32_t number, VDBLanguageContext*) {
  VQ7WindowManager* manager = Manager();
  if (!manager) return;
  // Back to front, so that the process's windows keep their order among themselves.
  std::vector<VWindowRecord*> owned;
  for (VWindowRecord* window : manager->GetWindows())
    if (window->GetState().fOwner == number) owned.push_back(window);
  // With the list X, A, Y, B and owned A, B, B comes forward first (B, X, A, Y), then A (A, B, X,
  // Y).
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) manager->BringToFront(*it);
}
