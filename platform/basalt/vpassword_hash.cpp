// Password hashes through libxcrypt (bcrypt and yescrypt) and the MD5 and Base64 primitives through OpenSSL.
#include "platform/basalt/vpassword_hash.h"

#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "platform/basalt/vjson_value.h"

namespace kelp {

namespace {

// The setting part of a bcrypt hash: "$2b$" + two-digit cost + "$" + 22 salt characters; the hash
// adds 31 characters.
constexpr size_t kBcryptLength = 60;

bool IsBcryptAlphabet(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
}

// The cost a bcrypt text asks for (-1 when the text has not bcrypt's form).
int BcryptCost(std::string_view text) {
  if (text.size() != kBcryptLength) return -1;
  if (text[0] != '$' || text[1] != '2' || (text[2] != 'a' && text[2] != 'b' && text[2] != 'y') || text[3] != '$')
    return -1;
  if (text[4] < '0' || text[4] > '3' || text[5] < '0' || text[5] > '9' || text[6] != '$') return -1;
  for (size_t i = 7; i < text.size(); ++i)
    if (!IsBcryptAlphabet(text[i])) return -1;
  return (text[4] - '0') * 10 + (text[5] - '0');
}

bool IsBcryptText(std::string_view text) {
  int cost = BcryptCost(text);
  return cost >= kMinHashCost && cost <= kMaxHashCost;
}

// The password as the bytes bcrypt reads; false when it holds a zero character (crypt would stop
// there and accept every password that shares the prefix).
bool PasswordBytes(const VString& password, std::string& out) {
  out = password.ToUTF8();
  return out.find('\0') == std::string::npos;
}

// libxcrypt's work area is large (tens of kilobytes): kept off the stack of fibers.
struct CryptArea {
  crypt_data data;
};

// yescrypt's work is named by libxcrypt's count (1 to 11, 5 its default); the user cost maps onto it
// so that the default cost gives the default work.
constexpr sLONG kYescryptCountOffset = kDefaultUserHashCost - 5;
constexpr size_t kYescryptHashLength = 43;

// The parameter fields ("j9T" for the default) of yescrypt settings of every cost within the bounds,
// as libxcrypt writes them: a stored hash must carry one of these, so its work is one of ours.
const std::array<std::string, kMaxUserHashCost - kMinUserHashCost + 1>& YescryptParameters() {
  static const auto fields = [] {
    std::array<std::string, kMaxUserHashCost - kMinUserHashCost + 1> out;
    const char random[16] = {};
    for (sLONG cost = kMinUserHashCost; cost <= kMaxUserHashCost; ++cost) {
      char setting[CRYPT_GENSALT_OUTPUT_SIZE];
      if (!crypt_gensalt_rn("$y$", static_cast<unsigned long>(cost - kYescryptCountOffset), random, sizeof random,
                            setting, sizeof setting))
        continue;
      std::string_view text(setting);
      size_t end = text.find('$', 3);
      if (end != std::string_view::npos) out[size_t(cost - kMinUserHashCost)] = std::string(text.substr(3, end - 3));
    }
    return out;
  }();
  return fields;
}

// "$y$" PARAMETERS "$" SALT "$" HASH, the parameters one of ours, salt and hash in crypt's alphabet.
bool IsBoundedYescryptText(std::string_view text) {
  if (text.substr(0, 3) != "$y$") return false;
  size_t parametersEnd = text.find('$', 3);
  if (parametersEnd == std::string_view::npos) return false;
  size_t saltEnd = text.find('$', parametersEnd + 1);
  if (saltEnd == std::string_view::npos || saltEnd == parametersEnd + 1) return false;
  std::string_view parameters = text.substr(3, parametersEnd - 3);
  bool known = false;
  for (const std::string& field : YescryptParameters()) known = known || (!field.empty() && parameters == field);
  if (!known || text.size() - saltEnd - 1 != kYescryptHashLength) return false;
  for (size_t i = parametersEnd + 1; i < text.size(); ++i)
    if (i != saltEnd && !IsBcryptAlphabet(text[i])) return false;
  return true;
}

// crypt over the password with a new random salt of the method prefix ("$2b$", "$y$") and count; the
// hash, or empty when the library refused. The password bytes and crypt's work area are wiped.
std::string CryptWithNewSalt(const char* prefix, unsigned long count, std::string& bytes) {
  std::string result;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random source makes the library draw the salt from the system's random generator.
  if (crypt_gensalt_rn(prefix, count, nullptr, 0, setting, sizeof setting)) {
    auto area = std::make_unique<CryptArea>();
    std::memset(&area->data, 0, sizeof area->data);
    const char* hashed = crypt_r(bytes.c_str(), setting, &area->data);
    result = hashed ? hashed : "";
    OPENSSL_cleanse(&area->data, sizeof area->data);
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return result;
}

// crypt over the password and a stored setting or hash; the result compared with stored in constant
// time.
bool CryptMatches(const std::string& bytes, const std::string& stored) {
  auto area = std::make_unique<CryptArea>();
  std::memset(&area->data, 0, sizeof area->data);
  const char* hashed = crypt_r(bytes.c_str(), stored.c_str(), &area->data);
  bool equal = hashed && std::strlen(hashed) == stored.size() &&
               EqualBytesInConstantTime(hashed, stored.data(), VSize(stored.size()));
  OPENSSL_cleanse(&area->data, sizeof area->data);
  return equal;
}

}  // namespace

bool EqualBytesInConstantTime(const void* a, const void* b, VSize size) {
  if (size == 0) return true;
  return CRYPTO_memcmp(a, b, size_t(size)) == 0;
}

bool IsPasswordHash(const VString& text) { return IsBcryptText(text.ToUTF8()); }

VError HashGenerate(const VString& password, sLONG cost, VString& outHash) {
  outHash = VString();
  std::string bytes;
  if (cost < kMinHashCost || cost > kMaxHashCost || !PasswordBytes(password, bytes))
    return _ThrowError(VE_INVALID_PARAMETER);
  std::string result = CryptWithNewSalt("$2b$", static_cast<unsigned long>(cost), bytes);
  if (!IsBcryptText(result)) return _ThrowError(VE_UNIMPLEMENTED);
  outHash = VString(std::string_view(result));
  return VE_OK;
}

bool HashGenerate(const VJSONObject& options, const VString& password, VString& outHash) {
  outHash = VString();
  VJSONValue algorithm = options.GetProperty("algorithm");
  if (!algorithm.IsUndefined()) {
    VString name;
    algorithm.GetString(name);
    if (!algorithm.IsString() || name.ToLowerCase() != VString("bcrypt")) return false;
  }
  sLONG cost = kDefaultHashCost;
  VJSONValue costValue = options.GetProperty("cost");
  if (costValue.IsNumber()) {
    Real number = costValue.GetNumber();
    if (!(number >= kMinHashCost && number <= kMaxHashCost)) return false;
    cost = sLONG(number);
  }
  return HashGenerate(password, cost, outHash) == VE_OK;
}

bool HashVerify(const VString& password, const VString& hash) {
  std::string stored = hash.ToUTF8();
  std::string bytes;
  if (!IsBcryptText(stored) || !PasswordBytes(password, bytes)) return false;
  bool equal = CryptMatches(bytes, stored);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return equal;
}

VError UserPasswordHash(const VString& password, sLONG cost, VString& outHash) {
  outHash = VString();
  std::string bytes;
  if (cost < kMinUserHashCost || cost > kMaxUserHashCost || !PasswordBytes(password, bytes))
    return _ThrowError(VE_INVALID_PARAMETER);
  std::string result = CryptWithNewSalt("$y$", static_cast<unsigned long>(cost - kYescryptCountOffset), bytes);
  if (!IsBoundedYescryptText(result)) return _ThrowError(VE_UNIMPLEMENTED);
  outHash = VString(std::string_view(result));
  return VE_OK;
}

bool IsUserPasswordHash(const VString& stored) {
  std::string text = stored.ToUTF8();
  int cost = BcryptCost(text);
  return IsBoundedYescryptText(text) || (cost >= kMinHashCost && cost <= kMaxUserHashCost);
}

EUserPasswordCheck UserPasswordVerify(const VString& password, const VString& stored) {
  std::string text = stored.ToUTF8();
  int cost = BcryptCost(text);
  bool bcrypt = cost >= kMinHashCost && cost <= kMaxUserHashCost;
  if (!bcrypt && !IsBoundedYescryptText(text)) return EUserPasswordCheck::kDamaged;
  std::string bytes;
  if (!PasswordBytes(password, bytes)) return EUserPasswordCheck::kRefused;
  bool equal = CryptMatches(bytes, text);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!equal) return EUserPasswordCheck::kRefused;
  return bcrypt ? EUserPasswordCheck::kAcceptedOutdated : EUserPasswordCheck::kAccepted;
}

void ComputeMD5(const void* data, VSize size, uint8_t outDigest[16]) {
  unsigned int length = 16;
  if (!EVP_Digest(data, size_t(size), outDigest, &length, EVP_md5(), nullptr)) std::memset(outDigest, 0, 16);
}

std::string ComputeDigestHex(EDigestAlgorithm algorithm, const void* data, VSize size) {
  const EVP_MD* kind = EVP_md5();
  switch (algorithm) {
    case EDigestAlgorithm::kMD5: kind = EVP_md5(); break;
    case EDigestAlgorithm::kSHA1: kind = EVP_sha1(); break;
    case EDigestAlgorithm::kSHA256: kind = EVP_sha256(); break;
    case EDigestAlgorithm::kSHA512: kind = EVP_sha512(); break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(data, size_t(size), digest, &length, kind, nullptr)) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 15]);
  }
  return text;
}

VString EncodeBase64(const void* data, VSize size) {
  if (size <= 0) return VString();
  std::string text(size_t(4 * ((size + 2) / 3)) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                static_cast<const unsigned char*>(data), int(size));
  text.resize(written > 0 ? size_t(written) : 0);
  return VString(std::string_view(text));
}

}  // namespace kelp
