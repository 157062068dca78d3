// VQ7PrintManager_KELP: the print manager of the program. Print jobs come with printing; so far a
// process never has one running.
#pragma once

#include <cstdint>

class VQ7PrintManager_KELP {
 public:
  static VQ7PrintManager_KELP& Get();
  // Cancels the calling process's print job, if any.
  void CancelPrinting();
  // Whether the calling process has a print job running.
  bool IsPrinting() const;
  // Stops the calling process's printing for good (the process ends).
  void KillPrinting();
};

// The print margins a process keeps (in points), reset when the process is made.
struct VPrintMargins {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};
