// The fixture the value-model tests share: the interpreter's pointer services are installed, every test
// must give back every handle it took, and cells of a kind are built in one call.
#pragma once

#include <gtest/gtest.h>

#include "core/value/champvar.h"
#include "language/runtime/q7_pointer.h"
#include "platform/os/handles.h"

class CellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VQ7Pointer::InstallValueServices();
    fLive = os::LiveHandleCount();
  }
  void TearDown() override { EXPECT_EQ(os::LiveHandleCount(), fLive) << "handles leaked"; }

  // An empty cell of the kind.
  static ChampVar Of(uint8_t kind, int16_t declared = 0) {
    ChampVar cv;
    BuildEmptyCV(kind, declared, cv);
    return cv;
  }

  int64_t fLive = 0;
};
