// VDBTableContext_strata_SubTable: the table context of one subtable field in one process. It works
// on the sub-records that the master table context's current record holds, through the engine's
// subtable value; there is no engine selection: counts, positions and loads go through that value,
// and every change it makes is saved with the master record.
//
// Positions are 1-based within the sub-selection (0: none), as in every engine table context; the
// operations take and answer 0-based indexes.
#pragma once

#include <cstdint>
#include <vector>

#include "data/strata_table_context.h"

class CStrataSubTableValue;

class VDBTableContext_strata_SubTable : public VDBTableContext_strata {
 public:
  // A context of base for the subtable proxy held by field of master's table. Master is borrowed:
  // the base context owns it, and it keeps this context in its subtable list.
  VDBTableContext_strata_SubTable(VDBBaseContext_strata* base, VStrataTableProxy* subtable,
                                  VDBTableContext_strata_Table* master, int16_t field);

  // The master's current record changed: a new sub-selection stamp, and position 1 without a loaded
  // sub-record when the new record has sub-records (else position 0).
  void MasterRecordChanged() override;

  int32_t CountRecords() override;
  int32_t CountSelectedRecords() override;
  // The master's current-record stamp in the high 16 bits, the sub-selection stamp in the low ones.
  uint32_t GetSelectionStamp() override;
  void AllRecords(uint32_t loadOptions) override;
  // Load flags 1, 2 and 16 only; the others have no effect on a sub-record.
  bool GotoSelectedRecord(int32_t index, uint32_t loadOptions) override;
  // index: among all the sub-records (0-based); the position is not changed.
  bool GotoRecord(int32_t index, uint32_t loadOptions) override;
  bool EndSelection() override;
  bool NextRecordAfterEndSelection() override;
  // Mode 2 also empties the sub-selection.
  bool DeleteSelectedRecord(int32_t index, uint32_t mode) override;
  bool DeleteCurrentRecord(uint32_t mode) override;
  bool AddNewRecordToSelection() override;
  bool IsSubTable() override { return true; }
  void ExcludeFromAutoLinkActivation() override {}
  void IncludeInAutoLinkActivation() override {}
  bool IsExcludedFromAutoLinkActivation() override { return false; }
  // Only a new search (mode 0) into the sub-selection itself, without a limit.
  bool QueryByFormula(VDBLanguageContext* context, calcrec** formula, int32_t count, ChampVar** parameters,
                      const VQuerySettings& settings) override;
  // Runs formula on every sub-record of the sub-selection; nothing is saved here.
  bool ApplyFormula(VDBLanguageContext* context, calcrec** formula) override;
  bool SortCurrentSelection(const VSortLines& lines) override;
  // selection and path are not used: the statistic is always that of the sub-selection.
  bool ComputeStatisticsOnSelection(int16_t field, EStatisticalFunction function, CStrataSelection* selection,
                                    ChampVar* result, const kelp::VString* path) override;
  // Every column must be a field of this subtable.
  bool SelectionToArrays(std::vector<FieldAndSourceArray>& arrays, int32_t from, int32_t to) override;

  int16_t GetFieldNumber() const { return fField; }
  // The subtable value of the master's current record (borrowed), or null: no master record, or a
  // field that does not hold a subtable.
  CStrataSubTableValue* _GetSubTable();

 protected:
  ~VDBTableContext_strata_SubTable() override = default;

 private:
  int32_t CountSubRecords(bool selectedOnly);

  VDBTableContext_strata_Table* fMaster;  // borrowed
  int16_t fField;                          // the subtable field in the master table
  uint16_t fSubSelectionStamp;             // +1 whenever what the sub-selection shows may have changed
};
