// The SQL server's protocol between a service and a client in this process, on loopback: logins and
// their limits, statements with parameters and batches of rows, errors carried across, pinned
// certificates, and clients that break the rules.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/basalt/vblob.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/querant/querant_protocol.h"
#include "platform/querant/querant_server.h"
#include "platform/querant/sql_q7_connector.h"

using namespace kelp;
namespace fs = std::filesystem;

namespace {

// A session that knows one user ("ann", "secret") and answers "ROWS n" with n rows of (i, parameter 0),
// "FAIL" with an error, "SLOW" after a wait, anything else with its parameters as one row.
class FakeSession : public IQuerantSession {
 public:
  VError Login(const VString& user, const VString& password, const VString&, sLONG& outUser, VString&) override {
    if (user != VString("ann") || password != VString("secret")) return VE_QRNT_LOGIN_REFUSED;
    outUser = 7;
    return VE_OK;
  }
  VError Execute(const VString& statement, const std::vector<const VValueSingle*>& parameters, sLONG8& outRows,
                 sLONG& outColumns, std::vector<VString>& outAliases, VString& outText) override {
    const std::string text = statement.ToUTF8();
    fRows.clear();
    if (text == "FAIL") {
      outText = VString("no such table: nowhere");
      return MakeVError(MakeOsType("SQLS"), 1201);
    }
    if (text == "SLOW") usleep(300000);
    if (text.rfind("ROWS ", 0) == 0) {
      const int count = std::stoi(text.substr(5));
      for (int i = 0; i < count; ++i) {
        std::vector<std::unique_ptr<VValueSingle>> row;
        row.push_back(std::make_unique<VLong>(i));
        row.push_back(parameters.empty() || !parameters[0] ? nullptr : std::unique_ptr<VValueSingle>(static_cast<VValueSingle*>(parameters[0]->Clone())));
        fRows.push_back(std::move(row));
      }
      outAliases = {VString("i"), VString("p")};
    } else {
      std::vector<std::unique_ptr<VValueSingle>> row;
      for (const VValueSingle* value : parameters)
        row.push_back(value ? std::unique_ptr<VValueSingle>(static_cast<VValueSingle*>(value->Clone())) : nullptr);
      for (size_t i = 0; i < parameters.size(); ++i) outAliases.push_back(VString(("c" + std::to_string(i)).c_str()));
      if (!parameters.empty()) fRows.push_back(std::move(row));
    }
    outRows = sLONG8(fRows.size());
    outColumns = sLONG(outAliases.size());
    return VE_OK;
  }
  VError ReadRows(sLONG8 first, sLONG count, const Visitor& visit) override {
    for (sLONG8 row = first; row < first + count; ++row)
      for (size_t column = 0; column < fRows[row].size(); ++column) visit(sLONG(row), sLONG(column), fRows[row][column].get());
    return VE_OK;
  }
  void CloseResult() override { fRows.clear(); }
  VError StartOrStopSQL(bool, VString& outText) override {
    outText = VString("Only the administrator may start or stop the SQL server.");
    return MakeVError(MakeOsType("SQLS"), 1220);
  }

 private:
  std::vector<std::vector<std::unique_ptr<VValueSingle>>> fRows;
};

class Querant : public ::testing::Test {
 protected:
  void SetUp() override {
    fFolder = fs::temp_directory_path() / ("querant_test_" + std::to_string(getpid()));
    fs::remove_all(fFolder);
    fs::create_directories(fFolder);
    SQLQ7Connector::SetPinFile((fFolder / "pins").string());
    StartServer(fFolder / "tls");
  }
  void TearDown() override {
    fServer.reset();
    fs::remove_all(fFolder);
  }
  void StartServer(const fs::path& tls, sLONG idleMs = 30000) {
    VQuerantServerSettings settings;
    settings.fAddress = VString("127.0.0.1");
    settings.fPort = fPort;
    settings.fTLSFolder = tls.string();
    settings.fMaxBatchRows = 100;
    settings.fIdleTimeoutMs = idleMs;
    settings.fFrameTimeoutMs = 500;
    settings.fMaxStatementBytes = 4096;
    fServer = std::make_unique<VQuerantServer>(settings, [] { return std::make_unique<FakeSession>(); });
    ASSERT_EQ(fServer->Start(), VE_OK);
    fPort = fServer->GetPort();
  }
  VRefPtr<CSQLQ7Connection> Login(const char* user, const char* password, VError& error) {
    return VRefPtr<CSQLQ7Connection>::Adopt(SQLQ7Connector::Connect(VString("127.0.0.1"), fPort, false, VString(user),
                                                                    VString(password), false, nullptr, 0, nullptr,
                                                                    nullptr, 5000, error));
  }
  // A plain TCP connection to the service.
  int RawSocket() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(fPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return s;
  }
  // Whether the server closes s within ms (reading what it sends meanwhile).
  static bool ClosedWithin(int s, int ms) {
    pollfd entry{s, POLLIN, 0};
    char buffer[4096];
    while (poll(&entry, 1, ms) > 0) {
      const ssize_t got = read(s, buffer, sizeof buffer);
      if (got <= 0) return true;
    }
    return false;
  }

  fs::path fFolder;
  uWORD fPort = 0;
  std::unique_ptr<VQuerantServer> fServer;
};

TEST(QuerantFrames, ParseChecksLengthAndType) {
  struct Case {
    std::vector<uBYTE> bytes;
    EQuerantParse expected;
  };
  const Case cases[] = {
      {{0, 0, 0}, EQuerantParse::kNeedMore},
      {{0, 0, 0, 0, 1}, EQuerantParse::kInvalid},                   // a length of 0
      {{0, 0, 0x10, 0x02}, EQuerantParse::kInvalid},                // over the limit, judged before the payload
      {{0, 0, 0, 1, 0x99}, EQuerantParse::kInvalid},                // no message has that type
      {{0, 0, 0, 3, kQuerantExecute, 1}, EQuerantParse::kNeedMore},  // a byte still to come
      {{0, 0, 0, 3, kQuerantExecute, 1, 2, 9}, EQuerantParse::kComplete},
  };
  for (const Case& c : cases) {
    VQuerantFrame frame;
    size_t consumed = 0;
    EXPECT_EQ(ParseQuerantFrame(c.bytes.data(), c.bytes.size(), 4096, frame, consumed), c.expected);
    if (c.expected == EQuerantParse::kComplete) {
      EXPECT_EQ(consumed, 7u);
      EXPECT_EQ(frame.fPayload, (std::vector<uBYTE>{1, 2}));
    }
  }
}

TEST(QuerantFrames, ValuesKeepKindAndContentAndLiesFail) {
  VQuerantWriter writer;
  VTime time;
  time.FromUTCTime(2024, 2, 29, 13, 5, 7, 250);
  const VBlobWithPtr blob("\0\1\2", 3);
  const VValueSingle* values[] = {nullptr, new VBoolean(true), new VLong(-5), new VLong8(1LL << 40), new VReal(2.5),
                                  new VStringValue(VString("été")), &blob, &time};
  for (const VValueSingle* value : values) writer.PutValue(value);
  VQuerantReader reader(writer.Data());
  EXPECT_EQ(reader.GetValue(), nullptr);
  for (size_t i = 1; i < std::size(values); ++i) {
    auto back = reader.GetValue();
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(back->GetValueKind(), values[i]->GetValueKind()) << i;
    VString a, b;
    back->GetString(a);
    values[i]->GetString(b);
    EXPECT_EQ(a, b) << i;
  }
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_FALSE(reader.Failed());
  for (size_t i = 1; i < 6; ++i) delete values[i];

  // A text longer than what is left, and a count no payload could hold.
  const std::vector<uBYTE> lying = {VK_STRING, 0xFF, 0xFF, 0xFF, 0x7F, 'a'};
  VQuerantReader liar(lying);
  EXPECT_EQ(liar.GetValue(), nullptr);
  EXPECT_TRUE(liar.Failed());
  const std::vector<uBYTE> count = {0xFF, 0xFF, 0xFF, 0x0F, 0};
  VQuerantReader counting(count);
  EXPECT_EQ(counting.GetCount(1), 0u);
  EXPECT_TRUE(counting.Failed());
}

TEST_F(Querant, LoginsAreCheckedAndFailuresCounted) {
  VError error = VE_OK;
  auto good = Login("ann", "secret", error);
  ASSERT_TRUE(good) << error;
  EXPECT_EQ(good->GetServerUser(), 7);
  for (const char* wrong : {"Secret", "", "secret "}) {
    EXPECT_FALSE(Login("ann", wrong, error));
    EXPECT_EQ(error, VE_QRNT_LOGIN_REFUSED);
  }
  EXPECT_FALSE(Login("bob", "secret", error));
  EXPECT_EQ(error, VE_QRNT_LOGIN_REFUSED);
  EXPECT_FALSE(Login("", "", error));
  // Five failures from this address: even the right password is refused for a while.
  EXPECT_FALSE(Login("ann", "secret", error));
  EXPECT_EQ(error, VE_QRNT_TOO_MANY_LOGINS);
  // The connection made before goes on serving.
  VString text;
  auto result = VRefPtr<VQuerantResult>::Adopt(good->ExecuteStatement(VString("ROWS 1"), {}, 10, error, text));
  EXPECT_TRUE(result) << error;
}

TEST_F(Querant, StatementsTakeParametersAndRowsComeInBatches) {
  VError error = VE_OK;
  auto connection = Login("ann", "secret", error);
  ASSERT_TRUE(connection);
  VString text;
  const VStringValue name(VString("x"));
  // 250 rows, the server sending at most 100 at a time: every row arrives once, in order.
  auto result = VRefPtr<VQuerantResult>::Adopt(connection->ExecuteStatement(VString("ROWS 250"), {&name}, 1000, error, text));
  ASSERT_TRUE(result) << error;
  EXPECT_EQ(result->GetRowCount(), 250);
  ASSERT_EQ(result->GetColumnCount(), 2);
  EXPECT_EQ(result->GetColumnAlias(1), VString("p"));
  sLONG seen = 0;
  while (result->Next() == VE_OK) {
    EXPECT_EQ(result->GetValue(0)->GetLong(), seen);
    VString p;
    result->GetValue(1)->GetString(p);
    EXPECT_EQ(p, VString("x"));
    ++seen;
  }
  EXPECT_EQ(seen, 250);
  EXPECT_EQ(result->Next(), VE_QRNT_NO_MORE_ROWS);
  // A second statement waits for the first result to be closed.
  EXPECT_FALSE(connection->ExecuteStatement(VString("ROWS 1"), {}, 10, error, text));
  EXPECT_EQ(error, VE_QRNT_BUSY);
  EXPECT_EQ(result->Close(), VE_OK);

  // NULL and several kinds as parameters come back as they went.
  const VLong8 big(1LL << 50);
  const VReal real(0.1);
  auto echo = VRefPtr<VQuerantResult>::Adopt(
      connection->ExecuteStatement(VString("ECHO"), {&big, nullptr, &real}, 10, error, text));
  ASSERT_TRUE(echo) << error;
  ASSERT_EQ(echo->Next(), VE_OK);
  EXPECT_EQ(echo->GetValue(0)->GetLong8(), 1LL << 50);
  EXPECT_EQ(echo->GetValue(1), nullptr);
  EXPECT_EQ(echo->GetValue(2)->GetReal(), 0.1);
}

TEST_F(Querant, ErrorsCarryTheirCodeAndText) {
  VError error = VE_OK;
  auto connection = Login("ann", "secret", error);
  ASSERT_TRUE(connection);
  VString text;
  EXPECT_FALSE(connection->ExecuteStatement(VString("FAIL"), {}, 10, error, text));
  EXPECT_EQ(error, MakeVError(MakeOsType("SQLS"), 1201));
  EXPECT_EQ(text, VString("no such table: nowhere"));
  EXPECT_EQ(connection->StartSQLServer(text), MakeVError(MakeOsType("SQLS"), 1220));
  // A statement over the server's limit closes the connection: the client says so.
  const VString huge(std::string(5000, 'a').c_str());
  EXPECT_FALSE(connection->ExecuteStatement(huge, {}, 10, error, text));
  EXPECT_NE(error, VE_OK);
  EXPECT_TRUE(connection->IsClosed());
}

TEST_F(Querant, AChangedCertificateIsRefusedBeforeThePasswordGoes) {
  VError error = VE_OK;
  ASSERT_TRUE(Login("ann", "secret", error));
  fServer.reset();
  // Same address and port, another key.
  StartServer(fFolder / "other");
  EXPECT_FALSE(Login("ann", "secret", error));
  EXPECT_EQ(error, VE_QRNT_CERT_CHANGED);
  // A pin written by hand configures the server too.
  std::ofstream(fFolder / "pins") << "127.0.0.1:" << fPort << " 00\n";
  EXPECT_FALSE(Login("ann", "secret", error));
  EXPECT_EQ(error, VE_QRNT_CERT_CHANGED);
  // The key was made readable by its owner only.
  EXPECT_EQ(fs::status(fFolder / "other" / "key.pem").permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
}

TEST_F(Querant, ClientsThatBreakTheRulesAreDroppedAndOthersServed) {
  // Plain bytes on the TLS port; a TLS client that stops mid-frame is covered by the frame time-out.
  const int plain = RawSocket();
  const char junk[] = "SELECT * FROM secrets;\r\n\r\n";
  ASSERT_GT(write(plain, junk, sizeof junk), 0);
  EXPECT_TRUE(ClosedWithin(plain, 5000));
  close(plain);
  // A client that connects and says nothing is dropped after the handshake time-out at the latest,
  // and does not hold the others back.
  const int silent = RawSocket();
  VError error = VE_OK;
  auto connection = Login("ann", "secret", error);
  ASSERT_TRUE(connection) << error;
  close(silent);
  EXPECT_TRUE(connection);
}

TEST_F(Querant, ATLSClientThatStopsMidFrameIsDropped) {
  // The openssl tool sends the start of a frame that announces 100 bytes, then nothing: the server
  // closes the connection after its frame time-out (half a second here), long before the tool's own.
  const std::string command = "printf '\\000\\000\\000\\144\\002abc' | timeout 20 openssl s_client -quiet -ign_eof "
                              "-connect 127.0.0.1:" + std::to_string(fPort) + " > /dev/null 2>&1; echo $?";
  const auto started = std::chrono::steady_clock::now();
  FILE* tool = popen(command.c_str(), "r");
  ASSERT_TRUE(tool);
  char status[16] = {};
  ASSERT_TRUE(fgets(status, sizeof status, tool));
  pclose(tool);
  EXPECT_NE(std::string(status), "124\n") << "the server kept the connection";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  // The server serves the next client.
  VError error = VE_OK;
  EXPECT_TRUE(Login("ann", "secret", error)) << error;
}

TEST_F(Querant, AServerStoppedDuringALoadEndsItWithAnError) {
  VError error = VE_OK;
  auto connection = Login("ann", "secret", error);
  ASSERT_TRUE(connection);
  VString text;
  auto result = VRefPtr<VQuerantResult>::Adopt(connection->ExecuteStatement(VString("ROWS 500"), {}, 100, error, text));
  ASSERT_TRUE(result);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(result->Next(), VE_OK);
  fServer->Stop();
  VError next = VE_OK;
  while ((next = result->Next()) == VE_OK) {
  }
  EXPECT_EQ(next, VE_QRNT_CONNECTION_LOST);
  EXPECT_TRUE(connection->IsClosed());
}

TEST_F(Querant, IdleConnectionsAreClosed) {
  fServer.reset();
  StartServer(fFolder / "tls", 300);
  VError error = VE_OK;
  auto connection = Login("ann", "secret", error);
  ASSERT_TRUE(connection);
  usleep(800000);
  EXPECT_EQ(fServer->GetConnectionCount(), 0);
  VString text;
  EXPECT_FALSE(connection->ExecuteStatement(VString("ROWS 1"), {}, 10, error, text));
  EXPECT_EQ(error, VE_QRNT_CONNECTION_LOST);
}

}  // namespace
