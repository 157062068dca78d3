// VXMLSettings: the XML options of a process (how the XML commands parse, validate and write). Made
// with their defaults by the language context on first request; the XML commands fill in the options.
#pragma once

#include "platform/basalt/vobject.h"

class VXMLSettings : public kelp::IRefCountable {
 public:
  VXMLSettings() = default;

 protected:
  ~VXMLSettings() override = default;
};
