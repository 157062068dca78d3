// VSerialPort: a character device opened raw with termios, read and written without blocking.
#include "commands/serial_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

VSerialPort* VSerialPort::OpenDevice(const std::string& path, kelp::VError* error) {
  int descriptor = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    if (error) *error = errno == ENOENT ? kelp::VE_FILE_NOT_FOUND : kelp::VE_FILE_CANNOT_OPEN;
    return nullptr;
  }
  struct termios settings;
  if (::tcgetattr(descriptor, &settings) != 0) {
    ::close(descriptor);
    if (error) *error = kelp::VE_FILE_CANNOT_OPEN;
    return nullptr;
  }
  ::cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (::tcsetattr(descriptor, TCSANOW, &settings) != 0) {
    ::close(descriptor);
    if (error) *error = kelp::VE_FILE_CANNOT_OPEN;
    return nullptr;
  }
  if (error) *error = kelp::VE_OK;
  return new VSerialPort(descriptor);
}

VSerialPort::~VSerialPort() {
  if (fDescriptor >= 0) ::close(fDescriptor);
}

int32_t VSerialPort::CountAvailable() const {
  int available = 0;
  if (fDescriptor < 0 || ::ioctl(fDescriptor, FIONREAD, &available) != 0) return -1;
  return available;
}

int32_t VSerialPort::Read(void* buffer, int32_t count) {
  if (fDescriptor < 0 || count < 0) return -1;
  for (;;) {
    ssize_t got = ::read(fDescriptor, buffer, size_t(count));
    if (got >= 0) return int32_t(got);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

int32_t VSerialPort::Write(const void* bytes, int32_t count) {
  if (fDescriptor < 0 || count < 0) return -1;
  for (;;) {
    ssize_t put = ::write(fDescriptor, bytes, size_t(count));
    if (put >= 0) return int32_t(put);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}
