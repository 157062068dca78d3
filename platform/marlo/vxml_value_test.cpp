/*
 * Checks ParseXMLValue over a table of texts, each naming the kind of value expected, or VK_EMPTY
 * for none, and the number it should read as through GetReal. NaN is checked apart, since it
 * compares equal to nothing.
 */
#include "platform/marlo/vxml_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "platform/basalt/vvalue_single.h"

using namespace kelp;

namespace {

TEST(XMLValue, NumbersInTheirXMLForms) {
  struct {
    const char* text;
    ValueKind kind;  // VK_EMPTY: no value
    double value;
  } cases[] = {
      {"12", VK_LONG, 12},
      {" -7 ", VK_LONG, -7},
      {"+3", VK_LONG, 3},
      {"2147483648", VK_LONG8, 2147483648.0},
      {"99999999999999999999", VK_REAL, 1e20},
      {"3.5", VK_REAL, 3.5},
      {".5", VK_REAL, 0.5},
      {"5.", VK_REAL, 5},
      {"1e-3", VK_REAL, 0.001},
      {"-2.5E2", VK_REAL, -250},
      {"1e999", VK_REAL, HUGE_VAL},
      {"INF", VK_REAL, HUGE_VAL},
      {"-INF", VK_REAL, -HUGE_VAL},
      {"", VK_EMPTY, 0},
      {"   ", VK_EMPTY, 0},
      {"abc", VK_EMPTY, 0},
      {"12abc", VK_EMPTY, 0},
      {".", VK_EMPTY, 0},
      {"1e", VK_EMPTY, 0},
      {"1,5", VK_EMPTY, 0},
      {"--1", VK_EMPTY, 0},
  };
  for (const auto& c : cases) {
    std::unique_ptr<VValueSingle> value(ParseXMLValue(VString(c.text)));
    if (c.kind == VK_EMPTY) {
      EXPECT_EQ(value, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(value, nullptr) << c.text;
    EXPECT_EQ(value->GetValueKind(), c.kind) << c.text;
    EXPECT_DOUBLE_EQ(value->GetReal(), c.value) << c.text;
  }
  std::unique_ptr<VValueSingle> nan(ParseXMLValue(VString("NaN")));
  ASSERT_NE(nan, nullptr);
  EXPECT_TRUE(std::isnan(nan->GetReal()));
}

}  // namespace
