/*
 * Exercises the legacy handle layer: allocation with and without fill, the erreure word after
 * success, failure and no-op calls, the fill rules when resizing, both ways to duplicate a handle,
 * and that each thread and each fiber keeps its own erreure.
 */
#include "core/text/legacy_handles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/basalt/vtask_mgr.h"

TEST(LegacyHandles, AllocationAndTheLastErrorWord) {
  // Live handles are counted relative to this snapshot, so handles made before the test do not
  // affect the result.
  int64_t live = os::LiveHandleCount();
  char** h = nouvhandle(4, 'x');
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(erreure, 0);
  EXPECT_EQ(std::memcmp(*h, "xxxx", 4), 0);

  // A negative size allocates nothing and leaves the platform's current error in the word.
  EXPECT_EQ(nouvhandle(-1), nullptr);
  // The word is 0 because the successful allocation before it left the platform's error at 0.
  EXPECT_EQ(erreure, 0);
  EXPECT_EQ(os::LiveHandleCount(), live + 1);

  effhandle(&h);
  EXPECT_EQ(h, nullptr);
  // The word is set to -1 first, so the check shows the null free writing 0.
  erreure = -1;
  effhandle(static_cast<char**>(nullptr));
  EXPECT_EQ(erreure, 0);
  EXPECT_EQ(os::LiveHandleCount(), live);
}

TEST(LegacyHandles, ResizingWithFill) {
  char** h = nouvhandle(4, 'a');
  EXPECT_EQ(sethsize(h, 6, 'b'), 0);
  EXPECT_EQ(std::memcmp(*h, "aaaabb", 6), 0);
  // Shrinking does not touch the remaining bytes; the same size does nothing.
  EXPECT_EQ(sethsize(h, 2, 'c'), 0);
  EXPECT_EQ(std::memcmp(*h, "aa", 2), 0);
  erreure = -1;
  EXPECT_EQ(set2hsize(h, 2), 0);
  EXPECT_EQ(erreure, 0);
  // An impossible size fails with memFullErr, and the check two lines down shows the handle keeps
  // its old size.
  EXPECT_EQ(sethsize(h, int64_t(1) << 50), os::memFullErr);
  EXPECT_EQ(erreure, os::memFullErr);
  EXPECT_EQ(gethsize(h), 2);
  EXPECT_EQ(sethsize(nullptr, 3), os::nilHandleErr);
  effhandle(h);
}

TEST(LegacyHandles, Duplicates) {
  char** h = nouvhandle(3, 'z');
  char** a = nullptr;
  char** b = nullptr;
  EXPECT_EQ(handletohandle(h, &a), 0);
  EXPECT_TRUE(handle3handle(h, &b));
  for (char** copy : {a, b}) {
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, h);
    EXPECT_EQ(gethsize(copy), 3);
    EXPECT_EQ(std::memcmp(*copy, "zzz", 3), 0);
  }
  // none starts as h, which proves that both functions overwrite it with null.
  char** none = h;
  EXPECT_EQ(handletohandle(nullptr, &none), 0);
  EXPECT_EQ(none, nullptr);
  none = h;
  EXPECT_TRUE(handle3handle(nullptr, &none));
  EXPECT_EQ(none, nullptr);
  effhandle(a);
  effhandle(b);
  effhandle(h);
}

TEST(LegacyHandles, TheWordIsPerTask) {
  // This thread's word is set to nilHandleErr, and the other thread's successful allocation must
  // not change it.
  EXPECT_EQ(sethsize(nullptr, 1), os::nilHandleErr);
  int16_t seen = -1;
  std::thread([&] {
    char** h = nouvhandle(1);
    seen = erreure;
    effhandle(h);
  }).join();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(erreure, os::nilHandleErr);
}

TEST(LegacyHandles, TheWordFollowsFibers) {
  // Two fibers of this thread: each sees the word its own last call left, across switches.
  erreure = 0;
  // The array is static because the entry lambda captures nothing and must still reach it.
  static int16_t seen[2] = {-1, -1};
  auto entry = [](kelp::VTask* task) -> kelp::sLONG {
    int index = task->GetKindData();
    if (index == 0) {
      sethsize(nullptr, 1);  // fails: nilHandleErr
    } else {
      char** h = nouvhandle(1);
      effhandle(h);
    }
    // Two yields let the other fiber make its own call in between, so the read below checks that
    // the word was restored on each switch.
    kelp::VTaskMgr::YieldNow();
    kelp::VTaskMgr::YieldNow();
    seen[index] = erreure;
    return 0;
  };
  std::vector<kelp::VRefPtr<kelp::VTask>> fibers;
  for (int i = 0; i < 2; ++i) {
    fibers.push_back(kelp::VRefPtr<kelp::VTask>::Adopt(new kelp::VTask(nullptr, 65536, kelp::eTaskStyleFiber, entry)));
    fibers.back()->SetKindData(i);
    ASSERT_TRUE(fibers.back()->Run());
  }
  // The main task's own value must survive every fiber switch while the loop waits for both fibers
  // to end.
  erreure = 5;
  for (auto& fiber : fibers)
    while (!fiber->IsDead()) kelp::VTaskMgr::YieldNow();
  EXPECT_EQ(seen[0], os::nilHandleErr);
  EXPECT_EQ(seen[1], 0);
  EXPECT_EQ(erreure, 5);
}
