// Conversions between Unicode text and byte texts in the application's script (the current Mac
// script of legacy records: short strings, text records, fixed-length strings).
#pragma once

#include <cstdint>

namespace kelp {
class VString;
}

// Script bytes to a string.
void MacStringToVString(const char* bytes, int64_t length, kelp::VString& out);
// A string to a length-prefixed byte string in a buffer of size bytes (the length byte included;
// size at most 256); the text is cut when it does not fit.
void VStringToMacPString(const kelp::VString& text, unsigned char* buffer, int32_t size);
// A string to a new handle of script bytes, cut to 32,000 bytes; an empty string gives a null handle.
// Returns 0 or the memory error.
int16_t VStringToQ7TextHandle(const kelp::VString& text, char*** handle);
