// What the files of the tag processor share: small text helpers of its messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/basalt/types.h"

// The UTF-16 form of an ASCII text.
std::u16string AsciiU16(const char* ascii);
// Localized string index of group (fallback when the resources lack it).
std::u16string TagsLocalized(kelp::sLONG group, kelp::sLONG index, const char* fallback);

// The 0-based position of pattern (ASCII) in text of characters or bytes, ASCII letters compared
// without case; -1 when absent, empty or longer than the text. A failure table keeps it linear.
template <class Char>
int64_t FindFoldedASCII(const Char* text, size_t length, const char* pattern, size_t patternLength) {
  if (patternLength == 0 || patternLength > length) return -1;
  auto fold = [](char32_t c) { return (c >= U'A' && c <= U'Z') ? char32_t(c + 32) : c; };
  auto at = [&](size_t i) { return fold(char32_t(static_cast<unsigned char>(pattern[i]))); };
  std::vector<size_t> failure(patternLength, 0);
  for (size_t i = 1, k = 0; i < patternLength; ++i) {
    while (k > 0 && at(i) != at(k)) k = failure[k - 1];
    if (at(i) == at(k)) ++k;
    failure[i] = k;
  }
  for (size_t i = 0, k = 0; i < length; ++i) {
    char32_t c = fold(char32_t(static_cast<std::make_unsigned_t<Char>>(text[i])));
    while (k > 0 && c != at(k)) k = failure[k - 1];
    if (c == at(k)) ++k;
    if (k == patternLength) return int64_t(i + 1 - patternLength);
  }
  return -1;
}
