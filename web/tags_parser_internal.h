// What the files of the tag processor share: small text helpers of its messages.
#pragma once

#include <string>

#include "platform/basalt/types.h"

// The UTF-16 form of an ASCII text.
std::u16string AsciiU16(const char* ascii);
// Localized string index of group (fallback when the resources lack it).
std::u16string TagsLocalized(kelp::sLONG group, kelp::sLONG index, const char* fallback);
