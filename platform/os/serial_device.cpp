// VSerialDevice: a character device opened raw with termios, read and written without blocking.
#include "platform/os/serial_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace kelp {

VSerialDevice* VSerialDevice::Open(const std::string& path, VError* error) {
  int descriptor = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    if (error) *error = errno == ENOENT ? VE_FILE_NOT_FOUND : VE_FILE_CANNOT_OPEN;
    return nullptr;
  }
  struct termios settings;
  if (::tcgetattr(descriptor, &settings) != 0) {
    ::close(descriptor);
    if (error) *error = VE_FILE_CANNOT_OPEN;
    return nullptr;
  }
  ::cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (::tcsetattr(descriptor, TCSANOW, &settings) != 0) {
    ::close(descriptor);
    if (error) *error = VE_FILE_CANNOT_OPEN;
    return nullptr;
  }
  if (error) *error = VE_OK;
  return new VSerialDevice(descriptor);
}

VSerialDevice::~VSerialDevice() { ::close(fDescriptor); }

int32_t VSerialDevice::CountAvailable() const {
  int available = 0;
  if (::ioctl(fDescriptor, FIONREAD, &available) != 0) return -1;
  return available;
}

int32_t VSerialDevice::Read(void* buffer, int32_t count) {
  if (count < 0) return -1;
  for (;;) {
    ssize_t got = ::read(fDescriptor, buffer, size_t(count));
    if (got >= 0) return int32_t(got);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

int32_t VSerialDevice::Write(const void* bytes, int32_t count) {
  if (count < 0) return -1;
  for (;;) {
    ssize_t put = ::write(fDescriptor, bytes, size_t(count));
    if (put >= 0) return int32_t(put);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

}  // namespace kelp
