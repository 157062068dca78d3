// Fuzzes the dictionary coder: any stream expands without reading or writing out of bounds and either
// gives the asked length or is refused as malformed; a stream that expands is refused a destination
// one byte short; and one set of bytes per input (what the stream gave, else the input itself)
// compresses and expands back to the same bytes.
//
// Input: 2 bytes of expanded length (little-endian, 14 bits used: up to 16 KiB, twice the coder's
// window), then the compressed stream. Lengths are kept small so that a run tries thousands of
// inputs a second; the unit tests cover the large ones.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/binary/block_coders.h"

namespace {

// The largest expanded length an input may ask for.
constexpr uint32_t kMaxLength = 0x3FFF;

// Compresses data and expands it again; aborts unless the bytes come back.
void CheckRoundTrip(const uint8_t* data, uint32_t size) {
  // Huffman codes average at most about 10 bits per item, and a block's tables take under 1 KB.
  std::vector<uint8_t> stream(size_t(size) * 2 + 1024);
  int32_t n = ARCOMPACTE(data, stream.data(), size, 0, uint32_t(stream.size()));
  if (n < 0) std::abort();
  std::vector<uint8_t> back(size);
  int32_t m = ARDECOMPACTE(stream.data(), back.data(), size, uint32_t(n), size);
  if (m != int32_t(size) || (size > 0 && std::vector<uint8_t>(data, data + size) != back)) std::abort();
}

}  // namespace

// Each compression takes a fresh context of some 200 KB. With the sanitizer's default quarantine
// every one lands on pages never touched before, which costs more than the coding itself; a call
// frees its context only when it returns, so a smaller quarantine misses nothing here.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t length = (data[0] | uint32_t(data[1]) << 8) & kMaxLength;
  const uint8_t* stream = data + 2;
  const uint32_t streamSize = uint32_t(size - 2);

  // Exactly the room asked for, on the heap, so that any overrun is seen.
  std::vector<uint8_t> out(length);
  int32_t n = ARDECOMPACTE(stream, out.data(), length, streamSize, length);
  if (n != int32_t(length) && n != kCoderMalformed) std::abort();
  if (length > 0 && ARDECOMPACTE(stream, out.data(), length, streamSize, length - 1) != kCoderNoRoom) {
    std::abort();
  }
  if (n == int32_t(length)) {
    CheckRoundTrip(out.data(), length);
  } else {
    CheckRoundTrip(data, uint32_t(size > kMaxLength ? kMaxLength : size));
  }
  return 0;
}
