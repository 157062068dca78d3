// VRegexMatcher on ICU's uregex. ICU keeps a pointer to the text it searches, so the matcher keeps
// its own copy of the text for as long as the groups can be asked for.
#include "platform/basalt/vregex_matcher.h"

#include <unicode/uregex.h>

#include <string>

namespace kelp {

struct VRegexMatcher::Impl {
  URegularExpression* fRegex = nullptr;  // owned
  std::u16string fText;                  // the text of the last search
  bool fMatched = false;                 // whether the last search found a match

  ~Impl() {
    if (fRegex) uregex_close(fRegex);
  }
};

VRegexMatcher::VRegexMatcher(const VString& pattern, std::unique_ptr<Impl> impl)
    : fPattern(pattern), fImpl(std::move(impl)) {}

VRegexMatcher::~VRegexMatcher() = default;

VRegexMatcher* VRegexMatcher::Create(const VString& pattern) {
  auto impl = std::make_unique<Impl>();
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  impl->fRegex = uregex_open(reinterpret_cast<const UChar*>(pattern.GetCPointer()), pattern.GetLength(), 0,
                             &parseError, &status);
  if (U_FAILURE(status) || !impl->fRegex) return nullptr;
  return new VRegexMatcher(pattern, std::move(impl));
}

bool VRegexMatcher::Find(const VString& text, VIndex start, bool continueSearch) {
  fImpl->fMatched = false;
  fImpl->fText.assign(text.View());
  VIndex from = start < 1 ? 0 : start - 1;
  if (from > VIndex(fImpl->fText.size())) return false;
  UErrorCode status = U_ZERO_ERROR;
  uregex_setText(fImpl->fRegex, reinterpret_cast<const UChar*>(fImpl->fText.data()), int32_t(fImpl->fText.size()),
                 &status);
  if (U_FAILURE(status)) return false;
  bool found;
  if (continueSearch) {
    found = uregex_find(fImpl->fRegex, from, &status);
  } else {
    // Anchored at start, while look-behind and \b still see the text before it.
    uregex_setRegion(fImpl->fRegex, from, int32_t(fImpl->fText.size()), &status);
    uregex_useTransparentBounds(fImpl->fRegex, true, &status);
    found = uregex_lookingAt(fImpl->fRegex, -1, &status);
  }
  fImpl->fMatched = U_SUCCESS(status) && found;
  return fImpl->fMatched;
}

void VRegexMatcher::SetTimeLimit(int32_t steps) {
  UErrorCode status = U_ZERO_ERROR;
  uregex_setTimeLimit(fImpl->fRegex, steps < 0 ? 0 : steps, &status);
}

VIndex VRegexMatcher::GetGroupCount() const {
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uregex_groupCount(fImpl->fRegex, &status);
  return U_SUCCESS(status) ? n : 0;
}

VIndex VRegexMatcher::GetGroupStart(VIndex group) const {
  if (!fImpl->fMatched) return 0;
  UErrorCode status = U_ZERO_ERROR;
  int32_t start = uregex_start(fImpl->fRegex, group, &status);
  return U_SUCCESS(status) && start >= 0 ? start + 1 : 0;
}

VIndex VRegexMatcher::GetGroupLength(VIndex group) const {
  if (!fImpl->fMatched) return 0;
  UErrorCode status = U_ZERO_ERROR;
  int32_t start = uregex_start(fImpl->fRegex, group, &status);
  int32_t end = uregex_end(fImpl->fRegex, group, &status);
  return U_SUCCESS(status) && start >= 0 ? end - start : 0;
}

}  // namespace kelp
