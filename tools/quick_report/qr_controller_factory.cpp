// VQRControllerFactory: the quick report controllers of a process.
#include "tools/quick_report/qr_controller_factory.h"

VQRControllerFactory::~VQRControllerFactory() {
  for (auto& entry : fControllers) entry.second->Release();
}
