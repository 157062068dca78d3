// The engine-backed table contexts: VDBTableContext_strata holds what every engine table context
// keeps (the current record and its stamp, the position, both record stacks, the cache weights) and
// VDBTableContext_strata_Table serves a real table of the engine (its current selection, loading by
// position and by number, creation, saving, deletion and read-only state).
//
// Positions kept here are 0 (the current record has no place in the selection), 1 to n (its
// 1-based position in a selection of n records) or n + 1 (past the end); the operations of the
// table context interface take and answer 0-based indexes (-1 none).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "language/runtime/table_context.h"

class CStrataQuery;
class CStrataQueryOptions;
class CStrataQueryResult;
class CStrataRecord;
class CStrataRelation;
class VDBBaseContext_strata;
class VDBRecord_strata;

// The load flags of GotoSelectedRecord, GotoRecord, AllRecords and CreateRecord.
enum : uint32_t {
  kDBLoad_OneToManyLinks = 1,   // then build the automatic one-to-many related selections
  kDBLoad_ManyToOneLinks = 2,   // then load the automatic many-to-one related records
  kDBLoad_ReadOnly = 4,         // no write access, even when the table is writable
  kDBLoad_NewIfNone = 8,        // a new record when none can be loaded
  kDBLoad_PositionOnly = 16,    // set the position and unload the current record
  kDBLoad_Silent = 32,          // errors discarded, a missing record not reported
  kDBLoad_ReportMissing = 64,   // a missing record reported even without an engine error
};

// The flags of SaveCurrentRecord.
enum : uint32_t {
  kDBSave_SelectIfNew = 1,       // a saved new record becomes the one-record selection
  kDBSave_ManyToOneLinked = 2,   // also save the automatic many-to-one related records
};

class VDBTableContext_strata : public VDBTableContext {
 public:
  VDBTableContext_strata(VDBBaseContext_strata* base, VStrataTableProxy* table);

  VDBBaseContext* GetBaseContext() const override;
  int32_t GetCurrentSelectedRecordNumber() override;
  uint32_t GetCurrentRecordStamp() override { return fRecordStamp; }
  uint32_t GetCurrentRecordFieldStamp(int16_t field) override;
  bool IsCurrentRecordModified(bool withRelated) override;
  void SetCurrentRecordModified(bool) override {}
  bool IsCurrentRecordReadOnly() override;
  bool UnloadCurrentRecord(bool keepPosition) override;
  void PopAllRecords() override;
  bool PushRecord() override;
  bool PullRecord() override;
  bool PushCurrentRecordInternally() override;
  bool PullCurrentRecordInternally() override;
  bool SwapCurrentRecordInternally() override;
  bool PopCurrentRecordInternally() override;
  bool DetachCurrentRecord() override;
  CStrataTable* GetStrataTable() override { return fStrataTable; }
  CStrataBaseContext* GetStrataBaseContext() override;
  kelp::VError SetCacheWeight(int32_t weight) override;
  kelp::VError SetBlobsWeight(int32_t weight) override;
  kelp::VError AdjusteCacheWeight(int32_t weight) override;
  kelp::VError AdjusteBlobsWeight(int32_t weight) override;
  int32_t GetCacheWeight() override;
  int32_t GetBlobsWeight() override;
  // The index forms answer 0 for a field the engine table lacks.
  kelp::VError SetIndexWeight(int32_t field, int32_t weight) override;
  kelp::VError AdjusteIndexWeight(int32_t field, int32_t weight) override;
  int32_t GetIndexWeight(int32_t field) override;

  // The engine record of the current record (borrowed); null with the null record.
  CStrataRecord* GetCurrentStrataRecord() const;
  // The current record of the master table changed (a subtable's context follows it).
  virtual void MasterRecordChanged() {}

  // --- automatic relations (strata_table_context_relations.cpp). A field's relation is the one
  // that starts at it (the field is its many side).
  bool WithAutoManyToOneLink(int16_t field) override;
  bool WithAutoOneToManyLink(int16_t field) override;
  // The process's state of each direction of the field's relation; 0 when the field starts none.
  int32_t GetAutoAller(int16_t field) override;
  int32_t GetAutoRetour(int16_t field) override;
  // A state 0 leaves that direction as it is; always true.
  bool SetLinkAutoLoad(int16_t field, ELinkAutoLoadState manyToOne, ELinkAutoLoadState oneToMany) override;
  // Many-to-one for the relations that start in this table, one-to-many for those that end in it.
  void SetLinkAutoLoadAllFields(ELinkAutoLoadState manyToOne, ELinkAutoLoadState oneToMany) override;
  bool IsAutoOneToManyLinkTarget(int16_t field) override;
  // Loads the related records of the current record and makes them current in their contexts.
  void ActivateAutomaticLinks(bool manyToOne, bool oneToMany, bool third) override;
  void ActivateOneToManyLinks() override;
  // Only the relations that end at field, automatic or not.
  void ActivateOneToManyLinks(int16_t field, bool flag) override;
  // The related "one" records of the field's relation become the selection of their table's context.
  void ActivateManyToOneLink(int16_t field, bool flag) override;
  VDBTableContext* GetLinkDestination(int16_t field, int16_t* outField) override;
  // The related "one" record of field, chosen among the candidates (by the user when several),
  // becomes current in its context and its destination value goes into field; false when none
  // was chosen or the value could not be copied.
  bool ChooseManyToOneRecord(bool activate, int16_t field, bool flag, int16_t choiceField, bool allFields,
                             VFormContext* form) override;
  // The contexts reached by the automatic relations of each direction, this one and excluded ones
  // left out; false when the engine could not list the relations.
  bool GetAutomaticManyToOneContexts(std::set<VDBTableContext*>& out) override;
  bool GetAutomaticOneToManyContexts(std::set<VDBTableContext*>& out) override;

  // The process's relation states (ELinkAutoLoadState 1 to 3) against the engine's (3 to 1).
  static int32_t LinkAutoLoadStateToStrata(ELinkAutoLoadState state);
  static ELinkAutoLoadState StrataToLinkAutoLoadState(int32_t state);

 protected:
  // The base context installs the related records the engine hands back.
  friend class VDBBaseContext_strata;

  ~VDBTableContext_strata() override;

  // The one place where the current record changes: record (borrowed, null for none) at position.
  // wrapper, when given, is a record wrapper that the context alone holds and that holds no record
  // (VDBRecord_strata::TakeRecord): it wraps record in place of a new one.
  virtual void _SetCurrentRecord(int64_t position, CStrataRecord* record, VDBRecord_strata* wrapper = nullptr);
  // The current record became another one: a new record stamp, and the engine's periodic work due.
  virtual void DidChangeCurrentRecord();
  int64_t GetPosition() const { return fPosition; }
  void SetPosition(int64_t position) { fPosition = position; }
  VDBBaseContext_strata* GetStrataBase() const { return fBase; }

  // The contexts a walk over relations has visited, ordered by address.
  using VisitedContexts = std::set<VDBTableContext*>;
  void _ActivateLinks(bool manyToOne, bool oneToMany, bool third, VisitedContexts& visited);
  bool _IsRelationAutoLoadNto1InContext(CStrataRelation* relation);
  bool _IsRelationAutoLoad1toNInContext(CStrataRelation* relation);
  // Adds the contexts reached through automatic relations of one direction, each once, leaving out
  // origin and the contexts excluded from activation.
  void _GetAutomaticContexts(VisitedContexts& contexts, VDBTableContext* origin, bool manyToOne);
  // Makes target's current record the related record chosen for this one (see ChooseManyToOneRecord).
  bool _ChooseManyToOneRecord(CStrataRelation* relation, bool activate, VDBTableContext_strata* target,
                              int16_t destinationField, bool flag, int16_t choiceField, bool allFields,
                              VFormContext* form, VisitedContexts& visited);
  // The same for every automatic many-to-one relation of this table; false at the first failure.
  bool _ChooseManyToOneRecordAllFields(bool activate, VFormContext* form, VisitedContexts& visited);
  // A relation's result (null: nothing related) becomes the selection, its first record current.
  virtual void _InstallStandardQueryResult(CStrataQueryResult* /*result*/) {}

 private:
  struct InternalEntry {
    VDBRecord* record;  // one reference
    int64_t position;
    uint16_t stamp;
  };

  CStrataTable* fStrataTable;       // one reference; null without engine table
  VDBBaseContext_strata* fBase;     // borrowed: the base context owns this one
  uint16_t fRecordStamp;
  int64_t fPosition;
  std::vector<CStrataRecord*> fRecordStack;       // pushed copies, one reference each
  std::vector<InternalEntry> fInternalStack;
};

class VDBTableContext_strata_Table : public VDBTableContext_strata {
 public:
  VDBTableContext_strata_Table(VDBBaseContext_strata* base, VStrataTableProxy* table);

  int32_t CountRecords() override;
  int32_t CountSelectedRecords() override;
  uint32_t GetSelectionStamp() override;
  // The whole table becomes the selection; its first record is loaded with loadOptions.
  void AllRecords(uint32_t loadOptions) override;
  void ReduceCurrentSelection(int32_t count) override;
  int32_t GetSequenceNumber() override;
  int32_t GetCurrentSelectedRecordNumber() override;
  bool GotoSelectedRecord(int32_t position, uint32_t loadOptions) override;
  bool GotoRecord(int32_t recordNumber, uint32_t loadOptions) override;
  bool SaveCurrentRecord(uint32_t options) override;
  bool CreateRecord(uint32_t options) override;
  bool NextRecordAfterEndSelection() override;
  // Modes: 1 removes the record from the selection, 2 drops the selection, others keep it.
  bool DeleteSelectedRecord(int32_t position, uint32_t mode) override;
  bool DeleteRecord(int32_t recordNumber) override;
  bool OneRecordSelect() override;
  // Saves the current records of the contexts the automatic many-to-one relations reach; whether
  // all were saved (it stops at the first that is not).
  virtual bool SaveManyToOneLinkedRecords();
  bool IsSubTable() override { return false; }
  bool IsReadOnly() override;
  void SetReadOnly(bool readOnly) override;
  int32_t GetSelectedRecordNumber(int32_t recordNumber) override;
  int32_t GetRecordNumber(int32_t position) override;
  bool IsRecordLoadable(int32_t recordNumber) override;
  void ExcludeFromAutoLinkActivation() override;
  void IncludeInAutoLinkActivation() override;
  bool IsExcludedFromAutoLinkActivation() override;
  CStrataSelection* GetStrataSelection() override { return fSelection; }
  // Replaces the selection (retained; null empties it).
  void SetStrataSelection(CStrataSelection* selection) override;

  // The current selection's changes (strata_table_context_selection.cpp). Deletions never fail as a
  // whole: the records another process holds are left, and end in the process set "LockedSet" (or,
  // for a set's records, in the count answered); the selection is dropped or loses what was deleted.
  CStrataSelection* GetAndForgetStrataSelection() override;
  bool AddRecordToSelection(int32_t recordNumber) override;
  // A new record, saved and appended; false (and the record unloaded) when it cannot be saved.
  bool AddNewRecordToSelection() override;
  bool DeleteSelectedRecords(VDBLanguageContext* context) override;
  bool DeleteRecordsInSet(VDBLanguageContext* context, VNamedSet* set, int32_t* outLockedCount) override;
  // False, and nothing deleted, in a read-only table or inside a transaction.
  bool Truncate() override;
  int32_t WhoLockedCurrentRecord(int32_t* outProcess, int32_t* outUserId, kelp::VString& user, kelp::VString& host,
                                 kelp::VString& processName) override;
  // Reads [ 's' selection ] [ 'r' record end-byte ] as a server sends them; position is the 0-based
  // index of the record (-1 none).
  kelp::VError SetStrataSelectionFromStream(kelp::VStream* stream, bool withRecord, int32_t position) override;
  kelp::VError LoadAndInstallCachedRecords(CStrataRemoteRecordCache* cache, int32_t index) override;

  // Columns between the selection and arrays (strata_table_context_arrays.cpp); a column of field 0
  // carries the record numbers. Without a selection the arrays are emptied. From and to are 0-based
  // positions, to -1 the end; false when the engine could not fill them.
  bool SelectionToArrays(std::vector<FieldAndSourceArray>& arrays, int32_t from, int32_t to) override;
  // Row n of the arrays goes into the record at position n of the selection (an empty one is made
  // when there is none), new records being saved and appended for rows past its end; columns of
  // field 0 are not written. The records another process holds, or every selected record in a
  // read-only table, are left as they are and become the process set "LockedSet". Records written
  // before an engine error stay written; the error is left for the caller.
  void ArraysToSelection(VDBLanguageContext* context, std::vector<FieldAndSourceArray>& arrays, bool flag1,
                         bool flag2) override;

  // Searches and sorts (strata_table_context_query.cpp): each converts the language's description,
  // runs it in the engine and installs the result where the settings send it.
  bool Query(VDBLanguageContext* context, const VQueryLines& lines, const VQuerySettings& settings) override;
  bool QueryByFormula(VDBLanguageContext* context, calcrec** formula, int32_t count, ChampVar** parameters,
                      const VQuerySettings& settings) override;
  bool QueryWithArray(VDBLanguageContext* context, int16_t field, const VDataSource_array& values,
                      const VQuerySettings& settings) override;
  // A text the engine's parser refuses answers false and installs an empty result.
  bool QueryByString(VDBLanguageContext* context, const kelp::VString& text, const VQuerySettings& settings,
                     calcblock& block, VQ7Database* database) override;
  // Leaves the current selection and record as they are.
  bool QuerySingle(int16_t field, const kelp::VValueSingle& value, bool inSelection, kelp::VValueSingle** outValue,
                   int32_t* outRecordNumber) override;
  // Without a usable index on field: true, and nothing changes.
  bool ScanIndex(VDBLanguageContext* context, int16_t field, bool ascending, const VQuerySettings& settings) override;
  // This table is the "one" side of the current selection of table tableNumber.
  bool RelateOneSelection(VDBLanguageContext* context, int16_t tableNumber, const VQuerySettings& settings) override;
  // This table is the "many" side, field its relation field, of the current selection of otherTable.
  bool RelateManySelection(VDBLanguageContext* context, int16_t field, VStrataTableProxy* otherTable,
                           const VQuerySettings& settings) override;
  bool SortCurrentSelection(const VSortLines& lines) override;
  // Work over the selection (strata_table_context_formulas.cpp). Applying a formula saves each
  // record it leaves current, reports the records another process holds in "LockedSet", and stops
  // at a formula error, a cancel or a change of the selection; what was saved before stays.
  bool ApplyFormula(VDBLanguageContext* context, calcrec** formula) override;
  // Functions 6 and 7 and a field without a value to compute: false, result undefined.
  bool ComputeStatisticsOnSelection(int16_t field, EStatisticalFunction function, CStrataSelection* selection,
                                    ChampVar* result, const kelp::VString* path) override;
  // Without a selection: true, and the arrays untouched. The path is read only without counts.
  bool GetDistinctValues(VDBLanguageContext* context, int16_t field, VDataSource_array& values,
                         VDataSource_array* counts, const kelp::VString* path) override;
  bool GetDistinctAttributePaths(int16_t field, VDataSource_array& paths) override;
  // Installs a selection found elsewhere (a server's) where the settings send it; 0 or the error of
  // the set or named selection that could not be made.
  int16_t InstallQueryResult(VDBLanguageContext* context, const VQuerySettings& settings, CStrataSelection* selection,
                             CStrataSet* lockedSet) override;

  // Selection and JSON (strata_table_context_json.cpp). The selection as a JSON array text, one clone
  // of templateObject per record (its pointer objects replaced by what they designate, the related
  // one records loaded); false, with an empty array text, when a clone failed or the selection
  // changed meanwhile.
  bool SelectionToJSON(VDBLanguageContext* context, kelp::VJSONObject* templateObject, kelp::VString& out) override;
  // The elements of a JSON array text update the selected records in order, the rest become new
  // records added to the selection; read-only records are left and end in "LockedSet". Records are
  // saved one by one: a failure keeps those saved before it.
  bool JSONToSelection(VDBLanguageContext* context, const kelp::VString& text) override;
  // Writes the object's properties into the fields of the same name of the current record (unknown
  // names and undefined values skipped, null making the field null); the first write error stops it
  // and is answered. The record is not saved.
  kelp::VError JSONObjectToCurrentRecord(const kelp::VJSONObject* object, VDBLanguageContext* context);

  // The context of the subtable proxy held by field (a new reference), kept in this context's list
  // and following its current record; null when the subtable has no engine table.
  VDBTableContext* CreateSubTableContext(VStrataTableProxy* subtable, int16_t field) override;

 protected:
  ~VDBTableContext_strata_Table() override;

  // Also tells the subtable contexts, in the order they were made.
  void DidChangeCurrentRecord() override;
  void _InstallStandardQueryResult(CStrataQueryResult* result) override;
  bool _SaveManyToOneLinkedRecords(VisitedContexts& visited);
  // A context made for one of this table's subtable fields (retained); it follows the current record.
  void AddSubTableContext(VDBTableContext_strata* context);

 private:
  // Loads record (already loaded by the caller, or null) or recordID at position as flags ask.
  bool _GotoRecord(CStrataRecord* record, int64_t recordID, int64_t position, uint32_t flags);
  void _GotoFirstSelectedRecord(CStrataRecord* firstRecord, uint32_t flags);
  bool _SaveRecord(CStrataRecord* record);
  // Notes a change of the engine selection made elsewhere.
  void CheckSelectionStamp();
  // The current selection's own helpers (strata_table_context_selection.cpp).
  void DropSelection();
  // The selection becomes recordID alone (in place when there is one); whether a selection exists.
  bool _BuildSingleRecordSelection(int64_t recordID);
  // Replaces the process set "LockedSet" of this table with set (null: an empty one).
  void _SetLockedSet(VDBLanguageContext* context, CStrataSet* set);

  // The field lookups of one JSON import, kept from one element to the next (strata_table_context_json.cpp).
  struct JSONFieldCache;
  kelp::VError _JSONObjectToCurrentRecord(const kelp::VJSONObject* object, int32_t mode, JSONFieldCache& cache);

  // Searches (strata_table_context_query.cpp). Runs query with the settings' options: the result (a
  // new reference, or null) in outResult; false when the engine failed or no options could be made.
  bool _Query(CStrataQuery* query, const VQuerySettings& settings, CStrataQueryResult** outResult);
  // The result combined with the current selection as the selection mode says (one reference for
  // the caller; the result itself when there is nothing to combine).
  CStrataQueryResult* _TransformStrataResult(const VQuerySettings& settings, CStrataQueryResult* result);
  // Installs a result (null: nothing found) as the settings say; 0, or the installation's error.
  int16_t _InstallQueryResult(VDBLanguageContext* context, const VQuerySettings& settings, CStrataQueryResult* result);
  // The result of a query without criterion: every record the options search.
  CStrataQueryResult* _SelectEveryRecord(CStrataQueryOptions* options, kelp::VError* outError);
  // The search of a formula that the engine cannot take, record by record; false on failure.
  bool _QueryByFormulaPerRecord(VDBLanguageContext* context, calcrec** formula, int32_t count, ChampVar** parameters,
                                const VQuerySettings& settings, CStrataQueryResult** outResult);

  CStrataSelection* fSelection;   // one reference, or null (an empty selection)
  CStrataRecord* fSpareRecord;    // one reference, or null: the next new record
  std::vector<kelp::VRefPtr<VDBTableContext_strata>> fSubTableContexts;  // in creation order
  int16_t fTableNumber;
  bool fReadOnly;
  uint32_t fLastEngineSelectionStamp;
  uint32_t fSelectionStamp;
};
