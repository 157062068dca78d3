// Fuzzes the fast coder's decoder: any stream expands without reading or writing out of bounds, and
// what it gives compresses and expands back to the same bytes, and so does the input itself.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/binary/block_coders.h"

namespace {

// Compresses data and expands it again; aborts unless the bytes come back.
void CheckRoundTrip(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> stream(data.size() + 32);
  int32_t n = compLZ3A(data.data(), stream.data(), uint32_t(data.size()), 0, uint32_t(stream.size()));
  if (n < 0 || size_t(n) > data.size() + 4) std::abort();
  stream.resize(size_t(n));
  std::vector<uint8_t> back(data.size());
  int32_t m = decompLZ3A(stream.data(), back.data(), 0, uint32_t(stream.size()), uint32_t(back.size()));
  if (m != int32_t(data.size()) || back != data) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every 2 bytes of items give at most 18 bytes, so this room always suffices.
  std::vector<uint8_t> out(size * 9 + 18);
  int32_t n = decompLZ3A(data, out.data(), 0, uint32_t(size), uint32_t(out.size()));
  if (n == kCoderNoRoom || n == kCoderMemoryFull || n < kCoderNoRoom) std::abort();
  if (n > 0) {
    // With one byte less than it needs, it must stop short of the end.
    std::vector<uint8_t> tight(size_t(n) - 1);
    int32_t t = decompLZ3A(data, tight.data(), 0, uint32_t(size), uint32_t(tight.size()));
    if (t != kCoderNoRoom && t != kCoderMalformed) std::abort();
  }
  if (n >= 0) CheckRoundTrip(std::vector<uint8_t>(out.begin(), out.begin() + n));
  CheckRoundTrip(std::vector<uint8_t>(data, data + size));
  return 0;
}
