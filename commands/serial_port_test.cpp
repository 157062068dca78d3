// VSerialPort on the program's own pseudo-terminal pair and on a made-up tty class folder: the
// parameter word read back from the terminal, port numbers, the two sides talking to each other, one
// holder per line, the input buffer's limit, and the machine's lines in port-number order.
#include "commands/serial_port.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/basalt/verror.h"

namespace {

namespace fs = std::filesystem;

using PortPtr = kelp::VRefPtr<VSerialPort>;

PortPtr Create(int32_t port, int32_t word) { return PortPtr::Adopt(VSerialPort::Create(port, word)); }

// The last error pushed on the task's stack as ('POSX', errno); 0 for another or none.
int LastSystemError() {
  kelp::VError error = kelp::GetLastError();
  return kelp::ComponentOfError(error) == kelp::kCOMPONENT_POSIX ? int(kelp::NumberOfError(error)) : 0;
}

// Waits until count bytes are buffered (or two seconds pass); the count buffered.
int32_t WaitForBytes(VSerialPort* port, int32_t count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int32_t available = 0;
  while ((available = port->CountAvailableBytes()) < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return available;
}

// The kernel's marker of a speed given in bits per second rather than by constant (BOTHER).
constexpr speed_t kOtherSpeed = 0010000;

TEST(SerialPort, ParameterWordsReadBackFromTheTerminal) {
  struct Case {
    int32_t word;
    speed_t speed;
    tcflag_t size;
    bool parity, odd, twoStops;
  } cases[] = {
      {10 + 0xC00 + 0x4000, B9600, CS8, false, false, false},            // 9600 8N1
      {380 + 0x400 + 0x3000 + 0xC000, B300, CS7, true, false, true},     // 300 7E2
      {5 + 0xC00 + 0x1000 + 0x4000, B0, CS8, true, true, false},         // a speed code no row lists
      {1021 + 0x800 + 0x8000, B230400, CS6, false, false, true},         // one and a half stops: two
      {0, B57600, CS5, false, false, false},                             // every field's code 0
      {0x2000 + 1022 + 0xC00, B115200, CS8, false, false, false},        // parity code 0x2000: none
      // 3600 bps has no terminal constant: the kernel's own "other speed" marker is set.
      {30 + 0xC00 + 0x4000, kOtherSpeed, CS8, false, false, false},
  };
  for (const Case& c : cases) {
    PortPtr port = Create(9, c.word);
    ASSERT_TRUE(port) << c.word;
    struct termios t;
    ASSERT_EQ(::tcgetattr(port->GetDescriptor(), &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), c.speed) << c.word;
    EXPECT_EQ(::cfgetispeed(&t), c.speed) << c.word;
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops) << c.word;
    // The pseudo-terminal driver keeps 8 data bits without parity whatever it is given: the framing
    // is checked on the attributes a real line would receive.
    TParamPort decoded;
    VSerialPort::GetParamPort(9, c.word, decoded);
    kelp::VSerialSettings line;
    line.dataBits = decoded.dataBits;
    line.parity = decoded.parity;
    line.stopBits = decoded.stopBits;
    struct termios framed = t;
    kelp::ApplySerialSettings(&framed, line);
    EXPECT_EQ(framed.c_cflag & CSIZE, c.size) << c.word;
    EXPECT_EQ((framed.c_cflag & PARENB) != 0, c.parity) << c.word;
    EXPECT_EQ((framed.c_cflag & PARODD) != 0, c.odd) << c.word;
    EXPECT_EQ((framed.c_cflag & CSTOPB) != 0, c.twoStops) << c.word;
    // Raw: no line editing, echo or translation.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | ISTRIP), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
  }
}

TEST(SerialPort, PortNumbersAndFlowControl) {
  struct Case {
    int32_t port, device, software, hardware;
  } cases[] = {
      {0, -2, 0, 0},  {1, -1, 0, 0},   {8, 8, 0, 0},    {9, 9, 0, 0},   {20, -2, 1, 0},
      {31, -1, 0, 1}, {41, -1, 0, 0},  {101, 1, 0, 0},  {108, 8, 0, 0}, {209, 9, 1, 0},
      {305, 5, 0, 1}, {499, 99, 0, 0},
  };
  for (const Case& c : cases) {
    TParamPort settings;
    VSerialPort::GetParamPort(c.port, 10, settings);
    EXPECT_EQ(settings.deviceIndex, c.device) << c.port;
    EXPECT_EQ(settings.softwareFlow, c.software) << c.port;
    EXPECT_EQ(settings.hardwareFlow, c.hardware) << c.port;
    EXPECT_EQ(settings.speed, 9600);
  }
  // Software flow control reaches the terminal; hardware flow control too.
  PortPtr soft = Create(209, 10 + 0xC00);
  ASSERT_TRUE(soft);
  struct termios t;
  ASSERT_EQ(::tcgetattr(soft->GetDescriptor(), &t), 0);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
  soft = nullptr;
  PortPtr hard = Create(309, 10 + 0xC00);
  ASSERT_TRUE(hard);
  ASSERT_EQ(::tcgetattr(hard->GetDescriptor(), &t), 0);
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
  // Port 11 never opens.
  EXPECT_FALSE(Create(11, 10));
}

TEST(SerialPort, TheTwoSidesOfTheProgramsPairTalkAndEachIsHeldOnce) {
  PortPtr master = Create(8, 10 + 0xC00);
  PortPtr slave = Create(109, 10 + 0xC00);
  ASSERT_TRUE(master);
  ASSERT_TRUE(slave);
  ASSERT_EQ(master->Write("ping", 4), 4);
  ASSERT_EQ(WaitForBytes(slave.Get(), 4), 4);
  char buffer[8] = {0};
  EXPECT_EQ(slave->Read(buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "pi");
  EXPECT_EQ(slave->Read(buffer, 8), 2);
  EXPECT_EQ(std::string(buffer, 2), "ng");
  ASSERT_EQ(slave->Write("pong", 4), 4);
  ASSERT_EQ(WaitForBytes(master.Get(), 4), 4);
  // 9 and 109 name the same side: while one port holds it, another is refused as busy.
  EXPECT_FALSE(Create(9, 10));
  EXPECT_EQ(LastSystemError(), EBUSY);
  EXPECT_FALSE(Create(108, 10));
  slave = nullptr;
  EXPECT_TRUE(Create(9, 10));
}

TEST(SerialPort, TheInputBufferHoldsTenKilobytesAndTheRestWaitsInTheDevice) {
  PortPtr master = Create(8, 0xC00);
  PortPtr slave = Create(9, 0xC00);
  ASSERT_TRUE(master && slave);
  std::string sent(12000, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = char(i * 7);
  size_t written = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (written < sent.size() && std::chrono::steady_clock::now() < deadline) {
    int32_t put = master->Write(sent.data() + written, int32_t(sent.size() - written));
    ASSERT_GE(put, 0);
    EXPECT_LE(put, VSerialPort::kMaxWrite);
    written += size_t(put);
    if (put == 0) slave->CountAvailableBytes();  // make room in the terminal
  }
  ASSERT_EQ(written, sent.size());
  ASSERT_EQ(WaitForBytes(slave.Get(), VSerialPort::kInputBufferSize), VSerialPort::kInputBufferSize);
  // Full: the count answers at once, the device keeps the rest.
  EXPECT_EQ(slave->CountAvailableBytes(), VSerialPort::kInputBufferSize);
  std::string received(sent.size(), '\0');
  EXPECT_EQ(slave->Read(received.data(), 10000), 10000);
  int32_t rest = WaitForBytes(slave.Get(), 2000);
  EXPECT_EQ(rest, 2000);
  EXPECT_EQ(slave->Read(received.data() + 10000, rest), 2000);
  EXPECT_EQ(received, sent);
}

class SerialLines : public testing::Test {
 protected:
  void SetUp() override {
    fRoot = fs::temp_directory_path() / ("q7_serial_lines_" + std::to_string(::getpid()));
    fs::create_directories(fRoot / "class");
    fs::create_directories(fRoot / "dev");
    VSerialPort::SetSerialClassFolder((fRoot / "class").string(), (fRoot / "dev").string());
  }
  void TearDown() override {
    VSerialPort::SetSerialClassFolder("/sys/class/tty", "/dev");
    fs::remove_all(fRoot);
  }
  // A tty class entry; with a device link unless bare, with a UART type when type >= 0.
  void AddTty(const std::string& name, bool device, int type = -1) {
    fs::create_directories(fRoot / "class" / name);
    if (device) fs::create_directories(fRoot / "class" / name / "device");
    if (type >= 0) std::ofstream(fRoot / "class" / name / "type") << type << "\n";
  }
  fs::path fRoot;
};

TEST_F(SerialLines, ListedInPortNumberOrder) {
  AddTty("ttyS10", true, 4);
  AddTty("ttyS2", true, 4);
  AddTty("ttyS3", true, 0);  // a slot without a chip
  AddTty("ttyUSB0", true);
  AddTty("ttyACM1", true);
  AddTty("tty1", false);     // a virtual terminal
  AddTty("ptmx", false);
  std::string dev = (fRoot / "dev").string() + "/";
  std::vector<std::string> expected = {dev + "ttyACM1", dev + "ttyS2", dev + "ttyS10", dev + "ttyUSB0"};
  EXPECT_EQ(VSerialPort::GetSerialLines(), expected);
  std::string path;
  ASSERT_TRUE(VSerialPort::MAC_GetSerialName(-2, path));
  EXPECT_EQ(path, dev + "ttyACM1");
  ASSERT_TRUE(VSerialPort::MAC_GetSerialName(1, path));
  EXPECT_EQ(path, dev + "ttyS2");
  EXPECT_FALSE(VSerialPort::MAC_GetSerialName(4, path));
}

TEST_F(SerialLines, NoLineOrOneThatCannotBeOpened) {
  // No line at all: no port, nothing pushed.
  kelp::StErrorContextInstaller errors(false);
  EXPECT_FALSE(Create(0, 10));
  EXPECT_EQ(errors.GetLastError(), kelp::VE_OK);
  // A listed line whose device is missing: the system's error.
  AddTty("ttyUSB0", true);
  EXPECT_FALSE(Create(1, 10));
  EXPECT_EQ(LastSystemError(), ENOENT);
  EXPECT_FALSE(Create(101, 10));  // the second line: none
}

}  // namespace
