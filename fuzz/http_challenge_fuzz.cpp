// A server's authentication challenges as the HTTP client reads them: the parser must end on any
// text, every parameter it gives must lie within the text's bytes, and a Digest challenge's values
// go through the response computation as the client would send them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/nuvo/vhttp_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const kelp::HTTPChallenge& challenge : kelp::ParseHTTPChallenges(text)) {
    if (challenge.scheme.empty() || challenge.scheme.size() > size) std::abort();
    size_t total = 0;
    for (const auto& [name, value] : challenge.params) total += name.size() + value.size();
    if (total > size) std::abort();
    if (challenge.scheme != "digest") continue;
    kelp::VString response;
    bool known = kelp::CalcDigestPasswordChallenge(
        kelp::VString("user"), kelp::VString("password"), kelp::VString(challenge.Param("realm")),
        kelp::VString(challenge.Param("nonce")), kelp::VString("/"), kelp::VString("GET"),
        kelp::VString(challenge.Param("qop") == "auth" ? "auth" : ""), kelp::VString("00000001"),
        kelp::VString("0a4f113b"), kelp::VString(challenge.Param("algorithm")), response);
    if (known == response.IsEmpty()) std::abort();
  }
  return 0;
}
