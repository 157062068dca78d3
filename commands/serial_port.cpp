// VSerialPort: the process's port over the platform's raw serial device.
#include "commands/serial_port.h"

VSerialPort* VSerialPort::OpenDevice(const std::string& path, kelp::VError* error) {
  auto device = kelp::VRefPtr<kelp::VSerialDevice>::Adopt(kelp::VSerialDevice::Open(path, error));
  return device ? new VSerialPort(device.Get()) : nullptr;
}

VSerialPort::~VSerialPort() = default;

int32_t VSerialPort::CountAvailable() const { return fDevice ? fDevice->CountAvailable() : -1; }

int32_t VSerialPort::Read(void* buffer, int32_t count) { return fDevice ? fDevice->Read(buffer, count) : -1; }

int32_t VSerialPort::Write(const void* bytes, int32_t count) { return fDevice ? fDevice->Write(bytes, count) : -1; }
