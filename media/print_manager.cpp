// VQ7PrintManager_KELP: no print job exists yet, so there is nothing to cancel.
#include "media/print_manager.h"

VQ7PrintManager_KELP& VQ7PrintManager_KELP::Get() {
  static VQ7PrintManager_KELP manager;
  return manager;
}

void VQ7PrintManager_KELP::CancelPrinting() {}

bool VQ7PrintManager_KELP::IsPrinting() const { return false; }

void VQ7PrintManager_KELP::KillPrinting() {}
