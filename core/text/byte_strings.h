// Length-prefixed byte strings and the small text functions the older code shares with them: integer
// and hexadecimal texts, ASCII-only comparison and search in UTF-16 strings, Base64 on handles, the
// two checksums, the two-characters-per-byte document form and the free-run search in allocation
// bitmaps of the legacy resource file.
//
// A byte string is one length byte (0-255) followed by that many bytes in the application's script.
// Buffers hold 256 bytes unless a size is passed (the size always counts the length byte).
#pragma once

#include <cstdint>
#include <initializer_list>

#include "platform/basalt/types.h"

namespace kelp {
class VString;
}

// ------------------------------------------------------------------------------------------------
// Byte strings

// Removes count bytes of s from position (1 = the first byte), cut at the end of the string. A
// position outside 1..length or a count below 1 removes nothing. Returns the new length.
int16_t pstrdelete(unsigned char* s, int32_t position, int32_t count);
// Compares the bytes of the common length (unsigned); when they are equal, the difference of the
// lengths. Negative when a sorts first, 0 when equal, positive when a sorts after b.
int32_t pstrcmp(const unsigned char* a, const unsigned char* b);
// destination = a followed by b, never more than 255 bytes. destination may be a (b is appended, cut
// at 255 bytes) or b (a is put in front; when both do not fit, b stays whole and only the first
// 255 − length(b) bytes of a go in front); otherwise a then b cut at 255 bytes.
void pstrconcat(unsigned char* destination, const unsigned char* a, const unsigned char* b);
// The position (from 1) of the first occurrence of pattern in s; 0 when absent; 1 for an empty pattern.
int32_t pstrpos(const unsigned char* pattern, const unsigned char* s);
// destination (a byte string buffer of size bytes) = count bytes of source from position start (1 =
// the first byte), cut to what source has from there and to size − 1 bytes. A start outside
// 1..length or a count below 1 gives the empty string.
void p2cCopy(unsigned char* destination, int32_t size, const unsigned char* source, int32_t start, int32_t count);

// One item of p2cConcat: a byte string, or a single byte value 0-255. A value outside 0..255 (the
// list's closing −1) ends the list.
struct p2cItem {
  p2cItem(const unsigned char* string) : fString(string) {}  // NOLINT: items are written as they come
  p2cItem(int byte) : fByte(byte) {}                          // NOLINT
  const unsigned char* fString = nullptr;
  int fByte = -1;
};
// destination (a byte string buffer of size bytes) = the concatenation of the items up to the closing
// −1, cut to size − 1 bytes (and 255). destination may also be one of the items.
void p2cConcat(unsigned char* destination, int32_t size, std::initializer_list<p2cItem> items);

// A byte string into a C string in place (the bytes move down over the length byte), and back; the
// length of c2pStr is the C length modulo 256.
void p2cStr(unsigned char* s);
void c2pStr(char* s);
// Copies a C string into a byte string buffer of 256 bytes, cut at 255 bytes.
void c2pStrCopy(const char* c, unsigned char* s);

// ------------------------------------------------------------------------------------------------
// Integer and hexadecimal texts

// 2, 4 or 8 upper-case hexadecimal digits, most significant first, then a 0 byte (out holds 3, 5 or 9).
void CharToHex(uint8_t value, char* out);
void ShortToHex(uint16_t value, char* out);
void LongToHex(uint32_t value, char* out);

// The decimal byte string of a 32-bit integer (out holds 12 bytes at least).
void strint(int32_t value, unsigned char* out);
// strint of the low 32 bits of a 64-bit value.
void strlong8(const int64_t* value, unsigned char* out);
// The 32-bit integer of a byte string: its bytes read in the application's script, every ASCII digit
// anywhere accumulated (modulo 2^32), every other character skipped, each '-' toggling the sign. The
// empty string gives 0.
int32_t evalint(const unsigned char* text);
// evalint widened to 64 bits.
void evalllong(const unsigned char* text, int64_t* value);

// ------------------------------------------------------------------------------------------------
// ASCII-only comparison and search (only 'A'-'Z' fold to 'a'-'z'; every other unit compares as is)

// True when both have the same length, are not empty and are equal once folded.
bool EqualASCIIString(const kelp::VString& a, const kelp::VString& b);
bool EqualASCIIString(const kelp::VString& a, const char* b);
bool EqualASCIIString(const kelp::UniChar* a, const char* b);  // a is 0-terminated
// The position (from 1) of the first occurrence of pattern in text once folded; 0 when absent or when
// the pattern is longer than the text; 1 for an empty pattern. Linear time.
int32_t FindASCIIString(const kelp::VString& text, const kelp::VString& pattern);
int32_t FindASCIIString(const kelp::VString& text, const char* pattern);
int32_t FindASCIIString(const kelp::UniChar* text, const char* pattern);  // text is 0-terminated

// ------------------------------------------------------------------------------------------------
// Base64 on handles (the RFC 4648 alphabet with padding)

// A new handle with the Base64 text of the handle's bytes, without line breaks. A null or empty
// handle gives a new empty handle; null when memory runs out. The flag is not used. The source is
// left unchanged.
char** Base64Encode(char** handle, bool flag);
// A new handle with the bytes of the handle's Base64 text. Line breaks, spaces and tabs are skipped
// and the final padding may be left out; any other character outside the alphabet, or text after the
// padding, makes the result null. A null or empty handle gives a new empty handle; null when memory
// runs out.
char** Base64Decode(char** handle);

// ------------------------------------------------------------------------------------------------
// Checksums

// The exclusive or of the 16-bit words (machine order) of the first length bytes, the length taken
// modulo 65,536 with its lowest bit cleared; 0 for no word. Guards records of older data files.
uint16_t checksum(const void* bytes, int32_t length);
// From start, for each whole big-endian 32-bit word: value = rotate-left-1(value xor word); then for
// each remaining byte: value = rotate-left-1(value xor byte). Guards compressed blocks.
uint32_t ChecksumPacket(uint32_t start, const void* bytes, int32_t length);

// ------------------------------------------------------------------------------------------------
// Document text form: each byte as two characters '@'-'O' (0x40 + high 4 bits, 0x40 + low 4 bits)

// n bytes into 2n characters (no terminating 0).
void xtranstab(const uint8_t* bytes, int32_t n, char* out);
// 2n characters back into n bytes: (first × 16) + (second − 64), kept in 8 bits.
void xdetranstab(const char* text, int32_t n, uint8_t* out);

// ------------------------------------------------------------------------------------------------
// Free-run search in one 512-byte allocation bitmap page (4,096 units; a clear bit is a free unit;
// bit n is bit n mod 8 of byte n / 8)

constexpr int32_t kBitmapPageBytes = 512;

// Looks for a run of at least needed free units. *run on entry is the number of free units that ended
// the previous page (0 when none); a positive *run means the current run began on an earlier page.
// On return *run is the length of the run where the search stopped (at the first run of at least
// needed units) or of the run that ends the page, and the result is its first unit within the page,
// −1 when it began on an earlier page.
int32_t findplace_findbitrange(const uint8_t* page, int32_t* run, int32_t needed);
