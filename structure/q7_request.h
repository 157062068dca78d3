// VQ7Request and StQ7Request: one request of a client to its server: a body written to the output
// stream, sent, and the reply read from the input stream. Requests travel through the installed
// transport (IQ7RequestTransport); there is none until the client connection exists, and without one
// every request is refused with the connection error and its reply stays empty.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/basalt/vobject.h"

namespace kelp {
class VMemoryStream;
class VStream;
}  // namespace kelp

// What carries a request's body to the server and its reply back: the client connection. One is
// installed for the whole program (SetQ7RequestTransport).
class IQ7RequestTransport {
 public:
  virtual ~IQ7RequestTransport() = default;
  // Whether the server's byte order differs from ours: multi-byte values of bodies and replies are
  // then swapped.
  virtual bool NeedsSwap() const = 0;
  // Sends request number with its body and receives the reply's bytes; 0, or the link error (a
  // language error number) when the exchange failed.
  virtual int16_t Exchange(int16_t number, const std::vector<uint8_t>& body, std::vector<uint8_t>& reply) = 0;
};

// Installs the transport of every later request (not owned; null: none). Requests made before keep
// the byte order they were made with.
void SetQ7RequestTransport(IQ7RequestTransport* transport);
IQ7RequestTransport* GetQ7RequestTransport();

class VQ7Request : public kelp::VObject, public kelp::IRefCountable {
 public:
  // The link error of a peer that is gone or a connection that cannot be used.
  static constexpr int16_t kErrorNoConnection = -10001;

  // A request of that number, its output stream open for the body.
  explicit VQ7Request(int16_t number);

  int16_t GetRequestNumber() const { return fNumber; }
  // The body, in the server's byte order.
  kelp::VStream* GetOutputStream();
  // The reply, after Send, open for reading; its byte-swap flag says whether the peer's order differs.
  kelp::VStream* GetInputStream();
  // Sends the body and reads the reply; answers the request's language error (GetErrorQ7).
  int16_t Send();
  // 0 when the exchange succeeded; else the request's error as a language error number.
  int16_t GetErrorQ7() const { return fError; }

 protected:
  ~VQ7Request() override;

 private:
  int16_t fNumber;
  int16_t fError = 0;
  bool fNeedSwap = false;
  std::unique_ptr<kelp::VMemoryStream> fOutput;
  std::unique_ptr<kelp::VMemoryStream> fInput;
};

// Opens a request for the duration of a scope and releases it at the end.
class StQ7Request {
 public:
  explicit StQ7Request(int16_t number);
  StQ7Request(const StQ7Request&) = delete;
  StQ7Request& operator=(const StQ7Request&) = delete;
  ~StQ7Request();

  VQ7Request* operator->() const { return fRequest; }
  VQ7Request* Get() const { return fRequest; }

 private:
  VQ7Request* fRequest;  // one reference
};
