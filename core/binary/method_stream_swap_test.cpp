// The method-stream byte swap: token lines token by token, and whole streams walked record by record.
#include "core/binary/method_stream_swap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/binary/byte_swap.h"
#include "testing/support/core/binary/swap_tables.h"

namespace {

using Bytes = std::vector<uint8_t>;

class MethodStreamSwap : public swap_test::SwapTablesTest {};

TEST_F(MethodStreamSwap, TokensConvertByKind) {
  struct Case {
    const char* what;
    Bytes before, after;
  };
  const Case cases[] = {
      {"command", {1, 0, 0x12, 0x34}, {1, 0, 0x34, 0x12}},
      {"date", {2, 0, 4, 0, 1, 0, 2, 0, 3, 0}, {2, 0, 4, 0, 0, 1, 0, 2, 0, 3}},
      {"64-bit integer keeps its bytes", {2, 0, 25, 0, 1, 2, 3, 4, 5, 6, 7, 8}, {2, 0, 25, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"field with a subtable level", {3, 0, 0, 1, 0, 2, 0, 1, 0, 9}, {3, 0, 1, 0, 2, 0, 1, 0, 9, 0}},
      {"coded plug-in reference", {22, 0, 5, 2, 0x10, 0, 3, 0}, {22, 0, 5, 2, 0, 0x10, 0, 3}},
      {"member and subscripts", {41, 0, 1, 'x', 43, 0, 44, 0}, {41, 0, 1, 'x', 43, 0, 44, 0}},
      {"comment", {23, 0, 0, 0, 2, 'a', 'b', 0}, {23, 0, 0, 0, 2, 'a', 'b', 0}},
  };
  for (const Case& c : cases) {
    Bytes bytes = c.before;
    errSwap = 0;
    EXPECT_FALSE(SwapLine(true, int32_t(bytes.size()), bytes.data())) << c.what;
    EXPECT_EQ(bytes, c.after) << c.what;
    EXPECT_FALSE(SwapLine(false, int32_t(bytes.size()), bytes.data())) << c.what;
    EXPECT_EQ(bytes, c.before) << c.what;
    EXPECT_EQ(errSwap, 0) << c.what;
  }
}

TEST_F(MethodStreamSwap, LinesThatDoNotEndWhereTheyShouldAreErrors) {
  const Bytes lines[] = {
      {1, 0, 5},               // a command cut short
      {9, 0, 10, 'a'},         // a name running past the line
      {2, 0, 7, 0, 0, 0},      // a constant of no known type
      {40, 0},                 // a kind that never stands in a line
      {3, 0, 0, 1, 0, 1, 0, 9},  // a field path longer than the line
  };
  for (const Bytes& line : lines) {
    Bytes bytes = line;
    errSwap = 0;
    EXPECT_TRUE(SwapLine(true, int32_t(bytes.size()), bytes.data()));
    EXPECT_EQ(errSwap, 1);
  }
  errSwap = 0;
  EXPECT_FALSE(SwapLine(true, 0, nullptr));
  EXPECT_TRUE(SwapLine(true, -1, nullptr));
}

// A stream of one line (Begin a command 5) written on a big-endian machine, and its native form.
const Bytes kBigEndian = {0x56, 0x45, 0x52, 0x53, 0x49, 0x4F, 0x00, 0x0D, 0xFF, 0xFF,  // header, -1 line
                          0x00, 0x16,                                                  // n = 4 + 18
                          0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,              // line header
                          0x56, 0x45, 0x52, 0x53, 0x49, 0x4F, 0x00, 0x0D,
                          0x01, 0x00, 0x00, 0x05, 0x08, 0x00};
const Bytes kLittleEndian = {0x45, 0x56, 0x53, 0x52, 0x4F, 0x49, 0x0D, 0x00, 0xFF, 0xFF, 0x16, 0x00,
                             0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x45, 0x56, 0x53, 0x52,
                             0x4F, 0x49, 0x0D, 0x00, 0x01, 0x00, 0x05, 0x00, 0x08, 0x00};

TEST_F(MethodStreamSwap, StreamsGoBothWays) {
  Bytes bytes = kBigEndian;
  SwapProcQ7(true, int32_t(bytes.size()), bytes.data());
  EXPECT_EQ(errSwap, 0);
  EXPECT_EQ(bytes, kLittleEndian);
  SwapProcQ7(false, int32_t(bytes.size()), bytes.data());
  EXPECT_EQ(errSwap, 0);
  EXPECT_EQ(bytes, kBigEndian);
}

TEST_F(MethodStreamSwap, DamagedStreamsStopTheWalk) {
  Bytes shortStream(9, 0);
  SwapProcQ7(true, 9, shortStream.data());
  EXPECT_EQ(errSwap, 1);

  // The count claims two lines; the second is missing.
  Bytes twoLines = kBigEndian;
  twoLines[9] = 0xFE;
  errSwap = 0;
  SwapProcQ7(true, int32_t(twoLines.size()), twoLines.data());
  EXPECT_EQ(errSwap, 1);

  // A record longer than the data, and a token length longer than its record.
  for (size_t at : {size_t(11), size_t(15)}) {
    Bytes damaged = kBigEndian;
    damaged[at] = 0x40;
    errSwap = 0;
    SwapProcQ7(true, int32_t(damaged.size()), damaged.data());
    EXPECT_EQ(errSwap, 1) << at;
  }
}

}  // namespace
