// Array statistics and the formatted display text of one array element.
#include "core/value/array_statistics.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/text/dates.h"
#include "core/text/legacy_handles.h"
#include "core/text/localization_manager.h"
#include "core/text/number_formats.h"
#include "core/value/array_elements.h"
#include "core/value/champvar_elements.h"
#include "core/value/value_text_forms.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/pigmo/vpicture.h"

using kelp::VString;

namespace {

// The number of user elements the handle really holds (a damaged count must not make us read past it).
int32_t UsableCount(const ChampVar& array) {
  // ElementCount includes the unused element 0, hence the − 1. A stated count of 10 over a handle
  // of 6 elements (0..5) gives 5, and a negative count gives 0, so loops over 1..n stay inside the
  // handle.
  int32_t n = CVArrayCount(array);
  return std::max(0, std::min(n, ElementCount(array) - 1));
}

// Seconds × 1,000 as whole milliseconds, truncated toward zero; 0 for a statistic that is no number.
int64_t SecondsToMilliseconds(double seconds) {
  // The ±9.2e18 limits sit just inside the int64_t range (about ±9.22e18), so the cast never
  // overflows. The finiteness test comes first because NaN fails both comparisons and would
  // otherwise reach the cast. Example: 5400.0 s gives 5,400,000 ms, and 2545.5844 s gives
  // 2,545,584.
  double ms = std::trunc(seconds * 1000.0);
  if (!std::isfinite(ms)) return 0;
  if (ms >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (ms <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return int64_t(ms);
}

kelp::VTime* NewTimeOfDate(const datum& date) {
  // The new object goes to the caller through *result, and the caller owns it.
  auto* time = new kelp::VTime;
  time->FromUTCTime(date.year, date.month, date.day);  // stays null for a date no time stamp holds
  return time;
}

// Only count, maximum and minimum apply to dates; any other function is refused with *result left
// null. Element 1 always seeds best, so no sentinel date is needed. With no element the loop never
// runs, and the zero-initialized datum goes to NewTimeOfDate.
int32_t DateStatistics(const ChampVar& array, EStatisticalFunction function, kelp::VValueSingle** result) {
  int32_t n = UsableCount(array);
  if (function == kStatistic_Count) {
    *result = new kelp::VReal(n);
    return kCVErr_None;
  }
  if (function != kStatistic_Maximum && function != kStatistic_Minimum) return kCVErr_KindRefused;
  datum best{0, 0, 0};
  for (int32_t i = 1; i <= n; ++i) {
    datum date;
    GetDateFromArray(array, i, date);
    bool replaces = i == 1 || (function == kStatistic_Maximum ? supd(date, best) : infd(date, best));
    if (replaces) best = date;
  }
  *result = NewTimeOfDate(best);
  return kCVErr_None;
}

// Every function needs the number of true elements, so it is counted once before the switch.
// Example [true, false]: sum 1, maximum 1, minimum 0. An empty array gives minimum 0, not 1,
// through the n > 0 test. Unlike the other refusals, an unsupported function still yields a VReal
// 0 beside the refusal code.
int32_t BooleanStatistics(const ChampVar& array, EStatisticalFunction function, kelp::VValueSingle** result) {
  int32_t n = UsableCount(array);
  int32_t trues = 0;
  for (int32_t i = 1; i <= n; ++i) trues += GetBoolFromArray(array, i) ? 1 : 0;
  switch (function) {
    case kStatistic_Sum: *result = new kelp::VReal(trues); return kCVErr_None;
    case kStatistic_Maximum: *result = new kelp::VReal(trues > 0 ? 1 : 0); return kCVErr_None;
    case kStatistic_Minimum: *result = new kelp::VReal(n > 0 && trues == n ? 1 : 0); return kCVErr_None;
    case kStatistic_Count: *result = new kelp::VReal(n); return kCVErr_None;
    default: *result = new kelp::VReal(0); return kCVErr_KindRefused;
  }
}

// One element of an array as a cell (a shallow view unless owns comes back true).
bool ReadElement(const ChampVar& array, int32_t index, ChampVar& element, bool& owns) {
  // owns is reset first, so the caller's effcv runs only when this read handed over a copy. Any
  // non-zero code reads as failure, and the element is then not used.
  owns = false;
  return GetArrayCVElem(array, index, 0, element, owns, false) == kCVErr_None;
}

}  // namespace

// Elements are copied with memcpy from the raw handle bytes, so no alignment of T within the
// handle is assumed. The offset is formed in 64 bits, so a large index times sizeof(T) cannot
// overflow. Element i sits at i × sizeof(T) and the loop starts at 1, so element 0 never counts.
template <class T>
double _ComputeStatistics(char** elements, int32_t n, EStatisticalFunction function) {
  // A function outside Sum..Count gives 0 before Count is tested, so an unknown code never returns
  // n.
  if (function < kStatistic_Sum || function > kStatistic_Count) return 0;
  if (function == kStatistic_Count) return n;
  auto x = [elements](int32_t i) {
    T value;
    std::memcpy(&value, *elements + int64_t(i) * int64_t(sizeof(T)), sizeof(T));
    return double(value);
  };
  // No element has no average, spread or extreme: 0, never the not-a-number of 0 / 0.
  if (n <= 0 || !elements) return 0;
  // The extremes are seeded with element 1 rather than a fixed bound, so an array of only
  // negatives still reports its true maximum.
  double sum = 0, squares = 0, highest = x(1), lowest = x(1);
  for (int32_t i = 1; i <= n; ++i) {
    double v = x(i);
    sum += v;
    squares += v * v;
    if (v > highest) highest = v;
    if (v < lowest) lowest = v;
  }
  double count = n;
  // The sample variance divides by n − 1: one element does not spread, 0.
  double variance = n > 1 ? (count * squares - sum * sum) / ((count - 1) * count) : 0;
  switch (function) {
    case kStatistic_Sum: return sum;
    case kStatistic_Average: return sum / count;
    case kStatistic_Maximum: return highest;
    case kStatistic_Minimum: return lowest;
    case kStatistic_SumOfSquares: return squares;
    case kStatistic_StandardDeviation: return std::sqrt(variance);
    case kStatistic_Variance: return variance;
    default: return 0;
  }
}

// The template body is only in this file, so each element type that ComputeArrayStatistics or
// outside callers use needs an explicit instantiation here.
template double _ComputeStatistics<double>(char**, int32_t, EStatisticalFunction);
template double _ComputeStatistics<int16_t>(char**, int32_t, EStatisticalFunction);
template double _ComputeStatistics<int32_t>(char**, int32_t, EStatisticalFunction);

int32_t ComputeArrayStatistics(const ChampVar& array, EStatisticalFunction function,
                               const kelp::VCollator* collator, kelp::VValueSingle** result) {
  (void)collator;
  *result = nullptr;
  // *result was cleared just above, so every refusal below except the boolean one leaves null for
  // the caller.
  if (!IsArrayKind(array.kind)) return kCVErr_KindRefused;
  char** h = CVArrayHandle(array);
  int32_t n = UsableCount(array);
  bool known = function >= kStatistic_Sum && function <= kStatistic_Count;
  switch (array.kind) {
    case kCV_RealArray:
    case kCV_IntegerArray:
    case kCV_LongintArray: {
      if (!known) return kCVErr_KindRefused;
      // Integer arrays hold int16_t and longint arrays hold int32_t, matching the instantiated
      // types; every result comes back as a VReal.
      double value = array.kind == kCV_RealArray      ? _ComputeStatistics<double>(h, n, function)
                     : array.kind == kCV_IntegerArray ? _ComputeStatistics<int16_t>(h, n, function)
                                                      : _ComputeStatistics<int32_t>(h, n, function);
      *result = new kelp::VReal(value);
      return kCVErr_None;
    }
    case kCV_TimeArray: {
      if (!known) return kCVErr_KindRefused;
      // Time elements are int32_t seconds. Statistics in seconds become a VDuration in
      // milliseconds. Sum of squares and variance are in square seconds and count is a plain
      // number, so those three stay VReals. Example {3600, 7200}: the average of 5400 s becomes
      // 5,400,000 ms, while the variance of 6,480,000 stays a VReal.
      double value = _ComputeStatistics<int32_t>(h, n, function);
      bool real = function == kStatistic_SumOfSquares || function == kStatistic_Variance || function == kStatistic_Count;
      if (real) *result = new kelp::VReal(value);
      else *result = new kelp::VDuration(SecondsToMilliseconds(value));
      return kCVErr_None;
    }
    case kCV_DateArray: return DateStatistics(array, function, result);
    case kCV_BooleanArray: return BooleanStatistics(array, function, result);
    // Text kinds answer count only; any other function returns success with a null result rather
    // than a refusal.
    case kCV_TextArray:
    case kCV_StringArray:
    case kCV_UnicodeArray:
      if (function == kStatistic_Count) *result = new kelp::VReal(n);
      return kCVErr_None;
    // Any other array kind, pictures included, gives its count as a VLong rather than a VReal.
    default:
      if (function != kStatistic_Count) return kCVErr_KindRefused;
      *result = new kelp::VLong(n);
      return kCVErr_None;
  }
}

// ------------------------------------------------------------------------------------------------
// Element display text

void GetStringFromArrayWithFormat(const ChampVar& array, int32_t index, VString& text, int32_t formatNumber,
                                  const VString* formatText, const INumberFormatHost* context) {
  // text is emptied first, so every early return below, for a non-array or an out-of-range index,
  // yields the empty text.
  text.Clear();
  if (!IsArrayKind(array.kind)) return;
  // Index 0, the unused element, passes this test too. The upper bound is UsableCount, not the
  // stated count.
  bool inRange = index >= 0 && index <= UsableCount(array);
  // Unicode text arrays return before the format is copied, so their element is never reformatted.
  if (array.kind == kCV_UnicodeArray) {
    if (inRange) GetStringFromArray(array, index, text);
    return;
  }
  // A local copy of the format, so the branches below can clear it to skip the final mask step
  // without touching the caller's text.
  VString format = formatText ? *formatText : VString();
  if (!inRange) return;

  ChampVar element;
  bool owns = false;
  switch (array.kind) {
    case kCV_RealArray: kelp::VReal(GetRealFromArray(array, index)).GetString(text); break;
    case kCV_IntegerArray:
    // Integer and longint elements share GetLongFromArray, and both keep the format for the mask
    // step below.
    case kCV_LongintArray: text.AppendLong(GetLongFromArray(array, index)); break;
    case kCV_Long8Array:
      if (ReadElement(array, index, element, owns)) text.AppendLong(CVGet<int64_t>(element, kCVOff_Payload));
      break;
    case kCV_DateArray: {
      datum date;
      GetDateFromArray(array, index, date);
      FormatQ7Date(date, 0, formatNumber, text);
      break;
    }
    case kCV_TimeArray:
      if (ReadElement(array, index, element, owns)) {
        // The element holds seconds, and the product is formed in 64 bits so large times do not
        // overflow. Example: 3660 s becomes 3,660,000 ms, which format 2 shows as 01:01.
        kelp::VDuration duration(int64_t(CVGet<int32_t>(element, kCVOff_Payload)) * 1000);
        FormatVDuration(duration, formatNumber, text);
      }
      break;
    case kCV_TextArray:
    case kCV_StringArray:
      GetStringFromArray(array, index, text);
      format.Clear();
      break;
    case kCV_PictureArray:
    case kCV_BlobArray: {
      // size stays −1 when the element cannot be read or holds neither a picture nor a blob
      // handle, and −1 shows as <NULL>. A known size goes through MemSizeToString: 10,239 bytes
      // stays in bytes, while 20,000 shows as 19 KB.
      int64_t size = -1;
      if (ReadElement(array, index, element, owns)) {
        if (element.kind == kCV_Picture && CVPicture(element)) {
          size = int64_t(CVPicture(element)->GetBytes().size());
        } else if (element.kind == kCV_Blob && CVGet<char**>(element, kCVOff_BlobHandle)) {
          size = gethsize(CVGet<char**>(element, kCVOff_BlobHandle));
        }
      }
      if (size < 0) text = VString("<NULL>");
      else MemSizeToString(size, text);
      format.Clear();
      break;
    }
    case kCV_BooleanArray: {
      bool value = GetBoolFromArray(array, index);
      // A format holding ';' splits at its first semicolon: with "Yes;No", true shows Yes and
      // false shows No. Without a semicolon, gs supplies the text under 7 or 8. The format is then
      // cleared so it is not applied again as a mask.
      kelp::VIndex semicolon = format.FindUniChar(u';');
      if (semicolon >= 0) {
        text = value ? format.SubString(0, semicolon) : format.SubString(semicolon + 1, format.GetLength());
      } else {
        gs(text, 50, value ? 7 : 8);
      }
      format.Clear();
      break;
    }
    default: format.Clear(); break;
  }
  // Only a copy that ReadElement reported as owned is freed; shallow views belong to the array.
  if (owns) effcv(element);

  if (format.IsEmpty()) return;
  // A format starting with '|' names a stored format. transformat replaces it from the context's
  // number formats, or from GetCurrentNumberFormatHost when context is null, and TextTransUsing
  // then applies the resulting mask.
  if (format[0] == u'|') transformat(context ? context : GetCurrentNumberFormatHost(), format, 5);
  TextTransUsing(text, format);
}
