// The character set of page bytes found from their content: a byte-order mark, a meta element's
// "content-type" declaration or an XML declaration's encoding. Serves the included files of the tag
// processor, the pages the URL handler loads and the bodies the HTTP client receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

// The character set a byte-order mark at the start of bytes announces, else the one declared in them
// (_ExtractCharset). True when one was found.
bool GuessCharsetFromContent(const void* bytes, size_t length, kelp::sLONG& outCharSet);

// Decodes page bytes: with the set of their byte-order mark (the mark dropped), else the set they
// declare, else fallback; bytes that decode to nothing in that set are read as UTF-8.
void DecodePageBytes(const std::string& bytes, kelp::sLONG fallback, kelp::VString& outText);

// The character set declared in bytes: "<meta http-equiv" ... "content-type" ... "charset=" anywhere
// before any "<?xml" ... "encoding=" (ASCII letters without case). True when one was found; a
// declaration naming an unknown set counts as none.
bool _ExtractCharset(const void* bytes, size_t length, kelp::sLONG& outCharSet);

// The character set of a name read from bytes in UTF-8, its quotes removed and its spaces trimmed; 0
// when unknown.
kelp::sLONG _GetCharSetFromName(const char* bytes, size_t length);

// The 0-based position of pattern (ASCII) in bytes, ASCII letters compared without case; -1 when
// absent (or when the pattern is empty or longer than the bytes).
int64_t _FindSomethingInBytes(const char* bytes, size_t length, const char* pattern, size_t patternLength);

// The next token of an HTML text from position (advanced past it): tabs, U+0010, U+0013 and spaces are
// skipped; a line feed or carriage return is a token of its own; an ASCII letter or digit starts a
// token that runs over the following letters and digits, upper-cased; any other character is a token
// of one character. Empty at the end of the text.
void GetNextHTMLToken(const std::u16string& text, std::u16string& outToken, size_t& position);

// The BODY part of an HTML text: what lies between the BODY start tag and its end tag, the whole text
// when it has no BODY start tag, up to the end when it has no end tag. start and end are positions in
// text.
void GetHTMLBodyRange(const std::u16string& text, size_t& outStart, size_t& outEnd);
