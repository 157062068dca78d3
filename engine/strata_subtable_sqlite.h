// Subtable values of the SQLite engine: the sub-records of a master record in memory, and what the
// master's save writes of them. Private to engine/.
#pragma once

#include <memory>
#include <vector>

#include "engine/strata_tracking_sqlite.h"
#include "engine/strata_records_sqlite.h"
#include "engine/strata_subtable.h"

namespace strata_sqlite {

class SubTableValueImpl final : public CStrataSubTableValue, private TrackedObject<Tracked::kSubTableValue> {
 public:
  // The value of subtable field field of master (which owns it).
  SubTableValueImpl(RecordImpl& master, kelp::sLONG field);
  ~SubTableValueImpl() override;

  kelp::sLONG CountSubRecords(CStrataBaseContext* ctx, bool selectedOnly = false) override;
  CStrataRecord* LoadSubRecord(kelp::sLONG position, kelp::VError* outErr, CStrataBaseContext* ctx,
                               bool inSubSelection = false) override;
  CStrataRecord* NewSubRecord(kelp::VError* outErr, CStrataBaseContext* ctx, bool unused = true) override;
  kelp::VError DeleteSubRecord(kelp::sLONG position, CStrataBaseContext* ctx, bool unused = true) override;
  kelp::VError SelectAllSubRecords(CStrataBaseContext* ctx) override;
  kelp::VError SetSubSelection(CStrataBaseContext* ctx, const std::vector<kelp::sLONG>& positions) override;
  kelp::VError SortSubRecords(CStrataSortingCriteria* criteria, CStrataBaseContext* ctx) override;

  // Read as a number, the subtable's key: the master record's number, which the sub-records' key
  // field holds; 0 while the master was never saved.
  kelp::sLONG8 GetLong8() const override;
  kelp::Real GetReal() const override { return kelp::Real(GetLong8()); }

  // A subtable value belongs to its record: it has no copy, stream or flat form.
  kelp::VValueSingle* Clone() const override { return nullptr; }
  kelp::VError WriteToStream(kelp::VStream*) const override { return kelp::VE_CANNOT_FLATTEN; }
  kelp::VError ReadFromStream(kelp::VStream*) override { return kelp::VE_CANNOT_FLATTEN; }
  kelp::VSize GetSpace() const override { return 0; }
  void* WriteToPtr(void* dst) const override { return dst; }
  const void* LoadFromPtr(const void* src) override { return src; }

  // --- for the master's save and deletion
  // Whether anything waits for the master's save.
  bool IsChanged() const;
  // Adds to group what the master's save writes: the sub-records deleted, then the new and changed
  // ones (their key set to masterID, new ones numbered first). Pushes and answers the error.
  kelp::VError Prepare(kelp::sLONG8 masterID, std::vector<RecordStore::GroupItem>& group);
  // After the group was written.
  void DidSave();

 private:
  // Loads the sub-records the first time they are needed.
  kelp::VError Load();

  RecordImpl& fMaster;
  const kelp::sLONG fField;
  kelp::VRefPtr<TableImpl> fChild;  // the sub-records' table; null when the field has no link
  kelp::sLONG fKey = 0;             // the subtable key field's number in fChild
  bool fLoaded = false;
  std::vector<kelp::VRefPtr<RecordImpl>> fRecords;  // every sub-record, in order
  std::vector<kelp::sLONG8> fDeleted;              // saved ones removed since the last save
  std::vector<RecordImpl*> fSelection;             // the sub-selection
};

// When field is a field of the sub-records of one of master's subtable fields: the sub-records'
// key field (type 16), else null.
const FieldImpl* SubTableKeyFor(const TableImpl& master, const FieldImpl& field);

// The numbers of the sub-records of master record id through subtable field field of table.
kelp::VError SubRecordNumbers(TableImpl& table, kelp::sLONG field, kelp::sLONG8 id, CStrataBaseContext* ctx,
                              std::vector<kelp::sLONG8>& outIDs);

}  // namespace strata_sqlite
