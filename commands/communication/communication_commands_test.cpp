// The channel commands run from method text: variables sent to a document and read back, the bytes
// they leave, forged and truncated streams, packets up to a stop text, the variables document, the
// selectors of "Set channel"; and over a serial line: the program's own pseudo-terminal pair, and a
// pair linked by socat with a Python peer on the far end that echoes and logs every byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/communication_channel.h"
#include "commands/file_manager.h"
#include "commands/serial_port.h"
#include "core/value/champvar.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vtext_converters.h"
#include "platform/pigmo/vpicture.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"

namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}
void WriteBytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Variables of every kind the channel sends; the process variable pic (a picture) is set by the test.
const char* kMethods = R"(=== Fill
Declare real(vr)
Declare date(vd)
Declare text(vt)
Declare boolean(vb)
Declare longint(vl)
Declare time(vh)
Declare BLOB(vx)
Declare object(vo)
Declare collection(vc)
Declare fixed string(5;vf)
vr:=-2.5
vd:=!2024-03-05!
vt:="héllo"+Character from code(13)+"wörld"
vb:=True
vl:=-7
vh:=?01:02:03?
Text to BLOB("xyz";vx)
vo:=New object("a";1;"b";"two")
vc:=New collection(1;"x";True)
vf:="abc"
=== Clear
Declare real(wr)
Declare date(wd)
Declare text(wt)
Declare boolean(wb)
Declare longint(wl)
Declare time(wh)
Declare BLOB(wx)
Declare object(wo)
Declare collection(wc)
Declare fixed string(5;wf)
Declare picture(wp)
wt:="unchanged"
wl:=99
=== SendAll
Fill
Set channel(10;$1)
Send variables(vr;vd;vt;vb;vl;vh;vx;vo;vc;vf;pic)
r:=Value to text(OK)
Set channel(11)
=== ReceiveAll
Clear
Set channel(10;$1)
Receive variables(wr;wd;wt;wb;wl;wh;wx;wo;wc;wf;wp)
r:=Value to text(OK)
Set channel(11)
=== SendLong
Declare longint(vl)
vl:=1
Set channel(10;$1)
Send variables(vl)
r:=Value to text(OK)
Set channel(11)
=== SendSkipped
Declare longint(vl)
Declare BLOB(vx)
Make longint array(arr;2)
Declare 64 bit integer(vi)
vl:=5
Set channel(10;$1)
Send variables(arr;vx;vi;vl)
r:=Value to text(OK)
Set channel(11)
=== ReceiveTwo
Clear
Set channel(10;$1)
Receive variables(wl;wt)
r:=Value to text(OK)
Set channel(11)
=== ReceiveLongTextBlob
Clear
Set channel(10;$1)
Receive variables(wl;wt;wx)
r:=Value to text(OK)
Set channel(11)
=== StopText
Declare text(got)
Set channel(10;$1)
Receive bytes(got;$2)
r:=Value to text(OK)+":"+got
Receive bytes(got;3)
r:=r+":"+Value to text(OK)+":"+got
Set channel(11)
=== PacketsToDocument
Set channel(12;$1)
Send bytes("one|")
Declare BLOB(vx)
Text to BLOB("two";vx)
Send bytes(vx)
Send bytes("")
r:=Value to text(OK)
Set channel(11)
=== Selector
Set channel($1;$2)
r:=Value to text(OK)
=== SelectorAlone
Set channel($1)
r:=Value to text(OK)
=== SaveVariables
Fill
Write variables to document($1;vr;vd;vt;vb;vl;vh;vx;vf;pic)
r:=Value to text(OK)
=== SaveNothing
Write variables to document($1)
r:=Value to text(OK)
=== LoadVariables
Clear
Read variables from document($1;wr;wd;wt;wb;wl;wh;wx;wf;wp)
r:=Value to text(OK)
=== LoadTwo
Clear
Read variables from document($1;wl;wt)
r:=Value to text(OK)
=== Filter
Set character filter($1;$2)
r:=Value to text(OK)
=== FilterStar
Set character filter(*;$1)
r:=Value to text(OK)
=== LineOpen
Set channel($1;10+3072+16384)
r:=Value to text(OK)
=== LineSendAll
Fill
Send variables(vr;vd;vt;vb;vl;vh;vx;vo;vc;vf;pic)
r:=Value to text(OK)
=== LineReceiveAll
Clear
Receive variables(wr;wd;wt;wb;wl;wh;wx;wo;wc;wf;wp)
r:=Value to text(OK)
=== LineSendLong
Declare longint(vl)
vl:=1
Send variables(vl)
r:=Value to text(OK)
=== LineReceiveLong
Clear
Receive variables(wl)
r:=Value to text(OK)
=== LinePacket
Declare text(got)
Send bytes($1)
Receive bytes(got;$2)
r:=Value to text(OK)+":"+got
=== LineCount
Declare text(got)
Receive bytes(got;$1)
r:=Value to text(OK)+":"+got
=== LineBuffer
Declare text(got)
Receive buffer(got)
r:=Value to text(OK)+":"+got
=== Timeout
Set channel timeout($1)
r:="set"
=== ShowDateTime
r:=Value to text(wd)+" "+Value to text(wh)
=== Close
Set channel(11)
r:=Value to text(OK)
)";

class ChannelCommands : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fHarness.AddMethods(kMethods));
    fBase = fs::temp_directory_path() / ("q7_channel_" + std::to_string(::getpid()));
    fs::remove_all(fBase);
    fs::create_directories(fBase);
    ChampVar picture = test_cells::Empty(kCV_Picture);
    CVSet<kelp::VPicture*>(picture, kCVOff_Payload, new kelp::VPicture(std::string_view("\x89PNG-ish", 8)));
    fHarness.SetVar("pic", picture);
    effcv(picture);
  }
  void TearDown() override {
    Run("Close", {});
    fHarness.GetContext()->SetChannelTimeout(0);
    fs::remove_all(fBase);
  }

  // Runs method with parameters (texts, or longints given as "#n"); answers r.
  std::string Run(const std::string& method, const std::vector<std::string>& texts) {
    std::vector<ChampVar> cells;
    for (const std::string& text : texts) {
      if (text.size() > 1 && text[0] == '#') cells.push_back(test_cells::Longint(std::stoi(text.substr(1))));
      else cells.push_back(test_cells::Text(text.c_str()));
    }
    fHarness.SetVar("r", test_cells::Text(""));
    fHarness.Run(method, cells);
    for (ChampVar& cell : cells) effcv(cell);
    std::string r = fHarness.Var("r");
    return r.size() >= 2 && r.front() == '\'' ? r.substr(1, r.size() - 2) : r;
  }
  std::string Path(const std::string& name) const { return (fBase / name).string(); }
  std::string Errors() const { return fHarness.ErrorsText(); }

  // What the received variables hold, one per line.
  std::string Received(bool withObjects = true) {
    std::string out;
    for (const char* name : {"wr", "wd", "wt", "wb", "wl", "wh", "wx", "wo", "wc", "wf"}) {
      std::string n = name;
      if (!withObjects && (n == "wo" || n == "wc")) continue;
      out += n + "=" + fHarness.Var(n) + "\n";
    }
    return out + Run("ShowDateTime", {}) + "\n";
  }

  VLanguageHarness fHarness;
  fs::path fBase;
};

const char* kReceivedAll =
    "wr=-2.5r\n"
    "wd=kind 4\n"
    "wt='héllo\rwörld'\n"
    "wb=true\n"
    "wl=-7\n"
    "wh=kind 11\n"
    "wx=blob 4\n"
    "wo=object {\"a\":1,\"b\":\"two\"}\n"
    "wc=collection [1,\"x\",true]\n"
    "wf='abc'\n"
    "3/5/24 01:02:03\n";

TEST_F(ChannelCommands, EveryKindThroughADocument) {
  ASSERT_EQ(Run("SendAll", {Path("all")}), "1") << Errors();
  EXPECT_EQ(Run("ReceiveAll", {Path("all")}), "1") << Errors();
  EXPECT_EQ(Received(), kReceivedAll);
  // The picture came back with its bytes: tag 6, a 4-byte length, the bytes as sent.
  EXPECT_NE(ReadBytes(Path("all")).find(std::string("\x06\0\0\0\x08\x89PNG-ish", 13)), std::string::npos);
  EXPECT_EQ(fHarness.Var("wp").substr(0, 4), "kind");
}

TEST_F(ChannelCommands, RecordBytesOnADocument) {
  ASSERT_EQ(Run("SendLong", {Path("long")}), "1");
  EXPECT_EQ(Hex(ReadBytes(Path("long"))), "07 00 04 00 00 00 01");
  // Arrays and 64-bit integers send nothing; an empty BLOB is its tag and a length of 0.
  ASSERT_EQ(Run("SendSkipped", {Path("skipped")}), "1") << Errors();
  EXPECT_EQ(Hex(ReadBytes(Path("skipped"))), "10 00 00 00 00 07 00 04 00 00 00 05");
}

TEST_F(ChannelCommands, ForgedAndTruncatedStreamsFromADocument) {
  struct Case {
    std::string bytes;
    const char* ok;
    const char* wl;
    const char* wt;
  } cases[] = {
      // Tags without payload (1, 20, 12) leave their variable alone; the next reads the next byte.
      {FromHex("01 11 00 00 00 02 68 69"), "1", "99", "'hi'"},
      {FromHex("07 00 04 00 00 00 2A 14"), "1", "42", "'unchanged'"},
      {FromHex("0C 11 00 00 00 02 68 69"), "1", "99", "'hi'"},
      // More receives than sends: the end fails, what came before is kept.
      {FromHex("07 00 04 00 00 00 2A"), "0", "42", "'unchanged'"},
      // A length beyond the document (4 GiB announced), a negative one, a truncated payload or length.
      {FromHex("07 00 04 00 00 00 2A 11 FF FF FF FF 41"), "0", "42", "'unchanged'"},
      {FromHex("04 FF FE 41 42"), "0", "99", "'unchanged'"},
      {FromHex("07 00 04 00 00"), "0", "99", "'unchanged'"},
      {FromHex("07 00"), "0", "99", "'unchanged'"},
      // A payload too short for its tag.
      {FromHex("07 00 02 00 01"), "0", "99", "'unchanged'"},
      // A binary JSON stream that cannot be read: the data source's kind error.
      {FromHex("07 00 04 00 00 00 01 12 00 00 00 02 FF FF"), "0", "1", "'unchanged'"},
  };
  for (const Case& c : cases) {
    WriteBytes(Path("forged"), c.bytes);
    EXPECT_EQ(Run("ReceiveTwo", {Path("forged")}), c.ok) << Hex(c.bytes) << " " << Errors();
    EXPECT_EQ(fHarness.Var("wl"), c.wl) << Hex(c.bytes);
    EXPECT_EQ(fHarness.Var("wt"), c.wt) << Hex(c.bytes);
  }
}

TEST_F(ChannelCommands, AnnouncedLengthRefusedBeforeItsBytesAreRead) {
  // 2 GiB announced by a document of 6 bytes: refused at the length, nothing read past it.
  WriteBytes(Path("huge"), FromHex("10 7F FF FF F0 41"));
  ASSERT_EQ(Run("Selector", {"#10", Path("huge")}), "1");
  fHarness.AddMethod("ReceiveBlob", "Declare BLOB(wx)\nReceive variables(wx)\nr:=Value to text(OK)");
  EXPECT_EQ(Run("ReceiveBlob", {}), "0");
  VDBLanguageContext* context = fHarness.GetContext();
  VQ7OpenDocument* document = context->GetQ7FileManager()->GetFileByID(context->GetChannelDocument());
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(document->GetPosition(), 5);
  EXPECT_EQ(fHarness.Var("wx"), "blob 0");
}

TEST_F(ChannelCommands, ADocumentClosedUnderTheChannel) {
  WriteBytes(Path("closed"), FromHex("07 00 04 00 00 00 2A"));
  ASSERT_EQ(Run("Selector", {"#10", Path("closed")}), "1");
  VDBLanguageContext* context = fHarness.GetContext();
  context->GetQ7FileManager()->RemoveFileByID(context->GetChannelDocument());
  fHarness.SetVar("wl", test_cells::Longint(5));
  fHarness.AddMethod("ReceiveOpen", "Receive variables(wl)\nr:=Value to text(OK)");
  EXPECT_EQ(Run("ReceiveOpen", {}), "0");
  EXPECT_EQ(Errors(), "-51@ReceiveOpen:1");
  EXPECT_EQ(fHarness.Var("wl"), "5");
}

TEST_F(ChannelCommands, PacketsUpToAStopTextOrACount) {
  WriteBytes(Path("packet"), "abcENDxyz");
  // The stop text is removed; the count takes what the document still holds.
  EXPECT_EQ(Run("StopText", {Path("packet"), "END"}), "1:abc:1:xyz");
  WriteBytes(Path("packet"), "abcEN");
  // No stop text before the end: what was read is kept, OK 0; nothing left for the count.
  EXPECT_EQ(Run("StopText", {Path("packet"), "END"}), "0:abcEN:0:");
  WriteBytes(Path("packet"), "abc");
  EXPECT_EQ(Run("StopText", {Path("packet"), ""}), "1::1:abc");
  // Text and BLOB packets written as they are; an empty text writes nothing and answers 0.
  EXPECT_EQ(Run("PacketsToDocument", {Path("sent")}), "0");
  EXPECT_EQ(ReadBytes(Path("sent.txt")), std::string("one|two\0", 8));
}

TEST_F(ChannelCommands, TheVariablesDocument) {
  ASSERT_EQ(Run("SaveNothing", {Path("none")}), "1");
  EXPECT_EQ(Hex(ReadBytes(Path("none"))), "05 00");
  ASSERT_EQ(Run("SaveVariables", {Path("vars")}), "1") << Errors();
  std::string bytes = ReadBytes(Path("vars"));
  // A longint entry: kind 9, 0, then the value big-endian; a text: kind 33, 0, UTF-16 units.
  EXPECT_NE(bytes.find(FromHex("09 00 FF FF FF F9")), std::string::npos) << Hex(bytes);
  EXPECT_NE(bytes.find(FromHex("21 00 00 00 00 0B 00 68 00 E9")), std::string::npos) << Hex(bytes);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string("\x05\0", 2));
  ASSERT_EQ(Run("LoadVariables", {Path("vars")}), "1") << Errors();
  std::string expected = kReceivedAll;
  expected.replace(expected.find("wo="), expected.find("wf=") - expected.find("wo="), "");
  EXPECT_EQ(Received(false), expected);
  // More variables than entries: the end marker ends loading with OK 1; a cut document fails.
  EXPECT_EQ(Run("LoadTwo", {Path("none")}), "1");
  EXPECT_EQ(fHarness.Var("wl"), "99");
  WriteBytes(Path("cut"), bytes.substr(0, 14));
  EXPECT_EQ(Run("LoadVariables", {Path("cut")}), "0");
  EXPECT_NE(Errors().find("-1@LoadVariables"), std::string::npos) << Errors();
  // A document that does not exist: nothing loaded, no error.
  EXPECT_EQ(Run("LoadTwo", {Path("missing")}), "0");
  EXPECT_EQ(Errors(), "none");
}

TEST_F(ChannelCommands, SelectorsAndCharacterSets) {
  struct Case {
    const char* method;
    std::vector<std::string> args;
    const char* r;
    const char* errors;
  } cases[] = {
      {"Selector", {"#100", "#10"}, "0", "48@Selector:1"},
      {"Selector", {"#7", "#10"}, "0", "48@Selector:1"},
      {"SelectorAlone", {"#9"}, "0", "7@SelectorAlone:1"},
      {"SelectorAlone", {"#11"}, "1", "none"},
      {"Filter", {"latin1", "#1"}, "1", "none"},
      {"Filter", {"no such set", "#0"}, "0", "-10512@Filter:1"},
      {"Filter", {"latin1", "#0"}, "1", "none"},
      {"FilterStar", {"#0"}, "1", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.method, c.args), c.r) << c.method;
    EXPECT_EQ(Errors(), c.errors) << c.method;
  }
  EXPECT_EQ(fHarness.GetContext()->GetInputCharSet(), uint32_t(kelp::VTC_ISO_8859_1));
  EXPECT_EQ(fHarness.GetContext()->GetOutputCharSet(), 7u);
  // A port number that names no line: -28 and OK 0.
  VSerialPort::SetSerialClassFolder(Path("noclass"), Path("nodev"));
  EXPECT_EQ(Run("LineOpen", {"#0"}), "0");
  EXPECT_EQ(Errors(), "-28@LineOpen:1");
  VSerialPort::SetSerialClassFolder("/sys/class/tty", "/dev");
}

// Outside Unicode texts are bytes of the application's script (at most 32,000 of them), sent with tag
// 4; text packets are not sent and the character sets cannot be chosen.
TEST(ChannelCommandsBytes, LegacyTextsAndPackets) {
  VLanguageHarness harness(false);
  ASSERT_TRUE(harness.AddMethods(R"(=== Send
Declare text(a)
Declare text(b)
a:="abc"
b:=""
For($i;1;32001)
b:=b+"x"
End for
Set channel(10;$1)
Send variables(a;b)
Send bytes("packet")
r:=Value to text(OK)
Set character filter("latin1";0)
r:=r+Value to text(OK)
Set channel(10;$1)
Declare text(c)
Declare text(d)
Receive variables(c;d)
r:=r+Value to text(OK)+c+Value to text(Text length(d))
Set channel(11)
)"));
  fs::path file = fs::temp_directory_path() / ("q7_channel_bytes_" + std::to_string(::getpid()));
  harness.SetVar("r", test_cells::Text(""));
  std::vector<ChampVar> args = {test_cells::Text(file.c_str())};
  harness.Run("Send", args);
  effcv(args[0]);
  EXPECT_EQ(harness.Var("r"), "'001abc32000'") << harness.ErrorsText();
  std::string bytes = ReadBytes(file);
  EXPECT_EQ(Hex(bytes.substr(0, 11)), "04 00 03 61 62 63 04 7D 00 78 78");
  EXPECT_EQ(bytes.size(), size_t(9 + 32000));
  fs::remove(file);
}

// ------------------------------------------------------------------------------------------------
// Serial lines

// The nibble encoding of bytes given in hex.
std::string Encoded(const std::string& hex) {
  std::string out;
  for (unsigned char b : FromHex(hex)) {
    out += char(0x40 | (b >> 4));
    out += char(0x40 | (b & 15));
  }
  return out;
}

TEST_F(ChannelCommands, TheProgramsOwnPairCarriesRecordsNibbleEncoded) {
  auto master = kelp::VRefPtr<VSerialPort>::Adopt(VSerialPort::Create(8, 10 + 0xC00));
  ASSERT_TRUE(master);
  ASSERT_EQ(Run("LineOpen", {"#9"}), "1") << Errors();
  ASSERT_EQ(Run("LineSendLong", {}), "1") << Errors();
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (line.size() < 13 && std::chrono::steady_clock::now() < deadline) {
    int32_t n = master->CountAvailableBytes();
    std::string chunk(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) line += chunk.substr(0, size_t(master->Read(chunk.data(), n)));
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Hex(line), "07 40 40 40 48 40 40 40 40 40 40 40 41");
  ASSERT_EQ(Run("Timeout", {"#10"}), "set");
  // Back the other way.
  ASSERT_EQ(master->Write(line.data(), int32_t(line.size())), int32_t(line.size()));
  EXPECT_EQ(Run("LineReceiveLong", {}), "1") << Errors();
  EXPECT_EQ(fHarness.Var("wl"), "1");
  // A length beyond the maximum message size is refused before its bytes are awaited.
  std::string forged = "\x10" + Encoded("7F FF FF FE");
  ASSERT_EQ(master->Write(forged.data(), int32_t(forged.size())), int32_t(forged.size()));
  EXPECT_EQ(Run("LineReceiveLong", {}), "0");
  EXPECT_EQ(Errors(), "none");
  // Nothing sent: the time-out ends the wait with -9990, and the channel stays open.
  ASSERT_EQ(Run("Timeout", {"#1"}), "set");
  EXPECT_EQ(Run("LineReceiveLong", {}), "0");
  EXPECT_EQ(Errors(), "-9990@LineReceiveLong:2");
  EXPECT_NE(fHarness.GetContext()->GetSerialPort(), nullptr);
  // 0 and negative time-outs wait without limit.
  ASSERT_EQ(Run("Timeout", {"#-5"}), "set");
  EXPECT_EQ(fHarness.GetContext()->GetChannelTimeout(), 0);
}

// A linked pseudo-terminal pair made by socat, the channel's line on one end and the Python peer on
// the other.
class SocatLine : public ChannelCommands {
 protected:
  void SetUp() override {
    ChannelCommands::SetUp();
    if (::access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed (scripts/setup)";
    fs::create_directories(fBase / "class" / "ttyQ7LINE" / "device");
    fs::create_directories(fBase / "dev");
    fSocat = Start({"timeout", "120", "socat", "pty,raw,echo=0,link=" + Path("dev/ttyQ7LINE"),
                    "pty,raw,echo=0,link=" + Path("peer")});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((!fs::exists(Path("dev/ttyQ7LINE")) || !fs::exists(Path("peer"))) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(Path("peer")));
    VSerialPort::SetSerialClassFolder(Path("class"), Path("dev"));
  }
  void TearDown() override {
    Run("Close", {});
    VSerialPort::SetSerialClassFolder("/sys/class/tty", "/dev");
    Stop(fPeer);
    Stop(fSocat);
    ChannelCommands::TearDown();
  }
  // Starts the peer, which first writes the bytes of hex.
  void StartPeer(const std::string& hex = "") {
    const char* source = std::getenv("Q7_SOURCE_DIR");
    std::string script = std::string(source ? source : ".") + "/commands/communication/serial_peer.py";
    fPeer = Start({"timeout", "120", "/usr/bin/python3", script, Path("peer"), Path("peer.log"), hex});
    // The peer is ready once its log exists.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(Path("peer.log")) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(Path("peer.log")));
  }
  std::string PeerLog(size_t atLeast) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string log;
    while ((log = ReadBytes(Path("peer.log"))).size() < atLeast && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return log;
  }
  static pid_t Start(const std::vector<std::string>& args) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }
  static void Stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  pid_t fSocat = -1;
  pid_t fPeer = -1;
};

TEST_F(SocatLine, EveryKindEchoedByAPeer) {
  StartPeer();
  ASSERT_EQ(Run("LineOpen", {"#0"}), "1") << Errors();
  ASSERT_EQ(Run("Timeout", {"#10"}), "set");
  ASSERT_EQ(Run("LineSendLong", {}), "1") << Errors();
  // The wire: the tag, then the length 8 and the payload nibble-encoded.
  EXPECT_EQ(Hex(PeerLog(13)), "07 40 40 40 48 40 40 40 40 40 40 40 41");
  EXPECT_EQ(Run("LineReceiveLong", {}), "1") << Errors();
  EXPECT_EQ(fHarness.Var("wl"), "1");
  ASSERT_EQ(Run("LineSendAll", {}), "1") << Errors();
  EXPECT_EQ(Run("LineReceiveAll", {}), "1") << Errors();
  EXPECT_EQ(Received(), kReceivedAll);
  // Every byte after a tag lies between 0x40 and 0x4F.
  std::string log = PeerLog(14);
  EXPECT_NE(log.find("\x05" + Encoded("00 02 01")), std::string::npos) << Hex(log);
}

TEST_F(SocatLine, PacketsBuffersAndTimeOuts) {
  // The peer speaks first: a record it built itself (a text "hi" as UTF-8, tag 17).
  // Opening the line discards what it held before: the peer starts once it is open. (Port 1: with
  // XON/XOFF, as port 21 asks, the terminal would take the tag 17, DC1, for flow control.)
  ASSERT_EQ(Run("LineOpen", {"#1"}), "1") << Errors();
  StartPeer("11 " + Hex(Encoded("00 00 00 04 68 69")));
  ASSERT_EQ(Run("Timeout", {"#10"}), "set");
  fHarness.AddMethod("LineReceiveText", "Declare text(wt)\nReceive variables(wt)\nr:=Value to text(OK)+\":\"+wt");
  EXPECT_EQ(Run("LineReceiveText", {}), "1:hi") << Errors();
  EXPECT_EQ(Run("LinePacket", {"ping|pong|", "|"}), "1:ping") << Errors();
  EXPECT_EQ(Run("LineCount", {"#4"}), "1:pong") << Errors();
  EXPECT_EQ(Run("LineCount", {"#1"}), "1:|") << Errors();
  // The input buffer: whatever has arrived, without waiting.
  EXPECT_EQ(Run("LineBuffer", {}), "1:");
  EXPECT_EQ(Run("LinePacket", {"héllo", "#0"}), "1:") << Errors();
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < 6 && std::chrono::steady_clock::now() < deadline) {
    std::string part = Run("LineBuffer", {});
    ASSERT_EQ(part.substr(0, 2), "1:");
    got += part.substr(2);
  }
  EXPECT_EQ(got, "héllo");
  // Silence: a count not reached within the time-out.
  ASSERT_EQ(Run("Timeout", {"#1"}), "set");
  EXPECT_EQ(Run("LineCount", {"#3"}), "0:");
  EXPECT_EQ(Errors(), "-9990@LineCount:2");
  // The line vanishes: the peer and socat end; the read's error ends the receive.
  Stop(fPeer);
  Stop(fSocat);
  EXPECT_EQ(Run("LineCount", {"#3"}).substr(0, 2), "0:");
}

}  // namespace
