// Byte swaps of stored records bounded by their data: a unit that does not lie wholly inside the data
// is left alone, so a short or damaged record is never read or written past its end.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/binary/byte_swap.h"

struct VBoundedSwap {
  VBoundedSwap(uint8_t* inBytes, int64_t inSize, bool inToNative) : bytes(inBytes), size(inSize), toNative(inToNative) {}

  uint8_t* bytes;
  int64_t size;
  bool toNative;  // the data are in the other byte order and become native

  bool Holds(int64_t offset, int64_t length) const { return offset >= 0 && length >= 0 && offset + length <= size; }
  void Word(int64_t offset) const {
    if (Holds(offset, 2)) ASI_ByteSwapWORD(bytes + offset);
  }
  void Long(int64_t offset) const {
    if (Holds(offset, 4)) ASI_ByteSwapLONG(bytes + offset);
  }
  void Words(int64_t offset, int64_t count) const {
    for (int64_t i = 0; i < count && Holds(offset + 2 * i, 2); ++i) Word(offset + 2 * i);
  }
  void Longs(int64_t offset, int64_t count) const {
    for (int64_t i = 0; i < count && Holds(offset + 4 * i, 4); ++i) Long(offset + 4 * i);
  }
  // Every 16-bit (32-bit) value from offset to the end.
  void WordsFrom(int64_t offset) const {
    if (offset >= 0 && offset < size) ASI_ByteSwapWORDS(bytes + offset, size - offset);
  }
  void LongsFrom(int64_t offset) const {
    if (offset >= 0 && offset < size) ASI_ByteSwapLONGS(bytes + offset, size - offset);
  }
  // Swaps the 16-bit (32-bit) count at offset and answers its native value; -1 when the data do not
  // hold it.
  int32_t CountWord(int64_t offset) const { return Count<int16_t>(offset); }
  int32_t CountLong(int64_t offset) const { return Count<int32_t>(offset); }

 private:
  template <class Unit>
  int32_t Count(int64_t offset) const {
    if (!Holds(offset, sizeof(Unit))) return -1;
    auto swap = [&] { sizeof(Unit) == 2 ? Word(offset) : Long(offset); };
    Unit value;
    if (toNative) swap();
    std::memcpy(&value, bytes + offset, sizeof value);
    if (!toNative) swap();
    return value;
  }
};
