// VQRControllerFactory: the quick report controllers of a process, by report area. The language
// context makes one with an empty map on first request; the report commands add their controllers.
#pragma once

#include <cstdint>
#include <map>

#include "platform/basalt/vobject.h"

class VQRControllerFactory : public kelp::IRefCountable {
 public:
  VQRControllerFactory() = default;

  // The number of controllers held.
  size_t CountControllers() const { return fControllers.size(); }

 protected:
  ~VQRControllerFactory() override;

 private:
  std::map<int32_t, kelp::IRefCountable*> fControllers;  // retained, by report area reference
};
