// Byte encodings through ICU converters by converter name, shared by VString and VTextConverters.
// Internal to basalt; no ICU type appears here.
#pragma once

#include <string>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

namespace kelp {

// Decodes bytes with the named converter into out (replaced). Undecodable bytes become U+FFFD and
// the answer is false; a converter ICU does not have, or a failure, leaves out empty and answers
// false. No bytes give an empty text and true.
bool DecodeWithConverter(const char* converterName, const void* bytes, VSize size, VString& out);
// Encodes text with the named converter, appended to out. Characters the encoding lacks become its
// substitute and the answer is false; an unknown converter appends nothing and answers false.
bool EncodeWithConverter(const char* converterName, const VString& text, std::string& out);

}  // namespace kelp
