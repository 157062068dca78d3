// The legacy fixed record layout: refused until the conversion of older databases reads it.
#include "data/legacy_record.h"

LegacyQ7Record::LegacyQ7Record(int16_t tableNumber, int32_t recordNumber, int16_t fieldCount, uint32_t flags)
    : fTableNumber(tableNumber), fRecordNumber(recordNumber), fFieldCount(fieldCount), fFlags(flags) {}

kelp::VError LegacyQ7Record::FillLegacyZoneMem(const void*, size_t, bool, bool) {
  return kelp::_ThrowError(kelp::VE_UNIMPLEMENTED);
}

kelp::VError LegacyQ7Record::NewStrataRecordAux(VDBBaseContext*, VStrataTableProxy*, CStrataRecord*) {
  return kelp::_ThrowError(kelp::VE_UNIMPLEMENTED);
}

kelp::VError Swap_Record(void*, size_t, bool) { return kelp::_ThrowError(kelp::VE_UNIMPLEMENTED); }
