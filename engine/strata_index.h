// CStrataIndex: an index of a base, on one field, several fields, or the words of a text field.
//
// Kinds. kStrataIndex_Default (7) and every other positive kind are one SQLite index on the
// field's column ("i_<index UUID>"), texts keyed at the first level of the base's collation
// (accents and case aside, as the language's equality compares them; two texts that differ only
// so are the same key of a unique index); several fields make a composite index in the order
// given. kStrataIndex_Keyword (-1) is a word table ("k_<index UUID>":
// word, record number) kept by every flush of saved records, the words split by the rules of the
// base's collation locale; the keyword comparator of the queries reads it.
//
// Builds. CStrataBase's creation calls check the request, record the index in the structure and
// answer at once: the index is built in an engine task (a thread of its own, on its own connection
// to the data file), which signals the caller's event when it ends (built or not). Meanwhile
// IsBuildingIndexes and the field's IsIndexed answer true, saves and queries go on, and a unique
// index already refuses duplicates. A unique build that meets duplicate keys removes the index and
// leaves a warning (RetainIndexingWarnings, VE_DB_DUPLICATE_KEYS); the index object keeps the error
// (GetBuildError). While no data is open an index waits in the structure and is built at OpenData.
// CStrataTable::PauseIndexes drops the table's SQLite indexes and word tables (a bulk import goes
// faster without them: a paused unique index checks nothing, and its build at the resume meets the
// duplicates that came meanwhile) and ResumeIndexes builds them again; a pause survives a close
// (the indexes are built at the next OpenData).
#pragma once

#include <vector>

#include "engine/strata_callbacks.h"
#include "engine/strata_types.h"
#include "platform/basalt/vobject.h"

namespace kelp {
class VValueSingle;
}  // namespace kelp

// Index kinds (CreateIndexOnOneField, CreateIndexOnMultipleFields; 0 is taken as the default).
constexpr kelp::sLONG kStrataIndex_Default = 7;
constexpr kelp::sLONG kStrataIndex_Resources = 1;
constexpr kelp::sLONG kStrataIndex_Keyword = -1;

// How keys compare in FindKey and FindRecordIDByKeys (StrataCompareOptions): texts always by the
// base's collation with case ignored; by default as the language's '=' does (accents ignored, '@'
// the wildcard); with accents significant or without the wildcard, strictly (accents count, '@' is
// itself).

class CStrataIndex : public kelp::IRefCountable {
 public:
  // The number of the first record (in record order) whose key equals key (a one-field index), or
  // -1 when none; with filter, only its records count. outKey (may be null) receives the stored
  // key of that record. Errors (outErr and pushed): kelp::VE_STREAM_NOT_OPENED while no data is
  // open, VE_DB_BAD_VALUE for a key the field cannot compare.
  virtual kelp::sLONG8 FindKey(const kelp::VValueSingle& key, kelp::VError* outErr, CStrataBaseContext* ctx,
                               kelp::VValueSingle* outKey = nullptr, CStrataSelection* filter = nullptr,
                               const StrataCompareOptions& options = {}) = 0;
  // The same over the fields of the index, one key per field in order (VE_INVALID_PARAMETER for
  // another count).
  virtual kelp::sLONG8 FindRecordIDByKeys(const std::vector<const kelp::VValueSingle*>& keys, kelp::VError* outErr,
                                          CStrataBaseContext* ctx, kelp::sLONG unused1 = 0, kelp::sLONG unused2 = 0,
                                          const StrataCompareOptions& options = {}) = 0;
  // The record FindRecordIDByKeys finds, loaded as CStrataTable::LoadRecord does with lockMode, or
  // null (outErr VE_OK when there is none). Integer keys of the fields' own kinds are found and read
  // together.
  virtual CStrataRecord* LoadRecordByKeys(const std::vector<const kelp::VValueSingle*>& keys, kelp::sLONG lockMode,
                                          CStrataBaseContext* ctx, kelp::VError* outErr = nullptr) = 0;
  // Every record of the table (or of the options' filter) in key order, ascending or not, ties in
  // record order; a result as CStrataTable::ExecuteQueryForResult makes (options may be null).
  virtual CStrataQueryResult* ScanIndex(CStrataQueryOptions* options, bool ascending, CStrataBaseContext* ctx,
                                        kelp::VError* outErr = nullptr) = 0;
  // The caller is done with the index (the program's name for the end of a use); nothing to free.
  virtual void ReleaseFromUse() = 0;
  // Built, and not removed since.
  virtual bool IsUsable(bool unused = false) const = 0;
  // Removes the index from the structure (as CStrataBase::DeleteIndexByName).
  virtual void Discard() = 0;
  virtual void GetUUID(kelp::VUUID& outID) const = 0;
  virtual void GetName(kelp::VString& outName) const = 0;
  // kStrataIndex_Default, another positive kind, or kStrataIndex_Keyword.
  virtual kelp::sLONG GetKind() const = 0;
  virtual bool IsUnique() const = 0;
  // The fields, in key order, one reference each for the caller.
  virtual void RetainFields(std::vector<CStrataField*>& outFields) const = 0;
  // The first field (a new reference).
  virtual CStrataField* RetainTargetField() const = 0;
  // The error of the last build (VE_OK while building or once built).
  virtual kelp::VError GetBuildError() const = 0;

 protected:
  ~CStrataIndex() override = default;
};
