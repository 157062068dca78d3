// Names and texts inside token lines: UTF-8 in current lines, the application's script in lines of
// older versions. The conversions between the two, one name at a time or over a whole line.
//
// A name or text is a length-prefixed byte string (a length byte and at most 255 bytes). Every
// output below is cut where its buffer is full, never inside a character.
#pragma once

#include <cstdint>

namespace kelp {
class VString;
}
struct calcrec;

// Writes text as a UTF-8 byte string into out, a buffer of size bytes (the length byte included, at
// most 256 used): at most size - 1 bytes of text.
void VStringToTokenString(const kelp::VString& text, unsigned char* out, int32_t size);
// Replaces text with the string of a UTF-8 byte string (invalid sequences become U+FFFD).
void TokenStringToVString(const unsigned char* tokenString, kelp::VString& text);

// A token-string converter: converts the byte string in into out, a buffer of size bytes (at most
// 256 used); in and out must not overlap. True on success. When cut is given it receives the number
// of trailing characters of in that did not fit into out (0 when all of them did).
using TokenStringConverter = bool (*)(const unsigned char* in, unsigned char* out, int32_t size, int32_t* cut);

// From the application's script to UTF-8. Characters counted by cut are those of the script.
bool MacPStringToUTF8(const unsigned char* in, unsigned char* out, int32_t size, int32_t* cut);
// From UTF-8 to the application's script; characters without a form in the script become '?'.
// Characters counted by cut are Unicode characters.
bool MacPStringFromUTF8(const unsigned char* in, unsigned char* out, int32_t size, int32_t* cut);

// Converts in place every name and text of a line that holds a byte of 0x80 or more, with one of the
// two converters above: constant texts, variable, method, plug-in and constant names (not those held
// as 5-byte references), comments, unreadable characters and SQL code. Member names are never
// converted. A field that changes size moves the rest of the line and changes its length; a constant
// text whose converted form passes 255 bytes goes on in further text constants joined to it by
// operator 0 ("+"). A field that cannot be converted (the converter fails, the handle cannot grow or
// the line would pass its largest length) is left as it was, and the line stays consistent.
void ConvertTokenStrings(calcrec** line, TokenStringConverter converter);
// ConvertTokenStrings with MacPStringToUTF8: a line of an older version becomes a current one.
void ConvertAsciiFormulaToUnicode(calcrec** line);
// ConvertTokenStrings with MacPStringFromUTF8.
void ConvertUnicodeFormulaToAscii(calcrec** line);
