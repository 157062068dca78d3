// HTTP Digest access authentication: nonces, the checks of returned credentials, response values.
#include "components/http/http_digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "components/http/http_server_component.h"
#include "platform/basalt/vpassword_hash.h"
#include "platform/nuvo/vhttp_client.h"  // CalcDigestPasswordChallenge
#include "platform/nuvo/vhttp_header.h"

using kelp::VString;

namespace {

// Each byte becomes two lowercase hex digits, high nibble first, e.g. 0xA5 gives "a5"; 16 bytes
// give 32 characters.
std::string Hex(const unsigned char* bytes, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 15]);
  }
  return text;
}

// The hash of the algorithm a Digest challenge names; null for one this server does not offer.
const EVP_MD* DigestAlgorithm(const VString& name) {
  // A missing algorithm field counts as MD5. Names are matched with ASCII case ignored, so
  // "sha-256" is accepted.
  if (name.IsEmpty() || kelp::EqualASCIINoCase(name.View(), u"MD5")) return EVP_md5();
  if (kelp::EqualASCIINoCase(name.View(), u"SHA-256")) return EVP_sha256();
  return nullptr;
}

}  // namespace

VString VDigestNonces::Issue() {
  unsigned char bytes[16];
  // If the random generator fails, the result is an empty string and no nonce is recorded; callers
  // must check for empty.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return VString();
  std::string nonce = Hex(bytes, sizeof bytes);
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(fMutex);
  // Makes room under the lock before recording, so the table never grows past kDigestMaxNonces.
  _ForgetOld(now);
  // lastCount starts at 0, so the first accepted nc must be at least 1.
  fNonces[nonce] = Entry{now, 0};
  return VString(nonce);
}

void VDigestNonces::_ForgetOld(std::chrono::steady_clock::time_point now) {
  // Does nothing until the table is full. It first drops expired nonces, then evicts the oldest
  // one at a time until the size is below the limit, leaving room for one more.
  if (fNonces.size() < kDigestMaxNonces) return;
  std::erase_if(fNonces, [&](const auto& entry) { return now - entry.second.issued > kDigestNonceLifetime; });
  while (fNonces.size() >= kDigestMaxNonces) {
    auto oldest = fNonces.begin();
    for (auto it = fNonces.begin(); it != fNonces.end(); ++it)
      if (it->second.issued < oldest->second.issued) oldest = it;
    fNonces.erase(oldest);
  }
}

EDigestCheck VDigestNonces::Check(const IAuthenticationInfos& credentials, const VString& realm, const VString& target) {
  auto field = [&](const char16_t* name) { return credentials.GetDigestField(VString(std::u16string_view(name))); };
  // Rejection order: malformed fields first, then an unknown nonce, then a stale one, then a
  // replayed count.
  if (credentials.GetAuthenticationMethod() != AUTH_DIGEST || credentials.GetUserName().IsEmpty()) return EDigestCheck::kMalformed;
  VString userhash = field(u"userhash");
  // A userhash field must be absent or "false".
  if (!userhash.IsEmpty() && !kelp::EqualASCIINoCase(userhash.View(), u"false")) return EDigestCheck::kMalformed;
  // Realm and uri must match exactly, with case counted.
  if (!DigestAlgorithm(field(u"algorithm")) || !kelp::EqualASCIINoCase(field(u"qop").View(), u"auth") ||
      field(u"realm") != realm || field(u"uri") != target || field(u"cnonce").IsEmpty() || field(u"response").IsEmpty())
    return EDigestCheck::kMalformed;
  std::string count = field(u"nc").ToUTF8();
  // nc must be exactly 8 hex digits, e.g. "0000000a" is 10. That check keeps stoull from throwing
  // or overflowing.
  if (count.size() != 8 || count.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return EDigestCheck::kMalformed;
  uint64_t nc = std::stoull(count, nullptr, 16);
  std::string nonce = field(u"nonce").ToUTF8();
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(fMutex);
  auto found = fNonces.find(nonce);
  if (found == fNonces.end()) return EDigestCheck::kUnknown;
  if (now - found->second.issued > kDigestNonceLifetime) {
    // An expired nonce is erased here, so reusing it later reports kUnknown instead of kStale.
    fNonces.erase(found);
    return EDigestCheck::kStale;
  }
  // Counts must strictly increase but may skip: after 3, another 3 is replayed and 5 is valid.
  // This function does not check the response value.
  if (nc <= found->second.lastCount) return EDigestCheck::kReplayed;
  found->second.lastCount = nc;
  return EDigestCheck::kValid;
}

// Moves every issue time back by the given amount, to simulate elapsed time without waiting.
void VDigestNonces::AgeForTest(std::chrono::seconds by) {
  std::lock_guard lock(fMutex);
  for (auto& entry : fNonces) entry.second.issued -= by;
}

VString CalcDigestResponse(const IAuthenticationInfos& credentials, const VString& password, const VString& method) {
  auto field = [&](const char16_t* name) { return credentials.GetDigestField(VString(std::u16string_view(name))); };
  VString response;
  // Here qop must be exactly "auth", with case counted. An empty result means no response could be
  // computed.
  if (credentials.GetAuthenticationMethod() != AUTH_DIGEST || !DigestAlgorithm(field(u"algorithm")) ||
      field(u"qop").ToUTF8() != "auth")
    return response;
  kelp::CalcDigestPasswordChallenge(credentials.GetUserName(), password, field(u"realm"), field(u"nonce"),
                                    field(u"uri"), method, field(u"qop"), field(u"nc"), field(u"cnonce"),
                                    field(u"algorithm"), response);
  return response;
}

bool IsDigestResponseRight(const IAuthenticationInfos& credentials, const VString& password, const VString& method) {
  std::string expected = CalcDigestResponse(credentials, password, method).ToUTF8();
  std::string given = credentials.GetDigestField(VString("response")).ToUTF8();
  // Upper-case hex in the client's response is folded to lower case so it can match the lowercase
  // expected value.
  for (char& c : given)
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
  // An empty expected value always fails. Lengths are compared first because the constant-time
  // comparison needs equal sizes.
  return !expected.empty() && expected.size() == given.size() &&
         kelp::EqualBytesInConstantTime(expected.data(), given.data(), expected.size());
}
