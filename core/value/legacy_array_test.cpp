/*
 * Tests VArray through two subclasses. ShortArray holds 2-byte integers compared numerically;
 * WideArray has 30000-byte elements, so size limits are reached with few elements. The tests check
 * positions and contents against literal vectors or against std::sort, std::lower_bound and
 * std::binary_search. The fixture compares the handle layer's live count before and after each
 * test, so every array and copy must release its storage.
 */
#include "core/value/legacy_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "platform/os/handles.h"

namespace {

// An array of 16-bit integers, as the window layer's word arrays are.
class ShortArray : public VArray {
 public:
  explicit ShortArray(uint16_t flags = 0, int16_t growBy = 4) : VArray(2, growBy, flags) {}
  int32_t Add(int16_t v) { return oAddElem(&v); }
  int16_t Get(int32_t i) const {
    int16_t v = 0;
    oGetElem(i, &v);
    return v;
  }
  std::vector<int16_t> All() const {
    std::vector<int16_t> out;
    for (int32_t i = 0; i < oGetNbElem(); ++i) out.push_back(Get(i));
    return out;
  }
  int32_t Find(int16_t v) { return oFindElem(&v); }

 protected:
  int32_t _oCompare(const void* a, const void* b) const override {
    int16_t x, y;
    std::memcpy(&x, a, 2);
    std::memcpy(&y, b, 2);
    // A difference of two 16-bit values fits in 32 bits, so the subtraction gives the sign without
    // overflow.
    return int32_t(x) - int32_t(y);
  }
};

// Elements of a large size, to reach the handle layer's limit without allocating it.
class WideArray : public VArray {
 public:
  WideArray() : VArray(30000, 1, 0) {}

 protected:
  // Every element compares equal; the tests that use WideArray never search or sort it.
  int32_t _oCompare(const void*, const void*) const override { return 0; }
};

using V = std::vector<int16_t>;

}  // namespace

class LegacyArray : public ::testing::Test {
 protected:
  void SetUp() override { fLive = os::LiveHandleCount(); }
  void TearDown() override { EXPECT_EQ(os::LiveHandleCount(), fLive); }
  int64_t fLive = 0;
};

TEST_F(LegacyArray, SortedInsertionAndDictionarySearch) {
  ShortArray a(VArray::kSorted);
  for (int16_t v : {5, 1, 3, 3}) EXPECT_GE(a.Add(v), 0);
  EXPECT_EQ(a.All(), (V{1, 3, 3, 5}));
  int32_t three = a.Find(3);
  // The binary search stops at whichever equal element it meets, so either 3 may be the one found.
  EXPECT_TRUE(three == 1 || three == 2);
  EXPECT_EQ(a.Find(4), -1);
  EXPECT_EQ(a.Find(1), 0);
  EXPECT_EQ(a.Find(5), 3);
  // An equal element is inserted before the one the search finds.
  ShortArray b(VArray::kSorted);
  b.Add(2);
  // The second 2 is inserted before the first, at position 0.
  EXPECT_EQ(b.Add(2), 0);
}

TEST_F(LegacyArray, InsertDeleteAndSpaces) {
  ShortArray a;
  for (int16_t v : {10, 20}) a.Add(v);
  int16_t x = 7;
  // −3 counts as 0 and inserts at the front; 99 lies beyond the count, so the element is appended.
  EXPECT_TRUE(a.oInsertElem(&x, -3));
  EXPECT_TRUE(a.oInsertElem(&x, 99));
  EXPECT_EQ(a.All(), (V{7, 10, 20, 7}));
  EXPECT_EQ(a.Find(20), 2);  // linear search when not sorted
  EXPECT_EQ(a.Find(8), -1);

  ShortArray ten;
  for (int16_t v = 0; v < 10; ++v) ten.Add(v);
  // Clamped to the two elements from position 8.
  ten.oDeleteNElems(8, 10);
  EXPECT_EQ(ten.All(), (V{0, 1, 2, 3, 4, 5, 6, 7}));
  ten.oDeleteNElems(-1, 2);   // ignored
  ten.oDeleteNElems(8, 1);    // ignored: beyond the count
  ten.oDeleteElem(0);
  ten.oDeleteLastElem();
  EXPECT_EQ(ten.All(), (V{1, 2, 3, 4, 5, 6}));
  int32_t capacity = ten.GetCapacity();
  ten.oDeleteNElems(0, 6);
  EXPECT_EQ(ten.GetCapacity(), capacity);  // removal never shrinks
  ten.oDeleteLastElem();
  EXPECT_EQ(ten.oGetNbElem(), 0);

  ShortArray two;
  two.Add(-1);
  two.Add(-2);
  EXPECT_EQ(two.oAddNSpaces(3, true), 2);
  EXPECT_EQ(two.All(), (V{-1, -2, 0, 0, 0}));
}

TEST_F(LegacyArray, GrowthReserveAndReinit) {
  ShortArray a(0, 3);
  a.Add(1);
  // The first Add grows the empty array by growBy 3: three 2-byte slots, 6 bytes.
  EXPECT_EQ(a.GetCapacity(), 3);
  EXPECT_EQ(a.aGetMemUsage(), 6);
  a.oReserveRoom(10, true);
  EXPECT_EQ(a.GetCapacity(), 1 + 10 + 3);
  a.oReserveRoom(2, true);  // enough room already
  EXPECT_EQ(a.GetCapacity(), 14);
  a.oLockArray();
  a.oLockArray();
  EXPECT_EQ(a.GetLockCount(), 2);
  // One level remains, and oReinitArray clears it.
  a.oUnlockArray();
  a.oReinitArray();
  EXPECT_EQ(a.oGetNbElem(), 0);
  EXPECT_EQ(a.GetCapacity(), 0);
  EXPECT_EQ(a.GetLockCount(), 0);
  EXPECT_EQ(a.aGetMemUsage(), 0);
  a.oUnlockArray();  // nothing left to unlock
  EXPECT_EQ(a.GetLockCount(), 0);
}

TEST_F(LegacyArray, SortsLikeTheStandardLibrary) {
  // Fixed seeds keep the runs reproducible; sizes 0 to 3 test the edges, and the large sizes test
  // deep partitioning.
  std::mt19937 random(49);
  std::uniform_int_distribution<int> values(-32768, 32767);
  for (int size : {0, 1, 2, 3, 17, 1000, 5000}) {
    ShortArray a;
    std::vector<int16_t> expected;
    for (int i = 0; i < size; ++i) {
      int16_t v = int16_t(values(random));
      a.Add(v);
      expected.push_back(v);
    }
    a.oSort(true);
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(a.All(), expected) << size;
    a.oSort(false);
    std::reverse(expected.begin(), expected.end());
    ASSERT_EQ(a.All(), expected) << size;
  }
  // Few distinct values.
  ShortArray few;
  std::vector<int16_t> expected;
  for (int i = 0; i < 300; ++i) {
    // % on negative values gives −2 to 2, so the many equal keys exercise the equal-to-pivot
    // scans.
    int16_t v = int16_t(values(random) % 3);
    few.Add(v);
    expected.push_back(v);
  }
  few.oSort(true);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(few.All(), expected);
}

TEST_F(LegacyArray, SortedModeAgreesWithLowerBound) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> values(-200, 200);
  ShortArray a(VArray::kSorted, 16);
  std::vector<int16_t> model;
  for (int i = 0; i < 2000; ++i) {
    int16_t v = int16_t(values(random));
    int32_t position = a.Add(v);
    auto it = std::lower_bound(model.begin(), model.end(), v);
    model.insert(it, v);
    // Each Add must answer the position where its value landed.
    ASSERT_EQ(a.Get(position), v);
  }
  ASSERT_EQ(a.All(), model);
  // The search runs 10 past the stored range on each side, so absent values are checked as well.
  for (int v = -210; v <= 210; ++v) {
    int32_t found = a.Find(int16_t(v));
    bool present = std::binary_search(model.begin(), model.end(), int16_t(v));
    if (present) {
      ASSERT_GE(found, 0);
      EXPECT_EQ(a.Get(found), v);
    } else {
      EXPECT_EQ(found, -1);
    }
  }
}

TEST_F(LegacyArray, FailingAllocationsKeepTheElements) {
  WideArray wide;
  std::vector<char> element(30000, 'x');
  ASSERT_EQ(wide.oAddElem(element.data()), 0);
  // Past the handle layer's largest block.
  wide.oReserveRoom(std::numeric_limits<int32_t>::max() - 1, false);
  EXPECT_EQ(wide.GetCapacity(), 1);
  // 50000001 × 30000 bytes is about 1.5 × 10^12; the room is refused, and the count and content
  // stay.
  EXPECT_EQ(wide.oAddNSpaces(50000000, true), -1);
  EXPECT_EQ(wide.oGetNbElem(), 1);
  std::vector<char> back(30000);
  wide.oGetElem(0, back.data());
  EXPECT_EQ(back, element);

  // A count past 32 bits is refused before anything is sized.
  ShortArray a;
  a.Add(1);
  a.Add(2);
  // 2 + (2^31 − 2) is one past the 32-bit limit, so xResize refuses; reserving INT32_MAX plus
  // growBy 4 overshoots as well.
  EXPECT_EQ(a.oAddNSpaces(std::numeric_limits<int32_t>::max() - 1, false), -1);
  a.oReserveRoom(std::numeric_limits<int32_t>::max(), true);
  EXPECT_EQ(a.All(), (V{1, 2}));
}

TEST_F(LegacyArray, CopyFrom) {
  ShortArray a, b;
  for (int16_t v : {4, 5, 6}) a.Add(v);
  b.Add(9);
  EXPECT_TRUE(b.CopyFrom(a));
  EXPECT_EQ(b.All(), (V{4, 5, 6}));
  ShortArray empty;
  // An empty source empties b.
  EXPECT_TRUE(b.CopyFrom(empty));
  EXPECT_EQ(b.oGetNbElem(), 0);
  // Different element sizes would read past the other's storage: refused.
  WideArray wide;
  EXPECT_FALSE(a.CopyFrom(wide));
  EXPECT_EQ(a.All(), (V{4, 5, 6}));
}
