// VProcInfoManager: the published prototypes of the project methods offered as web services. Nothing
// is published yet: re-analysing a method does nothing.
#pragma once

#include <cstdint>

class VProcInfoManager {
 public:
  // Re-analyses the published prototype of the project method of that id.
  static void AnalyzeOneMethodById(int32_t id, bool force);
};
