// Password hashes and legacy password digests: salted bcrypt hashes (the password-hash commands'
// form) and the stored hashes of users' passwords (yescrypt, older bcrypt ones still read), made and
// checked through the system's crypt library, the MD5 and Base64 primitives that older stored
// digests are read with, and the message digests (MD5, SHA-1, SHA-2) of byte blocks. Nothing here keeps, logs or reports a password.
#pragma once

#include <cstdint>
#include <string>

#include "platform/basalt/types.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VJSONObject;

// The bcrypt cost used when the caller gives none.
inline constexpr sLONG kDefaultHashCost = 10;
// The costs bcrypt accepts (the base-2 logarithm of its key-expansion rounds).
inline constexpr sLONG kMinHashCost = 4;
inline constexpr sLONG kMaxHashCost = 31;

// A salted bcrypt hash ("$2b$" scheme, a fresh random salt each call) of the password's UTF-8 bytes
// in outHash. Bcrypt reads 72 bytes at most: longer passwords are cut there, as every bcrypt does.
// A cost outside kMinHashCost..kMaxHashCost, a password holding a zero character or a failure of
// the library gives VE_INVALID_PARAMETER / VE_UNIMPLEMENTED and an empty outHash.
VError HashGenerate(const VString& password, sLONG cost, VString& outHash);
// The password-hash commands' form: options "algorithm" ("bcrypt" when missing; any other scheme is
// refused) and "cost" (a number; kDefaultHashCost when missing). False, empty outHash, on refusal.
bool HashGenerate(const VJSONObject& options, const VString& password, VString& outHash);
// Whether password matches a bcrypt hash ("$2a$", "$2b$" or "$2y$", any cost), compared in constant
// time. A malformed hash, a hash of another scheme or an empty hash answers false.
bool HashVerify(const VString& password, const VString& hash);
// Whether the text has the form of a bcrypt hash (scheme, two-digit cost, 53 characters of salt and
// hash); says nothing of the password.
bool IsPasswordHash(const VString& text);

// The work factor of users' stored passwords, in bcrypt's measure (each step doubles the work):
// what a setting asks and what a stored hash carries must lie within these bounds, so that no stored
// value can make one login take hours.
inline constexpr sLONG kMinUserHashCost = 8;
inline constexpr sLONG kMaxUserHashCost = 14;
inline constexpr sLONG kDefaultUserHashCost = 10;

// A salted yescrypt hash ("$y$", every byte of the password counts, however long) of the password's
// UTF-8 bytes; cost kDefaultUserHashCost is libxcrypt's default work, each step up or down doubles or
// halves it. A cost outside kMinUserHashCost..kMaxUserHashCost or a password holding a zero
// character gives VE_INVALID_PARAMETER, a failure of the library VE_UNIMPLEMENTED; outHash is then
// empty.
VError UserPasswordHash(const VString& password, sLONG cost, VString& outHash);

enum class EUserPasswordCheck {
  kRefused,           // the hash is sound, the password is not the one
  kAccepted,          // the password matches
  kAcceptedOutdated,  // it matches an older bcrypt hash (which reads 72 bytes only): hash it again
  kDamaged,           // no stored hash of a known form, or one asking more work than the bounds allow
};
// Checks a password against a user's stored hash: a yescrypt hash whose work lies within the bounds,
// or a bcrypt hash ("$2a$", "$2b$", "$2y$") of cost kMinHashCost to kMaxUserHashCost. Anything else is
// damaged and is never computed. Compared in constant time.
EUserPasswordCheck UserPasswordVerify(const VString& password, const VString& stored);
// Whether the text has one of the forms UserPasswordVerify computes; says nothing of the password.
bool IsUserPasswordHash(const VString& stored);

// Byte blocks compared in constant time (the time depends on the length only).
bool EqualBytesInConstantTime(const void* a, const void* b, VSize size);

// The MD5 value (RFC 1321) of size bytes.
void ComputeMD5(const void* data, VSize size, uint8_t outDigest[16]);
// Message digests of a block of bytes.
enum class EDigestAlgorithm { kMD5, kSHA1, kSHA256, kSHA512 };
// The digest of size bytes as lower-case hexadecimal text (what md5sum and the sha*sum tools print).
std::string ComputeDigestHex(EDigestAlgorithm algorithm, const void* data, VSize size);
// The standard Base64 text (RFC 4648 alphabet, with padding, no line breaks) of size bytes.
VString EncodeBase64(const void* data, VSize size);

}  // namespace kelp
