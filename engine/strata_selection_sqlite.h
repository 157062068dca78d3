// Selections and sets of the SQLite engine: record numbers in memory, in the caller's process.
// Private to engine/.
#pragma once

#include <memory>
#include <vector>

#include "engine/strata_tracking_sqlite.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_records_sqlite.h"
#include "engine/strata_selection.h"

namespace strata_sqlite {

class SetImpl final : public CStrataSet, private TrackedObject<Tracked::kSet> {
 public:
  explicit SetImpl(kelp::VRefPtr<TableImpl> table);

  CStrataTable* RetainTable() const override;
  bool IsOn(kelp::sLONG8 id) const override;
  kelp::VError SetOrClear(kelp::sLONG8 id, bool on) override;
  void ClearOrSetAll(bool on) override;
  kelp::sLONG8 CountMarkedRecords() const override;
  kelp::sLONG8 FindNextMarked(kelp::sLONG8 from) const override;
  kelp::VError And(const CStrataSet& other) override;
  kelp::VError Or(const CStrataSet& other) override;
  kelp::VError Minus(const CStrataSet& other) override;
  void Invert() override;
  kelp::sLONG8 GetMaxRecords() const override { return fMax; }
  void SetMaxRecords(kelp::sLONG8 n) override;
  CStrataSet* Clone(kelp::VError* outErr = nullptr) const override;
  kelp::VError CopyFrom(const CStrataSet& other) override;
  void Compact() override;
  CStrataSelection* ConvertToSelection(kelp::VError* outErr, CStrataBaseContext* ctx = nullptr) const override;
  void FillArrayOfLongs(std::vector<kelp::sLONG>& outArray, kelp::sLONG8 max = -1) const override;
  void FillArrayOfBits(std::vector<kelp::uBYTE>& outBits, kelp::sLONG8 bitCount) const override;
  kelp::VError FillFromArrayOfLongs(const kelp::sLONG* numbers, kelp::sLONG8 count) override;
  kelp::VError FillFromArrayOfBits(const kelp::uBYTE* bits, kelp::sLONG8 bitCount) override;
  kelp::VError WriteToStream(kelp::VStream& stream) const override;
  kelp::VError ReadFromStream(kelp::VStream& stream) override;
  kelp::VError ToServer(kelp::VStream& stream, CStrataBaseContext* = nullptr, bool = false) const override {
    return WriteToStream(stream);
  }

  TableImpl* Table() const { return fTable.Get(); }
  // Marks the records (non-negative numbers) of a range of numbers.
  void Mark(std::vector<kelp::sLONG8>::const_iterator begin, std::vector<kelp::sLONG8>::const_iterator end);
  // The words of bits: bit n of word n / 64 is record n; fewer words than the capacity holds when the
  // last ones are empty.
  const std::vector<kelp::uLONG8>& Words() const { return fWords; }

 private:
  ~SetImpl() override = default;
  // Raises the capacity to at least capacity, with the words it takes.
  void Grow(kelp::sLONG8 capacity);
  // Clears the bits past the capacity in the last word.
  void ClearTail();
  // other as a set of this set's table, or null with VE_INVALID_PARAMETER pushed.
  const SetImpl* SameTable(const CStrataSet& other) const;

  kelp::VRefPtr<TableImpl> fTable;
  std::vector<kelp::uLONG8> fWords;
  kelp::sLONG8 fMax = 0;
};

class SortingCriteriaImpl final : public CStrataSortingCriteria {
 public:
  struct Key {
    kelp::VRefPtr<FieldImpl> fField;  // null for an expression
    std::string fPath;                // "$..." for a path in an object field, else empty
    kelp::VRefPtr<StrataLanguageExpression> fExpression;
    bool fAscending = true;
  };

  explicit SortingCriteriaImpl(kelp::VRefPtr<TableImpl> table) : fTable(std::move(table)) {}
  bool AddCriteria(CStrataField* field, const kelp::VString* path, bool ascending) override;
  // The key of field and path for a sort or a statistic, or the error (pushed): a field of another
  // table or without values to compare, a path in a field that is no object.
  static kelp::VError MakeKey(const TableImpl& table, CStrataField* field, const kelp::VString* path, Key& outKey);
  bool AddExpression(StrataLanguageExpression* expression, const kelp::VString* path, bool ascending) override;
  bool AddCriteriaByNumber(kelp::sLONG fieldNumber, bool ascending) override;
  kelp::sLONG CountCriteria() const override { return kelp::sLONG(fKeys.size()); }

  TableImpl* Table() const { return fTable.Get(); }
  const std::vector<Key>& Keys() const { return fKeys; }

 private:
  ~SortingCriteriaImpl() override = default;
  kelp::VRefPtr<TableImpl> fTable;
  std::vector<Key> fKeys;
};

class ColumnFormulaImpl final : public CStrataColumnFormula {
 public:
  explicit ColumnFormulaImpl(kelp::VRefPtr<TableImpl> table) : fTable(std::move(table)) {}
  kelp::VError AddAction(kelp::sLONG action, CStrataField* field, const kelp::VString* path = nullptr) override;
  kelp::sLONG CountActions() const override { return kelp::sLONG(fActions.size()); }
  kelp::VError Execute(CStrataSelection* selection, CStrataBaseContext* ctx, kelp::VProgressIndicator* progress = nullptr,
                       CStrataRecord* current = nullptr) override;
  kelp::VValueSingle* GetResult(kelp::sLONG n = 0) const override;
  kelp::sLONG8 GetResultAsLong(kelp::sLONG n = 0) const override;

 private:
  ~ColumnFormulaImpl() override = default;
  struct Action {
    kelp::sLONG fAction = 0;
    SortingCriteriaImpl::Key fKey;  // the column: a field, or a path in one
    std::unique_ptr<kelp::VValueSingle> fResult;
  };
  kelp::VRefPtr<TableImpl> fTable;
  std::vector<Action> fActions;
};

class SelectionImpl final : public CStrataSelection, private TrackedObject<Tracked::kSelection> {
 public:
  SelectionImpl(kelp::VRefPtr<TableImpl> table, kelp::sLONG kind);

  CStrataTable* RetainTable() const override;
  kelp::sLONG GetKind() const override { return fKind; }
  kelp::sLONG8 CountRecordsInSelection(CStrataBaseContext* = nullptr) const override { return kelp::sLONG8(fIDs.size()); }
  bool IsEmpty() const override { return fIDs.empty(); }
  kelp::sLONG8 GetSelectedRecordID(kelp::sLONG8 position, CStrataBaseContext* ctx = nullptr) const override;
  kelp::sLONG8 GetRecordPos(kelp::sLONG8 id, CStrataBaseContext* ctx = nullptr) const override;
  CStrataRecord* LoadSelectedRecord(kelp::sLONG8 position, kelp::sLONG lockMode, CStrataBaseContext* ctx,
                                    bool unused1 = true, kelp::sLONG unused2 = 0) override;
  kelp::uLONG GetModificationStamp() const override { return fStamp; }
  kelp::VError AddRecord(kelp::sLONG8 id, bool evenWhenPresent, CStrataBaseContext* ctx) override;
  kelp::VError ReplaceWithOneRecord(kelp::sLONG8 id, CStrataBaseContext* ctx = nullptr) override;
  void ReduceSelection(kelp::sLONG8 n, CStrataBaseContext* ctx = nullptr) override;
  kelp::VError RemoveRecordAt(CStrataBaseContext* ctx, kelp::sLONG8 index) override;
  kelp::VError RemoveRecordsInSet(CStrataBaseContext* ctx, const CStrataSet* set) override;
  CStrataSelection* Clone(kelp::VError* outErr = nullptr) const override;
  CStrataSet* GenerateSet(kelp::VError* outErr = nullptr) const override;
  CStrataSet* GenerateSetFromRange(kelp::sLONG8 first, kelp::sLONG8 last, CStrataBaseContext* ctx,
                                   kelp::VError* outErr = nullptr) const override;
  void FillArray(CStrataBaseContext* ctx, std::vector<kelp::sLONG>& outArray, kelp::sLONG8 max = -1) const override;
  kelp::VError FillFromArray(CStrataBaseContext* ctx, const kelp::sLONG* numbers, kelp::sLONG8 count) override;
  kelp::VError FillFromArrayOfBits(const kelp::uBYTE* bits, kelp::sLONG8 bitCount) override;
  kelp::VError DeleteRecords(CStrataBaseContext* ctx, CStrataSet* outLocked,
                             kelp::VProgressIndicator* progress = nullptr) override;
  kelp::VError DataToArrays(StrataCollectionManager& collection, CStrataBaseContext* ctx, kelp::sLONG8 from,
                            kelp::sLONG8 to, kelp::VProgressIndicator* progress = nullptr) const override;
  kelp::VError ArraysToData(StrataCollectionManager& collection, CStrataBaseContext* ctx, bool unused1, bool unused2,
                            CStrataSet** outLocked, kelp::VProgressIndicator* progress = nullptr) override;
  kelp::VError GetDistinctValues(kelp::sLONG column, StrataCollectionManager& collection, CStrataBaseContext* ctx,
                                 kelp::VProgressIndicator* progress = nullptr, kelp::sLONG unused1 = 0,
                                 kelp::sLONG unused2 = 0, const kelp::VString* path = nullptr,
                                 StrataCollectionManager* counts = nullptr) const override;
  kelp::VError GetDistinctAttributePaths(kelp::sLONG column, StrataCollectionManager& collection,
                                         CStrataBaseContext* ctx,
                                         kelp::VProgressIndicator* progress = nullptr) const override;
  bool SortSelection(CStrataSortingCriteria* criteria, kelp::VProgressIndicator* progress,
                     CStrataBaseContext* ctx) override;
  bool SortSelectionWithExpressions(CStrataSortingCriteria* criteria, kelp::VProgressIndicator* progress,
                                    CStrataBaseContext* ctx) override;
  bool SortByFieldNumber(kelp::sLONG field, bool ascending, kelp::VProgressIndicator* progress,
                         CStrataBaseContext* ctx) override;
  kelp::VError ToServer(kelp::VStream& stream, CStrataBaseContext* ctx = nullptr) const override;
  kelp::VError ExportToSQL(CStrataBaseContext* ctx, const kelp::VFolder* folder, kelp::VProgressIndicator* progress,
                           const StrataSQLExportOptions* options) const override;

  // Replaces the records with those of a stream written by ToServer; nothing changes on error.
  kelp::VError FromServer(kelp::VStream& stream);
  std::vector<kelp::sLONG8>& IDs() { return fIDs; }
  const std::vector<kelp::sLONG8>& IDs() const { return fIDs; }
  TableImpl* Table() const { return fTable.Get(); }
  void Touch() { ++fStamp; }

 private:
  ~SelectionImpl() override = default;
  // VE_OK when record id exists in the table as ctx sees it, its transaction included (else its
  // error, pushed).
  kelp::VError CheckRecord(kelp::sLONG8 id, CStrataBaseContext* ctx) const;
  // The sort of the records by criteria: SQL for fields and paths only, keys computed in memory
  // when there are expressions.
  kelp::VError Sort(const SortingCriteriaImpl& criteria, CStrataBaseContext* ctx);
  kelp::VError SortInSQL(const SortingCriteriaImpl& criteria);
  kelp::VError SortInMemory(const SortingCriteriaImpl& criteria, BaseContextImpl* ctx);

  kelp::VRefPtr<TableImpl> fTable;
  const kelp::sLONG fKind;
  std::vector<kelp::sLONG8> fIDs;
  kelp::uLONG fStamp = 1;
};

}  // namespace strata_sqlite
