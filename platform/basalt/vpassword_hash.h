// Password hashes and legacy password digests: salted bcrypt hashes made and checked through the
// system's crypt library, and the MD5 and Base64 primitives that older stored digests are read with.
// Nothing here keeps, logs or reports a password.
#pragma once

#include <cstdint>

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

// Byte blocks compared in constant time (the time depends on the length only).
bool EqualBytesInConstantTime(const void* a, const void* b, VSize size);

// The MD5 value (RFC 1321) of size bytes.
void ComputeMD5(const void* data, VSize size, uint8_t outDigest[16]);
// The standard Base64 text (RFC 4648 alphabet, with padding, no line breaks) of size bytes.
VString EncodeBase64(const void* data, VSize size);

}  // namespace kelp
