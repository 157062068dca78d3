// VSerialDevice: a character device (a serial line, or one side of a pseudo-terminal) opened raw:
// 8-bit bytes, no echo, no line editing, no translation. Reads and writes never block; callers wait
// between rounds as they see fit.
#pragma once

#include <cstdint>
#include <string>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"

namespace kelp {

class VSerialDevice : public IRefCountable {
 public:
  // Opens the device at path raw; null, with the toolbox error in *error, when it cannot be opened
  // or is not a terminal device.
  static VSerialDevice* Open(const std::string& path, VError* error);

  // The bytes that can be read now without waiting; -1 when the device cannot tell.
  int32_t CountAvailable() const;
  // Reads up to count bytes that are there now: the count read (0 when none), -1 on failure.
  int32_t Read(void* buffer, int32_t count);
  // Writes up to count bytes the device takes now: the count written (0 when it takes none now), -1
  // on failure.
  int32_t Write(const void* bytes, int32_t count);

 protected:
  explicit VSerialDevice(int descriptor) : fDescriptor(descriptor) {}
  ~VSerialDevice() override;

 private:
  int fDescriptor;  // owned
};

}  // namespace kelp
