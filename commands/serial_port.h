// VSerialPort: the serial port a process opened with the communication commands. The language context
// keeps the process's port; the commands open, read and write it.
#pragma once

#include "platform/basalt/vobject.h"

class VSerialPort : public kelp::IRefCountable {
 public:
  VSerialPort() = default;

 protected:
  ~VSerialPort() override = default;
};
