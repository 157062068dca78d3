// The per-type byte-order flippers of legacy resource data: a program registers, for a data domain
// ('rsrc' for resources, 'aevt' for events) and a four-character type, the procedure that turns data
// of that type between the two byte orders; whoever reads such data from a file or the network calls
// FlipData for every block it hands on.
#pragma once

#include <cstdint>

namespace os {

using OSErr = int16_t;  // the same type as handles.h's

// The host registers its own flippers from the start: 'STR#' string lists (their 16-bit count) in the
// resource domain. A program may replace them like any other.
constexpr uint32_t kStringListType = 0x53545223;  // 'STR#'

// Data domains.
constexpr uint32_t kFlipDomainResources = 0x72737263;  // 'rsrc'
constexpr uint32_t kFlipDomainEvents = 0x61657674;     // 'aevt'

// The errors of the registry.
constexpr OSErr kFlipNoErr = 0;
constexpr OSErr kFlipParamErr = -50;  // null procedure

// A flipper: (domain, type, id, data, size, currentlyNative, refcon) -> error. currentlyNative is
// true when the data are in this machine's order and are about to leave it, false when they arrive in
// the other order. The procedure must touch no byte outside size.
using FlipProc = OSErr (*)(uint32_t domain, uint32_t type, int16_t id, void* data, int32_t size,
                           bool currentlyNative, void* refcon);

// Registers (or replaces) the flipper of (domain, type). kFlipParamErr for a null procedure.
OSErr InstallByteOrderFlipper(uint32_t domain, uint32_t type, FlipProc proc, void* refcon);
// Removes the flipper of (domain, type), if any.
void RemoveByteOrderFlipper(uint32_t domain, uint32_t type);
// Whether a flipper is registered for (domain, type).
bool HasByteOrderFlipper(uint32_t domain, uint32_t type);
// Calls the flipper of (domain, type) on the data; data of a type without one are left as they are
// (kFlipNoErr). Answers the flipper's error.
OSErr FlipData(uint32_t domain, uint32_t type, int16_t id, void* data, int32_t size, bool currentlyNative);

}  // namespace os
