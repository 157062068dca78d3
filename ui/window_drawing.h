// VQ7DrawingContext: what a window is drawn into. Without a display it records what it is asked to
// draw, in order, so that callers can see what was drawn, into which window and by which process.
#pragma once

#include <string>
#include <vector>

#include "platform/basalt/vstring.h"
#include "ui/window_record.h"

class VQ7DrawingContext {
 public:
  explicit VQ7DrawingContext(VWindowRecord* window = nullptr) : fWindow(window) {}
  VWindowRecord* GetWindow() const { return fWindow; }

  void SetClip(const VWindowRect& rect);
  void FillRect(const VWindowRect& rect);
  void DrawText(const kelp::VString& text, int32_t v, int32_t h);

  // One line per operation ("clip 0 0 10 20", "fill ...", "text v h <text>").
  const std::vector<std::string>& GetOperations() const { return fOperations; }
  void Clear() { fOperations.clear(); }

 private:
  VWindowRecord* fWindow;  // borrowed; may be null
  std::vector<std::string> fOperations;
};
