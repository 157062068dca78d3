// The maintenance objects: the raw base that verifies and compacts files it does not trust
// (CStrataRawDataBase), the view of tables, fields and indexes for the maintenance window
// (CStrataMaintenanceBase), the program's feedback interface (IStrata_DataToolsIntf) and the
// record of used sizes (BaseStatistics).
//
// Opening. CStrataManager::OpenBaseForMaintenance opens a structure file and a data file (or the
// structure alone) read-only; CStrataBase::OpenBaseForMaintenance works on an open base, whose
// cache is written first. Either never changes the files: every read goes through read-only SQLite
// connections, and a WAL left beside a file is read, not merged. A missing file answers
// kelp::VE_FILE_NOT_FOUND; a file that is not ours VE_DB_NOT_A_STRUCTURE or VE_DB_DATA_REFUSED;
// data of another structure VE_DB_DATA_REFUSED. A data file that SQLite cannot read at all opens
// all the same: the checks report its damage.
//
// Problems. Every problem found is one AddProblem bag (keys below); an answer of -1 stops the work
// with kelp::VE_USER_ABORT, as does a non-zero answer of Progress. The problem numbers
// (kStrataProblem_*) are the engine's own; 143 marks what a compaction in repair mode goes past.
// CheckData_OneTable answers VE_DB_TABLE_DAMAGED (1161, a warning) when it found damaged records.
//
// Compaction. CStrataRawDataBase::CompactInto copies the structure (tables, fields and indexes with
// their UUIDs) into an empty destination base whose data is open, then the records table by table,
// then builds the indexes there; the destination data file takes the source's data identity, its
// link to the source structure, its counters and its property bag, so that it opens in place of
// the source. CStrataBase::CompactDataTo writes a compacted copy of the open data file (SQLite's
// VACUUM INTO). Neither ever writes over an existing file nor changes the source.
#pragma once

#include <vector>

#include "engine/strata_intl.h"
#include "engine/strata_types.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VFile;
}

// SQLite's quick check of a structure or data file, opened read-only (a WAL beside it is read, not
// merged): VE_OK, kelp::VE_FILE_NOT_FOUND, or VE_DB_FILE_DAMAGED pushed with the file's path. Lets
// the program trust a copy before it takes the place of an original.
kelp::VError StrataQuickCheckFile(const kelp::VFile* file);

// Keys of a problem bag.
inline constexpr char kStrataProblemType[] = "ProblemType";          // long: kStrataProblem_*
inline constexpr char kStrataProblemError[] = "ErrorNumber";         // long: the engine's error number
inline constexpr char kStrataProblemLevel[] = "ErrorLevel";          // long: 2 error, 3 warning
inline constexpr char kStrataProblemText[] = "ErrorText";            // text
inline constexpr char kStrataProblemTypeText[] = "ProblemTypeText";  // text
// Further keys the engine adds where they apply: "TableNumber", "FieldNumber", "IndexNumber",
// "RecordNumber" (longs) and "Table", "Field", "Index" (names).

enum EStrataProblem : kelp::sLONG {
  kStrataProblem_FileDamaged = 1,       // SQLite's check of a file or table reports damage
  kStrataProblem_Catalog = 2,           // a catalog row that does not read or contradicts another
  kStrataProblem_MissingTable = 3,      // a table of the catalog without its data table
  kStrataProblem_MissingColumn = 4,     // a field of the catalog without its column
  kStrataProblem_RecordNumber = 5,      // a record number at or beyond the table's counter
  kStrataProblem_BadValue = 6,          // a stored value that does not decode as its field's type
  kStrataProblem_Duplicate = 7,         // the same value twice in a field or index defined unique
  kStrataProblem_OrphanSubRecord = 8,   // a sub-record whose master record does not exist
  kStrataProblem_MissingIndex = 9,      // an index of the catalog missing from the data file
  kStrataProblem_Identity = 10,         // the data file's identity rows are missing or damaged
  kStrataProblem_Recoverable = 143,     // a record a repair goes past: it cannot be read
};
constexpr kelp::sLONG kStrataProblemLevel_Error = 2;
constexpr kelp::sLONG kStrataProblemLevel_Warning = 3;

// The program's side of a verification, compaction or repair. Implemented by the program.
class IStrata_DataToolsIntf {
 public:
  // A problem found (a bag with the keys above): 0 goes on, -1 stops the work.
  virtual kelp::VError AddProblem(const kelp::VValueBag& problem) = 0;
  // A step begins (steps nest) / ends.
  virtual void OpenProgression(const kelp::VString& title, kelp::sLONG8 maximum) = 0;
  virtual void CloseProgression() = 0;
  // Progress inside the current step: non-zero stops the work.
  virtual kelp::VError Progress(kelp::sLONG8 current, kelp::sLONG8 maximum) = 0;
  virtual void SetProgressTitle(const kelp::VString& title) = 0;

 protected:
  virtual ~IStrata_DataToolsIntf() = default;
};

// Eight used sizes in bytes, filled by CStrataBase::CountEntries: [1] the data file's records and
// tables, [3] the structure file's, [5] the data file's indexes, [7] the structure file's indexes;
// [0], [2], [4], [6] the same files' whole sizes (pages in use, free pages included).
struct BaseStatistics {
  kelp::uLONG8 fValues[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

// What a record scan learnt of a data file (CStrataBase::CompactInto), handed back to Recover or
// SetRecoverInfo. Opaque to the program: it only keeps and passes it.
class CStrataRecoverInfo : public kelp::IRefCountable {
 protected:
  ~CStrataRecoverInfo() override = default;
};

// The maintenance window's view of a base: tables, fields and indexes by number, with the numbers
// of indexes fixed for the view's life (from 1, in the order the catalog holds them). Every query
// answers an ok flag: false for a number without table, field or index.
class CStrataMaintenanceBase : public kelp::IRefCountable {
 public:
  // Reads the catalog; the queries answer from what it read. Called again, reads it again.
  virtual kelp::VError Prepare(void* unused = nullptr) = 0;
  // {"tables": [{"tableNumber", "countRecords", "maxEntries"}]}: per table its records and its
  // record slots (the table's next record number). Null JSON with outErr on failure or a stop.
  virtual kelp::VJSONValue RetainEntryCounts(IStrata_DataToolsIntf* feedback, kelp::VError* outErr) = 0;
  virtual kelp::sLONG CountTables(bool& outOK, CStrataBaseContext* ctx = nullptr) = 0;
  virtual kelp::sLONG CountIndexes(bool& outOK, CStrataBaseContext* ctx = nullptr) = 0;
  virtual void GetTableNumbers(std::vector<kelp::sLONG>& outNumbers, bool& outOK,
                               CStrataBaseContext* ctx = nullptr) = 0;
  virtual void GetTableName(kelp::sLONG table, kelp::VString& outName, bool& outOK,
                            CStrataBaseContext* ctx = nullptr) = 0;
  virtual void GetTableFields(kelp::sLONG table, std::vector<kelp::sLONG>& outFields, bool& outOK,
                              CStrataBaseContext* ctx = nullptr) = 0;
  virtual void GetTableIndexes(kelp::sLONG table, std::vector<kelp::sLONG>& outIndexes, bool& outOK,
                               CStrataBaseContext* ctx = nullptr) = 0;
  // The field's name, type and the numbers of the indexes it belongs to.
  virtual void GetFieldInfo(kelp::sLONG table, kelp::sLONG field, kelp::VString& outName, kelp::sLONG& outType,
                            std::vector<kelp::sLONG>& outIndexes, bool& outOK, CStrataBaseContext* ctx = nullptr) = 0;
  // The index's name, kind and the numbers of its fields, in key order.
  virtual void GetIndexInfo(kelp::sLONG index, kelp::VString& outName, kelp::sLONG& outKind,
                            std::vector<kelp::sLONG>& outFields, bool& outOK, CStrataBaseContext* ctx = nullptr) = 0;

 protected:
  ~CStrataMaintenanceBase() override = default;
};

// The raw base: verification and compaction of a structure file and its data file. Every operation
// takes the feedback (may be null) last and answers an error (pushed too). A raw base is also a
// view of its base (the maintenance window opens one on files and reads it as its view); where the
// names meet, the view's queries take a base context and the raw base's a feedback, so a null
// argument there is written typed.
class CStrataRawDataBase : public CStrataMaintenanceBase {
 public:
  using CStrataMaintenanceBase::CountTables;
  using CStrataMaintenanceBase::GetFieldInfo;
  using CStrataMaintenanceBase::GetIndexInfo;
  using CStrataMaintenanceBase::GetTableIndexes;
  using CStrataMaintenanceBase::GetTableName;

  // Every check below, in order, each in a step of its own.
  virtual kelp::VError CheckAll(kelp::sLONG unused, IStrata_DataToolsIntf* feedback) = 0;
  // The catalog, read without trusting the data.
  virtual kelp::VError CountTables(std::vector<kelp::sLONG>& outTables, bool& outOK,
                                   IStrata_DataToolsIntf* feedback) = 0;
  virtual kelp::VError GetTableName(kelp::sLONG table, kelp::VString& outName, bool& outOK,
                                    IStrata_DataToolsIntf* feedback) = 0;
  virtual kelp::VError GetTableIndexes(kelp::sLONG table, std::vector<kelp::sLONG>& outIndexes, bool& outOK,
                                       IStrata_DataToolsIntf* feedback) = 0;
  virtual kelp::VError GetFieldInfo(kelp::sLONG table, kelp::sLONG field, kelp::VString& outName,
                                    kelp::sLONG& outType, std::vector<kelp::sLONG>& outIndexes, bool& outOK,
                                    IStrata_DataToolsIntf* feedback) = 0;
  virtual kelp::VError GetIndexInfo(kelp::sLONG index, kelp::VString& outName, kelp::sLONG& outKind,
                                    std::vector<kelp::sLONG>& outFields, bool& outOK,
                                    IStrata_DataToolsIntf* feedback) = 0;
  // The structure file: SQLite's check of the whole file / the catalog rows and their agreement /
  // the structure base's records and indexes.
  virtual kelp::VError CheckStruct_DataSegs(IStrata_DataToolsIntf* feedback) = 0;
  virtual kelp::VError CheckStruct_Elems(IStrata_DataToolsIntf* feedback) = 0;
  virtual kelp::VError CheckStruct_RecordsAndIndexes(IStrata_DataToolsIntf* feedback) = 0;
  // The data file: its identity, and the catalog against its tables and columns.
  virtual kelp::VError CheckData_DataSegs(IStrata_DataToolsIntf* feedback) = 0;
  // One table's records: SQLite's check of its b-tree, record numbers against its counter, values
  // that do not decode, unique fields, sub-records without master. VE_DB_TABLE_DAMAGED when some
  // record is damaged.
  virtual kelp::VError CheckData_OneTable(kelp::sLONG table, IStrata_DataToolsIntf* feedback) = 0;
  // One index (its number from GetTableIndexes): present in the data file, readable, unique keys.
  virtual kelp::VError CheckData_OneIndex(kelp::sLONG index, IStrata_DataToolsIntf* feedback) = 0;

  // Whether a compaction can run: the data file opens and its catalog reads.
  virtual bool CanCompact(IStrata_DataToolsIntf* feedback) = 0;
  // Copies into destination (an empty base whose data is open): the structure with its UUIDs; with
  // withData the records and counters; with buildIndexes the indexes, built there. strict stops at
  // the first record that cannot be read; otherwise such records are reported (problem 143) and
  // skipped. The source is never changed. The destination takes the source's structure identity:
  // close it afterwards without changing its structure.
  virtual kelp::VError CompactInto(CStrataBase* destination, IStrata_DataToolsIntf* feedback, bool strict,
                                   bool buildIndexes, bool withData, kelp::sLONG unused = 0) = 0;
  // The international settings of the structure file (or of this raw base's structure when file
  // is null).
  virtual StrataIntlSettings RetainIntlMgr(const kelp::VFile* file, kelp::VError* outErr) = 0;

 protected:
  ~CStrataRawDataBase() override = default;
};
