// The FastCGI client and the interpreter launcher: request records, replies read record by record,
// the malformed replies of a scripted responder, the records of the reference client, php-cgi as the
// real responder, and interpreters left behind by a crash.
#include "web/php/vfastcgi.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile_path.h"
#include "platform/nuvo/vtcp_endpoint.h"
#include "platform/quor/vprocess_launcher.h"
#include "structure/q7_database.h"
#include "web/php/vfastcgi_launcher.h"

namespace fs = std::filesystem;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// A responder that reads whole requests, keeps each one's raw records in a file, and answers as the
// variable MODE asks: the malformed replies a client must survive.
const char* kResponderScript = R"PY(import os, socket, struct, sys, threading, time

path, record_dir = sys.argv[1], sys.argv[2]
counter = [0]
lock = threading.Lock()

def rec(t, rid, content=b"", version=1):
    out = b""
    for start in range(0, len(content), 65535):
        chunk = content[start:start + 65535]
        out += struct.pack(">BBHHBB", version, t, rid, len(chunk), 0, 0) + chunk
    return out or struct.pack(">BBHHBB", version, t, rid, 0, 0, 0)

def end(rid, app=0, proto=0):
    return rec(3, rid, struct.pack(">IB3x", app, proto))

def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data

def read_request(conn):
    raw, rid, flags, params, body = b"", None, 0, b"", b""
    while True:
        header = read_exact(conn, 8)
        if header is None:
            return None
        version, t, r, length, padding, _ = struct.unpack(">BBHHBB", header)
        content = read_exact(conn, length + padding)
        if content is None:
            return None
        raw += header + content
        content = content[:length]
        if t == 1:
            rid, flags = r, content[2]
        elif t == 4:
            params += content
        elif t == 5:
            if length == 0:
                break
            body += content
    pairs, i = {}, 0
    while i < len(params):
        lens = []
        for _ in range(2):
            if params[i] < 128:
                lens.append(params[i]); i += 1
            else:
                lens.append(struct.unpack(">I", params[i:i + 4])[0] & 0x7FFFFFFF); i += 4
        name = params[i:i + lens[0]]; i += lens[0]
        value = params[i:i + lens[1]]; i += lens[1]
        pairs[name.decode()] = value
    return raw, rid, flags, pairs, body

def serve(conn):
    with conn:
        while True:
            got = read_request(conn)
            if got is None:
                return
            raw, rid, flags, pairs, body = got
            with lock:
                counter[0] += 1
                n = counter[0]
            with open(os.path.join(record_dir, "request-%d.bin" % n), "wb") as f:
                f.write(raw)
            mode = pairs.get("MODE", b"echo").decode()
            if mode == "echo":
                conn.sendall(rec(6, rid, b"Content-Type: text/plain\r\n\r\n" + body) + rec(6, rid) + end(rid, 7))
            elif mode == "version2":
                conn.sendall(rec(6, rid, b"x", version=2))
            elif mode == "type11":
                conn.sendall(rec(6, rid, b"before") + rec(11, rid, b"\x05" + b"\0" * 7))
            elif mode == "truncated":
                conn.sendall(rec(6, rid, b"whole") + struct.pack(">BBHHBB", 1, 6, rid, 100, 0, 0) + b"0123456789")
                time.sleep(0.2)
                return
            elif mode == "short_end":
                conn.sendall(rec(6, rid, b"whole") + end(rid)[:12])
                time.sleep(5)
                return
            elif mode == "fake_end":
                # stdout whose last bytes look like a whole end record of this request
                conn.sendall(rec(6, rid, b"data" + end(rid, 9)))
                time.sleep(0.4)
                conn.sendall(rec(6, rid, b"tail") + rec(7, rid, b"warning") + rec(6, rid, b"!") + end(rid, 2))
            elif mode == "stale":
                conn.sendall(rec(6, rid - 1, b"stale") + end(rid - 1, 5) + rec(6, 0xBEEF, b"other") +
                             rec(6, rid, b"fresh") + end(rid, 1))
            elif mode == "silent":
                time.sleep(30)
                return
            elif mode == "slow":
                time.sleep(1.2)
                conn.sendall(rec(6, rid, b"slow reply") + end(rid, 3))
            elif mode == "close":
                return
            if not (flags & 1):
                return

server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(16)
open(os.path.join(record_dir, "ready"), "w").close()
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

struct Record {
  int version, type, id;
  std::string content;
};

// Splits raw request bytes into records, walking 8-byte headers. The content length is read from
// bytes 4 and 5 and the padding from byte 6. A trailing header shorter than 8 bytes is dropped,
// and content cut short at the end is shortened by substr. For example, header 01 06 01 2C 00 03
// 00 00 followed by "abc" gives version 1, type 6, id 300 and content "abc", and the next header
// is read at 11.
std::vector<Record> SplitRecords(const std::string& raw) {
  std::vector<Record> records;
  size_t position = 0;
  while (position + 8 <= raw.size()) {
    auto byte = [&](size_t i) { return int(uint8_t(raw[position + i])); };
    // Big-endian length: bytes 0x1F and 0xF8 give 8184, the most the client puts in one record.
    size_t length = size_t(byte(4) << 8 | byte(5)), padding = size_t(byte(6));
    records.push_back({byte(0), byte(1), byte(2) << 8 | byte(3), raw.substr(position + 8, length)});
    // Skipping the padding as well keeps the next header in step. Without it, padding bytes would
    // be read as the start of a header.
    position += 8 + length + padding;
  }
  return records;
}

// Builds a header with padding and reserved bytes set to zero. The "padding skipped" case below
// overwrites byte 6 after building it.
std::string Header(int type, int id, size_t length, int version = 1) {
  std::string out{char(version), char(type), char(id >> 8), char(id & 255), char(length >> 8), char(length & 255), 0, 0};
  return out;
}
std::string Rec(int type, int id, const std::string& content, int version = 1) {
  return Header(type, id, content.size(), version) + content;
}
// End-request body of 8 bytes. The application status sits big-endian in the first four, and only
// the lowest byte is set here, so statuses stay below 256. The protocol status is 0 and three
// bytes are reserved.
std::string End(int id, int status) { return Rec(3, id, std::string{0, 0, 0, char(status), 0, 0, 0, 0}); }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Xorshift bytes from a fixed seed, so every run sends the same body. The bytes span all values,
// zero included, which checks that streams carry binary data.
std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  uint32_t state = 2463534242u;
  for (char& c : bytes) {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    c = char(state);
  }
  return bytes;
}

// mkdtemp rewrites the XXXXXX of the pattern in place, which is why it gets the writable buffer.
fs::path MakeTempFolder(const char* stem) {
  std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "_XXXXXX")).string();
  return fs::path(mkdtemp(pattern.data()));
}

// Polls every 10 ms and checks once more after the last wait. A condition that turns true at the
// very end still counts; for example, 10000 ms gives up to 1000 polls plus the final check.
bool WaitFor(const std::function<bool()>& condition, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// The error codes an exchange left on the error stack.
struct Exchange {
  kelp::VError result = kelp::VE_OK;
  std::vector<kelp::VError> errors;
  std::string out, err;
  // Both statuses start at -1 so a test can tell whether SendRequest wrote them.
  kelp::sLONG application = -1, protocol = -1;
  long ms = 0;
  // Searches every collected error, not only the last one SendRequest pushed.
  bool Has(kelp::VError code) const { return std::find(errors.begin(), errors.end(), code) != errors.end(); }
};

// One whole request with a fresh id and role 1 (responder). The installed context gathers the
// errors the exchange pushes, and they are copied out before it ends with this function.
Exchange Send(VFastCGI& client, const std::map<VString, VString>& variables, const std::string& body = std::string()) {
  Exchange exchange;
  kelp::StErrorContextInstaller context(false);
  client.BeginRequest(VFastCGI::NewUniqueID(), 1);
  client.AddEnvironmentVariables(variables);
  client.SetStdIn(body.data(), kelp::sLONG8(body.size()));
  // A steady clock, so tests can assert that an exchange never outlasts its time-out.
  auto start = std::chrono::steady_clock::now();
  exchange.result = client.SendRequest(&exchange.out, &exchange.err, &exchange.application, &exchange.protocol);
  exchange.ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  for (const auto& error : context.GetContext().GetErrors()) exchange.errors.push_back(error->GetError());
  return exchange;
}

// Points the XDG config, cache and runtime folders at one temporary folder. PID files, cache
// folders and sockets then land under fRoot, where the tests build their expected paths, and
// TearDown removes them all.
class TestHome : public ::testing::Environment {
 public:
  void SetUp() override {
    fRoot = MakeTempFolder("q7_fastcgi");
    setenv("XDG_CONFIG_HOME", (fRoot / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (fRoot / "cache").c_str(), 1);
    // The runtime folder must exist beforehand, because MakePrivateSocketPath only makes its "Q7"
    // folder with a single mkdir.
    fs::create_directories(fRoot / "run");
    setenv("XDG_RUNTIME_DIR", (fRoot / "run").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(fRoot); }
  static fs::path fRoot;
};
fs::path TestHome::fRoot;
// Registered during static initialisation; gtest takes ownership of the environment and runs its
// SetUp before any test.
[[maybe_unused]] auto* gHome = ::testing::AddGlobalTestEnvironment(new TestHome);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Request records

TEST(FastCGIRecords, PairLengthsAndTheRequestWithoutVariablesOfItsOwn) {
  // 127 is the largest length that fits in one byte, so the name's length is that byte followed by
  // a one-byte 0 for the empty value.
  std::string pair;
  EncodeFastCGINameValuePair(std::string(127, 'n'), "", pair);
  EXPECT_EQ(pair.substr(0, 2), (std::string{127, 0}));
  pair.clear();
  // 128 needs the four-byte form: 0x80 00 00 0x80 is 0x80000080, which is 128 once the top bit is
  // cleared. The value "v" keeps the one-byte length 1.
  EncodeFastCGINameValuePair(std::string(128, 'n'), "v", pair);
  EXPECT_EQ(pair.substr(0, 5), (std::string{char(0x80), 0, 0, char(0x80), 1}));
  std::map<VString, VString> decoded;
  ASSERT_TRUE(DecodeFastCGINameValuePairs(reinterpret_cast<const kelp::uBYTE*>(pair.data()), pair.size(), decoded));
  EXPECT_EQ(decoded[VString(std::string(128, 'n').c_str())], VString("v"));
  // A pair whose value runs past the data, and one without a name.
  for (std::string bad : {std::string{3, 5, 'a', 'b', 'c', 'd'}, std::string{0, 1, 'x'}, std::string{char(0x80), 0}}) {
    // The cases are a value claiming 5 bytes where only 4 remain, a name of length 0, and a
    // four-byte length with only two bytes present.
    EXPECT_FALSE(DecodeFastCGINameValuePairs(reinterpret_cast<const kelp::uBYTE*>(bad.data()), bad.size(), decoded));
  }

  auto client = VRefPtr<VFastCGI>::Adopt(new VFastCGI());
  client->BeginRequest(42, 1);
  client->AddEnvironmentVariable(VString(""), VString("never sent"));
  client->AddEnvironmentVariable(VString("EMPTY"), VString(""));
  client->AddEnvironmentVariable(VString("REQUEST_METHOD"), VString("POST"));
  // Four records: begin, one parameter record holding every pair, an empty parameter record
  // closing that stream, and an empty stdin record closing the absent body.
  std::vector<Record> records = SplitRecords(client->MakeRequestRecords());
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].type, kFCGI_BEGIN_REQUEST);
  // Role 1 big-endian, flags 1, then five reserved bytes.
  EXPECT_EQ(records[0].content, (std::string{0, 1, 1, 0, 0, 0, 0, 0}));  // responder, keep the connection
  EXPECT_EQ(records[1].type, kFCGI_PARAMS);
  EXPECT_EQ(records[2].type, kFCGI_PARAMS);
  EXPECT_EQ(records[2].content, "");
  EXPECT_EQ(records[3].type, kFCGI_STDIN);
  EXPECT_EQ(records[3].content, "");
  for (const Record& record : records) EXPECT_EQ(record.id, 42);
  std::map<VString, VString> params;
  ASSERT_TRUE(DecodeFastCGINameValuePairs(reinterpret_cast<const kelp::uBYTE*>(records[1].content.data()),
                                          records[1].content.size(), params));
  EXPECT_EQ(params[VString("GATEWAY_INTERFACE")], VString("CGI/1.1"));
  EXPECT_EQ(params[VString("CONTENT_LENGTH")], VString("0"));
  EXPECT_EQ(params[VString("REQUEST_METHOD")], VString("POST"));  // the request's own replaces the default
  EXPECT_EQ(params.count(VString("EMPTY")), 1u);
  EXPECT_EQ(params.count(VString("")), 0u);
  // No secret was set, so the secret variable is left out of the parameters entirely.
  EXPECT_EQ(params.count(VString(kFastCGISecretVariable)), 0u);
  EXPECT_TRUE(params[VString("SERVER_SOFTWARE")].ToUTF8().rfind("Q7/", 0) == 0);
}

TEST(FastCGIRecords, LongStreamsTakeSeveralRecordsAndIdsWrap) {
  auto client = VRefPtr<VFastCGI>::Adopt(new VFastCGI());
  client->BeginRequest(7, 1);
  // 200 KiB is 204,800 bytes. That is 25 full records of 8,184 bytes (204,600), a record holding
  // the remaining 200, and the empty closing record.
  std::string body = RandomBytes(200 * 1024);
  client->SetStdIn(body.data(), kelp::sLONG8(body.size()));
  // A 70,000-byte value cannot fit one record, so the pair spans several records. It decodes only
  // after their contents are joined.
  client->AddEnvironmentVariable(VString("BIG"), VString(std::string(70000, 'v').c_str()));
  std::string params, stdinBytes;
  size_t stdinRecords = 0, paramRecords = 0;
  for (const Record& record : SplitRecords(client->MakeRequestRecords())) {
    EXPECT_LE(record.content.size(), kFastCGIMaxContent);
    if (record.type == kFCGI_STDIN) stdinBytes += record.content, ++stdinRecords;
    if (record.type == kFCGI_PARAMS) params += record.content, ++paramRecords;
  }
  EXPECT_EQ(stdinBytes, body);
  // 204800 / 8184 = 25, plus 2 gives 27. The formula holds because the body does not divide
  // evenly; an exact multiple would have no remainder record.
  EXPECT_EQ(stdinRecords, body.size() / kFastCGIMaxContent + 2);  // full ones, the rest, the empty one
  EXPECT_GT(paramRecords, 2u);
  std::map<VString, VString> decoded;
  ASSERT_TRUE(DecodeFastCGINameValuePairs(reinterpret_cast<const kelp::uBYTE*>(params.data()), params.size(), decoded));
  EXPECT_EQ(decoded[VString("BIG")].ToUTF8().size(), 70000u);

  // The id counter is static and shared with other tests, so its start is unknown. 70,000 calls
  // pass 65,535 at least once, and only the step after 65,535 is checked for the wrap to 1.
  kelp::uWORD previous = VFastCGI::NewUniqueID();
  for (int i = 0; i < 70000; ++i) {
    kelp::uWORD id = VFastCGI::NewUniqueID();
    ASSERT_NE(id, 0);
    if (previous == 65535) {
      EXPECT_EQ(id, 1);
    }
    previous = id;
  }
}

// ---------------------------------------------------------------------------------------------
// Replies read record by record

TEST(FastCGIReplyReader, RepliesTable) {
  // An id above 255 makes both id bytes matter, so a reader comparing only one byte would fail.
  const int id = 300;
  // Each case lists its reply bytes, the expected Consume error, whether the end was read, and the
  // outputs. Records whose content merely looks like an end record, a cut-short end (12 of 16
  // bytes left pending), and padding 7 after a one-byte content must not end or break the reply.
  // Type 5 is one only a client sends. An end record with 3 content bytes lacks its 8-byte body. A
  // get-values pair claiming 5 name bytes where 1 remains fails to decode.
  struct Case {
    const char* name;
    std::string bytes;
    kelp::VError error;
    bool complete;
    std::string out, err;
    int status;
  } cases[] = {
      {"stdout, stderr between, stdout", Rec(6, id, "a") + Rec(7, id, "oops") + Rec(6, id, "b") + End(id, 4),
       kelp::VE_OK, true, "ab", "oops", 4},
      {"stdout ending like an end record", Rec(6, id, "x" + End(id, 9)), kelp::VE_OK, false, "x" + End(id, 9), "", 0},
      {"records of other ids skipped", Rec(6, id - 1, "stale") + End(id - 1, 5) + Rec(6, id, "fresh") + End(id, 1),
       kelp::VE_OK, true, "fresh", "", 1},
      {"end record cut short", Rec(6, id, "x") + End(id, 1).substr(0, 12), kelp::VE_OK, false, "x", "", 0},
      {"padding skipped", Header(6, id, 1).replace(6, 1, 1, char(7)) + "z" + std::string(7, 'p') + End(id, 0),
       kelp::VE_OK, true, "z", "", 0},
      {"version 2", Rec(6, id, "x", 2), VE_FCGI_BAD_VERSION, false, "", "", 0},
      {"unknown type 11", Rec(6, id, "x") + Rec(11, id, std::string(8, '\0')), VE_FCGI_BAD_TYPE, false, "x", "", 0},
      {"a request's own record type", Rec(5, id, "x"), VE_FCGI_BAD_TYPE, false, "", "", 0},
      {"end record without its body", Rec(3, id, "abc"), VE_FCGI_TRANSPORT, false, "", "", 0},
      {"get-values result with a bad pair", Rec(10, 0, std::string{5, 1, 'a'}), VE_FCGI_TRANSPORT, false, "", "", 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Whole, then one byte at a time: records never depend on how reads cut the bytes.
    for (bool byByte : {false, true}) {
      VFastCGIReplyReader reader(id);
      std::string pending;
      kelp::VError error = kelp::VE_OK;
      if (!byByte) {
        pending = test.bytes;
        error = reader.Consume(pending);
      } else {
        for (char c : test.bytes) {
          pending.push_back(c);
          // Consume answers the first bad record's error, so feeding stops there. Byte by byte, a
          // record is taken only once its last byte arrives.
          if ((error = reader.Consume(pending)) != kelp::VE_OK) break;
        }
      }
      EXPECT_EQ(error, test.error);
      EXPECT_EQ(reader.IsComplete(), test.complete);
      EXPECT_EQ(reader.GetStdOut(), test.out);
      EXPECT_EQ(reader.GetStdErr(), test.err);
      EXPECT_EQ(reader.GetApplicationStatus(), test.status);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A scripted responder on a Unix-domain socket

class FastCGIResponderTest : public ::testing::Test {
 protected:
  // Without python3 the suite stays unstarted, and each test skips in SetUp. The responder gets
  // its socket path and its record folder. It writes "ready" only after bind and listen, so
  // waiting for that file keeps the first connect from racing the bind.
  static void SetUpTestSuite() {
    if (access("/usr/bin/python3", X_OK) != 0) return;
    sFolder = MakeTempFolder("q7_fastcgi_responder");
    std::ofstream(sFolder / "responder.py") << kResponderScript;
    fs::create_directories(sFolder / "records");
    sResponder = new kelp::VProcessLauncher();
    sResponder->SetPath(VString("/usr/bin/python3"));
    for (const fs::path& argument : {sFolder / "responder.py", sFolder / "sock", sFolder / "records"})
      sResponder->AddArgument(VString(argument.c_str()));
    // Killing the process tree also ends the script's connection threads when the suite shuts it
    // down.
    sResponder->EnableProcessTreeKill(true);
    if (!sResponder->Start() || !WaitFor([] { return fs::exists(sFolder / "records" / "ready"); }, 10000)) {
      delete sResponder;
      sResponder = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (sResponder) sResponder->Shutdown(true, true);
    delete sResponder;
    sResponder = nullptr;
    if (!sFolder.empty()) fs::remove_all(sFolder);
  }
  void SetUp() override {
    if (!sResponder) GTEST_SKIP() << "python3 is not installed: the scripted responder cannot run";
  }
  // An address starting with "/" makes the client use the Unix-domain socket. A time-out of 0
  // means the 30,000 ms default.
  VRefPtr<VFastCGI> NewClient(int replyTimeOut = 0) {
    auto client = VRefPtr<VFastCGI>::Adopt(new VFastCGI());
    client->SetServerAddress(VString((sFolder / "sock").c_str()));
    client->SetSendRequestTimeOut(replyTimeOut);
    return client;
  }
  // The script numbers request files from 1 across the whole suite. Scanning up to the first
  // missing number returns the newest request logged.
  static std::string LastRequest() {
    std::string newest;
    for (int n = 1; fs::exists(sFolder / "records" / ("request-" + std::to_string(n) + ".bin")); ++n)
      newest = ReadFile(sFolder / "records" / ("request-" + std::to_string(n) + ".bin"));
    return newest;
  }

  static fs::path sFolder;
  static kelp::VProcessLauncher* sResponder;
};
fs::path FastCGIResponderTest::sFolder;
kelp::VProcessLauncher* FastCGIResponderTest::sResponder = nullptr;

// Cases: "truncated" announces 100 bytes, sends 10 and closes, keeping the whole "whole" record.
// "close" hangs up at once. "short_end" sends 12 end bytes and then stays open for 5 s. "silent"
// answers nothing. "fake_end" hides an end-like record in stdout, with a 0.4 s gap before the real
// end of status 2. "stale" precedes the reply with records of other ids.
TEST_F(FastCGIResponderTest, BadRepliesEachGiveTheirErrorWithinTheTimeOut) {
  struct Case {
    const char* mode;
    kelp::VError error;  // VE_OK: the exchange succeeds
    std::string out;
    int status;
  } cases[] = {
      {"version2", VE_FCGI_BAD_VERSION, "", 0},
      {"type11", VE_FCGI_BAD_TYPE, "before", 0},
      {"truncated", VE_FCGI_TRANSPORT, "whole", 0},
      {"close", VE_FCGI_TRANSPORT, "", 0},
      {"short_end", VE_FCGI_TIMEOUT, "whole", 0},
      {"silent", VE_FCGI_TIMEOUT, "", 0},
      {"fake_end", kelp::VE_OK, "data" + End(0, 9) + "tail!", 2},
      {"stale", kelp::VE_OK, "fresh", 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.mode);
    // An 800 ms reply time-out, so the 5 s and 30 s stalls must end as VE_FCGI_TIMEOUT well under
    // the 3,000 ms bound checked below.
    auto client = NewClient(800);
    Exchange exchange = Send(*client, {{VString("MODE"), VString(test.mode)}});
    std::string expected = test.out;
    if (std::string(test.mode) == "fake_end") {
      // The end record inside the data carries the request's own id.
      std::vector<Record> sent = SplitRecords(LastRequest());
      ASSERT_FALSE(sent.empty());
      // The end record inside the data carries the id the client sent, so the expected output is
      // rebuilt from the begin record the responder logged.
      expected = "data" + End(sent[0].id, 9) + "tail!";
      EXPECT_EQ(exchange.err, "warning");
    }
    EXPECT_EQ(exchange.out, expected);
    EXPECT_LT(exchange.ms, 3000);  // never beyond the time-out, whatever the responder does
    if (test.error == kelp::VE_OK) {
      EXPECT_EQ(exchange.result, kelp::VE_OK);
      EXPECT_EQ(exchange.application, test.status);
      EXPECT_TRUE(exchange.errors.empty());
    } else {
      // On failure the specific error was pushed first, and VE_FCGI_SEND_REQUEST is both pushed
      // last and answered.
      EXPECT_EQ(exchange.result, VE_FCGI_SEND_REQUEST);
      EXPECT_TRUE(exchange.Has(test.error));
      EXPECT_EQ(exchange.errors.back(), VE_FCGI_SEND_REQUEST);
    }
  }
}

// The "slow" reply comes after 1.2 s, beyond the 400 ms time-out, yet the connection is kept. The
// next request's reader must skip the late reply, whose id differs, before reading its own echo
// with status 7.
TEST_F(FastCGIResponderTest, ALateReplyOnTheKeptConnectionIsNeverTakenForTheNextOne) {
  auto client = NewClient(400);
  Exchange late = Send(*client, {{VString("MODE"), VString("slow")}});
  EXPECT_TRUE(late.Has(VE_FCGI_TIMEOUT));
  EXPECT_TRUE(client->IsConnected());
  client->SetSendRequestTimeOut(5000);
  // 100,000 bytes span 13 stdin records, so the echo arrives in several stdout records behind the
  // stale ones.
  std::string body = RandomBytes(100000);
  Exchange next = Send(*client, {{VString("MODE"), VString("echo")}}, body);
  ASSERT_EQ(next.result, kelp::VE_OK);
  EXPECT_EQ(next.out, "Content-Type: text/plain\r\n\r\n" + body);
  EXPECT_EQ(next.application, 7);
  // One connection opened shows the second request reused the kept one instead of reconnecting.
  EXPECT_EQ(client->GetConnectionsOpened(), 1);
}

TEST_F(FastCGIResponderTest, NoResponderOrAnAddressOffThisHost) {
  auto client = NewClient();
  // No process listens on this path, so the connect itself fails and both the connection and the
  // no-connection errors are pushed.
  client->SetServerAddress(VString((sFolder / "nobody.sock").c_str()));
  Exchange refused = Send(*client, {});
  EXPECT_EQ(refused.result, VE_FCGI_SEND_REQUEST);
  EXPECT_TRUE(refused.Has(VE_FCGI_NO_CONNECTION));
  EXPECT_TRUE(refused.Has(kelp::VE_SRVR_CONNECTION_FAILED));
  EXPECT_LT(refused.ms, 3000);

  // Never tried: the responder runs the caller's code for whoever reaches it.
  for (const char* address : {"192.0.2.1", "example.invalid"}) {
    // Neither address is on this host ("example.invalid" uses a reserved top-level name). Both are
    // refused with a bad-address error before any connect is tried.
    client->SetServerAddress(VString(address));
    client->SetServerPort(9000);
    Exchange remote = Send(*client, {});
    EXPECT_TRUE(remote.Has(kelp::VE_SRVR_BAD_ADDRESS)) << address;
    EXPECT_TRUE(remote.Has(VE_FCGI_NO_CONNECTION)) << address;
  }
  EXPECT_TRUE(kelp::NuvoTools::IsLoopBack(VString("127.0.0.2")));
  EXPECT_TRUE(kelp::NuvoTools::IsLoopBack(VString("::1")));
  EXPECT_FALSE(kelp::NuvoTools::IsLoopBack(VString("10.0.0.1")));
}

TEST_F(FastCGIResponderTest, TheReferenceClientSendsTheSameRecords) {
  if (access("/usr/bin/cgi-fcgi", X_OK) != 0) GTEST_SKIP() << "cgi-fcgi (libfcgi-bin) is not installed";
  std::string body = RandomBytes(20000);
  auto client = NewClient();
  // CONTENT_LENGTH matches the 20,000-byte body, which takes two full stdin records, one of 3,632
  // bytes, and the empty one.
  Exchange ours = Send(*client, {{VString("MODE"), VString("echo")}, {VString("CONTENT_LENGTH"), VString("20000")},
                                 {VString("REQUEST_METHOD"), VString("POST")}}, body);
  ASSERT_EQ(ours.result, kelp::VE_OK);
  std::vector<Record> mine = SplitRecords(LastRequest());
  ASSERT_GE(mine.size(), 3u);

  // The reference client sends its environment as the variables: give it exactly ours, in our order.
  std::string params;
  for (const Record& record : mine)
    if (record.type == kFCGI_PARAMS) params += record.content;
  std::map<VString, VString> variables;
  ASSERT_TRUE(DecodeFastCGINameValuePairs(reinterpret_cast<const kelp::uBYTE*>(params.data()), params.size(), variables));
  std::ofstream(sFolder / "body.bin", std::ios::binary) << body;
  // env -i leaves the reference client only the variables listed here. Each value is wrapped in
  // single quotes for the shell, so values containing a quote are refused beforehand.
  std::string command = "env -i";
  for (const auto& [name, value] : variables) {
    std::string text = value.ToUTF8();
    ASSERT_EQ(text.find('\''), std::string::npos);
    command += " '" + name.ToUTF8() + "=" + text + "'";
  }
  command += " /usr/bin/cgi-fcgi -bind -connect '" + (sFolder / "sock").string() + "' < '" +
             (sFolder / "body.bin").string() + "' > '" + (sFolder / "reference.out").string() + "'";
  // The exit status is not checked. The logged records and the output file decide the test.
  system(command.c_str());
  // The reference client's request is now the newest file the responder wrote.
  std::vector<Record> theirs = SplitRecords(LastRequest());
  EXPECT_EQ(ReadFile(sFolder / "reference.out"), ours.out);

  ASSERT_EQ(theirs.size(), mine.size());
  for (size_t i = 0; i < mine.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(theirs[i].version, mine[i].version);
    EXPECT_EQ(theirs[i].type, mine[i].type);
    std::string expected = mine[i].content;
    // The reference client closes the connection after each request; this one keeps it.
    if (mine[i].type == kFCGI_BEGIN_REQUEST) expected[2] = 0;
    EXPECT_EQ(theirs[i].content, expected);
  }
}

// ---------------------------------------------------------------------------------------------
// php-cgi started by the launcher

class PHPInterpreterTest : public ::testing::Test {
 protected:
  // The database name "PhpBase" puts the PID file under config/Q7/PhpBase/php in the test home.
  void SetUp() override {
    if (access(kSystemPHPInterpreter, X_OK) != 0)
      GTEST_SKIP() << "php-cgi (php8.2-cgi) is not installed: scripts/setup installs it";
    fScripts = MakeTempFolder("q7_fastcgi_php");
    fDatabase = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
    fDatabase->SetName(VString("PhpBase"));
    fLauncher = std::make_unique<VFastCGILauncher>(fDatabase.Get());
    fLauncher->SetExecutablePath(VFastCGILauncher::GetInterpreterPath());
    // The launcher binds this socket path, which passes its bind check. Start waits until a
    // connection there succeeds.
    ASSERT_TRUE(VFastCGILauncher::MakePrivateSocketPath(8002, fSocket));
    // The empty argument is left out.
    std::vector<VString> arguments{VString("-b"), VString(""), fSocket};
    ASSERT_TRUE(fLauncher->Start(nullptr, &arguments));
  }
  // Destroying the launcher stops the interpreter, deleting its PID file and socket, before the
  // scripts are removed.
  void TearDown() override {
    fLauncher.reset();
    if (!fScripts.empty()) fs::remove_all(fScripts);
  }
  // The port is only reported for a socket address. The launcher's secret lets the script answer
  // "secret ok".
  VRefPtr<VFastCGI> NewClient() {
    auto client = VRefPtr<VFastCGI>::Adopt(new VFastCGI());
    client->SetServerAddress(fSocket);
    client->SetServerPort(8002);
    client->SetSecret(fLauncher->GetSecret());
    client->SetSendRequestTimeOut(10000);
    return client;
  }
  // php-cgi refuses to run a script when REDIRECT_STATUS is unset (its cgi.force_redirect
  // default), so every script request sets it to 200.
  std::map<VString, VString> Script(const char* name, const std::string& code) {
    std::ofstream(fScripts / name) << code;
    return {{VString("SCRIPT_FILENAME"), VString((fScripts / name).c_str())}, {VString("REDIRECT_STATUS"), VString("200")}};
  }

  fs::path fScripts;
  VRefPtr<VQ7Database> fDatabase;
  std::unique_ptr<VFastCGILauncher> fLauncher;
  VString fSocket;
};

TEST_F(PHPInterpreterTest, OutputHeadersErrorOutputAndTheSecret) {
  struct stat folder {};
  ASSERT_EQ(stat(fs::path(fSocket.ToUTF8()).parent_path().c_str(), &folder), 0);
  // The socket's folder must be private to this user, with mode exactly 0700.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  // 32 hexadecimal digits, two per byte of the 16 random bytes.
  EXPECT_EQ(fLauncher->GetSecret().ToUTF8().size(), 32u);

  auto client = NewClient();
  // The secret arrives as the request variable in $_SERVER. getenv with local_only true reads the
  // interpreter's own environment, where the launcher put it.
  auto variables = Script("hello.php",
                          "<?php header('X-Q7-Test: yes'); http_response_code(201); error_log('to the error output');\n"
                          "echo 'hello ', ($_SERVER['_Q7_Secret'] ?? '') === getenv('Q7_PHP_SECRET', true) ? 'secret ok' : 'secret bad';\n");
  Exchange exchange = Send(*client, variables);
  ASSERT_EQ(exchange.result, kelp::VE_OK);
  // The header block ends at the first blank line. php-cgi reports http_response_code(201) as a
  // "Status: 201" header there.
  size_t blockEnd = exchange.out.find("\r\n\r\n");
  ASSERT_NE(blockEnd, std::string::npos) << exchange.out;
  std::string block = exchange.out.substr(0, blockEnd);
  EXPECT_NE(block.find("X-Q7-Test: yes"), std::string::npos) << block;
  EXPECT_NE(block.find("Status: 201"), std::string::npos) << block;
  EXPECT_EQ(exchange.out.substr(blockEnd + 4), "hello secret ok");
  EXPECT_NE(exchange.err.find("to the error output"), std::string::npos) << exchange.err;
  EXPECT_EQ(exchange.application, 0);
  EXPECT_EQ(exchange.protocol, 0);  // request complete

  // A request without the secret is told apart by the script.
  client->SetSecret(VString("guessed"));
  Exchange guessed = Send(*client, variables);
  EXPECT_NE(guessed.out.find("secret bad"), std::string::npos);
}

TEST_F(PHPInterpreterTest, A200KBBodyComesBackByteForByteAndTwoRequestsShareAConnection) {
  auto client = NewClient();
  std::string body = RandomBytes(200 * 1024);
  auto variables = Script("echo.php", "<?php header('Content-Type: application/octet-stream'); echo file_get_contents('php://input');");
  variables[VString("REQUEST_METHOD")] = VString("POST");
  variables[VString("CONTENT_TYPE")] = VString("application/octet-stream");
  variables[VString("CONTENT_LENGTH")] = VString(std::to_string(body.size()).c_str());
  // The 200 KiB body makes both the request and the reply span many records.
  Exchange first = Send(*client, variables, body);
  ASSERT_EQ(first.result, kelp::VE_OK) << first.err;
  size_t blockEnd = first.out.find("\r\n\r\n");
  ASSERT_NE(blockEnd, std::string::npos);
  std::ofstream(fScripts / "sent.bin", std::ios::binary) << body;
  std::ofstream(fScripts / "received.bin", std::ios::binary) << first.out.substr(blockEnd + 4);
  // cmp compares the files byte for byte without printing a 200 KiB diff on failure.
  EXPECT_EQ(system(("cmp -s '" + (fScripts / "sent.bin").string() + "' '" + (fScripts / "received.bin").string() + "'").c_str()), 0);

  auto second = Send(*client, Script("two.php", "<?php echo 'second';"));
  ASSERT_EQ(second.result, kelp::VE_OK);
  EXPECT_NE(second.out.find("\r\n\r\nsecond"), std::string::npos);
  // Two successful requests and one opened connection prove the interpreter kept the connection.
  EXPECT_EQ(client->GetConnectionsOpened(), 1);
}

TEST_F(PHPInterpreterTest, StartStopAndThePIDFile) {
  int pid = fLauncher->GetPid();
  // The PID file is named "m" followed by the child's pid and ".pid".
  fs::path pidFile = TestHome::fRoot / "config" / "Q7" / "PhpBase" / "php" / ("m" + std::to_string(pid) + ".pid");
  ASSERT_TRUE(fs::exists(pidFile));
  // The file records the path the system reports for the running executable, which
  // KillGhostProcesses compares later.
  EXPECT_EQ(ReadFile(pidFile), kelp::VProcessLauncher::GetProcessPath(pid));
  // Null arguments keep the previous arguments and environment. An interpreter that still runs is
  // left alone, so the pid stays the same.
  EXPECT_TRUE(fLauncher->Start(nullptr, nullptr));  // running: nothing launched
  EXPECT_EQ(fLauncher->GetPid(), pid);
  fLauncher->Stop();
  EXPECT_FALSE(fs::exists(pidFile));
  EXPECT_FALSE(fs::exists(fSocket.ToUTF8()));
  // kill with signal 0 fails once the process is gone.
  EXPECT_NE(kill(pid, 0), 0);

  // Addresses the interpreter would serve to other hosts are refused.
  for (const char* bind : {"9000", "0.0.0.0:9000", "192.0.2.1:9000", ":9000"}) {
    VFastCGILauncher other(fDatabase.Get());
    other.SetExecutablePath(VFastCGILauncher::GetInterpreterPath());
    std::vector<VString> arguments{VString("-b"), VString(bind)};
    EXPECT_FALSE(other.Start(nullptr, &arguments)) << bind;
  }
  VFastCGILauncher missing(fDatabase.Get());
  missing.SetExecutablePath(kelp::VFilePath(VString("/nonexistent/php-cgi")));
  // Refused because the executable does not exist, so no process is started.
  EXPECT_FALSE(missing.Start(nullptr, nullptr));
}

// ---------------------------------------------------------------------------------------------
// Interpreters left behind

TEST(FastCGIGhosts, OnlyTheRecordedInterpreterIsEnded) {
  // The database name "GhostBase" selects the folder config/Q7/GhostBase/php under the test home.
  auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  database->SetName(VString("GhostBase"));
  fs::path folder = TestHome::fRoot / "config" / "Q7" / "GhostBase" / "php";
  fs::create_directories(folder);
  auto write = [&](const std::string& name, const std::string& content) { std::ofstream(folder / name) << content; };

  // A PID file naming sleep, which that process runs; one naming the interpreter for a process that
  // runs sleep.
  kelp::VProcessLauncher sleepers[2];
  // Sleeper 0's PID file matches its executable but names no interpreter. Sleeper 1's file names
  // the interpreter, but its process runs sleep. Both must survive.
  for (kelp::VProcessLauncher& sleeper : sleepers) {
    sleeper.SetPath(VString("/bin/sleep"));
    sleeper.AddArgument(VString("30"));
    ASSERT_TRUE(sleeper.Start());
  }
  write("m" + std::to_string(sleepers[0].GetPid()) + ".pid", kelp::VProcessLauncher::GetProcessPath(sleepers[0].GetPid()));
  write("m" + std::to_string(sleepers[1].GetPid()) + ".pid", VFastCGILauncher::GetInterpreterPath().GetPath().ToUTF8());
  // No pid can be read from these names ("x" prefix, no digits, letters), so the files are only
  // deleted.
  for (const char* name : {"x4711.pid", "m.pid", "mab.pid"}) write(name, "/usr/bin/php-cgi8.2");
  // Not a ".pid" file, so it is neither read nor deleted.
  write("m4711.txt", "left alone");

  std::unique_ptr<kelp::VProcessLauncher> ghost;
  VString socket;
  if (access(kSystemPHPInterpreter, X_OK) == 0 && VFastCGILauncher::MakePrivateSocketPath(9, socket)) {
    // An interpreter whose launcher never stopped it: the program crashed.
    ghost = std::make_unique<kelp::VProcessLauncher>();
    ghost->SetPath(VString(kSystemPHPInterpreter));
    ghost->AddArgument(VString("-b"));
    ghost->AddArgument(socket);
    ghost->EnableProcessTreeKill(true);
    ASSERT_TRUE(ghost->Start());
    // Waits until the system reports the child's executable, so the recorded path equals what
    // KillGhostProcesses reads.
    ASSERT_TRUE(WaitFor([&] { return !kelp::VProcessLauncher::GetProcessPath(ghost->GetPid()).empty(); }, 2000));
    write("m" + std::to_string(ghost->GetPid()) + ".pid", kelp::VProcessLauncher::GetProcessPath(ghost->GetPid()));
  }

  VFastCGILauncher::KillGhostProcesses(database.Get());
  for (kelp::VProcessLauncher& sleeper : sleepers) EXPECT_TRUE(sleeper.IsRunning());
  if (ghost) {
    EXPECT_TRUE(WaitFor([&] { return !ghost->IsRunning(); }, 5000)) << "the interpreter left behind runs on";
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  // Every ".pid" file is deleted whether its process was ended or not. Only the ".txt" file
  // remains.
  EXPECT_EQ(left, std::vector<std::string>{"m4711.txt"});
  for (kelp::VProcessLauncher& sleeper : sleepers) sleeper.Shutdown(true, true);
  if (ghost) ghost->Shutdown(true, true);
  if (!socket.IsEmpty()) unlink(socket.ToUTF8().c_str());
  // The skip comes after the checks, so the PID-file results still count when php-cgi is absent.
  if (!ghost) GTEST_SKIP() << "php-cgi (php8.2-cgi) is not installed: only the PID files naming other programs were checked";
}

TEST(FastCGIPrivateFolder, TheSocketFolderIsThisUsersAlone) {
  fs::path runtime = TestHome::fRoot / "runtime_check";
  fs::create_directories(runtime);
  // A separate runtime folder, restored at the end, so other tests keep using fRoot/run.
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // A folder others may enter loses their rights.
  fs::create_directories(runtime / "Q7");
  // Group and others may enter, so MakePrivateSocketPath must remove those rights and accept the
  // folder.
  chmod((runtime / "Q7").c_str(), 0755);
  VString path;
  ASSERT_TRUE(VFastCGILauncher::MakePrivateSocketPath(8002, path));
  EXPECT_EQ(fs::path(path.ToUTF8()).parent_path(), runtime / "Q7");
  struct stat info {};
  ASSERT_EQ(stat((runtime / "Q7").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The name is php-<program pid>-<port>.sock.
  EXPECT_NE(path.ToUTF8().find("-8002.sock"), std::string::npos);

  // A link planted in its place is not followed: the cache folder serves instead.
  fs::remove_all(runtime / "Q7");
  fs::create_directories(runtime / "elsewhere");
  // lstat sees the link rather than a folder, so the runtime folder is refused. The socket goes to
  // the cache folder's "run" instead.
  fs::create_directory_symlink(runtime / "elsewhere", runtime / "Q7");
  ASSERT_TRUE(VFastCGILauncher::MakePrivateSocketPath(8002, path));
  EXPECT_EQ(fs::path(path.ToUTF8()).parent_path(), TestHome::fRoot / "cache" / "Q7" / "run");
  ASSERT_EQ(stat((TestHome::fRoot / "cache" / "Q7" / "run").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Restores the runtime folder that TestHome set for later tests.
  setenv("XDG_RUNTIME_DIR", (TestHome::fRoot / "run").c_str(), 1);
}
