// Fuzzes the byte swaps of older records on random bytes: the first byte picks the walker and the
// direction, the next four the resource type, the rest is the record. Each walk must stay inside the
// record (an exact-size copy, so that the sanitizer sees a byte touched past it).
#include <cstdint>
#include <vector>

#include "core/binary/byte_swap.h"
#include "structure/legacy_record_swap.h"
#include "structure/resource_byte_swap.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitTokens();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 || size > (1 << 20)) return 0;
  bool toNative = data[0] & 1;
  uint32_t type = uint32_t(data[1]) << 24 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 8 | data[4];
  std::vector<uint8_t> bytes(data + 5, data + size);
  int32_t length = int32_t(bytes.size());
  switch ((data[0] >> 1) % 7) {
    case 0: SwapResource_60(toNative, type, length, bytes.data()); break;
    case 1: SwapResourceByType(toNative, type, length, bytes.data()); break;
    case 2: SwapDoc(toNative, length, bytes.data()); break;
    case 3: SwapPage(toNative, length, bytes.data()); break;
    case 4: SwapFormat(toNative, length, bytes.data()); break;
    case 5: SwapPictList(toNative, length, bytes.data()); break;
    case 6: StructByteSwap(toNative, type, length, bytes.data()); break;
  }
  return 0;
}
