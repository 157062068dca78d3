// The channel through which a second start of the program hands what it was asked to open to the
// program already running for the same user: a local stream socket in a folder only the user can
// enter ($XDG_RUNTIME_DIR/Q7, else /tmp/Q7-<uid>, mode 0700), named after the program. The running
// program takes a request only from a peer of its own user, only in the message form below and only
// up to kMaxOpenRequestSize bytes; what it takes is posted as its own open-URL request.
//
// A message: the four bytes "Q7OR", the version byte 1, three zero bytes, the length of the text
// (32 bits, little-endian), then the text: a URL in UTF-8 (a path travels as its "file" URL), without
// control characters. The answer is one byte: 'A' taken, 'R' refused.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

constexpr size_t kOpenRequestHeaderSize = 12;
constexpr size_t kMaxOpenRequestSize = 64 * 1024;

// The per-user folder of the channels, made when missing. False, with the reason, when it cannot be
// made or is not safe: not a folder, a symbolic link, owned by another user or open to others.
bool GetOpenRequestFolder(std::string& outFolder, std::string& outWhy);
// The socket of programName in folder; empty when the name leaves nothing usable or the path is too
// long for a socket address. Characters other than letters, digits, '.', '-' and '_' become '_'.
std::string GetOpenRequestSocketPath(const std::string& folder, const std::string& programName);

// The text a start was asked to open as the URL sent: a text with a scheme ("name:") stands as it
// is; anything else is a path, made absolute against the current folder and given as a "file" URL.
// Empty for an empty text.
std::string OpenRequestURLFromArgument(const std::string& argument);

// url as it may be shown or logged: the user and password of its authority left out.
std::string OpenRequestURLForDisplay(const std::string& url);

std::string EncodeOpenRequest(const std::string& url);
enum class EOpenRequestDecode { kComplete, kNeedMore, kRefused };
// Reads a message from the bytes received so far: kComplete with the URL, kNeedMore while the bytes
// are a correct beginning, kRefused (with why) for a wrong header, a length of 0 or above
// kMaxOpenRequestSize, bytes past the message, a text that is not UTF-8, holds a control character
// or has no scheme.
EOpenRequestDecode DecodeOpenRequest(const uint8_t* data, size_t size, std::string& outURL, std::string* outWhy);

enum class EOpenRequestSend {
  kTaken,      // the running program took the request
  kNoProgram,  // no program of this user serves the channel
  kRefused,    // the program answered that it refused the request
  kFailed,     // the folder is not safe, the peer is another user, or the exchange broke
};
// Hands url to the program serving socketPath.
EOpenRequestSend SendOpenRequest(const std::string& socketPath, const std::string& url, std::string& outWhy);

// The running program's side: a thread that accepts one connection at a time and hands each request
// taken to the handler (on that thread).
class VOpenRequestListener {
 public:
  using Handler = std::function<void(const std::string& url)>;

  VOpenRequestListener() = default;
  ~VOpenRequestListener();
  VOpenRequestListener(const VOpenRequestListener&) = delete;
  VOpenRequestListener& operator=(const VOpenRequestListener&) = delete;

  // Listens at socketPath, unless another program already serves it (false, why says so); a socket
  // file nobody serves any more is replaced.
  bool Start(const std::string& socketPath, Handler handler, std::string& outWhy);
  // Stops the thread and removes the socket file when it is still this listener's.
  void Stop();
  bool IsListening() const { return fThread.joinable(); }
  // The longest time a connection may take to send its message (tests shorten it).
  void SetReceiveTimeoutMilliseconds(int ms) { fReceiveTimeoutMs = ms; }

 private:
  void _Serve();
  void _ServeConnection(int fd);

  std::string fPath;
  Handler fHandler;
  int fListenFD = -1;
  int fStopFD = -1;
  dev_t fDevice = 0;
  ino_t fInode = 0;
  int fReceiveTimeoutMs = 2000;
  std::thread fThread;
};
