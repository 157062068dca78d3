// The fixed record layout of earlier versions: one table's record as a block of fields at fixed
// places. Not read yet: every operation answers VE_UNIMPLEMENTED and changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/basalt/verror.h"

class CStrataRecord;
class VDBBaseContext;
class VStrataTableProxy;

class LegacyQ7Record {
 public:
  // A legacy record of a table's number (record number -3 for one that has none).
  LegacyQ7Record(int16_t tableNumber, int32_t recordNumber, int16_t fieldCount, uint32_t flags);

  // Reads the record from a block of the legacy layout (converting texts and pictures as the flags
  // ask); an error leaves the record empty.
  kelp::VError FillLegacyZoneMem(const void* data, size_t length, bool convertTexts, bool convertPictures);
  // Copies the record into an engine record of the table.
  kelp::VError NewStrataRecordAux(VDBBaseContext* base, VStrataTableProxy* table, CStrataRecord* record);

 private:
  [[maybe_unused]] int16_t fTableNumber;
  [[maybe_unused]] int32_t fRecordNumber;
  [[maybe_unused]] int16_t fFieldCount;
  [[maybe_unused]] uint32_t fFlags;
};

// Swaps a legacy record block of the other byte order in place; the block is unchanged on error.
kelp::VError Swap_Record(void* data, size_t length, bool toNative);
