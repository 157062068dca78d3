// Fuzzes the resource byte swap by type on random bytes: the first byte picks a type of the table
// (or one outside it), the rest is the resource. Each swap stays inside the data, and swapping to host
// order and back gives the bytes back (methods and forms, whose conversions are not their own
// inverse, are only walked).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/binary/byte_swap.h"
#include "platform/basalt/types.h"
#include "structure/resource_byte_swap.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitTokens();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  const std::vector<uint32_t>& types = GetApplicationResourceTypes();
  size_t pick = data[0] % (types.size() + 1);
  uint32_t type = pick < types.size() ? types[pick] : kelp::MakeOsType("zzzz");
  // Method streams stop where a stream is malformed, and a form's conversion makes its second byte
  // a copy of the first, as older forms expect: neither comes back byte for byte.
  bool walkedOnly = type == kelp::MakeOsType("CCQ7") || type == kelp::MakeOsType("ccq7") ||
                    type == kelp::MakeOsType("FOQ7");
  for (bool fromForeign : {true, false}) {
    // An exact-size copy: a byte touched past the data is caught by the sanitizer.
    std::vector<uint8_t> bytes(data + 1, data + size);
    myAppByteSwapByResType(fromForeign, type, 128, int32_t(bytes.size()), bytes.data());
    myAppByteSwapByResType(!fromForeign, type, 128, int32_t(bytes.size()), bytes.data());
    if (!walkedOnly && bytes != std::vector<uint8_t>(data + 1, data + size)) std::abort();
  }
  return 0;
}
