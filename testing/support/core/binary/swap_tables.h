// The byte-swap token tables for tests of stored records: loaded from the source tree's resources when
// Q7_SOURCE_DIR names it, else from where the program finds its resources.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/binary/byte_swap.h"

namespace swap_test {

// Loads the tables; InitTokens's answer (0 when loaded).
inline int16_t LoadSwapTables() {
  if (const char* source = std::getenv("Q7_SOURCE_DIR"))
    setenv("Q7_RESOURCES", (std::string(source) + "/resources").c_str(), 1);
  return InitTokens();
}

// A test of swaps: the tables loaded and no swap error left by an earlier test.
class SwapTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(LoadSwapTables(), 0);
    errSwap = 0;
  }
};

}  // namespace swap_test
