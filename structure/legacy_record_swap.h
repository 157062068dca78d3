// Byte swapping of the records that older versions stored, by their four-character resource type:
// the rules of current resources (the fallback of the containers' dispatcher), the rules of the older
// structure format, and the walkers of the record kinds whose layout no description expresses (older
// form pages, documentation records, picture lists, structure records).
//
// Every conversion works in place on length bytes and reads or writes nothing outside them. Counts,
// lengths and selectors are read in their native value (after their swap when toNative, before it
// otherwise). A record too short for its layout sets errSwap; the walkers stop there.
#pragma once

#include <cstdint>

// Whether a resource is an old form editor preference record: 24 bytes of a type beginning with 'f'.
bool IsV11FormEditorPrefResource(uint32_t type, int32_t length);

// The rules of current resources. False when the data are refused (a '#GRP' shorter than 8 bytes or
// not a multiple of 4) or no rule knows the type.
bool SwapResourceByType(bool toNative, uint32_t type, int32_t length, void* data);
// The rules of the older structure format; clears errSwap first. False when no rule knows the type.
bool SwapResource_60(bool toNative, uint32_t type, int32_t length, void* data);

// One page of an older form record; the position after the page, or -1 (errSwap set) when an object
// does not fit.
int32_t SwapPage(bool toNative, int32_t length, void* data);
// A documentation record; clears errSwap first. The position after the record, or -1 (errSwap set).
int32_t SwapDoc(bool toNative, int32_t length, void* data);
// A picture list: a 16-bit count n, and when the length is exactly 2 + 34 n, n entries of 34 bytes
// whose first 16-bit unit is converted.
void SwapPictList(bool toNative, int32_t length, void* data);

// The application's resource types, zero-terminated: the types registered with the platform's
// data-flipping service.
extern const uint32_t gl_AppResType[];
