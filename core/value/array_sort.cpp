// Array sort and search: the multi-array merge sort, the general search with its per-kind handlers
// and the typed finders.
#include "core/value/array_sort.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/text/dates.h"
#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "core/text/text_compare.h"
#include "core/value/champvar_elements.h"
#include "core/value/conversions.h"
#include "core/value/pointer_services.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vinline_string.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtask.h"

namespace inl = kelp::VInlineString;
using kelp::VCollator;
using kelp::VString;

thread_local int32_t gSortAllocationsBeforeFailure = -1;

namespace {

template <class T>
T ReadAt(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool GetBit(const char* bytes, int64_t i) { return (uint8_t(bytes[i / 8]) >> (i % 8)) & 1; }
void SetBit(char* bytes, int64_t i, bool on) {
  if (on) bytes[i / 8] = char(uint8_t(bytes[i / 8]) | (1u << (i % 8)));
  else bytes[i / 8] = char(uint8_t(bytes[i / 8]) & ~(1u << (i % 8)));
}

// The last element an array really holds (n, or less when its handle is short); −1 when none.
int32_t LastElement(const ChampVar& cv) { return std::min(CVArrayCount(cv), ElementCount(cv) - 1); }

const char* ElementAt(const ChampVar& cv, int32_t i) { return *CVArrayHandle(cv) + ElementOffset(cv, i); }

// Whether the sort may take memory now (tests make it fail on purpose); sets erreure when not.
bool SortMayAllocate() {
  if (gSortAllocationsBeforeFailure < 0) return true;
  if (gSortAllocationsBeforeFailure == 0) {
    erreure = os::memFullErr;
    return false;
  }
  --gSortAllocationsBeforeFailure;
  return true;
}

char** SortNewHandle(int64_t size) { return SortMayAllocate() ? nouvhandle(size) : nullptr; }

// The ordinary comparison of two texts by a collator (accents significant, case not), or by code
// units when there is no collation data: −1, 0 or 1.
int CollateStrings(const VCollator* collator, const VString& a, const VString& b) {
  if (!collator) {
    int c = a.View().compare(b.View());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  kelp::sLONG c = collator->CompareString(a.GetCPointer(), a.GetLength(), b.GetCPointer(), b.GetLength(), true);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// ================================================================================================
// The sort engine

// One key's elements 0..N, copied when the sort starts so that comparisons never read the arrays
// themselves: other processes run while a long sort yields, and may change or free what the arrays
// hold meanwhile.
struct KeyColumn {
  enum class Form { Equal, Real, Integer, Date, Text, Unicode };
  Form fForm = Form::Equal;       // how elements compare; Equal for kinds without an order
  bool fAscending = true;
  const VCollator* fCollator = nullptr;  // Text: the task's; Unicode: the block's
  std::vector<double> fReals;     // Real
  std::vector<int64_t> fIntegers; // Integer (integers, longints, times, 64-bit integers, booleans)
  std::vector<datum> fDates;      // Date
  std::vector<VString> fTexts;    // Text and Unicode
  std::vector<uint8_t> fHasText;  // Text: whether the element holds text at all
};

class QSortMultiArray {
 public:
  explicit QSortMultiArray(sortarraysLink* block) : fBlock(block) {}
  virtual ~QSortMultiArray() {
    effhandle(fWork);
    effhandle(&fBlock->order);
  }

  // Takes N from the first key's array, builds the identity order, copies the keys and makes the
  // work buffer. Returns 0 or the memory error (nothing is sorted then).
  int16_t Init();
  // Sorts positions first..last (position p stands for order entry p + 1).
  void MergeSortIter(int32_t first, int32_t last);
  // Merges the sorted runs first..middle − 1 and middle..last.
  void MergeArrays(int32_t first, int32_t middle, int32_t last);
  // Compares elements i and j by the keys: negative when i goes first, positive when j does, 0 when
  // they are equal for every key.
  int CompareElements(int32_t i, int32_t j) const;
  // Applies the order to every array of the block; all or nothing. Returns 0 or the memory error.
  int16_t Reorder();

  int32_t GetCount() const { return fCount; }

 private:
  bool SnapshotKey(const ChampVar& cv, bool ascending, KeyColumn& column) const;

  sortarraysLink* fBlock;          // the caller's parameter block
  int32_t fCount = 0;              // N
  int32_t* fOrder = nullptr;       // entries 0..N of the block's order handle
  char** fWork = nullptr;          // N + 1 positions for merging
  std::vector<KeyColumn> fKeys;    // the private copies of the keys, in key order
};

ChampVar ArrayOfBlock(const sortarraysLink* block, int32_t position) {
  ChampVar cv;
  cv.kind = kCV_Undefined;
  if (position >= 0 && position < block->arrayCount && block->arrays &&
      gethsize(block->arrays) >= int64_t(position + 1) * kCVRowSize)
    std::memcpy(&cv, *block->arrays + int64_t(position) * kCVRowSize, kCVRowSize);
  return cv;
}

bool QSortMultiArray::SnapshotKey(const ChampVar& cv, bool ascending, KeyColumn& column) const {
  column.fAscending = ascending;
  if (!IsArrayKind(cv.kind)) return true;  // compares equal
  size_t size = size_t(fCount) + 1;
  int32_t last = std::min(LastElement(cv), fCount);
  try {
    switch (cv.kind) {
      case kCV_RealArray:
        column.fForm = KeyColumn::Form::Real;
        column.fReals.assign(size, 0.0);
        for (int32_t i = 0; i <= last; ++i) column.fReals[i] = ReadAt<double>(ElementAt(cv, i));
        break;
      case kCV_IntegerArray: case kCV_LongintArray: case kCV_TimeArray: case kCV_Long8Array:
      case kCV_BooleanArray:
        column.fForm = KeyColumn::Form::Integer;
        column.fIntegers.assign(size, 0);
        for (int32_t i = 0; i <= last; ++i) {
          switch (cv.kind) {
            case kCV_IntegerArray: column.fIntegers[i] = ReadAt<int16_t>(ElementAt(cv, i)); break;
            case kCV_Long8Array: column.fIntegers[i] = ReadAt<int64_t>(ElementAt(cv, i)); break;
            case kCV_BooleanArray: column.fIntegers[i] = GetBit(*CVArrayHandle(cv), i); break;
            default: column.fIntegers[i] = ReadAt<int32_t>(ElementAt(cv, i)); break;
          }
        }
        break;
      case kCV_DateArray:
        column.fForm = KeyColumn::Form::Date;
        column.fDates.assign(size, datum{0, 0, 0});
        for (int32_t i = 0; i <= last; ++i) column.fDates[i] = ReadAt<datum>(ElementAt(cv, i));
        break;
      case kCV_TextArray: case kCV_StringArray:
        // Compared as CompareStringQ7 without the wildcard compares them, converted once here.
        column.fForm = KeyColumn::Form::Text;
        column.fCollator = VCollator::GetCurrent();
        column.fTexts.resize(size);
        column.fHasText.assign(size, 0);
        for (int32_t i = 0; i <= last; ++i) {
          const char* p = ElementAt(cv, i);
          const char* bytes = nullptr;
          int64_t length = 0;
          if (cv.kind == kCV_TextArray) {
            char** h = ReadAt<ccrecord>(p).h;
            length = gethsize(h);
            bytes = length > 0 ? *h : nullptr;
          } else {
            length = std::min<int32_t>(uint8_t(p[0]), StringArrayElementSize(cv) - 1);
            bytes = p + 1;
          }
          if (length <= 0) continue;
          column.fHasText[i] = 1;
          if (!MacStringToVString(bytes, length, column.fTexts[i])) return false;
        }
        break;
      case kCV_UnicodeArray:
        column.fForm = KeyColumn::Form::Unicode;
        column.fCollator = fBlock->collator ? fBlock->collator : VCollator::GetCurrent();
        column.fTexts.resize(size);
        // The copies share the elements' buffers, which stay alive as long as the copies do.
        for (int32_t i = 0; i <= last; ++i) column.fTexts[i] = inl::ToString(ElementAt(cv, i));
        break;
      default:
        // Two-dimensional, picture, pointer, BLOB and object arrays have no order: every pair is equal.
        break;
    }
  } catch (const std::bad_alloc&) {
    erreure = os::memFullErr;
    return false;
  }
  return true;
}

int16_t QSortMultiArray::Init() {
  erreure = 0;
  fBlock->order = nullptr;
  fBlock->elementCount = 0;
  if (fBlock->keyCount < 1 || !fBlock->keys) return 0;
  ChampVar first = ArrayOfBlock(fBlock, fBlock->keys[0].position);
  fCount = IsArrayKind(first.kind) ? std::max(CVArrayCount(first), 0) : 0;
  if (fCount >= INT32_MAX / 4 - 1) fCount = 0;  // no handle could hold its order
  fBlock->elementCount = fCount;

  fBlock->order = SortNewHandle((int64_t(fCount) + 1) * 4);
  if (!fBlock->order) return erreure ? erreure : int16_t(os::memFullErr);
  fOrder = reinterpret_cast<int32_t*>(*fBlock->order);
  for (int32_t i = 0; i <= fCount; ++i) fOrder[i] = i;
  if (fCount < 2) return 0;

  if (!SortMayAllocate()) return erreure;
  try {
    fKeys.resize(size_t(fBlock->keyCount));
  } catch (const std::bad_alloc&) {
    erreure = os::memFullErr;
    return erreure;
  }
  for (int32_t k = 0; k < fBlock->keyCount; ++k) {
    ChampVar cv = ArrayOfBlock(fBlock, fBlock->keys[k].position);
    if (!SortMayAllocate() || !SnapshotKey(cv, fBlock->keys[k].ascending, fKeys[size_t(k)]))
      return erreure ? erreure : int16_t(os::memFullErr);
  }
  fWork = SortNewHandle((int64_t(fCount) + 1) * 4);
  if (!fWork) return erreure ? erreure : int16_t(os::memFullErr);
  return 0;
}

int QSortMultiArray::CompareElements(int32_t i, int32_t j) const {
  if (i == j) return 0;
  for (const KeyColumn& key : fKeys) {
    int c = 0;
    switch (key.fForm) {
      case KeyColumn::Form::Equal: break;
      case KeyColumn::Form::Real: {
        // Two reals that are not ordered (NaN) count as equal.
        double a = key.fReals[size_t(i)], b = key.fReals[size_t(j)];
        c = a < b ? -1 : a > b ? 1 : 0;
        break;
      }
      case KeyColumn::Form::Integer: {
        int64_t a = key.fIntegers[size_t(i)], b = key.fIntegers[size_t(j)];
        c = a < b ? -1 : a > b ? 1 : 0;
        break;
      }
      case KeyColumn::Form::Date: {
        const datum& a = key.fDates[size_t(i)];
        const datum& b = key.fDates[size_t(j)];
        c = infstrictd(a, b) ? -1 : supstrictd(a, b) ? 1 : 0;
        break;
      }
      case KeyColumn::Form::Text: {
        bool a = key.fHasText[size_t(i)], b = key.fHasText[size_t(j)];
        // An element without text sorts before any element with text.
        if (!a || !b) c = a == b ? 0 : a ? 1 : -1;
        else c = CollateStrings(key.fCollator, key.fTexts[size_t(i)], key.fTexts[size_t(j)]);
        break;
      }
      case KeyColumn::Form::Unicode:
        c = CollateStrings(key.fCollator, key.fTexts[size_t(i)], key.fTexts[size_t(j)]);
        break;
    }
    if (c != 0) return key.fAscending ? c : -c;
  }
  return 0;
}

void QSortMultiArray::MergeArrays(int32_t first, int32_t middle, int32_t last) {
  int32_t* work = reinterpret_cast<int32_t*>(*fWork);
  int32_t* entries = fOrder + 1;  // position p is order entry p + 1
  int32_t left = first, right = middle, out = first;
  while (left < middle && right <= last) {
    // The right one goes first only when the left one must follow it: equal elements keep their order.
    if (CompareElements(entries[left], entries[right]) > 0) work[out++] = entries[right++];
    else work[out++] = entries[left++];
  }
  while (left < middle) work[out++] = entries[left++];
  while (right <= last) work[out++] = entries[right++];
  std::memcpy(entries + first, work + first, size_t(last - first + 1) * 4);
}

void QSortMultiArray::MergeSortIter(int32_t first, int32_t last) {
  if (first >= last) return;
  int32_t middle = first + (last - first) / 2;
  MergeSortIter(first, middle);
  MergeSortIter(middle + 1, last);
  MergeArrays(first, middle + 1, last);
  if (last - first > 1000) kelp::VTask::Yield();
}

int16_t QSortMultiArray::Reorder() {
  if (fCount < 2) return 0;
  // One scratch block serves every array in turn; it is taken before any array changes, so that a
  // memory failure leaves every array as it was.
  int64_t scratchSize = 0;
  for (int32_t a = 0; a < fBlock->arrayCount; ++a) {
    ChampVar cv = ArrayOfBlock(fBlock, a);
    if (!IsArrayKind(cv.kind) || LastElement(cv) < fCount) continue;
    int64_t size = cv.kind == kCV_BooleanArray ? 1
                   : cv.kind == kCV_StringArray ? StringArrayElementSize(cv)
                                                : GetArrayElementSize(cv.kind);
    scratchSize = std::max(scratchSize, size * (int64_t(fCount) + 1));
  }
  if (scratchSize == 0) return 0;
  char** scratch = SortNewHandle(scratchSize);
  if (!scratch) return erreure ? erreure : int16_t(os::memFullErr);

  for (int32_t a = 0; a < fBlock->arrayCount; ++a) {
    ChampVar cv = ArrayOfBlock(fBlock, a);
    // Arrays with fewer than N elements are not reordered; neither is a damaged one whose handle
    // holds fewer elements than its count says.
    if (!IsArrayKind(cv.kind) || LastElement(cv) < fCount) continue;
    char* elements = *CVArrayHandle(cv);
    char* s = *scratch;
    if (cv.kind == kCV_BooleanArray) {
      for (int32_t l = 1; l <= fCount; ++l) s[l] = GetBit(elements, l);
      for (int32_t l = 1; l <= fCount; ++l) SetBit(elements, l, s[fOrder[l]] != 0);
      continue;
    }
    // Storage owned by elements moves with them: only the element bytes are permuted.
    int64_t size = cv.kind == kCV_StringArray ? StringArrayElementSize(cv) : GetArrayElementSize(cv.kind);
    char* first = elements + ElementOffset(cv, 0);
    std::memcpy(s, first, size_t(size * (int64_t(fCount) + 1)));
    for (int32_t l = 1; l <= fCount; ++l)
      std::memcpy(first + size * l, s + size * fOrder[l], size_t(size));
  }
  effhandle(scratch);
  return 0;
}

}  // namespace

int16_t QuickSortArrayCV(sortarraysLink* block) {
  erreure = 0;
  if (!block) return 0;
  QSortMultiArray sorter(block);
  int16_t err = sorter.Init();
  if (err != 0) return err;
  if (sorter.GetCount() > 1) sorter.MergeSortIter(0, sorter.GetCount() - 1);
  err = sorter.Reorder();
  erreure = err;
  return err;
}

namespace {

int16_t SortArrays(ChampVar* arrays[], int32_t n, bool ascending, VCollator* collator) {
  char** heads = nouvhandle(int64_t(n) * kCVRowSize, 0);
  if (!heads) return erreure;
  for (int32_t i = 0; i < n; ++i) std::memcpy(*heads + int64_t(i) * kCVRowSize, arrays[i], kCVRowSize);
  sortarraysKey key{0, ascending};
  sortarraysLink block;
  block.collator = collator;
  block.arrayCount = n;
  block.arrays = heads;
  block.keyCount = 1;
  block.keys = &key;
  int16_t err = QuickSortArrayCV(&block);
  effhandle(heads);
  erreure = err;
  return err;
}

}  // namespace

int16_t SortOneArrayCV(ChampVar& array, bool ascending, VCollator* collator) {
  if (!IsArrayKind(array.kind)) return 0;
  ChampVar* arrays[] = {&array};
  return SortArrays(arrays, 1, ascending, collator);
}

int16_t SortTwoArrayCV(ChampVar& a, ChampVar& b, bool ascending, VCollator* collator) {
  if (!IsArrayKind(a.kind) || !IsArrayKind(b.kind)) return 0;
  ChampVar* arrays[] = {&a, &b};
  return SortArrays(arrays, 2, ascending, collator);
}

// ================================================================================================
// Search handlers

namespace {

constexpr double kRealTolerance = 1e-6;

class VChampVarArrayHandler {
 public:
  virtual ~VChampVarArrayHandler() = default;
  // Looks for the key (a cell of the array's key kind) from element start; see FindCVInArray.
  virtual bool FindInArray(const ChampVar& key, int32_t start, int32_t& index, int32_t* count) = 0;
};

// The accessors give a handler its view of one array kind: the key taken from the key cell, element
// equality, and, for kinds with an order, "element before key" and "key before element" in
// ascending order.
struct VRealArrayAccessor {
  using Key = double;
  static constexpr bool kOrdered = true;
  const char* fElements;
  Key ChampVarToKey(const ChampVar& cv) const { return CVGet<double>(cv, kCVOff_Payload); }
  double At(int32_t i) const { return ReadAt<double>(fElements + 8 * int64_t(i)); }
  bool CompareEqual(int32_t i, Key key) const { return std::fabs(At(i) - key) <= kRealTolerance; }
  bool ElementBeforeKey(int32_t i, Key key) const { return key - At(i) > kRealTolerance; }
  bool KeyBeforeElement(Key key, int32_t i) const { return At(i) - key > kRealTolerance; }
  bool Sequential(Key) const { return false; }
};

template <class T, int kSize>
struct VIntegerAccessorOf {
  using Key = T;
  static constexpr bool kOrdered = true;
  const char* fElements;
  Key ChampVarToKey(const ChampVar& cv) const { return T(CVGet<int32_t>(cv, kCVOff_Payload)); }
  T At(int32_t i) const { return ReadAt<T>(fElements + kSize * int64_t(i)); }
  bool CompareEqual(int32_t i, Key key) const { return At(i) == key; }
  bool ElementBeforeKey(int32_t i, Key key) const { return At(i) < key; }
  bool KeyBeforeElement(Key key, int32_t i) const { return key < At(i); }
  bool Sequential(Key) const { return false; }
};
// The key of an integer array keeps the low 16 bits of the longint key.
using VIntegerArrayAccessor = VIntegerAccessorOf<int16_t, 2>;
using VLongArrayAccessor = VIntegerAccessorOf<int32_t, 4>;
using VTimeArrayAccessor = VIntegerAccessorOf<int32_t, 4>;

struct VDateArrayAccessor {
  using Key = datum;
  static constexpr bool kOrdered = true;
  const char* fElements;
  Key ChampVarToKey(const ChampVar& cv) const { return CVGet<datum>(cv, kCVOff_Payload); }
  datum At(int32_t i) const { return ReadAt<datum>(fElements + 6 * int64_t(i)); }
  bool CompareEqual(int32_t i, const Key& key) const { return egald(At(i), key); }
  bool ElementBeforeKey(int32_t i, const Key& key) const { return !supd(At(i), key); }
  bool KeyBeforeElement(const Key& key, int32_t i) const { return !supd(key, At(i)); }
  bool Sequential(const Key&) const { return false; }
};

struct VStringArrayAccessor {
  using Key = VString;
  static constexpr bool kOrdered = true;
  const char* fElements;
  const VCollator* fCollator;  // null: code-unit comparison
  Key ChampVarToKey(const ChampVar& cv) const { return inl::ToString(CVPayload(cv)); }
  VString At(int32_t i) const { return inl::ToString(fElements + kCVInlineStringSize * int64_t(i)); }
  int Like(const VString& a, const VString& b) const {
    if (!fCollator) {
      int c = a.View().compare(b.View());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    return fCollator->CompareString_Like(a, b, false);
  }
  bool CompareEqual(int32_t i, const Key& key) const {
    VString element = At(i);
    return fCollator ? fCollator->EqualString_Like(element, key, false) : element == key;
  }
  // The key is always the first operand of the ordered comparison.
  bool ElementBeforeKey(int32_t i, const Key& key) const { return Like(key, At(i)) == 1; }
  bool KeyBeforeElement(const Key& key, int32_t i) const { return Like(key, At(i)) == -1; }
  // A key with the wildcard matches runs of elements that are not contiguous in the order.
  bool Sequential(const Key& key) const { return key.FindUniChar(VCollator::kWildChar) >= 0; }
};

struct VPointerArrayAccessor {
  using Key = kelp::IRefCountable*;
  static constexpr bool kOrdered = false;
  const char* fElements;
  VDBLanguageContext* fContext;
  // Key cells of kind 23 (legacy arrays) become a pointer object here; released by the handler.
  Key ChampVarToKey(const ChampVar& cv) const {
    kelp::IRefCountable* pointer = nullptr;
    CVToPointer(cv, &pointer);
    return pointer;
  }
  bool CompareEqual(int32_t i, Key key) const {
    pointeurrec record = ReadAt<pointeurrec>(fElements + int64_t(sizeof(pointeurrec)) * i);
    const auto& services = GetQ7PointerServices();
    kelp::IRefCountable* element = services.createFromLegacy ? services.createFromLegacy(record) : nullptr;
    bool equal = Q7PointersEqual(fContext, element, key);
    if (element) element->Release();
    return equal;
  }
  bool ElementBeforeKey(int32_t, Key) const { return false; }
  bool KeyBeforeElement(Key, int32_t) const { return false; }
  bool Sequential(Key) const { return true; }
};

struct VQ7PointerArrayAccessor {
  using Key = kelp::IRefCountable*;
  static constexpr bool kOrdered = false;
  const char* fElements;
  VDBLanguageContext* fContext;
  Key ChampVarToKey(const ChampVar& cv) const {
    kelp::IRefCountable* pointer = nullptr;
    CVToPointer(cv, &pointer);
    return pointer;
  }
  bool CompareEqual(int32_t i, Key key) const {
    return Q7PointersEqual(fContext, ReadAt<kelp::IRefCountable*>(fElements + 8 * int64_t(i)), key);
  }
  bool ElementBeforeKey(int32_t, Key) const { return false; }
  bool KeyBeforeElement(Key, int32_t) const { return false; }
  bool Sequential(Key) const { return true; }
};

// Releases the reference a pointer key holds; nothing for other keys.
template <class Key>
void ReleaseKey(Key&) {}
template <>
void ReleaseKey<kelp::IRefCountable*>(kelp::IRefCountable*& key) {
  if (key) key->Release();
}

template <class Accessor>
class VChampVarArrayHandlerTemplate : public VChampVarArrayHandler {
 public:
  using Key = typename Accessor::Key;

  VChampVarArrayHandlerTemplate(bool sorted, bool ascending, int32_t n, Accessor accessor)
      : fSorted(sorted), fAscending(ascending), fCount(n), fAccessor(accessor) {}

  bool FindInArray(const ChampVar& keyCell, int32_t start, int32_t& index, int32_t* count) override {
    Key key = fAccessor.ChampVarToKey(keyCell);
    start = std::min(start, fCount + 1);
    bool found;
    if (Accessor::kOrdered && fSorted && !fAccessor.Sequential(key))
      found = _BinaryFindInArray(key, CompareLess{fAccessor, fAscending}, start, index, count);
    else
      found = _SequentialFindInArray(CompareEqual{fAccessor, key}, start, index, count);
    ReleaseKey(key);
    return found;
  }

 private:
  struct CompareEqual {
    const Accessor& fAccessor;
    const Key& fKey;
    bool operator()(int32_t i) const { return fAccessor.CompareEqual(i, fKey); }
  };
  // "Before" in the array's direction: with ascending a before b when a < b, with descending when b < a.
  struct CompareLess {
    const Accessor& fAccessor;
    bool fAscending;
    bool ElementBefore(int32_t i, const Key& key) const {
      return fAscending ? fAccessor.ElementBeforeKey(i, key) : fAccessor.KeyBeforeElement(key, i);
    }
    bool KeyBefore(const Key& key, int32_t i) const {
      return fAscending ? fAccessor.KeyBeforeElement(key, i) : fAccessor.ElementBeforeKey(i, key);
    }
  };

  bool _SequentialFindInArray(const CompareEqual& equal, int32_t start, int32_t& index, int32_t* count) {
    index = -1;
    if (count) *count = 0;
    for (int32_t i = start; i <= fCount; ++i) {
      if (!equal(i)) continue;
      if (index < 0) {
        index = i;
        if (!count) return true;
      }
      ++*count;
    }
    return index >= 0;
  }

  bool _BinaryFindInArray(const Key& key, const CompareLess& less, int32_t start, int32_t& index, int32_t* count) {
    // Lower bound: the first element not before the key.
    int32_t lo = start, hi = fCount + 1;
    while (lo < hi) {
      int32_t mid = lo + (hi - lo) / 2;
      if (less.ElementBefore(mid, key)) lo = mid + 1;
      else hi = mid;
    }
    index = lo;
    if (!count) return lo <= fCount && !less.KeyBefore(key, lo);
    // Upper bound: the first element the key is before.
    int32_t upper = lo;
    hi = fCount + 1;
    while (upper < hi) {
      int32_t mid = upper + (hi - upper) / 2;
      if (!less.KeyBefore(key, mid)) upper = mid + 1;
      else hi = mid;
    }
    *count = upper - lo;
    return *count > 0;
  }

  bool fSorted;        // the caller guarantees elements start..n are ordered
  bool fAscending;     // ... in this direction
  int32_t fCount;      // n (never beyond what the handle holds)
  Accessor fAccessor;
};

class VBooleanArrayHandler : public VChampVarArrayHandler {
 public:
  VBooleanArrayHandler(int32_t n, const char* bits) : fCount(n), fBits(bits) {}
  bool FindInArray(const ChampVar& key, int32_t start, int32_t& index, int32_t* count) override {
    index = -1;
    if (count) *count = 0;
    if (start > fCount) return false;
    bool truth = key.payload[0] != 0;
    for (int32_t i = start; i <= fCount; ++i) {
      if (GetBit(fBits, i) != truth) continue;
      if (index < 0) {
        index = i;
        if (!count) return true;
      }
      ++*count;
    }
    return index >= 0;
  }

 private:
  int32_t fCount;      // n
  const char* fBits;   // the elements handle's bits
};

// The kind (and declared length) a searched value is converted to; false for arrays that cannot be
// searched.
bool KeyKindOf(uint8_t arrayKind, uint8_t& kind, int16_t& declared) {
  declared = 0;
  switch (arrayKind) {
    case kCV_RealArray: kind = kCV_Real; return true;
    case kCV_IntegerArray: case kCV_LongintArray: kind = kCV_Longint; return true;
    case kCV_DateArray: kind = kCV_Date; return true;
    case kCV_TextArray: kind = kCV_Text; return true;
    case kCV_LegacyPointerArray: kind = kCV_LegacyPointer; return true;
    case kCV_StringArray: kind = kCV_FixedString; declared = 255; return true;
    case kCV_BooleanArray: kind = kCV_Boolean; return true;
    case kCV_TimeArray: kind = kCV_Time; return true;
    case kCV_UnicodeArray: kind = kCV_Unicode; return true;
    case kCV_PointerArray: kind = kCV_Pointer; return true;
    default: return false;
  }
}

std::unique_ptr<VChampVarArrayHandler> MakeHandler(const ChampVar& array, int32_t n, VDBLanguageContext* context,
                                                   bool sorted, bool ascending) {
  const char* elements = *CVArrayHandle(array);
  auto make = [&](auto accessor) -> std::unique_ptr<VChampVarArrayHandler> {
    using Accessor = decltype(accessor);
    return std::unique_ptr<VChampVarArrayHandler>(
        new (std::nothrow) VChampVarArrayHandlerTemplate<Accessor>(sorted, ascending, n, accessor));
  };
  switch (array.kind) {
    case kCV_RealArray: return make(VRealArrayAccessor{elements});
    case kCV_IntegerArray: return make(VIntegerArrayAccessor{elements});
    case kCV_LongintArray: return make(VLongArrayAccessor{elements});
    case kCV_TimeArray: return make(VTimeArrayAccessor{elements});
    case kCV_DateArray: return make(VDateArrayAccessor{elements});
    case kCV_UnicodeArray: return make(VStringArrayAccessor{elements, VCollator::GetCurrent()});
    case kCV_LegacyPointerArray: return make(VPointerArrayAccessor{elements, context});
    case kCV_PointerArray: return make(VQ7PointerArrayAccessor{elements, context});
    case kCV_BooleanArray:
      return std::unique_ptr<VChampVarArrayHandler>(new (std::nothrow) VBooleanArrayHandler(n, elements));
    default: return nullptr;
  }
}

// The bytes of a text or fixed-length element; hasText is false for one without text.
void ElementBytes(const ChampVar& array, int32_t i, const char*& bytes, int32_t& length) {
  const char* p = ElementAt(array, i);
  bytes = nullptr;
  length = 0;
  if (array.kind == kCV_TextArray) {
    ccrecord r = ReadAt<ccrecord>(p);
    int64_t size = r.h ? std::min<int64_t>(r.GetLength(), gethsize(r.h)) : 0;
    if (size > 0) {
      bytes = *r.h;
      length = int32_t(std::min<int64_t>(size, INT32_MAX));
    }
  } else {
    length = std::min<int32_t>(uint8_t(p[0]), StringArrayElementSize(array) - 1);
    bytes = p + 1;
  }
}

// Whether a text or fixed-length element matches key bytes with the wildcard. An element without
// text matches only an empty key.
bool TextElementMatches(const ChampVar& array, int32_t i, const char* key, int32_t keyLength) {
  const char* bytes;
  int32_t length;
  ElementBytes(array, i, bytes, length);
  if (length <= 0) return keyLength <= 0;
  return CompareStringQ7(bytes, key, length, keyLength, true) == kCompareEqual;
}

}  // namespace

int32_t FindCVInArray(const ChampVar& array, const ChampVar& value, int32_t start, int32_t* index, int32_t* count,
                      VDBLanguageContext* context, bool sorted, bool ascending, bool* found) {
  int32_t ignored;
  if (!index) index = &ignored;
  if (count) *count = 0;
  *index = -1;
  if (found) *found = false;
  if (start < 0) return kCVErr_IndexOutOfRange;
  uint8_t keyKind;
  int16_t declared;
  if (!KeyKindOf(array.kind, keyKind, declared)) return kCVErr_KindRefused;
  if (!CVArrayHandle(array)) return kCVErr_None;  // an array that lost its elements holds nothing
  ChampVar key;
  BuildEmptyCV(keyKind, declared, key);
  // A value of the key kind is taken as it is (the converting copy refuses boolean to boolean without
  // its booleans flag).
  bool same = value.kind == keyKind && keyKind != kCV_FixedString;
  if (!(same ? copycv(value, key) : copycv_adjustetype(value, key, false, true))) {
    effcv(key);
    return kCVErr_KindRefused;
  }
  int32_t n = LastElement(array);

  if (array.kind == kCV_TextArray || array.kind == kCV_StringArray) {
    // Always sequential: the wildcard can match anywhere.
    const char* keyBytes = nullptr;
    int32_t keyLength = 0;
    if (keyKind == kCV_Text) {
      ccrecord r = CVGet<ccrecord>(key, kCVOff_Payload);
      int64_t size = r.h ? std::min<int64_t>(r.GetLength(), gethsize(r.h)) : 0;
      if (size > 0) {
        keyBytes = *r.h;
        keyLength = int32_t(size);
      }
    } else {
      keyBytes = CVPayload(key) + 3;
      keyLength = uint8_t(CVPayload(key)[2]);
    }
    int32_t matches = 0;
    for (int32_t i = start; i <= n; ++i) {
      if (!TextElementMatches(array, i, keyBytes, keyLength)) continue;
      if (matches++ == 0) *index = i;
      if (!count) break;
    }
    if (count) *count = matches;
    if (found) *found = matches > 0;
    effcv(key);
    return kCVErr_None;
  }

  std::unique_ptr<VChampVarArrayHandler> handler = MakeHandler(array, n, context, sorted, ascending);
  if (!handler) {
    effcv(key);
    return kCVErr_Memory;
  }
  bool result = handler->FindInArray(key, start, *index, count);
  if (found) *found = result;
  else if (!result) *index = -1;
  effcv(key);
  return kCVErr_None;
}

// ================================================================================================
// Typed finders

namespace {

// A real truncated toward zero into 64 bits; false when it has no such value.
bool TruncatedReal(double x, int64_t& out) {
  double t = std::trunc(x);
  if (!(t >= -9.2233720368547758e18 && t < 9.2233720368547758e18)) return false;
  out = int64_t(t);
  return true;
}

template <class T>
int32_t FindExact(const ChampVar& array, T value, int32_t start) {
  int32_t n = LastElement(array);
  for (int32_t i = std::max(start, 1); i <= n; ++i) {
    if (ReadAt<T>(ElementAt(array, i)) == value) return i;
  }
  return -1;
}

}  // namespace

int32_t FindLongInArray(const ChampVar& array, int32_t value, int32_t start) {
  if (!CVArrayHandle(array) || start > CVArrayCount(array)) return -1;
  switch (array.kind) {
    case kCV_RealArray: return FindRealInArray(array, value, start);
    case kCV_IntegerArray: return FindShortInArray(array, int16_t(uint16_t(uint32_t(value))), start);
    case kCV_LongintArray: return FindExact<int32_t>(array, value, start);
    default: return -1;
  }
}

int32_t FindRealInArray(const ChampVar& array, double value, int32_t start) {
  if (!CVArrayHandle(array)) return -1;
  int64_t truncated;
  switch (array.kind) {
    case kCV_LongintArray:
      if (!TruncatedReal(value, truncated) || truncated < INT32_MIN || truncated > INT32_MAX) return -1;
      return FindLongInArray(array, int32_t(truncated), start);
    case kCV_IntegerArray:
      if (!TruncatedReal(value, truncated)) return -1;
      return FindShortInArray(array, int16_t(uint16_t(uint64_t(truncated))), start);
    case kCV_RealArray: return FindExact<double>(array, value, start);  // NaN never equals
    default: return -1;
  }
}

int32_t FindShortInArray(const ChampVar& array, int16_t value, int32_t start) {
  if (!CVArrayHandle(array)) return -1;
  switch (array.kind) {
    case kCV_RealArray: return FindRealInArray(array, value, start);
    case kCV_LongintArray: return FindLongInArray(array, value, start);
    case kCV_IntegerArray: return FindExact<int16_t>(array, value, start);
    default: return -1;
  }
}

int32_t FindStringInArray(const ChampVar& array, const VString& text, int32_t start, VDBLanguageContext* context) {
  switch (array.kind) {
    case kCV_TextArray: case kCV_StringArray: {
      unsigned char bytes[256];
      VStringToMacPString(text, bytes, 256);
      return FindStringInArray(array, bytes, start, context);
    }
    case kCV_UnicodeArray: {
      ChampVar value;
      VStringToCV(text, value);
      int32_t index = -1;
      FindCVInArray(array, value, std::max(start, 1), &index, nullptr, context, false, true, nullptr);
      effcv(value);
      return index;
    }
    default: return -1;
  }
}

int32_t FindStringInArray(const ChampVar& array, const unsigned char* byteString, int32_t start,
                          VDBLanguageContext* context) {
  const char* key = reinterpret_cast<const char*>(byteString + 1);
  int32_t keyLength = byteString[0];
  switch (array.kind) {
    case kCV_TextArray: case kCV_StringArray: {
      if (!CVArrayHandle(array)) return -1;
      int32_t n = LastElement(array);
      for (int32_t i = std::max(start, 1); i <= n; ++i) {
        if (TextElementMatches(array, i, key, keyLength)) return i;
      }
      return -1;
    }
    case kCV_UnicodeArray: {
      VString text;
      MacStringToVString(key, keyLength, text);
      return FindStringInArray(array, text, start, context);
    }
    default: return -1;
  }
}
