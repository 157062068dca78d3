// VDBTableContext: the state one language process keeps for one table: the current selection and
// record, the position of that record in the selection and the table's read-only state.
//
// The base class implements once for every implementation the navigation over the current selection,
// the deletion of the current record, the statistics of an empty selection, the user set, the default
// input and output forms and the default null record; every other operation answers neutrally (false,
// 0, none). The engine-backed contexts
// perform them through the engine; VDBTableContext_void stands for a table the engine cannot serve
// and behaves as an empty table whose changes succeed without effect.
//
// Positions are 0-based indexes in the current selection, -1 meaning no current position; record
// numbers are the engine's, -1 meaning no record.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "core/value/array_statistics.h"
#include "core/value/champvar.h"
#include "language/runtime/query_lines.h"
#include "language/runtime/sort_lines.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "structure/current_form.h"

namespace kelp {
class VJSONObject;
class VStream;
class VValueSingle;
}  // namespace kelp

class CStrataBaseContext;
class CStrataRemoteRecordCache;
class CStrataSelection;
class CStrataSet;
class CStrataTable;
class VDataSource_array;
class VDBBaseContext;
class VDBLanguageContext;
class VDBRecord;
class VFormContext;
class VNamedSet;
class VQ7Database;
class VStrataTableProxy;
class calcblock;
struct FieldAndSourceArray;
struct calcrec;

// The automatic state of one direction of a relation for the running process; 0 leaves that
// direction as it is. The engine-backed contexts convert the other values to the engine's state.
using ELinkAutoLoadState = int32_t;

// How a table context makes and lets go of the user set of its table. The named sets stand on the
// data floor, above this one: it installs the maker (InstallUserSetMaker, data/user_set.h), which the
// program does at start-up with the language's services. Until then a table context has no user set.
struct VUserSetMaker {
  VNamedSet* (*make)(int16_t table) = nullptr;  // a new empty user set (one reference)
  void (*release)(VNamedSet* set) = nullptr;
};
void SetUserSetMaker(const VUserSetMaker& maker);

class VDBTableContext : public kelp::VObject, public kelp::IRefCountable {
 public:
  // A context of base (borrowed) for table (borrowed: a proxy lives as long as its structure), whose
  // current record is its default null record, whose forms are the default input and output forms of
  // the table's form list (the project's for a null table) and which owns the table's user set (none
  // for a subtable).
  VDBTableContext(VDBBaseContext* base, VStrataTableProxy* table);

  VStrataTableProxy* GetTable() const { return fTable; }
  // The proxy's table number; for a subtable, its root table's.
  int16_t GetTableNumber() const { return fTableNumber; }

  // --- the process and the table
  virtual VDBBaseContext* GetBaseContext() const { return nullptr; }
  // A new context for the subtable held by field of this table.
  virtual VDBTableContext* CreateSubTableContext(VStrataTableProxy* /*subtable*/, int16_t /*field*/) {
    return nullptr;
  }
  virtual int32_t CountRecords() { return 0; }
  virtual int32_t CountSelectedRecords() { return 0; }
  virtual uint32_t GetSelectionStamp() { return 0; }
  virtual void AllRecords(uint32_t /*loadOptions*/) {}
  // Keeps the first count records; 0 empties the selection.
  virtual void ReduceCurrentSelection(int32_t /*count*/) {}
  virtual int32_t GetSequenceNumber() { return 0; }
  // The position of the current record; -1 none.
  virtual int32_t GetCurrentSelectedRecordNumber() { return 0; }
  // The number of the current record; -1 with the null record.
  virtual int32_t GetCurrentLoadedRecordNumber();
  virtual uint32_t GetCurrentRecordStamp() { return 0; }
  virtual uint32_t GetCurrentRecordFieldStamp(int16_t /*field*/) { return 0; }
  virtual bool IsCurrentRecordModified(bool /*withRelated*/) { return false; }
  virtual void SetCurrentRecordModified(bool /*modified*/) {}
  virtual bool IsCurrentRecordReadOnly() { return false; }

  // --- loading and saving (see the load options of the engine-backed contexts)
  virtual bool GotoSelectedRecord(int32_t /*position*/, uint32_t /*loadOptions*/) { return false; }
  virtual bool GotoRecord(int32_t /*recordNumber*/, uint32_t /*loadOptions*/) { return false; }
  virtual bool SaveCurrentRecord(uint32_t /*options*/) { return false; }
  virtual bool CreateRecord(uint32_t /*options*/) { return false; }
  // The position is past the last record (or the selection is empty).
  virtual bool EndSelection();
  virtual bool NextRecordAfterEndSelection() { return false; }
  virtual bool UnloadCurrentRecord(bool /*keepPosition*/) { return false; }
  virtual bool DeleteSelectedRecord(int32_t /*position*/, uint32_t /*options*/) { return false; }
  // Deletes the loaded record; with options 2, one loaded outside the selection also empties the
  // selection.
  virtual bool DeleteCurrentRecord(uint32_t options);
  virtual bool DeleteSelectedRecords(VDBLanguageContext* /*context*/) { return false; }
  virtual bool Truncate() { return false; }
  virtual bool DeleteRecord(int32_t /*recordNumber*/) { return false; }
  // Deletes the records marked in set, which is left empty; the number of records left because
  // another process holds them in outLockedCount (may be null).
  virtual bool DeleteRecordsInSet(VDBLanguageContext* /*context*/, VNamedSet* /*set*/, int32_t* /*outLockedCount*/) {
    return false;
  }
  virtual bool AddNewRecordToSelection() { return false; }
  virtual bool AddRecordToSelection(int32_t /*recordNumber*/) { return false; }
  virtual bool OneRecordSelect() { return false; }
  virtual bool IsSubTable() { return false; }
  virtual bool IsReadOnly() { return true; }
  virtual void SetReadOnly(bool /*readOnly*/) {}
  // The position of a record number in the selection (-1 absent), and back.
  virtual int32_t GetSelectedRecordNumber(int32_t /*recordNumber*/) { return 0; }
  virtual int32_t GetRecordNumber(int32_t /*position*/) { return 0; }
  virtual bool ReserveCurrentRecordNumber();
  virtual bool IsRecordLoadable(int32_t /*recordNumber*/) { return false; }

  // --- record stacks
  virtual void PopAllRecords() {}
  virtual bool PushRecord() { return false; }
  virtual bool PullRecord() { return false; }
  virtual bool PushCurrentRecordInternally() { return false; }
  virtual bool PullCurrentRecordInternally() { return false; }
  virtual bool SwapCurrentRecordInternally() { return false; }
  virtual bool PopCurrentRecordInternally() { return false; }
  virtual bool DetachCurrentRecord() { return false; }

  // --- the engine (borrowed; none in the base class)
  virtual CStrataTable* GetStrataTable() { return nullptr; }
  virtual CStrataBaseContext* GetStrataBaseContext() { return nullptr; }
  virtual CStrataSelection* GetStrataSelection() { return nullptr; }
  virtual void SetStrataSelection(CStrataSelection* /*selection*/) {}
  // Hands the selection and its reference to the caller; the context is left without one.
  virtual CStrataSelection* GetAndForgetStrataSelection() { return nullptr; }
  // Installs a selection (and with withRecord the current record) read from a server's reply.
  virtual kelp::VError SetStrataSelectionFromStream(kelp::VStream* stream, bool withRecord, int32_t position);
  // Installs a selection a query found elsewhere where settings send it, with set as the locked
  // records; 0, or the error of the installation (the base answers -1: not installed).
  virtual int16_t InstallQueryResult(VDBLanguageContext* /*context*/, const VQuerySettings& /*settings*/,
                                     CStrataSelection* /*selection*/, CStrataSet* /*lockedSet*/) {
    return -1;
  }
  // Installs records that the server sent in advance.
  virtual kelp::VError LoadAndInstallCachedRecords(CStrataRemoteRecordCache* cache, int32_t count);

  // --- relations
  virtual bool WithAutoManyToOneLink(int16_t /*field*/) { return false; }
  virtual bool WithAutoOneToManyLink(int16_t /*field*/) { return false; }
  virtual int32_t GetAutoAller(int16_t /*field*/) { return 0; }
  virtual int32_t GetAutoRetour(int16_t /*field*/) { return 0; }
  // Both automatic states of the relation of field, or of every relation of the table, for the process.
  virtual bool SetLinkAutoLoad(int16_t /*field*/, ELinkAutoLoadState /*manyToOne*/, ELinkAutoLoadState /*oneToMany*/) {
    return false;
  }
  virtual void SetLinkAutoLoadAllFields(ELinkAutoLoadState /*manyToOne*/, ELinkAutoLoadState /*oneToMany*/) {}
  // The field is the target of an automatic one-to-many relation.
  virtual bool IsAutoOneToManyLinkTarget(int16_t /*field*/) { return false; }
  // Many-to-one first: load flag 2 goes in the first argument, load flag 1 in the second.
  virtual void ActivateAutomaticLinks(bool /*manyToOne*/, bool /*oneToMany*/, bool /*force*/) {}
  virtual void ActivateOneToManyLinks() {}
  virtual void ActivateOneToManyLinks(int16_t /*field*/, bool /*force*/) {}
  virtual void ActivateManyToOneLink(int16_t /*field*/, bool /*force*/) {}
  // The context of the table a field relates to (many-to-one) and the related field in outField.
  virtual VDBTableContext* GetLinkDestination(int16_t field, int16_t* outField);
  // Lets the user choose the related one record of field through otherField; whether one was chosen.
  virtual bool ChooseManyToOneRecord(bool /*flag1*/, int16_t /*field*/, bool /*flag2*/, int16_t /*otherField*/,
                                     bool /*flag3*/, VFormContext* /*form*/) {
    return false;
  }
  virtual void ExcludeFromAutoLinkActivation() {}
  virtual void IncludeInAutoLinkActivation() {}
  virtual bool IsExcludedFromAutoLinkActivation() { return true; }
  virtual bool GetAutomaticManyToOneContexts(std::set<VDBTableContext*>& out);
  virtual bool GetAutomaticOneToManyContexts(std::set<VDBTableContext*>& out);

  // --- queries, sorts and formulas over the selection; each answers whether it ran
  virtual bool Query(VDBLanguageContext* /*context*/, const VQueryLines& /*lines*/, const VQuerySettings& /*settings*/) {
    return false;
  }
  virtual bool QueryByFormula(VDBLanguageContext* /*context*/, calcrec** /*formula*/, int32_t /*count*/,
                              ChampVar** /*parameters*/, const VQuerySettings& /*settings*/) {
    return false;
  }
  // The records whose field holds one of the values of an array.
  virtual bool QueryWithArray(VDBLanguageContext* /*context*/, int16_t /*field*/, const VDataSource_array& /*values*/,
                              const VQuerySettings& /*settings*/) {
    return false;
  }
  virtual bool QueryByString(VDBLanguageContext* /*context*/, const kelp::VString& /*query*/,
                             const VQuerySettings& /*settings*/, calcblock& /*block*/, VQ7Database* /*database*/) {
    return false;
  }
  // Finds one record whose field equals value: its number in outRecordNumber (-1 none), its value in
  // outValue when given. The base answers -1 (outRecordNumber must be given) and false.
  virtual bool QuerySingle(int16_t field, const kelp::VValueSingle& value, bool flag, kelp::VValueSingle** outValue,
                           int32_t* outRecordNumber);
  // Executes formula for every record of the selection.
  virtual bool ApplyFormula(VDBLanguageContext* /*context*/, calcrec** /*formula*/) { return false; }
  virtual bool SortCurrentSelection(const VSortLines& /*lines*/) { return false; }
  // The distinct values of field in the selection (with their counts when counts is given).
  virtual bool GetDistinctValues(VDBLanguageContext* /*context*/, int16_t /*field*/, VDataSource_array& /*values*/,
                                 VDataSource_array* /*counts*/, const kelp::VString* /*path*/) {
    return false;
  }
  virtual bool GetDistinctAttributePaths(int16_t /*field*/, VDataSource_array& /*out*/) { return false; }
  // The selection from the first or last entries of the field's index.
  virtual bool ScanIndex(VDBLanguageContext* /*context*/, int16_t /*field*/, bool /*last*/,
                         const VQuerySettings& /*settings*/) {
    return false;
  }
  // The selection of the related one records of table tableNumber's selection, or of the related
  // many records of table's selection through field.
  virtual bool RelateOneSelection(VDBLanguageContext* /*context*/, int16_t /*tableNumber*/,
                                  const VQuerySettings& /*settings*/) {
    return false;
  }
  virtual bool RelateManySelection(VDBLanguageContext* /*context*/, int16_t /*field*/, VStrataTableProxy* /*table*/,
                                   const VQuerySettings& /*settings*/) {
    return false;
  }

  // --- arrays and JSON
  // Fills the arrays with the field values of the records at positions from to to (-1: the end); the
  // base empties every array and answers true.
  virtual bool SelectionToArrays(std::vector<FieldAndSourceArray>& arrays, int32_t from, int32_t to);
  // Writes the arrays into the records of the selection.
  virtual void ArraysToSelection(VDBLanguageContext* /*context*/, std::vector<FieldAndSourceArray>& /*arrays*/,
                                 bool /*flag1*/, bool /*flag2*/) {}
  virtual bool SelectionToJSON(VDBLanguageContext* /*context*/, kelp::VJSONObject* /*options*/,
                               kelp::VString& /*out*/) {
    return false;
  }
  virtual bool JSONToSelection(VDBLanguageContext* /*context*/, const kelp::VString& /*json*/) { return false; }

  // --- statistics: the base answer is that of an empty selection
  virtual bool ComputeStatisticsOnSelection(int16_t field, EStatisticalFunction function, CStrataSelection* selection,
                                            ChampVar* result, const kelp::VString* path);

  // --- who holds the current record: 0 when nobody (the outs then untouched but for the ids, 0), 6
  // when no record is loaded
  virtual int32_t WhoLockedCurrentRecord(int32_t* outProcess, int32_t* outUserId, kelp::VString& user,
                                         kelp::VString& host, kelp::VString& processName);

  // --- cache priorities (not kept by the base class: toolbox error 2)
  virtual kelp::VError SetCacheWeight(int32_t weight);
  virtual kelp::VError SetBlobsWeight(int32_t weight);
  virtual kelp::VError SetIndexWeight(int32_t field, int32_t weight);
  virtual kelp::VError AdjusteCacheWeight(int32_t weight);
  virtual kelp::VError AdjusteBlobsWeight(int32_t weight);
  virtual kelp::VError AdjusteIndexWeight(int32_t field, int32_t weight);
  virtual int32_t GetCacheWeight() { return 0; }
  virtual int32_t GetBlobsWeight() { return 0; }
  virtual int32_t GetIndexWeight(int32_t /*field*/) { return 0; }

  // Lets go of the current record and the user set.
  virtual void ReleaseDependencies();

  // --- non-virtual operations
  // Back to the state of a fresh process: no pushed records, the null record current, no selection,
  // no user set (one is made on demand), no query or sort lines, both query modes 0. The forms stay.
  void Reinit();
  VDBRecord* GetCurrentRecord() const { return fCurrentRecord; }
  void NullifyCurrentRecord() { SetCurrentRecord(fNullRecord); }
  // Keeps one reference of record (null: the default null record), dropping the previous one.
  void SetCurrentRecord(VDBRecord* record);
  // The record that stands for no record loaded (borrowed, lives as long as the context).
  VDBRecord* GetDefaultNullRecord() const { return fNullRecord; }
  VDBRecord* RetainDefaultNullRecord() const;
  bool IsCurrentRecordNew();
  bool IsCurrentRecordLoaded() { return GetCurrentLoadedRecordNumber() != -1; }
  // The database of the owning base context is a client of a server.
  bool IsRemote() const;
  // The user set (borrowed); with create, made first when there is none and the table is not a
  // subtable.
  VNamedSet* GetUserSet(bool create);

  // The table's sort lines; the query lines that the query commands gather until a query runs; the
  // query lines of the query editor and of the query by example.
  VSortLines& GetSortLines() { return fSortLines; }
  VQueryLines& GetQueryLines() { return fQueryLines; }
  VQueryLines& GetUserModeQueryLines() { return fUserModeQueryLines; }
  // The table's current input and output forms.
  VCurrentForm& GetInputForm() { return fInputForm; }
  VCurrentForm& GetOutputForm() { return fOutputForm; }

  // Where the process runs query formulas and sorts by formula: 0 follows the database's setting,
  // 2 on the server, any other value here.
  uint8_t GetQueryByFormulaOnServerMode() const { return fQueryByFormulaOnServerMode; }
  void SetQueryByFormulaOnServerMode(uint8_t mode) { fQueryByFormulaOnServerMode = mode; }
  uint8_t GetOrderByFormulaOnServerMode() const { return fOrderByFormulaOnServerMode; }
  void SetOrderByFormulaOnServerMode(uint8_t mode) { fOrderByFormulaOnServerMode = mode; }
  bool ShouldExecuteQueryFormulaOnServer() const;
  bool ComputeStatistics(int16_t field, EStatisticalFunction function, ChampVar* result, const kelp::VString* path) {
    return ComputeStatisticsOnSelection(field, function, GetStrataSelection(), result, path);
  }

  // Navigation over the current selection; each answers what the operation it calls answers.
  bool CanNextRecord();
  bool BeforeSelection();
  bool NextRecord(uint32_t loadOptions);
  bool CanPreviousRecord();
  bool PreviousRecord(uint32_t loadOptions);
  bool CanFirstRecord();
  bool FirstRecord(uint32_t loadOptions);
  bool CanLastRecord();
  bool LastRecord(uint32_t loadOptions);

 protected:
  ~VDBTableContext() override;

 private:
  // Frees both memory handles.
  void DisposeHandles();

  VStrataTableProxy* fTable;  // borrowed
  int16_t fTableNumber;
  VNamedSet* fUserSet = nullptr;    // one reference; none for a subtable, or until made again
  char** fHandle1 = nullptr;        // owned, none until used
  char** fHandle2 = nullptr;        // owned, none until used
  kelp::VString fText;
  VSortLines fSortLines;
  VQueryLines fQueryLines;
  VQueryLines fUserModeQueryLines;
  VCurrentForm fInputForm;
  VCurrentForm fOutputForm;
  VDBRecord* fCurrentRecord;  // one reference; the null record when none is loaded
  VDBRecord* fNullRecord;     // one reference
  uint8_t fQueryByFormulaOnServerMode = 0;
  uint8_t fOrderByFormulaOnServerMode = 0;
};

// The context of a table the engine cannot serve: an empty table whose changes succeed and change
// nothing.
class VDBTableContext_void : public VDBTableContext {
 public:
  VDBTableContext_void(VDBBaseContext* base, VStrataTableProxy* table) : VDBTableContext(base, table), fBase(base) {}

  VDBBaseContext* GetBaseContext() const override { return fBase; }
  int32_t GetSequenceNumber() override { return -1; }
  int32_t GetCurrentSelectedRecordNumber() override { return -1; }
  bool GotoSelectedRecord(int32_t position, uint32_t) override { return position == -1; }
  bool GotoRecord(int32_t recordNumber, uint32_t) override { return recordNumber == -1; }
  bool SaveCurrentRecord(uint32_t) override { return true; }
  bool CreateRecord(uint32_t) override { return true; }
  bool UnloadCurrentRecord(bool) override { return true; }
  bool DeleteSelectedRecord(int32_t, uint32_t) override { return true; }
  bool DeleteSelectedRecords(VDBLanguageContext*) override { return true; }
  bool OneRecordSelect() override { return true; }
  bool IsSubTable() override;
  bool IsReadOnly() override { return false; }
  int32_t GetSelectedRecordNumber(int32_t) override { return -1; }
  int32_t GetRecordNumber(int32_t) override { return -1; }
  bool PushCurrentRecordInternally() override { return true; }
  bool PullCurrentRecordInternally() override { return true; }
  bool SwapCurrentRecordInternally() override { return true; }
  bool PopCurrentRecordInternally() override { return true; }
  bool DetachCurrentRecord() override { return true; }
  bool SetLinkAutoLoad(int16_t, ELinkAutoLoadState, ELinkAutoLoadState) override { return true; }
  VDBTableContext* GetLinkDestination(int16_t, int16_t*) override { return nullptr; }
  bool IsExcludedFromAutoLinkActivation() override { return false; }
  bool Query(VDBLanguageContext*, const VQueryLines&, const VQuerySettings&) override { return true; }
  bool QueryByFormula(VDBLanguageContext*, calcrec**, int32_t, ChampVar**, const VQuerySettings&) override {
    return true;
  }
  bool QueryWithArray(VDBLanguageContext*, int16_t, const VDataSource_array&, const VQuerySettings&) override {
    return true;
  }
  bool QueryByString(VDBLanguageContext*, const kelp::VString&, const VQuerySettings&, calcblock&,
                     VQ7Database*) override {
    return true;
  }
  bool QuerySingle(int16_t field, const kelp::VValueSingle& value, bool flag, kelp::VValueSingle** outValue,
                   int32_t* outRecordNumber) override;
  bool ApplyFormula(VDBLanguageContext*, calcrec**) override { return true; }
  bool SortCurrentSelection(const VSortLines&) override { return true; }
  bool GetDistinctValues(VDBLanguageContext*, int16_t, VDataSource_array&, VDataSource_array*,
                         const kelp::VString*) override {
    return true;
  }
  bool GetDistinctAttributePaths(int16_t, VDataSource_array&) override { return true; }
  bool ScanIndex(VDBLanguageContext*, int16_t, bool, const VQuerySettings&) override { return true; }
  bool RelateOneSelection(VDBLanguageContext*, int16_t, const VQuerySettings&) override { return true; }
  bool RelateManySelection(VDBLanguageContext*, int16_t, VStrataTableProxy*, const VQuerySettings&) override {
    return true;
  }
  bool SelectionToArrays(std::vector<FieldAndSourceArray>&, int32_t, int32_t) override { return true; }
  bool ComputeStatisticsOnSelection(int16_t field, EStatisticalFunction function, CStrataSelection* selection,
                                    ChampVar* result, const kelp::VString* path) override;
  int32_t WhoLockedCurrentRecord(int32_t* outProcess, int32_t* outUserId, kelp::VString& user, kelp::VString& host,
                                 kelp::VString& processName) override;

 protected:
  ~VDBTableContext_void() override = default;

 private:
  VDBBaseContext* fBase;  // borrowed: the base context owns this one
};
