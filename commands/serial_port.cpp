// VSerialPort: port numbers and parameter words decoded, the program's lines held once each, and the
// input buffer over the platform's raw serial device.
#include "commands/serial_port.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "platform/basalt/verror.h"

namespace {

// Wraps the errno value as a POSIX-component error and hands it to kelp::_ThrowError; every caller
// here discards the returned error and signals failure by its own return value instead.
kelp::VError PushSystemError(int systemError) {
  return kelp::_ThrowError(kelp::MakeVError(kelp::kCOMPONENT_POSIX, kelp::uLONG(systemError)));
}

// The parameter word's fields: rows applied in order, each giving its field a result when the word
// masked equals the value. A code no row lists leaves the field 0.
enum Field { kSpeed, kDataBits, kParity, kStopBits };
struct ParamRow {
  int32_t mask;
  int32_t value;
  Field field;
  int32_t result;
};
// Each field's rows test disjoint bits, so they don't interfere. Example: parameters 0x4C0A masked
// with 0x3FF gives 10 (9600), with 0xC00 gives 0xC00 (8 data bits), with 0x3000 gives 0 (no row,
// parity stays 0) and with 0xC000 gives 0x4000 (stopBits 0).
constexpr ParamRow kParamRows[] = {
    {0x3FF, 380, kSpeed, 300},      {0x3FF, 189, kSpeed, 600},      {0x3FF, 94, kSpeed, 1200},
    {0x3FF, 62, kSpeed, 1800},      {0x3FF, 46, kSpeed, 2400},      {0x3FF, 30, kSpeed, 3600},
    {0x3FF, 22, kSpeed, 4800},      {0x3FF, 14, kSpeed, 7200},      {0x3FF, 10, kSpeed, 9600},
    {0x3FF, 4, kSpeed, 19200},      {0x3FF, 2, kSpeed, 28800},      {0x3FF, 1, kSpeed, 38400},
    {0x3FF, 0, kSpeed, 57600},      {0x3FF, 1022, kSpeed, 115200},  {0x3FF, 1021, kSpeed, 230400},
    {0xC00, 0x000, kDataBits, 5},   {0xC00, 0x800, kDataBits, 6},   {0xC00, 0x400, kDataBits, 7},
    {0xC00, 0xC00, kDataBits, 8},   {0x3000, 0x1000, kParity, 1},   {0x3000, 0x3000, kParity, 2},
    {0xC000, 0x4000, kStopBits, 0}, {0xC000, 0x8000, kStopBits, 1}, {0xC000, 0xC000, kStopBits, 2},
};

// The lines held by a port of the program: device paths, and "pty 8" and "pty 9" for the sides of
// the pseudo-terminal pair.
std::mutex gHeldLock;
// A function-local static, built on first use; it is only touched under gHeldLock.
std::set<std::string>& HeldLines() {
  static std::set<std::string> held;
  return held;
}
// The insert fails when the line is already in the set, so a false answer means another port holds
// it. Create turns that into EBUSY.
bool HoldLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(gHeldLock);
  return HeldLines().insert(line).second;
}
void FreeLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(gHeldLock);
  HeldLines().erase(line);
}

// Guards both folder strings, which SetSerialClassFolder replaces together.
std::mutex gClassFolderLock;
std::string& ClassFolder() {
  static std::string folder = "/sys/class/tty";
  return folder;
}
std::string& DeviceFolder() {
  static std::string folder = "/dev";
  return folder;
}

}  // namespace

// No line is held and no port number is recorded, so the destructor frees nothing for these ports.
VSerialPort* VSerialPort::OpenDevice(const std::string& path, kelp::VError* error) {
  auto device = kelp::VRefPtr<kelp::VSerialDevice>::Adopt(kelp::VSerialDevice::Open(path, error));
  if (!device) return nullptr;
  auto* port = new VSerialPort(device.Get());
  port->fInput.reset(new uint8_t[kInputBufferSize]);
  return port;
}

// out is reset first because rows only ever set fields, never clear them. Port numbers: 312 gives
// device 12 with flow 3 (hardware); 21 gives digit 1, so device -1, with flow 2 (software); 10
// gives device -2 and flow 1, so neither flow.
void VSerialPort::GetParamPort(int32_t portNumber, int32_t parameters, TParamPort& out) {
  out = TParamPort();
  for (const ParamRow& row : kParamRows) {
    if ((parameters & row.mask) != row.value) continue;
    switch (row.field) {
      case kSpeed: out.speed = row.result; break;
      case kDataBits: out.dataBits = row.result; break;
      case kParity: out.parity = row.result; break;
      case kStopBits: out.stopBits = row.result; break;
    }
  }
  int32_t flow = 0;
  if (portNumber >= 100) {
    out.deviceIndex = portNumber % 100;
    flow = portNumber / 100;
  } else {
    int32_t digit = portNumber % 10;
    out.deviceIndex = digit == 0 ? -2 : digit == 1 ? -1 : digit;
    flow = portNumber / 10;
  }
  out.softwareFlow = flow == 2;
  out.hardwareFlow = flow == 3;
}

void VSerialPort::SetSerialClassFolder(const std::string& classFolder, const std::string& deviceFolder) {
  std::lock_guard<std::mutex> lock(gClassFolderLock);
  ClassFolder() = classFolder;
  DeviceFolder() = deviceFolder;
}

// The folders are copied under the lock so that the listing itself runs without holding it.
std::vector<std::string> VSerialPort::GetSerialLines() {
  std::string classFolder, deviceFolder;
  {
    std::lock_guard<std::mutex> lock(gClassFolderLock);
    classFolder = ClassFolder();
    deviceFolder = DeviceFolder();
  }
  return kelp::ListSerialLines(classFolder, deviceFolder);
}

bool VSerialPort::MAC_GetSerialName(int32_t deviceIndex, std::string& path) {
  std::vector<std::string> lines = GetSerialLines();
  // Both negative indices (-2 and -1) land on the first listed line.
  size_t index = deviceIndex < 0 ? 0 : size_t(deviceIndex);
  if (index >= lines.size()) return false;
  path = lines[index];
  return true;
}

bool VSerialPort::MAC_SetParamPort(kelp::VSerialDevice* device, const TParamPort& settings) {
  kelp::VSerialSettings line;
  line.speed = settings.speed;
  line.parity = settings.parity;
  line.dataBits = settings.dataBits;
  line.stopBits = settings.stopBits;
  line.softwareFlow = settings.softwareFlow != 0;
  line.hardwareFlow = settings.hardwareFlow != 0;
  return device->Configure(line);
}

// The line is held before the device is opened, so two ports can't open the same line at once.
// Every failure after HoldLine frees the line again.
VSerialPort* VSerialPort::Create(int32_t portNumber, int32_t parameters) {
  if (portNumber == 11) return nullptr;
  TParamPort settings;
  GetParamPort(portNumber, parameters, settings);
  std::string line;
  kelp::VRefPtr<kelp::VSerialDevice> device;
  int systemError = 0;
  if (settings.deviceIndex == 8 || settings.deviceIndex == 9) {
    int master = -1, slave = -1;
    if (!kelp::GetPseudoTerminalPair(&master, &slave, &systemError)) {
      PushSystemError(systemError);
      return nullptr;
    }
    // The held names for the pseudo-terminal sides match the ones the namespace's comment lists.
    // Index 8 takes the master descriptor and 9 the slave.
    line = settings.deviceIndex == 8 ? "pty 8" : "pty 9";
    if (!HoldLine(line)) {
      PushSystemError(EBUSY);
      return nullptr;
    }
    // The chosen side is duplicated with close-on-exec, and the port's device adopts the copy.
    int copy = ::fcntl(settings.deviceIndex == 8 ? master : slave, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      PushSystemError(errno);
      FreeLine(line);
      return nullptr;
    }
    device = kelp::VRefPtr<kelp::VSerialDevice>::Adopt(kelp::VSerialDevice::Adopt(copy));
  } else {
    // A missing line answers null without pushing any error.
    if (!MAC_GetSerialName(settings.deviceIndex, line)) return nullptr;
    if (!HoldLine(line)) {
      PushSystemError(EBUSY);
      return nullptr;
    }
    device = kelp::VRefPtr<kelp::VSerialDevice>::Adopt(kelp::VSerialDevice::OpenLine(line, &systemError));
    if (!device) {
      if (systemError != 0) PushSystemError(systemError);
      FreeLine(line);
      return nullptr;
    }
  }
  // The result is not checked, so the port is still made when configuring fails.
  MAC_SetParamPort(device.Get(), settings);
  auto* port = new VSerialPort(device.Get());
  port->fPortNumber = portNumber;
  port->fParameters = parameters;
  // Set before anything else can fail, so the Release below frees the line through the destructor.
  port->fHeldLine = line;
  port->fInput.reset(new (std::nothrow) uint8_t[kInputBufferSize]);
  if (!port->fInput) {
    PushSystemError(ENOMEM);
    port->Release();
    return nullptr;
  }
  // What the line held before the port was opened belongs to nobody.
  while (device->Read(port->fInput.get(), kInputBufferSize) == kInputBufferSize) {
  }
  return port;
}

VSerialPort::~VSerialPort() {
  if (!fHeldLine.empty()) FreeLine(fHeldLine);
}

// A full buffer answers its count without touching the device; further bytes wait there. Example:
// with 10000 buffered, at most 240 more are read.
int32_t VSerialPort::CountAvailableBytes() {
  if (!fDevice || !fInput) return -1;
  if (fBuffered >= kInputBufferSize) return fBuffered;
  int systemError = 0;
  int32_t got = fDevice->Read(fInput.get() + fBuffered, kInputBufferSize - fBuffered, &systemError);
  if (got < 0) {
    PushSystemError(systemError);
    return -1;
  }
  fBuffered += got;
  return fBuffered;
}

int32_t VSerialPort::Read(void* buffer, int32_t count) {
  if (!fInput || count <= 0) return 0;
  // Example: count 100 with 30 buffered takes 30. The memmove keeps the oldest untaken byte at the
  // front.
  int32_t taken = count < fBuffered ? count : fBuffered;
  std::memcpy(buffer, fInput.get(), size_t(taken));
  std::memmove(fInput.get(), fInput.get() + taken, size_t(fBuffered - taken));
  fBuffered -= taken;
  return taken;
}

int32_t VSerialPort::Write(const void* bytes, int32_t count) {
  if (!fDevice || count < 0) return -1;
  int systemError = 0;
  // Example: count 3000 hands at most 1024 bytes to the device; the caller must write the rest in
  // later rounds.
  int32_t put = fDevice->Write(bytes, count < kMaxWrite ? count : kMaxWrite, &systemError);
  if (put < 0) PushSystemError(systemError);
  return put;
}
