// VSerialPort: the serial port a process opened as its communication channel. The language context
// keeps the process's port; the channel commands open, read and write it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/os/serial_device.h"

// The settings a port number and a parameter word stand for. All start at 0.
struct TParamPort {
  int32_t speed = 0;         // bits per second; 0 when the word's speed code is not one of the table's
  int32_t parity = 0;        // 0 none, 1 odd, 2 even
  int32_t dataBits = 0;      // 5 to 8; 0 means 5
  int32_t stopBits = 0;      // 0 one, 1 one and a half, 2 two
  int32_t deviceIndex = 0;   // -2 and -1 the first line, n the line n + 1, 8 and 9 the pseudo-terminal
  int32_t softwareFlow = 0;  // XON/XOFF
  int32_t hardwareFlow = 0;  // CTS/RTS
};

// A character device (a serial line, or one side of the program's pseudo-terminal) opened raw, with an
// input buffer of its own so that the channel can ask how many bytes are waiting. Reads and writes
// never block; the callers wait between rounds as the channel's time-out says. A line is held by one
// port at a time in the whole program: opening it again while a port holds it answers busy.
class VSerialPort : public kelp::IRefCountable {
 public:
  // The most bytes the input buffer holds; more stay in the device until the channel takes some.
  static constexpr int32_t kInputBufferSize = 10240;
  // The most bytes handed to the device in one write.
  static constexpr int32_t kMaxWrite = 1024;

  // A port that was never opened: every read and write fails.
  VSerialPort() = default;
  // Opens the device at path raw, outside the port numbers; null, with the toolbox error in *error,
  // when it cannot be opened or is not a terminal device.
  static VSerialPort* OpenDevice(const std::string& path, kelp::VError* error);
  // Opens the port that portNumber names, configured from parameters, with whatever the device
  // already held discarded. Null for port 11 and for a line that does not exist; null with
  // ('POSX', errno) pushed when it cannot be opened (EBUSY while another port holds the line). A
  // terminal setting that fails is pushed but the port is still made.
  static VSerialPort* Create(int32_t portNumber, int32_t parameters);
  // Decodes a port number and a parameter word.
  static void GetParamPort(int32_t portNumber, int32_t parameters, TParamPort& out);
  // The device path of a line by device index (-2 and -1 the first); false when there is none.
  static bool MAC_GetSerialName(int32_t deviceIndex, std::string& path);
  // The machine's lines in the order the port numbers count them.
  static std::vector<std::string> GetSerialLines();
  // The folder of the kernel's tty class the lines are listed from and the folder of their device
  // files (tests list folders of their own); "/sys/class/tty" and "/dev" until set.
  static void SetSerialClassFolder(const std::string& classFolder, const std::string& deviceFolder);
  // Sets the device's line from settings (see VSerialDevice::Configure).
  static bool MAC_SetParamPort(kelp::VSerialDevice* device, const TParamPort& settings);

  // The bytes that can be taken now: with the buffer not full, the device's waiting bytes are moved
  // into it first. -1, with ('POSX', errno) pushed, when the device fails (a line that vanished).
  int32_t CountAvailableBytes();
  // Takes up to count bytes from the front of the input buffer (never from the device): the count.
  int32_t Read(void* buffer, int32_t count);
  // Writes up to kMaxWrite bytes the device takes now: the count written (0 when it takes none now),
  // -1 with ('POSX', errno) pushed on failure.
  int32_t Write(const void* bytes, int32_t count);

  int32_t GetPortNumber() const { return fPortNumber; }
  int32_t GetParameters() const { return fParameters; }
  // The device's descriptor; -1 for a port that was never opened.
  int GetDescriptor() const { return fDevice ? fDevice->GetDescriptor() : -1; }

 protected:
  explicit VSerialPort(kelp::VSerialDevice* device) : fDevice(device) {}
  ~VSerialPort() override;

 private:
  int32_t fPortNumber = 0;
  int32_t fParameters = 0;
  kelp::VRefPtr<kelp::VSerialDevice> fDevice;  // null for a port that was never opened
  std::string fHeldLine;                       // the line this port holds in the program; empty: none
  int32_t fBuffered = 0;                       // bytes at the front of fInput not yet taken
  std::unique_ptr<uint8_t[]> fInput;           // kInputBufferSize bytes; null for OpenDevice's ports
};
