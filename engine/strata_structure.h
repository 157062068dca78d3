// CStrataTable, CStrataField, CStrataRelation: the structure objects of a base.
//
// Objects are shared: the base keeps one reference to each, the program more. A deleted field or
// table stays valid for whoever holds it (its reads answer what it held; GetOwner answers null once
// its owner is gone). Numbers count from 1. Changes raise the stamps of the object, of its table
// and of the structure. See strata_base.h for the definition bags.
#pragma once

#include <vector>

#include "engine/strata_callbacks.h"
#include "engine/strata_index.h"
#include "engine/strata_types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

// Lists of related records filled by the engine (Activate*Relations, RetainCachedRecord) hold one
// reference per record and selection, which the receiver gives back with this.
void ReleaseCachedRelatedRecords(std::vector<CachedRelatedRecord>& list);

// Table states for the automatic relations: one byte per table number (index = number - 1).
constexpr kelp::uBYTE kStrataTableState_ReadOnly = 0;    // related records come read-only
constexpr kelp::uBYTE kStrataTableState_Normal = 1;
constexpr kelp::uBYTE kStrataTableState_Excluded = 255;  // never reached by automatic relations

class CStrataTable : public kelp::IRefCountable {
 public:
  virtual kelp::sWORD GetID(CStrataBaseContext* ctx = nullptr) const = 0;
  virtual void GetName(kelp::VString& outName, CStrataBaseContext* ctx = nullptr) const = 0;
  virtual kelp::VUUID GetUUID() const = 0;
  virtual kelp::sLONG GetStamp() const = 0;
  // The owning base, borrowed; null once the base is gone.
  virtual CStrataBase* GetOwner() const = 0;
  // The same with a new reference.
  virtual CStrataBase* RetainOwner() const = 0;

  // The highest field number (deleted fields leave gaps).
  virtual kelp::sLONG CountFields(CStrataBaseContext* ctx = nullptr) const = 0;
  // A new reference to field n, or null for a deleted or missing number.
  virtual CStrataField* RetainNthField(kelp::sLONG n, CStrataBaseContext* ctx = nullptr) const = 0;
  // Every field in number order, one reference each for the caller.
  virtual void RetainAllFields(std::vector<CStrataField*>& outFields, CStrataBaseContext* ctx = nullptr) const = 0;
  // The field whose name equals name without case; of several, the highest number.
  virtual CStrataField* FindAndRetainField(const kelp::VString& name, CStrataBaseContext* ctx = nullptr) const = 0;
  // Its number, or 0 when none.
  virtual kelp::sLONG FindFieldNumber(const kelp::VString& name, CStrataBaseContext* ctx = nullptr) const = 0;
  // Name and type of field n; false (outs cleared) for a deleted or missing number.
  virtual bool GetFieldDefinition(kelp::sLONG n, kelp::VString& outName, kelp::sLONG& outType, kelp::sLONG unused1 = 0,
                                  kelp::sLONG unused2 = 0, CStrataBaseContext* ctx = nullptr) const = 0;
  // outStamps[n - 1] = stamp of field n, 0 for a deleted or missing number.
  virtual void GetFieldsStamps(std::vector<kelp::sLONG>& outStamps, kelp::sLONG unused = 0) const = 0;
  // The first field of the table's primary key (a new reference), or null.
  virtual CStrataField* RetainPrimaryKeyField() const = 0;

  // The table's extra properties (a new reference; an empty bag when none); Set stores a copy.
  virtual kelp::VValueBag* RetainExtraProperties(CStrataBaseContext* ctx = nullptr) const = 0;
  virtual kelp::VError SetExtraProperties(const kelp::VValueBag* bag, CStrataBaseContext* ctx = nullptr) = 0;
  // Renames the table; the name rule of CStrataManager::IsValidName applies.
  virtual kelp::VError SetName(const kelp::VString& name, CStrataBaseContext* ctx = nullptr) = 0;
  // Renames a table put in the trash so that its name is free for a new table: "{TRASH<n>}" with n
  // the table number.
  virtual kelp::VError SetNameForTrash(CStrataBaseContext* ctx = nullptr) = 0;
  virtual bool IsHiddenInRest() const = 0;
  virtual kelp::VError SetHideInRest(bool hidden) = 0;
  // "prevent_journaling" of the definition.
  virtual bool IsKeptOutOfJournal() const = 0;
  // The table's definition (a "table" bag with its fields and extra bags), owned by the caller.
  virtual kelp::VValueBag* CreateDefinitionBag(CStrataBaseContext* ctx = nullptr) const = 0;
  virtual kelp::VValueBag* RetainDefinition(CStrataBaseContext* ctx = nullptr) const = 0;
  // The SQL schema of the table ("sql_schema_id").
  virtual kelp::sLONG GetSchemaID() const = 0;

  // --- records (see strata_record.h). Each takes the caller's base context, which must be a
  // context of this table's base (else VE_INVALID_PARAMETER); while the base has no data open they
  // fail with kelp::VE_STREAM_NOT_OPENED.
  // The number of records, saved ones not yet flushed included; 0 with the error on failure. ctx
  // may be null.
  virtual kelp::sLONG8 CountRecordsInTable(CStrataBaseContext* ctx) const = 0;
  // Record id (a new reference), or null with VE_DB_RECORD_OUT_OF_RANGE for a number the table has
  // not given (negative ones included) and VE_DB_RECORD_DELETED for a deleted one. lockMode
  // kStrataLoad_Write or kStrataLoad_WriteForLockedSet asks write access: a record that another
  // context holds comes back read-only, at once and without error.
  virtual CStrataRecord* LoadRecord(kelp::sLONG8 id, kelp::sLONG lockMode, CStrataBaseContext* ctx,
                                    bool unused1 = true, kelp::sLONG unused2 = 0) = 0;
  // LoadRecord, which may install the row into spare in place of a new object: spare is a record of
  // this table that the caller holds alone and is about to drop. The answer is what LoadRecord
  // would answer (a new reference, spare itself or another record); spare stays the caller's.
  virtual CStrataRecord* LoadRecordReusing(kelp::sLONG8 id, kelp::sLONG lockMode, CStrataBaseContext* ctx,
                                           CStrataRecord* /*spare*/) {
    return LoadRecord(id, lockMode, ctx);
  }
  // A walk's hint: the records of selection (of this table) from position (counted from 1) on are
  // about to be loaded one after the other. The engine may read a block of them from the file at
  // once; every LoadRecord still answers what it would have answered alone (a record deleted or
  // changed since the block was read is seen deleted or changed). Reports nothing.
  virtual void ReadAhead(CStrataSelection* /*selection*/, kelp::sLONG8 /*position*/, CStrataBaseContext* /*ctx*/) {}
  // A new record (a new reference) with the table's next sequence number; null with the error.
  virtual CStrataRecord* NewRecord(CStrataBaseContext* ctx) = 0;
  // Deletes record id (trigger kStrataTrigger_Delete first): VE_DB_RECORD_OUT_OF_RANGE,
  // VE_DB_RECORD_DELETED, VE_DB_RECORD_LOCKED when another context holds it,
  // VE_DB_TRIGGER_REFUSED.
  virtual kelp::VError DeleteRecord(kelp::sLONG8 id, CStrataBaseContext* ctx) = 0;
  // Deletes every record of the table, in record order, each as DeleteRecord does. Refused with
  // nothing deleted inside a transaction of ctx (VE_DB_TRANSACTION_OPEN) and while another context
  // holds a record of the table (VE_DB_RECORD_LOCKED). Any other error stops it (records deleted so
  // far stay deleted) and is answered. progress is accepted.
  virtual kelp::VError Truncate(CStrataBaseContext* ctx, kelp::VProgressIndicator* progress = nullptr) = 0;
  // The table's sequence (a new reference).
  virtual CStrataAutoSequence* RetainAutoSequence() = 0;
  // Who holds record id for writing: outState 0 when no other context than ctx holds it (or the
  // record was never given), else 1 and, in outHolder (a new reference, null when the holder's
  // process set none), the extra data of the holder's process context ("task_id", "user_name",
  // "host_name", "task_name", ...). ctx may be null: every holder counts then.
  virtual kelp::VError WhoLockedRecord(kelp::sLONG8 id, CStrataBaseContext* ctx, kelp::sLONG& outState,
                                       kelp::VValueBag** outHolder) = 0;
  // The records held for writing, by every context: {"records": [{"record": number, "holder":
  // {the holder's extra data}}, ...]} in record order ("holder" empty when its process set none).
  // RetainLocks answers the same object.
  virtual kelp::VJSONValue RetainLocksDescription() const = 0;
  virtual kelp::VJSONValue RetainLocks() const = 0;

  // --- selections and sets (strata_selection.h)
  // Every record of the table in record order (a new selection), or null with the error.
  virtual CStrataSelection* SelectAllRecords(CStrataBaseContext* ctx, kelp::VError* outErr = nullptr,
                                             kelp::sLONG unused1 = 0, kelp::sLONG unused2 = 0) = 0;
  // The same, with its first record loaded into outFirst (read-only, or for writing) when there is
  // one (null otherwise).
  virtual CStrataSelection* SelectAllRecordsWithOptions(CStrataBaseContext* ctx, kelp::VError* outErr, bool readOnly,
                                                        CStrataRecord** outFirst) = 0;
  // An empty selection of the kind (kStrataSelection_Array or kStrataSelection_Bits, a hint).
  virtual CStrataSelection* NewSelection(kelp::sLONG kind) = 0;
  // An empty set.
  virtual CStrataSet* NewSet() = 0;
  // Empty sorting criteria for this table's selections.
  virtual CStrataSortingCriteria* NewSortingCriteria() = 0;
  // An empty column formula for this table's selections.
  virtual CStrataColumnFormula* NewColumnFormulas() = 0;

  // --- queries (strata_query.h)
  // An empty query of this table.
  virtual CStrataQuery* NewQuery() = 0;
  // The records of the table that meet the query, in record order (a new selection), or null with
  // the error in outErr and on the stack (VE_DB_BAD_QUERY, an error of an expression criterion,
  // VE_INVALID_PARAMETER for a query or filter of another table). With a filter, only the records
  // of that selection are searched; with limit > 0, the first limit found are kept. Saved records
  // are found whether or not they have reached the file. lockMode is kept for the callers that pass
  // it (always 0): the found records are not loaded. progress is accepted; no progress object is
  // advanced yet.
  virtual CStrataSelection* ExecuteQuery(CStrataQuery* query, CStrataBaseContext* ctx,
                                         CStrataSelection* filter = nullptr,
                                         kelp::VProgressIndicator* progress = nullptr, kelp::sLONG lockMode = 0,
                                         kelp::sLONG limit = 0, kelp::VError* outErr = nullptr) = 0;
  // The same with options (null: the defaults of CStrataQueryOptions): a new result, or null with
  // the error in outErr and on the stack.
  virtual CStrataQueryResult* ExecuteQueryForResult(CStrataQuery* query, CStrataBaseContext* ctx,
                                                    CStrataQueryOptions* options,
                                                    kelp::VProgressIndicator* progress = nullptr,
                                                    kelp::VError* outErr = nullptr) = 0;
  // A result holding the objects given (each retained; any may be null); its count is that of
  // the selection, else of the set.
  virtual CStrataQueryResult* ConvertQueryResult(CStrataSelection* selection, CStrataSet* set, CStrataSet* lockedSet,
                                                 CStrataRecord* firstRecord) = 0;
  // --- relations (the relation package). The relations where this table is the many side
  // (RetainManyToOneRelations) or the one side (RetainOneToManyRelations), in structure order, a
  // reference each; with filter, only those automatic in ctx (its state for the relation, else the
  // relation's own flag, or the context's forced flag for the direction). Subtable links are left
  // out.
  virtual kelp::VError RetainManyToOneRelations(std::vector<CStrataRelation*>& outRelations, bool filter,
                                                CStrataBaseContext* ctx) = 0;
  virtual kelp::VError RetainOneToManyRelations(std::vector<CStrataRelation*>& outRelations, bool filter,
                                                CStrataBaseContext* ctx) = 0;
  // Loads the related records of record (may be null: nothing to load) along the relations
  // automatic in ctx into outList. Many-to-one: the first "one" record whose destination field
  // equals the record's source field (null when none), then the same from that record, following
  // the chain with each table reached once. One-to-many: the selection of the "many" records whose
  // source field equals the record's destination field. states (see kStrataTableState_*) excludes
  // tables (255) and makes related records read-only (0); an empty list makes all of them
  // read-only. A related record another context holds comes read-only. The table of record itself
  // is never reached again.
  virtual kelp::VError ActivateAllRelations(CStrataRecord* record, std::vector<CachedRelatedRecord>& outList,
                                            CStrataBaseContext* ctx, const std::vector<kelp::uBYTE>& states) = 0;
  virtual kelp::VError ActivateManyToOneRelations(CStrataRecord* record, std::vector<CachedRelatedRecord>& outList,
                                                  CStrataBaseContext* ctx, const std::vector<kelp::uBYTE>& states) = 0;
  // One-to-many only; with field, only the relations that end at that field, whether automatic or
  // not. Without field, automatic 1 follows the relations automatic in ctx and 0 every one-to-many
  // relation of the table.
  virtual kelp::VError ActivateOneToManyRelations(CStrataRecord* record, std::vector<CachedRelatedRecord>& outList,
                                                  CStrataBaseContext* ctx, const std::vector<kelp::uBYTE>& states,
                                                  CStrataField* field = nullptr, bool unused1 = false,
                                                  kelp::sLONG automatic = 1, bool unused3 = false) = 0;

  // --- indexes (strata_index.h). PauseIndexes drops the table's SQLite indexes and word tables
  // and remembers them (unused: the caller's "no wait"); ResumeIndexes builds them again in engine
  // tasks, lists the indexes being built (a reference each) and, with wait, returns once they are
  // built.
  virtual void PauseIndexes(bool unused = false) = 0;
  virtual void ResumeIndexes(std::vector<CStrataIndex*>& outTasks, kelp::VProgressIndicator* progress = nullptr,
                             bool wait = true) = 0;
  // The fields a remote record cache brings (strata_remote.h): a new empty collection.
  virtual CStrataFieldCacheCollection* NewFieldCacheCollection(const kelp::VString& name) = 0;

  // --- cache priorities, kept and answered as given: a table-wide weight and, per base context, an
  // adjustment added to it (Get answers the sum; ctx may be null).
  virtual kelp::VError SetCacheWeight(kelp::sLONG weight) = 0;
  virtual kelp::VError SetBlobsWeight(kelp::sLONG weight) = 0;
  virtual kelp::VError AdjustCacheWeight(CStrataBaseContext* ctx, kelp::sLONG delta) = 0;
  virtual kelp::VError AdjustBlobsWeight(CStrataBaseContext* ctx, kelp::sLONG delta) = 0;
  virtual kelp::sLONG GetCacheWeight(CStrataBaseContext* ctx) const = 0;
  virtual kelp::sLONG GetBlobsWeight(CStrataBaseContext* ctx) const = 0;

  // The table's pages in the data file and those among them that do not follow the page before
  // them in the table's order (both 0 for a table that never had a row in the file). Saved records
  // are flushed first.
  virtual kelp::VError GetFragmentation(kelp::sLONG8& outTotal, kelp::sLONG8& outFragmented,
                                        CStrataBaseContext* ctx) = 0;

  // --- replication (strata_replication.h)
  // Whether the table is synchronised ("keep_record_sync_info").
  virtual bool IsReplicationEnabled() const = 0;
  // Writes the table's changes since stamp as a change stream: the values of fields (numbers), the
  // first skip changes passed over (a negative skip: none), at most top of them (negative: all).
  // VE_DB_REPLICATION_DISABLED, VE_DB_NO_SUCH_FIELD, kelp::VE_STREAM_NOT_OPENED without data.
  virtual kelp::VError WriteModificationsSinceStamp(kelp::VStream& stream, CStrataBaseContext* ctx,
                                                    const std::vector<kelp::sLONG>& fields, kelp::sLONG8 stamp,
                                                    kelp::sLONG8 skip = -1, kelp::sLONG8 top = -1) = 0;
  // Reads the next change of a change stream of this table (its header first, at the stream's
  // start): the action, stamp and time, and new values the caller deletes: the primary-key values
  // of a deletion (outKeys), the fields' values of another change (outValues). The end of the rows
  // answers the action kStrataReplication_Invalid with no error. VE_DB_BAD_CHANGE_STREAM for a
  // stream that does not read, of another table or of an unknown version.
  virtual kelp::VError GetModificationsSinceStamp(kelp::VStream& stream, CStrataBaseContext* ctx,
                                                  kelp::uBYTE& outAction, kelp::sLONG8& outStamp,
                                                  kelp::sLONG8& outTime,
                                                  std::vector<kelp::VValueSingle*>& outKeys,
                                                  std::vector<kelp::VValueSingle*>& outValues) = 0;
  // Applies a client's change set (binary or JSON, strata_replication.h) of the fields listed (an
  // empty list: those the change set names) through ctx, as its saves and deletions (locks,
  // triggers, journal), in one transaction: all or nothing. ioStamp receives the table's next
  // stamp; outValue (may be null) the number of records changed. VE_DB_REPLICATION_DISABLED,
  // VE_DB_NO_PRIMARY_KEY, VE_DB_BAD_CHANGE_STREAM, and the errors of the saves.
  virtual kelp::VError IntegrateReplication(kelp::VStream& stream, CStrataBaseContext* ctx,
                                            const std::vector<kelp::sLONG>& fields, void* unused,
                                            kelp::sLONG8& ioStamp, kelp::sLONG8* outValue, bool binary) = 0;

 protected:
  ~CStrataTable() override = default;
};

class CStrataField : public kelp::IRefCountable {
 public:
  virtual kelp::sWORD GetNumber() const = 0;
  virtual void GetName(kelp::VString& outName) const = 0;
  virtual kelp::VUUID GetUUID() const = 0;
  virtual kelp::sLONG GetStamp() const = 0;
  // The owning table, borrowed; null once the table is gone.
  virtual CStrataTable* GetOwner() const = 0;

  // EStrataFieldType.
  virtual kelp::sLONG GetType() const = 0;
  // kStrataTextSubKind_UUID for a string stored as a UUID, else 0.
  virtual kelp::sLONG GetTextSubKind() const = 0;
  // The declared length ("limiting_length"); 0 when none.
  virtual kelp::sLONG GetAlphaLength() const = 0;
  virtual bool IsUnique() const = 0;
  // Every field but subtable fields, pictures, BLOBs and objects can be indexed.
  virtual bool IsIndexable() const = 0;
  // An index (keyword indexes aside) covers the field as its first field; true while it builds.
  virtual bool IsIndexed() const = 0;
  virtual bool IsStyledText() const = 0;
  // The engine fills the field: A = "autosequence", B = "autogenerate".
  virtual bool IsAutoFilledA() const = 0;
  virtual bool IsAutoFilledB() const = 0;
  // "never_null".
  virtual bool IsNeverNull() const = 0;

  virtual kelp::VValueBag* RetainExtraProperties(CStrataBaseContext* ctx = nullptr) const = 0;
  virtual kelp::VError SetExtraProperties(const kelp::VValueBag* bag, CStrataBaseContext* ctx = nullptr) = 0;
  // The field's definition (a "field" bag with its extra bag; a new reference).
  virtual kelp::VValueBag* RetainDefinition(CStrataBaseContext* ctx = nullptr) const = 0;
  // Changes the field from a "field" bag: name, attributes, extra bag, and the type within the same
  // storage class (VE_DB_BAD_FIELD_TYPE across classes, whose data would not read back). The uuid
  // and id, when given, must be the field's own.
  virtual kelp::VError SetDefinition(const kelp::VValueBag& definition, CStrataBaseContext* ctx = nullptr) = 0;

  // The relation that starts at this field (its many side), a new reference, or null.
  virtual CStrataRelation* RetainManyToOneRelation() const = 0;
  // Relations ending at this field (its one side) / starting from it; a reference each.
  virtual void RetainRelationsIn(std::vector<CStrataRelation*>& outRelations, bool unused = false) const = 0;
  virtual void RetainRelationsOut(std::vector<CStrataRelation*>& outRelations, bool unused = false) const = 0;
  // For a subtable field: the relation from the sub-records' key field to this field; else null.
  virtual CStrataRelation* RetainSubTable() const = 0;
  // The field's index (a new reference), or null: the first one-field index on it, else the first
  // composite index that starts with it; keyword indexes are never answered. forScan is kept for
  // the callers (every index here can scan and look up).
  virtual CStrataIndex* RetainIndex(bool forScan = false, CStrataBaseContext* ctx = nullptr, bool unused1 = true,
                                    bool unused2 = false) const = 0;

  // The cache priority of the field's index, as the table's cache weights: a weight stored for every
  // context, plus the adjustments made by ctx; answered unchanged.
  virtual kelp::VError SetIndexWeight(kelp::sLONG weight) = 0;
  virtual kelp::VError AdjustIndexWeight(CStrataBaseContext* ctx, kelp::sLONG delta) = 0;
  virtual kelp::sLONG GetIndexWeight(CStrataBaseContext* ctx) const = 0;

 protected:
  ~CStrataField() override = default;
};

class CStrataRelation : public kelp::IRefCountable {
 public:
  virtual kelp::VUUID GetUUID() const = 0;
  virtual void GetNameNto1(kelp::VString& outName) const = 0;
  virtual void GetName1toN(kelp::VString& outName) const = 0;
  // The many side / the one side (new references). A deleted relation still answers its fields, so
  // that a caller can redefine them after removing it.
  virtual CStrataField* RetainSource() const = 0;
  virtual CStrataField* RetainDestination() const = 0;
  // The structure's own auto-load flags.
  virtual bool IsAutoLoadNto1() const = 0;
  virtual bool IsAutoLoad1toN() const = 0;
  virtual kelp::VValueBag* RetainExtraProperties() const = 0;
  virtual kelp::VError SetExtraProperties(const kelp::VValueBag* bag, CStrataBaseContext* ctx = nullptr) = 0;
  // Removes the relation from the structure.
  virtual kelp::VError Delete(CStrataBaseContext* ctx = nullptr) = 0;
  // The "one" records related to record (those whose destination field equals the record's
  // source field) as a result made with options (may be null; its filter is ignored), first record
  // included when the options ask; outResult is null when record is null or its source is null.
  virtual kelp::VError ActivateManyToOne(CStrataRecord* record, CStrataQueryOptions* options,
                                         CStrataQueryResult** outResult, CStrataBaseContext* ctx,
                                         bool unused1 = false, kelp::sLONG unused2 = 1) = 0;
  // The same records as a selection, for the user to choose one when several match.
  virtual kelp::VError ActivateManyToOneForChoice(CStrataRecord* record, CStrataSelection** outSelection,
                                                  CStrataBaseContext* ctx, bool unused1 = false,
                                                  kelp::sLONG unused2 = 0) = 0;

 protected:
  ~CStrataRelation() override = default;
};
