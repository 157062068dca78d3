// A replication stream read as a result set (see sql_replication_result_set.h).
#include "sql/sql_replication_result_set.h"

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_replication.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"

using namespace kelp;

namespace {

// No stream holds more columns than this: a count beyond it is a forged header.
constexpr sLONG kMostColumns = 32767;

}  // namespace

// Each header read (key count, key positions, row count) stores its failure in fError and returns
// at once. Any later Next or GetValue answers that same error, so a half-read header never reaches
// the engine.
SQLReplicationResultSet::SQLReplicationResultSet(VStream& stream, const VString& columnDescription, CStrataTable* table,
                                                 CStrataBaseContext* context)
    : fStream(stream), fDescription(columnDescription), fTable(table), fContext(context) {
  fColumnCount = sLONG(fDescription.GetLength());
  // Each "c" takes the next value index and any other letter is kept as its negated code, so
  // GetValue can tell them apart by sign. For example, "cacs" gives fColumnMap [0, -97, 1, -115]
  // and fDataColumns 2.
  for (char16_t letter : fDescription.View()) fColumnMap.push_back(letter == u'c' ? fDataColumns++ : -sLONG(letter));
  // Retaining before the null check keeps each Release in the destructor paired with a Retain,
  // whichever of the two pointers is null.
  if (fTable) fTable->Retain();
  if (fContext) fContext->Retain();
  if (!fTable || !fContext) {
    fError = VE_UNIMPLEMENTED;  // ('kelp', 1)
    return;
  }
  sLONG keys = 0;
  if ((fError = fStream.GetLong(keys)) != VE_OK) return;
  // The count is bounded before the loop, so a huge or negative count cannot drive the position
  // reads.
  if (keys < 0 || keys > kMostColumns) {
    fError = VE_STREAM_CANNOT_READ;
    return;
  }
  for (sLONG k = 0; k < keys; ++k) {
    sLONG position = 0;
    if ((fError = fStream.GetLong(position)) != VE_OK) return;
    fKeyPositions.push_back(position);
  }
  sLONG rows = 0;
  if ((fError = fStream.GetLong(rows)) != VE_OK) return;
  // On this refusal fRowCount stays at its default of -1.
  if (rows < 0) {
    fError = VE_STREAM_CANNOT_READ;
    return;
  }
  fRowCount = rows;
  // The rest of the stream is the engine's change stream.
  const sLONG8 size = fStream.GetSize() - fStream.GetPos();
  // If the position is already past the end, the size is clamped to 0, which gives an empty change
  // stream rather than a negative allocation.
  std::vector<uBYTE> bytes(size_t(size > 0 ? size : 0));
  if (!bytes.empty() && (fError = fStream.GetData(bytes.data(), VSize(bytes.size()))) != VE_OK) return;
  // fChanges exists only once the header has read; Next checks fError first, so it never reaches a
  // null fChanges.
  fChanges = std::make_unique<VMemoryStream>(bytes.data(), VSize(bytes.size()));
  fError = fChanges->OpenReading();
}

SQLReplicationResultSet::~SQLReplicationResultSet() {
  ClearValues();
  // CloseReading is called only when OpenReading left the stream reading.
  if (fChanges && fChanges->IsReading()) fChanges->CloseReading();
  if (fTable) fTable->Release();
  if (fContext) fContext->Release();
}

void SQLReplicationResultSet::ClearValues() {
  for (VValueSingle* value : fValues) delete value;
  fValues.clear();
}

void SQLReplicationResultSet::GetColumnAlias(sLONG, VString& outAlias) { outAlias.AppendUTF8("column"); }

// Next resets the row state and asks the engine for the next change. The key values it receives
// are owned here until they are moved into fValues or deleted.
VError SQLReplicationResultSet::Next() {
  if (fError) return fError;
  ClearValues();
  fAction = 255;
  fStamp = 0;
  fRecordNumber = -1;
  sLONG8 time = 0;
  std::vector<VValueSingle*> keys;
  VError error = fTable->GetModificationsSinceStamp(*fChanges, fContext, fAction, fStamp, time, keys, fValues);
  // refuse frees everything this row holds and latches the error, so every later call answers it.
  auto refuse = [&](VError why) {
    for (VValueSingle* key : keys) delete key;
    ClearValues();
    fAction = 255;
    fStamp = 0;
    // A stream that stopped reading answers nothing more.
    fError = why;
    return why;
  };
  if (error) return refuse(error);
  // An invalid action marks the end of the changes: kSQLReplicationEnd is returned without being
  // latched into fError.
  if (fAction == kStrataReplication_Invalid) {
    for (VValueSingle* key : keys) delete key;
    return kSQLReplicationEnd;
  }
  // For example, with description "cacs" and key positions [2], column 2 maps to value index 1, so
  // fValues becomes [null, key0]. A position that falls on a pseudo column, lies outside the
  // description or repeats an index is refused.
  if (fAction == kStrataReplication_Deletion) {
    // Only the primary-key values arrive: each goes to the place of its column's value.
    if (keys.size() > fKeyPositions.size()) return refuse(VE_STREAM_CANNOT_READ);
    fValues.assign(size_t(fDataColumns), nullptr);
    for (size_t k = 0; k < keys.size(); ++k) {
      const sLONG position = fKeyPositions[k];
      const sLONG place = position >= 0 && position < fColumnCount ? fColumnMap[size_t(position)] : -1;
      if (place < 0 || fValues[size_t(place)]) return refuse(VE_STREAM_CANNOT_READ);
      fValues[size_t(place)] = keys[k];
      // Clearing the slot moves ownership into fValues, so refuse does not delete the key a second
      // time.
      keys[k] = nullptr;
    }
  }
  return VE_OK;
}

const VValueSingle* SQLReplicationResultSet::GetValue(sLONG column, VError& outError) {
  if (fError) {
    outError = fError;
    return nullptr;
  }
  if (column < 0 || column >= fColumnCount) {
    outError = kSQLReplicationBadColumn;
    return nullptr;
  }
  outError = VE_OK;
  // A data column returns a borrowed pointer, or null when the change carried fewer values. A
  // pseudo column reuses fPseudo, which is overwritten by the next pseudo-column call.
  const sLONG place = fColumnMap[size_t(column)];
  if (place >= 0) return size_t(place) < fValues.size() ? fValues[size_t(place)] : nullptr;
  switch (fDescription.View()[size_t(column)]) {
    case u'a': fPseudo.Set(sLONG(fAction)); break;
    // Only the low 32 bits are kept: a stamp of 0x100000005 answers 5.
    case u's': fPseudo.Set(sLONG(fStamp & 0xFFFFFFFF)); break;
    // This is always -1, because Next sets it so and nothing else changes it.
    case u'i': fPseudo.Set(fRecordNumber); break;
    default: fPseudo.Set(-1); break;
  }
  return &fPseudo;
}
