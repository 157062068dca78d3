// Byte swapping of resources by type: the one table that knows, for each four-character resource
// type, which fields of its data are 16-, 32- or 64-bit numbers, and the flipper that the platform's
// resource readers call for every resource they read from a file of the other byte order.
//
// Every conversion here works in place on size bytes and never reads or writes outside them: a fixed
// layout or a count that reaches past the data is cut at its end. Counts stored in the data are always
// taken in this machine's order: read after swapping when the data arrive (fromForeign), before
// swapping when they leave.
#pragma once

#include <cstdint>
#include <vector>

// Swaps a resource of type in place (fromForeign: the data arrive in the other order; false: host
// data about to leave); clears errSwap first. A type the table does not list goes to the design
// resources' dispatcher (SwapResource). Answers 1.
int32_t myAppByteSwapByResType(bool fromForeign, uint32_t type, int16_t id, int32_t size, void* data);

// Bundle resources ('4BND', '4BNX'): a 16-bit count n, then n entries of 8 bytes (one 32-bit and two
// 16-bit values).
void SwapBundle(void* data, int32_t size, uint32_t type, bool fromForeign);
// Menu items ('MITM'): two length-prefixed strings, each padded to an even length; 8 bytes left as
// they are; 16-bit values at +8 and +10 after the second string; a 16-bit count c at +12; c 16-bit
// values from +14.
void SwapMITM(void* data, int32_t size, bool fromForeign);
// Menu bars ('MMBR'): a 16-bit value, a 16-bit count n, then n entries of a 16-bit value, a
// length-prefixed string padded to an even offset, a 16-bit count m and m 16-bit values.
void SwapMMBR(void* data, int32_t size, bool fromForeign);

// Structure records by type: the byte-swap description of the type (in the call's direction; 'CUST'
// always toward host order), or the 'SYNT' walker; false for any other type. Walks stay within size.
bool StructByteSwap(bool fromForeign, uint32_t type, int32_t size, void* data);
// An older form record ('FOQ7'): nothing for an IFF container ("FORM" in either order); otherwise byte 1
// takes byte 0, the 16-bit page count at 2 and the pages after it (SwapPage), stopping at errSwap.
// False only for a record shorter than 4 bytes.
bool SwapFormat(bool fromForeign, int32_t size, void* data);
bool SwapStyleSheets(bool fromForeign, int32_t size, void* data);

// Every type of the table (the types whose rules are here; the others go to SwapResource).
const std::vector<uint32_t>& GetApplicationResourceTypes();

// The flipper installed for those types: calls myAppByteSwapByResType(!currentlyNative, ...) and
// answers no error.
int16_t MyCoreEndianFlipProc(uint32_t domain, uint32_t type, int16_t id, void* data, int32_t size,
                             bool currentlyNative, void* refcon);
// Installs MyCoreEndianFlipProc for every type of gl_AppResType and of the table in the domains 'rsrc'
// and 'aevt', stopping at the first installation error, which it answers (0 when all went in).
int16_t MyCoreEndianFlipProcInit();
