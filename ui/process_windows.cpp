// The processes' windows, answered by the window manager of the headless program.
#include "ui/process_windows.h"

#include "language/runtime/language_context.h"
#include "process/process_windows.h"
#include "process/q7_task.h"
#include "process/task_manager.h"
#include "ui/user_notifications.h"
#include "ui/window_drawing.h"
#include "ui/window_manager.h"
#include "ui/window_record.h"
#include "ui/window_stack.h"

namespace {

// An adapter with no state of its own: each method forwards to the window manager singleton or to
// a function of the window layer, so one static instance serves every process.
class VProcessWindows final : public IQ7ProcessWindows {
 public:
  VWindowRecord* FindWindowByID(int32_t id) override { return VQ7WindowManager::Get()->FindQ7WindowByID(id); }
  VQ7WindowState* GetStateByID(int32_t id) override { return VQ7WindowManager::Get()->GetStateByID(id); }
  VQ7WindowState* GetState(const VWindowRecord* window) override { return GetQ7WindowState(window); }
  int32_t GetWindowID(const VWindowRecord* window) override { return GetQ7WindowID(window); }
  int32_t GetStateWindowID(const VQ7WindowState* state) override {
    return VQ7WindowManager::Get()->GetQ7WindowID(state);
  }
  // The owning process number is read from the window record by getprocessid.
  int32_t GetOwner(const VWindowRecord* window) override { return getprocessid(window); }
  int32_t GetOwnerByID(int32_t id) override { return VQ7WindowManager::Get()->GetProcessQ7ID(id); }
  VQ7WindowState* GetFirstDirtyWindowStateEligibleForUpdate(int32_t number) override {
    return VQ7WindowManager::Get()->GetFirstDirtyWindowStateEligibleForUpdate(number);
  }
  VWindowRecord* FindWindowByHit(const kelp::VEventPoint& where) override {
    return VQ7WindowManager::Get()->FindWindowByHit(where);
  }
  // The window the process opened last and still has on its stack (the top one).
  VWindowRecord* GetLastStackWindow(int32_t number) override {
    // The task reference is adopted, so it is released when this method returns. Each step may
    // find nothing (no task, no language context, no stack), and then null is answered. The window
    // pointer itself is returned without a new reference.
    auto process = kelp::VRefPtr<VQ7Task>::Adopt(VQ7TaskManager::Get()->GetTask(number));
    // A task that is not a VQ7TaskConcrete has no language context here, so it answers null.
    auto* concrete = dynamic_cast<VQ7TaskConcrete*>(process.Get());
    VDBLanguageContext* context = concrete ? concrete->GetLanguageContext() : nullptr;
    VWindowStack* stack = context ? context->GetWindowStack() : nullptr;
    return stack ? stack->GetTopWindow() : nullptr;
  }
  VWindowRecord* GetActiveWindow() override { return GetCurActiveWindow(); }
  VWindowRecord* GetFrontWindow(bool withFloating) override { return GetFrontQ7Window(withFloating); }
  VWindowRecord* GetFrontDocumentWindow() override { return GetFrontDocumentQ7Window(); }
  VWindowRecord* GetKeyboardFocus() override { return GetKeyboardFocusQ7(); }
  VWindowRecord* GetSystemFocus() override { return GetSystemFocusQ7(); }
  VWindowRecord* GetCaptureWindow() override { return GetCaptureQ7Mouse(); }
  void CaptureMouse(VWindowRecord* window) override { CaptureQ7Mouse(window); }
  void CloseCaptureIfDifferent(VWindowRecord* window) override { CloseCaptureQ7MouseIfDifferent(window); }
  // The "::" is needed because inside the class an unqualified name finds the member of the same
  // name, which would call itself without end. The same holds for the other "::" calls below.
  VWindowRecord* GetWantsMouseUpWindow() override { return ::GetWantsMouseUpWindow(); }
  void UnregisterMouseUpWindow() override { ::UnregisterMouseUpWindow(); }
  void SetLastMouseUpTicks(uint32_t ticks) override { SetLastMouseUpTicksCount(ticks); }
  void TrashUpdateRegion(VWindowRecord* window) override { ::TrashUpdateRegion(window); }
  void UpdateSystemUpdateRegion(VWindowRecord* window) override { ::UpdateSystemUpdateRegion(window); }
  // Forwards straight to the drawing context, so context must not be null.
  void SetClip(VQ7DrawingContext* context, const VWindowRect& rect) override { context->SetClip(rect); }
  int16_t HideProcessWindows(int32_t number) override { return ::HideProcessWindows(number); }
  void ShowProcessWindows(int32_t number) override { ::ShowProcessWindows(number); }
  void BringProcessWindowsToFront(int32_t number, VDBLanguageContext* context) override {
    ::BringProcessWindowsToFront(number, context);
  }
  // Closing a process's windows goes through delwstateproc with the same process number.
  void CloseProcessWindows(int32_t number) override { delwstateproc(number); }
  void IdleWindows() override { ::IdleWindows(); }
  VWindowRecord* NewWindow(const VWindowRect& frame, const kelp::VString& title, int16_t type, int32_t level,
                           VWindowRecord* parent, uint32_t options, int32_t options2) override {
    // All arguments are passed through unchanged; the window layer decides what type, level and
    // the option bits mean.
    return NewxWindow(frame, title, type, level, parent, options, options2);
  }
  VWindowRect GetMainScreenFrame() override { return ::GetMainScreenFrame(); }
  int32_t GetVisibleToolbarHeight() override { return ::GetVisibleToolbarHeight(); }
  bool IsApplicationInBackground() override { return ::IsApplicationInBackground(); }
};

}  // namespace

// The instance is a static, so the pointer that is registered stays valid for the life of the
// program, and repeated calls register the same object.
void InstallProcessWindows() {
  static VProcessWindows sWindows;
  SetQ7ProcessWindows(&sWindows);
}
