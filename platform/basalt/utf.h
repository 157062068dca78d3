// UTF-8 <-> UTF-16 transcoding with strict validation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelp {

// Decodes UTF-8 into UTF-16, appending to out. Overlong forms, encoded surrogates, code points above
// U+10FFFF, stray continuation bytes and truncated sequences are each replaced by one U+FFFD.
// Returns true when the input was valid UTF-8.
bool AppendUTF8AsUTF16(std::string_view utf8, std::u16string& out);

// Encodes UTF-16 as UTF-8, appending to out. An unpaired surrogate becomes U+FFFD (EF BF BD).
// Returns true when the input was well-formed UTF-16.
bool AppendUTF16AsUTF8(std::u16string_view utf16, std::string& out);

// True when the bytes are valid UTF-8.
bool IsValidUTF8(std::string_view utf8);

}  // namespace kelp
