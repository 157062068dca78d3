// VMemoryBuffer: sizing and freeing the bytes.
#include "platform/basalt/vmemory_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(VMemoryBufferTest, SizeClearAndRefusedGrowth) {
  const char bytes[] = {1, 2, 3};
  kelp::VMemoryBuffer buffer(bytes, 3);
  ASSERT_TRUE(buffer.SetDataSize(5));
  EXPECT_EQ(buffer.GetDataSize(), 5u);
  EXPECT_EQ(buffer.GetDataPtr()[2], 3);
  EXPECT_EQ(buffer.GetDataPtr()[4], 0);
  // A size no memory can hold is refused and the bytes stay.
  EXPECT_FALSE(buffer.SetDataSize(std::numeric_limits<kelp::VSize>::max()));
  EXPECT_EQ(buffer.GetDataSize(), 5u);
  EXPECT_EQ(buffer.GetDataPtr()[0], 1);
  buffer.Clear();
  EXPECT_EQ(buffer.GetDataSize(), 0u);
}

}  // namespace
