// The language's comparison of alphanumeric values: script byte texts compared by the calling task's
// collator, with the '@' wildcard when asked.
#pragma once

#include <cstdint>

#include "platform/basalt/types.h"

struct champvar_template;
using ChampVar = champvar_template;

// Results of the comparisons below.
enum : uint8_t {
  kCompareEqual = 0,
  kCompareAfter = 1,   // the first sorts after the second
  kCompareBefore = 2,  // the first sorts before the second
};

// Compares two byte texts in the application's script with the calling task's collator: with like,
// the wildcard comparison in which '@' stands for any run of characters (accents not significant);
// without, the ordinary comparison (accents significant). Letter case never counts. Returns 0 (equal),
// 1 (a after b) or 2 (a before b).
uint8_t CompareStringQ7(const char* a, const char* b, kelp::sLONG lengthA, kelp::sLONG lengthB, bool like);

// Compares two alphanumeric value cells, strings of declared length (24) or texts (2), with the
// wildcard: 0, 1 or 2 as CompareStringQ7. A text without a handle equals a value that is empty or
// made only of '@'. Any other pair of kinds gives 2.
uint8_t relquelq(const ChampVar& a, const ChampVar& b);
