// A form runtime with no forms behind it: every event goes unhandled, no form is open, nothing is
// drawn. Tests derive from it and override only what they watch.
#pragma once

#include <cstdint>

#include "process/q7_event_hooks.h"

namespace process_test {

class QuietFormRuntime : public IQ7FormRuntime {
 public:
  explicit QuietFormRuntime(int32_t idlingTicks = 6) : fIdlingTicks(idlingTicks) {}
  bool DriveEvent(saisierec*, VQ7Event*) override { return false; }
  bool HandleEvent(saisierec*, VQ7Event*) override { return false; }
  saisierec* GetOpenedInputForm(saisierec*) override { return nullptr; }
  void Idle(saisierec*) override {}
  bool AutoKillIfNecessary(saisierec*) override { return false; }
  VWindowRecord* GetWindow(saisierec*) override { return nullptr; }
  int32_t GetProcessNumber(saisierec*) override { return 0; }
  bool HasOverlayGraphicContext(saisierec*) override { return false; }
  void DrawRegion(saisierec*, VQ7DrawingContext*, const VWindowRect&) override {}
  void LayoutAfterGrow(saisierec*) override {}
  int32_t GetIdlingPeriod() override { return fIdlingTicks; }

 private:
  int32_t fIdlingTicks;
};

}  // namespace process_test
