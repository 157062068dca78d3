// Array sort and search: the multi-array merge sort, the general search with its per-kind handlers
// and the typed finders.
#include "core/value/array_sort.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "core/binary/byte_swap.h"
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

// ================================================================================================
// The sort engine

// The ordinary comparison of two texts by a collator (accents significant, case not), or by code
// units when there is no collation data: −1, 0 or 1.
int CollateChars(const VCollator* collator, const kelp::UniChar* a, int32_t aLength, const kelp::UniChar* b,
                 int32_t bLength) {
  if (!collator) {
    int c = std::u16string_view(a, size_t(aLength)).compare(std::u16string_view(b, size_t(bLength)));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  kelp::sLONG c = collator->CompareString(a, aLength, b, bLength, true);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Numbers, times, dates and booleans compare through codes: unsigned values in the order of the
// elements, so that one unsigned comparison, or the digits of a radix sort, does for every such
// kind. A code is as wide as the element (a date's is its year, month and day as one 32-bit
// number); the sign bit is flipped, and every bit of a negative real. Both zeros of a real get the
// code of +0, as they compare equal.
constexpr uint64_t kSignBit = uint64_t(1) << 63;
uint64_t RealCode(double x) {
  if (x == 0) return kSignBit;
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits & kSignBit ? ~bits : bits | kSignBit;
}
double RealOfCode(uint64_t code) {
  uint64_t bits = code & kSignBit ? code & ~kSignBit : ~code;
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// Calls f(read, size) with read(elements, i), the code of element i of the kind's elements, and the
// size of a code in bytes; false for kinds without codes.
template <class F>
bool WithCodeReader(uint8_t kind, F&& f) {
  switch (kind) {
    case kCV_RealArray:
      f([](const char* e, int32_t i) { return RealCode(LoadNative<double>(e + 8 * int64_t(i))); }, 8);
      return true;
    case kCV_IntegerArray:
      f([](const char* e, int32_t i) -> uint64_t { return uint16_t(LoadNative<int16_t>(e + 2 * int64_t(i))) ^ 0x8000u; },
        2);
      return true;
    case kCV_LongintArray: case kCV_TimeArray:
      f([](const char* e, int32_t i) -> uint64_t {
          return uint32_t(LoadNative<int32_t>(e + 4 * int64_t(i))) ^ 0x80000000u;
        },
        4);
      return true;
    case kCV_Long8Array:
      f([](const char* e, int32_t i) { return uint64_t(LoadNative<int64_t>(e + 8 * int64_t(i))) ^ kSignBit; }, 8);
      return true;
    case kCV_DateArray:
      f([](const char* e, int32_t i) -> uint64_t {
          datum d = LoadNative<datum>(e + 6 * int64_t(i));
          return uint32_t(int32_t(d.year) * 10000 + int32_t(d.month) * 100 + d.day) ^ 0x80000000u;
        },
        4);
      return true;
    case kCV_BooleanArray:
      f([](const char* e, int32_t i) -> uint64_t { return GetBit(e, i); }, 1);
      return true;
    default: return false;
  }
}

// Eight zero bytes: what an element the array does not hold reads as.
constexpr char kZeroElement[8] = {};

// One key of the sort. Its elements are copied when the sort starts, into the column below or, for
// the key the sort compares first, straight into the sort's work buffer, so that comparisons never
// read the arrays themselves: other processes run while a long sort yields, and may change or free
// what the arrays hold meanwhile. Elements the array does not hold compare as 0, no text or empty
// text.
struct KeyColumn {
  enum class Form {
    Coded,    // numbers, times, dates and booleans, by their codes
    Real,     // reals among which some are not ordered (NaN): compared as reals, from their codes
    Text,     // texts and fixed-length strings, converted once
    Unicode,  // Unicode text, sharing the elements' buffers
  };
  Form fForm = Form::Coded;
  bool fAscending = true;
  ChampVar fArray;                       // the key's array
  int32_t fLast = -1;                    // the last element it holds, at most N
  const VCollator* fCollator = nullptr;  // Text: the task's; Unicode: the block's
  int fCodeSize = 0;                     // Coded and Real: bytes a code takes
  std::unique_ptr<char[]> fCodes;        // Coded and Real, when copied: the codes of elements 0..N
  std::vector<VString> fTexts;           // Text and Unicode: elements 0..N
  std::vector<uint8_t> fHasText;         // Text: whether the element holds text at all

  uint64_t Code(int32_t i) const {
    const char* p = fCodes.get() + int64_t(fCodeSize) * i;
    switch (fCodeSize) {
      case 1: return uint8_t(*p);
      case 2: return LoadNative<uint16_t>(p);
      case 4: return LoadNative<uint32_t>(p);
      default: return LoadNative<uint64_t>(p);
    }
  }

  // Compares elements i and j by this key alone, in ascending order: −1, 0 or 1.
  int Compare(int32_t i, int32_t j) const {
    switch (fForm) {
      case Form::Coded: {
        uint64_t a = Code(i), b = Code(j);
        return a < b ? -1 : a > b ? 1 : 0;
      }
      case Form::Real: {
        // Two reals that are not ordered (NaN) count as equal.
        double a = RealOfCode(Code(i)), b = RealOfCode(Code(j));
        return a < b ? -1 : a > b ? 1 : 0;
      }
      case Form::Text: {
        bool a = fHasText[size_t(i)], b = fHasText[size_t(j)];
        // An element without text sorts before any element with text.
        if (!a || !b) return a == b ? 0 : a ? 1 : -1;
        [[fallthrough]];
      }
      case Form::Unicode: {
        const VString& a = fTexts[size_t(i)];
        const VString& b = fTexts[size_t(j)];
        return CollateChars(fCollator, a.GetCPointer(), a.GetLength(), b.GetCPointer(), b.GetLength());
      }
    }
    return 0;
  }
};

// What the merges move: the element number, with the first key's code or text beside it where
// that key allows, so that most comparisons read only the two entries at hand.
struct ElementEntry {
  int32_t element;
};
struct CodeEntry {
  uint64_t code;  // the first key's code, inverted for a descending key
  int32_t element;
};
struct TextEntry {
  kelp::VStringBuffer* buffer;  // the first key's text: a reference the entry holds (null: empty)
  int32_t length;               // in code units; −1 for an element without text
  int32_t element;
  const kelp::UniChar* Chars() const { return buffer ? buffer->Chars() : u""; }
};

// From this many elements on, keys that are all codes are radix sorted; fewer are merged.
constexpr int32_t kRadixMinimum = 512;

// A stable LSD radix sort of (code, element) pairs by code, 8 bits a pass, between the first and
// the second buffers; digits that every code shares are skipped. Returns true when the result is
// in the second buffers.
bool RadixPasses(uint64_t* codes, int32_t* elements, uint64_t* codes2, int32_t* elements2, size_t n) {
  constexpr int kDigitBits = 8, kDigits = 64 / kDigitBits, kBuckets = 1 << kDigitBits;
  uint32_t counts[kDigits][kBuckets] = {};
  for (size_t i = 0; i < n; ++i) {
    uint64_t code = codes[i];
    for (int d = 0; d < kDigits; ++d) ++counts[d][(code >> (d * kDigitBits)) & (kBuckets - 1)];
  }
  bool second = false;
  for (int d = 0; d < kDigits; ++d) {
    uint32_t* c = counts[d];
    if (std::find(c, c + kBuckets, uint32_t(n)) != c + kBuckets) continue;  // every code has this digit
    uint32_t offset = 0;
    for (int b = 0; b < kBuckets; ++b) {
      uint32_t count = c[b];
      c[b] = offset;
      offset += count;
    }
    int shift = d * kDigitBits;
    for (size_t i = 0; i < n; ++i) {
      uint32_t to = c[(codes[i] >> shift) & (kBuckets - 1)]++;
      codes2[to] = codes[i];
      elements2[to] = elements[i];
    }
    std::swap(codes, codes2);
    std::swap(elements, elements2);
    second = !second;
    kelp::VTask::Yield();
  }
  return second;
}

class QSortMultiArray {
 public:
  explicit QSortMultiArray(sortarraysLink* block) : fBlock(block) {}
  virtual ~QSortMultiArray() {
    ReleaseTexts();
    effhandle(&fBlock->order);
  }

  // Takes N from the first key's array, builds the identity order, copies the keys and takes the
  // work buffer, which later serves to reorder the arrays. Returns 0 or the memory error (nothing
  // is sorted then).
  int16_t Init();
  // Puts the sorted order of elements 1..N in order entries 1..N.
  void Sort();
  // Applies the order to every array of the block.
  void Reorder();

 private:
  // Compares elements i and j by the keys from key `from` on: negative when i goes first, positive
  // when j does, 0 when they are equal for every key.
  int CompareElements(int32_t i, int32_t j, size_t from) const;
  // The copy of a key's elements that the sort compares.
  bool CopyKey(KeyColumn& key) const;
  // The direct key's copy, made in the work buffer: codes for the radix sort, or the entries of the
  // merge sort.
  bool CopyDirectKey();
  // Calls fill(e, code) with the code of every element e = 1..N of a key of codes, from its array.
  template <class Fill>
  void ReadCodes(const KeyColumn& key, Fill fill) const;
  // Releases the references to text buffers that the first fHeldTexts text entries hold.
  void ReleaseTexts();

  // A stable radix sort by one key after the other, from the last, when every key has codes.
  void RadixSort();
  // The stable merge sort of positions 0..N − 1 (position p stands for order entry p + 1) on the
  // entries at the start of the work buffer; after(left, right) tells whether left must follow right.
  template <class Entry, class After>
  void MergeSort(const After& after);
  // Sorts entries first..last in place, with room in buffer for half of them.
  template <class Entry, class After>
  void MergeSortIter(Entry* entries, Entry* buffer, int32_t first, int32_t last, const After& after);
  // Merges the sorted runs first..middle − 1 and middle..last of entries in place, the first one
  // moved to buffer.
  template <class Entry, class After>
  void MergeArrays(Entry* entries, Entry* buffer, int32_t first, int32_t middle, int32_t last, const After& after);

  sortarraysLink* fBlock;          // the caller's parameter block
  int32_t fCount = 0;              // N
  int32_t* fOrder = nullptr;       // entries 0..N of the block's order handle
  std::vector<KeyColumn> fKeys;    // the keys that have an order, in key order
  bool fRadix = false;             // every key has codes, and there are enough elements
  size_t fDirect = SIZE_MAX;       // the key copied straight into the work buffer, if any
  std::unique_ptr<char[]> fWork;   // the sort's entries, then the copy of each array being reordered
  int32_t fHeldTexts = 0;          // text entries at the start of the work buffer holding references
};

ChampVar ArrayOfBlock(const sortarraysLink* block, int32_t position) {
  ChampVar cv;
  cv.kind = kCV_Undefined;
  if (position >= 0 && position < block->arrayCount && block->arrays &&
      gethsize(block->arrays) >= int64_t(position + 1) * kCVRowSize)
    std::memcpy(&cv, *block->arrays + int64_t(position) * kCVRowSize, kCVRowSize);
  return cv;
}

// A buffer of n T taken by the sort; null, with erreure set, when memory is short.
template <class T>
std::unique_ptr<T[]> SortNewArray(size_t n) {
  if (!SortMayAllocate()) return nullptr;
  std::unique_ptr<T[]> p(new (std::nothrow) T[n]);
  if (!p) erreure = os::memFullErr;
  return p;
}

// The bytes of a text or fixed-length string element at p (fixedLength: the most a fixed-length
// string holds); a length of 0 or less for an element without text.
void TextElementBytes(const ChampVar& cv, const char* p, int32_t fixedLength, const char*& bytes, int64_t& length) {
  if (cv.kind == kCV_TextArray) {
    char** h = LoadNative<ccrecord>(p).h;
    length = gethsize(h);
    bytes = length > 0 ? *h : nullptr;
  } else {
    length = std::min<int32_t>(uint8_t(p[0]), fixedLength);
    bytes = p + 1;
  }
}

// The bytes of elements 0..n of an array a reorder moves (one for each element of a boolean array).
int64_t ElementSize(const ChampVar& cv) {
  return cv.kind == kCV_BooleanArray ? 1
         : cv.kind == kCV_StringArray ? StringArrayElementSize(cv)
                                      : GetArrayElementSize(cv.kind);
}

bool QSortMultiArray::CopyKey(KeyColumn& key) const {
  const ChampVar& cv = key.fArray;
  size_t size = size_t(fCount) + 1;
  int32_t last = key.fLast;
  const char* elements = last >= 0 ? ElementAt(cv, 0) : nullptr;
  int64_t stride = last >= 1 ? ElementAt(cv, 1) - elements : 0;
  try {
    switch (key.fForm) {
      case KeyColumn::Form::Coded: case KeyColumn::Form::Real:
        key.fCodes = SortNewArray<char>(size * size_t(key.fCodeSize));
        if (!key.fCodes) return false;
        WithCodeReader(cv.kind, [&](auto read, int codeSize) {
          for (int32_t i = 0; i < int32_t(size); ++i) {
            uint64_t code = i <= last ? read(elements, i) : read(kZeroElement, 0);
            std::memcpy(key.fCodes.get() + int64_t(codeSize) * i, &code, size_t(codeSize));  // little-endian
          }
        });
        return true;
      case KeyColumn::Form::Text: {
        // Compared as CompareStringQ7 without the wildcard compares them, converted once here.
        key.fTexts.resize(size);
        key.fHasText.assign(size, 0);
        int32_t fixedLength = cv.kind == kCV_StringArray ? StringArrayElementSize(cv) - 1 : 0;
        for (int32_t i = 0; i <= last; ++i) {
          const char* bytes;
          int64_t length;
          TextElementBytes(cv, elements + stride * i, fixedLength, bytes, length);
          if (length <= 0) continue;
          key.fHasText[size_t(i)] = 1;
          if (!MacStringToVString(bytes, length, key.fTexts[size_t(i)])) return false;
        }
        return true;
      }
      case KeyColumn::Form::Unicode:
        key.fTexts.resize(size);
        // The copies share the elements' buffers, which stay alive as long as the copies do.
        for (int32_t i = 0; i <= last; ++i) key.fTexts[size_t(i)] = inl::ToString(elements + stride * i);
        return true;
    }
  } catch (const std::bad_alloc&) {
    erreure = os::memFullErr;
  }
  return false;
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

  auto memoryError = [] { return erreure ? erreure : int16_t(os::memFullErr); };
  if (!SortMayAllocate()) return erreure;
  try {
    fKeys.reserve(size_t(fBlock->keyCount));
    for (int32_t k = 0; k < fBlock->keyCount; ++k) {
      KeyColumn key;
      key.fArray = ArrayOfBlock(fBlock, fBlock->keys[k].position);
      key.fAscending = fBlock->keys[k].ascending;
      const ChampVar& cv = key.fArray;
      // Two-dimensional, picture, pointer, BLOB and object arrays have no order: every pair of their
      // elements is equal, so they decide nothing and are left out.
      if (!IsArrayKind(cv.kind)) continue;
      key.fLast = std::min(LastElement(cv), fCount);
      if (WithCodeReader(cv.kind, [&](auto, int codeSize) { key.fCodeSize = codeSize; })) {
        if (cv.kind == kCV_RealArray) {
          const char* elements = *CVArrayHandle(cv);
          for (int32_t i = 1; i <= key.fLast && key.fForm == KeyColumn::Form::Coded; ++i)
            if (std::isnan(LoadNative<double>(elements + 8 * int64_t(i)))) key.fForm = KeyColumn::Form::Real;
        }
      } else if (cv.kind == kCV_TextArray || cv.kind == kCV_StringArray) {
        key.fForm = KeyColumn::Form::Text;
        key.fCollator = VCollator::GetCurrent();
      } else if (cv.kind == kCV_UnicodeArray) {
        key.fForm = KeyColumn::Form::Unicode;
        key.fCollator = fBlock->collator ? fBlock->collator : VCollator::GetCurrent();
      } else {
        continue;
      }
      fKeys.push_back(std::move(key));
    }
  } catch (const std::bad_alloc&) {
    erreure = os::memFullErr;
    return erreure;
  }
  if (fKeys.empty()) return 0;  // the order stays as it is

  // Keys of codes are radix sorted, the last one first, when there are enough elements; otherwise
  // merged, with the first key's codes or texts beside the element numbers. That key, the direct
  // one, is copied straight into the work buffer; the others into columns of their own.
  using Form = KeyColumn::Form;
  fRadix = fCount >= kRadixMinimum &&
           std::all_of(fKeys.begin(), fKeys.end(), [](const KeyColumn& key) { return key.fForm == Form::Coded; });
  if (fRadix) fDirect = fKeys.size() - 1;
  else if (fKeys[0].fForm != Form::Real) fDirect = 0;
  for (size_t k = 0; k < fKeys.size(); ++k) {
    if (k != fDirect && !CopyKey(fKeys[k])) return memoryError();
  }

  // One buffer serves the sort and then the reorder; it is taken before any array changes, so that
  // a memory failure leaves every array as it was.
  size_t n = size_t(fCount);
  size_t entries = n + (n + 1) / 2;  // the merges' entries, and room for half of them
  size_t work = fRadix                        ? n * (2 * sizeof(uint64_t) + sizeof(int32_t))
                : fDirect != 0                ? entries * sizeof(ElementEntry)
                : fKeys[0].fForm == Form::Coded ? entries * sizeof(CodeEntry)
                                                : entries * sizeof(TextEntry);
  for (int32_t a = 0; a < fBlock->arrayCount; ++a) {
    ChampVar cv = ArrayOfBlock(fBlock, a);
    if (IsArrayKind(cv.kind) && LastElement(cv) >= fCount) work = std::max(work, size_t(ElementSize(cv)) * n);
  }
  fWork = SortNewArray<char>(work);
  if (!fWork || !CopyDirectKey()) return memoryError();
  return 0;
}

bool QSortMultiArray::CopyDirectKey() {
  if (fDirect == SIZE_MAX) {
    auto* entries = reinterpret_cast<ElementEntry*>(fWork.get());
    for (int32_t e = 1; e <= fCount; ++e) entries[e - 1] = {e};
    return true;
  }
  const KeyColumn& key = fKeys[fDirect];
  uint64_t invert = key.fAscending ? 0 : ~uint64_t(0);
  if (fRadix) {
    auto* codes = reinterpret_cast<uint64_t*>(fWork.get());
    ReadCodes(key, [&](int32_t e, uint64_t code) { codes[e - 1] = code ^ invert; });
    return true;
  }
  if (key.fForm == KeyColumn::Form::Coded) {
    auto* entries = reinterpret_cast<CodeEntry*>(fWork.get());
    ReadCodes(key, [&](int32_t e, uint64_t code) { entries[e - 1] = {code ^ invert, e}; });
    return true;
  }
  // Texts: each entry holds a reference to its element's buffer (for Unicode text, the element's
  // own, shared; for texts, that of the converted copy), released when the sort is done.
  auto* entries = reinterpret_cast<TextEntry*>(fWork.get());
  const ChampVar& cv = key.fArray;
  const char* elements = key.fLast >= 0 ? ElementAt(cv, 0) : nullptr;
  int64_t stride = key.fLast >= 1 ? ElementAt(cv, 1) - elements : 0;
  int32_t fixedLength = cv.kind == kCV_StringArray ? StringArrayElementSize(cv) - 1 : 0;
  for (int32_t e = 1; e <= fCount; ++e, ++fHeldTexts) {
    TextEntry& entry = entries[e - 1];
    entry = {nullptr, key.fForm == KeyColumn::Form::Unicode ? 0 : -1, e};
    if (e > key.fLast) continue;
    const char* p = elements + stride * e;
    if (key.fForm == KeyColumn::Form::Unicode) {
      entry.buffer = inl::GetBuffer(p);
      entry.length = inl::GetLength(p);
      kelp::VStringBuffer::Retain(entry.buffer);
      continue;
    }
    const char* bytes;
    int64_t length;
    TextElementBytes(cv, p, fixedLength, bytes, length);
    if (length <= 0) continue;
    VString text;
    try {
      if (!MacStringToVString(bytes, length, text)) return false;
    } catch (const std::bad_alloc&) {
      erreure = os::memFullErr;
      return false;
    }
    entry.buffer = text.GetBuffer();
    entry.length = text.GetLength();
    kelp::VStringBuffer::Retain(entry.buffer);
  }
  return true;
}

void QSortMultiArray::ReleaseTexts() {
  auto* entries = reinterpret_cast<TextEntry*>(fWork.get());
  for (int32_t p = 0; p < fHeldTexts; ++p) kelp::VStringBuffer::Release(entries[p].buffer);
  fHeldTexts = 0;
}

int QSortMultiArray::CompareElements(int32_t i, int32_t j, size_t from) const {
  if (i == j) return 0;
  for (size_t k = from; k < fKeys.size(); ++k) {
    int c = fKeys[k].Compare(i, j);
    if (c != 0) return fKeys[k].fAscending ? c : -c;
  }
  return 0;
}

template <class Fill>
void QSortMultiArray::ReadCodes(const KeyColumn& key, Fill fill) const {
  const ChampVar& cv = key.fArray;
  const char* elements = key.fLast >= 0 ? *CVArrayHandle(cv) : nullptr;
  WithCodeReader(cv.kind, [&](auto read, int) {
    int32_t last = key.fLast;
    for (int32_t e = 1; e <= last; ++e) fill(e, read(elements, e));
    uint64_t zero = read(kZeroElement, 0);
    for (int32_t e = std::max(last + 1, 1); e <= fCount; ++e) fill(e, zero);
  });
}

void QSortMultiArray::RadixSort() {
  size_t n = size_t(fCount);
  uint64_t* codes = reinterpret_cast<uint64_t*>(fWork.get());
  uint64_t* codes2 = codes + n;
  int32_t* elements = fOrder + 1;
  int32_t* elements2 = reinterpret_cast<int32_t*>(codes2 + n);
  // Sorting by each key in turn, the last first, leaves the elements ordered by the first key, then
  // the second, and so on, as every pass is stable.
  for (size_t k = fKeys.size(); k-- > 0;) {
    const KeyColumn& key = fKeys[k];
    uint64_t invert = key.fAscending ? 0 : ~uint64_t(0);
    // The last key's codes are in place already.
    if (k != fDirect) {
      for (size_t i = 0; i < n; ++i) codes[i] = key.Code(elements[i]) ^ invert;
    }
    if (RadixPasses(codes, elements, codes2, elements2, n)) std::memcpy(elements, elements2, n * sizeof(int32_t));
  }
}

template <class Entry, class After>
void QSortMultiArray::MergeArrays(Entry* entries, Entry* buffer, int32_t first, int32_t middle, int32_t last,
                                  const After& after) {
  std::copy(entries + first, entries + middle, buffer);
  const Entry* left = buffer;
  const Entry* leftEnd = buffer + (middle - first);
  int32_t right = middle, out = first;
  while (left < leftEnd && right <= last) {
    // The right one goes first only when the left one must follow it: equal elements keep their order.
    if (after(*left, entries[right])) entries[out++] = entries[right++];
    else entries[out++] = *left++;
  }
  // What remains of the right run is in place.
  std::copy(left, leftEnd, entries + out);
}

template <class Entry, class After>
void QSortMultiArray::MergeSortIter(Entry* entries, Entry* buffer, int32_t first, int32_t last, const After& after) {
  if (first >= last) return;
  int32_t middle = first + (last - first) / 2;
  MergeSortIter(entries, buffer, first, middle, after);
  MergeSortIter(entries, buffer, middle + 1, last, after);
  MergeArrays(entries, buffer, first, middle + 1, last, after);
  if (last - first > 1000) kelp::VTask::Yield();
}

template <class Entry, class After>
void QSortMultiArray::MergeSort(const After& after) {
  Entry* entries = reinterpret_cast<Entry*>(fWork.get());
  MergeSortIter(entries, entries + fCount, 0, fCount - 1, after);
  for (int32_t p = 0; p < fCount; ++p) fOrder[p + 1] = entries[p].element;
}

void QSortMultiArray::Sort() {
  if (fCount < 2 || fKeys.empty()) return;
  if (fRadix) return RadixSort();
  const KeyColumn& key = fKeys[0];
  bool more = fKeys.size() > 1;
  if (fDirect != 0) {
    MergeSort<ElementEntry>([&](const ElementEntry& left, const ElementEntry& right) {
      return CompareElements(left.element, right.element, 0) > 0;
    });
  } else if (key.fForm == KeyColumn::Form::Coded) {
    MergeSort<CodeEntry>([&](const CodeEntry& left, const CodeEntry& right) {
      if (left.code != right.code) return left.code > right.code;
      return more && CompareElements(left.element, right.element, 1) > 0;
    });
  } else {
    MergeSort<TextEntry>([&](const TextEntry& left, const TextEntry& right) {
      int c;
      // An element without text sorts before any element with text.
      if (left.length < 0 || right.length < 0)
        c = (left.length < 0) == (right.length < 0) ? 0 : left.length < 0 ? -1 : 1;
      else
        c = CollateChars(key.fCollator, left.Chars(), left.length, right.Chars(), right.length);
      if (c != 0) return key.fAscending ? c > 0 : c < 0;
      return more && CompareElements(left.element, right.element, 1) > 0;
    });
    // The entries hold every element once still, in another order; the work buffer is needed next.
    ReleaseTexts();
  }
}

// Element l of the array becomes element order[l] of the copy of elements 1..n at s, for l = 1..n.
template <size_t kSize>
void GatherElements(char* first, const char* s, const int32_t* order, int32_t n) {
  for (int32_t l = 1; l <= n; ++l) std::memcpy(first + kSize * size_t(l), s + kSize * size_t(order[l] - 1), kSize);
}

void QSortMultiArray::Reorder() {
  if (fCount < 2 || fKeys.empty()) return;
  char* s = fWork.get();
  for (int32_t a = 0; a < fBlock->arrayCount; ++a) {
    ChampVar cv = ArrayOfBlock(fBlock, a);
    // Arrays with fewer than N elements are not reordered; neither is a damaged one whose handle
    // holds fewer elements than its count says.
    if (!IsArrayKind(cv.kind) || LastElement(cv) < fCount) continue;
    char* elements = *CVArrayHandle(cv);
    if (cv.kind == kCV_BooleanArray) {
      for (int32_t l = 1; l <= fCount; ++l) s[l - 1] = GetBit(elements, l);
      for (int32_t l = 1; l <= fCount; ++l) SetBit(elements, l, s[fOrder[l] - 1] != 0);
      continue;
    }
    // Storage owned by elements moves with them: only the element bytes are permuted.
    int64_t size = ElementSize(cv);
    char* first = elements + ElementOffset(cv, 0);
    std::memcpy(s, first + size, size_t(size * fCount));
    switch (size) {
      case 2: GatherElements<2>(first, s, fOrder, fCount); break;
      case 4: GatherElements<4>(first, s, fOrder, fCount); break;
      case 8: GatherElements<8>(first, s, fOrder, fCount); break;
      default:
        for (int32_t l = 1; l <= fCount; ++l)
          std::memcpy(first + size * l, s + size * (fOrder[l] - 1), size_t(size));
        break;
    }
  }
}

}  // namespace

int16_t QuickSortArrayCV(sortarraysLink* block) {
  erreure = 0;
  if (!block) return 0;
  int16_t err;
  {
    QSortMultiArray sorter(block);
    err = sorter.Init();
    if (err == 0) {
      sorter.Sort();
      sorter.Reorder();
    }
  }
  // Freeing the order resets the error word.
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
  double At(int32_t i) const { return LoadNative<double>(fElements + 8 * int64_t(i)); }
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
  T At(int32_t i) const { return LoadNative<T>(fElements + kSize * int64_t(i)); }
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
  datum At(int32_t i) const { return LoadNative<datum>(fElements + 6 * int64_t(i)); }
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
    pointeurrec record = LoadNative<pointeurrec>(fElements + int64_t(sizeof(pointeurrec)) * i);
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
    return Q7PointersEqual(fContext, LoadNative<kelp::IRefCountable*>(fElements + 8 * int64_t(i)), key);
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
    ccrecord r = LoadNative<ccrecord>(p);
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
    if (LoadNative<T>(ElementAt(array, i)) == value) return i;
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
