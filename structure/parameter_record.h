// The parameters record 'PRQ7' of a structure: its layout. The database object keeps the record
// (VQ7Database::GetParameterRecord); the application checks, reloads, writes and edits it
// (app/parameter_record.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace parameter_record {

constexpr uint32_t kType = 0x50525137;  // 'PRQ7'
constexpr int32_t kCurrentID = 0;       // the record
constexpr int32_t kPreviousID = 1;      // its previous version, rewritten before every write
constexpr int16_t kSignature = 4444;
constexpr size_t kHeaderSize = 94;      // the table entries follow the header
constexpr size_t kEntrySize = 24;
constexpr size_t kVersionOffset = 4;
constexpr size_t kProjectFormListOffset = 16;
constexpr size_t kTriggerInEntry = 16;
constexpr size_t kFormListInEntry = 20;

// Valid: at least the header, the signature 4444, and room for the table entries it counts.
bool IsValid(const std::vector<uint8_t>& record);
// The number of table entries (0 for a record shorter than the header).
int16_t GetEntryCount(const std::vector<uint8_t>& record);
// The structure format version (0 for a record shorter than the header).
uint32_t GetVersion(const std::vector<uint8_t>& record);
// The 32-bit field at offset (0 past the end); Set32 writes nothing past the end.
int32_t Get32(const std::vector<uint8_t>& record, size_t offset);
void Set32(std::vector<uint8_t>& record, size_t offset, int32_t value);
// The offset of the field (kTriggerInEntry, kFormListInEntry) of table n's entry, n from 1.
size_t EntryField(int16_t table, size_t field);
// Grows the record to hold entries for tables 1 to count (new entries zero) and counts them; a
// record that already counts as many is left alone. False when it cannot hold them.
bool GrowToEntries(std::vector<uint8_t>& record, int16_t count);

}  // namespace parameter_record
