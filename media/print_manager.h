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
