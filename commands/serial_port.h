// VSerialPort: the serial port a process opened with the communication commands. The language context
// keeps the process's port; the commands open, read and write it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/os/serial_device.h"

// A character device (a serial line, or one side of a pseudo-terminal) opened raw (see
// kelp::VSerialDevice). Reads and writes never block; the callers wait between rounds as the
// channel's time-out says.
class VSerialPort : public kelp::IRefCountable {
 public:
  // A port that was never opened: every read and write fails.
  VSerialPort() = default;
  // Opens the device at path raw; null, with the toolbox error in *error, when it cannot be opened
  // or is not a terminal device.
  static VSerialPort* OpenDevice(const std::string& path, kelp::VError* error);

  // The bytes that can be read now without waiting; -1 when the port cannot tell.
  int32_t CountAvailable() const;
  // Reads up to count bytes that are there now: the count read (0 when none), -1 on failure.
  int32_t Read(void* buffer, int32_t count);
  // Writes up to count bytes the port takes now: the count written (0 when it takes none now), -1 on
  // failure.
  int32_t Write(const void* bytes, int32_t count);

 protected:
  explicit VSerialPort(kelp::VSerialDevice* device) : fDevice(device) {}
  ~VSerialPort() override;

 private:
  kelp::VRefPtr<kelp::VSerialDevice> fDevice;  // null for a port that was never opened
};
