// VTextConverters on ICU's converters, with a table of the sets the program knows by code, MIB
// number and name.
#include "platform/basalt/vtext_converters.h"

#include "platform/basalt/icu_text_codec.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <cstring>
#include <memory>
#include <strings.h>

namespace kelp {

namespace {

// One row of kCharSets; every lookup scans the rows in order, so the first row that matches a
// code, a MIB number or a name wins.
struct CharSetEntry {
  sLONG fCode;           // the program's code
  sLONG fMIB;            // IANA MIB enumeration number
  const char* fName;     // IANA name, also ICU's converter name
  const char* fAliases;  // further names, separated by '|'; may be empty
};

// The MIB numbers of "UTF-16" and "UTF-32" without a byte order name the big-endian sets, whose
// readers also follow a byte-order mark.
constexpr CharSetEntry kCharSets[] = {
    {VTC_UTF_16_BIGENDIAN, 1013, "UTF-16BE", "UTF-16|UTF16|UTF16BE|UCS-2"},
    {VTC_UTF_16_SMALLENDIAN, 1014, "UTF-16LE", "UTF16LE"},
    {VTC_UTF_32_BIGENDIAN, 1018, "UTF-32BE", "UTF-32|UTF32|UTF32BE|UCS-4"},
    {VTC_UTF_32_SMALLENDIAN, 1019, "UTF-32LE", "UTF32LE"},
    {VTC_UTF_8, 106, "UTF-8", "UTF8"},
    {VTC_US_ASCII, 3, "US-ASCII", "ASCII|ANSI_X3.4-1968|us"},
    {VTC_ISO_8859_1, 4, "ISO-8859-1", "latin1|l1|ISO_8859-1|ISO8859-1"},
    {22, 5, "ISO-8859-2", "latin2|l2|ISO_8859-2|ISO8859-2"},
    {23, 6, "ISO-8859-3", "latin3|ISO_8859-3"},
    {24, 7, "ISO-8859-4", "latin4|ISO_8859-4"},
    {25, 8, "ISO-8859-5", "cyrillic|ISO_8859-5"},
    {26, 9, "ISO-8859-6", "arabic|ISO_8859-6"},
    {27, 10, "ISO-8859-7", "greek|ISO_8859-7"},
    {28, 11, "ISO-8859-8", "hebrew|ISO_8859-8"},
    {29, 12, "ISO-8859-9", "latin5|ISO_8859-9"},
    {30, 111, "ISO-8859-15", "latin-9|latin9|ISO_8859-15"},
    {31, 2250, "windows-1250", "cp1250"},
    {32, 2251, "windows-1251", "cp1251"},
    {VTC_WIN_CP1252, 2252, "windows-1252", "cp1252"},
    {34, 2253, "windows-1253", "cp1253"},
    {35, 2254, "windows-1254", "cp1254"},
    {36, 2255, "windows-1255", "cp1255"},
    {37, 2256, "windows-1256", "cp1256"},
    {38, 2257, "windows-1257", "cp1257"},
    {39, 2258, "windows-1258", "cp1258"},
    {VTC_MAC_ROMAN, 2027, "macintosh", "mac|MacRoman|x-mac-roman"},
    {VTC_SHIFT_JIS, 17, "Shift_JIS", "SJIS|MS_Kanji|csShiftJIS"},
    {42, 18, "EUC-JP", "EUCJP"},
    {43, 39, "ISO-2022-JP", "csISO2022JP"},
    {44, 38, "EUC-KR", "EUCKR"},
    {45, 2025, "GB2312", "EUC-CN"},
    {46, 113, "GBK", "CP936"},
    {47, 114, "GB18030", ""},
    {48, 2026, "Big5", "csBig5"},
    {49, 2084, "KOI8-R", "csKOI8R"},
    {50, 1012, "UTF-7", ""},
    {51, 2011, "IBM437", "cp437|437|csPC8CodePage437"},
};

// A linear scan that gives null for a code the table lacks; callers turn that into 0, an empty
// name or false.
const CharSetEntry* EntryForCode(sLONG code) {
  for (const auto& e : kCharSets)
    if (e.fCode == code) return &e;
  return nullptr;
}

// Case-blind match against the name, then each alias as a whole; "latin" has 5 letters and
// "latin1" has 6, so the length check rejects it before strncasecmp compares prefixes.
bool NameIn(const std::string& name, const CharSetEntry& e) {
  if (strcasecmp(name.c_str(), e.fName) == 0) return true;
  const char* p = e.fAliases;
  // An empty alias string ends the loop at once.
  while (*p) {
    const char* end = std::strchr(p, '|');
    size_t len = end ? size_t(end - p) : std::strlen(p);
    if (len == name.size() && strncasecmp(name.c_str(), p, len) == 0) return true;
    // The last alias has no '|' after it.
    if (!end) break;
    p = end + 1;
  }
  return false;
}

}  // namespace

sLONG VTextConverters::GetCharSetFromMIBEnum(sLONG mib) {
  // Two MIB numbers outside the table map to the big-endian UTF-16 and UTF-32 codes; any other
  // number gives the code of the first row with it, or VTC_UNKNOWN.
  if (mib == 1015) return VTC_UTF_16_BIGENDIAN;
  if (mib == 1017) return VTC_UTF_32_BIGENDIAN;
  for (const auto& e : kCharSets)
    if (e.fMIB == mib) return e.fCode;
  return VTC_UNKNOWN;
}

sLONG VTextConverters::GetMIBEnumFromCharSet(sLONG charSet) {
  const CharSetEntry* e = EntryForCode(charSet);
  // 0 for a code the table lacks.
  return e ? e->fMIB : 0;
}

sLONG VTextConverters::GetCharSetFromName(const VString& name) {
  std::string utf8 = name.ToUTF8();
  // An empty or non-ASCII name is unknown without any lookup.
  if (utf8.empty() || !name.IsASCII()) return VTC_UNKNOWN;
  for (const auto& e : kCharSets)
    if (NameIn(utf8, e)) return e.fCode;
  // Any other alias ICU knows for one of the sets (e.g. "csISOLatin1", "iso-ir-100"): the same
  // converter of ICU.
  UErrorCode status = U_ZERO_ERROR;
  // Index 0 gives ICU's standard name for the converter the alias belongs to; failure or null
  // means ICU does not know the name.
  const char* internal = ucnv_getAlias(utf8.c_str(), 0, &status);
  if (U_FAILURE(status) || !internal) return VTC_UNKNOWN;
  // A table row matches when ICU's standard name for its own name is the same.
  for (const auto& e : kCharSets) {
    UErrorCode s2 = U_ZERO_ERROR;
    const char* own = ucnv_getAlias(e.fName, 0, &s2);
    if (U_SUCCESS(s2) && own && std::strcmp(own, internal) == 0) return e.fCode;
  }
  return VTC_UNKNOWN;
}

VString VTextConverters::GetNameFromCharSet(sLONG charSet) {
  const CharSetEntry* e = EntryForCode(charSet);
  // An empty string for a code the table lacks.
  return e ? VString(e->fName) : VString();
}

bool VTextConverters::IsKnownCharSet(sLONG charSet) { return EntryForCode(charSet) != nullptr; }

bool VTextConverters::IsUnicodeCharSet(sLONG charSet) {
  // Every code from VTC_UTF_16_BIGENDIAN through VTC_UTF_32_SMALLENDIAN counts as Unicode, plus
  // UTF-8.
  return (charSet >= VTC_UTF_16_BIGENDIAN && charSet <= VTC_UTF_32_SMALLENDIAN) || charSet == VTC_UTF_8;
}

bool VTextConverters::ParseBOM(const void* bytes, VSize size, VSize& outBOMSize, sLONG& outCharSet) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  struct Mark {
    unsigned char bytes[4];
    VSize size;
    sLONG charSet;
  };
  // UTF-32LE's FF FE 00 00 comes before UTF-16LE's FF FE, so a UTF-32LE mark is not read as
  // UTF-16LE. Two bytes FF FE alone fail the size check of the 4-byte marks and give UTF-16LE.
  static constexpr Mark kMarks[] = {
      {{0xEF, 0xBB, 0xBF, 0}, 3, VTC_UTF_8},
      {{0x00, 0x00, 0xFE, 0xFF}, 4, VTC_UTF_32_BIGENDIAN},
      {{0xFF, 0xFE, 0x00, 0x00}, 4, VTC_UTF_32_SMALLENDIAN},
      {{0xFE, 0xFF, 0, 0}, 2, VTC_UTF_16_BIGENDIAN},
      {{0xFF, 0xFE, 0, 0}, 2, VTC_UTF_16_SMALLENDIAN},
  };
  for (const auto& m : kMarks) {
    if (size >= m.size && std::memcmp(b, m.bytes, m.size) == 0) {
      outBOMSize = m.size;
      outCharSet = m.charSet;
      return true;
    }
  }
  // On no match outCharSet is left as it was.
  outBOMSize = 0;
  return false;
}

bool VTextConverters::ConvertToVString(sLONG charSet, const void* bytes, VSize size, VString& out) {
  const CharSetEntry* e = EntryForCode(charSet);
  // An unknown code clears out and fails; a known one is decoded with ICU's converter under the
  // table name.
  if (!e) {
    out.Clear();
    return false;
  }
  return DecodeWithConverter(e->fName, bytes, size, out);
}

bool VTextConverters::ConvertFromVString(sLONG charSet, const VString& text, std::string& out) {
  const CharSetEntry* e = EntryForCode(charSet);
  // An unknown code fails with out left as it was.
  return e && EncodeWithConverter(e->fName, text, out);
}

// ---------------------------------------------------------------------------------------------
// The ICU side, shared with VString's own encodings.

namespace {

struct ConverterDeleter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterDeleter>;

ConverterPtr OpenConverter(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr c(ucnv_open(name, &status));
  // A converter ICU opened with only a warning still counts as open; any failure gives null.
  return U_SUCCESS(status) ? std::move(c) : nullptr;
}

}  // namespace

// Returns true only for an exact decoding. It returns false on an unknown converter, on input over
// the size cap, or when substitution was needed, and in that last case out still holds the
// substituted text.
bool DecodeWithConverter(const char* converterName, const void* bytes, VSize size, VString& out) {
  out.Clear();
  if (size == 0) return true;
  ConverterPtr conv = OpenConverter(converterName);
  // ICU takes lengths as int32_t and the output buffer holds twice the input's size, hence the cap
  // at INT32_MAX / 2 bytes.
  if (!conv || size > VSize(INT32_MAX) / 2) return false;
  bool exact = true;
  // The first pass stops at the first undecodable byte; the second substitutes U+FFFD.
  for (int pass = 0; pass < 2; ++pass) {
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(conv.get());
    ucnv_setToUCallBack(conv.get(), pass == 0 ? UCNV_TO_U_CALLBACK_STOP : UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr,
                        nullptr, nullptr, &status);
    // Room for two UTF-16 units per input byte, plus two more.
    std::u16string text(size_t(size) * 2 + 2, u'\0');
    int32_t n = ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(text.data()), int32_t(text.size()),
                              static_cast<const char*>(bytes), int32_t(size), &status);
    // A failure in the stopping pass marks the result inexact and retries with substitution.
    if (U_FAILURE(status)) {
      exact = false;
      continue;
    }
    text.resize(size_t(n));
    // Some decoders (UTF-7's shifted runs) let a malformed sequence through as a lone surrogate: it
    // becomes U+FFFD like any other undecodable input, and the conversion is not exact.
    for (size_t i = 0; i < text.size(); ++i) {
      char16_t c = text[i];
      // A high surrogate followed by a low one is a valid pair and is skipped whole.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        text[i] = u'\uFFFD';
        exact = false;
      }
    }
    out.FromUTF16(text);
    return exact;
  }
  // Both passes failed, so out stays empty.
  return false;
}

bool EncodeWithConverter(const char* converterName, const VString& text, std::string& out) {
  // Empty text succeeds only when the converter can be opened, and out is left as it was.
  if (text.IsEmpty()) return OpenConverter(converterName) != nullptr;
  ConverterPtr conv = OpenConverter(converterName);
  if (!conv) return false;
  bool exact = true;
  for (int pass = 0; pass < 2; ++pass) {
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(conv.get());
    ucnv_setFromUCallBack(conv.get(), pass == 0 ? UCNV_FROM_U_CALLBACK_STOP : UCNV_FROM_U_CALLBACK_SUBSTITUTE,
                          nullptr, nullptr, nullptr, &status);
    // A preflight with no buffer, in which ICU reports U_BUFFER_OVERFLOW_ERROR and the byte count
    // needed.
    int32_t n = ucnv_fromUChars(conv.get(), nullptr, 0, reinterpret_cast<const UChar*>(text.GetCPointer()),
                                text.GetLength(), &status);
    // The overflow answer is the expected one; any other failure makes the result inexact and
    // moves to the substituting pass.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
      exact = false;
      continue;
    }
    std::string bytes(size_t(n), '\0');
    status = U_ZERO_ERROR;
    // Reset again so that no state from the preflight carries into the real conversion.
    ucnv_reset(conv.get());
    ucnv_fromUChars(conv.get(), bytes.data(), n, reinterpret_cast<const UChar*>(text.GetCPointer()),
                    text.GetLength(), &status);
    if (U_FAILURE(status)) {
      exact = false;
      continue;
    }
    // Appends to whatever out already holds rather than replacing it.
    out += bytes;
    return exact;
  }
  return false;
}

}  // namespace kelp
