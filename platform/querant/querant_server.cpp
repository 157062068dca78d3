// The SQL server's network service: a listener thread that accepts TLS connections and a thread per
// connection that reads its frames, checks them and answers from the connection's session.
#include "platform/querant/querant_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/querant/querant_channel.h"
#include "platform/querant/querant_protocol.h"

namespace kelp {

// A client being served: its channel (shut down by Stop) and its address.
struct VQuerantServer::Connection {
  // Shared by fConnections and the connection's own thread, so Stop can shut the channel down from
  // another thread while Serve is still reading from it.
  std::shared_ptr<VQuerantChannel> fChannel;
  std::string fPeer;
};

namespace {

// A connection's requests may fail this many logins before it is closed.
constexpr sLONG kFailedLoginsPerConnection = 3;
// Writing an answer may take this long before the client is given up.
constexpr sLONG kWriteTimeoutMs = 30000;

// Gives the numeric text of the peer's IPv4 or IPv6 address. When getpeername fails, or for
// another family, the result is an empty string. The failed-login counts are keyed on this text,
// so all connections from one address share one count.
std::string PeerAddress(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::string();
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  else if (address.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
  return text;
}

// Payload is the code as i64 followed by the text. The write's own error is what callers test to
// decide whether the connection goes on.
VError SendError(VQuerantChannel& channel, VError code, const VString& text) {
  VQuerantWriter writer;
  writer.PutLong8(sLONG8(code));
  writer.PutText(text);
  return channel.WriteFrame(kQuerantError, writer.Data(), kWriteTimeoutMs);
}

}  // namespace

VQuerantServer::VQuerantServer(VQuerantServerSettings settings, SessionFactory factory)
    : fSettings(std::move(settings)), fFactory(std::move(factory)) {}

VQuerantServer::~VQuerantServer() { Stop(); }

// A call while already listening answers VE_OK and changes nothing. The TLS identity comes first,
// so a folder that cannot give one fails before any socket is opened.
VError VQuerantServer::Start() {
  if (fListener >= 0) return VE_OK;
  VError error = VE_OK;
  fTLS = VQuerantTLSContext::MakeServer(fSettings.fTLSFolder, error);
  if (!fTLS) return error;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return VE_QRNT_CONNECT_FAILED;
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(fSettings.fPort);
  const std::string host = fSettings.fAddress.ToUTF8();
  if (host.empty() || host == "0.0.0.0") address.sin_addr.s_addr = htonl(INADDR_ANY);
  else if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    close(listener);
    return VE_QRNT_CONNECT_FAILED;
  }
  // The wake pipe is made here so that its failure also releases the listener. Stop later writes
  // one byte to it to break AcceptLoop out of poll.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 64) != 0 ||
      pipe2(fWakePipe, O_CLOEXEC) != 0) {
    close(listener);
    return VE_QRNT_CONNECT_FAILED;
  }
  socklen_t length = sizeof address;
  // With fPort 0 the system picks the port, and getsockname reads back which one so GetPort can
  // report it.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  fBoundPort = ntohs(address.sin_port);
  // fListener is set only once everything is ready, since IsRunning and the guards of Start and
  // Stop all test it.
  fListener = listener;
  fStopping = false;
  fAcceptThread = std::thread([this] { AcceptLoop(); });
  return VE_OK;
}

// The order matters. First fStopping is set and every channel is shut down under the lock, so
// AcceptLoop can add nothing more. Then the wake byte ends AcceptLoop and it is joined. Only after
// that does the wait for the connection threads begin.
void VQuerantServer::Stop() {
  if (fListener < 0) return;
  {
    std::lock_guard<std::mutex> hold(fLock);
    fStopping = true;
    for (auto& [id, connection] : fConnections) connection->fChannel->Shutdown();
  }
  const char wake = 1;
  (void)!write(fWakePipe[1], &wake, 1);
  if (fAcceptThread.joinable()) fAcceptThread.join();
  {
    // A process (a fiber, or the main task that runs them) that stops the service lets the other
    // processes run while it waits: the last steps of a connection may need one of them.
    VTask* self = VTask::GetCurrent();
    // An ordinary thread sleeps on fAllEnded until the last connection thread signals it. A fiber
    // or the main task instead polls in 2 ms sleeps, dropping the lock each time so that
    // connection threads can erase their entries.
    const bool sharesThread = self && (self->IsFiber() || self->IsMain());
    std::unique_lock<std::mutex> hold(fLock);
    while (!fConnections.empty()) {
      if (!sharesThread) {
        fAllEnded.wait(hold);
        continue;
      }
      hold.unlock();
      VTask::Sleep(2);
      hold.lock();
    }
  }
  // The descriptors are closed only after the accept thread is joined and every connection thread
  // has ended. Setting them to -1 marks the server stopped, so a later Stop, such as the
  // destructor's, does nothing.
  close(fListener);
  close(fWakePipe[0]);
  close(fWakePipe[1]);
  fListener = fWakePipe[0] = fWakePipe[1] = -1;
}

sLONG VQuerantServer::GetConnectionCount() {
  std::lock_guard<std::mutex> hold(fLock);
  return sLONG(fConnections.size());
}

// Waits on both the listener and the wake pipe with no time-out. An interrupted poll is retried;
// any other poll error ends the loop.
void VQuerantServer::AcceptLoop() {
  for (;;) {
    pollfd entries[2] = {{fListener, POLLIN, 0}, {fWakePipe[0], POLLIN, 0}};
    if (poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // An event on the wake pipe ends the loop before another accept, even if clients are waiting.
    if (entries[1].revents) return;
    const int socket = accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and the loop goes on listening.
    if (socket < 0) continue;
    const int on = 1;
    // TCP_NODELAY sends each small answer frame at once instead of holding it back to join later
    // bytes.
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto connection = std::make_shared<Connection>();
    connection->fPeer = PeerAddress(socket);
    connection->fChannel = std::make_shared<VQuerantChannel>(socket, fTLS);
    std::lock_guard<std::mutex> hold(fLock);
    // With fMaxConnections at 200 and 200 served, the 201st is dropped here, as is any connection
    // that arrives while stopping.
    if (fStopping || sLONG(fConnections.size()) >= fSettings.fMaxConnections) continue;  // the channel closes it
    const sLONG8 id = fNextConnection++;
    fConnections[id] = connection;
    // The thread keeps its own shared_ptr to the connection, so erasing the map entry never frees
    // a channel still in use. Erasing and signalling under fLock keep Stop's emptiness check
    // consistent. The thread is detached, and Stop learns that it ended through fConnections.
    std::thread([this, id, connection] {
      Serve(connection);
      std::lock_guard<std::mutex> done(fLock);
      fConnections.erase(id);
      if (fConnections.empty()) fAllEnded.notify_all();
    }).detach();
  }
}

// An address with no entry, or whose window began at least fFailedLoginWindowMs ago, may log in,
// and the old entry is dropped. Otherwise it may log in only while its count is below
// fMaxFailedLogins. With 5 and 60000, five failures within a minute block it until a minute after
// the first.
bool VQuerantServer::LoginAllowed(const std::string& address) {
  std::lock_guard<std::mutex> hold(fLock);
  auto found = fFailedLogins.find(address);
  if (found == fFailedLogins.end()) return true;
  if (QuerantNowMs() - found->second.fWindowStart >= fSettings.fFailedLoginWindowMs) {
    fFailedLogins.erase(found);
    return true;
  }
  return found->second.fCount < fSettings.fMaxFailedLogins;
}

void VQuerantServer::CountFailedLogin(const std::string& address) {
  std::lock_guard<std::mutex> hold(fLock);
  FailedLogins& entry = fFailedLogins[address];
  const int64_t now = QuerantNowMs();
  // A new entry (count 0) or an expired window restarts at now. The window therefore runs from its
  // first failure; it does not slide.
  if (entry.fCount == 0 || now - entry.fWindowStart >= fSettings.fFailedLoginWindowMs) {
    entry.fCount = 0;
    entry.fWindowStart = now;
  }
  ++entry.fCount;
}

// A successful login clears the address's whole count.
void VQuerantServer::ForgetFailedLogins(const std::string& address) {
  std::lock_guard<std::mutex> hold(fLock);
  fFailedLogins.erase(address);
}

// Serve runs on the connection's own thread, and returning ends the connection. A failed
// handshake, or a factory that is empty or returns null, ends it before any frame is read.
void VQuerantServer::Serve(const std::shared_ptr<Connection>& connection) {
  VQuerantChannel& channel = *connection->fChannel;
  if (channel.Accept(fSettings.fHandshakeTimeoutMs) != VE_OK) return;
  std::unique_ptr<IQuerantSession> session = fFactory ? fFactory() : nullptr;
  if (!session) return;
  bool loggedIn = false;
  sLONG failedHere = 0;
  // The open result: its rows and the next one to send.
  sLONG8 openRows = -1, nextRow = 0;
  sLONG openColumns = 0;
  // Appends a batch: the row count (i32), the values row by row, then 1 if rows remain. A wanted
  // count of 0 or less, or one above fMaxBatchRows, becomes fMaxBatchRows. With 250 rows and a
  // limit of 100, chunks of 16 reach 96 and a chunk of 4 makes 100 with more set. The third batch
  // sends 50 with more clear.
  auto sendBatch = [&](VQuerantWriter& writer, sLONG wanted) {
    const sLONG limit = wanted <= 0 || wanted > fSettings.fMaxBatchRows ? fSettings.fMaxBatchRows : wanted;
    VQuerantWriter rows;
    sLONG sent = 0;
    VError error = VE_OK;
    // Rows are read a few at a time so that a batch stops once it is large.
    while (sent < limit && nextRow < openRows && rows.Data().size() < fSettings.fMaxBatchBytes && error == VE_OK) {
      // The byte limit is checked only between chunks, so a batch can pass fMaxBatchBytes by up to
      // one chunk.
      const sLONG chunk = sLONG(std::min<sLONG8>({sLONG8(limit - sent), openRows - nextRow, 16}));
      error = session->ReadRows(nextRow, chunk, [&](sLONG, sLONG, const VValueSingle* value) { rows.PutValue(value); });
      nextRow += chunk;
      sent += chunk;
    }
    // On error nothing is written to writer, so the caller sends an error frame in its place.
    if (error != VE_OK) return error;
    writer.PutLong(sent);
    writer.Data().insert(writer.Data().end(), rows.Data().begin(), rows.Data().end());
    writer.PutByte(nextRow < openRows ? 1 : 0);
    return VE_OK;
  };
  // Holds the batch size asked for by the last Execute; each Fetch reuses it.
  sLONG batchWanted = fSettings.fMaxBatchRows;
  for (;;) {
    VQuerantFrame frame;
    // Frames longer than fMaxStatementBytes, time-outs and a closed peer all end the connection
    // without an answer.
    if (channel.ReadFrame(frame, fSettings.fMaxStatementBytes, fSettings.fIdleTimeoutMs, fSettings.fFrameTimeoutMs) !=
        VE_OK)
      return;
    // A request that does not read ends the connection: the client does not speak this protocol.
    VQuerantRequest request;
    if (!DecodeQuerantRequest(frame, request)) return;
    VError sent = VE_OK;
    if (request.fType == kQuerantBye) return;
    if (request.fType == kQuerantLogin) {
      const sLONG version = request.fVersion;
      const VString& user = request.fUser;
      const VString& password = request.fPassword;
      // A second login or a wrong version is answered with an error, and the connection stays
      // open.
      if (loggedIn) {
        sent = SendError(channel, VE_QRNT_PROTOCOL, VString("Already logged in."));
      } else if (version != kQuerantProtocolVersion) {
        sent = SendError(channel, VE_QRNT_PROTOCOL, VString("This server speaks another version of the protocol."));
      } else if (!LoginAllowed(connection->fPeer)) {
        SendError(channel, VE_QRNT_TOO_MANY_LOGINS, VString("Too many failed logins: try again later."));
        return;
      } else {
        sLONG userNumber = 0;
        VString text;
        if (session->Login(user, password, VString(connection->fPeer.c_str()), userNumber, text) == VE_OK) {
          loggedIn = true;
          ForgetFailedLogins(connection->fPeer);
          VQuerantWriter writer;
          writer.PutLong(userNumber);
          sent = channel.WriteFrame(kQuerantLoginOK, writer.Data(), kWriteTimeoutMs);
        } else {
          CountFailedLogin(connection->fPeer);
          sent = SendError(channel, VE_QRNT_LOGIN_REFUSED, VString("Failed to authenticate."));
          // Three refused logins on one connection close it, apart from the per-address count.
          if (++failedHere >= kFailedLoginsPerConnection) return;
        }
      }
      if (sent != VE_OK) return;
      continue;
    }
    // Any other request before a successful login gets an error and ends the connection.
    if (!loggedIn) {
      SendError(channel, VE_QRNT_NOT_LOGGED_IN, VString("Log in first."));
      return;
    }
    switch (request.fType) {
      case kQuerantExecute: {
        const VString& statement = request.fStatement;
        batchWanted = request.fBatchRows;
        std::vector<const VValueSingle*> parameters;
        for (const auto& value : request.fValues) parameters.push_back(value.get());
        sLONG8 rows = 0;
        std::vector<VString> aliases;
        VString text;
        // Reset before Execute so that a failing statement leaves no result for Fetch.
        openRows = -1;
        const VError error = session->Execute(statement, parameters, rows, openColumns, aliases, text);
        if (error != VE_OK) {
          sent = SendError(channel, error, text);
          break;
        }
        VQuerantWriter writer;
        writer.PutLong8(rows);
        writer.PutLong(openColumns);
        for (const VString& alias : aliases) writer.PutText(alias);
        // A result with columns opens and sends its first batch in the same frame. Without
        // columns, an empty batch (0 rows, no more) keeps the frame's shape the same.
        if (openColumns > 0) {
          openRows = rows;
          nextRow = 0;
          if (VError failed = sendBatch(writer, batchWanted)) {
            sent = SendError(channel, failed, VString("The rows could not be read."));
            break;
          }
        } else {
          writer.PutLong(0);
          writer.PutByte(0);
        }
        sent = channel.WriteFrame(kQuerantResult, writer.Data(), kWriteTimeoutMs);
        break;
      }
      case kQuerantFetch: {
        // Reached after CloseResult, after a result without columns, or before any Execute.
        if (openRows < 0) {
          sent = SendError(channel, VE_QRNT_PROTOCOL, VString("No result is open."));
          break;
        }
        VQuerantWriter writer;
        if (VError failed = sendBatch(writer, batchWanted)) {
          sent = SendError(channel, failed, VString("The rows could not be read."));
          break;
        }
        sent = channel.WriteFrame(kQuerantRows, writer.Data(), kWriteTimeoutMs);
        break;
      }
      case kQuerantCloseResult:
        // Closing answers Done even when no result was open.
        openRows = -1;
        session->CloseResult();
        sent = channel.WriteFrame(kQuerantDone, {}, kWriteTimeoutMs);
        break;
      case kQuerantStartSQL:
      case kQuerantStopSQL: {
        VString text;
        const VError error = session->StartOrStopSQL(request.fType == kQuerantStartSQL, text);
        sent = error == VE_OK ? channel.WriteFrame(kQuerantDone, {}, kWriteTimeoutMs) : SendError(channel, error, text);
        break;
      }
      default:
        // An answer's type sent by a client: not a client of this protocol.
        return;
    }
    // Any failed write ends the connection.
    if (sent != VE_OK) return;
  }
}

}  // namespace kelp
