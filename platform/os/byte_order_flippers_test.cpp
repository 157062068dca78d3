// The flipper registry: registration by domain and type, the call's arguments, unknown types.
#include "platform/os/byte_order_flippers.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// What the last call of Record saw. The calls field is carried over from the previous value and
// increased, so a test can tell whether the flipper ran at all.
struct Seen {
  uint32_t domain = 0, type = 0;
  int16_t id = 0;
  int32_t size = 0;
  bool native = false;
  void* refcon = nullptr;
  int calls = 0;
};

// Stores every argument in the Seen passed as refcon. It flips the first byte, so 1 becomes 0xFE
// and the test sees the data were reached. It answers 7, an error code FlipData would otherwise
// never produce, which shows that FlipData passes the flipper's error on.
os::OSErr Record(uint32_t domain, uint32_t type, int16_t id, void* data, int32_t size, bool native, void* refcon) {
  auto* seen = static_cast<Seen*>(refcon);
  *seen = Seen{domain, type, id, size, native, refcon, seen->calls + 1};
  static_cast<uint8_t*>(data)[0] ^= 0xFF;
  return 7;
}

constexpr uint32_t kType = 0x74657374;  // 'test'

TEST(ByteOrderFlippers, CallsTheFlipperOfItsDomainAndType) {
  Seen seen;
  // A null procedure is refused with kFlipParamErr and registers nothing.
  EXPECT_EQ(os::InstallByteOrderFlipper(os::kFlipDomainResources, kType, nullptr, nullptr), os::kFlipParamErr);
  ASSERT_EQ(os::InstallByteOrderFlipper(os::kFlipDomainResources, kType, &Record, &seen), os::kFlipNoErr);
  EXPECT_TRUE(os::HasByteOrderFlipper(os::kFlipDomainResources, kType));
  // Flippers are keyed by the pair of domain and type, so the same type in the events domain has
  // none.
  EXPECT_FALSE(os::HasByteOrderFlipper(os::kFlipDomainEvents, kType));

  uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(os::FlipData(os::kFlipDomainResources, kType, 128, data, 4, true), 7);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.domain, os::kFlipDomainResources);
  EXPECT_EQ(seen.id, 128);
  EXPECT_EQ(seen.size, 4);
  EXPECT_TRUE(seen.native);
  // 1 XOR 0xFF gives 0xFE.
  EXPECT_EQ(data[0], 0xFE);
  // Another domain, an unknown type and empty data are left alone.
  EXPECT_EQ(os::FlipData(os::kFlipDomainEvents, kType, 1, data, 4, false), os::kFlipNoErr);
  EXPECT_EQ(os::FlipData(os::kFlipDomainResources, 0x7A7A7A7A, 1, data, 4, false), os::kFlipNoErr);
  EXPECT_EQ(os::FlipData(os::kFlipDomainResources, kType, 1, data, 0, false), os::kFlipNoErr);
  // None of the three calls above reached Record: the first two find no flipper, and the third has
  // a size of 0.
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(data[0], 0xFE);

  // The registry outlives the test, so the flipper is removed again.
  os::RemoveByteOrderFlipper(os::kFlipDomainResources, kType);
  EXPECT_FALSE(os::HasByteOrderFlipper(os::kFlipDomainResources, kType));
}

}  // namespace
