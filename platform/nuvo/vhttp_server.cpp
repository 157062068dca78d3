// The HTTP server on Boost.Asio and Boost.Beast: one acceptor per port, one session per connection,
// all driven by a private io_context run on the server's own threads. A session reads one request at
// a time (the header first, so that the limits and the method can be judged before any body byte is
// read), calls the handler, writes the answer and either waits for the next request or closes.
#include "platform/nuvo/vhttp_server.h"

#include "platform/basalt/utf.h"
#include "platform/nuvo/vssl_framework.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <mutex>
#include <optional>
#include <strings.h>
#include <thread>

#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace kelp {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Error codes Start returns; Start returns 0 on success.
constexpr VError VE_HTTP_SERVER_ALREADY_LISTENING = MakeVError(MakeOsType("HTTP"), 1001);
constexpr VError VE_HTTP_SERVER_CANNOT_LISTEN = MakeVError(MakeOsType("HTTP"), 1002);
constexpr VError VE_HTTP_SERVER_BAD_TLS = MakeVError(MakeOsType("HTTP"), 1003);

// What every session of one run of the server shares; sessions keep it alive while they exist.
struct SharedState {
  // A copy taken at Start, so later changes to the caller's settings do not reach a running
  // server.
  VHTTPServerSettings settings;
  // Called on any of the server's threads, and for different connections at the same time, since
  // each connection has its own strand.
  VHTTPServer::Handler handler;
  // Raised in each Session's constructor and lowered in its destructor; Accept compares it with
  // maxConnections.
  std::atomic<int> connections{0};
  // fetch_add returns the previous value, so the first connection gets 1 and 0 never names one.
  std::atomic<uint64_t> nextConnectionID{1};
};

// A dual-stack IPv6 listener sees IPv4 clients as ::ffff:a.b.c.d; these are written as plain
// a.b.c.d, so one client has one form.
std::string AddressText(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

std::string_view SV(beast::string_view text) { return {text.data(), text.size()}; }

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Sizes are compared first so strncasecmp compares the whole texts, not a prefix.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Whether the request target is acceptable: origin form with a decodable, well-formed UTF-8 path
// free of NUL, "*" (OPTIONS), or an absolute http(s) URL.
bool IsAcceptableTarget(std::string_view target) {
  // "*" is accepted as is, whatever the method.
  if (target == "*") return true;
  std::string_view path = target;
  if (path.starts_with("http://") || path.starts_with("https://")) {
    size_t slash = path.find('/', path.find("//") + 2);
    if (slash == std::string_view::npos) return true;
    path = path.substr(slash);
  }
  if (!path.starts_with('/')) return false;
  // Query and fragment are cut off and not checked.
  path = path.substr(0, path.find_first_of("?#"));
  std::string decoded;
  // plusIsSpace is false because '+' is a literal character in a path; a cut or non-hex escape
  // such as "%4" or "%zz" refuses the target.
  if (!DecodePercentEscapes(path, false, decoded)) return false;
  if (decoded.find('\0') != std::string::npos) return false;
  return IsValidUTF8(decoded);  // strict: no overlong forms, no surrogates
}

using RequestParser = http::request_parser<http::string_body>;

// The status that refuses a request whose header was read (0 when it may go on): limits, framing,
// target, version and method, all judged before any body byte is read.
int JudgeHeader(const RequestParser& parser, const VHTTPServerSettings& settings) {
  const auto& request = parser.get();
  // A header within the byte limit but with more fields than maxHeaderCount is also answered 431.
  if (std::distance(request.begin(), request.end()) > settings.maxHeaderCount) return 431;
  // Beast keeps the version as major * 10 + minor, so "HTTP/2.0" is 20 and gets 505.
  if (request.version() != 10 && request.version() != 11) return 505;
  size_t contentLengths = request.count(http::field::content_length);
  size_t transferEncodings = request.count(http::field::transfer_encoding);
  // A body framed two ways is read differently by different hops: refuse it outright.
  if (contentLengths > 1 || (contentLengths > 0 && transferEncodings > 0)) return 400;
  // Only the single coding "chunked" is read; "gzip, chunked", for instance, gets 501.
  if (transferEncodings > 0 && !EqualsNoCase(SV(request[http::field::transfer_encoding]), "chunked")) return 501;
  if (!IsAcceptableTarget(SV(request.target()))) return 400;
  if (request.method() == http::verb::trace && !settings.enableTRACE) return 405;
  // Set only when Content-Length was sent; a chunked body is bounded instead by the parser's
  // body_limit while it is read.
  auto length = parser.content_length();
  if (length && *length > settings.maxBodyBytes) return 413;
  return 0;
}

// The status that answers a read error of the parser; 0 when the connection just ends.
int StatusOfReadError(beast::error_code ec) {
  // Header bytes past header_limit end in header_limit or buffer_overflow, both 431; a body past
  // body_limit gives 413; every other parser error is 400.
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

const char* ReasonOf(int status) {
  const char* reason = http::obsolete_reason(static_cast<http::status>(status)).data();
  return reason;
}

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  // Any stream but the plain tcp_stream is the TLS one, so the TLS-only steps are chosen at
  // compile time.
  static constexpr bool kSecured = !std::is_same_v<Stream, beast::tcp_stream>;

  // The extra arguments go to the stream's constructor; the TLS session passes the ssl::context.
  template <class... Args>
  Session(std::shared_ptr<SharedState> shared, tcp::socket&& socket, Args&&... args)
      : fShared(std::move(shared)), fStream(std::move(socket), std::forward<Args>(args)...) {
    fShared->connections.fetch_add(1);
    fConnectionID = fShared->nextConnectionID.fetch_add(1);
  }
  ~Session() { fShared->connections.fetch_sub(1); }

  // Runs on the stream's executor, the connection's own strand from Accept, so all handlers of a
  // session run one at a time; each pending operation holds a shared_ptr, and the session is
  // destroyed when none is left.
  void Run() {
    net::dispatch(fStream.get_executor(), [self = this->shared_from_this()] { self->Begin(); });
  }

 private:
  const VHTTPServerSettings& Settings() const { return fShared->settings; }
  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(fStream); }

  void Begin() {
    if constexpr (kSecured) {
      // The handshake gets the header time; a client that never finishes it is closed by the
      // timer.
      Tcp().expires_after(std::chrono::milliseconds(Settings().headerTimeoutMs));
      fStream.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                // A failed handshake gets no answer, since no HTTP can be sent
                                // over it.
                                if (ec) return self->CloseNow();
                                self->ReadHeader();
                              });
    } else {
      ReadHeader();
    }
  }

  void ReadHeader() {
    // A fresh parser for each request, since a Beast parser reads one message; fBuffer is kept, so
    // bytes of a pipelined next request already read are not lost.
    fParser.emplace();
    fParser->header_limit(static_cast<std::uint32_t>(Settings().maxHeaderBytes));
    fParser->body_limit(Settings().maxBodyBytes);
    // An idle kept-alive connection may wait its keep-alive time; a new one gets the header time.
    int timeoutMs = fServed == 0 ? Settings().headerTimeoutMs
                                 : std::max(Settings().keepAliveTimeoutSeconds * 1000, 1);
    // Example: keepAliveTimeoutSeconds 5 waits 5000 ms for the next request; 0 gives 1 ms through
    // max, closing an idle connection almost at once.
    Tcp().expires_after(std::chrono::milliseconds(timeoutMs));
    http::async_read_header(fStream, fBuffer, *fParser,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    // The client left, went silent or the server is stopping: close without an answer.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset ||
        ec == net::ssl::error::stream_truncated)
      return CloseNow();
    if (ec) return Refuse(StatusOfReadError(ec));

    if (int status = JudgeHeader(*fParser, Settings())) return Refuse(status);
    auto& request = fParser->get();

    // Done already when the request has no body, such as a GET without Content-Length, so the
    // handler runs without a body read.
    if (fParser->is_done()) return Dispatch();
    // The interim 100 goes only to HTTP/1.1 clients that asked and only after JudgeHeader passed,
    // so a refused request never makes the client send its body.
    if (request.version() == 11 && EqualsNoCase(SV(request[http::field::expect]), "100-continue")) {
      // Static, so the bytes outlive the asynchronous write.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Tcp().expires_after(std::chrono::milliseconds(Settings().bodyTimeoutMs));
      net::async_write(fStream, net::buffer(kContinue),
                       [self = this->shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->CloseNow();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    Tcp().expires_after(std::chrono::milliseconds(Settings().bodyTimeoutMs));
    http::async_read(fStream, fBuffer, *fParser,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       // A client that leaves or goes silent mid-body is closed without an answer;
                       // other errors, such as a body past the limit, get a status.
                       if (ec == beast::error::timeout || ec == net::error::operation_aborted ||
                           ec == http::error::end_of_stream || ec == net::error::connection_reset)
                         return self->CloseNow();
                       if (ec) return self->Refuse(StatusOfReadError(ec));
                       self->Dispatch();
                     });
  }

  void Dispatch() {
    auto& in = fParser->get();
    VHTTPServerRequest request;
    // The request line is rebuilt from the parsed parts, not copied from the wire.
    request.method = std::string(in.method_string());
    request.target = std::string(in.target());
    request.version = in.version();
    request.requestLine =
        request.method + " " + request.target + (in.version() == 10 ? " HTTP/1.0" : " HTTP/1.1");
    // Fields in the order received; repeated ones stay separate pairs.
    for (const auto& field : in) request.headers.emplace_back(field.name_string(), field.value());
    request.body = std::move(in.body());
    // A failed endpoint query leaves a default endpoint; the request is still dispatched.
    beast::error_code ignored;
    auto remote = Tcp().socket().remote_endpoint(ignored);
    auto local = Tcp().socket().local_endpoint(ignored);
    request.peerAddress = AddressText(remote.address());
    request.peerPort = remote.port();
    request.localAddress = AddressText(local.address());
    request.localPort = local.port();
    request.secured = kSecured;
    request.connectionID = fConnectionID;

    VHTTPServerResponse answer;
    answer.version = request.version;
    // An exception from the handler gives a bare 500 and closes the connection, so a partly
    // handled connection is not reused.
    try {
      fShared->handler(request, answer);
    } catch (...) {
      answer = VHTTPServerResponse();
      answer.status = 500;
      answer.forceClose = true;
    }
    // A status outside 100 to 599 becomes a bare 500, but the connection may stay open.
    if (answer.status < 100 || answer.status > 599) {
      answer = VHTTPServerResponse();
      answer.status = 500;
    }
    // Counted before the check, so keepAliveMaxRequests caps requests per connection: with 100,
    // the hundredth answer closes it.
    ++fServed;
    // keep_alive() follows the request: HTTP/1.1 unless "Connection: close", HTTP/1.0 only with
    // "Connection: keep-alive".
    bool keepAlive = Settings().keepAlive && in.keep_alive() && !answer.forceClose &&
                     fServed < Settings().keepAliveMaxRequests;
    // A HEAD answer carries the Content-Length of the body the handler set, but no body.
    Write(answer, keepAlive, in.method() == http::verb::head);
  }

  // Answers status and closes: the request is not read any further.
  void Refuse(int status) {
    VHTTPServerResponse answer;
    answer.status = status;
    answer.version = 11;
    // Example: Refuse(413) sends "413 Payload Too Large" and a newline.
    answer.body = std::to_string(status) + " " + ReasonOf(status) + "\n";
    answer.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    // Not kept alive: the rest of the request was not read, so the stream position is unknown.
    Write(answer, false, false);
  }

  void Write(const VHTTPServerResponse& answer, bool keepAlive, bool headRequest) {
    // Kept in a member because async_write needs the message until it completes.
    fResponse.emplace();
    auto& out = *fResponse;
    out.version(answer.version == 10 ? 10 : 11);
    out.result(static_cast<unsigned>(answer.status));
    for (const auto& [name, value] : answer.headers) {
      // Fields that would break the header are dropped silently rather than failing the answer.
      if (name.empty() || HasLineBreakOrNul(name) || HasLineBreakOrNul(value)) continue;
      // Framing fields come from the body size and keepAlive below; a handler's own would
      // contradict them.
      if (EqualsNoCase(name, "Content-Length") || EqualsNoCase(name, "Transfer-Encoding") ||
          EqualsNoCase(name, "Connection"))
        continue;
      out.insert(name, value);
    }
    // 1xx, 204 and 304 answers carry no body, so they get neither a body nor Content-Length.
    bool bodyless = answer.status < 200 || answer.status == 204 || answer.status == 304;
    if (!bodyless) {
      out.content_length(answer.body.size());
      if (!headRequest) out.body() = answer.body;
    }
    out.keep_alive(keepAlive);
    // A client that stops reading the answer is closed when the body timeout runs out.
    Tcp().expires_after(std::chrono::milliseconds(Settings().bodyTimeoutMs));
    http::async_write(fStream, out,
                      [self = this->shared_from_this(), keepAlive](beast::error_code ec, size_t) {
                        if (ec) return self->CloseNow();
                        // The next request on this connection is read with the keep-alive idle
                        // time.
                        if (keepAlive) return self->ReadHeader();
                        self->CloseGracefully();
                      });
  }

  // Ends the connection after an answer: stop sending, then drain what the client still sends for a
  // moment, so that closing with unread bytes does not reset the connection before the client has
  // read the answer.
  void CloseGracefully() {
    if constexpr (kSecured) {
      // close_notify gets at most a second; the connection is closed whether or not it completes.
      Tcp().expires_after(std::chrono::seconds(1));
      fStream.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->CloseNow(); });
    } else {
      beast::error_code ignored;
      // Sending FIN tells the client the answer is complete while this side can still read.
      Tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
      // One deadline for the whole drain, not each read, since the tcp_stream timer changes only
      // with expires_after.
      Tcp().expires_after(std::chrono::seconds(1));
      Drain();
    }
  }

  void Drain() {
    Tcp().async_read_some(net::buffer(fScratch), [self = this->shared_from_this()](beast::error_code ec,
                                                                                   size_t count) {
      self->fDrained += count;
      // Stops on EOF, on any error including the timer, or past 256 KiB (262144 bytes), so a
      // client that keeps sending cannot hold the connection.
      if (ec || self->fDrained > 256 * 1024) return self->CloseNow();
      self->Drain();
    });
  }

  void CloseNow() {
    beast::error_code ignored;
    // Errors ignored, as the peer may have closed already; close cancels pending operations, whose
    // handlers get operation_aborted and release the last references.
    Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Tcp().close();
  }

  // Shared ownership lets settings and counters outlive Shutdown's reset until the last session
  // ends.
  std::shared_ptr<SharedState> fShared;
  Stream fStream;
  // Kept across the requests of one connection.
  beast::flat_buffer fBuffer;
  std::optional<RequestParser> fParser;
  std::optional<http::response<http::string_body>> fResponse;
  uint64_t fConnectionID = 0;
  int fServed = 0;  // requests answered on this connection
  size_t fDrained = 0;
  // Drained bytes are read into it and never looked at.
  std::array<char, 4096> fScratch{};
};

}  // namespace

struct VHTTPServer::Impl {
  std::mutex mutex;  // serialises Start and Stop
  std::shared_ptr<SharedState> shared;
  std::unique_ptr<net::io_context> io;
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<tcp::acceptor> httpAcceptor;
  std::unique_ptr<tcp::acceptor> httpsAcceptor;
  std::vector<std::thread> threads;
  // Atomic so IsListening reads it without the mutex.
  std::atomic<bool> listening{false};
  // Read from the bound socket, so a port setting of 0 reports the port the system chose.
  uint16_t httpPort = 0;
  uint16_t httpsPort = 0;

  bool OpenAcceptor(int descriptor, int port, std::unique_ptr<tcp::acceptor>& out, std::string& message);
  void Accept(tcp::acceptor& acceptor, bool secured);
  void Shutdown();
};

bool VHTTPServer::Impl::OpenAcceptor(int descriptor, int port, std::unique_ptr<tcp::acceptor>& out,
                                     std::string& message) {
  beast::error_code ec;
  out = std::make_unique<tcp::acceptor>(*io);
  const std::string& addressText = shared->settings.listeningAddress;
  // An existing socket is adopted as already bound, so only listen is called and port appears only
  // in messages.
  if (descriptor >= 0) {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    // Fails on a descriptor that is not a socket, and gives the address family assign needs.
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
      message = "the listening socket descriptor is not a socket";
      return false;
    }
    out->assign(storage.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), descriptor, ec);
    if (!ec) out->listen(net::socket_base::max_listen_connections, ec);
  } else {
    net::ip::address address;
    if (addressText.empty()) {
      // IPv6 any with v6_only turned off below accepts IPv4 and IPv6 clients on one socket.
      address = net::ip::address_v6::any();
    } else {
      address = net::ip::make_address(addressText, ec);
      if (ec) {
        message = "\"" + addressText + "\" is not an IP address";
        return false;
      }
    }
    tcp::endpoint endpoint(address, static_cast<uint16_t>(port));
    out->open(endpoint.protocol(), ec);
    if (ec && addressText.empty()) {  // no IPv6 on this machine: every IPv4 address then
      endpoint = tcp::endpoint(net::ip::address_v4::any(), static_cast<uint16_t>(port));
      ec.clear();
      out->open(endpoint.protocol(), ec);
    }
    // reuse_address lets a restarted server bind the port while old connections sit in TIME_WAIT.
    if (!ec) out->set_option(net::socket_base::reuse_address(true), ec);
    // Only with no address set; an explicit IPv6 address keeps the system's own choice.
    if (!ec && endpoint.protocol() == tcp::v6() && addressText.empty())
      out->set_option(net::ip::v6_only(false), ec);
    if (!ec) out->bind(endpoint, ec);
    if (!ec) out->listen(net::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    message = "cannot listen on port " + std::to_string(port) + ": " + ec.message();
    out.reset();
    return false;
  }
  return true;
}

void VHTTPServer::Impl::Accept(tcp::acceptor& acceptor, bool secured) {
  // Each connection gets its own strand: sessions run in parallel across the threads while one
  // session's handlers never overlap.
  acceptor.async_accept(net::make_strand(*io), [this, &acceptor, secured](beast::error_code ec,
                                                                          tcp::socket socket) {
    // Aborted or closed means Shutdown is under way: no re-arm, which ends the loop.
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      // Over the limit the connection is closed with no answer; the count includes sessions
      // closing but not yet destroyed.
      if (shared->connections.load() >= shared->settings.maxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else if (secured) {
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(shared, std::move(socket), *tls)
            ->Run();
      } else {
        std::make_shared<Session<beast::tcp_stream>>(shared, std::move(socket))->Run();
      }
    }
    // Re-armed after any other outcome, errors included, so one failed accept does not stop
    // listening.
    Accept(acceptor, secured);
  });
}

void VHTTPServer::Impl::Shutdown() {
  // Stopping and joining first means no handler runs while the objects below are destroyed.
  if (io) io->stop();
  for (auto& thread : threads) thread.join();
  threads.clear();
  httpAcceptor.reset();
  httpsAcceptor.reset();
  // Destroying the context destroys the handlers still pending, and with them every session.
  io.reset();
  // Reset after io, because the TLS sessions destroyed with io use this context.
  tls.reset();
  shared.reset();
  httpPort = httpsPort = 0;
  listening = false;
}

VHTTPServer::VHTTPServer() : fImpl(std::make_unique<Impl>()) {}

VHTTPServer::~VHTTPServer() { Stop(); }

VError VHTTPServer::Start(const VHTTPServerSettings& settings, Handler handler, std::string* outMessage) {
  std::lock_guard lock(fImpl->mutex);
  std::string message;
  // A failure after setup has begun is undone through Shutdown, leaving no acceptor, thread or
  // context behind.
  auto fail = [&](VError error) {
    fImpl->Shutdown();
    if (outMessage) *outMessage = message;
    return error;
  };
  // A running server is left as it is: this path skips Shutdown.
  if (fImpl->listening) {
    message = "the server is already listening";
    if (outMessage) *outMessage = message;
    return VE_HTTP_SERVER_ALREADY_LISTENING;
  }
  fImpl->shared = std::make_shared<SharedState>();
  fImpl->shared->settings = settings;
  fImpl->shared->handler = std::move(handler);
  // At least one thread; the count is also the context's concurrency hint.
  int threads = std::max(settings.threadCount, 1);
  fImpl->io = std::make_unique<net::io_context>(threads);

  if (settings.tlsEnabled) {
    fImpl->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX* context = fImpl->tls->native_handle();
    fImpl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3 | ssl::context::single_dh_use);
    // Versions below 1.2 are only offered when a setting asks for them; they need the library's
    // lowest security level to negotiate at all.
    if (settings.minTLSVersion < VTLSVersion::TLS1_2) SSL_CTX_set_security_level(context, 0);
    SSL_CTX_set_min_proto_version(context, static_cast<int>(settings.minTLSVersion));
    beast::error_code ec;
    std::string folder = settings.certificatesFolder;
    // "/etc/tls" gives "/etc/tls/cert.pem" and "/etc/tls/key.pem"; an empty folder leaves names
    // relative to the working directory.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    std::string file = folder + "cert.pem";
    fImpl->tls->use_certificate_chain_file(file, ec);
    if (!ec) {
      file = folder + "key.pem";
      // A private key others may read is no longer secret: it is not used.
      struct stat status{};
      // Any group or other permission bit refuses the key: mode 0640 fails, 0600 passes; a missing
      // file falls through to use_private_key_file, which reports it.
      if (stat(file.c_str(), &status) == 0 && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        message = "\"" + file + "\" may be read by others than its owner (chmod 600 it)";
        return fail(VE_HTTP_SERVER_BAD_TLS);
      }
      fImpl->tls->use_private_key_file(file, ssl::context::pem, ec);
    }
    // Checks that the key belongs to the certificate; a mismatch is reported as invalid_argument.
    if (!ec && SSL_CTX_check_private_key(context) != 1) ec = net::error::invalid_argument;
    if (ec) {
      // file names the last file tried: cert.pem if the chain failed, key.pem otherwise.
      message = "cannot use \"" + file + "\": " + ec.message();
      return fail(VE_HTTP_SERVER_BAD_TLS);
    }
    // The default suites are all authenticated ciphers, which TLS 1.1 and older lack: a setting that
    // asks for those versions keeps the library's wider list.
    if (settings.minTLSVersion >= VTLSVersion::TLS1_2)
      SSL_CTX_set_cipher_list(context, SslFramework::GetDefaultCipherList().c_str());
    // Generated parameters for the DHE suites when there are some, else the library's own groups.
    std::string parameters = SslFramework::GetDefaultDHparams();
    EVP_PKEY* dh = nullptr;
    if (!parameters.empty()) {
      BIO* bio = BIO_new_mem_buf(parameters.data(), int(parameters.size()));
      dh = bio ? PEM_read_bio_Parameters(bio, nullptr) : nullptr;
      BIO_free(bio);
    }
    // set0 takes ownership only on success; otherwise dh is freed (EVP_PKEY_free accepts null) and
    // the library picks parameters itself.
    if (!dh || SSL_CTX_set0_tmp_dh_pkey(context, dh) != 1) {
      EVP_PKEY_free(dh);
      SSL_CTX_set_dh_auto(context, 1);
    }
  }
  // Checked after the TLS setup, so fail also releases the TLS context.
  if (!settings.httpEnabled && !settings.tlsEnabled) {
    message = "neither HTTP nor HTTPS is enabled";
    return fail(VE_HTTP_SERVER_CANNOT_LISTEN);
  }
  if (settings.httpEnabled &&
      !fImpl->OpenAcceptor(settings.httpSocketDescriptor, settings.httpPort, fImpl->httpAcceptor, message))
    return fail(VE_HTTP_SERVER_CANNOT_LISTEN);
  if (settings.tlsEnabled && !fImpl->OpenAcceptor(settings.httpsSocketDescriptor, settings.httpsPort,
                                                  fImpl->httpsAcceptor, message))
    return fail(VE_HTTP_SERVER_CANNOT_LISTEN);
  if (fImpl->httpAcceptor) {
    fImpl->httpPort = fImpl->httpAcceptor->local_endpoint().port();
    fImpl->Accept(*fImpl->httpAcceptor, false);
  }
  if (fImpl->httpsAcceptor) {
    fImpl->httpsPort = fImpl->httpsAcceptor->local_endpoint().port();
    fImpl->Accept(*fImpl->httpsAcceptor, true);
  }
  // Threads start last, once every acceptor is armed; each runs the context until Shutdown stops
  // it.
  for (int i = 0; i < threads; ++i) fImpl->threads.emplace_back([io = fImpl->io.get()] { io->run(); });
  fImpl->listening = true;
  return 0;
}

void VHTTPServer::Stop() {
  std::lock_guard lock(fImpl->mutex);
  // Nothing to stop without a context, so a second Stop, or the destructor after Stop, does
  // nothing.
  if (fImpl->io) fImpl->Shutdown();
}

bool VHTTPServer::IsListening() const { return fImpl->listening; }
uint16_t VHTTPServer::GetHTTPPort() const { return fImpl->httpPort; }
uint16_t VHTTPServer::GetHTTPSPort() const { return fImpl->httpsPort; }

// Parses a whole request from a buffer under the session's rules: -1 when more bytes are needed, 0
// when outRequest is filled, else the status to refuse with; peer, local, secured and connectionID
// are not set.
int ParseHTTPRequest(std::string_view bytes, const VHTTPServerSettings& settings, VHTTPServerRequest& outRequest) {
  RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(settings.maxHeaderBytes));
  parser.body_limit(settings.maxBodyBytes);
  // A non-eager put stops at the end of the header, so JudgeHeader runs before any body byte is
  // parsed, as in the session.
  parser.eager(false);
  beast::error_code ec;
  net::const_buffer buffer(bytes.data(), bytes.size());
  size_t used = parser.put(buffer, ec);
  if (ec == http::error::need_more) return -1;
  if (ec) return StatusOfReadError(ec);
  if (!parser.is_header_done()) return -1;
  if (int status = JudgeHeader(parser, settings)) return status;
  parser.eager(true);
  while (!parser.is_done()) {
    buffer = net::const_buffer(bytes.data() + used, bytes.size() - used);
    size_t more = parser.put(buffer, ec);
    // No progress and no error means the rest of the body is not in bytes yet.
    if (ec == http::error::need_more || (!ec && more == 0)) return -1;
    if (ec) return StatusOfReadError(ec);
    used += more;
  }
  const auto& in = parser.get();
  outRequest.method = std::string(in.method_string());
  outRequest.target = std::string(in.target());
  outRequest.version = in.version();
  outRequest.requestLine = outRequest.method + " " + outRequest.target + (in.version() == 10 ? " HTTP/1.0" : " HTTP/1.1");
  outRequest.headers.clear();
  for (const auto& field : in) outRequest.headers.emplace_back(field.name_string(), field.value());
  outRequest.body = in.body();
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Text helpers

bool DecodePercentEscapes(std::string_view raw, bool plusIsSpace, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  // Decoding never lengthens the text, so raw.size() is enough.
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // "%4" at the end has i + 2 equal to the size, so false; out keeps what was decoded before
      // it.
      if (i + 2 >= raw.size()) return false;
      int high = hex(raw[i + 1]);
      int low = hex(raw[i + 2]);
      if (high < 0 || low < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, the character '/'.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace kelp
