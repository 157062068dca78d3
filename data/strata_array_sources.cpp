// Arrays of values and array collections for the engine, and the start-up registration of the
// program's engine creators.
//
// The first-value pointer of a native array (GetFirstPtr) is raw data of its sorted copy: element 1
// of the 8-byte elements (reals, 64-bit integers), of the 2- or 4-byte elements (integers, longints),
// of the 20-byte inline strings (Unicode texts); the durations in milliseconds for longints compared
// with durations; the time stamps for dates; the pair has-true, has-false for booleans.
#include "data/strata_array_sources.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/text/datum.h"
#include "core/value/array_elements.h"
#include "core/value/array_sort.h"
#include "core/value/conversions.h"
#include "core/value/legacy_forms.h"
#include "data/language_expression.h"
#include "language/runtime/transfer_settings.h"
#include "engine/strata_manager.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/value_proxies.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/strata_table_proxy.h"

namespace {

// Engine errors for a malformed or unreadable array and for a failed write into a collection
// column. kErrorBadArray is also what kDS_Memory becomes, and it is the fallback when a read fails
// without a stream error.
constexpr kelp::VError kErrorBadArray = kelp::MakeVError(kelp::kCOMPONENT_KELP, 100);
constexpr kelp::VError kErrorCollectionWrite = kelp::MakeVError(kelp::kCOMPONENT_KELP, 1);
// The language error of a value the column's array cannot take.
constexpr int16_t kErrorArrayKindForField = -10533;

// The bytes a reading stream still holds.
int64_t BytesLeft(kelp::VStream& stream) { return std::max<int64_t>(stream.GetSize() - stream.GetPos(), 0); }

// Whether count elements of at least elementSize bytes each may still be read.
bool CountFits(kelp::VStream& stream, int32_t count, int64_t elementSize) {
  // Guards every count read from a stream: negative counts, counts over kMaxStreamedArrayCount,
  // and counts whose minimum byte size exceeds what remains are refused before anything is
  // allocated. The product is taken in 64 bits, so a count near INT32_MAX times 8 bytes cannot
  // wrap.
  return count >= 0 && count <= kMaxStreamedArrayCount && int64_t(count) * elementSize <= BytesLeft(stream);
}

// Reads element i of a native array's raw data with memcpy, so the handle's data needs no
// alignment for T. i counts from the handle's start, so element 1 lies sizeof(T) bytes in,
// matching the first-value pointers built below.
template <class T>
T Element(const ChampVar& array, int32_t i) {
  T value;
  std::memcpy(&value, *CVArrayHandle(array) + size_t(i) * sizeof(T), sizeof(T));
  return value;
}

// The write counterpart of Element, with the same indexing.
template <class T>
void SetElement(ChampVar& array, int32_t i, T value) {
  std::memcpy(*CVArrayHandle(array) + size_t(i) * sizeof(T), &value, sizeof(T));
}

// Whether a sorted index can serve a search for text: no wildcard, or only as its last character.
bool IsPatternServedBySortedIndex(const kelp::VString& text) {
  // The loop stops before the last character, so a trailing wildcard as in "abc@" passes while
  // "a@c" fails. Empty and one-character texts always pass.
  const kelp::UniChar* chars = text.GetCPointer();
  const kelp::VIndex length = text.GetLength();
  for (kelp::VIndex i = 0; i + 1 < length; ++i)
    if (chars[i] == kelp::VCollator::kWildChar) return false;
  return true;
}

bool IsTextKind(kelp::ValueKind kind) { return kind == kelp::VK_STRING || kind == kelp::VK_TEXT; }

// The platform comparison of two values of one kind: texts by the collator (accents count with
// diacritical, '@' a wildcard with like), numbers, times and durations as numbers, others by text.
int CompareValues(const kelp::VValueSingle& a, const kelp::VValueSingle& b, bool like, bool diacritical) {
  // The kind is taken from a. If either side is text, both are compared as strings, so a number
  // and a text compare by their string forms. Without a current collator, the plain VString
  // comparison is used and like and diacritical have no effect.
  const kelp::ValueKind kind = a.GetValueKind();
  if (IsTextKind(kind) || IsTextKind(b.GetValueKind())) {
    kelp::VString x, y;
    a.GetString(x);
    b.GetString(y);
    kelp::VCollator* collator = kelp::VCollator::GetCurrent();
    if (!collator) return x.CompareTo(y);
    // Collator results are clamped to -1, 0 or 1, so callers may test the sign or equality alike.
    int c = like ? collator->CompareString_Like(x, y, diacritical) : collator->CompareString(x, y, diacritical);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  // Reals and floats compare as doubles. Booleans, integers of every width, times and durations
  // compare as 64-bit integers. Any other kind compares by its string form.
  switch (kind) {
    case kelp::VK_REAL:
    case kelp::VK_FLOAT: {
      double x = a.GetReal(), y = b.GetReal();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    case kelp::VK_BOOLEAN: case kelp::VK_BYTE: case kelp::VK_WORD: case kelp::VK_LONG: case kelp::VK_LONG8:
    case kelp::VK_TIME: case kelp::VK_DURATION: {
      int64_t x = a.GetLong8(), y = b.GetLong8();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    default: {
      kelp::VString x, y;
      a.GetString(x);
      b.GetString(y);
      int c = x.CompareTo(y);
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
  }
}

// Whether text begins with prefix, as the collator compares.
bool BeginsWith(const kelp::VValueSingle& element, const kelp::VValueSingle& prefix, bool like) {
  // The element's first start.GetLength() characters are compared with the prefix, diacritics
  // ignored, and an element shorter than the prefix never matches. With like, EqualString_Like
  // honours wildcards in the prefix.
  kelp::VString text, start;
  element.GetString(text);
  prefix.GetString(start);
  if (text.GetLength() < start.GetLength()) return false;
  kelp::VString head = text.SubString(0, start.GetLength());
  kelp::VCollator* collator = kelp::VCollator::GetCurrent();
  if (!collator) return head.CompareTo(start) == 0;
  return like ? collator->EqualString_Like(head, start, false) : collator->CompareString(head, start, false) == 0;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// The native copy

bool VStrataDataSourceArray_cv::IsCompatibleKind(uint8_t fieldKind, uint8_t arrayKind) {
  // Longint arrays serve both longint and duration fields. Text arrays of any of the three forms
  // serve every field kind. Other array kinds serve none.
  switch (arrayKind) {
    case kCV_RealArray: return fieldKind == kelp::VK_REAL;
    case kCV_IntegerArray: return fieldKind == kelp::VK_WORD;
    case kCV_LongintArray: return fieldKind == kelp::VK_LONG || fieldKind == kelp::VK_DURATION;
    case kCV_DateArray: return fieldKind == kelp::VK_TIME;
    case kCV_TextArray:
    case kCV_StringArray:
    case kCV_UnicodeArray: return true;
    case kCV_BooleanArray: return fieldKind == kelp::VK_BOOLEAN;
    case kCV_Long8Array: return fieldKind == kelp::VK_LONG8;
    default: return false;
  }
}

VStrataDataSourceArray_cv::VStrataDataSourceArray_cv(const VDataSource_array& array, uint8_t targetKind,
                                                     kelp::VCollator* collator)
    : fTargetKind(targetKind) {
  // fArray is made valid before anything can fail, so the destructor's effcv works even when
  // construction stops early.
  BuildEmptyCV(kCV_Undefined, 0, fArray);
  // The source is read through a clone of its reader, and its value is copied. Any failure leaves
  // fArray undefined and returns before the kind, count and first pointer are set.
  std::unique_ptr<VDataSource_array> reader(array.Clone());
  ChampVar value;
  if (!reader || reader->GetValue(&value) != kDS_OK || !IsArrayKind(value.kind) || !copycv(value, fArray)) {
    BuildEmptyCV(kCV_Undefined, 0, fArray);
    return;
  }
  reader.reset();
  if (fArray.kind == kCV_TextArray || fArray.kind == kCV_StringArray) {
    bool changed = false;
    ConformToUnicodePolicy(true, fArray, true, &changed);
  }
  fArrayKind = fArray.kind;
  // A negative count from CVArrayCount is taken as 0.
  fCount = std::max(CVArrayCount(fArray), 0);
  // Sorting comes before BuildFirstPointer, because the first pointer and the side vectors are
  // built from the sorted elements.
  SortOneArrayCV(fArray, true, collator);
  BuildFirstPointer();
}

VStrataDataSourceArray_cv::~VStrataDataSourceArray_cv() { effcv(fArray); }

// Points fFirst at element 1 of the sorted data for the numeric kinds, at a side vector for
// durations, dates and texts, or at fHasTrue for booleans. fFirst stays null for other kinds, or
// when fArray holds no array. The side vectors must not change size afterwards, since fFirst
// points into them.
void VStrataDataSourceArray_cv::BuildFirstPointer() {
  fFirst = nullptr;
  char** handle = IsArrayKind(fArray.kind) ? CVArrayHandle(fArray) : nullptr;
  switch (fArrayKind) {
    case kCV_RealArray:
    case kCV_Long8Array:
      // Element 1 begins one element in: 8 bytes for reals and 64-bit integers, 2 for integers and
      // 4 for longints.
      if (handle) fFirst = *handle + 8;
      break;
    case kCV_IntegerArray:
      if (handle) fFirst = *handle + 2;
      break;
    case kCV_LongintArray:
      if (fTargetKind == kelp::VK_DURATION) {
        fDurations.clear();
        // Duration targets compare in milliseconds, so each longint is scaled by 1000: 5 becomes
        // 5000. Scaling by a positive factor keeps the array's sorted order.
        for (int32_t i = 1; i <= fCount; ++i) fDurations.push_back(int64_t(Element<int32_t>(fArray, i)) * 1000);
        fFirst = fDurations.data();
      } else if (handle) {
        fFirst = *handle + 4;
      }
      break;
    case kCV_DateArray: {
      fStamps.clear();
      for (int32_t i = 1; i <= fCount; ++i) {
        ChampVar cell;
        bool owns = false;
        kelp::VTime time;
        // An element that cannot be read still adds the default VTime, so fStamps keeps one entry
        // per element.
        if (GetArrayCVElem(fArray, i, -1, cell, owns, false) == 0) {
          datum date = CVGet<datum>(cell, kCVOff_Payload);
          // The empty date 0/0/0 is the empty time.
          if (date.day || date.month || date.year) time.FromUTCTime(date.year, date.month, date.day);
          if (owns) effcv(cell);
        }
        fStamps.push_back(time.GetMilliseconds());
      }
      // Stamps are sorted by number, because Find, FindWithDataPtr and a receiving copy binary
      // search them.
      std::sort(fStamps.begin(), fStamps.end());
      fFirst = fStamps.data();
      break;
    }
    case kCV_BooleanArray:
      // Scans from the last element and stops once both a true and a false have been seen.
      // fHasTrue[0] records a true, fHasTrue[1] a false.
      for (int32_t i = fCount; i >= 1 && !(fHasTrue[0] && fHasTrue[1]); --i) {
        ChampVar cell;
        bool owns = false;
        if (GetArrayCVElem(fArray, i, -1, cell, owns, false) != 0) continue;
        fHasTrue[CVGet<uint8_t>(cell, kCVOff_Payload) ? 0 : 1] = 1;
      }
      fFirst = fHasTrue;
      break;
    case kCV_UnicodeArray:
      fTexts.clear();
      // fTexts holds elements 0 to fCount, so fTexts[i] is element i. CanBeUsedWithIndex begins at
      // index 1, and PutInto sends fCount + 1 strings.
      for (int32_t i = 0; i <= fCount; ++i) {
        ChampVar cell;
        bool owns = false;
        kelp::VString text;
        if (GetArrayCVElem(fArray, i, -1, cell, owns, false) == 0) {
          CVToString(cell, text);
          if (owns) effcv(cell);
        }
        fTexts.push_back(text);
      }
      // Unicode elements are 20-byte inline strings, so element 1 starts 20 bytes in.
      if (handle) fFirst = *handle + 20;
      break;
    default: break;
  }
}

// A lower-bound binary search over elements 1 to fCount, reading each element at its own width,
// that matches only if the element at the bound equals value. In 2, 5, 9, a search for 5 ends at
// low 2 and matches, while a search for 6 ends at 3 and does not.
bool VStrataDataSourceArray_cv::FindLong8(int64_t value) const {
  // The elements by their own width; binary search for the first one not less than value.
  auto at = [&](int32_t i) -> int64_t {
    switch (fArrayKind) {
      case kCV_IntegerArray: return Element<int16_t>(fArray, i);
      case kCV_LongintArray: return Element<int32_t>(fArray, i);
      default: return Element<int64_t>(fArray, i);
    }
  };
  // Also answers false for a copy whose construction failed.
  if (!IsArrayKind(fArray.kind)) return false;
  int32_t low = 1, high = fCount + 1;
  while (low < high) {
    int32_t middle = low + (high - low) / 2;
    if (at(middle) < value) low = middle + 1; else high = middle;
  }
  return low <= fCount && at(low) == value;
}

// Finds the first element not below value - epsilon and accepts it if it is not above value +
// epsilon. The sign of epsilon is ignored. With epsilon 0.01, the array 1.0, 2.005 finds 2.0.
bool VStrataDataSourceArray_cv::FindReal(double value, double epsilon) const {
  if (fArrayKind != kCV_RealArray || !IsArrayKind(fArray.kind)) return false;
  epsilon = std::fabs(epsilon);
  int32_t low = 1, high = fCount + 1;
  while (low < high) {
    int32_t middle = low + (high - low) / 2;
    if (Element<double>(fArray, middle) < value - epsilon) low = middle + 1; else high = middle;
  }
  return low <= fCount && Element<double>(fArray, low) <= value + epsilon;
}

// Dispatches on the target field's kind, not the value's. A word search truncates the value to 16
// bits and a longint search to 32, then either looks in an integer or longint array. Text and
// other targets find nothing here, and a null value never matches.
bool VStrataDataSourceArray_cv::Find(const kelp::VValueSingle& value, const StrataCompareOptions& options) const {
  if (value.IsNull()) return false;
  switch (fTargetKind) {
    case kelp::VK_BOOLEAN: return value.GetBoolean() ? fHasTrue[0] != 0 : fHasTrue[1] != 0;
    case kelp::VK_WORD:
      return (fArrayKind == kCV_IntegerArray || fArrayKind == kCV_LongintArray) && FindLong8(int16_t(value.GetLong8()));
    case kelp::VK_LONG:
      return (fArrayKind == kCV_IntegerArray || fArrayKind == kCV_LongintArray) && FindLong8(int32_t(value.GetLong8()));
    case kelp::VK_LONG8: return fArrayKind == kCV_Long8Array && FindLong8(value.GetLong8());
    case kelp::VK_REAL: return FindReal(value.GetReal(), options.fEpsilon);
    case kelp::VK_TIME:
      // Times and durations match only a value of the same kind, looked up as a 64-bit number in
      // the sorted side vector.
      return value.GetValueKind() == kelp::VK_TIME &&
             std::binary_search(fStamps.begin(), fStamps.end(), value.GetLong8());
    case kelp::VK_DURATION:
      return value.GetValueKind() == kelp::VK_DURATION &&
             std::binary_search(fDurations.begin(), fDurations.end(), value.GetLong8());
    default: return false;
  }
}

// Reads the raw field data at the target kind's width and routes it through Find. Times and
// durations go straight to the sorted vectors. A null pointer finds nothing.
bool VStrataDataSourceArray_cv::FindWithDataPtr(const void* data, const StrataCompareOptions& options) const {
  if (!data) return false;
  // The sample argument only picks the type copied out of data; memcpy puts no alignment
  // requirement on data.
  auto read = [data](auto sample) {
    decltype(sample) value;
    std::memcpy(&value, data, sizeof value);
    return value;
  };
  switch (fTargetKind) {
    case kelp::VK_BOOLEAN: return Find(kelp::VBoolean(read(uint8_t()) != 0), options);
    case kelp::VK_WORD: return Find(kelp::VLong(read(int16_t())), options);
    case kelp::VK_LONG: return Find(kelp::VLong(read(int32_t())), options);
    case kelp::VK_LONG8: return Find(kelp::VLong8(read(int64_t())), options);
    case kelp::VK_REAL: return Find(kelp::VReal(read(double())), options);
    case kelp::VK_TIME: return std::binary_search(fStamps.begin(), fStamps.end(), read(int64_t()));
    case kelp::VK_DURATION: return std::binary_search(fDurations.begin(), fDurations.end(), read(int64_t()));
    default: return false;
  }
}

// Only Unicode copies can fail: each text from element 1 on may hold a wildcard only as its last
// character. Numeric, date and boolean copies and empty arrays always pass.
bool VStrataDataSourceArray_cv::CanBeUsedWithIndex(kelp::VIntlMgr*) const {
  if (fArrayKind != kCV_UnicodeArray || fCount == 0) return true;
  for (int32_t i = 1; i < int32_t(fTexts.size()); ++i)
    if (!IsPatternServedBySortedIndex(fTexts[size_t(i)])) return false;
  return true;
}

// Writes the target kind byte, the count, the layout byte and then the elements, in the order
// ReadFrom expects. Booleans send their two flags instead of elements.
kelp::VError VStrataDataSourceArray_cv::PutInto(kelp::VStream& stream) const {
  // A pairing whose elements are not of the target's layout (a text array compared with numbers)
  // finds nothing: it is sent as such, without data, so that the other side finds nothing either.
  const bool integers = fArrayKind == kCV_IntegerArray || fArrayKind == kCV_LongintArray;
  int32_t count = fCount;
  switch (fTargetKind) {
    case kelp::VK_WORD:
    case kelp::VK_LONG: count = integers ? fCount : 0; break;
    case kelp::VK_LONG8: count = fArrayKind == kCV_Long8Array ? fCount : 0; break;
    case kelp::VK_REAL: count = fArrayKind == kCV_RealArray ? fCount : 0; break;
    case kelp::VK_TIME: count = int32_t(fStamps.size()); break;
    case kelp::VK_DURATION: count = int32_t(fDurations.size()); break;
    case kelp::VK_STRING:
    // fTexts includes element 0, so its size less one is the element count. The string loop below
    // sends count + 1 strings, element 0 included.
    case kelp::VK_TEXT: count = fTexts.empty() ? 0 : int32_t(fTexts.size()) - 1; break;
    default: break;
  }
  stream.PutByte(fTargetKind);
  stream.PutLong(count);
  switch (fTargetKind) {
    case kelp::VK_BOOLEAN:
      stream.PutByte(kCV_BooleanArray);
      stream.PutByte(fHasTrue[0]);
      stream.PutByte(fHasTrue[1]);
      break;
    case kelp::VK_WORD:
    case kelp::VK_LONG:
      // A mismatched pairing still names the longint layout so that the reader accepts it, with
      // count already forced to 0.
      stream.PutByte(integers ? fArrayKind : uint8_t(kCV_LongintArray));
      for (int32_t i = 1; i <= count; ++i) {
        if (fArrayKind == kCV_IntegerArray)
          stream.PutWord(Element<int16_t>(fArray, i));
        else
          stream.PutLong(Element<int32_t>(fArray, i));
      }
      break;
    case kelp::VK_LONG8:
      stream.PutByte(kCV_Long8Array);
      for (int32_t i = 1; i <= count; ++i) stream.PutLong8(Element<int64_t>(fArray, i));
      break;
    case kelp::VK_REAL:
      stream.PutByte(kCV_RealArray);
      for (int32_t i = 1; i <= count; ++i) stream.PutReal(Element<double>(fArray, i));
      break;
    case kelp::VK_TIME:
    case kelp::VK_DURATION:
      stream.PutByte(kCV_Long8Array);
      // Times and durations send their side vectors, already in milliseconds, under the 64-bit
      // layout.
      for (int64_t value : fTargetKind == kelp::VK_TIME ? fStamps : fDurations) stream.PutLong8(value);
      break;
    case kelp::VK_STRING:
    case kelp::VK_TEXT:
      stream.PutByte(kCV_UnicodeArray);
      // Missing entries in fTexts go out as empty strings, so the reader always finds count + 1
      // strings.
      for (int32_t i = 0; i <= count; ++i) stream.PutString(size_t(i) < fTexts.size() ? fTexts[size_t(i)] : kelp::VString());
      break;
    default: break;
  }
  // Only the stream's last error is returned; the individual puts are not checked one by one.
  return stream.GetLastError();
}

// Rebuilds a copy from what PutInto wrote. Every count and layout byte comes from the stream, so
// each is checked before anything is allocated. fail empties every member so a half-read copy
// finds nothing, and it turns a missing stream error into kErrorBadArray.
kelp::VError VStrataDataSourceArray_cv::ReadFrom(kelp::VStream& stream) {
  auto fail = [&](kelp::VError error) {
    fCount = 0;
    fStamps.clear();
    fDurations.clear();
    fTexts.clear();
    effcv(fArray);
    BuildEmptyCV(kCV_Undefined, 0, fArray);
    fFirst = nullptr;
    return error != kelp::VE_OK ? error : kErrorBadArray;
  };
  fTargetKind = stream.GetByte();
  int32_t count = stream.GetLong();
  if (stream.GetLastError() != kelp::VE_OK) return fail(stream.GetLastError());
  // The count is limited before it is stored or used for any allocation.
  if (count < 0 || count > kMaxStreamedArrayCount) return fail(kErrorBadArray);
  fCount = count;
  switch (fTargetKind) {
    case kelp::VK_BOOLEAN:
      fArrayKind = stream.GetByte();
      // A wrong layout is judged only when its byte was read. A stream error is caught by the
      // check after the switch.
      if (stream.GetLastError() == kelp::VE_OK && fArrayKind != kCV_BooleanArray) return fail(kErrorBadArray);
      fHasTrue[0] = stream.GetByte() ? 1 : 0;
      fHasTrue[1] = stream.GetByte() ? 1 : 0;
      fFirst = fHasTrue;
      break;
    case kelp::VK_WORD:
    case kelp::VK_LONG:
    case kelp::VK_LONG8:
    case kelp::VK_REAL: {
      fArrayKind = stream.GetByte();
      // The layout each target's elements come in.
      const bool expected = fTargetKind == kelp::VK_LONG8  ? fArrayKind == kCV_Long8Array
                            : fTargetKind == kelp::VK_REAL ? fArrayKind == kCV_RealArray
                                                          : fArrayKind == kCV_IntegerArray || fArrayKind == kCV_LongintArray;
      // A layout that does not fit the target, such as a real target announcing integers, fails
      // with kErrorBadArray unless the stream itself failed.
      if (!expected) return fail(stream.GetLastError());
      // Element width for the layout: 2 for integers, 4 for longints, 8 for 64-bit integers and
      // reals. 1000 longints need at least 4000 bytes still in the stream.
      const int64_t width = fArrayKind == kCV_IntegerArray ? 2 : fArrayKind == kCV_LongintArray ? 4 : 8;
      if (!CountFits(stream, count, width)) return fail(stream.GetLastError());
      int32_t made = -1;
      switch (fArrayKind) {
        case kCV_IntegerArray: made = NewShortArray(fArray, count); break;
        case kCV_LongintArray: made = NewLongArray(fArray, count); break;
        case kCV_Long8Array: made = NewLong8Array(fArray, count); break;
        case kCV_RealArray: made = NewRealArray(fArray, count); break;
        default: return fail(stream.GetLastError());
      }
      if (made != 0 || !IsArrayKind(fArray.kind)) return fail(stream.GetLastError());
      // Reading stops at the first stream error, and the check after the switch then fails the
      // whole read.
      for (int32_t i = 1; i <= count && stream.GetLastError() == kelp::VE_OK; ++i) {
        switch (fArrayKind) {
          case kCV_IntegerArray: SetElement<int16_t>(fArray, i, stream.GetWord()); break;
          case kCV_LongintArray: SetElement<int32_t>(fArray, i, stream.GetLong()); break;
          case kCV_Long8Array: SetElement<int64_t>(fArray, i, stream.GetLong8()); break;
          default: SetElement<double>(fArray, i, stream.GetReal()); break;
        }
      }
      // Element 1 begins one element in, as BuildFirstPointer places it for a local copy.
      if (stream.GetLastError() == kelp::VE_OK) fFirst = *CVArrayHandle(fArray) + width;
      break;
    }
    case kelp::VK_TIME:
    case kelp::VK_DURATION: {
      fArrayKind = stream.GetByte();
      if (fArrayKind != kCV_Long8Array || !CountFits(stream, count, 8)) return fail(stream.GetLastError());
      std::vector<int64_t>& values = fTargetKind == kelp::VK_TIME ? fStamps : fDurations;
      // The vector is sized from a count that CountFits has already checked against the remaining
      // bytes.
      values.resize(size_t(count));
      for (int32_t i = 0; i < count; ++i) values[size_t(i)] = stream.GetLong8();
      fFirst = values.data();
      break;
    }
    case kelp::VK_STRING:
    case kelp::VK_TEXT: {
      fArrayKind = stream.GetByte();
      // Each string takes at least its 4-byte length.
      if (fArrayKind != kCV_UnicodeArray || !CountFits(stream, count + 1, 4) || NewStrUnicodeArray(fArray, count) != 0) return fail(stream.GetLastError());
      for (int32_t i = 0; i <= count && stream.GetLastError() == kelp::VE_OK; ++i) {
        kelp::VString text;
        // A failed string read ends the loop, and the stream's error then fails the read after the
        // switch.
        if (stream.GetString(text) != kelp::VE_OK) break;
        if (!SetStringInArray(fArray, i, text)) return fail(kErrorBadArray);
        fTexts.push_back(text);
      }
      if (stream.GetLastError() == kelp::VE_OK) fFirst = *CVArrayHandle(fArray) + 20;
      break;
    }
    case kelp::VK_BYTE:
    case kelp::VK_FLOAT:
    case kelp::VK_BLOB:
    case kelp::VK_IMAGE:
    // These targets carry only their kind and count. The copy keeps no elements and fFirst is not
    // set.
    case kelp::VK_UUID: break;  // written without their data
    default: return fail(kErrorBadArray);
  }
  if (stream.GetLastError() != kelp::VE_OK) return fail(stream.GetLastError());
  return kelp::VE_OK;
}

// The creator registered for native arrays builds an empty copy and fills it from the stream. The
// VRefPtr adopts the new object and releases it on failure. On success, an extra Retain hands one
// reference to the caller before the VRefPtr drops its own.
StrataArrayOfValues* VStrataDataSourceArray_cv::Creator(kelp::OsType, kelp::VStream* stream, kelp::VError& outErr) {
  if (!stream || stream->GetLastError() != kelp::VE_OK) return nullptr;
  auto array = kelp::VRefPtr<VStrataDataSourceArray_cv>::Adopt(new VStrataDataSourceArray_cv());
  BuildEmptyCV(kCV_Undefined, 0, array->fArray);
  kelp::VError error = array->ReadFrom(*stream);
  if (error != kelp::VE_OK) {
    outErr = error;
    return nullptr;
  }
  array->Retain();
  return array.Get();
}

// ------------------------------------------------------------------------------------------------
// The value list

VStrataDataSourceArray_vvalue::VStrataDataSourceArray_vvalue(const VDataSource_array& array, uint8_t targetKind) {
  // Collects every element of a clone of the source as a value object, asking for durations when
  // the target is a duration field. The values are then sorted so that Find can binary search
  // them.
  std::unique_ptr<VDataSource_array> reader(array.Clone());
  if (!reader) return;
  const int32_t count = reader->GetCount();
  for (int32_t i = 1; i <= count; ++i) {
    const kelp::VValueSingle* value = nullptr;
    EDataSourceError code = reader->GetVValue(i, &value, targetKind == kelp::VK_DURATION, -1);
    if (code != kDS_OK || !value) {
      // A list missing one of its values would find less than the array holds: it finds nothing.
      delete value;
      fValues.clear();
      return;
    }
    // The list takes ownership of each value GetVValue handed back.
    fValues.emplace_back(const_cast<kelp::VValueSingle*>(value));
  }
  Sort();
}

// stable_sort with the plain comparison (no like, no diacritics) keeps equal values in their input
// order.
void VStrataDataSourceArray_vvalue::Sort() {
  std::stable_sort(fValues.begin(), fValues.end(), [](const auto& a, const auto& b) {
    return CompareValues(*a, *b, false, false) < 0;
  });
}

// Finds the first element not below value and tests that one alone: for equality, or, with
// beginsWith, for whether it starts with value. In "ab", "abc", "b", a begins-with search for "ab"
// stops at "ab" and matches.
bool VStrataDataSourceArray_vvalue::Find(const kelp::VValueSingle& value, bool beginsWith, bool like) const {
  auto at = std::lower_bound(fValues.begin(), fValues.end(), &value, [like](const auto& element, const auto* v) {
    return CompareValues(*element, *v, like, false) < 0;
  });
  if (at == fValues.end()) return false;
  if (beginsWith) return BeginsWith(**at, value, like);
  return CompareValues(**at, value, like, false) == 0;
}

// The same search, with the request's like and diacritical settings used for both the bound and
// the equality test. An empty list finds nothing.
bool VStrataDataSourceArray_vvalue::Find(const kelp::VValueSingle& value, const StrataCompareOptions& options) const {
  auto at = std::lower_bound(fValues.begin(), fValues.end(), &value, [&](const auto& element, const auto* v) {
    return CompareValues(*element, *v, options.fLike, options.fDiacritical) < 0;
  });
  return at != fValues.end() && CompareValues(**at, value, options.fLike, options.fDiacritical) == 0;
}

bool VStrataDataSourceArray_vvalue::CanBeUsedWithIndex(kelp::VIntlMgr*) const {
  // The first value's kind decides. A list whose first value is not text always passes; otherwise
  // every value may hold a wildcard only as its last character.
  if (fValues.empty() || !IsTextKind(fValues.front()->GetValueKind())) return true;
  for (const auto& value : fValues) {
    kelp::VString text;
    value->GetString(text);
    if (!IsPatternServedBySortedIndex(text)) return false;
  }
  return true;
}

// Writes the count, then for each value its kind as a word followed by the value's own stream
// form; Creator reads them back in that order. A value's write error is recorded on the stream and
// returned at once.
kelp::VError VStrataDataSourceArray_vvalue::PutInto(kelp::VStream& stream) const {
  stream.PutLong(kelp::sLONG(fValues.size()));
  for (const auto& value : fValues) {
    stream.PutWord(kelp::sWORD(value->GetValueKind()));
    if (kelp::VError error = value->WriteToStream(&stream)) return stream.SetError(error);
  }
  return stream.GetLastError();
}

// The creator registered for value lists reads a count, then kind and value pairs, building each
// value from its kind. Any failure returns null with the stream's error or kErrorBadArray, and the
// adopted list is released with the values read so far.
StrataArrayOfValues* VStrataDataSourceArray_vvalue::Creator(kelp::OsType, kelp::VStream* stream,
                                                            kelp::VError& outErr) {
  if (!stream || stream->GetLastError() != kelp::VE_OK) return nullptr;
  auto list = kelp::VRefPtr<VStrataDataSourceArray_vvalue>::Adopt(new VStrataDataSourceArray_vvalue());
  const int32_t count = stream->GetLong();
  // Each value takes at least its 2-byte kind: a forged count ends with the stream's bytes.
  bool good = stream->GetLastError() == kelp::VE_OK && CountFits(*stream, count, 2);
  // A kind that NewValueFromKind cannot build, or a value that fails to read, sets good to false
  // and ends the loop.
  for (int32_t i = 0; good && i < count; ++i) {
    const kelp::sWORD kind = stream->GetWord();
    std::unique_ptr<kelp::VValueSingle> value(
        stream->GetLastError() == kelp::VE_OK ? kelp::VValue::NewValueFromKind(kelp::ValueKind(kind)) : nullptr);
    good = value && value->ReadFromStream(stream) == kelp::VE_OK && stream->GetLastError() == kelp::VE_OK;
    if (good) list->fValues.push_back(std::move(value));
  }
  if (!good) {
    outErr = stream->GetLastError() != kelp::VE_OK ? stream->GetLastError() : kErrorBadArray;
    return nullptr;
  }
  // Values from elsewhere are sorted again: Find relies on the order.
  list->Sort();
  // One reference goes to the caller; the VRefPtr releases its own on return.
  list->Retain();
  return list.Get();
}

// ------------------------------------------------------------------------------------------------
// The collection of arrays

VCollection_ArraySources::VCollection_ArraySources(std::vector<FieldAndSourceArray>& columns, uint32_t options,
                                                   bool recordNumbers)
    : fColumns(columns), fOptions(options) {
  // fFields and fFieldKinds get one entry per column, parallel to fColumns. Each entry is the
  // column's numbered field, or the table's primary key when the number is 0 and record numbers
  // are not requested; otherwise it is null with kind 0. Each field is retained here and released
  // in the destructor.
  for (const FieldAndSourceArray& column : fColumns) {
    auto table = kelp::VRefPtr<CStrataTable>::Adopt(column.fTable ? column.fTable->RetainStrataTable() : nullptr);
    CStrataField* field = nullptr;
    if (table && column.fField != 0) field = table->RetainNthField(column.fField);
    else if (table && !recordNumbers) field = table->RetainPrimaryKeyField();
    fFields.push_back(field);
    fFieldKinds.push_back(field ? uint8_t(field->GetType()) : 0);
  }
}

VCollection_ArraySources::~VCollection_ArraySources() {
  for (CStrataField* field : fFields)
    if (field) field->Release();
}

// Columns count from 1, and any column outside 1 to the column count gives null.
VDataSource_array* VCollection_ArraySources::Array(kelp::sLONG column) const {
  return column >= 1 && size_t(column) <= fColumns.size() ? fColumns[size_t(column - 1)].fArray : nullptr;
}

// Turns a data source code into an engine error. A kind mismatch raises kErrorArrayKindForField
// with the column's field name (empty when there is no field). kDS_Memory becomes kErrorBadArray,
// and any other failure becomes kErrorCollectionWrite.
kelp::VError VCollection_ArraySources::CheckDataSourceError(EDataSourceError code, kelp::sLONG column) const {
  if (code == kDS_OK) return kelp::VE_OK;
  if (code == kDS_KindMismatch) {
    kelp::VString name;
    CStrataField* field = column >= 1 && size_t(column) <= fFields.size() ? fFields[size_t(column - 1)] : nullptr;
    if (field) field->GetName(name);
    ThrowErrorAndReleaseNoDisplay(new VErrorQ7_generic(kErrorArrayKindForField, kelp::VString(), name));
    return MakeErrorQ7(kErrorArrayKindForField);
  }
  const kelp::VError error = code == kDS_Memory ? kErrorBadArray : kErrorCollectionWrite;
  return kelp::_ThrowError(error);
}

// Resizes every column to n rows. A negative n or one over INT32_MAX is refused, and a column
// without an array fails. Columns resized before a failure keep their new size.
kelp::VError VCollection_ArraySources::SetCollectionSize(kelp::sLONG8 n, bool) {
  if (n < 0 || n > INT32_MAX) return kelp::_ThrowError(kErrorBadArray);
  for (const FieldAndSourceArray& column : fColumns) {
    if (!column.fArray || column.fArray->ResizeForKind(int32_t(n), kCV_Undefined, 0, false) != kDS_OK)
      return kelp::_ThrowError(kErrorBadArray);
  }
  return kelp::VE_OK;
}

kelp::sLONG VCollection_ArraySources::GetNumberOfColumns() const { return kelp::sLONG(fColumns.size()); }

// The size is the first column's count, and zero when there are no columns.
kelp::sLONG8 VCollection_ArraySources::GetCollectionSize() const {
  VDataSource_array* first = Array(1);
  return first ? first->GetCount() : 0;
}

CStrataField* VCollection_ArraySources::GetColumnRef(kelp::sLONG column) const {
  return column >= 1 && size_t(column) <= fFields.size() ? fFields[size_t(column - 1)] : nullptr;
}

kelp::VError VCollection_ArraySources::SetNthElement(kelp::sLONG8 row, kelp::sLONG column,
                                                     const kelp::VValueSingle& value) {
  VDataSource_array* array = Array(column);
  // Unknown columns and rows outside 0 to INT32_MAX go through CheckDataSourceError as out of
  // range, which raises kErrorCollectionWrite.
  if (!array || row < 0 || row > INT32_MAX) return CheckDataSourceError(kDS_IndexOutOfRange, column);
  return CheckDataSourceError(array->StoreVValue(int32_t(row), value, fOptions), column);
}

bool VCollection_ArraySources::TakeNthText(kelp::sLONG8 row, kelp::sLONG column, kelp::VString& text) {
  VDataSource_array* array = Array(column);
  // False for an unknown column or a row outside the int32 range; otherwise the array's TakeString
  // answers.
  return array && row >= 0 && row <= INT32_MAX && array->TakeString(int32_t(row), text);
}

kelp::VError VCollection_ArraySources::GetNthElement(kelp::sLONG8 row, kelp::sLONG column,
                                                     const kelp::VValueSingle*& outValue, bool& outOwned) const {
  outValue = nullptr;
  outOwned = true;
  VDataSource_array* array = Array(column);
  if (!array || row < 0 || row > INT32_MAX) return CheckDataSourceError(kDS_IndexOutOfRange, column);
  // Array having answered means column is in range, and fFieldKinds has one entry per column.
  // Duration columns ask for durations, so their longint elements come back as durations.
  const bool duration = fFieldKinds[size_t(column - 1)] == kelp::VK_DURATION;
  return CheckDataSourceError(array->GetVValue(int32_t(row), &outValue, duration, -1), column);
}

kelp::VError VCollection_ArraySources::AddOneElement(kelp::sLONG column, const kelp::VValueSingle& value) {
  VDataSource_array* array = Array(column);
  if (!array) return CheckDataSourceError(kDS_IndexOutOfRange, column);
  // Appends by growing the column by one and storing at the new last index: with 4 elements, the
  // value lands at 5. A failed resize skips the store.
  const int32_t next = array->GetCount() + 1;
  EDataSourceError code = array->ResizeForKind(next, kCV_Undefined, 0, false);
  if (code == kDS_OK) code = array->SetVValue(next, value, fOptions, -1);
  return CheckDataSourceError(code, column);
}

// Gives the bytes element row takes in its raw form: fixed widths for the numeric, time and
// duration kinds, and for floats and texts the space of the value actually read. A kind mismatch
// sets outNotHandled and any other failure sets outErr; both return 0.
kelp::VSize VCollection_ArraySources::GetNthElementSpace(kelp::sLONG8 row, kelp::sLONG column, kelp::ValueKind kind,
                                                         bool& outNotHandled, kelp::VError& outErr) const {
  outNotHandled = false;
  outErr = kelp::VE_OK;
  switch (kind) {
    case kelp::VK_BOOLEAN:
    case kelp::VK_BYTE: return 1;
    case kelp::VK_WORD: return 2;
    case kelp::VK_LONG: return 4;
    case kelp::VK_FLOAT:
    case kelp::VK_STRING:
    case kelp::VK_TEXT: {
      VDataSource_array* array = Array(column);
      std::unique_ptr<kelp::VValueSingle> value(kelp::VValue::NewValueFromKind(kind));
      EDataSourceError code = array && value && row >= 0 && row <= INT32_MAX
                                  ? array->GetVValue(int32_t(row), *value, false, -1)
                                  : kDS_IndexOutOfRange;
      if (code == kDS_KindMismatch) {
        outNotHandled = true;
        return 0;
      }
      if (code != kDS_OK) {
        outErr = kErrorBadArray;
        return 0;
      }
      return value->GetSpace();
    }
    case kelp::VK_LONG8:
    case kelp::VK_REAL:
    case kelp::VK_TIME:
    case kelp::VK_DURATION: return 8;
    default: outNotHandled = true; return 0;
  }
}

// Writes element row in the raw form of kind at destination and returns the byte after it. When
// nothing is written it returns destination itself, with outNotHandled or outErr telling why. For
// the fixed-width kinds, the bytes are written before the result code is checked.
void* VCollection_ArraySources::WriteNthElementToPtr(kelp::sLONG8 row, kelp::sLONG column, void* destination,
                                                     kelp::ValueKind kind, bool& outNotHandled,
                                                     kelp::VError& outErr) const {
  outNotHandled = false;
  outErr = kelp::VE_OK;
  VDataSource_array* array = Array(column);
  if (!array || !destination || row < 0 || row > INT32_MAX) {
    outErr = kErrorBadArray;
    return destination;
  }
  const int32_t i = int32_t(row);
  auto* bytes = static_cast<uint8_t*>(destination);
  EDataSourceError code = kDS_OK;
  void* end = destination;
  switch (kind) {
    case kelp::VK_BOOLEAN: {
      bool value = false;
      code = array->GetBool(i, &value);
      *bytes = value ? 1 : 0;
      end = bytes + 1;
      break;
    }
    case kelp::VK_BYTE: {
      int32_t value = 0;
      code = array->GetLong(i, &value);
      *bytes = uint8_t(value);
      end = bytes + 1;
      break;
    }
    case kelp::VK_WORD: {
      int16_t value = 0;
      code = array->GetWord(i, &value);
      std::memcpy(bytes, &value, 2);
      end = bytes + 2;
      break;
    }
    case kelp::VK_LONG: {
      int32_t value = 0;
      code = array->GetLong(i, &value);
      std::memcpy(bytes, &value, 4);
      end = bytes + 4;
      break;
    }
    case kelp::VK_LONG8: {
      int64_t value = 0;
      code = array->GetLong8(i, &value);
      std::memcpy(bytes, &value, 8);
      end = bytes + 8;
      break;
    }
    case kelp::VK_REAL: {
      double value = 0;
      code = array->GetReal(i, &value);
      std::memcpy(bytes, &value, 8);
      end = bytes + 8;
      break;
    }
    case kelp::VK_FLOAT:
    case kelp::VK_TIME:
    case kelp::VK_DURATION:
    case kelp::VK_STRING:
    case kelp::VK_TEXT: {
      std::unique_ptr<kelp::VValueSingle> value(kelp::VValue::NewValueFromKind(kind));
      // Floats, times, durations and texts go through a value object whose WriteToPtr lays out the
      // raw form and returns its end; a null end counts as an error.
      code = value ? array->GetVValue(i, *value, kind == kelp::VK_DURATION, -1) : kDS_Memory;
      if (code == kDS_OK) end = value->WriteToPtr(destination);
      if (code == kDS_OK && !end) {
        outErr = kErrorBadArray;
        return destination;
      }
      break;
    }
    default: outNotHandled = true; return destination;
  }
  // A kind mismatch from the array leaves the caller to handle this element another way.
  if (code == kDS_KindMismatch) {
    outNotHandled = true;
    return destination;
  }
  if (code != kDS_OK) {
    outErr = kErrorBadArray;
    return destination;
  }
  return end;
}

// Stores raw data of kind at element row, and null data clears the element. Each kind becomes a
// value object that SetVValue converts with the collection's options. An unlisted kind, or one the
// array cannot take, sets outNotHandled and returns VE_OK.
kelp::VError VCollection_ArraySources::SetNthElementRawData(kelp::sLONG8 row, kelp::sLONG column, const void* data,
                                                            kelp::ValueKind kind, bool& outNotHandled) {
  outNotHandled = false;
  VDataSource_array* array = Array(column);
  if (!array || row < 0 || row > INT32_MAX) return kelp::_ThrowError(kErrorBadArray);
  const int32_t i = int32_t(row);
  if (!data) {
    EDataSourceError code = array->ClearElement(i);
    return code == kDS_OK ? kelp::VE_OK : kelp::_ThrowError(kErrorBadArray);
  }
  std::unique_ptr<kelp::VValueSingle> value;
  auto read = [data](auto sample) {
    decltype(sample) v;
    std::memcpy(&v, data, sizeof v);
    return v;
  };
  switch (kind) {
    case kelp::VK_BOOLEAN: value = std::make_unique<kelp::VBoolean>(read(uint8_t()) != 0); break;
    case kelp::VK_BYTE: value = std::make_unique<kelp::VLong>(read(uint8_t())); break;
    case kelp::VK_WORD: value = std::make_unique<kelp::VLong>(read(int16_t())); break;
    case kelp::VK_LONG: value = std::make_unique<kelp::VLong>(read(int32_t())); break;
    case kelp::VK_LONG8: value = std::make_unique<kelp::VLong8>(read(int64_t())); break;
    case kelp::VK_REAL: value = std::make_unique<kelp::VReal>(read(double())); break;
    case kelp::VK_FLOAT:
    case kelp::VK_TIME:
    case kelp::VK_DURATION:
      value.reset(kelp::VValue::NewValueFromKind(kind));
      if (value) value->LoadFromPtr(data);
      break;
    case kelp::VK_STRING:
    case kelp::VK_TEXT: {
      // Text raw data is a 4-byte character count followed by that many UniChars, so a count of 3
      // reads 6 bytes of characters from offset 4.
      const uint32_t length = read(uint32_t());
      value = std::make_unique<kelp::VStringValue>(
          kelp::VString(reinterpret_cast<const kelp::UniChar*>(static_cast<const uint8_t*>(data) + 4),
                        kelp::VIndex(length)));
      break;
    }
    case kelp::VK_UUID: {
      // A UUID is stored through a string value holding its text form.
      std::unique_ptr<kelp::VValueSingle> uuid(kelp::VValue::NewValueFromKind(kelp::VK_UUID));
      if (!uuid) return kelp::_ThrowError(kErrorBadArray);
      uuid->LoadFromPtr(data);
      kelp::VString text;
      uuid->GetString(text);
      value = std::make_unique<kelp::VStringValue>(text);
      break;
    }
    default: outNotHandled = true; return kelp::VE_OK;
  }
  if (!value) return kelp::_ThrowError(kErrorBadArray);
  EDataSourceError code = array->SetVValue(i, *value, fOptions, -1);
  if (code == kDS_KindMismatch) {
    outNotHandled = true;
    return kelp::VE_OK;
  }
  return code == kDS_OK ? kelp::VE_OK : kelp::_ThrowError(kErrorBadArray);
}

// Collections of arrays are not streamed: PutInto always answers kVE_DB_CannotBeStreamed.
kelp::VError VCollection_ArraySources::PutInto(kelp::VStream&) const { return kVE_DB_CannotBeStreamed; }

// ------------------------------------------------------------------------------------------------
// Start-up registration

kelp::VError DidLoadStrataComponent(CStrataManager* manager) {
  // Registers the value-list and native-array creators under their kinds, then the language
  // expression creator, whose result alone is returned.
  if (!manager) return kelp::VE_INVALID_PARAMETER;
  manager->RegisterArrayOfValuesCreator(kStrataArrayOfValues_Values, VStrataDataSourceArray_vvalue::Creator);
  manager->RegisterArrayOfValuesCreator(kStrataArrayOfValues_Native, VStrataDataSourceArray_cv::Creator);
  return manager->RegisterLanguageExpressionCreator(VDBLanguageExpression::Creator);
}
