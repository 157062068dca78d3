// The client side of the SQL server's protocol: connecting within a time-out, the TLS handshake and
// the pinned certificate, the login, and statements whose rows come back in batches.
#include "platform/querant/sql_q7_connector.h"

#include <netdb.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/basalt/vvalue_single.h"
#include "platform/querant/querant_channel.h"
#include "platform/querant/querant_protocol.h"

using namespace kelp;

namespace {

std::mutex gPinLock;  // guards gPinFile and the file's reads and writes in this program
// An empty gPinFile means no path was set, so each use works out the default path again from the
// environment at that moment.
std::string gPinFile;

// Prefers XDG_CONFIG_HOME, then HOME plus /.config, then the current directory; a variable that is
// set but empty counts as unset. For example, HOME=/home/u with no XDG_CONFIG_HOME gives
// /home/u/.config/Q7/sql_servers.pins.
std::string DefaultPinFile() {
  std::string folder;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) folder = config;
  else if (const char* home = std::getenv("HOME"); home && *home) folder = std::string(home) + "/.config";
  else folder = ".";
  return folder + "/Q7/sql_servers.pins";
}

// Compares fingerprint with the one pinned for key; pins it when none is. False when another is pinned.
bool CheckPin(const std::string& key, const std::string& fingerprint) {
  std::lock_guard<std::mutex> hold(gPinLock);
  // The path is worked out under the lock, so a concurrent SetPinFile cannot change it between the
  // read and the append.
  const std::string path = gPinFile.empty() ? DefaultPinFile() : gPinFile;
  {
    // A missing or unreadable file reads as having no lines, so the key falls through to being
    // pinned.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string name, pinned;
      // Fields are split on whitespace, and a line with fewer than two is skipped. The first line
      // whose key matches decides, so a later line for the same key is never consulted.
      if (fields >> name >> pinned && name == key) return pinned == fingerprint;
    }
  }
  std::error_code ignored;
  // A failure to create the folder is not reported here; it shows up through the stream's state
  // when the file is opened.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  // The file is opened for appending so pins of other servers stay. The first fingerprint recorded
  // for a key becomes the one every later connection must match.
  std::ofstream out(path, std::ios::app);
  out << key << ' ' << fingerprint << '\n';
  // False when the pin could not be written, so a connection whose certificate cannot be recorded
  // is refused.
  return bool(out);
}

// Opens a TCP connection to address:port within timeoutMs; -1 when none could be made.
int ConnectSocket(const std::string& address, sLONG port, sLONG timeoutMs) {
  // ai_family stays 0, so addresses of every family the resolver returns are tried, in its order.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  // One deadline is shared by all addresses. With timeoutMs 15000 and a first address that hangs
  // for 15000, every later address finds no time left and fails.
  const int64_t deadline = QuerantNowMs() + timeoutMs;
  int result = -1;
  for (addrinfo* at = found; at && result < 0; at = at->ai_next) {
    // The socket is non-blocking, so connect returns EINPROGRESS instead of waiting past the
    // deadline.
    const int socket = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
    if (socket < 0) continue;
    bool connected = connect(socket, at->ai_addr, at->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
      const int64_t left = deadline - QuerantNowMs();
      pollfd entry{socket, POLLOUT, 0};
      int failure = 0;
      socklen_t size = sizeof failure;
      // Becoming writable does not mean the connect succeeded; SO_ERROR tells whether it did. When
      // left is 0 or less, poll is skipped. A poll time-out or failure counts as not connected.
      connected = left > 0 && poll(&entry, 1, int(left)) > 0 &&
                  getsockopt(socket, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
    }
    // The first success ends the loop through the result < 0 test.
    if (connected) result = socket;
    else close(socket);
  }
  freeaddrinfo(found);
  return result;
}

// The payload holds a 64-bit code followed by text. An unreadable payload, or a code of VE_OK,
// becomes VE_QRNT_PROTOCOL, so an error answer never reads as success.
VError ReadError(const std::vector<uBYTE>& payload, VString& outText) {
  VQuerantReader reader(payload);
  const VError code = VError(reader.GetLong8());
  outText = reader.GetText();
  return reader.Failed() || code == VE_OK ? VE_QRNT_PROTOCOL : code;
}

}  // namespace

void SQLQ7Connector::SetPinFile(const std::string& path) {
  std::lock_guard<std::mutex> hold(gPinLock);
  gPinFile = path;
}

std::string SQLQ7Connector::GetPinFile() {
  std::lock_guard<std::mutex> hold(gPinLock);
  return gPinFile.empty() ? DefaultPinFile() : gPinFile;
}

// The steps run in order: TCP connect, TLS handshake, pin check, then login. Each failure returns
// null with its own code.
CSQLQ7Connection* SQLQ7Connector::Connect(const VString& address, sLONG port, bool ssl, const VString& user,
                                          const VString& password, bool viaApplicationConnection,
                                          const VUUID* serverUserUUID, sLONG8 contextID, const VUUID* baseUUID,
                                          void* selectIOPool, sLONG timeoutMs, VError& outError) {
  (void)ssl;
  (void)serverUserUUID;
  (void)contextID;
  (void)baseUUID;
  (void)selectIOPool;
  outError = VE_OK;
  if (viaApplicationConnection) {
    outError = VE_QRNT_NOT_AVAILABLE;
    return nullptr;
  }
  // Zero or a negative value means 15 seconds. The same figure bounds the connect, the handshake
  // and the wait for the login answer.
  if (timeoutMs <= 0) timeoutMs = 15000;
  const std::string host = address.ToUTF8();
  // A port outside 1 to 65535 is reported as a connect failure without resolving the address.
  const int socket = port > 0 && port < 65536 ? ConnectSocket(host, port, timeoutMs) : -1;
  if (socket < 0) {
    outError = VE_QRNT_CONNECT_FAILED;
    return nullptr;
  }
  auto channel = std::make_unique<VQuerantChannel>(socket, VQuerantTLSContext::MakeClient());
  if (VError error = channel->Connect(host, timeoutMs)) {
    outError = error;
    return nullptr;
  }
  const std::string fingerprint = channel->PeerFingerprint();
  // The key is the address as given plus the port, so a host name and its numeric address are
  // pinned separately. An empty fingerprint is refused.
  if (fingerprint.empty() || !CheckPin(host + ":" + std::to_string(port), fingerprint)) {
    // Nothing was sent yet: a server that is not the one pinned never sees the password.
    outError = VE_QRNT_CERT_CHANGED;
    return nullptr;
  }
  // On every failure return the connection is released, and its destructor calls Close. Retain at
  // 160 gives the caller its own reference.
  auto connection = VRefPtr<CSQLQ7Connection>::Adopt(new CSQLQ7Connection);
  connection->fChannel = std::move(channel);
  VQuerantWriter writer;
  // The login payload holds the protocol version, the user and the password, in that order.
  writer.PutLong(kQuerantProtocolVersion);
  writer.PutText(user);
  writer.PutText(password);
  uBYTE type = 0;
  std::vector<uBYTE> answer;
  // Only the login answer is bounded by timeoutMs. Resetting to 0 leaves later requests at
  // AnswerWaitMs' 60-second default.
  connection->SetIdleTimeout(timeoutMs);
  outError = connection->Exchange(kQuerantLogin, writer.Data(), type, answer);
  connection->SetIdleTimeout(0);
  // When Exchange fails it has already dropped the channel, so no Close is needed here.
  if (outError) return nullptr;
  if (type == kQuerantError) {
    VString text;
    outError = ReadError(answer, text);
    connection->Close();
    return nullptr;
  }
  VQuerantReader reader(answer);
  connection->fServerUser = reader.GetLong();
  if (type != kQuerantLoginOK || reader.Failed()) {
    outError = VE_QRNT_PROTOCOL;
    connection->Close();
    return nullptr;
  }
  connection->Retain();
  return connection.Get();
}

// ---------------------------------------------------------------------------------------------------
// The connection

CSQLQ7Connection::~CSQLQ7Connection() { Close(); }

// The goodbye gets one second and its result is ignored. A second call returns at once because
// fChannel is already empty.
void CSQLQ7Connection::Close() {
  std::lock_guard<std::mutex> hold(fLock);
  if (!fChannel) return;
  fChannel->WriteFrame(kQuerantBye, {}, 1000);
  fChannel.reset();
}

bool CSQLQ7Connection::IsClosed() {
  std::lock_guard<std::mutex> hold(fLock);
  return !fChannel;
}

VError CSQLQ7Connection::Exchange(uBYTE type, const std::vector<uBYTE>& payload, uBYTE& outType,
                                  std::vector<uBYTE>& outPayload) {
  // The lock is held across the write and the read, so one thread's request and answer are never
  // interleaved with another's.
  std::lock_guard<std::mutex> hold(fLock);
  if (!fChannel) return VE_QRNT_CLOSED;
  VError error = fChannel->WriteFrame(type, payload, AnswerWaitMs());
  VQuerantFrame frame;
  // An answer may be large (a batch of rows): far more than a request may be.
  if (!error) error = fChannel->ReadFrame(frame, size_t(256) << 20, AnswerWaitMs(), AnswerWaitMs());
  if (error) {
    // A link that failed halfway cannot be trusted for the next request.
    fChannel.reset();
    // Any failure other than a time-out or a protocol error is reported as
    // VE_QRNT_CONNECTION_LOST.
    return error == VE_QRNT_TIMEOUT ? VE_QRNT_TIMEOUT : (error == VE_QRNT_PROTOCOL ? error : VE_QRNT_CONNECTION_LOST);
  }
  outType = frame.fType;
  outPayload = std::move(frame.fPayload);
  return VE_OK;
}

// Only a Done answer is success. An Error answer gives the server's code and text, and anything
// else is VE_QRNT_PROTOCOL.
VError CSQLQ7Connection::Simple(bool start, VString& outText) {
  uBYTE type = 0;
  std::vector<uBYTE> answer;
  if (VError error = Exchange(start ? kQuerantStartSQL : kQuerantStopSQL, {}, type, answer)) return error;
  if (type == kQuerantError) return ReadError(answer, outText);
  return type == kQuerantDone ? VE_OK : VE_QRNT_PROTOCOL;
}

VQuerantResult* CSQLQ7Connection::ExecuteStatement(const VString& statement,
                                                   const std::vector<const VValueSingle*>& parameters,
                                                   sLONG batchRows, VError& outError, VString& outText) {
  outError = VE_OK;
  outText.Clear();
  {
    std::lock_guard<std::mutex> hold(fLock);
    // A connection serves one open result at a time; VE_QRNT_BUSY is returned until that result is
    // closed.
    if (fResultOpen) {
      outError = VE_QRNT_BUSY;
      return nullptr;
    }
  }
  VQuerantWriter writer;
  writer.PutText(statement);
  // The payload order is statement, batch size, parameter count, then each value.
  writer.PutLong(batchRows);
  writer.PutLong(sLONG(parameters.size()));
  for (const VValueSingle* value : parameters) writer.PutValue(value);
  uBYTE type = 0;
  std::vector<uBYTE> answer;
  if ((outError = Exchange(kQuerantExecute, writer.Data(), type, answer))) return nullptr;
  if (type == kQuerantError) {
    outError = ReadError(answer, outText);
    return nullptr;
  }
  VQuerantReader reader(answer);
  auto result = VRefPtr<VQuerantResult>::Adopt(new VQuerantResult);
  result->fRowCount = reader.GetLong8();
  result->fColumnCount = reader.GetLong();
  // A negative count makes the reader fail, by asking for an impossible count, so the check at 237
  // rejects the answer.
  if (result->fColumnCount < 0 || result->fRowCount < 0) reader.GetCount(size_t(-1));  // fails the reader
  for (sLONG i = 0; i < result->fColumnCount && !reader.Failed(); ++i) result->fAliases.push_back(reader.GetText());
  // The Execute answer carries the first batch itself. A malformed answer closes the whole
  // connection.
  if (type != kQuerantResult || !result->ReadBatch(reader)) {
    outError = VE_QRNT_PROTOCOL;
    Close();
    return nullptr;
  }
  // The result keeps a reference to the connection so that Next and Close can still exchange on
  // it.
  result->fConnection = VRefPtr<CSQLQ7Connection>(this);
  // Only results with columns keep the connection busy. A result with none is marked closed, so
  // its Close sends nothing.
  if (result->fColumnCount > 0) {
    std::lock_guard<std::mutex> hold(fLock);
    fResultOpen = true;
  } else {
    result->fClosed = true;
  }
  result->Retain();
  return result.Get();
}

// ---------------------------------------------------------------------------------------------------
// Results

VQuerantResult::~VQuerantResult() { Close(); }

// A column out of range gives a static empty string, so the returned reference stays valid.
const VString& VQuerantResult::GetColumnAlias(sLONG column) const {
  static const VString kNone;
  return column >= 0 && size_t(column) < fAliases.size() ? fAliases[column] : kNone;
}

bool VQuerantResult::ReadBatch(VQuerantReader& reader) {
  const uLONG rows = reader.GetCount(fColumnCount > 0 ? size_t(fColumnCount) : 1);
  fBatch.clear();
  for (uLONG row = 0; row < rows && !reader.Failed(); ++row)
    for (sLONG column = 0; column < fColumnCount && !reader.Failed(); ++column) fBatch.push_back(reader.GetValue());
  fMore = reader.GetByte() != 0;
  fBatchRows = rows;
  fRowInBatch = 0;
  // The trailing byte says whether more batches follow. AtEnd rejects an answer with extra bytes
  // after it.
  return !reader.Failed() && reader.AtEnd();
}

VError VQuerantResult::Next() {
  // The first call does not advance. With fBatchRows 3, calls 1 to 3 give rows 0 to 2, and call 4
  // fetches the next batch.
  if (fStarted) ++fRowInBatch;
  fStarted = true;
  if (fRowInBatch < fBatchRows) return VE_OK;
  if (!fMore || fClosed || !fConnection) return VE_QRNT_NO_MORE_ROWS;
  uBYTE type = 0;
  std::vector<uBYTE> answer;
  // After a link failure the batch is dropped and fMore cleared, so later calls answer
  // VE_QRNT_NO_MORE_ROWS.
  if (VError error = fConnection->Exchange(kQuerantFetch, {}, type, answer)) {
    fBatch.clear();
    fBatchRows = 0;
    fMore = false;
    return error;
  }
  VQuerantReader reader(answer);
  if (type == kQuerantError) {
    VString text;
    fMore = false;
    fBatchRows = 0;
    return ReadError(answer, text);
  }
  if (type != kQuerantRows || !ReadBatch(reader)) {
    fMore = false;
    fBatchRows = 0;
    fConnection->Close();
    return VE_QRNT_PROTOCOL;
  }
  // A fetched batch with no rows counts as the end.
  return fBatchRows > 0 ? VE_OK : VE_QRNT_NO_MORE_ROWS;
}

const VValueSingle* VQuerantResult::GetValue(sLONG column) const {
  // Null before the first Next, past the batch's last row, or for a column out of range.
  if (!fStarted || fRowInBatch >= fBatchRows || column < 0 || column >= fColumnCount) return nullptr;
  return fBatch[fRowInBatch * size_t(fColumnCount) + size_t(column)].get();
}

VError VQuerantResult::Close() {
  if (fClosed || !fConnection) return VE_OK;
  fClosed = true;
  {
    std::lock_guard<std::mutex> hold(fConnection->fLock);
    // fResultOpen is cleared before the exchange, so the connection can take a new statement even
    // if the close request fails.
    fConnection->fResultOpen = false;
  }
  uBYTE type = 0;
  std::vector<uBYTE> answer;
  // A connection that is already closed counts as success, since there is nothing left on the
  // server to release.
  if (VError error = fConnection->Exchange(kQuerantCloseResult, {}, type, answer)) return error == VE_QRNT_CLOSED ? VE_OK : error;
  return type == kQuerantDone ? VE_OK : VE_QRNT_PROTOCOL;
}
