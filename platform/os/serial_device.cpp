// VSerialDevice: a character device opened raw with termios, read and written without blocking; the
// machine's serial lines from the kernel's tty class; the program's pseudo-terminal pair.
#include "platform/os/serial_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "platform/basalt/verror.h"

namespace kelp {

// Sets a speed that has no B constant through the kernel's own termios (serial_speed.cpp: its header
// cannot share a file with <termios.h>). False with errno set.
bool SetOtherSerialSpeed(int descriptor, int32_t speed);

namespace {

// Opens serial character devices and wraps each descriptor in a VSerialDevice, which owns it and
// closes it when destroyed. Open puts the device into raw mode with reads that return at once.
// OpenLine and Adopt leave the terminal settings alone, and Configure later applies a
// VSerialSettings through ApplySerialSettings, with a termios speed constant or
// SetOtherSerialSpeed. Read and Write answer 0 where the call would wait and -1 only on other
// failures. ListSerialLines finds the kernel's serial lines in a tty class folder, and
// GetPseudoTerminalPair opens one pseudo-terminal pair per process, answered to every caller.
// Failures come back as a VError, an errno output or through PushSystemError, depending on the
// call.
VError PushSystemError(int systemError) { return _ThrowError(MakeVError(kCOMPONENT_POSIX, uLONG(systemError))); }

// The terminal's constant for a speed; false when it has none (B0 for 0).
bool SpeedConstant(int32_t speed, speed_t* out) {
  // Only these speeds have a constant; 0 maps to B0. Any other value, such as 250000, is not found
  // here and Configure hands it to SetOtherSerialSpeed.
  static constexpr struct {
    int32_t bps;
    speed_t constant;
  } kSpeeds[] = {{0, B0},         {300, B300},     {600, B600},       {1200, B1200},     {1800, B1800},
                 {2400, B2400},   {4800, B4800},   {9600, B9600},     {19200, B19200},   {38400, B38400},
                 {57600, B57600}, {115200, B115200}, {230400, B230400}};
  for (const auto& s : kSpeeds) {
    if (s.bps == speed) {
      *out = s.constant;
      return true;
    }
  }
  return false;
}

}  // namespace

// Rewrites the caller's termios from wanted; it sets no speed and does not touch the device. A
// dataBits other than 6, 7 or 8 gives five bits.
void ApplySerialSettings(struct ::termios* attributes, const VSerialSettings& wanted) {
  struct termios& t = *attributes;
  // Raw first: no stripping of the eighth bit, no break or parity marks in the data.
  ::cfmakeraw(&t);
  // Input is never translated. IMAXBEL is set on every call, and XON/XOFF only when softwareFlow
  // asks for it.
  t.c_iflag &= ~tcflag_t(INLCR | IGNCR | ICRNL | IXON | IXOFF | IMAXBEL);
  t.c_iflag |= IMAXBEL;
  if (wanted.softwareFlow) t.c_iflag |= IXON | IXOFF;
  t.c_oflag &= ~tcflag_t(OPOST | ONLCR);
  t.c_lflag &= ~tcflag_t(ICANON | ISIG | ECHO | ECHOE);
  // Each of these fields is cleared first, so nothing of the earlier character size, parity, stop
  // bits or flow control survives.
  t.c_cflag &= ~tcflag_t(CSIZE | CSTOPB | CREAD | PARENB | PARODD | HUPCL | CLOCAL | CRTSCTS);
  switch (wanted.dataBits) {
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    case 8: t.c_cflag |= CS8; break;
    default: t.c_cflag |= CS5; break;
  }
  // parity 1 is odd and 2 is even; any other value leaves parity off.
  if (wanted.parity == 1) t.c_cflag |= PARENB | PARODD;
  if (wanted.parity == 2) t.c_cflag |= PARENB;
  // The terminal knows one or two stop bits: one and a half takes two, the closer to what the peer
  // expects of a pause between characters.
  if (wanted.stopBits != 0) t.c_cflag |= CSTOPB;
  if (wanted.hardwareFlow) t.c_cflag |= CRTSCTS;
  // Receiver on, modem control lines ignored, lines dropped on the last close.
  t.c_cflag |= CREAD | HUPCL | CLOCAL;
  // VTIME counts tenths of a second: with VMIN 0, a blocking read that finds no data returns 0
  // after at most one second.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 10;
}

// Any failure closes the descriptor and answers null. Only a missing path gives VE_FILE_NOT_FOUND.
// VMIN and VTIME 0 make a read return at once with whatever has arrived.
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

// The terminal's settings are left as they are. On failure, the open's errno goes to systemError.
VSerialDevice* VSerialDevice::OpenLine(const std::string& path, int* systemError) {
  int descriptor = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    if (systemError) *systemError = errno;
    return nullptr;
  }
  return new VSerialDevice(descriptor);
}

// Takes ownership of the descriptor; a negative one gives null.
VSerialDevice* VSerialDevice::Adopt(int descriptor) { return descriptor < 0 ? nullptr : new VSerialDevice(descriptor); }

VSerialDevice::~VSerialDevice() {
  if (fDescriptor >= 0) ::close(fDescriptor);
}

// A failed step pushes errno and makes the answer false, but the remaining steps still run.
bool VSerialDevice::Configure(const VSerialSettings& wanted) {
  bool ok = true;
  auto fail = [&ok]() {
    PushSystemError(errno);
    ok = false;
  };
  // All file status flags are cleared, so the descriptor blocks while it is configured.
  if (::fcntl(fDescriptor, F_SETFL, 0) != 0) fail();
  struct termios t;
  if (::tcgetattr(fDescriptor, &t) != 0) {
    fail();
  } else {
    ApplySerialSettings(&t, wanted);
    speed_t constant = B0;
    // 9600, for example, is set through B9600 and cfset. 250000 has no constant, so t keeps the
    // speed read from the device.
    bool standard = SpeedConstant(wanted.speed, &constant);
    if (standard) {
      ::cfsetispeed(&t, constant);
      ::cfsetospeed(&t, constant);
    }
    // The other speed is set only after tcsetattr succeeds, because tcsetattr writes t's speed
    // back to the device.
    if (::tcsetattr(fDescriptor, TCSANOW, &t) != 0) fail();
    else if (!standard && !SetOtherSerialSpeed(fDescriptor, wanted.speed)) fail();
  }
  // O_NONBLOCK is added back to whatever flags the descriptor has now.
  int flags = ::fcntl(fDescriptor, F_GETFL);
  if (flags < 0 || ::fcntl(fDescriptor, F_SETFL, flags | O_NONBLOCK) != 0) fail();
  return ok;
}

// Bytes received and not yet read; -1 when the ioctl fails.
int32_t VSerialDevice::CountAvailable() const {
  int available = 0;
  if (::ioctl(fDescriptor, FIONREAD, &available) != 0) return -1;
  return available;
}

// A negative count answers -1 and leaves systemError alone. An interrupted read is retried. Both
// "would block" and a read of 0 bytes answer 0, so 0 means nothing to read now.
int32_t VSerialDevice::Read(void* buffer, int32_t count, int* systemError) {
  if (count < 0) return -1;
  for (;;) {
    ssize_t got = ::read(fDescriptor, buffer, size_t(count));
    if (got >= 0) return int32_t(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (systemError) *systemError = errno;
    return -1;
  }
}

// Writes at most once, so it may put fewer than count bytes; the caller sends the rest. Answers 0
// when the output would block.
int32_t VSerialDevice::Write(const void* bytes, int32_t count, int* systemError) {
  if (count < 0) return -1;
  for (;;) {
    ssize_t put = ::write(fDescriptor, bytes, size_t(count));
    if (put >= 0) return int32_t(put);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (systemError) *systemError = errno;
    return -1;
  }
}

// ------------------------------------------------------------------------------------------------
// The machine's lines

namespace {

// Names compared with their runs of digits as numbers: ttyS2 before ttyS10.
bool NaturalLess(const std::string& a, const std::string& b) {
  // Trace of "ttyS2" against "ttyS10": the four letters match, then the runs 2 and 10 compare as
  // numbers, 2 < 10, so ttyS2 comes first. A plain string compare puts ttyS10 first. Runs of equal
  // value, such as "07" and "7", compare equal and the scan goes on.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      unsigned long long x = std::strtoull(a.substr(i, ei - i).c_str(), nullptr, 10);
      unsigned long long y = std::strtoull(b.substr(j, ej - j).c_str(), nullptr, 10);
      if (x != y) return x < y;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // Once one name runs out, the one with less left is smaller: "tty" before "ttyS". Equal
  // remainders give false, as a strict order needs.
  return a.size() - i < b.size() - j;
}

}  // namespace

// An unreadable classFolder gives an empty list.
std::vector<std::string> ListSerialLines(const std::string& classFolder, const std::string& deviceFolder) {
  std::vector<std::string> names;
  DIR* folder = ::opendir(classFolder.c_str());
  if (!folder) return names;
  while (struct dirent* entry = ::readdir(folder)) {
    std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    std::string base = classFolder + "/" + name;
    // Virtual terminals and pseudo-terminals stand on no device.
    if (::access((base + "/device").c_str(), F_OK) != 0) continue;
    // A UART slot the kernel reserved without finding a chip behind it says type 0.
    std::ifstream type(base + "/type");
    int uart = -1;
    // Only a type read as 0 drops the entry; a missing or unreadable type file keeps it.
    if (type >> uart && uart == 0) continue;
    names.push_back(name);
  }
  ::closedir(folder);
  // Names are sorted bare and then turned into paths under deviceFolder: ttyS0 becomes
  // deviceFolder + "/ttyS0".
  std::sort(names.begin(), names.end(), NaturalLess);
  for (std::string& name : names) name = deviceFolder + "/" + name;
  return names;
}

bool GetPseudoTerminalPair(int* master, int* slave, int* systemError) {
  // The one pair and its error, shared by every call in the process. The descriptors are never
  // closed here.
  static std::once_flag once;
  static int sMaster = -1;
  static int sSlave = -1;
  static int sError = 0;
  // Runs once per process. A failure is remembered, so later calls fail the same way without
  // trying again.
  std::call_once(once, []() {
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) {
      sError = errno;
      if (m >= 0) ::close(m);
      return;
    }
    char name[128];
    if (::ptsname_r(m, name, sizeof name) != 0) {
      sError = errno;
      ::close(m);
      return;
    }
    // The slave is opened non-blocking; the master is not.
    int s = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s < 0) {
      sError = errno;
      ::close(m);
      return;
    }
    sMaster = m;
    sSlave = s;
  });
  *master = sMaster;
  *slave = sSlave;
  // An errno of 0 from the failed step is reported as EIO.
  if (sMaster < 0 && systemError) *systemError = sError ? sError : EIO;
  return sMaster >= 0;
}

}  // namespace kelp
