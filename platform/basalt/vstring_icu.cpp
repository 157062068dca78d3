// VString operations that need Unicode data: collation, case mapping, normalisation and byte
// encodings, all through ICU. No header above the platform layer sees ICU.
#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

#include "platform/basalt/vstring.h"

#include "platform/basalt/icu_text_codec.h"

namespace kelp {

namespace {

// ICU collators are not thread-safe; each thread keeps its own, one per strength.
struct CollatorDeleter {
  void operator()(UCollator* c) const { ucol_close(c); }
};

// Returns the calling thread's collator, opened in the root locale on first use; any option other
// than Insensitive uses the diacritical slot.
UCollator* CollatorFor(CompareOptions options) {
  thread_local std::unique_ptr<UCollator, CollatorDeleter> diacritical, insensitive;
  auto& slot = options == CompareOptions::Insensitive ? insensitive : diacritical;
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* c = ucol_open("", &status);
    // A failed open leaves the slot empty, so the next call tries again.
    if (U_FAILURE(status)) return nullptr;
    // Primary strength ignores case and accents; secondary keeps accents but still ignores case.
    ucol_setStrength(c, options == CompareOptions::Insensitive ? UCOL_PRIMARY : UCOL_SECONDARY);
    slot.reset(c);
  }
  return slot.get();
}

const char* ConverterName(CharSet charSet) {
  switch (charSet) {
    case CharSet::UTF8: return "UTF-8";
    case CharSet::UTF16BE: return "UTF-16BE";
    case CharSet::UTF16LE: return "UTF-16LE";
    case CharSet::UTF32BE: return "UTF-32BE";
    case CharSet::UTF32LE: return "UTF-32LE";
    case CharSet::ASCII: return "US-ASCII";
    case CharSet::ISO8859_1: return "ISO-8859-1";
    case CharSet::Windows1252: return "windows-1252";
    case CharSet::MacRoman: return "macintosh";
    case CharSet::ShiftJIS: return "ibm-943_P15A-2003";
  }
  // Only a value outside the enumerators gets here, and it is converted as UTF-8.
  return "UTF-8";
}

using CaseMapper = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Calls mapper into an output the size of the input; when the mapping grows, as "ß" into "SS", ICU
// reports overflow with the length it needs and a second call fills a buffer of that size.
VString MapCase(const VString& s, CaseMapper mapper) {
  if (s.IsEmpty()) return s;
  std::u16string out(size_t(s.GetLength()), u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = mapper(out.data(), int32_t(out.size()), s.GetCPointer(), s.GetLength(), "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(size_t(n));
    status = U_ZERO_ERROR;
    n = mapper(out.data(), int32_t(out.size()), s.GetCPointer(), s.GetLength(), "", &status);
  }
  // On any other failure the text is returned unchanged.
  if (U_FAILURE(status)) return s;
  out.resize(size_t(n));
  return VString(std::u16string_view(out));
}

VString Normalize(const VString& s, const UNormalizer2* (*instance)(UErrorCode*)) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* norm = instance(&status);
  // An empty text or a normaliser that ICU cannot supply returns a copy of s.
  if (U_FAILURE(status) || s.IsEmpty()) return s;
  // Text already in the requested form is returned as a copy of s, which the tests show shares its
  // buffer.
  if (unorm2_isNormalized(norm, s.GetCPointer(), s.GetLength(), &status) && U_SUCCESS(status)) return s;
  status = U_ZERO_ERROR;
  // A call with no output only measures: it returns the needed length and reports buffer overflow,
  // which the next check lets through.
  int32_t n = unorm2_normalize(norm, s.GetCPointer(), s.GetLength(), nullptr, 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return s;
  std::u16string out(size_t(n), u'\0');
  status = U_ZERO_ERROR;
  unorm2_normalize(norm, s.GetCPointer(), s.GetLength(), out.data(), n, &status);
  if (U_FAILURE(status)) return s;
  return VString(std::u16string_view(out));
}

}  // namespace

int VString::CompareTo(const VString& other, CompareOptions options) const {
  // Strict, or a collator that could not be opened, falls back to code-unit order.
  if (options != CompareOptions::Strict) {
    if (UCollator* collator = CollatorFor(options)) {
      // The collator's result is reduced to -1, 0 or 1, the same range as the binary branch below.
      switch (ucol_strcoll(collator, GetCPointer(), fLength, other.GetCPointer(), other.fLength)) {
        case UCOL_LESS: return -1;
        case UCOL_GREATER: return 1;
        default: return 0;
      }
    }
  }
  int c = View().compare(other.View());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

VString VString::ToUpperCase() const { return MapCase(*this, u_strToUpper); }
VString VString::ToLowerCase() const { return MapCase(*this, u_strToLower); }
VString VString::Composed() const { return Normalize(*this, unorm2_getNFCInstance); }
VString VString::Decomposed() const { return Normalize(*this, unorm2_getNFDInstance); }

// The conversion itself is left to DecodeWithConverter and EncodeWithConverter, given the ICU
// converter name; their result is returned as is.
bool VString::FromBytes(const void* bytes, VSize size, CharSet charSet) {
  return DecodeWithConverter(ConverterName(charSet), bytes, size, *this);
}

bool VString::ToBytes(std::string& out, CharSet charSet) const {
  return EncodeWithConverter(ConverterName(charSet), *this, out);
}

}  // namespace kelp
