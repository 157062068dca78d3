// The plug-in areas of forms that draw in a window of their own, found by their reference. Plug-ins
// do not load yet, so there are none: the look-up finds nothing.
#pragma once

#include <cstdint>

class VWindowRecord;

class VQ7PluginWindowArea {
 public:
  virtual ~VQ7PluginWindowArea() = default;
  // The window the area draws in (borrowed).
  virtual VWindowRecord* GetWindow() const = 0;
};

// The plug-in window area of the running process whose reference is reference (borrowed), or null.
VQ7PluginWindowArea* findextwindarea(int32_t reference);
