// Byte strings, integer and hexadecimal texts, ASCII-only comparison and search, Base64 on handles,
// checksums, the document text form and the free-run search in allocation bitmaps.
#include "core/text/byte_strings.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "platform/basalt/vstring.h"

using kelp::UniChar;
using kelp::VString;

// ================================================================================================
// Byte strings

int16_t pstrdelete(unsigned char* s, int32_t position, int32_t count) {
  int32_t length = s[0];
  if (position < 1 || position > length || count < 1) return int16_t(length);
  // The count is cut to the bytes left from position, so the move below never reads past the
  // string. Example: "hello" with position 2 and count 10 gives count 4, a move of 0 bytes and the
  // string "h"; with count 2 it moves "lo" down and gives "hlo".
  count = std::min(count, length - position + 1);
  std::memmove(s + position, s + position + count, size_t(length - position - count + 1));
  s[0] = uint8_t(length - count);
  return s[0];
}

int32_t pstrcmp(const unsigned char* a, const unsigned char* b) {
  // Bytes compare as unsigned values over the shorter length only. Example: "ab" against "abc"
  // matches on both bytes and gives 2 − 3 = −1.
  int32_t common = std::min(a[0], b[0]);
  for (int32_t i = 1; i <= common; ++i) {
    if (a[i] != b[i]) return int32_t(a[i]) - int32_t(b[i]);
  }
  return int32_t(a[0]) - int32_t(b[0]);
}

void pstrconcat(unsigned char* destination, const unsigned char* a, const unsigned char* b) {
  int32_t lengthA = a[0];
  int32_t lengthB = b[0];
  // When destination is b but not a, b is moved right first, to make room, before a's bytes
  // overwrite its start. Example: a of 250 bytes and b of 10 gives front = 245 and a result of 255
  // bytes.
  if (destination == b && destination != a) {
    // b stays whole; as much of a as fits goes in front of it.
    int32_t front = std::min(lengthA, 255 - lengthB);
    std::memmove(destination + 1 + front, b + 1, size_t(lengthB));
    std::memmove(destination + 1, a + 1, size_t(front));
    destination[0] = uint8_t(front + lengthB);
    return;
  }
  // Built in a separate buffer, so a destination that is a or overlaps either source still reads
  // the original bytes.
  unsigned char joined[256];
  int32_t tail = std::min(lengthB, 255 - lengthA);
  std::memcpy(joined + 1, a + 1, size_t(lengthA));
  std::memcpy(joined + 1 + lengthA, b + 1, size_t(tail));
  joined[0] = uint8_t(lengthA + tail);
  std::memcpy(destination, joined, size_t(joined[0]) + 1);
}

int32_t pstrpos(const unsigned char* pattern, const unsigned char* s) {
  int32_t m = pattern[0];
  int32_t n = s[0];
  if (m == 0) return 1;
  // The bound keeps every compared window inside s. Example: "lo" in "hello" matches at i = 4,
  // where 4 + 2 − 1 = 5 ≤ 5.
  for (int32_t i = 1; i + m - 1 <= n; ++i) {
    if (std::memcmp(s + i, pattern + 1, size_t(m)) == 0) return i;
  }
  return 0;
}

void p2cCopy(unsigned char* destination, int32_t size, const unsigned char* source, int32_t start, int32_t count) {
  if (size < 1) return;
  int32_t length = source[0];
  int32_t n = 0;
  // n stays 0 unless start and count are valid. Example: source "hello", start 4, count 10, size 3
  // gives min(10, 2, 2, 255) = 2, so "lo". memmove allows destination and source to overlap.
  if (start >= 1 && start <= length && count > 0) n = std::min({count, length - start + 1, size - 1, 255});
  std::memmove(destination + 1, source + start, size_t(n));
  destination[0] = uint8_t(n);
}

void p2cConcat(unsigned char* destination, int32_t size, std::initializer_list<p2cItem> items) {
  if (size < 1) return;
  int32_t room = std::min(size - 1, 255);
  // Built apart: the destination may be one of the items.
  unsigned char joined[256];
  int32_t n = 0;
  for (const p2cItem& item : items) {
    if (item.fString) {
      // n never exceeds room, so take is never negative; a string that does not fit is cut, and
      // later items still get whatever room is left.
      int32_t take = std::min<int32_t>(item.fString[0], room - n);
      std::memcpy(joined + 1 + n, item.fString + 1, size_t(take));
      n += take;
    } else {
      if (item.fByte < 0 || item.fByte > 255) break;
      // A byte that finds no room is dropped without ending the list.
      if (n < room) joined[1 + n++] = uint8_t(item.fByte);
    }
  }
  joined[0] = uint8_t(n);
  std::memcpy(destination, joined, size_t(n) + 1);
}

void p2cStr(unsigned char* s) {
  // The buffer needs length + 1 bytes: the last byte moves to length − 1 and the 0 goes at length.
  int32_t length = s[0];
  std::memmove(s, s + 1, size_t(length));
  s[length] = 0;
}

void c2pStr(char* s) {
  size_t length = std::strlen(s);
  auto* bytes = reinterpret_cast<unsigned char*>(s);
  // The move overwrites the old terminating 0, so s needs strlen + 1 bytes and the result has no
  // terminator.
  std::memmove(bytes + 1, bytes, length);
  bytes[0] = uint8_t(length % 256);
}

void c2pStrCopy(const char* c, unsigned char* s) {
  // memmove lets c lie inside s.
  size_t length = std::min<size_t>(std::strlen(c), 255);
  std::memmove(s + 1, c, length);
  s[0] = uint8_t(length);
}

// ================================================================================================
// Integer and hexadecimal texts

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void ToHex(uint32_t value, int digits, char* out) {
  // Digits are filled from the right, lowest nibble first. Example: 0x3A with 2 digits gives "3A".
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = kHexDigits[value & 0xF];
    value >>= 4;
  }
  out[digits] = 0;
}

}  // namespace

void CharToHex(uint8_t value, char* out) { ToHex(value, 2, out); }
void ShortToHex(uint16_t value, char* out) { ToHex(value, 4, out); }
void LongToHex(uint32_t value, char* out) { ToHex(value, 8, out); }

void strint(int32_t value, unsigned char* out) {
  char digits[12];
  int n = 0;
  // Work on the magnitude as unsigned, so that the most negative value needs no special case.
  uint32_t magnitude = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
  // do-while so that 0 still yields the digit '0'. Digits are collected lowest first and copied
  // back reversed. Example: −45 collects '5', '4' and writes "-45" with length 3; ten digits and a
  // sign fit the 12-byte buffer.
  do {
    digits[n++] = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  int length = 0;
  if (value < 0) out[1 + length++] = '-';
  while (n > 0) out[1 + length++] = uint8_t(digits[--n]);
  out[0] = uint8_t(length);
}

// Only the low 32 bits count, read as signed. Example: 2^32 + 5 gives "5"; 0xFFFFFFFF gives "-1".
void strlong8(const int64_t* value, unsigned char* out) { strint(int32_t(uint32_t(uint64_t(*value))), out); }

int32_t evalint(const unsigned char* text) {
  if (text[0] == 0) return 0;
  VString s;
  MacStringToVString(reinterpret_cast<const char*>(text + 1), text[0], s);
  uint32_t value = 0;
  bool negative = false;
  for (UniChar c : s.View()) {
    // Unsigned arithmetic wraps modulo 2^32. Example: "1-2" gives −12, and "-1-2" toggles twice
    // and gives 12.
    if (c >= u'0' && c <= u'9') value = value * 10 + uint32_t(c - u'0');
    else if (c == u'-') negative = !negative;
  }
  return int32_t(negative ? 0u - value : value);
}

void evalllong(const unsigned char* text, int64_t* value) { *value = evalint(text); }

// ================================================================================================
// ASCII-only comparison and search

namespace {

uint32_t Fold(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// A run of UTF-16 units or of bytes, read as unsigned codes.
struct Units {
  const UniChar* fWide = nullptr;
  const unsigned char* fBytes = nullptr;
  size_t fLength = 0;

  // Exactly one of fWide and fBytes is used; a null pointer gives length 0.
  static Units Of(const VString& s) { return {s.GetCPointer(), nullptr, size_t(s.GetLength())}; }
  static Units Of(const UniChar* s) {
    size_t n = 0;
    if (s)
      while (s[n]) ++n;
    return {s, nullptr, n};
  }
  static Units Of(const char* s) {
    return {nullptr, reinterpret_cast<const unsigned char*>(s), s ? std::strlen(s) : 0};
  }
  uint32_t operator[](size_t i) const { return Fold(fWide ? uint32_t(fWide[i]) : uint32_t(fBytes[i])); }
};

bool EqualUnits(const Units& a, const Units& b) {
  // Two empty strings compare unequal.
  if (a.fLength != b.fLength || a.fLength == 0) return false;
  for (size_t i = 0; i < a.fLength; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Knuth-Morris-Pratt over the folded units.
int32_t FindUnits(const Units& text, const Units& pattern) {
  size_t m = pattern.fLength;
  size_t n = text.fLength;
  if (m == 0) return 1;
  // A text longer than INT32_MAX units gives 0, so a found position always fits in int32_t. A
  // failed allocation also gives 0.
  if (m > n || n > size_t(INT32_MAX)) return 0;
  std::vector<size_t> prefix;
  try {
    prefix.resize(m);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  prefix[0] = 0;
  // prefix[i] is the length of the longest proper prefix of pattern[0..i] that is also its suffix.
  // Example: "abab" gives 0, 0, 1, 2.
  for (size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = prefix[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    prefix[i] = k;
  }
  for (size_t i = 0, k = 0; i < n; ++i) {
    while (k > 0 && text[i] != pattern[k]) k = prefix[k - 1];
    if (text[i] == pattern[k]) ++k;
    // i is the 0-based index of the last matched unit, so i + 2 − m is the 1-based start. Example:
    // "abab" in "xabab" ends at i = 4, giving 4 + 2 − 4 = 2.
    if (k == m) return int32_t(i + 2 - m);
  }
  return 0;
}

}  // namespace

bool EqualASCIIString(const VString& a, const VString& b) { return EqualUnits(Units::Of(a), Units::Of(b)); }
bool EqualASCIIString(const VString& a, const char* b) { return EqualUnits(Units::Of(a), Units::Of(b)); }
bool EqualASCIIString(const UniChar* a, const char* b) { return EqualUnits(Units::Of(a), Units::Of(b)); }

int32_t FindASCIIString(const VString& text, const VString& pattern) {
  return FindUnits(Units::Of(text), Units::Of(pattern));
}
int32_t FindASCIIString(const VString& text, const char* pattern) {
  return FindUnits(Units::Of(text), Units::Of(pattern));
}
int32_t FindASCIIString(const UniChar* text, const char* pattern) {
  return FindUnits(Units::Of(text), Units::Of(pattern));
}

// ================================================================================================
// Base64

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character; −1 for padding, −2 for skipped white space, −3 otherwise.
int Base64Value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return -1;
  if (c == '\r' || c == '\n' || c == ' ' || c == '\t') return -2;
  return -3;
}

}  // namespace

char** Base64Encode(char** handle, bool /*flag*/) {
  int64_t size = gethsize(handle);
  if (size == 0) return nouvhandle(0);
  int64_t groups = (size + 2) / 3;
  // Rejects sizes whose output of groups × 4 characters would pass the handle limit. Example: 4
  // bytes make 2 groups, 8 characters.
  if (groups > (os::kMaxHandleSize - 1) / 4) {
    erreure = os::memFullErr;
    return nullptr;
  }
  char** out = nouvhandle(groups * 4);
  if (!out) return nullptr;
  const auto* in = reinterpret_cast<const uint8_t*>(*handle);
  char* o = *out;
  for (int64_t i = 0; i < size; i += 3) {
    uint32_t b0 = in[i];
    uint32_t b1 = i + 1 < size ? in[i + 1] : 0;
    uint32_t b2 = i + 2 < size ? in[i + 2] : 0;
    uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    *o++ = kBase64Alphabet[(v >> 18) & 63];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = i + 1 < size ? kBase64Alphabet[(v >> 6) & 63] : '=';
    *o++ = i + 2 < size ? kBase64Alphabet[v & 63] : '=';
  }
  return out;
}

char** Base64Decode(char** handle) {
  int64_t size = gethsize(handle);
  if (size == 0) return nouvhandle(0);
  // Three bytes at most for every four characters.
  char** out = nouvhandle((size / 4 + 1) * 3);
  if (!out) return nullptr;
  const auto* in = reinterpret_cast<const uint8_t*>(*handle);
  auto* o = reinterpret_cast<uint8_t*>(*out);
  uint32_t bits = 0;
  int pending = 0;   // characters of the current group of four read so far
  int padding = 0;   // '=' read; only white space and more padding may follow
  int64_t written = 0;
  for (int64_t i = 0; i < size; ++i) {
    int v = Base64Value(in[i]);
    if (v == -2) continue;
    // A character outside the alphabet, or any alphabet character after padding, discards the
    // output.
    if (v == -3 || (padding > 0 && v >= 0)) {
      effhandle(out);
      return nullptr;
    }
    if (v == -1) {
      // Padding completes a group of which at least two characters were read.
      if (pending + padding < 2 || pending + padding >= 4) {
        effhandle(out);
        return nullptr;
      }
      ++padding;
      continue;
    }
    bits = (bits << 6) | uint32_t(v);
    if (++pending == 4) {
      o[written++] = uint8_t(bits >> 16);
      o[written++] = uint8_t(bits >> 8);
      o[written++] = uint8_t(bits);
      bits = 0;
      pending = 0;
    }
  }
  // A last group of two or three characters, padded or not; a single one carries no whole byte.
  if (pending == 1) {
    effhandle(out);
    return nullptr;
  }
  // Padding must fill the group to four: "QU=" has 2 + 1 = 3 and is refused.
  if (padding > 0 && pending + padding != 4) {
    effhandle(out);
    return nullptr;
  }
  if (pending == 2) {
    // Two characters carry 12 bits; the top 8 are one byte. Example: "QQ" gives 16 × 64 + 16 =
    // 1040, and 1040 >> 4 = 65, 'A'. Three characters carry 18 bits, and the shifts take the top
    // 16 as two bytes.
    o[written++] = uint8_t(bits >> 4);
  } else if (pending == 3) {
    o[written++] = uint8_t(bits >> 10);
    o[written++] = uint8_t(bits >> 2);
  }
  sethsize(out, written);  // shrinking never fails
  return out;
}

// ================================================================================================
// Checksums

uint16_t checksum(const void* bytes, int32_t length) {
  // Example: length 70001 becomes 4465, then 4464 bytes, that is 2232 words.
  int32_t n = (length & 0xFFFF) & ~1;
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint16_t sum = 0;
  for (int32_t i = 0; i < n; i += 2) {
    uint16_t word;
    // memcpy reads each word whatever the alignment of bytes.
    std::memcpy(&word, p + i, 2);
    sum ^= word;
  }
  return sum;
}

uint32_t ChecksumPacket(uint32_t start, const void* bytes, int32_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint32_t value = start;
  // Example: start 0 and the bytes 0, 0, 0, 1 give 1, then 2 after the rotation. Trailing bytes
  // are each a separate step.
  auto step = [&value](uint32_t x) {
    value ^= x;
    value = (value << 1) | (value >> 31);
  };
  int32_t i = 0;
  for (; i + 4 <= length; i += 4)
    step((uint32_t(p[i]) << 24) | (uint32_t(p[i + 1]) << 16) | (uint32_t(p[i + 2]) << 8) | p[i + 3]);
  for (; i < length; ++i) step(p[i]);
  return value;
}

// ================================================================================================
// Document text form

void xtranstab(const uint8_t* bytes, int32_t n, char* out) {
  for (int32_t i = 0; i < n; ++i) {
    // Example: 0x3A becomes '@' + 3 = 'C' and '@' + 10 = 'J'. out needs 2n bytes.
    out[2 * i] = char(0x40 + (bytes[i] >> 4));
    out[2 * i + 1] = char(0x40 + (bytes[i] & 0x0F));
  }
}

void xdetranstab(const char* text, int32_t n, uint8_t* out) {
  for (int32_t i = 0; i < n; ++i)
    out[i] = uint8_t(uint8_t(text[2 * i]) * 16 + (uint8_t(text[2 * i + 1]) - 64));
}

// ================================================================================================
// Free-run search

int32_t findplace_findbitrange(const uint8_t* page, int32_t* run, int32_t needed) {
  int32_t length = std::max(*run, 0);
  // −1 marks a run carried over from the previous page; while no set bit has been seen, start
  // keeps that value.
  int32_t start = length > 0 ? -1 : 0;
  // A set unit at bit position `at` ends the current run: true when that run is long enough.
  auto endRun = [&](int32_t next) {
    if (length >= needed) return true;
    length = 0;
    start = next;
    return false;
  };
  for (int32_t w = 0; w < kBitmapPageBytes / 4; ++w) {
    const uint8_t* word = page + 4 * w;
    uint32_t value;
    // The word is only compared with all zeros and all ones, which read the same in either byte
    // order.
    std::memcpy(&value, word, 4);
    if (value == 0) {
      // The check runs once per whole word, so the returned run may exceed needed by up to 31
      // units.
      length += 32;
      if (length >= needed) break;
      continue;
    }
    if (value == 0xFFFFFFFFu) {
      // The run ends here too: one that is already long enough is kept, not forgotten.
      if (endRun((w + 1) * 32)) break;
      continue;
    }
    bool stop = false;
    // Inside a mixed word, free units only grow length; a run long enough is reported when a set
    // bit ends it, or at the end of the page. Bits are read low to high. Example: byte 0x05 at
    // unit 8 sets start to 9, then counts unit 9 as free, then sets start to 11.
    for (int32_t b = 0; b < 4 && !stop; ++b) {
      int32_t at = (4 * w + b) * 8;
      uint8_t byte = word[b];
      if (byte == 0) {
        length += 8;
      } else if (byte == 0xFF) {
        stop = endRun(at + 8);
      } else {
        for (int32_t bit = 0; bit < 8 && !stop; ++bit) {
          if ((byte >> bit) & 1) stop = endRun(at + bit + 1);
          else ++length;
        }
      }
    }
    if (stop) break;
  }
  *run = length;
  return start;
}
