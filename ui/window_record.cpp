// New windows, the main screen and the toolbar of the headless program.
#include "ui/window_record.h"

#include <atomic>
#include <mutex>

#include "process/q7_event_loop.h"
#include "process/q7_task.h"
#include "ui/window_manager.h"

namespace {

std::mutex sScreenMutex;
VWindowRect sScreen{0, 0, 1080, 1920};
std::atomic<int32_t> sToolbarHeight{0};

}  // namespace

VWindowRecord* NewxWindow(const VWindowRect& frame, const kelp::VString& title, int16_t type, int32_t level,
                          VWindowRecord* parent, uint32_t options, int32_t options2) {
  if (frame.GetWidth() <= 0 || frame.GetHeight() <= 0) return nullptr;
  auto* window = new VWindowRecord(frame, title, type, level, parent, options, options2);
  // The window manager belongs to the main thread; a preemptive process's windows stay unmanaged.
  if (Q7OnMainThread()) {
    VQ7TaskConcrete* process = GetCurrentQ7Task();
    VQ7WindowManager::Get()->AddWindow(window, process ? process->GetNumber() : 0);
  }
  return window;
}

VWindowRect GetMainScreenFrame() {
  std::lock_guard lock(sScreenMutex);
  return sScreen;
}

void SetMainScreenFrame(const VWindowRect& frame) {
  std::lock_guard lock(sScreenMutex);
  sScreen = frame;
}

int32_t GetVisibleToolbarHeight() { return sToolbarHeight.load(std::memory_order_relaxed); }

void SetVisibleToolbarHeight(int32_t height) { sToolbarHeight.store(height, std::memory_order_relaxed); }
