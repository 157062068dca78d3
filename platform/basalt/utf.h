// UTF-8 <-> UTF-16 transcoding with strict validation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelp {

// Decodes UTF-8 into UTF-16, appending to out. Overlong forms, encoded surrogates, code points above
// U+10FFFF, stray continuation bytes and truncated sequences are each replaced by one U+FFFD.
// Returns true when the input was valid UTF-8.
// ASCII goes sixteen bytes at a step where the processor can.
bool AppendUTF8AsUTF16(std::string_view utf8, std::u16string& out);
// The same, one byte at a time: what the faster path is checked against.
bool AppendUTF8AsUTF16Scalar(std::string_view utf8, std::u16string& out);

// Encodes UTF-16 as UTF-8, appending to out. An unpaired surrogate becomes U+FFFD (EF BF BD).
// Returns true when the input was well-formed UTF-16.
bool AppendUTF16AsUTF8(std::u16string_view utf16, std::string& out);

// Widens ASCII bytes into UTF-16 units (sixteen at a step where the processor can); false, dst
// partly written, at the first byte that is not ASCII.
bool WidenASCII(const char* src, size_t size, char16_t* dst);
// Narrows UTF-16 units below 0x80 into bytes; false, dst partly written, at the first other unit.
bool NarrowASCII(const char16_t* src, size_t size, char* dst);

// True when the bytes are valid UTF-8.
bool IsValidUTF8(std::string_view utf8);

}  // namespace kelp
