// A value controller through its typed stream form and back, for the controllers' tests.
#pragma once

#include <gtest/gtest.h>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "server/controllers/value_controller.h"

// The controller written with its type and read back into a new one made by the factory.
inline kelp::VRefPtr<VValueController> RoundTripValueController(const VValueController& value, bool swap) {
  kelp::VMemoryStream out;
  out.SetNeedSwap(swap);
  out.OpenWriting();
  EXPECT_EQ(VValueController::WriteWithType(&out, value), kelp::VE_OK);
  out.CloseWriting();
  kelp::VConstPtrStream in(out.GetDataPtr(), out.GetDataSize());
  in.SetNeedSwap(swap);
  in.OpenReading();
  VValueController* read = nullptr;
  EXPECT_EQ(VValueController::ReadWithType(&in, read), kelp::VE_OK);
  EXPECT_EQ(in.GetPos(), in.GetSize());
  return kelp::VRefPtr<VValueController>::Adopt(read);
}
