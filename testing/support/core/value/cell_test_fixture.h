// The fixture the value-model tests share: the interpreter's pointer services are installed, every test
// must give back every handle it took, and cells of a kind are built in one call.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/value/champvar.h"
#include "language/runtime/q7_pointer.h"
#include "platform/os/handles.h"
#include "testing/support/core/value/test_cells.h"

class CellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VQ7Pointer::InstallValueServices();
    fLive = os::LiveHandleCount();
  }
  void TearDown() override { EXPECT_EQ(os::LiveHandleCount(), fLive) << "handles leaked"; }

  // An empty cell of the kind.
  static ChampVar Of(uint8_t kind, int16_t declared = 0) { return test_cells::Empty(kind, declared); }

  // The same over raw memory: building must not read what was there.
  static ChampVar Empty(uint8_t kind, int16_t declared = 0) {
    ChampVar cv;
    std::memset(&cv, 0xA5, sizeof cv);
    BuildEmptyCV(kind, declared, cv);
    return cv;
  }
  // A scalar cell of the kind holding value.
  template <class T>
  static ChampVar Scalar(uint8_t kind, T value) {
    ChampVar cv = Empty(kind);
    CVSet<T>(cv, kCVOff_Payload, value);
    return cv;
  }
  // A new array of n elements.
  static ChampVar Array(uint8_t kind, int32_t n, int16_t declared = 0) {
    ChampVar cv;
    EXPECT_EQ(NewArray(cv, kind, declared, n), 0);
    return cv;
  }
  // A text cell holding bytes.
  static ChampVar Text(const std::string& bytes) {
    ChampVar cv = Of(kCV_Text);
    ccrecord r{0, nullptr};
    r.Assign(bytes.data(), int64_t(bytes.size()));
    CVSet<ccrecord>(cv, kCVOff_Payload, r);
    return cv;
  }

  int64_t fLive = 0;
};
