// Byte swapping of method token streams and token lines.
#include "core/binary/method_stream_swap.h"

#include <cstring>

#include "core/binary/byte_swap.h"

namespace {

// The layout of the 16-byte token line header in ByteSwap.TXT.
constexpr int32_t kTokenLineHeaderLayout = 31;
constexpr int32_t kTokenLineHeaderSize = 16;
constexpr int32_t kStreamHeaderSize = 10;

int16_t ReadWord(const uint8_t* p) {
  int16_t value;
  std::memcpy(&value, p, 2);
  return value;
}

// Swaps the 16-bit unit at p and answers its native value (after the swap when toNative).
int16_t SwapWordNative(bool toNative, uint8_t* p) {
  int16_t before = ReadWord(p);
  ASI_ByteSwapWORD(p);
  return toNative ? ReadWord(p) : before;
}

// The size of a length-prefixed text padded to an even size starting at p, or -1 when its length
// byte lies at or past end.
int32_t TextFieldSize(const uint8_t* p, const uint8_t* end) {
  if (p >= end) return -1;
  return (int32_t(*p) + 2) & ~1;
}

// Converts the token at p (available bytes left in the line) and answers its size; -1 for a token
// that cannot be converted (invalid kind or constant type, or running past the line).
int32_t SwapToken(bool toNative, uint8_t* p, int32_t available) {
  if (available < 2) return -1;
  const uint8_t* end = p + available;
  int32_t size = -1;
  switch (p[0]) {
    case 0:
      size = 4;
      break;
    case 1:
    case 13:
      if (available < 4) return -1;
      ASI_ByteSwapWORD(p + 2);
      return 4;
    case 2: {
      if (available < 4) return -1;
      switch (p[2]) {
        case 0: {
          int32_t field = TextFieldSize(p + 4, end);
          if (field < 0) return -1;
          size = 4 + field;
          break;
        }
        case 1:
          size = 14;
          break;
        case 4:
          if (available < 10) return -1;
          ASI_ByteSwapWORDS(p + 4, 6);
          return 10;
        case 9:
        case 11:
          if (available < 8) return -1;
          ASI_ByteSwapLONG(p + 4);
          return 8;
        case 25:
          size = 12;
          break;
        default:
          return -1;
      }
      break;
    }
    case 3: {
      if (available < 8) return -1;
      ASI_ByteSwapWORDS(p + 2, 4);
      int16_t count = SwapWordNative(toNative, p + 6);
      if (count < 0 || 8 + 2 * int32_t(count) > available) return -1;
      ASI_ByteSwapWORDS(p + 8, int64_t(count) * 2);
      return 8 + 2 * int32_t(count);
    }
    case 9:
    case 11:
    case 26:
    case 35:
    case 41: {  // member names are names like the others
      int32_t field = TextFieldSize(p + 2, end);
      if (field < 0) return -1;
      size = 2 + field;
      break;
    }
    case 22:
    case 36: {
      int32_t field = TextFieldSize(p + 2, end);
      if (field < 0) return -1;
      size = 2 + field;
      if (size > available) return -1;
      // A coded reference: length byte 5 (or 7), mark byte 2, then the group and the index.
      if ((p[2] == 5 || p[2] == 7) && p[3] == 2) ASI_ByteSwapWORDS(p + 4, 4);
      return size;
    }
    case 23:
    case 27:
    case 39: {
      int32_t field = TextFieldSize(p + 4, end);
      if (field < 0) return -1;
      size = 4 + field;
      break;
    }
    case 4: case 5: case 6: case 7: case 8: case 12: case 14: case 15: case 16: case 17: case 18:
    case 19: case 20: case 21: case 24: case 25: case 28: case 29: case 30: case 31: case 32:
    case 33: case 34: case 37: case 38: case 43: case 44: case 49: case 50:
      size = 2;
      break;
    default:  // 10, 40, 42, 45 to 48 and above 50 never stand in a line
      return -1;
  }
  return size <= available ? size : -1;
}

}  // namespace

bool SwapLine(bool toNative, int32_t n, void* tokens) {
  bool failed = n < 0;
  auto* bytes = static_cast<uint8_t*>(tokens);
  int32_t position = 0;
  while (!failed && position < n) {
    int32_t size = SwapToken(toNative, bytes + position, n - position);
    if (size <= 0) failed = true;
    else position += size;
  }
  if (failed && !errSwap) errSwap = 1;
  return failed;
}

void SwapProcQ7(bool toNative, int32_t length, void* data) {
  auto* bytes = static_cast<uint8_t*>(data);
  if (length < kStreamHeaderSize || !bytes) {
    errSwap = 1;
    return;
  }
  ASI_ByteSwapWORDS(bytes, 8);
  int32_t count = SwapWordNative(toNative, bytes + 8);
  if (count < 0) count = -count;
  int64_t position = kStreamHeaderSize;
  for (int32_t k = 1; k <= count; ++k) {
    // The record's size word and its header must lie inside the data.
    if (kStreamHeaderSize + 2 * int64_t(k) > length || position + 2 + kTokenLineHeaderSize > length) {
      errSwap = 1;
      return;
    }
    int32_t size = SwapWordNative(toNative, bytes + position);
    uint8_t* header = bytes + position + 2;
    int16_t before = ReadWord(header + 2);
    if (size < kTokenLineHeaderSize + 2 || position + 2 + size > length ||
        SwapBytes2(kTokenLineHeaderLayout, header, 0, nullptr, kTokenLineHeaderSize) != 0) {
      errSwap = 1;
      return;
    }
    int32_t tokenLength = toNative ? ReadWord(header + 2) : before;
    // The token area and the end token after it stay inside the record.
    if (tokenLength < 0 || kTokenLineHeaderSize + tokenLength > size ||
        SwapLine(toNative, tokenLength, header + kTokenLineHeaderSize)) {
      errSwap = 1;
      return;
    }
    position += 2 + size;
  }
  if (position > length) errSwap = 1;
}
