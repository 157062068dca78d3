// Test data shared by the block coders' tests: mixed record-like data and noise, from a seed, so that
// every run and both coders see the same bytes.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace coder_test {

using Bytes = std::vector<uint8_t>;

// Text, a table of records, runs and noise: what stored records hold.
inline Bytes Mixed(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* kWords[] = {"customer", "invoice ", "total", " 2024-03-01", "\r\n", "Paris ",
                                 "amount=", "0.00", "record", "<field>"};
  Bytes out;
  while (out.size() < size) {
    switch (rng() % 4) {
      case 0:
      case 1:
        for (int i = 0; i < 20; ++i) {
          const char* w = kWords[rng() % 10];
          out.insert(out.end(), w, w + std::char_traits<char>::length(w));
        }
        break;
      case 2:
        for (int i = 0; i < 16; ++i) {
          uint32_t v = rng() % 1000;
          out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), 0, 0, uint8_t(i), 0x7F});
        }
        break;
      default:
        for (int i = 0; i < 64; ++i) out.push_back(uint8_t(rng()));
        break;
    }
  }
  out.resize(size);
  return out;
}

inline Bytes Random(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

}  // namespace coder_test
