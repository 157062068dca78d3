// The layout of the parameters record.
#include "structure/parameter_record.h"

#include <cstring>

namespace parameter_record {

namespace {

// Reads two bytes in host byte order through memcpy, so the offset need not be aligned; returns 0
// when the field would run past the end.
int16_t Get16(const std::vector<uint8_t>& record, size_t offset) {
  int16_t value = 0;
  if (record.size() >= offset + 2) std::memcpy(&value, record.data() + offset, 2);
  return value;
}

}  // namespace

bool IsValid(const std::vector<uint8_t>& record) {
  if (record.size() < kHeaderSize || Get16(record, 0) != kSignature) return false;
  int16_t count = GetEntryCount(record);
  // A negative count, which the signed 16-bit field can hold, is rejected; a count of 3 needs at
  // least 94 + 3 * 24 = 166 bytes.
  return count >= 0 && record.size() >= kHeaderSize + kEntrySize * size_t(count);
}

int16_t GetEntryCount(const std::vector<uint8_t>& record) {
  return record.size() < kHeaderSize ? 0 : Get16(record, 2);
}

uint32_t GetVersion(const std::vector<uint8_t>& record) {
  // The signed field is reinterpreted as unsigned, so -1 reads as 0xFFFFFFFF.
  return record.size() < kHeaderSize ? 0 : uint32_t(Get32(record, kVersionOffset));
}

int32_t Get32(const std::vector<uint8_t>& record, size_t offset) {
  int32_t value = 0;
  if (record.size() >= offset + 4) std::memcpy(&value, record.data() + offset, 4);
  return value;
}

void Set32(std::vector<uint8_t>& record, size_t offset, int32_t value) {
  if (record.size() >= offset + 4) std::memcpy(record.data() + offset, &value, 4);
}

// Tables count from 1, so table 1's trigger field is at 94 + 0 + 16 = 110.
size_t EntryField(int16_t table, size_t field) { return kHeaderSize + kEntrySize * size_t(table - 1) + field; }

bool GrowToEntries(std::vector<uint8_t>& record, int16_t count) {
  if (record.size() < kHeaderSize || count < 0) return false;
  // Never lowers the count; a record already counting enough entries stays unchanged.
  if (GetEntryCount(record) >= count) return true;
  size_t size = kHeaderSize + kEntrySize * size_t(count);
  // A longer record keeps its extra bytes; added bytes are zero.
  if (record.size() < size) record.resize(size, 0);
  // Stores the count at offset 2 in host order, where GetEntryCount reads it.
  std::memcpy(record.data() + 2, &count, 2);
  return true;
}

}  // namespace parameter_record
