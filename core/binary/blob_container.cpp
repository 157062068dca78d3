// The "JiVa" container: in-place compression, checked expansion and the recognisers.
#include "core/binary/blob_container.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "core/binary/block_coders.h"
#include "core/text/byte_strings.h"
#include "core/text/legacy_handles.h"

namespace {

// The ceiling for any container built or expanded here: every size is returned as int32_t, so a
// result must fit in 31 bits.
constexpr int64_t kLargestBlob = INT32_MAX;
// The limit starts at 1 GiB. It is read and written with relaxed order because only its own value
// is exchanged.
std::atomic<int64_t> gBlobSizeLimit{int64_t(1) << 30};

constexpr uint8_t kMagic[4] = {'J', 'i', 'V', 'a'};
constexpr uint8_t kCodeLZSS[4] = {'L', 'Z', 'S', 'S'};
constexpr uint8_t kCodeLZ3a[4] = {'L', 'Z', '3', 'a'};
// Two slices: the dictionary coder's output may pass its input by a little.
constexpr uint32_t kScratch = 2 * kBlobContainerSlice;

// Reads a big-endian field; for example, the bytes 00 01 86 A0 give 100,000.
uint32_t ReadBig32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void WriteBig32(uint8_t* p, uint32_t value) {
  p[0] = uint8_t(value >> 24);
  p[1] = uint8_t(value >> 16);
  p[2] = uint8_t(value >> 8);
  p[3] = uint8_t(value);
}

// Both checksums of a record use ChecksumPacket seeded with 0: the slice checksum over the
// expanded slice, and the payload checksum over the stored bytes.
uint32_t Checksum(const uint8_t* bytes, int32_t length) { return ChecksumPacket(0, bytes, length); }

// The record's four fields in their stored order, each 4 bytes big-endian, 16 bytes in all.
struct BlockRecord {
  uint32_t storedSize;
  uint32_t sliceChecksum;
  uint32_t payloadChecksum;
  uint32_t coded;
};

void WriteRecord(uint8_t* at, const BlockRecord& record) {
  WriteBig32(at, record.storedSize);
  WriteBig32(at + 4, record.sliceChecksum);
  WriteBig32(at + 8, record.payloadChecksum);
  WriteBig32(at + 12, record.coded);
}

// Writes the block of the slice at data + read (length bytes) at data + write, coding it through
// scratch when that saves at least a record's size. When a stored block's record would reach unread
// input, the unread remainder (up to *end) moves forward first; the buffer holds the worst case.
// Returns the position behind the block.
int64_t CompacteBloc(bool fast, uint8_t* data, int64_t write, int64_t* read, int64_t* end, int32_t length,
                     uint8_t* scratch) {
  const uint8_t* slice = data + *read;
  BlockRecord record{};
  record.sliceChecksum = Checksum(slice, length);
  // The coder writes into scratch, never into data, so a coding that does not pay off costs
  // nothing. A negative result counts as not coded.
  int32_t coded = fast ? compLZ3A(slice, scratch, uint32_t(length), 0, kScratch)
                       : ARCOMPACTE(slice, scratch, uint32_t(length), 0, kScratch);
  // The coded block must save at least a record's size. For a 32,000-byte slice, a coding of
  // 31,990 bytes fails (31,990 + 16 > 32,000) and the slice is stored. Because write never passes
  // read, a coded block ends before the unread input.
  if (coded >= 0 && coded + kBlobContainerRecord <= length) {
    // The coded block ends at or before the slice's own end: no unread input is touched.
    record.storedSize = uint32_t(coded);
    record.payloadChecksum = Checksum(scratch, coded);
    record.coded = 1;
    WriteRecord(data + write, record);
    std::memcpy(data + write + kBlobContainerRecord, scratch, size_t(coded));
    *read += length;
    return write + kBlobContainerRecord + coded;
  }
  // A stored block grows by 16 bytes. The first one, with write = read = 12, shifts the rest of
  // the input 16 bytes forward, after which write + 16 <= read again. The worst-case size reserves
  // one record per slice for these shifts.
  if (write + kBlobContainerRecord > *read) {
    int64_t shift = write + kBlobContainerRecord - *read;
    // memmove because the moved range overlaps itself. Everything up to end moves, not just this
    // slice.
    std::memmove(data + *read + shift, data + *read, size_t(*end - *read));
    *read += shift;
    *end += shift;
  }
  record.storedSize = uint32_t(length);
  record.coded = 0;
  // The source and destination can overlap by up to length bytes, so memmove is needed.
  std::memmove(data + write + kBlobContainerRecord, data + *read, size_t(length));
  WriteRecord(data + write, record);
  *read += length;
  return write + kBlobContainerRecord + length;
}

// Checks the record at container + *pos against the bytes behind it and writes its slice (length
// bytes) at out. Returns 0, kBlobContainerBadChecksum or kBlobContainerBadBlock; *pos moves behind
// the block.
int32_t DeCompacteBloc(bool fast, const uint8_t* container, int64_t size, int64_t* pos, uint8_t* out,
                       int32_t length) {
  // A container cut inside a record is reported as a bad checksum, not read past its end.
  if (size - *pos < kBlobContainerRecord) return kBlobContainerBadChecksum;
  const uint8_t* at = container + *pos;
  BlockRecord record{ReadBig32(at), ReadBig32(at + 4), ReadBig32(at + 8), ReadBig32(at + 12)};
  int64_t available = size - *pos - kBlobContainerRecord;
  // The comparison is done in 64 bits, so a stored size of 0xFFFFFFFF cannot wrap round and pass.
  if (int64_t(record.storedSize) > available) return kBlobContainerBadChecksum;
  const uint8_t* payload = at + kBlobContainerRecord;
  int32_t stored = int32_t(record.storedSize);
  uint32_t sum = Checksum(payload, stored);
  if (record.coded == 0) {
    // A stored payload is the slice itself, so its length must equal the slice length and the
    // slice checksum is taken directly over it.
    if (stored != length || sum != record.sliceChecksum) return kBlobContainerBadChecksum;
    std::memcpy(out, payload, size_t(length));
  } else {
    // The payload is checked before decoding, so the decoder only ever sees bytes that match their
    // record.
    if (sum != record.payloadChecksum) return kBlobContainerBadChecksum;
    int32_t decoded = fast ? decompLZ3A(payload, out, 0, uint32_t(stored), uint32_t(length))
                           : ARDECOMPACTE(payload, out, uint32_t(length), uint32_t(stored), uint32_t(length));
    // A wrong decoded count, or a slice that does not match its checksum, is block damage rather
    // than storage damage.
    if (decoded != length || Checksum(out, length) != record.sliceChecksum) return kBlobContainerBadBlock;
  }
  *pos += kBlobContainerRecord + stored;
  return 0;
}

// Rounds up: 70,000 gives 3 slices, 32,000 gives 1, 0 gives 0.
int64_t SliceCount(int64_t expanded) { return (expanded + kBlobContainerSlice - 1) / kBlobContainerSlice; }

}  // namespace

int64_t GetBlobSizeLimit() { return gBlobSizeLimit.load(std::memory_order_relaxed); }

// Negative limits become 0; limits above 2^31 - 1 become 2^31 - 1.
void SetBlobSizeLimit(int64_t limit) {
  gBlobSizeLimit.store(std::clamp<int64_t>(limit, 0, kLargestBlob), std::memory_order_relaxed);
}

int32_t CompacteHandle(int32_t method, char** handle) {
  if (handle == nullptr) return 0;
  int64_t size = gethsize(handle);
  if (size < 255) return kBlobContainerTooSmall;
  // Any handle beginning with the magic is refused, whatever follows it.
  if (std::memcmp(*handle, kMagic, 4) == 0) return kBlobContainerAlready;
  // Every block stored: the header and one record per slice.
  int64_t worst = size + kBlobContainerRecord * (size / kBlobContainerSlice) + kBlobContainerHeader +
                  kBlobContainerRecord;
  // For example, 70,000 bytes give 70,000 + 16 × 2 + 12 + 16 = 70,060: three records for three
  // slices. The extra record covers the remainder slice.
  if (worst > kLargestBlob) return kBlobContainerMemory;
  // Scratch is allocated before the resize, so a failure of either leaves the handle as it was.
  std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[kScratch]);
  if (!scratch || sethsize(handle, worst) != 0) return kBlobContainerMemory;

  bool fast = method == kBlobCompressedLZ3a;
  uint8_t* data = reinterpret_cast<uint8_t*>(*handle);
  // The input moves behind the header. From here on, blocks are written over input that has
  // already been read.
  std::memmove(data + kBlobContainerHeader, data, size_t(size));
  std::memcpy(data, kMagic, 4);
  std::memcpy(data + 4, fast ? kCodeLZ3a : kCodeLZSS, 4);
  WriteBig32(data + 8, uint32_t(size));
  int64_t write = kBlobContainerHeader, read = kBlobContainerHeader, end = kBlobContainerHeader + size;
  for (int64_t done = 0; done < size; done += kBlobContainerSlice) {
    int32_t length = int32_t(std::min<int64_t>(kBlobContainerSlice, size - done));
    write = CompacteBloc(fast, data, write, &read, &end, length, scratch.get());
  }
  sethsize(handle, write);  // shrinking never fails
  // write never exceeds worst, which is at most INT32_MAX, so the cast is exact.
  return int32_t(write);
}

int32_t DeCompacteHandle(char** handle) {
  if (handle == nullptr) return 0;
  int64_t size = gethsize(handle);
  const int64_t smallest = kBlobContainerHeader + kBlobContainerRecord;
  if (size < smallest || std::memcmp(*handle, kMagic, 4) != 0) return kBlobContainerNotContainer;
  const uint8_t* head = reinterpret_cast<const uint8_t*>(*handle);
  // Every code other than "LZ3a", an unknown one included, is decoded with the dictionary coder.
  bool fast = std::memcmp(head + 4, kCodeLZ3a, 4) == 0;
  int64_t expanded = ReadBig32(head + 8);
  // Every slice needs a record: a size the container cannot describe is damage, found before any
  // allocation.
  if (kBlobContainerHeader + kBlobContainerRecord * SliceCount(expanded) > size) return kBlobContainerBadChecksum;
  // This check comes after the record check. An expanded size of 0xFFFFFFFF needs 134,218 records,
  // so a small container fails as a bad checksum first.
  if (expanded > GetBlobSizeLimit()) return kBlobContainerMemory;
  if (expanded == 0) return 0;

  // A copy of the container is kept because the handle is resized to the expanded size, and the
  // copy is needed to restore it on failure.
  std::unique_ptr<uint8_t[]> container(new (std::nothrow) uint8_t[size_t(size)]);
  if (!container) return kBlobContainerMemory;
  std::memcpy(container.get(), *handle, size_t(size));
  // The reported size is checked as well, not only the result of sethsize.
  if (sethsize(handle, expanded) != 0 || gethsize(handle) != expanded) {
    sethsize(handle, size);
    return kBlobContainerMemory;
  }
  uint8_t* out = reinterpret_cast<uint8_t*>(*handle);
  int64_t pos = kBlobContainerHeader;
  int32_t result = 0;
  for (int64_t done = 0; result == 0 && done < expanded; done += kBlobContainerSlice) {
    int32_t length = int32_t(std::min<int64_t>(kBlobContainerSlice, expanded - done));
    result = DeCompacteBloc(fast, container.get(), size, &pos, out + done, length);
  }
  if (result != 0) {
    // The caller keeps what it had: a damaged container is never half expanded.
    if (sethsize(handle, size) == 0) std::memcpy(*handle, container.get(), size_t(size));
    return result;
  }
  return int32_t(expanded);
}

// Sizes come back truncated to int32_t. The 29-byte threshold is not the 28 bytes that
// DeCompacteHandle requires.
void GetJivaroInfo(char** handle, int32_t* method, int32_t* currentSize, int32_t* expandedSize) {
  *method = 0;
  *currentSize = 0;
  *expandedSize = 0;
  if (handle == nullptr) return;
  int64_t size = gethsize(handle);
  *currentSize = *expandedSize = int32_t(size);
  const uint8_t* head = reinterpret_cast<const uint8_t*>(*handle);
  if (size >= 29 && std::memcmp(head, kMagic, 4) == 0) {
    *expandedSize = int32_t(ReadBig32(head + 8));
    if (std::memcmp(head + 4, kCodeLZ3a, 4) == 0) *method = kBlobCompressedLZ3a;
    else if (std::memcmp(head + 4, kCodeLZSS, 4) == 0) *method = kBlobCompressedLZSS;
  }
}

bool IsGZIPHeader(char** handle) {
  if (handle == nullptr || gethsize(handle) < 3) return false;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(*handle);
  return p[0] == 0x1F && p[1] == 0x8B && p[2] == 0x08;
}

bool isBlobCompressed(char** handle) {
  if (handle == nullptr) return false;
  if (IsGZIPHeader(handle)) return true;
  int32_t method, current, expanded;
  GetJivaroInfo(handle, &method, &current, &expanded);
  return method != 0;
}

// The expanded size is read from the last four bytes, little-endian; for example, 10 27 00 00
// gives 10,000.
void GetGzipInfo(const uint8_t* bytes, int64_t size, int32_t* method, int64_t* expandedSize) {
  *method = 0;
  *expandedSize = size;
  if (size < 18) return;
  if (bytes[8] == 2) *method = kBlobGzipBest;
  else if (bytes[8] == 4) *method = kBlobGzipFastest;
  const uint8_t* t = bytes + size - 4;
  *expandedSize = int64_t(uint32_t(t[0]) | (uint32_t(t[1]) << 8) | (uint32_t(t[2]) << 16) | (uint32_t(t[3]) << 24));
}
