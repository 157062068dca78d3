// The remote record cache: records a client brings from its server in advance, with chosen fields
// and their related records. Local bases have none (CStrataBaseContext::StartCachingRemoteRecords
// answers null); the interfaces are the ones the program uses with a remote base.
#pragma once

#include <vector>

#include "engine/strata_structure.h"
#include "engine/strata_types.h"
#include "platform/basalt/vobject.h"

// The fields a remote cache brings (CStrataTable::NewFieldCacheCollection).
class CStrataFieldCacheCollection : public kelp::IRefCountable {
 public:
  // Adds a field of the collection's table (retained; a field added twice counts once).
  // VE_INVALID_PARAMETER for a field of another table.
  virtual kelp::VError AddField(CStrataField* field) = 0;
  virtual kelp::sLONG CountFields() const = 0;
  // Field n from 1 (borrowed), or null.
  virtual CStrataField* GetNthField(kelp::sLONG n) const = 0;

 protected:
  ~CStrataFieldCacheCollection() override = default;
};

class CStrataRemoteRecordCache : public kelp::IRefCountable {
 public:
  // The cached record at position (from 0, as StartCachingRemoteRecords numbered them), a new
  // reference in outRecord, with its related records (each holding a reference).
  virtual kelp::VError RetainCachedRecord(kelp::sLONG position, CStrataRecord** outRecord,
                                          std::vector<CachedRelatedRecord>& outRelated) = 0;

 protected:
  ~CStrataRemoteRecordCache() override = default;
};
