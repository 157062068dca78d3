// CStrataSelection and CStrataSet: the records a process works on, as an ordered list of record
// numbers and as a set of them, each of one table; and the program's collections the engine fills
// from a selection and writes back (StrataCollectionManager).
//
// Positions. A selection counts its records two ways, as the callers do:
// - from 1: GetSelectedRecordID and LoadSelectedRecord (position 0, or past the end, answers
//   kStrataRecord_None / null);
// - from 0: GetRecordPos (the answer), RemoveRecordAt, GenerateSetFromRange and DataToArrays.
// Record number 0 is an ordinary record: bit n of a set is record n.
//
// Both live in memory, never in the data file: they hold record numbers, not records, so a record
// deleted after it was put in one is still named there; loading it answers VE_DB_RECORD_DELETED.
// Reads see saved records whether the cache has reached the file or not.
//
// Threads: an object is used by one process at a time (the base context's rule).
#pragma once

#include <vector>

#include "engine/strata_types.h"
#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VStream;
class VValueSingle;
class VProgressIndicator;
}  // namespace kelp

class CStrataSet;
class CStrataSelection;
class StrataLanguageExpression;
struct StrataSQLExportOptions;

// The keys of a sort, in order: fields of the selection's table, attribute paths in its object
// fields, and language expressions. Texts compare by the base's collation (case ignored, accents
// after their letter); nulls come first in an ascending key; records whose keys are all equal keep
// their order (the sort is stable).
class CStrataSortingCriteria : public kelp::IRefCountable {
 public:
  // A key on field (of the criteria's table), or on the attribute path ("a.b[0]") in an object
  // field when path is given and not empty. False for a field of another table, or one that cannot
  // be sorted on (pictures, BLOBs, subtables; a path in a field that is no object).
  virtual bool AddCriteria(CStrataField* field, const kelp::VString* path, bool ascending) = 0;
  // A key computed by expression for each record (retained); path is ignored.
  virtual bool AddExpression(StrataLanguageExpression* expression, const kelp::VString* path, bool ascending) = 0;
  virtual bool AddCriteriaByNumber(kelp::sLONG fieldNumber, bool ascending) = 0;
  virtual kelp::sLONG CountCriteria() const = 0;

 protected:
  ~CStrataSortingCriteria() override = default;
};

// Selection kinds of CStrataTable::NewSelection: a storage hint only; both behave alike.
constexpr kelp::sLONG kStrataSelection_Array = 3;
constexpr kelp::sLONG kStrataSelection_Bits = 4;

// A table of values the program owns (its arrays, a list of numbers, the record chooser's rows):
// columns numbered from 1, rows from 1. Not reference counted: the caller of the engine keeps it
// alive for the call.
class StrataCollectionManager {
 public:
  // Makes the collection count n rows (their values unspecified until set).
  virtual kelp::VError SetCollectionSize(kelp::sLONG8 n, bool unused = true) = 0;
  virtual kelp::sLONG8 GetCollectionSize() const = 0;
  virtual kelp::sLONG GetNumberOfColumns() const = 0;
  // The field a column holds (borrowed), or null for a column of record numbers.
  virtual CStrataField* GetColumnRef(kelp::sLONG column) const = 0;
  // The attribute path of an object field's column ("" for the whole value).
  virtual void GetColumnAttributeRef(kelp::sLONG /*column*/, kelp::VString& outPath) const { outPath.Clear(); }
  virtual kelp::VError SetNthElement(kelp::sLONG8 row, kelp::sLONG column, const kelp::VValueSingle& value) = 0;
  // SetNthElement of text as a string value, where the collection can take the text's buffer: true
  // when done (text is then empty). False, with nothing changed, leaves it to SetNthElement.
  virtual bool TakeNthText(kelp::sLONG8 /*row*/, kelp::sLONG /*column*/, kelp::VString& /*text*/) { return false; }
  // The value of a cell: borrowed, or owned by the caller when outOwned (then deleted with delete).
  virtual kelp::VError GetNthElement(kelp::sLONG8 row, kelp::sLONG column, const kelp::VValueSingle*& outValue,
                                     bool& outOwned) const = 0;
  // Appends a value to a column (distinct values).
  virtual kelp::VError AddOneElement(kelp::sLONG column, const kelp::VValueSingle& value) = 0;

 protected:
  virtual ~StrataCollectionManager() = default;
};

// Column formula actions (statistics of a column over a selection).
enum EStrataColumnAction : kelp::sLONG {
  kStrataColumn_SumOfSquares = 0,
  kStrataColumn_Sum = 1,
  kStrataColumn_Average = 2,
  kStrataColumn_Minimum = 3,
  kStrataColumn_Maximum = 4,
  kStrataColumn_Count = 5,
};

// Statistics of columns over a selection, computed together: one result per action, in the order
// they were added. Null values are left out (Count counts the values that are not null). Sums are
// reals (0 over no value); the average, minimum and maximum of no value are no value; minimum and
// maximum compare texts by the base's collation and come in the field's own kind (a path's in the
// kind of the JSON value).
class CStrataColumnFormula : public kelp::IRefCountable {
 public:
  // VE_INVALID_PARAMETER for an unknown action, VE_DB_NO_SUCH_FIELD for a field of another table
  // or one without values to compute on (pictures, BLOBs, subtables), VE_DB_BAD_FIELD_TYPE for a
  // path in a field that is no object.
  virtual kelp::VError AddAction(kelp::sLONG action, CStrataField* field, const kelp::VString* path = nullptr) = 0;
  virtual kelp::sLONG CountActions() const = 0;
  // Computes every action over the selection (of the formula's table; saved records whether or not
  // flushed). current, the process's current record, is accepted as the program passes it.
  virtual kelp::VError Execute(CStrataSelection* selection, CStrataBaseContext* ctx,
                               kelp::VProgressIndicator* progress = nullptr, CStrataRecord* current = nullptr) = 0;
  // Result n (from 0) of the last Execute: a new value the caller deletes, or null for no value.
  virtual kelp::VValueSingle* GetResult(kelp::sLONG n = 0) const = 0;
  // The same as a 64-bit integer (0 for no value).
  virtual kelp::sLONG8 GetResultAsLong(kelp::sLONG n = 0) const = 0;

 protected:
  ~CStrataColumnFormula() override = default;
};

class CStrataSelection : public kelp::IRefCountable {
 public:
  // The selection's table (a new reference).
  virtual CStrataTable* RetainTable() const = 0;
  virtual kelp::sLONG GetKind() const = 0;
  virtual kelp::sLONG8 CountRecordsInSelection(CStrataBaseContext* ctx = nullptr) const = 0;
  virtual bool IsEmpty() const = 0;
  // The record at position (from 1), or kStrataRecord_None for 0 and out of range.
  virtual kelp::sLONG8 GetSelectedRecordID(kelp::sLONG8 position, CStrataBaseContext* ctx = nullptr) const = 0;
  // The position (from 0) of the first occurrence of record id, or -1.
  virtual kelp::sLONG8 GetRecordPos(kelp::sLONG8 id, CStrataBaseContext* ctx = nullptr) const = 0;
  // The record at position (from 1), loaded as CStrataTable::LoadRecord does; null with
  // VE_DB_RECORD_OUT_OF_RANGE for 0 and out of range.
  virtual CStrataRecord* LoadSelectedRecord(kelp::sLONG8 position, kelp::sLONG lockMode, CStrataBaseContext* ctx,
                                            bool unused1 = true, kelp::sLONG unused2 = 0) = 0;
  // Rises with every change of the selection in place.
  virtual kelp::uLONG GetModificationStamp() const = 0;

  // --- changes in place. Record numbers are checked against the table: VE_DB_RECORD_OUT_OF_RANGE
  // for one it has not given, VE_DB_RECORD_DELETED for a deleted one; nothing changes on error.
  // Appends record id; unless evenWhenPresent, a record already there is not added again.
  virtual kelp::VError AddRecord(kelp::sLONG8 id, bool evenWhenPresent, CStrataBaseContext* ctx) = 0;
  virtual kelp::VError ReplaceWithOneRecord(kelp::sLONG8 id, CStrataBaseContext* ctx = nullptr) = 0;
  // Keeps the first n records (all when n is beyond the count; none for n <= 0).
  virtual void ReduceSelection(kelp::sLONG8 n, CStrataBaseContext* ctx = nullptr) = 0;
  // Removes the record at index (from 0): VE_INVALID_PARAMETER out of range.
  virtual kelp::VError RemoveRecordAt(CStrataBaseContext* ctx, kelp::sLONG8 index) = 0;
  // Removes every record the set holds: VE_INVALID_PARAMETER for a set of another table.
  virtual kelp::VError RemoveRecordsInSet(CStrataBaseContext* ctx, const CStrataSet* set) = 0;

  // --- copies and conversions (new references; null with the error in outErr and on the stack)
  virtual CStrataSelection* Clone(kelp::VError* outErr = nullptr) const = 0;
  virtual CStrataSet* GenerateSet(kelp::VError* outErr = nullptr) const = 0;
  // The records between the positions first and last (from 0, inclusive); VE_INVALID_PARAMETER
  // for first < 0, last < first or last past the end.
  virtual CStrataSet* GenerateSetFromRange(kelp::sLONG8 first, kelp::sLONG8 last, CStrataBaseContext* ctx,
                                           kelp::VError* outErr = nullptr) const = 0;
  // Record numbers to and from arrays of 32-bit numbers: outArray gets at most max numbers (all
  // when max < 0). FillFromArray replaces the selection; VE_DB_RECORD_OUT_OF_RANGE for a number
  // the table has not given (nothing changes).
  virtual void FillArray(CStrataBaseContext* ctx, std::vector<kelp::sLONG>& outArray, kelp::sLONG8 max = -1) const = 0;
  virtual kelp::VError FillFromArray(CStrataBaseContext* ctx, const kelp::sLONG* numbers, kelp::sLONG8 count) = 0;
  // From an array of bits (bit n = record n, the low bit of each byte first), in record order.
  virtual kelp::VError FillFromArrayOfBits(const kelp::uBYTE* bits, kelp::sLONG8 bitCount) = 0;

  // --- records
  // Deletes every record of the selection. Records another context holds (or whose deletion its
  // trigger refuses) are left, and put in outLocked when given (a set of this table); records
  // already deleted are passed over. Stops at any other error, which it answers.
  virtual kelp::VError DeleteRecords(CStrataBaseContext* ctx, CStrataSet* outLocked,
                                     kelp::VProgressIndicator* progress = nullptr) = 0;
  // Fills the collection from the records at positions from..to (from 0, inclusive; to < 0 or past
  // the end: to the end): its size first, then each row's cells (a column of no field gets the
  // record number).
  virtual kelp::VError DataToArrays(StrataCollectionManager& collection, CStrataBaseContext* ctx, kelp::sLONG8 from,
                                    kelp::sLONG8 to, kelp::VProgressIndicator* progress = nullptr) const = 0;
  // Writes row n of the collection into the record at position n of the selection (records made
  // and appended for rows past its end). Records another context holds are left and put in
  // outLocked (a new set of the table, when given). Columns of no field are not written.
  virtual kelp::VError ArraysToData(StrataCollectionManager& collection, CStrataBaseContext* ctx, bool unused1,
                                    bool unused2, CStrataSet** outLocked,
                                    kelp::VProgressIndicator* progress = nullptr) = 0;

  // The distinct values, not null, of the column collection's column (from 1) is bound to (a field
  // of this table, or the attribute path in an object field that path, or else the column's own
  // path, names), in order under the base's collation (texts equal but for case are one value):
  // the collection is sized, then its rows filled. counts, when given, gets each value's number
  // of records in its first column.
  virtual kelp::VError GetDistinctValues(kelp::sLONG column, StrataCollectionManager& collection,
                                         CStrataBaseContext* ctx, kelp::VProgressIndicator* progress = nullptr,
                                         kelp::sLONG unused1 = 0, kelp::sLONG unused2 = 0,
                                         const kelp::VString* path = nullptr,
                                         StrataCollectionManager* counts = nullptr) const = 0;
  // The distinct attribute paths ("a", "a.b", "list[]") of the object field the column is bound
  // to, over the selection's records, in order.
  virtual kelp::VError GetDistinctAttributePaths(kelp::sLONG column, StrataCollectionManager& collection,
                                                 CStrataBaseContext* ctx,
                                                 kelp::VProgressIndicator* progress = nullptr) const = 0;

  // --- sorting, in place (the stamp rises). False with the error when a key cannot be read or an
  // expression fails; the selection is then unchanged. Records deleted meanwhile stay, with null
  // keys. SortSelectionWithExpressions is the same call for criteria that hold expressions.
  virtual bool SortSelection(CStrataSortingCriteria* criteria, kelp::VProgressIndicator* progress,
                             CStrataBaseContext* ctx) = 0;
  virtual bool SortSelectionWithExpressions(CStrataSortingCriteria* criteria, kelp::VProgressIndicator* progress,
                                            CStrataBaseContext* ctx) = 0;
  virtual bool SortByFieldNumber(kelp::sLONG field, bool ascending, kelp::VProgressIndicator* progress,
                                 CStrataBaseContext* ctx) = 0;

  // --- stream form (read back by CStrataBase::BuildSelectionFromServer)
  virtual kelp::VError ToServer(kelp::VStream& stream, CStrataBaseContext* ctx = nullptr) const = 0;

  // --- SQL export of the selection's records, in its order (strata_sql_export.h); null options
  // take the defaults. progress is accepted.
  virtual kelp::VError ExportToSQL(CStrataBaseContext* ctx, const kelp::VFolder* folder,
                                   kelp::VProgressIndicator* progress,
                                   const StrataSQLExportOptions* options) const = 0;

 protected:
  ~CStrataSelection() override = default;
};

class CStrataSet : public kelp::IRefCountable {
 public:
  virtual CStrataTable* RetainTable() const = 0;
  virtual bool IsOn(kelp::sLONG8 id) const = 0;
  // Marks or clears record id (negative: VE_DB_RECORD_OUT_OF_RANGE); marking past the capacity
  // raises it.
  virtual kelp::VError SetOrClear(kelp::sLONG8 id, bool on) = 0;
  // Clears every bit (on false) or marks every bit up to the capacity (on true).
  virtual void ClearOrSetAll(bool on) = 0;
  virtual kelp::sLONG8 CountMarkedRecords() const = 0;
  // The first marked record >= from, or -1.
  virtual kelp::sLONG8 FindNextMarked(kelp::sLONG8 from) const = 0;
  // In place; VE_INVALID_PARAMETER for a set of another table. And and Or keep the larger capacity.
  virtual kelp::VError And(const CStrataSet& other) = 0;
  virtual kelp::VError Or(const CStrataSet& other) = 0;
  virtual kelp::VError Minus(const CStrataSet& other) = 0;
  // Flips every bit below the capacity.
  virtual void Invert() = 0;
  // The capacity: one past the highest record number the set may hold. Lowering it clears the bits
  // beyond.
  virtual kelp::sLONG8 GetMaxRecords() const = 0;
  virtual void SetMaxRecords(kelp::sLONG8 n) = 0;
  virtual CStrataSet* Clone(kelp::VError* outErr = nullptr) const = 0;
  virtual kelp::VError CopyFrom(const CStrataSet& other) = 0;
  // Frees the room of the empty words past the last marked record.
  virtual void Compact() = 0;
  // The marked records in record order (a new selection of the table).
  virtual CStrataSelection* ConvertToSelection(kelp::VError* outErr, CStrataBaseContext* ctx = nullptr) const = 0;
  // Record numbers to and from arrays of 32-bit numbers (at most max; all when max < 0), and of
  // bits (bit n = record n, the low bit of each byte first; bitCount bits, bitCount / 8 rounded up
  // bytes). FillFrom replaces the set; a negative number or one the table has not given answers
  // VE_DB_RECORD_OUT_OF_RANGE and changes nothing.
  virtual void FillArrayOfLongs(std::vector<kelp::sLONG>& outArray, kelp::sLONG8 max = -1) const = 0;
  virtual void FillArrayOfBits(std::vector<kelp::uBYTE>& outBits, kelp::sLONG8 bitCount) const = 0;
  virtual kelp::VError FillFromArrayOfLongs(const kelp::sLONG* numbers, kelp::sLONG8 count) = 0;
  virtual kelp::VError FillFromArrayOfBits(const kelp::uBYTE* bits, kelp::sLONG8 bitCount) = 0;
  // The set's own stream form (set files, and CStrataBase::BuildSetFromServer): a marker, the
  // capacity and the words of bits. Reading a truncated or inconsistent form answers an error and
  // leaves the set unchanged.
  virtual kelp::VError WriteToStream(kelp::VStream& stream) const = 0;
  virtual kelp::VError ReadFromStream(kelp::VStream& stream) = 0;
  // The form for a peer (read by CStrataBase::BuildSetFromServer): the same as WriteToStream.
  virtual kelp::VError ToServer(kelp::VStream& stream, CStrataBaseContext* ctx = nullptr, bool unused = false) const = 0;

 protected:
  ~CStrataSet() override = default;
};
