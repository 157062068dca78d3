// HTTP Digest access authentication: the nonces a server issues and the checks of the credentials a
// client sends back with one (realm, URI, quality of protection, algorithm, nonce freshness and nonce
// count), and the expected response value for a known password (MD5 and SHA-256).
//
// The server never learns a password from Digest credentials: what is checked here is that the
// credentials answer a challenge of this server, fresh and not replayed. Whether the response value
// is right is decided by whoever knows the password (CalcDigestResponse).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/basalt/vstring.h"

class IAuthenticationInfos;

enum class EDigestCheck {
  kValid,      // a fresh nonce of this server, its count above every count seen before
  kMalformed,  // a field missing or not as this server asked (realm, URI, qop, algorithm)
  kUnknown,    // a nonce this server did not issue (or forgot)
  kStale,      // a nonce of this server, expired: the client may answer a new challenge at once
  kReplayed,   // a nonce count already used with this nonce
};

// The nonces one server issued: each lives kDigestNonceLifetime, and at most kDigestMaxNonces are
// kept (the oldest forgotten first). Thread-safe.
class VDigestNonces {
 public:
  static constexpr std::chrono::seconds kDigestNonceLifetime{300};
  static constexpr size_t kDigestMaxNonces = 10000;

  // A new nonce: 128 random bits in hexadecimal.
  kelp::VString Issue();
  // Checks credentials of kind AUTH_DIGEST for a request with that method and target (the URL as
  // received), against the realm of the challenge. A valid check records the nonce count.
  EDigestCheck Check(const IAuthenticationInfos& credentials, const kelp::VString& realm, const kelp::VString& target);

  // For tests: makes every nonce issued so far look older by that much.
  void AgeForTest(std::chrono::seconds by);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point issued;
    uint64_t lastCount = 0;
  };
  void _ForgetOld(std::chrono::steady_clock::time_point now);

  std::mutex fMutex;
  std::map<std::string, Entry> fNonces;  // guarded by fMutex
};

// The response value Digest credentials must carry for password, as RFC 7616 defines it for qop
// "auth" and the algorithms MD5 and SHA-256 (none named: MD5); empty for another algorithm or qop.
kelp::VString CalcDigestResponse(const IAuthenticationInfos& credentials, const kelp::VString& password,
                                 const kelp::VString& method);
// True when the credentials' response value is the one password gives (compared in constant time).
bool IsDigestResponseRight(const IAuthenticationInfos& credentials, const kelp::VString& password,
                           const kelp::VString& method);
