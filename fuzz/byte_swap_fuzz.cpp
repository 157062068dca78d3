// Fuzzes the byte-swap engine: any description text loads or is refused without reading past its end,
// and every layout it registers converts any record within its limit, the two directions undoing
// each other.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/binary/byte_swap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The description text, a zero byte, then the record.
  const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  size_t textSize = zero ? size_t(zero - data) : size;
  // The text is copied to a buffer of its exact size so that the sanitizer sees any read past it.
  std::vector<unsigned char> text(data, data + textSize);
  std::vector<unsigned char> record(zero ? zero + 1 : data + size, data + size);
  VSwapMgr mgr;
  mgr.ParseDescription(text.data(), text.size());
  int32_t count = mgr.GetCount();
  int32_t tried = 0;
  for (int32_t n = 1; n <= count && tried < 16; ++n) {
    if (!mgr.GetDescription(n)) continue;
    ++tried;
    std::vector<unsigned char> r(record);
    int32_t there = 0, back = 0;
    int16_t a = mgr.Swap(n, r.data(), 0, &there, int64_t(r.size()), true);
    int16_t b = mgr.Swap(n, r.data(), 0, &back, int64_t(r.size()), false);
    if (a != b || there != back || r != record) std::abort();
    if (a != 0 && a != kSwapRecordOverrun) std::abort();
    if (a == 0 && there > int32_t(r.size())) std::abort();
  }
  return 0;
}
