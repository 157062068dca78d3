// Two read-only services over a language array: the statistics of its elements (sum, average,
// extremes, sum of squares, standard deviation, variance, count), and the display text of one element
// under a format number and a format text.
#pragma once

#include <cstdint>

#include "core/value/champvar.h"

namespace kelp {
class VCollator;
class VString;
class VValueSingle;
}  // namespace kelp
class INumberFormatHost;

// The statistical functions.
enum EStatisticalFunction : int32_t {
  kStatistic_Sum = 1,
  kStatistic_Average = 2,
  kStatistic_Maximum = 3,
  kStatistic_Minimum = 4,
  kStatistic_SumOfSquares = 5,
  kStatistic_StandardDeviation = 6,
  kStatistic_Variance = 7,
  kStatistic_Count = 8,
};

// The statistic of elements 1..n of an array, as a new value the caller owns and deletes (*result;
// null when there is none). Results 0, or −2 for a value that is not an array or a function its kind
// does not support:
// - real, integer and longint arrays: every function, a VReal;
// - time arrays: sum, average, extremes and standard deviation as a VDuration (the seconds × 1,000,
//   truncated toward zero; 0 when the statistic is not a number), the rest as a VReal;
// - date arrays: maximum and minimum as a VTime at 00:00 UTC of that date (null for no element or a
//   date no time stamp holds), count as a VReal; −2 otherwise;
// - boolean arrays: sum (true elements), maximum (any true), minimum (some and all true) and count
//   as a VReal; a VReal 0 and −2 otherwise;
// - text arrays (18, 21, 34): count as a VReal; null and 0 otherwise;
// - every other array kind: count as a VLong; −2 otherwise.
// The collator is accepted and not used.
int32_t ComputeArrayStatistics(const ChampVar& array, EStatisticalFunction function,
                               const kelp::VCollator* collator, kelp::VValueSingle** result);

// The statistic of elements 1..n of an elements handle of T (double, int16_t or int32_t), element 0
// never used, in double precision: squares never overflow. Sum, extremes and sum of squares are 0
// for n ≤ 0; the average of no element and the variance of fewer than two are NaN; the variance is
// the sample variance; a function outside 1..8 gives 0.
template <class T>
double _ComputeStatistics(char** elements, int32_t n, EStatisticalFunction function);

// The display text of element index (0..n; any other index gives the empty text) under the format
// number (dates and times) and the format text (may be null): a named format ("|name") is resolved
// through context (the language context's number formats; null: the calling task's), then applied
// with the text-mask rules. Unicode text arrays give the element as it is.
void GetStringFromArrayWithFormat(const ChampVar& array, int32_t index, kelp::VString& text, int32_t formatNumber,
                                  const kelp::VString* formatText, const INumberFormatHost* context);
