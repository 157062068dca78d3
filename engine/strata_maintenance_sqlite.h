// The raw base over SQLite: the catalog read row by row from a structure file it does not trust,
// read-only connections to the structure and data files, and the feedback helpers the checks,
// compactions and repairs share. Private to engine/.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/sqlite_sqlite.h"
#include "engine/strata_maintenance.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"

namespace strata_sqlite {

class ManagerImpl;
class BaseImpl;

// One field of the catalog as stored.
struct RawField {
  kelp::sLONG fNumber = 0;
  kelp::VUUID fUUID;
  kelp::VString fName;
  kelp::sLONG fType = 0;
  bool fUnique = false;
  std::string fColumn;  // "f_<UUID>"; empty for a type without column (a subtable field)
};

// One table of the catalog as stored, with its fields in number order.
struct RawTable {
  kelp::sLONG fNumber = 0;
  kelp::VUUID fUUID;
  kelp::VString fName;
  std::string fDataTable;  // "t_<UUID>"
  std::vector<RawField> fFields;
  const RawField* Field(kelp::sLONG number) const;
};

// One index of the catalog; its number is its position in RawCatalog::fIndexes, from 1.
struct RawIndex {
  kelp::VUUID fUUID;
  kelp::VString fName;
  kelp::sLONG fKind = 0;
  bool fUnique = false;
  kelp::sLONG fTable = 0;             // 0 when its fields are not found
  std::vector<kelp::sLONG> fFields;   // field numbers, in key order
  std::string fSQLName;               // "i_<UUID>", or "k_<UUID>" for a keyword index (kind -1)
};

// A catalog row that did not read, or contradicts another.
struct RawCatalogProblem {
  kelp::VString fText;
  kelp::sLONG fTable = 0;
  kelp::sLONG fField = 0;
};

// One catalog (0 the structure, 1 the structure base) of a structure file, read without trusting
// it: a row that does not read is left out and noted in fProblems, never fatal.
struct RawCatalog {
  kelp::VUUID fUUID;
  StrataIntlSettings fIntl;
  std::vector<RawTable> fTables;    // in number order
  std::vector<RawIndex> fIndexes;   // in catalog order
  // The master table of each sub-record key field (type 16), by the field's UUID.
  std::vector<std::pair<kelp::VUUID, kelp::sLONG>> fMasters;
  std::vector<RawCatalogProblem> fProblems;
  // SQLite's code when the catalog could not be read at all, else SQLITE_OK.
  int fReadCode = 0;

  const RawTable* Table(kelp::sLONG number) const;
  const RawIndex* Index(kelp::sLONG number) const;
  kelp::sLONG MasterOf(const kelp::VUUID& keyField) const;
  void Read(Connection& db, kelp::sLONG catalog);
};

// The feedback of one operation: problems and steps to the program's interface (may be null), and
// its stop, which every later call answers as kelp::VE_USER_ABORT.
class Feedback {
 public:
  explicit Feedback(IStrata_DataToolsIntf* intf) : fIntf(intf) {}
  bool Stopped() const { return fStopped; }
  // Reports a problem; VE_USER_ABORT (not pushed) when the program asked to stop.
  kelp::VError Problem(kelp::sLONG type, kelp::sLONG level, kelp::VError error, const kelp::VString& text,
                       kelp::sLONG table = 0, kelp::sLONG field = 0, kelp::sLONG8 record = -1, kelp::sLONG index = 0);
  kelp::VError Progress(kelp::sLONG8 current, kelp::sLONG8 maximum);
  void Open(const kelp::VString& title, kelp::sLONG8 maximum);
  void Close();
  // The stop as the operation's answer: pushed once.
  kelp::VError Abort();

 private:
  IStrata_DataToolsIntf* fIntf;
  bool fStopped = false;
  int fDepth = 0;
};

// A step of an operation, closed when it goes out of scope.
class FeedbackStep {
 public:
  FeedbackStep(Feedback& feedback, const char* title, kelp::sLONG8 maximum) : fFeedback(feedback) {
    fFeedback.Open(kelp::VString(title), maximum);
  }
  FeedbackStep(Feedback& feedback, const kelp::VString& title, kelp::sLONG8 maximum) : fFeedback(feedback) {
    fFeedback.Open(title, maximum);
  }
  FeedbackStep(const FeedbackStep&) = delete;
  FeedbackStep& operator=(const FeedbackStep&) = delete;
  ~FeedbackStep() { fFeedback.Close(); }

 private:
  Feedback& fFeedback;
};

// Opens a read-only connection that never changes the file: immutable when no WAL beside it holds
// content and this process does not have the file open, else an ordinary read-only connection that
// reads the WAL. Answers SQLite's code.
int OpenUntrusted(Connection& db, const std::string& systemPath);

// The raw base, which is also the maintenance window's view. On files it holds read-only
// connections of its own; on an open base it holds the base, writes its cache first and reads the
// same files through connections of its own. One caller at a time.
class RawDataBaseImpl final : public CStrataRawDataBase {
 public:
  // On files: refused when a file is missing (VE_FILE_NOT_FOUND), not ours, or the data of
  // another structure. A data file SQLite cannot read opens, for the checks to report.
  static kelp::VError Open(ManagerImpl* manager, const kelp::VFile* structureFile, const kelp::VFile* dataFile,
                           kelp::VRefPtr<RawDataBaseImpl>& outBase);
  // On an open base.
  static kelp::VError OpenOn(BaseImpl* base, kelp::VRefPtr<RawDataBaseImpl>& outBase);

  // --- the view
  kelp::VError Prepare(void* unused = nullptr) override;
  kelp::VJSONValue RetainEntryCounts(IStrata_DataToolsIntf* feedback, kelp::VError* outErr) override;
  kelp::sLONG CountTables(bool& outOK, CStrataBaseContext* ctx = nullptr) override;
  kelp::sLONG CountIndexes(bool& outOK, CStrataBaseContext* ctx = nullptr) override;
  void GetTableNumbers(std::vector<kelp::sLONG>& outNumbers, bool& outOK, CStrataBaseContext* ctx = nullptr) override;
  void GetTableName(kelp::sLONG table, kelp::VString& outName, bool& outOK, CStrataBaseContext* ctx = nullptr) override;
  void GetTableFields(kelp::sLONG table, std::vector<kelp::sLONG>& outFields, bool& outOK,
                      CStrataBaseContext* ctx = nullptr) override;
  void GetTableIndexes(kelp::sLONG table, std::vector<kelp::sLONG>& outIndexes, bool& outOK,
                       CStrataBaseContext* ctx = nullptr) override;
  void GetFieldInfo(kelp::sLONG table, kelp::sLONG field, kelp::VString& outName, kelp::sLONG& outType,
                    std::vector<kelp::sLONG>& outIndexes, bool& outOK, CStrataBaseContext* ctx = nullptr) override;
  void GetIndexInfo(kelp::sLONG index, kelp::VString& outName, kelp::sLONG& outKind, std::vector<kelp::sLONG>& outFields,
                    bool& outOK, CStrataBaseContext* ctx = nullptr) override;

  // --- the raw base
  kelp::VError CheckAll(kelp::sLONG unused, IStrata_DataToolsIntf* feedback) override;
  kelp::VError CountTables(std::vector<kelp::sLONG>& outTables, bool& outOK, IStrata_DataToolsIntf* feedback) override;
  kelp::VError GetTableName(kelp::sLONG table, kelp::VString& outName, bool& outOK,
                            IStrata_DataToolsIntf* feedback) override;
  kelp::VError GetTableIndexes(kelp::sLONG table, std::vector<kelp::sLONG>& outIndexes, bool& outOK,
                               IStrata_DataToolsIntf* feedback) override;
  kelp::VError GetFieldInfo(kelp::sLONG table, kelp::sLONG field, kelp::VString& outName, kelp::sLONG& outType,
                            std::vector<kelp::sLONG>& outIndexes, bool& outOK, IStrata_DataToolsIntf* feedback) override;
  kelp::VError GetIndexInfo(kelp::sLONG index, kelp::VString& outName, kelp::sLONG& outKind,
                            std::vector<kelp::sLONG>& outFields, bool& outOK, IStrata_DataToolsIntf* feedback) override;
  kelp::VError CheckStruct_DataSegs(IStrata_DataToolsIntf* feedback) override;
  kelp::VError CheckStruct_Elems(IStrata_DataToolsIntf* feedback) override;
  kelp::VError CheckStruct_RecordsAndIndexes(IStrata_DataToolsIntf* feedback) override;
  kelp::VError CheckData_DataSegs(IStrata_DataToolsIntf* feedback) override;
  kelp::VError CheckData_OneTable(kelp::sLONG table, IStrata_DataToolsIntf* feedback) override;
  kelp::VError CheckData_OneIndex(kelp::sLONG index, IStrata_DataToolsIntf* feedback) override;
  bool CanCompact(IStrata_DataToolsIntf* feedback) override;
  kelp::VError CompactInto(CStrataBase* destination, IStrata_DataToolsIntf* feedback, bool strict, bool buildIndexes,
                           bool withData, kelp::sLONG unused = 0) override;
  StrataIntlSettings RetainIntlMgr(const kelp::VFile* file, kelp::VError* outErr) override;

 private:
  RawDataBaseImpl() = default;
  ~RawDataBaseImpl() override = default;

  // Opens the connections and reads the catalog (under fMutex).
  kelp::VError OpenFiles(const kelp::VFilePath& structurePath, const kelp::VFilePath* dataPath);
  // SQLite's check of one b-tree table (and its indexes) in db: one problem per line it reports.
  // Answers VE_OK, or the stop.
  kelp::VError CheckBTree(Connection& db, const std::string& sqlTable, Feedback& feedback, kelp::sLONG table,
                          bool& ioDamaged);
  // The records of one table of db: b-tree, numbers, values, unique fields, sub-records.
  kelp::VError CheckTableIn(Connection& db, const RawTable& table, Feedback& feedback, bool& outDamaged);
  // The next record number of a table in db's q7_seq; -1 when none is recorded.
  kelp::sLONG8 NextRecordIn(Connection& db, const kelp::VUUID& table);
  // Whether db holds an SQLite object of that type and name.
  bool HasObject(Connection& db, const char* type, const std::string& name);
  kelp::VError CopyTable(Connection& destination, const RawTable& table, Feedback& feedback, bool strict,
                         kelp::sLONG8& outCopied);

  std::recursive_mutex fMutex;
  kelp::VRefPtr<ManagerImpl> fManager;
  kelp::VRefPtr<BaseImpl> fBase;          // the open base, when the raw base is on one
  kelp::VFilePath fStructurePath;
  kelp::VFilePath fDataPath;               // empty when there is no data file
  Connection fStructure;
  Connection fData;
  int fDataCode = 0;                       // SQLite's code opening the data file (SQLITE_OK when read)
  kelp::VUUID fDataID;                     // the data file's identity, when it read
  kelp::VUUID fDataStructureID;            // the structure the data belongs to, when it read
  RawCatalog fCatalog;                     // catalog 0
  RawCatalog fStructureCatalog;            // catalog 1: the structure base (its records live in the structure file)
};

}  // namespace strata_sqlite
