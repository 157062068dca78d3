// The fast block coder (LZRW3-A stream): copy items name one of 4,096 hashed table slots, and the
// decoder rebuilds the same table from the bytes it has already produced.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "core/binary/block_coders.h"

namespace {

// Both sides start with every slot on this string, so a copy item may take its bytes from it.
constexpr uint8_t kStartString[18] = {'1', '2', '3', '4', '5', '6', '7', '8', '9',
                                      '0', '1', '2', '3', '4', '5', '6', '7', '8'};

constexpr uint32_t kMaxCopy = 18;          // longest copy item
constexpr uint32_t kMarkers = 0xFFFF0000;  // a fresh control: one marker bit above each item's bit
constexpr uint32_t kItemBit = 0x10000;     // the bit of the item being coded (set = copy)
constexpr uint32_t kHeaderSize = 4;

// The slot table of one call. Both sides insert in the same order, so the cycle stays in step.
struct WorkTable {
  const uint8_t* slot[4096];  // each refers to an earlier byte of the data, or to kStartString
  uint32_t cycle;             // slot of the next insertion within a partition, 0-7

  WorkTable() : cycle(0) { std::fill(std::begin(slot), std::end(slot), kStartString); }

  // Puts at into the partition starting at base, replacing its oldest entry.
  void Insert(uint32_t base, const uint8_t* at) {
    slot[base + cycle] = at;
    cycle = (cycle + 1) & 7;
  }
};

// The first slot of the partition of the three bytes at p.
inline uint32_t PartitionOf(const uint8_t* p) {
  uint32_t x = (uint32_t(p[0]) << 8) ^ (uint32_t(p[1]) << 4) ^ p[2];
  return ((x * 40543u) >> 4 & 511) * 8;
}

// How many leading bytes of candidate equal those of p, at most kMaxCopy.
inline uint32_t MatchLength(const uint8_t* candidate, const uint8_t* p) {
  uint32_t n = 0;
  while (n < kMaxCopy && candidate[n] == p[n]) ++n;
  return n;
}

// Capacities above the largest signed result count as that.
inline uint32_t ClampCapacity(uint32_t capacity) {
  return std::min<uint32_t>(capacity, INT32_MAX);
}

// Writes the stored form of source, or answers kCoderNoRoom.
int32_t WriteStored(const uint8_t* source, uint8_t* destination, uint32_t sourceLength,
                    uint32_t capacity) {
  if (uint64_t(sourceLength) + kHeaderSize > capacity) return kCoderNoRoom;
  destination[0] = 1;
  destination[1] = destination[2] = destination[3] = 0;
  if (sourceLength > 0) std::memcpy(destination + kHeaderSize, source, sourceLength);
  return int32_t(sourceLength + kHeaderSize);
}

}  // namespace

int32_t compLZ3A(const void* sourceBytes, void* destinationBytes, uint32_t sourceLength,
                 int32_t /*unused*/, uint32_t destinationCapacity) {
  const auto* src = static_cast<const uint8_t*>(sourceBytes);
  auto* dst = static_cast<uint8_t*>(destinationBytes);
  const uint32_t capacity = ClampCapacity(destinationCapacity);
  const uint32_t n = sourceLength;

  std::unique_ptr<WorkTable> table(new (std::nothrow) WorkTable);
  if (!table) return kCoderMemoryFull;

  // Writes are checked against the capacity only; the stored-form test below is the format's own.
  // An item that would pass the capacity means either that the result can't fit or, when the
  // capacity reaches past the input, that the output has grown past the input and the stored form
  // follows anyway.
  if (capacity < kHeaderSize) return kCoderNoRoom;
  dst[0] = dst[1] = dst[2] = dst[3] = 0;
  uint64_t out = kHeaderSize + 2;
  uint64_t controlAt = kHeaderSize;
  uint32_t control = kMarkers;
  uint32_t pending = 0;       // literals whose partition insertion waits for their third byte (0-2)
  uint32_t olderPart = 0;     // partition of the older pending literal
  uint32_t youngerPart = 0;   // partition of the younger pending literal
  uint32_t at = 0;            // source position
  const uint32_t lastFull = n >= 288 ? n - 288 : 0;  // 16 items fit while at <= lastFull
  const bool anyFull = n >= 288;

  for (;;) {
    if (out > n) return WriteStored(src, dst, n, capacity);

    if (n - at < kMaxCopy) {
      // Final stretch: plain literals; the table no longer matters.
      if (at == n) break;
      if (out + 1 > capacity) goto noRoom;
      dst[out++] = src[at++];
      control = (control & ~kItemBit) >> 1;
    } else {
      int items = anyFull && at <= lastFull ? 16 : 1;
      while (items-- > 0) {
        const uint8_t* p = src + at;
        const uint32_t base = PartitionOf(p);
        uint32_t best = 0;
        uint32_t bestSlot = 0;
        for (uint32_t d = 0; d < 8 && best < kMaxCopy; ++d) {
          const uint8_t* candidate = table->slot[base + d];
          if (candidate[best] != p[best]) continue;
          uint32_t length = MatchLength(candidate, p);
          if (length > best) {
            best = length;
            bestSlot = base + d;
          }
        }

        if (best < 3) {
          if (out + 1 > capacity) goto noRoom;
          dst[out++] = *p;
          control &= ~kItemBit;
          if (pending == 2) table->Insert(olderPart, p - 2);
          olderPart = youngerPart;
          youngerPart = base;
          pending = std::min<uint32_t>(pending + 1, 2);
          at += 1;
        } else {
          if (out + 2 > capacity) goto noRoom;
          dst[out++] = uint8_t(((bestSlot >> 8) << 4) | (best - 3));
          dst[out++] = uint8_t(bestSlot & 255);
          if (pending == 2) table->Insert(olderPart, p - 2);
          if (pending >= 1) table->Insert(youngerPart, p - 1);
          pending = 0;
          table->Insert(base, p);
          at += best;
        }
        control >>= 1;
      }
    }

    if ((control >> 16) == 0) {
      dst[controlAt] = uint8_t(control);
      dst[controlAt + 1] = uint8_t(control >> 8);
      controlAt = out;
      out += 2;
      control = kMarkers;
    }
  }

  // The missing items of the last group read as ones; a group with no items has no control word.
  while (control >> 16) control >>= 1;
  if (controlAt + 2 == out) {
    out -= 2;
  } else {
    dst[controlAt] = uint8_t(control);
    dst[controlAt + 1] = uint8_t(control >> 8);
  }
  return int32_t(out);

noRoom:
  if (uint64_t(n) + kHeaderSize <= capacity) return WriteStored(src, dst, n, capacity);
  return kCoderNoRoom;
}

int32_t decompLZ3A(const void* compressedBytes, void* destinationBytes, int32_t /*unused*/,
                   uint32_t compressedLength, uint32_t destinationCapacity) {
  const auto* in = static_cast<const uint8_t*>(compressedBytes);
  auto* dst = static_cast<uint8_t*>(destinationBytes);
  const uint32_t capacity = ClampCapacity(destinationCapacity);

  if (compressedLength < kHeaderSize) return kCoderMalformed;
  if (in[0] == 1) {
    const uint32_t size = compressedLength - kHeaderSize;
    if (size > capacity) return kCoderNoRoom;
    if (size > 0) std::memcpy(dst, in + kHeaderSize, size);
    return int32_t(size);
  }

  std::unique_ptr<WorkTable> table(new (std::nothrow) WorkTable);
  if (!table) return kCoderMemoryFull;

  const uint32_t end = compressedLength;
  const uint32_t lastFull = end >= 32 ? end - 32 : 0;  // 16 items can be read while r <= lastFull
  const bool anyFull = end >= 32;
  uint32_t r = kHeaderSize;
  uint32_t out = 0;
  uint32_t control = 1;
  uint32_t pending = 0;  // literals not yet inserted (0-2)

  while (r != end) {
    if (control == 1) {
      if (end - r < 2) return kCoderMalformed;
      control = 0x10000u | in[r] | (uint32_t(in[r + 1]) << 8);
      r += 2;
      if (r == end) break;  // a control word with no item after it: nothing more to do
    }
    int items = anyFull && r <= lastFull ? 16 : 1;
    while (items-- > 0) {
      if (control & 1) {
        if (end - r < 2) return kCoderMalformed;
        const uint32_t a = in[r];
        const uint32_t b = in[r + 1];
        r += 2;
        const uint32_t slot = ((a & 0xF0) << 4) | b;
        const uint32_t length = 3 + (a & 15);
        if (uint64_t(out) + length > capacity) return kCoderNoRoom;
        // One byte at a time: a reference that overlaps the bytes being written repeats them.
        const uint8_t* from = table->slot[slot];
        uint8_t* x = dst + out;
        for (uint32_t k = 0; k < length; ++k) x[k] = from[k];
        out += length;
        if (pending == 2) {
          table->Insert(PartitionOf(x - 2), x - 2);
          table->Insert(PartitionOf(x - 1), x - 1);
        } else if (pending == 1) {
          table->Insert(PartitionOf(x - 1), x - 1);
        }
        pending = 0;
        table->Insert(slot & ~7u, x);
      } else {
        if (out + 1 > capacity) return kCoderNoRoom;
        dst[out++] = in[r++];
        if (++pending == 3) {
          table->Insert(PartitionOf(dst + out - 3), dst + out - 3);
          pending = 2;
        }
      }
      control >>= 1;
    }
  }
  return int32_t(out);
}
