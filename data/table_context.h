// VDBTableContext: the state one language process keeps for one table: the current selection and
// record, the position of that record in the selection and the table's read-only state.
//
// The base class implements once for every implementation the navigation over the current selection,
// the deletion of the current record, the statistics of an empty selection and the default null
// record; every other operation answers neutrally (false, 0, none). The engine-backed contexts
// perform them through the engine; VDBTableContext_void stands for a table the engine cannot serve
// and behaves as an empty table whose changes succeed without effect.
//
// Positions are 0-based indexes in the current selection, -1 meaning no current position; record
// numbers are the engine's, -1 meaning no record.
#pragma once

#include <cstdint>
#include <set>

#include "core/value/array_statistics.h"
#include "core/value/champvar.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vobject.h"

class CStrataBaseContext;
class CStrataSelection;
class CStrataTable;
class VDBBaseContext;
class VDBRecord;
class VStrataTableProxy;

class VDBTableContext : public kelp::VObject, public kelp::IRefCountable {
 public:
  // A context of base (borrowed) for table (borrowed: a proxy lives as long as its structure), whose
  // current record is its default null record.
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
  virtual bool Truncate() { return false; }
  virtual bool DeleteRecord(int32_t /*recordNumber*/) { return false; }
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

  // --- relations
  virtual bool WithAutoManyToOneLink(int16_t /*field*/) { return false; }
  virtual bool WithAutoOneToManyLink(int16_t /*field*/) { return false; }
  virtual int32_t GetAutoAller(int16_t /*field*/) { return 0; }
  virtual int32_t GetAutoRetour(int16_t /*field*/) { return 0; }
  virtual void ActivateAutomaticLinks(bool /*oneToMany*/, bool /*manyToOne*/, bool /*force*/) {}
  virtual void ActivateOneToManyLinks() {}
  virtual void ActivateOneToManyLinks(int16_t /*field*/, bool /*force*/) {}
  virtual void ActivateManyToOneLink(int16_t /*field*/, bool /*force*/) {}
  // The context of the table a field relates to (many-to-one) and the related field in outField.
  virtual VDBTableContext* GetLinkDestination(int16_t field, int16_t* outField);
  virtual void ExcludeFromAutoLinkActivation() {}
  virtual void IncludeInAutoLinkActivation() {}
  virtual bool IsExcludedFromAutoLinkActivation() { return true; }
  virtual bool GetAutomaticManyToOneContexts(std::set<VDBTableContext*>& out);
  virtual bool GetAutomaticOneToManyContexts(std::set<VDBTableContext*>& out);

  // --- statistics: the base answer is that of an empty selection
  virtual bool ComputeStatisticsOnSelection(int16_t field, EStatisticalFunction function, CStrataSelection* selection,
                                            ChampVar* result, const kelp::VString* path);

  // --- who holds the current record; 0 when nobody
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

  // Lets go of the current record (the null record takes its place while the context lives).
  virtual void ReleaseDependencies();

  // --- non-virtual operations
  // Back to the state of a fresh process: no pushed records, the null record current, no selection.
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
  VStrataTableProxy* fTable;  // borrowed
  int16_t fTableNumber;
  VDBRecord* fCurrentRecord;  // one reference; the null record when none is loaded
  VDBRecord* fNullRecord;     // one reference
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
  VDBTableContext* GetLinkDestination(int16_t, int16_t*) override { return nullptr; }
  bool IsExcludedFromAutoLinkActivation() override { return false; }
  bool ComputeStatisticsOnSelection(int16_t field, EStatisticalFunction function, CStrataSelection* selection,
                                    ChampVar* result, const kelp::VString* path) override;
  int32_t WhoLockedCurrentRecord(int32_t* outProcess, int32_t* outUserId, kelp::VString& user, kelp::VString& host,
                                 kelp::VString& processName) override;

 protected:
  ~VDBTableContext_void() override = default;

 private:
  VDBBaseContext* fBase;  // borrowed: the base context owns this one
};
