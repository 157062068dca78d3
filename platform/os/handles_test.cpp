/*
 * Tests the handle allocator. A handle keeps its identity while SetHandleSize grows, shrinks and
 * moves its block. Failures leave the block untouched and set MemError. The last error is kept per
 * thread. Two threads allocating at once leave the live count where it began.
 */
#include "platform/os/handles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace os;

TEST(Handles, MasterPointerStaysWhileTheBlockMoves) {
  // The live count is taken as a baseline rather than assumed to be zero.
  int64_t live = LiveHandleCount();
  Handle h = NewHandleClear(8);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(MemError(), noErr);
  EXPECT_EQ(GetHandleSize(h), 8);
  std::memcpy(*h, "abcdefgh", 8);
  Handle same = h;
  // 1 << 20 is far above the 8-byte capacity, so the block is reallocated; only *h may change,
  // never h itself.
  ASSERT_EQ(SetHandleSize(h, 1 << 20), noErr);  // large enough to move the block
  EXPECT_EQ(same, h);
  EXPECT_EQ(std::memcmp(*h, "abcdefgh", 8), 0);
  // 3 is below a quarter of the 1 << 20 capacity, so the block is reallocated to exactly 3 bytes,
  // and its first three bytes are kept.
  ASSERT_EQ(SetHandleSize(h, 3), noErr);
  EXPECT_EQ(GetHandleSize(h), 3);
  EXPECT_EQ(std::memcmp(*h, "abc", 3), 0);
  // 0 is not below 3 / 4, which rounds down to 0, so the block stays and only its recorded size
  // changes.
  ASSERT_EQ(SetHandleSize(h, 0), noErr);
  EXPECT_NE(*h, nullptr);  // an empty block is still a block
  EXPECT_EQ(LiveHandleCount(), live + 1);
  DisposeHandle(h);
  EXPECT_EQ(LiveHandleCount(), live);
}

TEST(Handles, FailuresLeaveTheBlockAndRecordTheError) {
  EXPECT_EQ(NewHandle(-1), nullptr);
  EXPECT_EQ(MemError(), paramErr);
  EXPECT_EQ(NewHandle(kMaxHandleSize + 1), nullptr);
  EXPECT_EQ(MemError(), memFullErr);

  Handle h = NewHandle(4);
  std::memcpy(*h, "wxyz", 4);
  // This is refused before the block is touched, so the size and bytes checked next are unchanged.
  EXPECT_EQ(SetHandleSize(h, kMaxHandleSize + 1), memFullErr);
  EXPECT_EQ(GetHandleSize(h), 4);
  EXPECT_EQ(std::memcmp(*h, "wxyz", 4), 0);
  EXPECT_EQ(SetHandleSize(h, -5), paramErr);
  EXPECT_EQ(SetHandleSize(nullptr, 5), nilHandleErr);
  EXPECT_EQ(GetHandleSize(nullptr), 0);

  // The non-null starting value shows that HandToHand clears *copy even when it fails.
  Handle copy = reinterpret_cast<Handle>(1);
  EXPECT_EQ(HandToHand(nullptr, &copy), nilHandleErr);
  EXPECT_EQ(copy, nullptr);
  ASSERT_EQ(HandToHand(h, &copy), noErr);
  EXPECT_NE(copy, h);
  EXPECT_EQ(std::memcmp(*copy, "wxyz", 4), 0);
  DisposeHandle(copy);
  DisposeHandle(h);
  DisposeHandle(nullptr);
  EXPECT_EQ(MemError(), nilHandleErr);
}

TEST(Handles, LastErrorIsPerTask) {
  EXPECT_EQ(NewHandle(-1), nullptr);
  OSErr seen = paramErr;
  // The new thread has its own last error, so its success must leave this thread's paramErr in
  // place.
  std::thread([&] {
    Handle h = NewHandle(1);
    seen = MemError();
    DisposeHandle(h);
  }).join();
  EXPECT_EQ(seen, noErr);
  EXPECT_EQ(MemError(), paramErr);
}

TEST(Handles, ConcurrentAllocationKeepsSlotsDistinct) {
  int64_t live = LiveHandleCount();
  // Each thread runs 5000 rounds of allocate, grow (16 to 32 bytes, a reallocation) and dispose at
  // the same time as the other; every slot taken is given back, so the count returns to its
  // baseline.
  auto work = [] {
    for (int i = 0; i < 5000; ++i) {
      Handle h = NewHandle(16);
      std::memset(*h, i & 0xFF, 16);
      SetHandleSize(h, 32);
      DisposeHandle(h);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(LiveHandleCount(), live);
}
