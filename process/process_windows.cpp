// The installed window layer, and the answers of a program that has none.
#include "process/process_windows.h"

#include <atomic>

namespace {

// The answers Q7ProcessWindows gives while no window layer is installed, or after
// SetQ7ProcessWindows(nullptr): every lookup finds nothing, every action does nothing, and
// NewWindow makes no window.
class VNoWindows final : public IQ7ProcessWindows {
 public:
  VWindowRecord* FindWindowByID(int32_t) override { return nullptr; }
  VQ7WindowState* GetStateByID(int32_t) override { return nullptr; }
  VQ7WindowState* GetState(const VWindowRecord*) override { return nullptr; }
  // Even here a non-null window still answers its own number, so only a null window gives 0, as
  // the interface requires.
  int32_t GetWindowID(const VWindowRecord* window) override { return window ? window->GetID() : 0; }
  int32_t GetStateWindowID(const VQ7WindowState*) override { return 0; }
  // -1 is the interface's "owner unknown", so callers route nothing to a process.
  int32_t GetOwner(const VWindowRecord*) override { return -1; }
  int32_t GetOwnerByID(int32_t) override { return -1; }
  VQ7WindowState* GetFirstDirtyWindowStateEligibleForUpdate(int32_t) override { return nullptr; }
  VWindowRecord* FindWindowByHit(const kelp::VEventPoint&) override { return nullptr; }
  VWindowRecord* GetActiveWindow() override { return nullptr; }
  VWindowRecord* GetFrontWindow(bool) override { return nullptr; }
  VWindowRecord* GetFrontDocumentWindow() override { return nullptr; }
  VWindowRecord* GetKeyboardFocus() override { return nullptr; }
  VWindowRecord* GetSystemFocus() override { return nullptr; }
  VWindowRecord* GetCaptureWindow() override { return nullptr; }
  void CaptureMouse(VWindowRecord*) override {}
  void CloseCaptureIfDifferent(VWindowRecord*) override {}
  VWindowRecord* GetWantsMouseUpWindow() override { return nullptr; }
  void UnregisterMouseUpWindow() override {}
  void SetLastMouseUpTicks(uint32_t) override {}
  void TrashUpdateRegion(VWindowRecord*) override {}
  void UpdateSystemUpdateRegion(VWindowRecord*) override {}
  void SetClip(VQ7DrawingContext*, const VWindowRect&) override {}
  // 0 is the success code of HideProcessWindows, so hiding reports success although nothing was
  // hidden.
  int16_t HideProcessWindows(int32_t) override { return 0; }
  void ShowProcessWindows(int32_t) override {}
  void BringProcessWindowsToFront(int32_t, VDBLanguageContext*) override {}
  void CloseProcessWindows(int32_t) override {}
  void IdleWindows() override {}
  VWindowRecord* NewWindow(const VWindowRect&, const kelp::VString&, int16_t, int32_t, VWindowRecord*, uint32_t,
                           int32_t) override {
    return nullptr;
  }
  // The main screen the header describes as 1920 × 1080 at the origin, with 1080 and 1920 as the
  // far edges in VWindowRect's field order.
  VWindowRect GetMainScreenFrame() override { return VWindowRect{0, 0, 1080, 1920}; }
  int32_t GetVisibleToolbarHeight() override { return 0; }
  bool IsApplicationInBackground() override { return false; }
};

// Has static lifetime, so the reference Q7ProcessWindows returns for it stays valid for the whole
// run.
VNoWindows sNoWindows;
// Read by preemptive processes too (the base window's placement), so it is published atomically.
std::atomic<IQ7ProcessWindows*> sWindows{nullptr};

}  // namespace

// The release store pairs with the acquire load below, so a thread that sees the new pointer also
// sees every write the layer made before it was installed.
void SetQ7ProcessWindows(IQ7ProcessWindows* windows) { sWindows.store(windows, std::memory_order_release); }

IQ7ProcessWindows& Q7ProcessWindows() {
  // A null pointer, before installation or after clearing, falls back to the answers of no
  // windows.
  IQ7ProcessWindows* windows = sWindows.load(std::memory_order_acquire);
  return windows ? *windows : sNoWindows;
}
