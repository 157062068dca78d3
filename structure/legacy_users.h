// The older users-and-groups blocks: the 'PAQ7' resources 0 and 1 of older structures and the old
// users-and-groups (UG) handles, their byte swap between the stored (big-endian) order and this
// machine's, and the reading of their records into the current security data (security_items.h).
// The conversion itself is done by VSecurityManager's static conversion operations.
//
// A block is scrambled whole: byte i is combined by exclusive-or with byte 1 + (i modulo length) of
// kOldUsersBlockKey. Once unscrambled, its first 16-bit word tells the layout:
//
//   Marker layout (first word 0xA0A0):
//     0   2        marker
//     2   2        user record count U (signed)
//     4   2        group record count G (signed)
//     6   112 x U  user records (passrec)
//     ... G group records (IOgroupuser)
//   Oldest layout (first word above 0):
//     0   2        user record count U
//     2   2        group record count G
//     4   96 x U   user records (old55passrec)
//     ... G group records, swapped with the block but never read
//   First word 0: no users.
//
//   passrec (112 bytes; byte-swap description 38)     old55passrec (96 bytes; description 107)
//     0   4  -4444 marks a deleted record                0   4  -4444: deleted
//     4  32  name (length byte, at most 31 bytes)        4  32  name
//    36  16  password (length byte, at most 15 bytes;   36  16  password, as in passrec
//            each byte i of the characters combined     52  32  startup method
//            with byte 1 + (i modulo length) of          84   2  use count
//            kOldPasswordKey)                           86   6  last use date
//    52  32  startup method name                        92   4  default owner
//    84  16  not read
//   100   2  use count (signed)
//   102   6  last use date: day, month, year (all zero: none)
//   108   4  default owner (an old group number)
//
//   IOgroupuser (38 + 2 x n bytes; description 40 covers the part after the first word)
//     0   2  member count n (signed)
//     2  32  name (length byte, at most 31 bytes)
//    34   2  member count n again (must equal the first)
//    36   2  owner (an old group number)
//    38  2n  members (old numbers, signed 16-bit)
//
// Names are in the legacy 8-bit character set. Old group numbers count the positive side's groups
// from 1 and the negative side's from -1 (and, above the positive count n, n + k for the negative
// side's k-th group); VSecurityManager::_ConvertGroupIDFromIndex turns them into identifiers.
//
// The two keys are this program's constants of the format, not secrets: they only have to be the same
// wherever these blocks are read and written. Passwords read from a block are stored as salted
// hashes, never in clear.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vpassword_hash.h"

namespace kelp {
class VValueBag;
}
class CPseudoResContainer;

// The two scramble keys, each a length byte followed by its bytes.
extern const uint8_t kOldUsersBlockKey[];
extern const uint8_t kOldPasswordKey[];

// Sizes of the older layouts.
constexpr int16_t kOldUsersMarker = int16_t(0xA0A0);
constexpr int32_t kPassrecSize = 112;
constexpr int32_t kOld55PassrecSize = 96;
constexpr int32_t kIOgroupuserHeaderSize = 38;
// The first 32-bit value of a deleted user record.
constexpr int32_t kOldDeletedUser = -4444;
// The byte-swap descriptions of the records.
constexpr int32_t kPassrecSwapLayout = 38;
constexpr int32_t kIOgroupuserSwapLayout = 40;
constexpr int32_t kOld55PassrecSwapLayout = 107;
// From this size on, older structure converters stored blocks without scrambling them.
constexpr int64_t kOldUsersBigBlock = 32768;

// Combines size bytes with a length-prefixed key (byte i with key byte 1 + (i modulo length)); done
// twice it gives the bytes back. An empty key changes nothing.
void ScrambleOldBytes(void* data, int64_t size, const uint8_t* key);
// The whole block with kOldUsersBlockKey.
void ScrambleOldUsersBlock(void* data, int64_t size);

// Converts an older block of size bytes in place between the stored order and this machine's
// (toNative: from stored to native). The result is always scrambled, whether the block came scrambled
// or not. Blocks under 6 bytes are left alone. errSwap (core/binary/byte_swap.h) is set when the
// block is malformed (group records that do not line up, counts past the end, bytes left over) or the
// record layouts cannot be loaded; the swap stops there, and no byte outside the block is touched.
void SwapPAQ7_60(bool toNative, int32_t size, void* data);

// Converts an older UG handle of size bytes (stored order, scrambled; the bytes are copied, never
// changed) into the source bag of a negative side, passwords hashed at cost. False when the block
// cannot be copied or read, or is malformed (its counts and records do not fill it exactly).
bool ConvertOlderUGHandle(const void* data, size_t size, kelp::VRefPtr<kelp::VValueBag>& outBag,
                          kelp::sLONG cost = kelp::kDefaultUserHashCost);

