// The local channel of open requests between two starts of the program.
#include "app/shell/open_request_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vurl.h"

namespace {

// A message is 4 magic bytes, a version byte, 3 zero bytes and a 4-byte little-endian length,
// which makes a 12-byte header, followed by the URL's bytes.
constexpr char kMagic[4] = {'Q', '7', 'O', 'R'};
constexpr uint8_t kVersion = 1;
// The listener sends a single byte back: kTaken for a complete request, kRefused for anything
// else.
constexpr char kTaken = 'A';
constexpr char kRefused = 'R';

// errno is read here, so it must be called before any other call can change it.
std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A folder that only this user can enter: made when missing, never followed through a link.
bool CheckPrivateFolder(const std::string& folder, std::string& outWhy) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    outWhy = ErrnoText(("cannot make " + folder).c_str());
    return false;
  }
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) {
    outWhy = ErrnoText(folder.c_str());
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    outWhy = folder + " is not a folder";
  } else if (info.st_uid != geteuid()) {
    outWhy = folder + " belongs to another user";
  } else if ((info.st_mode & 077) != 0) {
    outWhy = folder + " is open to other users";
  } else {
    return true;
  }
  return false;
}

// The address is zero-filled first, so a path strictly shorter than sun_path stays NUL-terminated;
// a longer path is refused.
bool MakeAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// The user of the peer of a connected local socket.
bool PeerIsSameUser(int fd) {
  // SO_PEERCRED gives the peer's credentials from when it connected. A failed call or a short
  // answer counts as another user.
  ucred credentials {};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) return false;
  return credentials.uid == geteuid();
}

// Milliseconds are split for timeval: 2500 gives 2 s and 500000 µs. The same limit applies to
// receiving and sending.
void SetTimeouts(int fd, int ms) {
  timeval timeout {};
  timeout.tv_sec = ms / 1000;
  timeout.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Partial sends are continued and EINTR is retried; a zero or other error fails. MSG_NOSIGNAL
// turns a closed peer into an error instead of a SIGPIPE.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = send(fd, data, size, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= size_t(written);
  }
  return true;
}

// Whether text begins with a URL scheme followed by ':' (letter, then letters, digits, '+', '-', '.').
bool HasScheme(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(text[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

bool GetOpenRequestFolder(std::string& outFolder, std::string& outWhy) {
  // The folder is $XDG_RUNTIME_DIR/Q7 when that variable is an absolute path, else /tmp/Q7-<euid>.
  // Either one must pass the private-folder check.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder;
  if (runtime && runtime[0] == '/') {
    folder = std::string(runtime) + "/Q7";
  } else {
    folder = "/tmp/Q7-" + std::to_string(geteuid());
  }
  if (!CheckPrivateFolder(folder, outWhy)) return false;
  outFolder = folder;
  return true;
}

std::string GetOpenRequestSocketPath(const std::string& folder, const std::string& programName) {
  std::string name;
  // Each character outside letters, digits, '.', '-' and '_' becomes '_', so "my app" gives
  // "my_app". Empty or all-dot names, and paths too long for a socket address, give an empty
  // string.
  for (char c : programName) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '-' || c == '_';
    name += plain ? c : '_';
  }
  if (name.empty() || name.find_first_not_of('.') == std::string::npos) return {};
  std::string path = folder + "/" + name + ".sock";
  sockaddr_un address;
  return MakeAddress(path, address) ? path : std::string();
}

std::string OpenRequestURLFromArgument(const std::string& argument) {
  if (argument.empty()) return {};
  // An argument with a scheme is passed through unchanged. Any other argument is a path, made
  // absolute against the current folder and turned into a file URL.
  if (HasScheme(argument) && argument[0] != '/') return argument;
  std::string path = argument;
  if (path[0] != '/') {
    char current[PATH_MAX];
    if (!getcwd(current, sizeof current)) return {};
    path = std::string(current) + "/" + path;
  }
  kelp::VString text;
  text.FromUTF8(path);
  return kelp::VURL::MakeFileURL(kelp::VFilePath(text)).ToUTF8();
}

std::string OpenRequestURLForDisplay(const std::string& url) {
  size_t slashes = url.find("://");
  if (slashes == std::string::npos || !HasScheme(url)) return url;
  size_t start = slashes + 3;
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

// The length is written low byte first: 300 gives 0x2C, 0x01, 0, 0. It is cut to 32 bits, so
// callers keep URLs within kMaxOpenRequestSize.
std::string EncodeOpenRequest(const std::string& url) {
  std::string message(kMagic, sizeof kMagic);
  message += char(kVersion);
  message.append(3, '\0');
  uint32_t length = uint32_t(url.size());
  for (int i = 0; i < 4; ++i) message += char((length >> (8 * i)) & 0xFF);
  message += url;
  return message;
}

// Works on partial buffers: header bytes already received are checked at once, so a wrong prefix
// is refused early. kNeedMore is returned until the header and the announced length have arrived.
// Extra bytes are refused. The URL must then have no control character, decode as UTF-8 and begin
// with a scheme.
EOpenRequestDecode DecodeOpenRequest(const uint8_t* data, size_t size, std::string& outURL, std::string* outWhy) {
  auto refuse = [outWhy](const char* why) {
    if (outWhy) *outWhy = why;
    return EOpenRequestDecode::kRefused;
  };
  size_t known = size < kOpenRequestHeaderSize ? size : kOpenRequestHeaderSize;
  for (size_t i = 0; i < known && i < 8; ++i) {
    // Bytes 0–3 are the magic, byte 4 the version and bytes 5–7 zero; the length bytes 8–11 are
    // checked below.
    uint8_t expected = i < 4 ? uint8_t(kMagic[i]) : i == 4 ? kVersion : 0;
    if (data[i] != expected) return refuse("not an open request");
  }
  if (size < kOpenRequestHeaderSize) return EOpenRequestDecode::kNeedMore;
  uint32_t length = uint32_t(data[8]) | uint32_t(data[9]) << 8 | uint32_t(data[10]) << 16 | uint32_t(data[11]) << 24;
  if (length == 0) return refuse("an empty request");
  if (length > kMaxOpenRequestSize) return refuse("a request over 64 KiB");
  if (size < kOpenRequestHeaderSize + length) return EOpenRequestDecode::kNeedMore;
  if (size > kOpenRequestHeaderSize + length) return refuse("bytes past the request");
  std::string url(reinterpret_cast<const char*>(data) + kOpenRequestHeaderSize, length);
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return refuse("a control character in the request");
  kelp::VString text;
  if (!text.FromUTF8(url)) return refuse("a request that is not UTF-8");
  if (!HasScheme(url)) return refuse("a request that is not a URL");
  outURL = std::move(url);
  return EOpenRequestDecode::kComplete;
}

// kNoProgram is returned only when no socket file exists or the connection is refused. Every other
// failure is kFailed, with outWhy set.
EOpenRequestSend SendOpenRequest(const std::string& socketPath, const std::string& url, std::string& outWhy) {
  sockaddr_un address;
  if (!MakeAddress(socketPath, address)) {
    outWhy = "no socket path";
    return EOpenRequestSend::kFailed;
  }
  if (url.empty() || url.size() > kMaxOpenRequestSize) {
    outWhy = "the request is empty or over 64 KiB";
    return EOpenRequestSend::kFailed;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    outWhy = ErrnoText("socket");
    return EOpenRequestSend::kFailed;
  }
  // Closer closes the socket on every return path.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return EOpenRequestSend::kNoProgram;
    outWhy = ErrnoText(socketPath.c_str());
    return EOpenRequestSend::kFailed;
  }
  // What is sent names the user's files: only a program of the same user gets it.
  if (!PeerIsSameUser(fd)) {
    outWhy = socketPath + " is served by another user";
    return EOpenRequestSend::kFailed;
  }
  // Sending and the answer's wait are each limited to 10 s, so a listener that stalls cannot hold
  // the sender indefinitely.
  SetTimeouts(fd, 10000);
  std::string message = EncodeOpenRequest(url);
  if (!WriteAll(fd, message.data(), message.size())) {
    outWhy = ErrnoText("send");
    return EOpenRequestSend::kFailed;
  }
  char answer = 0;
  ssize_t got;
  do {
    got = recv(fd, &answer, 1, 0);
  } while (got < 0 && errno == EINTR);
  if (got != 1) {
    outWhy = got == 0 ? std::string("the running program closed the connection") : ErrnoText("receive");
    return EOpenRequestSend::kFailed;
  }
  // Only kTaken counts as accepted; any other byte is reported as refused.
  if (answer == kTaken) return EOpenRequestSend::kTaken;
  outWhy = "the running program refused the request";
  return EOpenRequestSend::kRefused;
}

// ---------------------------------------------------------------------------------------------
// The listener

VOpenRequestListener::~VOpenRequestListener() { Stop(); }

// Binds a non-blocking socket. On EADDRINUSE it probes by connecting: a live listener or a path
// that is not a socket fails. A socket file left behind is unlinked and bound again.
bool VOpenRequestListener::Start(const std::string& socketPath, Handler handler, std::string& outWhy) {
  if (IsListening()) {
    outWhy = "already listening";
    return false;
  }
  sockaddr_un address;
  if (!MakeAddress(socketPath, address)) {
    outWhy = "no socket path";
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    outWhy = ErrnoText("socket");
    return false;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EADDRINUSE) {
      outWhy = ErrnoText(socketPath.c_str());
      close(fd);
      return false;
    }
    // A socket file is there: another program serves it, or one that ended left it behind.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool served = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    struct stat info {};
    if (served || lstat(socketPath.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
      outWhy = served ? "another program serves " + socketPath : socketPath + " is not a socket";
      close(fd);
      return false;
    }
    unlink(socketPath.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      outWhy = ErrnoText(socketPath.c_str());
      close(fd);
      return false;
    }
  }
  // After listen, the file's device and inode are recorded so Stop removes only this file.
  chmod(socketPath.c_str(), 0600);
  struct stat info {};
  if (listen(fd, 8) != 0 || lstat(socketPath.c_str(), &info) != 0) {
    outWhy = ErrnoText(socketPath.c_str());
    close(fd);
    unlink(socketPath.c_str());
    return false;
  }
  // Writing to this eventfd wakes the serving thread from poll when Stop is called.
  fStopFD = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fStopFD < 0) {
    outWhy = ErrnoText("eventfd");
    close(fd);
    unlink(socketPath.c_str());
    return false;
  }
  fListenFD = fd;
  fPath = socketPath;
  fDevice = info.st_dev;
  fInode = info.st_ino;
  fHandler = std::move(handler);
  // The thread starts only after every field it reads is set.
  fThread = std::thread([this] { _Serve(); });
  return true;
}

// Does nothing without a running thread, so calling it twice or after a failed Start is harmless.
// The eventfd write ends the poll, and the join waits for the current connection to finish.
void VOpenRequestListener::Stop() {
  if (!fThread.joinable()) return;
  uint64_t one = 1;
  ssize_t written = write(fStopFD, &one, sizeof one);
  (void)written;
  fThread.join();
  // The file goes only when it is still the one this listener made (a later program may have
  // replaced a file it took for left behind).
  struct stat info {};
  if (lstat(fPath.c_str(), &info) == 0 && info.st_dev == fDevice && info.st_ino == fInode) unlink(fPath.c_str());
  close(fListenFD);
  close(fStopFD);
  fListenFD = fStopFD = -1;
}

// Connections are served one at a time on this thread. A stop event ends the loop even with
// connections waiting, and accept failures are skipped.
void VOpenRequestListener::_Serve() {
  for (;;) {
    pollfd fds[2] = {{fListenFD, POLLIN, 0}, {fStopFD, POLLIN, 0}};
    int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = accept4(fListenFD, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    _ServeConnection(fd);
    close(fd);
  }
}

void VOpenRequestListener::_ServeConnection(int fd) {
  // Another user's program is not answered at all.
  if (!PeerIsSameUser(fd)) return;
  SetTimeouts(fd, fReceiveTimeoutMs);
  // One message, read up to its announced length; a peer that sends too little before the time is
  // up, or more than one message, is refused.
  std::string received;
  std::string url, why;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(fReceiveTimeoutMs);
  EOpenRequestDecode state = EOpenRequestDecode::kNeedMore;
  while (state == EOpenRequestDecode::kNeedMore && std::chrono::steady_clock::now() < deadline) {
    size_t wanted = kOpenRequestHeaderSize;
    if (received.size() >= kOpenRequestHeaderSize) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(received.data());
      wanted = kOpenRequestHeaderSize + (size_t(bytes[8]) | size_t(bytes[9]) << 8 | size_t(bytes[10]) << 16 |
                                          size_t(bytes[11]) << 24);
    }
    char buffer[4096];
    // Each read asks only for what the message still lacks: up to 12 header bytes first, then the
    // announced total minus what has arrived.
    size_t room = wanted > received.size() ? wanted - received.size() : 1;
    ssize_t got = recv(fd, buffer, room < sizeof buffer ? room : sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    received.append(buffer, size_t(got));
    state = DecodeOpenRequest(reinterpret_cast<const uint8_t*>(received.data()), received.size(), url, &why);
  }
  // The answer is sent before the handler runs, so the sender is not held by the handler's work.
  // The handler itself runs on the listener thread.
  char answer = state == EOpenRequestDecode::kComplete ? kTaken : kRefused;
  WriteAll(fd, &answer, 1);
  if (state == EOpenRequestDecode::kComplete && fHandler) fHandler(url);
}
