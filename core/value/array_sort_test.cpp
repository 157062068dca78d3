/*
 * Exercises the sort and search functions of array_sort.h on real arrays built through the value
 * layer. The fixture installs the pointer value services, makes a collator current and records the
 * live handle count, so every test must free each array it builds with effcv or TearDown reports a
 * leak. The helpers build arrays from vectors and read them back from element 1, and Sort packs
 * array heads into the parameter block that QuickSortArrayCV expects. The reference tests carry an
 * extra array holding each element's original position through the sort, then compare it with a
 * stable sort of positions ordered by the same rules.
 */
#include "core/value/array_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/text/dates.h"
#include "core/text/legacy_handles.h"
#include "core/value/array_elements.h"
#include "core/value/champvar_elements.h"
#include "core/value/conversions.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vinline_string.h"
#include "platform/basalt/vstring.h"
#include "platform/pigmo/vpicture.h"
#include "testing/support/core/value/test_cells.h"

using kelp::VString;

namespace {

// Shared setup and helpers; the helpers are static, so the only fixture state is the collator and
// the handle count taken in SetUp.
class ArraySort : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before any test runs, since the pointer tests build pointer arrays and pointer
    // values through these services.
    VQ7Pointer::InstallValueServices();
    fCollator = kelp::VCollator::Create("");
    kelp::VCollator::SetCurrent(fCollator);
    // Taken last, after the collator exists, so only handles the test itself leaves behind count
    // as leaks.
    fLive = os::LiveHandleCount();
  }
  void TearDown() override {
    // Checked before the collator is released, so the collator's own handles do not enter the
    // comparison.
    EXPECT_EQ(os::LiveHandleCount(), fLive) << "handles leaked";
    kelp::VCollator::SetCurrent(nullptr);
    if (fCollator) fCollator->Release();
  }

  // Starts from zero elements and appends, so values[0] becomes element 1 and element 0 keeps its
  // initial content.
  static ChampVar Longints(const std::vector<int32_t>& values) {
    ChampVar cv;
    NewLongArray(cv, 0);
    for (int32_t v : values) AddLongToArray(cv, v);
    return cv;
  }
  static ChampVar Reals(const std::vector<double>& values) {
    ChampVar cv;
    NewRealArray(cv, 0);
    for (double v : values) AddRealToArray(cv, v);
    return cv;
  }
  static ChampVar Strings(uint8_t kind, const std::vector<const char*>& values) {
    ChampVar cv;
    NewArray(cv, kind, 20, 0);
    for (const char* v : values) AddStringToArray(cv, VString(v));
    return cv;
  }
  // Reads elements 1..count only; tests that care about element 0 read it separately.
  static std::vector<int32_t> LongsOf(const ChampVar& cv) {
    std::vector<int32_t> out;
    for (int32_t i = 1; i <= CVArrayCount(cv); ++i) out.push_back(GetLongFromArray(cv, i));
    return out;
  }
  static std::vector<std::string> StringsOf(const ChampVar& cv) {
    std::vector<std::string> out;
    for (int32_t i = 1; i <= CVArrayCount(cv); ++i) {
      VString s;
      GetStringFromArray(cv, i, s);
      out.push_back(s.ToUTF8());
    }
    return out;
  }
  // Single cells used as search values; each Find call converts them to the searched array's key
  // kind.
  static ChampVar Value(int32_t v) { return test_cells::Longint(v); }
  static ChampVar Value(double v) { return test_cells::Real(v); }
  static ChampVar Value(const char* text) { return test_cells::Text(text); }

  // Sorts the arrays together by the keys (positions in arrays).
  static int16_t Sort(std::vector<ChampVar*> arrays, std::vector<sortarraysKey> keys,
                      kelp::VCollator* collator = nullptr) {
    // Each array's head (kCVRowSize bytes) is copied into one handle in the order given, so a
    // key's position is its index in the arrays vector; the copies share the element storage,
    // which is why the caller's variables show the new order afterwards.
    char** heads = nouvhandle(int64_t(arrays.size()) * kCVRowSize);
    for (size_t i = 0; i < arrays.size(); ++i) std::memcpy(*heads + i * kCVRowSize, arrays[i], kCVRowSize);
    sortarraysLink block;
    block.collator = collator;
    block.arrayCount = int32_t(arrays.size());
    block.arrays = heads;
    block.keyCount = int32_t(keys.size());
    block.keys = keys.data();
    int16_t err = QuickSortArrayCV(&block);
    // The sort frees its permutation before returning, on success and on a memory failure alike,
    // so the field is back to null in every case.
    EXPECT_EQ(block.order, nullptr);
    // Only the handle of head copies is freed here; the arrays stay owned by the caller.
    effhandle(heads);
    return err;
  }

  // FindCVInArray with every output; returns the index, or −100 − the result code on failure.
  struct Found {
    // Preset so that an output the call does not write is visible: count stays −1 when no count
    // pointer is passed.
    int32_t index = -1;
    int32_t count = -1;
    bool found = false;
  };
  // withCount false passes a null count pointer, which exercises the path where the caller asks
  // for no count; the result code must be 0 in every use.
  static Found Find(const ChampVar& array, const ChampVar& value, int32_t start, bool sorted, bool ascending,
                    bool withCount = true) {
    Found f;
    int32_t err = FindCVInArray(array, value, start, &f.index, withCount ? &f.count : nullptr, nullptr, sorted,
                                ascending, &f.found);
    EXPECT_EQ(err, 0);
    return f;
  }

  kelp::VCollator* fCollator = nullptr;
  int64_t fLive = 0;
};

}  // namespace

// ================================================================================================
// Sorting

TEST_F(ArraySort, StableInBothDirections) {
  ChampVar keys = Longints({2, 1, 2, 1});
  ChampVar tags = Longints({10, 20, 30, 40});
  // With keys 2,1,2,1 and tags 10..40, the equal keys 1 at positions 2 and 4 keep that order,
  // giving tags 20,40,10,30.
  ASSERT_EQ(SortTwoArrayCV(keys, tags, true, nullptr), 0);
  EXPECT_EQ(LongsOf(keys), (std::vector<int32_t>{1, 1, 2, 2}));
  EXPECT_EQ(LongsOf(tags), (std::vector<int32_t>{20, 40, 10, 30}));
  // Descending from 1,1,2,2 is not a reversal: the two 2s keep their order (10 before 30), whereas
  // reversing would give 30,10,40,20.
  ASSERT_EQ(SortTwoArrayCV(keys, tags, false, nullptr), 0);
  EXPECT_EQ(LongsOf(keys), (std::vector<int32_t>{2, 2, 1, 1}));
  EXPECT_EQ(LongsOf(tags), (std::vector<int32_t>{10, 30, 20, 40}));
  effcv(keys);
  effcv(tags);

  ChampVar empty = Longints({});
  // An array of zero elements sorts with no error and keeps its count.
  EXPECT_EQ(SortOneArrayCV(empty, true, nullptr), 0);
  EXPECT_EQ(CVArrayCount(empty), 0);
  effcv(empty);
  ChampVar number = Value(3);
  // A value that is not an array is left alone and still returns 0.
  EXPECT_EQ(SortOneArrayCV(number, true, nullptr), 0);
}

// The first key's array sets N: longer arrays keep their elements above N, shorter ones are left alone,
// and element 0 never moves.
TEST_F(ArraySort, ArraysOfOtherLengths) {
  // Key 3,1,2 yields the permutation 2,3,1, so the longer array's first three elements a,b,c
  // become b,c,a while d and e stay put; the shorter array has only 2 of the 3 elements and is not
  // touched.
  ChampVar key = Longints({3, 1, 2});
  ChampVar longer = Strings(kCV_TextArray, {"a", "b", "c", "d", "e"});
  ChampVar shorter = Longints({9, 8});
  SetStringInArray(longer, 0, "zero");
  ChampVar ninety = Value(99);
  SetArrayCVElem(key, 0, -1, ninety, 0);
  ASSERT_EQ(Sort({&key, &longer, &shorter}, {{0, true}}), 0);
  EXPECT_EQ(LongsOf(key), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(GetLongFromArray(key, 0), 99);
  EXPECT_EQ(StringsOf(longer), (std::vector<std::string>{"b", "c", "a", "d", "e"}));
  VString zero;
  GetStringFromArray(longer, 0, zero);
  EXPECT_EQ(zero.ToUTF8(), "zero");
  EXPECT_EQ(LongsOf(shorter), (std::vector<int32_t>{9, 8}));
  for (ChampVar* cv : {&key, &longer, &shorter}) effcv(*cv);
}

// Several keys, and every kind of array carried along: what the elements hold moves with them.
TEST_F(ArraySort, SeveralKeysCarryEveryKind) {
  // Trace: names f,e,é,e with ranks 1,1,5,2; the two "e" elements (positions 2 and 4) tie on the
  // first key and rank descending puts 4 before 2, then é (3) and f (1), so every array follows
  // the permutation 4,2,3,1.
  ChampVar names = Strings(kCV_UnicodeArray, {"f", "e", "é", "e"});
  ChampVar ranks = Reals({1, 1, 5, 2});
  ChampVar flags;
  NewBoolArray(flags, 0);
  for (bool b : {true, false, true, false}) AddBoolToArray(flags, b);
  ChampVar fixed = Strings(kCV_StringArray, {"F", "E1", "EE", "E2"});
  ChampVar pictures;
  NewPictArray(pictures, 0);
  for (const char* p : {"pf", "pe1", "pee", "pe2"}) {
    kelp::VPicture picture(p);
    AddPictToArray(pictures, &picture);
  }
  // A two-dimensional array of four rows, each row given one longint r*100, so row order can be
  // checked after the sort.
  ChampVar grid;
  New2DArray(grid, kCV_LongintArray, 0);
  InsertArrayElems(grid, 1, 4);
  for (int32_t r = 1; r <= 4; ++r) {
    ChampVar row;
    // Each row is read out, extended and stored back under the same index.
    LoadRow(grid, r, row);
    AddLongToArray(row, r * 100);
    StoreRow(grid, r, row);
  }

  // By name ascending ("e" < "é" < "f" in the root order), then by rank descending.
  ASSERT_EQ(Sort({&names, &ranks, &flags, &fixed, &pictures, &grid}, {{0, true}, {1, false}}, fCollator), 0);
  EXPECT_EQ(StringsOf(names), (std::vector<std::string>{"e", "e", "é", "f"}));
  // Ranks 1,1,5,2 taken in the order 4,2,3,1 give 2,1,5,1.
  EXPECT_EQ(GetRealFromArray(ranks, 1), 2);
  EXPECT_EQ(GetRealFromArray(ranks, 2), 1);
  EXPECT_EQ(StringsOf(fixed), (std::vector<std::string>{"E2", "E1", "EE", "F"}));
  std::vector<bool> bits;
  for (int32_t i = 1; i <= 4; ++i) bits.push_back(GetBoolFromArray(flags, i));
  // Flags true,false,true,false in the order 4,2,3,1 give false,false,true,true; packed booleans
  // move like any other element.
  EXPECT_EQ(bits, (std::vector<bool>{false, false, true, true}));
  ChampVar read;
  bool owns;
  GetArrayCVElem(pictures, 2, -1, read, owns, false);
  // Pictures pf,pe1,pee,pe2 become pe2,pe1,pee,pf, so element 2 holds pe1.
  EXPECT_EQ(CVPicture(read)->GetBytes(), "pe1");
  std::vector<int32_t> rows;
  for (int32_t r = 1; r <= 4; ++r) {
    GetArrayCVElem(grid, r, 1, read, owns, false);
    rows.push_back(CVGet<int32_t>(read, 2));
  }
  // Rows move as whole elements: 100..400 in the order 4,2,3,1 read 400,200,300,100.
  EXPECT_EQ(rows, (std::vector<int32_t>{400, 200, 300, 100}));
  for (ChampVar* cv : {&names, &ranks, &flags, &fixed, &pictures, &grid}) effcv(*cv);
}

TEST_F(ArraySort, KeysByKind) {
  // Texts: an element without text first in ascending order, last in descending order.
  ChampVar texts = Strings(kCV_TextArray, {"b", "", "a"});
  SortOneArrayCV(texts, true, nullptr);
  EXPECT_EQ(StringsOf(texts), (std::vector<std::string>{"", "a", "b"}));
  SortOneArrayCV(texts, false, nullptr);
  EXPECT_EQ(StringsOf(texts), (std::vector<std::string>{"b", "a", ""}));
  effcv(texts);

  // Dates by year, then month, then day.
  ChampVar dates;
  NewDateArray(dates, 0);
  // datum is given as day, month, year; ascending gives 1999, then 31/1/2001, then 1/2/2001, so a
  // later day never outranks an earlier month.
  for (datum d : {datum{1, 2, 2001}, datum{31, 1, 2001}, datum{1, 1, 1999}}) AddDateToArray(dates, d);
  SortOneArrayCV(dates, true, nullptr);
  datum d;
  GetDateFromArray(dates, 1, d);
  EXPECT_EQ(d.year, 1999);
  GetDateFromArray(dates, 3, d);
  EXPECT_EQ(d.month, 2);
  effcv(dates);

  ChampVar reals = Reals({3, 1, 2});
  SortOneArrayCV(reals, true, nullptr);
  EXPECT_EQ(GetRealFromArray(reals, 1), 1);
  EXPECT_EQ(GetRealFromArray(reals, 3), 3);
  effcv(reals);

  // Kinds without an order leave the order as it was.
  ChampVar pictures;
  NewPictArray(pictures, 0);
  for (const char* p : {"b", "a"}) {
    kelp::VPicture picture(p);
    AddPictToArray(pictures, &picture);
  }
  ChampVar tags = Longints({1, 2});
  ASSERT_EQ(SortTwoArrayCV(pictures, tags, true, nullptr), 0);
  EXPECT_EQ(LongsOf(tags), (std::vector<int32_t>{1, 2}));
  effcv(pictures);
  effcv(tags);
}

// Against the standard library's stable sort on data large enough for many merges (and yields).
TEST_F(ArraySort, MatchesAStableSortOnLargeData) {
  std::mt19937 random(7);
  std::vector<int32_t> keys(5000);
  // 5000 keys from only 50 values give many ties, so stability is tested on every run of equal
  // keys; 5000 also lies above the 512 from which number keys are radix sorted.
  for (int32_t& k : keys) k = int32_t(random() % 50);
  std::vector<int32_t> positions(keys.size());
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = int32_t(i);
  ChampVar a = Longints(keys);
  ChampVar b = Longints(positions);
  ASSERT_EQ(SortTwoArrayCV(a, b, false, nullptr), 0);
  // Stable descending reference: elements with equal keys keep their original ascending positions,
  // which the sorted position array b must reproduce.
  std::stable_sort(positions.begin(), positions.end(), [&keys](int32_t x, int32_t y) { return keys[x] > keys[y]; });
  EXPECT_EQ(LongsOf(b), positions);
  effcv(a);
  effcv(b);
}

// However far the sort got when memory ran out, no array has been reordered.
TEST_F(ArraySort, AMemoryFailureReordersNothing) {
  bool sawFailure = false;
  // Each pass rebuilds the arrays and lets the sort go one allocation further before memory fails,
  // so failures at different stages are tried.
  for (int32_t failAt = 0; failAt < 10; ++failAt) {
    ChampVar key = Longints({3, 1, 2});
    ChampVar other = Strings(kCV_TextArray, {"c", "a", "b"});
    gSortAllocationsBeforeFailure = failAt;
    int16_t err = Sort({&key, &other}, {{0, true}});
    // Restored right after the sort, so the checks and the next pass's array building allocate
    // normally.
    gSortAllocationsBeforeFailure = -1;
    if (err != 0) {
      sawFailure = true;
      EXPECT_EQ(err, os::memFullErr);
      // On failure neither array may have moved, even though the failure can come after some work
      // was done.
      EXPECT_EQ(LongsOf(key), (std::vector<int32_t>{3, 1, 2}));
      EXPECT_EQ(StringsOf(other), (std::vector<std::string>{"c", "a", "b"}));
    } else {
      EXPECT_EQ(StringsOf(other), (std::vector<std::string>{"a", "b", "c"}));
    }
    effcv(key);
    effcv(other);
  }
  // At least one low failAt must fall on an allocation of the sort, or the test proved nothing.
  EXPECT_TRUE(sawFailure);
}

// ------------------------------------------------------------------------------------------------
// Against a reference: random arrays of every kind with keys, drawn from a few values so that many
// elements are equal, sorted alone and together by up to three keys in either direction, small and
// large (the engine sorts large arrays of numbers another way). The reference is a stable sort of
// positions compared by the language's rules.

namespace {

// One random key array, with its values kept for the reference comparison.
struct RandomKey {
  // The array kind decides which of the vectors below Compare reads.
  uint8_t kind;
  ChampVar array;
  std::vector<double> numbers;     // reals, integers, times, booleans; dates as yyyymmdd
  std::vector<datum> dates;
  std::vector<std::string> texts;  // "" is an element without text for texts and fixed-length strings

  // Elements i and j (from 0) in ascending order: −1, 0 or 1.
  int Compare(size_t i, size_t j, const kelp::VCollator* collator) const {
    switch (kind) {
      case kCV_DateArray: return infstrictd(dates[i], dates[j]) ? -1 : supstrictd(dates[i], dates[j]) ? 1 : 0;
      case kCV_TextArray: case kCV_StringArray: case kCV_UnicodeArray: {
        const std::string& a = texts[i];
        const std::string& b = texts[j];
        if (kind != kCV_UnicodeArray && (a.empty() || b.empty())) return a.empty() == b.empty() ? 0 : a.empty() ? -1 : 1;
        int c = collator->CompareString(VString(a.c_str()), VString(b.c_str()), true);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
      }
      default: return numbers[i] < numbers[j] ? -1 : numbers[i] > numbers[j] ? 1 : 0;
    }
  }
};

RandomKey MakeRandomKey(uint8_t kind, size_t n, std::mt19937& random, bool withNaN = false) {
  // Holds both signed zeros (equal as numbers), a subnormal, two reals differing only in the
  // eighth significant digit and both infinities, so the radix path must order these as
  // comparisons do.
  static const double kReals[] = {-1e300, -2.5, -0.0, 0.0, 1e-310, 3.25, 3.25000001, INFINITY, -INFINITY};
  // Boundaries of the 16- and 32-bit ranges; the narrowing casts below wrap, e.g. int16_t(70000)
  // is 4464 and int16_t(-70000) is −4464, and the reference stores the same wrapped value.
  static const int64_t kIntegers[] = {INT64_MIN, -70000, -32768, -1, 0, 1, 255, 256, 32767, 70000, INT64_MAX};
  static const char* const kWords[] = {"", "a", "A", "b", "ab", "Ab", "é", "e", "z", "a b"};
  RandomKey key{kind, {}, {}, {}, {}};
  switch (kind) {
    case kCV_RealArray: NewRealArray(key.array, 0); break;
    case kCV_IntegerArray: NewShortArray(key.array, 0); break;
    case kCV_LongintArray: NewLongArray(key.array, 0); break;
    case kCV_TimeArray: NewTimeArray(key.array, 0); break;
    case kCV_Long8Array: NewLong8Array(key.array, 0); break;
    case kCV_BooleanArray: NewBoolArray(key.array, 0); break;
    case kCV_DateArray: NewDateArray(key.array, 0); break;
    default: NewArray(key.array, kind, 20, 0); break;
  }
  for (size_t i = 0; i < n; ++i) {
    int64_t integer = kIntegers[random() % std::size(kIntegers)];
    switch (kind) {
      case kCV_RealArray: {
        // About one element in eight is NaN when withNaN is set.
        double x = withNaN && random() % 8 == 0 ? NAN : kReals[random() % std::size(kReals)];
        AddRealToArray(key.array, x);
        key.numbers.push_back(x);
        break;
      }
      case kCV_IntegerArray:
        AddShortToArray(key.array, int16_t(integer));
        key.numbers.push_back(int16_t(integer));
        break;
      case kCV_LongintArray:
        AddLongToArray(key.array, int32_t(integer));
        key.numbers.push_back(int32_t(integer));
        break;
      case kCV_TimeArray:
        AddTimeToArray(key.array, int32_t(integer));
        key.numbers.push_back(int32_t(integer));
        break;
      case kCV_Long8Array: {
        // Near both ends, where a double could not tell them apart, and around 0; the reference
        // compares them as small numbers in the same order.
        int64_t step = int64_t(random() % 3), end = int64_t(random() % 3);
        // Example: end 0 with step 2 stores INT64_MIN + 2 and records −8; end 2 with step 0 stores
        // INT64_MAX and records 10, keeping the recorded numbers in the stored order.
        AddLong8ToArray(key.array, end == 0 ? INT64_MIN + step : end == 1 ? step - 1 : INT64_MAX - step);
        key.numbers.push_back(double(end == 0 ? -10 + step : end == 1 ? step - 1 : 10 - step));
        break;
      }
      case kCV_BooleanArray: {
        bool b = random() % 2;
        AddBoolToArray(key.array, b);
        key.numbers.push_back(b);
        break;
      }
      case kCV_DateArray: {
        // Including the empty date and days or months beyond their range.
        datum d{int16_t(random() % 33), int16_t(random() % 14), int16_t(random() % 4 == 0 ? 0 : 1999 + random() % 3)};
        AddDateToArray(key.array, d);
        key.dates.push_back(d);
        break;
      }
      default: {
        const char* word = kWords[random() % std::size(kWords)];
        if (kind != kCV_UnicodeArray && std::strcmp(word, "é") == 0) word = "e";  // bytes of the legacy encoding
        AddStringToArray(key.array, VString(word));
        key.texts.push_back(word);
        break;
      }
    }
  }
  return key;
}

// Each element's bytes (one byte for each boolean): what a reorder moves.
std::vector<std::string> ElementBytes(const ChampVar& array) {
  std::vector<std::string> out;
  for (int32_t i = 0; i <= CVArrayCount(array); ++i) {
    if (array.kind == kCV_BooleanArray) {
      // Booleans are read one at a time instead of by bytes; element 0 of a boolean array is
      // always reported as "0".
      out.push_back(i > 0 && GetBoolFromArray(array, i) ? "1" : "0");
      continue;
    }
    int64_t at = ElementOffset(array, i);
    out.emplace_back(*CVArrayHandle(array) + at, size_t(ElementOffset(array, i + 1) - at));
  }
  return out;
}

// The merge sort's own shape, halves split at the middle and the left run first on ties: reals that
// are not ordered compare equal to every real, so with them the order depends on the shape.
void ReferenceMergeSort(std::vector<int32_t>& v, size_t first, size_t last,
                        const std::function<bool(int32_t, int32_t)>& after) {
  if (first >= last) return;
  size_t middle = first + (last - first) / 2;
  ReferenceMergeSort(v, first, middle, after);
  ReferenceMergeSort(v, middle + 1, last, after);
  std::vector<int32_t> merged;
  size_t left = first, right = middle + 1;
  while (left <= middle && right <= last) merged.push_back(after(v[left], v[right]) ? v[right++] : v[left++]);
  while (left <= middle) merged.push_back(v[left++]);
  while (right <= last) merged.push_back(v[right++]);
  std::copy(merged.begin(), merged.end(), v.begin() + std::ptrdiff_t(first));
}

}  // namespace

TEST_F(ArraySort, MatchesAReferenceForEveryKindOfKey) {
  const uint8_t kinds[] = {kCV_RealArray,  kCV_IntegerArray, kCV_LongintArray, kCV_TimeArray, kCV_Long8Array,
                           kCV_BooleanArray, kCV_DateArray, kCV_TextArray, kCV_StringArray, kCV_UnicodeArray};
  std::mt19937 random(11);
  int32_t run = 0;
  // Sizes include 0 and 1, and 511 and 512 on either side of the radix threshold, so both sort
  // paths see every kind.
  for (size_t n : {0, 1, 2, 3, 17, 511, 512, 1500}) {
    for (int32_t trial = 0; trial < 24; ++trial, ++run) {
      // One key of each kind in turn, then random sets of two and three keys; now and then the last
      // key's array is the one ordered (NaN among reals: compared as the merge sort always did).
      size_t keyCount = trial < int32_t(std::size(kinds)) ? 1 : 2 + trial % 2;
      // NaNs appear in trials 4, 9, 14 and 19, and matter only when a real key is drawn.
      bool withNaN = trial % 5 == 4;
      std::vector<RandomKey> keys;
      std::vector<sortarraysKey> sortKeys;
      for (size_t k = 0; k < keyCount; ++k) {
        uint8_t kind = keyCount == 1 ? kinds[trial] : kinds[random() % std::size(kinds)];
        keys.push_back(MakeRandomKey(kind, n, random, withNaN));
        // Each key gets a random direction.
        sortKeys.push_back({int32_t(k), random() % 2 == 0});
      }
      std::vector<int32_t> positions(n);
      for (size_t i = 0; i < n; ++i) positions[i] = int32_t(i);
      // Original positions carried as the last, non-key array: after the sort, element l tells
      // which original element landed at place l.
      ChampVar tags = Longints(positions);
      std::vector<ChampVar*> arrays;
      std::vector<std::vector<std::string>> before;
      for (RandomKey& key : keys) {
        arrays.push_back(&key.array);
        before.push_back(ElementBytes(key.array));
      }
      arrays.push_back(&tags);
      ASSERT_EQ(Sort(arrays, sortKeys, fCollator), 0);

      // True when element a must come after element b: the first key on which they differ decides,
      // reversed for descending keys.
      auto after = [&](int32_t a, int32_t b) {
        for (size_t k = 0; k < keys.size(); ++k) {
          int c = keys[k].Compare(size_t(a), size_t(b), fCollator);
          if (c != 0) return sortKeys[k].ascending ? c > 0 : c < 0;
        }
        return false;
      };
      bool nan = std::any_of(keys.begin(), keys.end(), [](const RandomKey& key) {
        return std::any_of(key.numbers.begin(), key.numbers.end(), [](double x) { return std::isnan(x); });
      });
      // With NaNs the comparison is not a strict order, so only the merge sort's own shape
      // predicts the result; the n > 0 test keeps n − 1 from wrapping.
      if (nan && n > 0) ReferenceMergeSort(positions, 0, n - 1, after);
      else std::stable_sort(positions.begin(), positions.end(), [&](int32_t a, int32_t b) { return after(b, a); });
      ASSERT_EQ(LongsOf(tags), positions) << "run " << run << ", " << n << " elements";
      // Every key array moved its elements the same way; element 0 stayed.
      for (size_t k = 0; k < keys.size(); ++k) {
        std::vector<std::string> now = ElementBytes(keys[k].array);
        EXPECT_EQ(now[0], before[k][0]);
        for (size_t l = 0; l < n; ++l)
          ASSERT_EQ(now[l + 1], before[k][size_t(positions[l]) + 1]) << "run " << run << ", key " << k;
      }
      for (RandomKey& key : keys) effcv(key.array);
      effcv(tags);
    }
  }
}

// Memory running out at any point of a large sort, or of one by texts, reorders nothing and
// leaks nothing.
TEST_F(ArraySort, AMemoryFailureInALargeSortReordersNothing) {
  std::mt19937 random(5);
  // Reals with 700 elements take the radix path; text and Unicode keys take the merge path.
  for (uint8_t kind : {kCV_RealArray, kCV_TextArray, kCV_UnicodeArray}) {
    bool sawFailure = false, sawSuccess = false;
    // No upper bound: the loop runs until the first failAt large enough for the sort to finish.
    for (int32_t failAt = 0; !sawSuccess; ++failAt) {
      RandomKey first = MakeRandomKey(kind, 700, random);
      RandomKey second = MakeRandomKey(kCV_LongintArray, 700, random);
      std::vector<std::string> firstBefore = ElementBytes(first.array), secondBefore = ElementBytes(second.array);
      gSortAllocationsBeforeFailure = failAt;
      int16_t err = Sort({&first.array, &second.array}, {{0, true}, {1, false}}, fCollator);
      gSortAllocationsBeforeFailure = -1;
      if (err != 0) {
        sawFailure = true;
        EXPECT_EQ(err, os::memFullErr);
        EXPECT_EQ(ElementBytes(first.array), firstBefore);
        EXPECT_EQ(ElementBytes(second.array), secondBefore);
      } else {
        sawSuccess = true;
        // On success the second key's longints must have been reordered, so the reorder really
        // happened at that failAt.
        EXPECT_NE(ElementBytes(second.array), secondBefore);
      }
      effcv(first.array);
      effcv(second.array);
    }
    EXPECT_TRUE(sawFailure);
  }
}

// ================================================================================================
// Searching

TEST_F(ArraySort, RealsMatchWithinTolerance) {
  ChampVar reals = Reals({1.0});
  for (bool sorted : {false, true}) {
    ChampVar near = Value(1.0000005), far = Value(1.000002);
    // 1.0000005 matches 1.0 and 1.000002 does not, both sequentially and by binary search, so the
    // tolerance lies between those differences.
    EXPECT_TRUE(Find(reals, near, 1, sorted, true).found);
    EXPECT_FALSE(Find(reals, far, 1, sorted, true).found);
  }
  effcv(reals);

  // An integer array's key keeps the low 16 bits.
  ChampVar integers;
  NewShortArray(integers, 0);
  AddShortToArray(integers, 1);
  ChampVar big = Value(65537);
  // 65537 keeps its low 16 bits, 1, which matches element 1.
  Found f = Find(integers, big, 1, false, true);
  EXPECT_TRUE(f.found);
  EXPECT_EQ(f.index, 1);
  effcv(integers);
}

TEST_F(ArraySort, BinarySearchGivesInsertionPositions) {
  ChampVar sorted = Longints({1, 3, 7});
  struct Case {
    int32_t key;
    bool found;
    int32_t index;
  };
  // In {1,3,7}: 5 would go at 3 (before 7), 9 past the end at 4, 0 at 1, while 3 is found at 2.
  for (Case c : {Case{5, false, 3}, Case{9, false, 4}, Case{3, true, 2}, Case{0, false, 1}}) {
    Found f = Find(sorted, Value(c.key), 1, true, true, false);
    EXPECT_EQ(f.found, c.found) << c.key;
    EXPECT_EQ(f.index, c.index) << c.key;
  }
  // Without a found output, a failed search gives −1.
  int32_t index = 0;
  ChampVar five = Value(5);
  EXPECT_EQ(FindCVInArray(sorted, five, 1, &index, nullptr, nullptr, true, true, nullptr), 0);
  EXPECT_EQ(index, -1);
  effcv(sorted);

  ChampVar runs = Longints({1, 3, 3, 3, 7});
  // Binary search reports the first element of the run of threes, and the count covers the whole
  // run.
  Found f = Find(runs, Value(3), 1, true, true);
  EXPECT_TRUE(f.found);
  EXPECT_EQ(f.index, 2);
  EXPECT_EQ(f.count, 3);
  effcv(runs);

  ChampVar descending = Longints({7, 3, 3, 1});
  f = Find(descending, Value(3), 1, true, false);
  EXPECT_EQ(f.index, 2);
  EXPECT_EQ(f.count, 2);
  // In descending {7,3,3,1}, 2 belongs before 1, so the insertion position is 4.
  f = Find(descending, Value(2), 1, true, false);
  EXPECT_FALSE(f.found);
  EXPECT_EQ(f.index, 4);
  effcv(descending);
}

TEST_F(ArraySort, UnicodeKeysWithTheWildcardAreSearchedInOrder) {
  // Declared sorted but not: a binary search misses, the wildcard's sequential search does not.
  ChampVar words = Strings(kCV_UnicodeArray, {"zeta", "beta", "alpha"});
  ChampVar exact = Value("beta"), pattern = Value("b@");
  // The array is not really sorted, so the binary search misses "beta" while the sequential search
  // finds it.
  EXPECT_FALSE(Find(words, exact, 1, true, true, false).found);
  EXPECT_TRUE(Find(words, exact, 1, false, true, false).found);
  // The '@' pattern forces a sequential search even though sorted is asked for, so it finds "beta"
  // at 2.
  Found f = Find(words, pattern, 1, true, true, false);
  EXPECT_TRUE(f.found);
  EXPECT_EQ(f.index, 2);
  effcv(exact);
  effcv(pattern);
  effcv(words);

  ChampVar sorted = Strings(kCV_UnicodeArray, {"alpha", "Beta", "gamma"});
  ChampVar beta = Value("beta");
  f = Find(sorted, beta, 1, true, true);  // case does not count
  EXPECT_EQ(f.index, 2);
  EXPECT_EQ(f.count, 1);
  effcv(beta);
  effcv(sorted);
}

TEST_F(ArraySort, StartsCountsAndKinds) {
  ChampVar texts = Strings(kCV_TextArray, {"ab", "b", "AB", ""});
  SetStringInArray(texts, 0, "ab");
  ChampVar ab = Value("ab");
  // Matches at element 0, element 1 and "AB" at element 3, since case does not count.
  Found f = Find(texts, ab, 0, false, true);
  EXPECT_EQ(f.index, 0);  // a start of 0 includes element 0
  EXPECT_EQ(f.count, 3);
  f = Find(texts, ab, 1, false, true);
  EXPECT_EQ(f.index, 1);
  EXPECT_EQ(f.count, 2);
  ChampVar pattern = Value("@b");
  // Text arrays are searched in order even when declared sorted; "@b" matches "ab", "b" and "AB"
  // from element 1 on.
  EXPECT_EQ(Find(texts, pattern, 1, true, true).count, 3);
  ChampVar empty = Value("");
  f = Find(texts, empty, 1, false, true);  // an element without text matches only the empty key
  EXPECT_EQ(f.index, 4);
  EXPECT_EQ(f.count, 1);
  // The typed finder starts at 1, so it skips element 0 and matches "ab" at element 1 without
  // regard to case.
  EXPECT_EQ(FindStringInArray(texts, VString("AB"), 0, nullptr), 1);  // the typed finders begin at 1

  // Preset to 5 to show that a start below 0 still writes −1 before returning −7.
  int32_t index = 5;
  EXPECT_EQ(FindCVInArray(texts, ab, -1, &index, nullptr, nullptr, false, true, nullptr), kCVErr_IndexOutOfRange);
  EXPECT_EQ(index, -1);
  ChampVar number = Value(3);
  ChampVar longints = Longints({3});
  // A text value does not convert to a longint key, giving −2.
  EXPECT_EQ(FindCVInArray(longints, ab, 0, &index, nullptr, nullptr, false, true, nullptr), kCVErr_KindRefused);
  ChampVar blobs, pictures;
  NewBlobArray(blobs, 1);
  NewPictArray(pictures, 1);
  // Blob and picture arrays cannot be searched at all, whatever the value.
  EXPECT_EQ(FindCVInArray(blobs, number, 0, &index, nullptr, nullptr, false, true, nullptr), kCVErr_KindRefused);
  EXPECT_EQ(FindCVInArray(pictures, number, 0, &index, nullptr, nullptr, false, true, nullptr), kCVErr_KindRefused);

  ChampVar flags;
  NewBoolArray(flags, 0);
  for (bool b : {false, true, true}) AddBoolToArray(flags, b);
  ChampVar yes;
  BuildEmptyCV(kCV_Boolean, 0, yes);
  yes.payload[0] = 1;
  // Element 0 of the new boolean array is false, so the first true is element 2, and both trues
  // are counted.
  f = Find(flags, yes, 0, true, true);
  EXPECT_EQ(f.index, 2);
  EXPECT_EQ(f.count, 2);

  for (ChampVar* cv : {&texts, &ab, &pattern, &empty, &longints, &blobs, &pictures, &flags}) effcv(*cv);
}

TEST_F(ArraySort, DatesAndPointers) {
  ChampVar dates;
  NewDateArray(dates, 0);
  for (datum d : {datum{1, 1, 2000}, datum{5, 6, 2001}, datum{5, 6, 2001}}) AddDateToArray(dates, d);
  ChampVar key;
  BuildEmptyCV(kCV_Date, 0, key);
  CVSet<datum>(key, kCVOff_Payload, datum{5, 6, 2001});
  // The search value is the second date; binary search finds the first of its two copies.
  Found f = Find(dates, key, 1, true, true);
  EXPECT_EQ(f.index, 2);
  EXPECT_EQ(f.count, 2);
  effcv(dates);

  // Pointers compare by what they designate, not by object.
  ChampVar pointers;
  NewPtrArray(pointers, 0);
  VQ7Pointer* a = VQ7Pointer::CreateVariablePointer(1, "a", -1, -1);
  VQ7Pointer* b = VQ7Pointer::CreateVariablePointer(1, "b", -1, -1);
  AddPointerToArray(pointers, static_cast<kelp::IRefCountable*>(a));
  AddPointerToArray(pointers, static_cast<kelp::IRefCountable*>(b));
  ChampVar search;
  BuildEmptyCV(kCV_Pointer, 0, search);
  CVSet<kelp::IRefCountable*>(search, kCVOff_Payload, VQ7Pointer::CreateVariablePointer(1, "b", -1, -1));
  // The search value is a separate pointer object; it matches element 2 because it designates the
  // same variable.
  f = Find(pointers, search, 1, true, true);
  EXPECT_EQ(f.index, 2);
  EXPECT_EQ(f.count, 1);
  a->Release();
  b->Release();
  effcv(search);
  effcv(pointers);
}

TEST_F(ArraySort, TypedFinders) {
  ChampVar reals = Reals({1.5, 3.0, NAN});
  // A real array matches the longint 3 and the short 3 at element 2 (3.0).
  EXPECT_EQ(FindLongInArray(reals, 3, 0), 2);
  EXPECT_EQ(FindShortInArray(reals, 3, 0), 2);
  // NaN never matches, even an element that is NaN.
  EXPECT_EQ(FindRealInArray(reals, NAN, 1), -1);
  // Start 2 skips the only 1.5.
  EXPECT_EQ(FindRealInArray(reals, 1.5, 2), -1);
  ChampVar integers;
  NewShortArray(integers, 0);
  AddShortToArray(integers, 3);
  // 65539 keeps its low 16 bits, 3, matching the short array's element.
  EXPECT_EQ(FindLongInArray(integers, 65539, 1), 1);
  // The real 3.9 matches the integer 3, and below −2.7 matches −2, so reals are truncated toward
  // zero before comparing.
  EXPECT_EQ(FindRealInArray(integers, 3.9, 1), 1);
  EXPECT_EQ(FindLongInArray(integers, 3, 2), -1);  // a start beyond n
  ChampVar longints = Longints({-2, 7});
  EXPECT_EQ(FindRealInArray(longints, -2.7, 1), 1);
  EXPECT_EQ(FindShortInArray(longints, 7, 1), 2);
  // 1e20 lies outside the longint range and matches nothing.
  EXPECT_EQ(FindRealInArray(longints, 1e20, 1), -1);

  ChampVar fixed = Strings(kCV_StringArray, {"one", "two"});
  // A byte string whose first byte counts the three characters that follow.
  const unsigned char two[] = "\3TWO";
  // Case does not count, so "TWO" matches "two" at 2.
  EXPECT_EQ(FindStringInArray(fixed, two, 1, nullptr), 2);
  ChampVar unicode = Strings(kCV_UnicodeArray, {"one", "two"});
  EXPECT_EQ(FindStringInArray(unicode, VString("t@"), 0, nullptr), 2);
  EXPECT_EQ(FindStringInArray(unicode, two, 0, nullptr), 2);
  // A real array has no text elements, so string searches give −1.
  EXPECT_EQ(FindStringInArray(reals, two, 0, nullptr), -1);
  for (ChampVar* cv : {&reals, &integers, &longints, &fixed, &unicode}) effcv(*cv);
}
