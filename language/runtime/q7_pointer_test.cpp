#include "language/runtime/q7_pointer.h"

#include <gtest/gtest.h>

#include <string>

#include "core/value/pointer_services.h"

using kelp::VRefPtr;

TEST(Q7Pointer, LegacyRecordRoundTripAndEquality) {
  auto variable = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateVariablePointer(1, "Total", 2, -1));
  auto field = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateFieldPointer(3, 4));
  for (VQ7Pointer* p : {variable.Get(), field.Get()}) {
    pointeurrec record;
    p->GetLegacyPointer(record);
    EXPECT_FALSE(IsPointerNull(record));
    auto back = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateFromLegacy(record));
    ASSERT_TRUE(back);
    EXPECT_TRUE(VQ7Pointer::Equal(nullptr, p, back.Get()));
  }
  EXPECT_FALSE(VQ7Pointer::Equal(nullptr, variable.Get(), field.Get()));
  EXPECT_FALSE(VQ7Pointer::Equal(nullptr, variable.Get(), nullptr));
  EXPECT_TRUE(VQ7Pointer::Equal(nullptr, nullptr, nullptr));
  auto other = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateVariablePointer(1, "TOTAL", 2, -1));
  EXPECT_TRUE(VQ7Pointer::Equal(nullptr, variable.Get(), other.Get()));  // names ignore case

  // A name of 32 bytes or more has no legacy form: the nil record.
  auto longName = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateVariablePointer(1, kelp::VString(std::string(40, 'x')), 0, -1));
  pointeurrec record;
  longName->GetLegacyPointer(record);
  EXPECT_TRUE(IsPointerNull(record));

  VQ7Pointer::InstallValueServices();
  EXPECT_TRUE(GetQ7PointerServices().equal(nullptr, variable.Get(), other.Get()));
}
