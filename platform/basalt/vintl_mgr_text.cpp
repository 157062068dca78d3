// The text operations of VIntlMgr: case mapping and word boundaries by the locale's rules, on ICU.
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <string>

#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vword_breaker.h"

namespace kelp {

namespace {

// The text without its combining marks: decomposed, marks (general category Mn) dropped, composed
// again, so that a letter keeps whatever is not an accent of it.
std::u16string StripMarks(std::u16string_view text) {
  // Both normalizers share status: if fetching NFD fails, the NFC call is skipped by ICU and the
  // failure is caught below.
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  // On any failure the text is returned unchanged, so stripping degrades to a no-op.
  if (U_FAILURE(status)) return std::u16string(text);
  std::u16string decomposed(text.size() * 4 + 4, u'\0');
  int32_t n = unorm2_normalize(nfd, reinterpret_cast<const UChar*>(text.data()), int32_t(text.size()),
                               reinterpret_cast<UChar*>(decomposed.data()), int32_t(decomposed.size()), &status);
  if (U_FAILURE(status)) return std::u16string(text);
  decomposed.resize(size_t(n));
  std::u16string kept;
  kept.reserve(decomposed.size());
  for (size_t i = 0; i < decomposed.size();) {
    UChar32 c;
    size_t start = i;
    U16_NEXT(decomposed.data(), i, decomposed.size(), c);
    // U16_NEXT steps over one code point, one or two units; only non-spacing marks are dropped, so
    // "É" becomes E plus U+0301, then "E".
    if (u_charType(c) != U_NON_SPACING_MARK) kept.append(decomposed, start, i - start);
  }
  std::u16string composed(kept.size() + 4, u'\0');
  // Reset before the second normalisation so a warning left by the first does not carry into it.
  status = U_ZERO_ERROR;
  n = unorm2_normalize(nfc, reinterpret_cast<const UChar*>(kept.data()), int32_t(kept.size()),
                       reinterpret_cast<UChar*>(composed.data()), int32_t(composed.size()), &status);
  // If composing fails, the decomposed text without marks is still returned.
  if (U_FAILURE(status)) return kept;
  composed.resize(size_t(n));
  return composed;
}

}  // namespace

void VIntlMgr::ToUpperLowerCase(const VString& text, VString& out, bool stripDiacritics, bool upper) const {
  std::u16string source(text.View());
  if (stripDiacritics) source = StripMarks(source);
  // The locale is passed to ICU, which applies language rules such as the Turkish dotted and
  // dotless i.
  std::string locale = GetLocaleID().ToUTF8();
  // The first attempt guesses 16 units of growth; on overflow ICU returns the needed length, the
  // buffer is resized to it and the second attempt maps again.
  std::u16string mapped(source.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    auto map = upper ? u_strToUpper : u_strToLower;
    int32_t n = map(reinterpret_cast<UChar*>(mapped.data()), int32_t(mapped.size()),
                    reinterpret_cast<const UChar*>(source.data()), int32_t(source.size()), locale.c_str(), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      mapped.assign(size_t(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) break;
    mapped.resize(size_t(n));
    out = VString(std::u16string_view(mapped));
    return;
  }
  // After a failure, or overflow on both attempts, out gets the source: stripped if asked, but not
  // case-mapped.
  out = VString(std::u16string_view(source));
}

void VIntlMgr::GetWordBoundariesWithOptions(const VString& text, std::vector<std::pair<VIndex, VIndex>>& outWords,
                                            uLONG /*options*/) const {
  // Cleared first so the vector holds only this text's words; options are not used.
  outWords.clear();
  SplitWords(text.View(), GetLocaleID().ToUTF8(), outWords);
}

}  // namespace kelp
