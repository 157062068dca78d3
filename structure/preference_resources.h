// Preference values kept as typed, numbered resources: small integers and texts that older parts of
// the program store in a resource container (the application's current one, or a given one) and read
// back with a default.
//
// Integers are stored as 4 bytes in machine order, texts as a length byte followed by the bytes.
#pragma once

#include <cstdint>

class CPseudoResContainer;

// Results of the preference functions.
constexpr int16_t kPrefNoContainer = -1;  // no container (writing: or the client lost its server)
constexpr int16_t kPrefNotFound = -2;     // no resource of that type and number
constexpr int16_t kPrefTooShort = -3;     // the resource holds fewer bytes than asked

// Copies exactly length bytes of the resource (type, number) of container into buffer: 0,
// kPrefNoContainer, kPrefNotFound, or kPrefTooShort (nothing copied). A found resource is marked
// purgeable afterwards.
int16_t GetPrefData(CPseudoResContainer* container, uint32_t type, int32_t number, void* buffer, int32_t length);
// Stores length bytes of data as the resource (type, number) of container, in place of one of the same
// type and number: 0, kPrefNoContainer, the memory error when no handle can be had, or the container's
// error when it refuses the resource (a read-only one); nothing is stored then.
int16_t SetPrefData(CPseudoResContainer* container, uint32_t type, int32_t number, const void* data, int32_t length);

// The same on the current container of the application's resource manager. Writing also answers
// kPrefNoContainer, storing nothing, when the application database is a client whose server
// connection has failed.
int16_t GetPrefData(uint32_t type, int32_t number, void* buffer, int32_t length);
int16_t SetPrefData(uint32_t type, int32_t number, const void* data, int32_t length);

// The stored 4-byte integer, or defaultValue when it cannot be read (missing, shorter than 4 bytes).
int32_t GetPrefLong(uint32_t type, int32_t number, int32_t defaultValue);
int16_t SetPrefLong(uint32_t type, int32_t number, int32_t value);
// A length-prefixed text of up to 255 bytes into buffer (256 bytes): the length byte L is read, then
// L + 1 bytes. On failure buffer holds the empty text and the error is answered.
int16_t GetPrefPString(uint32_t type, int32_t number, unsigned char* buffer);
