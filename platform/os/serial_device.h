// VSerialDevice: a character device (a serial line, or one side of a pseudo-terminal) opened raw:
// no echo, no line editing, no translation, with the line's speed and framing set from decoded
// settings. Reads and writes never block; callers wait between rounds as they see fit. Also the
// program's serial lines as the kernel's tty class lists them, and the program's one pseudo-terminal
// pair.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"

struct termios;

namespace kelp {

// Speed and framing of a line, as decoded from a port's parameter word.
struct VSerialSettings {
  int32_t speed = 0;         // bits per second; 0 leaves the line's speed as the terminal answers B0
  int32_t parity = 0;        // 0 none, 1 odd, 2 even
  int32_t dataBits = 0;      // 5 to 8; 0 means 5
  int32_t stopBits = 0;      // 0 one, 1 one and a half (the terminal has no such setting: two), 2 two
  bool softwareFlow = false; // XON/XOFF
  bool hardwareFlow = false; // CTS/RTS
};

// Sets terminal attributes raw with settings (the speed apart: see Configure). The pseudo-terminal
// driver keeps 8 data bits without parity whatever it is given; a real line takes these as they are.
void ApplySerialSettings(struct ::termios* attributes, const VSerialSettings& settings);

class VSerialDevice : public IRefCountable {
 public:
  // Opens the device at path raw (8 data bits, no parity); null, with the toolbox error in *error,
  // when it cannot be opened or is not a terminal device.
  static VSerialDevice* Open(const std::string& path, VError* error);
  // Opens the device at path read-write, non-blocking, without making it the controlling terminal,
  // and leaves its settings alone; null with *systemError (errno) when it cannot be opened.
  static VSerialDevice* OpenLine(const std::string& path, int* systemError);
  // Takes a descriptor the caller opened (a duplicate of a pseudo-terminal side); it is closed with
  // the device.
  static VSerialDevice* Adopt(int descriptor);

  // Sets the line raw with settings (clearing the descriptor's status flags first, non-blocking
  // again afterwards). A terminal call that fails pushes ('POSX', errno) and the rest is still done;
  // false when any failed.
  bool Configure(const VSerialSettings& settings);

  // The bytes that can be read now without waiting; -1 when the device cannot tell.
  int32_t CountAvailable() const;
  // Reads up to count bytes that are there now: the count read (0 when none), -1 on failure with
  // *systemError (errno) when given.
  int32_t Read(void* buffer, int32_t count, int* systemError = nullptr);
  // Writes up to count bytes the device takes now: the count written (0 when it takes none now), -1
  // on failure with *systemError (errno) when given.
  int32_t Write(const void* bytes, int32_t count, int* systemError = nullptr);
  int GetDescriptor() const { return fDescriptor; }

 protected:
  explicit VSerialDevice(int descriptor) : fDescriptor(descriptor) {}
  ~VSerialDevice() override;

 private:
  int fDescriptor;  // owned
};

// The serial lines of the machine: the devices of the kernel's tty class that stand on a device of
// their own (UARTs that the kernel found a chip behind, USB serial adapters, ACM modems), as device
// paths ("/dev/ttyUSB0"), sorted by name with their numbers compared as numbers. classFolder is the
// class's folder ("/sys/class/tty" on a running system), deviceFolder that of the device files
// ("/dev").
std::vector<std::string> ListSerialLines(const std::string& classFolder, const std::string& deviceFolder);

// The program's one pseudo-terminal pair, opened on first request and kept for the life of the
// program. The first failure is kept too: every later request answers it without trying again.
// True with the two descriptors (borrowed); false with *systemError (errno) otherwise.
bool GetPseudoTerminalPair(int* master, int* slave, int* systemError);

}  // namespace kelp
