// Strict UTF-8 <-> UTF-16 transcoding (RFC 3629), shared by every text conversion of the layer.
#include "platform/basalt/utf.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelp {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Decodes one scalar value at utf8[i]; on success stores it in cp and the sequence length in len and
// returns true. On failure len is the number of bytes that form the maximal invalid prefix (at least 1),
// which is what a decoder skips before it resynchronises.
bool DecodeOne(std::string_view utf8, size_t i, char32_t& cp, size_t& len) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size();
  unsigned char b0 = s[i];
  if (b0 < 0x80) {
    cp = b0;
    len = 1;
    return true;
  }
  size_t need;
  char32_t min;
  unsigned char lo = 0x80, hi = 0xBF;  // valid range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; min = 0x80; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; min = 0x800; cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;        // overlong
    else if (b0 == 0xED) hi = 0x9F;   // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; min = 0x10000; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;        // overlong
    else if (b0 == 0xF4) hi = 0x8F;   // above U+10FFFF
  } else {
    len = 1;
    return false;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= n) {
      len = k;
      return false;
    }
    unsigned char b = s[i + k];
    unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) {
      len = k;
      return false;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  len = need + 1;
  return cp >= min;
}

}  // namespace

namespace {

// Writes the decoded scalar value (or U+FFFD when the bytes at s[i] are invalid) and answers the
// bytes taken.
inline size_t DecodeSlow(std::string_view utf8, size_t i, char16_t*& dst, bool& valid) {
  char32_t cp;
  size_t len;
  if (!DecodeOne(utf8, i, cp, len)) {
    *dst++ = kReplacement;
    valid = false;
  } else if (cp < 0x10000) {
    *dst++ = char16_t(cp);
  } else {
    cp -= 0x10000;
    *dst++ = char16_t(0xD800 + (cp >> 10));
    *dst++ = char16_t(0xDC00 + (cp & 0x3FF));
  }
  return len;
}

// Never more UTF-16 units than bytes: decode into room made once and trim at the end.
template <class Decode>
bool AppendDecoded(std::string_view utf8, std::u16string& out, Decode&& decode) {
  size_t start = out.size();
  out.resize(start + utf8.size());
  char16_t* dst = out.data() + start;
  bool valid = decode(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), dst);
  out.resize(size_t(dst - out.data()));
  return valid;
}

}  // namespace

bool AppendUTF8AsUTF16Scalar(std::string_view utf8, std::u16string& out) {
  return AppendDecoded(utf8, out, [utf8](const unsigned char* s, size_t n, char16_t*& dst) {
    bool valid = true;
    size_t i = 0;
    while (i < n) {
      if (s[i] < 0x80) {
        *dst++ = char16_t(s[i++]);
        continue;
      }
      i += DecodeSlow(utf8, i, dst, valid);
    }
    return valid;
  });
}

bool AppendUTF8AsUTF16(std::string_view utf8, std::u16string& out) {
  return AppendDecoded(utf8, out, [utf8](const unsigned char* s, size_t n, char16_t*& dst) {
    bool valid = true;
    size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
      // ASCII, sixteen bytes at a step: every step widens all sixteen (the room is there, as a unit
      // is never written ahead of its byte) and keeps those before the first byte that is not ASCII.
      // Not tried while the text goes on in another script: the step would keep nothing.
      const __m128i zero = _mm_setzero_si128();
      while (i + 16 <= n && s[i] < 0x80) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8), _mm_unpackhi_epi8(bytes, zero));
        unsigned mask = unsigned(_mm_movemask_epi8(bytes));
        if (mask == 0) {
          i += 16;
          dst += 16;
          continue;
        }
        unsigned ascii = unsigned(__builtin_ctz(mask));
        i += ascii;
        dst += ascii;
        break;
      }
      if (i >= n) break;
#endif
      unsigned char b0 = s[i];
      if (b0 < 0x80) {
        *dst++ = char16_t(b0);
        ++i;
        continue;
      }
      // The two- and three-byte forms of the usual scripts, checked whole; anything else (four-byte
      // forms, surrogates, overlong or broken sequences) goes through the one-at-a-time decoder.
      if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
        *dst++ = char16_t(((b0 & 0x1F) << 6) | (s[i + 1] & 0x3F));
        i += 2;
        continue;
      }
      if ((b0 & 0xF0) == 0xE0 && i + 2 < n && (s[i + 1] & 0xC0) == 0x80 && (s[i + 2] & 0xC0) == 0x80) {
        char16_t cp = char16_t(((b0 & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
        if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
          *dst++ = cp;
          i += 3;
          continue;
        }
      }
      i += DecodeSlow(utf8, i, dst, valid);
    }
    return valid;
  });
}

// The ASCII conversions below take sixteen characters at a step where the processor can, then
// eight; the rest goes one at a time.

// Widens ASCII bytes into UTF-16 units; false (dst partly written) at the first byte that is not
// ASCII.
bool WidenASCII(const char* src, size_t size, char16_t* dst) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= size; i += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    if (_mm_movemask_epi8(bytes) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_unpacklo_epi8(bytes, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 8), _mm_unpackhi_epi8(bytes, zero));
  }
  if (i + 8 <= size) {
    __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
    if (_mm_movemask_epi8(bytes) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_unpacklo_epi8(bytes, zero));
    i += 8;
  }
#endif
  for (; i < size; ++i) {
    auto byte = static_cast<unsigned char>(src[i]);
    if (byte >= 0x80) return false;
    dst[i] = char16_t(byte);
  }
  return true;
}

// Narrows UTF-16 units below 0x80 into bytes; false (dst partly written) at the first unit that is
// not ASCII.
bool NarrowASCII(const char16_t* src, size_t size, char* dst) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i high = _mm_set1_epi16(short(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= size; i += 16) {
    __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 8));
    __m128i outside = _mm_and_si128(_mm_or_si128(first, second), high);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(outside, zero)) != 0xFFFF) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(first, second));
  }
  if (i + 8 <= size) {
    __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, high), zero)) != 0xFFFF) return false;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(units, zero));
    i += 8;
  }
#endif
  for (; i < size; ++i) {
    if (src[i] >= 0x80) return false;
    dst[i] = char(src[i]);
  }
  return true;
}

bool AppendUTF16AsUTF8(std::u16string_view utf16, std::string& out) {
  // ASCII, the common case, is narrowed in one pass into room made once.
  size_t start = out.size();
  out.resize(start + utf16.size());
  if (NarrowASCII(utf16.data(), utf16.size(), out.data() + start)) return true;
  out.resize(start);
  bool valid = true;
  out.reserve(out.size() + utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
      valid = false;
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return valid;
}

bool IsValidUTF8(std::string_view utf8) {
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    size_t len;
    if (!DecodeOne(utf8, i, cp, len)) return false;
    i += len;
  }
  return true;
}

}  // namespace kelp
