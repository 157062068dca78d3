// Fuzzes the dictionary coder's decoder: any stream expands without reading or writing out of
// bounds and either gives the asked length or is refused as malformed; what it gives compresses and
// expands back to the same bytes, and so does the input itself.
//
// Input: 3 bytes of expanded length (little-endian, 18 bits used), then the compressed stream.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/binary/block_coders.h"

namespace {

// Compresses data and expands it again; aborts unless the bytes come back.
void CheckRoundTrip(const std::vector<uint8_t>& data) {
  // Huffman codes average at most about 10 bits per item, and a block's tables take under 1 KB.
  std::vector<uint8_t> stream(data.size() * 2 + 1024);
  int32_t n = ARCOMPACTE(data.data(), stream.data(), uint32_t(data.size()), 0, uint32_t(stream.size()));
  if (n < 0) std::abort();
  stream.resize(size_t(n));
  std::vector<uint8_t> back(data.size());
  int32_t m = ARDECOMPACTE(stream.data(), back.data(), uint32_t(data.size()), uint32_t(stream.size()),
                           uint32_t(back.size()));
  if (m != int32_t(data.size()) || back != data) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t length = (data[0] | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16) & 0x3FFFF;
  const uint8_t* stream = data + 3;
  const uint32_t streamSize = uint32_t(size - 3);

  // Exactly the room asked for, on the heap, so that any overrun is seen.
  std::vector<uint8_t> out(length);
  int32_t n = ARDECOMPACTE(stream, out.data(), length, streamSize, length);
  if (n != int32_t(length) && n != kCoderMalformed) std::abort();
  if (length > 0 && ARDECOMPACTE(stream, out.data(), length, streamSize, length - 1) != kCoderNoRoom) {
    std::abort();
  }
  if (n == int32_t(length)) CheckRoundTrip(out);
  CheckRoundTrip(std::vector<uint8_t>(data, data + size));
  return 0;
}
