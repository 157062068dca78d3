// Word breaking over ICU's break iterators. An iterator costs far more to open than to point at a
// new text, so each thread keeps the one of the locale it used last.
#include "platform/basalt/vword_breaker.h"

#include <unicode/ubrk.h>

#include <memory>
#include <string>

namespace kelp {

namespace {

struct BreakDeleter {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

struct ThreadBreaker {
  std::string fLocale;
  std::unique_ptr<UBreakIterator, BreakDeleter> fIterator;
};

}  // namespace

void SplitWords(std::u16string_view text, std::string_view locale, std::vector<std::pair<VIndex, VIndex>>& outWords) {
  outWords.clear();
  if (text.empty()) return;
  thread_local ThreadBreaker breaker;
  std::string name(locale == "C" || locale == "POSIX" ? std::string_view() : locale);
  UErrorCode status = U_ZERO_ERROR;
  if (!breaker.fIterator || breaker.fLocale != name) {
    breaker.fIterator.reset(ubrk_open(UBRK_WORD, name.c_str(), nullptr, 0, &status));
    breaker.fLocale = name;
    if (U_FAILURE(status)) {
      breaker.fIterator.reset();
      return;
    }
  }
  UBreakIterator* it = breaker.fIterator.get();
  ubrk_setText(it, reinterpret_cast<const UChar*>(text.data()), int32_t(text.size()), &status);
  if (U_FAILURE(status)) return;
  int32_t start = ubrk_first(it);
  for (int32_t end = ubrk_next(it); end != UBRK_DONE; start = end, end = ubrk_next(it)) {
    // The status of the boundary that ends a segment tells its kind: none for spaces and
    // punctuation, else a number, a letter, kana or an ideograph.
    if (ubrk_getRuleStatus(it) >= UBRK_WORD_NONE_LIMIT) outWords.emplace_back(VIndex(start), VIndex(end));
  }
  // The text is the caller's: the iterator must not keep pointing at it.
  ubrk_setText(it, nullptr, 0, &status);
}

}  // namespace kelp
