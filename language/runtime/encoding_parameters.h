// Text encodings as the language names them: character sets by IANA MIB number, by the program's own
// code or by name; the byte-order mark that decides a Unicode set; end-of-line modes by number.
#pragma once

#include <cstdint>

#include "language/runtime/runtime_link.h"
#include "platform/basalt/types.h"
#include "platform/vistra/vscrap.h"

// The character set of parameter n. A number is first an IANA MIB number (106 is UTF-8), else the
// program's own code of a set; a number that is neither is answered as it is (callers check it with
// VTextConverters::IsKnownCharSet). Any other parameter is a name or alias, letter case ignored
// (VTC_UNKNOWN for an unknown name; a parameter that is no text raises error 8).
kelp::sLONG GetCharsetParameter(runtimeq7Link* link, int32_t n);
// When *charSet is a Unicode set (UTF-8, UTF-16 or UTF-32 in either byte order) and bytes begin with
// a byte-order mark, *charSet becomes the set the mark announces and the mark's size is answered;
// otherwise 0.
kelp::VSize GetBOMSizeIfUnicodeAndAdjustCharSet(kelp::sLONG* charSet, const void* bytes, kelp::VSize size);
// The end-of-line mode of longint parameter n: the language's 1 (the system's line end) and 3 give
// eCRM_NATIVE, 2 eCRM_CRLF, 4 eCRM_LF; any other value eCRM_NONE (line ends left as they are).
kelp::ECarriageReturnMode GetCarriageReturnModeParameter(runtimeq7Link* link, int32_t n);
