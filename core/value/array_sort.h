// Array sort and search: several arrays sorted together by several keys (a stable sort of positions,
// applied to every array at the end), the general search of the language's find commands
// (sequential, or binary on an array the caller declares sorted) and the older typed finders of the
// plug-in interface.
#pragma once

#include <cstdint>

#include "core/value/champvar.h"

namespace kelp {
class VCollator;
class VString;
}  // namespace kelp
class VDBLanguageContext;

// ------------------------------------------------------------------------------------------------
// Sorting

// One sort key: which array of the block, and the direction.
struct sortarraysKey {
  int32_t position;  // index of the key's array in the block's arrays handle
  bool ascending;
};

// The multi-array sort parameter block, filled by the caller except where marked.
struct sortarraysLink {
  kelp::VCollator* collator = nullptr;  // compares Unicode text elements (null: the task's collator)
  int32_t arrayCount = 0;               // arrays sorted together
  char** arrays = nullptr;              // arrayCount 16-byte array heads (copy2cv of each array)
  int32_t elementCount = 0;             // set by the sort: the element count N of the first key's array
  char** order = nullptr;               // set by the sort: the permutation (N + 1 entries); freed on return
  int32_t keyCount = 0;                 // number of keys
  const sortarraysKey* keys = nullptr;  // keyCount keys, the first deciding first
};

// Sorts elements 1..N of every array of the block by the keys, stably; element 0 and elements above N
// stay where they are, and an array with fewer than N elements is left as it is. The keys are compared
// on a private copy taken at the start, so the sort may yield to other processes during long sorts;
// the order is then applied to every array in one step at the end, and not at all when memory runs
// out (every buffer is taken before any array changes). Keys of numbers, times, dates and booleans
// are radix sorted from 512 elements on; other keys, and reals among which some are not ordered
// (NaN, equal to every real), are merge sorted. Returns 0 or the handle layer's memory error (also
// left in erreure).
int16_t QuickSortArrayCV(sortarraysLink* block);
// One array sorted by itself; nothing happens (0) when the value is not an array.
int16_t SortOneArrayCV(ChampVar& array, bool ascending, kelp::VCollator* collator);
// a sorted, and b reordered the same way; nothing happens (0) unless both are arrays.
int16_t SortTwoArrayCV(ChampVar& a, ChampVar& b, bool ascending, kelp::VCollator* collator);

// ------------------------------------------------------------------------------------------------
// Searching

// Looks for value in elements start..n (a start of 0 includes element 0), converted first to the
// array's key kind. *index receives the first match (−1 when none; a binary search that reports
// found gives the insertion position instead); count, when given, the number of matches; found,
// when given, whether there was one. sorted asks for a binary search where the element order
// allows it (numbers, dates, times, Unicode text without '@'), the array being ordered in the
// given direction. Results: 0; −7 (start < 0); −2 (the array cannot be searched, or the value does
// not convert to its key kind).
int32_t FindCVInArray(const ChampVar& array, const ChampVar& value, int32_t start, int32_t* index, int32_t* count,
                      VDBLanguageContext* context, bool sorted, bool ascending, bool* found);

// The typed finders: the first matching element from max(start, 1), or −1 (also for other kinds).
int32_t FindLongInArray(const ChampVar& array, int32_t value, int32_t start);
int32_t FindRealInArray(const ChampVar& array, double value, int32_t start);
int32_t FindShortInArray(const ChampVar& array, int16_t value, int32_t start);
// Text, fixed-length and Unicode text arrays, with the '@' wildcard.
int32_t FindStringInArray(const ChampVar& array, const kelp::VString& text, int32_t start, VDBLanguageContext* context);
int32_t FindStringInArray(const ChampVar& array, const unsigned char* byteString, int32_t start,
                          VDBLanguageContext* context);
