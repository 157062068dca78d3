// The language's date record `datum` (value kind 4): day, month and year; all zero is the null date.
#pragma once

#include <cstdint>

#pragma pack(push, 1)

// A calendar date as the language stores it. All three fields zero is the null date; a date whose
// fields are all non-zero is complete. The fields are not checked on their own: datevalide says
// whether they form a date the system accepts.
struct datum {
  int16_t day;    // 1-31 in a valid date
  int16_t month;  // 1-12 in a valid date
  int16_t year;   // 0-22,000 in a valid date, in full (two-digit years are completed when parsed)
};

#pragma pack(pop)

static_assert(sizeof(datum) == 6);
