// The SQLite implementation of the engine's interfaces: the manager, bases, tables, fields and
// relations, with their catalog in the structure file. Private to engine/.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/strata_tracking_sqlite.h"
#include "engine/strata_base.h"
#include "engine/strata_callbacks.h"
#include "engine/strata_definition_sqlite.h"
#include "engine/strata_file_sqlite.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vfile_path.h"

namespace strata_sqlite {

class ManagerImpl;
class BaseImpl;
class BaseContextImpl;
class TableImpl;
class RecordStore;
class ContextImpl;
class IndexImpl;
struct TableLayout;

// The lock of one structure file's catalog, shared by both its bases and every object of them, so
// that an object outliving its base still has a lock to read its state under.
struct CatalogLock : public kelp::IRefCountable {
  kelp::VCriticalSection fSection;
};

// ---------------------------------------------------------------------------------------------
// Fields

class FieldImpl final : public CStrataField, private TrackedObject<Tracked::kField> {
 public:
  // canonical: the field's attributes in canonical form (name, uuid, id, type included).
  FieldImpl(TableImpl* owner, kelp::VRefPtr<CatalogLock> lock, kelp::VRefPtr<kelp::VValueBag> canonical,
            kelp::VRefPtr<kelp::VValueBag> extra, kelp::sLONG stamp);

  kelp::sWORD GetNumber() const override;
  void GetName(kelp::VString& outName) const override;
  kelp::VUUID GetUUID() const override { return fUUID; }
  kelp::sLONG GetStamp() const override;
  CStrataTable* GetOwner() const override;
  kelp::sLONG GetType() const override;
  kelp::sLONG GetTextSubKind() const override;
  kelp::sLONG GetAlphaLength() const override;
  bool IsUnique() const override { return Flag("unique"); }
  bool IsIndexable() const override;
  bool IsIndexed() const override;
  bool IsStyledText() const override { return Flag("styled_text"); }
  bool IsAutoFilledA() const override { return Flag("autosequence"); }
  bool IsAutoFilledB() const override { return Flag("autogenerate"); }
  bool IsNeverNull() const override { return Flag("never_null"); }
  kelp::VValueBag* RetainExtraProperties(CStrataBaseContext* ctx = nullptr) const override;
  kelp::VError SetExtraProperties(const kelp::VValueBag* bag, CStrataBaseContext* ctx = nullptr) override;
  kelp::VValueBag* RetainDefinition(CStrataBaseContext* ctx = nullptr) const override;
  kelp::VError SetDefinition(const kelp::VValueBag& definition, CStrataBaseContext* ctx = nullptr) override;
  CStrataRelation* RetainManyToOneRelation() const override;
  void RetainRelationsIn(std::vector<CStrataRelation*>& outRelations, bool unused = false) const override;
  void RetainRelationsOut(std::vector<CStrataRelation*>& outRelations, bool unused = false) const override;
  CStrataRelation* RetainSubTable() const override;
  CStrataIndex* RetainIndex(bool forScan = false, CStrataBaseContext* ctx = nullptr, bool unused1 = true,
                            bool unused2 = false) const override;
  kelp::VError SetIndexWeight(kelp::sLONG weight) override;
  kelp::VError AdjustIndexWeight(CStrataBaseContext* ctx, kelp::sLONG delta) override;
  kelp::sLONG GetIndexWeight(CStrataBaseContext* ctx) const override;

  // --- for the implementation (under the catalog lock)
  TableImpl* Owner() const { return fOwner.load(); }
  void Disown() { fOwner.store(nullptr); }
  const kelp::VValueBag& Canonical() const { return *fCanonical; }
  const kelp::VValueBag* Extra() const { return fExtra.Get(); }
  void Replace(kelp::VRefPtr<kelp::VValueBag> canonical, kelp::VRefPtr<kelp::VValueBag> extra, kelp::sLONG stamp);
  // "f_<UUID>": the field's column in its data table.
  std::string ColumnName() const;
  // The definition bag of the field, with its extra bag when asked.
  kelp::VRefPtr<kelp::VValueBag> BuildDefinition(bool withExtra) const;

 private:
  ~FieldImpl() override = default;
  bool Flag(const char* key) const;

  std::atomic<TableImpl*> fOwner;        // cleared when the table goes
  kelp::VRefPtr<CatalogLock> fLock;
  const kelp::VUUID fUUID;               // never changes
  kelp::VRefPtr<kelp::VValueBag> fCanonical;  // replaced whole under the lock, never changed in place
  kelp::VRefPtr<kelp::VValueBag> fExtra;      // idem; null when none
  kelp::sLONG fStamp;
  std::atomic<kelp::sLONG> fIndexWeight{0};
  // The canonical bag's type, text kind and number, set with it by ReadCanonical: queries ask them
  // per criterion, without the lock.
  std::atomic<kelp::sLONG> fType{0};
  std::atomic<kelp::sLONG> fTextSubKind{0};
  std::atomic<kelp::sWORD> fNumber{0};
  void ReadCanonical();
};

// ---------------------------------------------------------------------------------------------
// Tables

class TableImpl final : public CStrataTable, private TrackedObject<Tracked::kTable> {
 public:
  TableImpl(BaseImpl* owner, kelp::VRefPtr<CatalogLock> lock, kelp::VRefPtr<kelp::VValueBag> canonical,
            kelp::VRefPtr<kelp::VValueBag> extra, kelp::sLONG stamp);

  kelp::sWORD GetID(CStrataBaseContext* ctx = nullptr) const override;
  void GetName(kelp::VString& outName, CStrataBaseContext* ctx = nullptr) const override;
  kelp::VUUID GetUUID() const override { return fUUID; }
  kelp::sLONG GetStamp() const override;
  CStrataBase* GetOwner() const override;
  CStrataBase* RetainOwner() const override;
  kelp::sLONG CountFields(CStrataBaseContext* ctx = nullptr) const override;
  CStrataField* RetainNthField(kelp::sLONG n, CStrataBaseContext* ctx = nullptr) const override;
  void RetainAllFields(std::vector<CStrataField*>& outFields, CStrataBaseContext* ctx = nullptr) const override;
  CStrataField* FindAndRetainField(const kelp::VString& name, CStrataBaseContext* ctx = nullptr) const override;
  kelp::sLONG FindFieldNumber(const kelp::VString& name, CStrataBaseContext* ctx = nullptr) const override;
  bool GetFieldDefinition(kelp::sLONG n, kelp::VString& outName, kelp::sLONG& outType, kelp::sLONG unused1 = 0,
                          kelp::sLONG unused2 = 0, CStrataBaseContext* ctx = nullptr) const override;
  void GetFieldsStamps(std::vector<kelp::sLONG>& outStamps, kelp::sLONG unused = 0) const override;
  CStrataField* RetainPrimaryKeyField() const override;
  kelp::VValueBag* RetainExtraProperties(CStrataBaseContext* ctx = nullptr) const override;
  kelp::VError SetExtraProperties(const kelp::VValueBag* bag, CStrataBaseContext* ctx = nullptr) override;
  kelp::VError SetName(const kelp::VString& name, CStrataBaseContext* ctx = nullptr) override;
  kelp::VError SetNameForTrash(CStrataBaseContext* ctx = nullptr) override;
  bool IsHiddenInRest() const override;
  kelp::VError SetHideInRest(bool hidden) override;
  bool IsKeptOutOfJournal() const override;
  kelp::VValueBag* CreateDefinitionBag(CStrataBaseContext* ctx = nullptr) const override;
  kelp::VValueBag* RetainDefinition(CStrataBaseContext* ctx = nullptr) const override;
  kelp::sLONG GetSchemaID() const override;
  kelp::sLONG8 CountRecordsInTable(CStrataBaseContext* ctx) const override;
  CStrataRecord* LoadRecord(kelp::sLONG8 id, kelp::sLONG lockMode, CStrataBaseContext* ctx, bool unused1 = true,
                            kelp::sLONG unused2 = 0) override;
  CStrataRecord* LoadRecordReusing(kelp::sLONG8 id, kelp::sLONG lockMode, CStrataBaseContext* ctx,
                                   CStrataRecord* spare) override;
  CStrataRecord* NewRecord(CStrataBaseContext* ctx) override;
  void ReadAhead(CStrataSelection* selection, kelp::sLONG8 position, CStrataBaseContext* ctx) override;
  kelp::VError DeleteRecord(kelp::sLONG8 id, CStrataBaseContext* ctx) override;
  kelp::VError Truncate(CStrataBaseContext* ctx, kelp::VProgressIndicator* progress = nullptr) override;
  CStrataAutoSequence* RetainAutoSequence() override;
  kelp::VError WhoLockedRecord(kelp::sLONG8 id, CStrataBaseContext* ctx, kelp::sLONG& outState,
                               kelp::VValueBag** outHolder) override;
  kelp::VJSONValue RetainLocksDescription() const override;
  kelp::VJSONValue RetainLocks() const override;
  CStrataSelection* SelectAllRecords(CStrataBaseContext* ctx, kelp::VError* outErr = nullptr, kelp::sLONG unused1 = 0,
                                     kelp::sLONG unused2 = 0) override;
  CStrataSelection* SelectAllRecordsWithOptions(CStrataBaseContext* ctx, kelp::VError* outErr, bool readOnly,
                                                CStrataRecord** outFirst) override;
  CStrataSelection* NewSelection(kelp::sLONG kind) override;
  CStrataSet* NewSet() override;
  CStrataSortingCriteria* NewSortingCriteria() override;
  CStrataColumnFormula* NewColumnFormulas() override;
  CStrataQuery* NewQuery() override;
  CStrataSelection* ExecuteQuery(CStrataQuery* query, CStrataBaseContext* ctx, CStrataSelection* filter = nullptr,
                                 kelp::VProgressIndicator* progress = nullptr, kelp::sLONG lockMode = 0,
                                 kelp::sLONG limit = 0, kelp::VError* outErr = nullptr) override;
  CStrataQueryResult* ExecuteQueryForResult(CStrataQuery* query, CStrataBaseContext* ctx,
                                            CStrataQueryOptions* options, kelp::VProgressIndicator* progress = nullptr,
                                            kelp::VError* outErr = nullptr) override;
  CStrataQueryResult* ConvertQueryResult(CStrataSelection* selection, CStrataSet* set, CStrataSet* lockedSet,
                                         CStrataRecord* firstRecord) override;
  kelp::VError RetainManyToOneRelations(std::vector<CStrataRelation*>& outRelations, bool filter,
                                        CStrataBaseContext* ctx) override;
  kelp::VError RetainOneToManyRelations(std::vector<CStrataRelation*>& outRelations, bool filter,
                                        CStrataBaseContext* ctx) override;
  kelp::VError ActivateAllRelations(CStrataRecord* record, std::vector<CachedRelatedRecord>& outList,
                                    CStrataBaseContext* ctx, const std::vector<kelp::uBYTE>& states) override;
  kelp::VError ActivateManyToOneRelations(CStrataRecord* record, std::vector<CachedRelatedRecord>& outList,
                                          CStrataBaseContext* ctx, const std::vector<kelp::uBYTE>& states) override;
  kelp::VError ActivateOneToManyRelations(CStrataRecord* record, std::vector<CachedRelatedRecord>& outList,
                                          CStrataBaseContext* ctx, const std::vector<kelp::uBYTE>& states,
                                          CStrataField* field = nullptr, bool unused1 = false, kelp::sLONG automatic = 1,
                                          bool unused3 = false) override;
  void PauseIndexes(bool unused = false) override;
  void ResumeIndexes(std::vector<CStrataIndex*>& outTasks, kelp::VProgressIndicator* progress = nullptr,
                     bool wait = true) override;
  CStrataFieldCacheCollection* NewFieldCacheCollection(const kelp::VString& name) override;
  kelp::VError SetCacheWeight(kelp::sLONG weight) override;
  kelp::VError SetBlobsWeight(kelp::sLONG weight) override;
  kelp::VError AdjustCacheWeight(CStrataBaseContext* ctx, kelp::sLONG delta) override;
  kelp::VError AdjustBlobsWeight(CStrataBaseContext* ctx, kelp::sLONG delta) override;
  kelp::sLONG GetCacheWeight(CStrataBaseContext* ctx) const override;
  kelp::sLONG GetBlobsWeight(CStrataBaseContext* ctx) const override;
  // --- table upkeep (strata_table_upkeep_sqlite.cpp)
  kelp::VError GetFragmentation(kelp::sLONG8& outTotal, kelp::sLONG8& outFragmented, CStrataBaseContext* ctx) override;
  // --- replication (strata_replication_sqlite.cpp)
  bool IsReplicationEnabled() const override;
  kelp::VError WriteModificationsSinceStamp(kelp::VStream& stream, CStrataBaseContext* ctx,
                                            const std::vector<kelp::sLONG>& fields, kelp::sLONG8 stamp,
                                            kelp::sLONG8 skip = -1, kelp::sLONG8 top = -1) override;
  kelp::VError GetModificationsSinceStamp(kelp::VStream& stream, CStrataBaseContext* ctx, kelp::uBYTE& outAction,
                                          kelp::sLONG8& outStamp, kelp::sLONG8& outTime,
                                          std::vector<kelp::VValueSingle*>& outKeys,
                                          std::vector<kelp::VValueSingle*>& outValues) override;
  kelp::VError IntegrateReplication(kelp::VStream& stream, CStrataBaseContext* ctx,
                                    const std::vector<kelp::sLONG>& fields, void* unused, kelp::sLONG8& ioStamp,
                                    kelp::sLONG8* outValue, bool binary) override;
  kelp::VError GetNextReplicationStamp(kelp::sLONG8& outStamp);
  // The table's next stamp as the data file holds it (1 before any change).
  kelp::VError NextStamp(RecordStore& store, kelp::sLONG8& outStamp);

  // --- for the implementation (under the catalog lock)
  // The columns of the table as records see them now (made again after a change of definition).
  // The reference stays valid while the caller holds the catalog lock.
  const std::shared_ptr<const TableLayout>& LayoutLocked();
  BaseImpl* Owner() const { return fOwner.load(); }
  void Disown() { fOwner.store(nullptr); }
  const kelp::VValueBag& Canonical() const { return *fCanonical; }
  const kelp::VValueBag* Extra() const { return fExtra.Get(); }
  void Replace(kelp::VRefPtr<kelp::VValueBag> canonical, kelp::VRefPtr<kelp::VValueBag> extra, kelp::sLONG stamp);
  kelp::sLONG StampLocked() const { return fStamp; }
  void SetStampLocked(kelp::sLONG stamp) { fStamp = stamp; }
  // Fields by number - 1; null for a number without field.
  std::vector<kelp::VRefPtr<FieldImpl>>& Fields() { return fFields; }
  const std::vector<kelp::VRefPtr<FieldImpl>>& Fields() const { return fFields; }
  // The UUIDs of the primary key's fields.
  std::vector<kelp::VUUID>& PrimaryKey() { return fPrimaryKey; }
  const std::vector<kelp::VUUID>& PrimaryKey() const { return fPrimaryKey; }
  FieldImpl* FieldByUUID(const kelp::VUUID& id) const;
  // "t_<UUID>": the table's data table.
  std::string DataTableName() const;
  kelp::VRefPtr<kelp::VValueBag> BuildDefinition(bool withExtra) const;

 private:
  ~TableImpl() override;

  std::atomic<BaseImpl*> fOwner;       // cleared when the base goes
  kelp::VRefPtr<CatalogLock> fLock;
  const kelp::VUUID fUUID;
  kelp::VRefPtr<kelp::VValueBag> fCanonical;
  kelp::VRefPtr<kelp::VValueBag> fExtra;
  kelp::sLONG fStamp;
  std::atomic<kelp::sWORD> fID{0};  // the canonical bag's number, set with it
  std::vector<kelp::VRefPtr<FieldImpl>> fFields;
  std::vector<kelp::VUUID> fPrimaryKey;
  std::shared_ptr<const TableLayout> fLayout;  // made at the stamp it holds; null until first asked
  std::atomic<kelp::sLONG> fCacheWeight{0};
  std::atomic<kelp::sLONG> fBlobsWeight{0};
};

// ---------------------------------------------------------------------------------------------
// Relations

class RelationImpl final : public CStrataRelation, private TrackedObject<Tracked::kRelation> {
 public:
  RelationImpl(BaseImpl* owner, kelp::VRefPtr<CatalogLock> lock, kelp::VRefPtr<kelp::VValueBag> canonical,
               kelp::VRefPtr<kelp::VValueBag> extra, kelp::VRefPtr<FieldImpl> source,
               kelp::VRefPtr<FieldImpl> destination);

  kelp::VUUID GetUUID() const override { return fUUID; }
  void GetNameNto1(kelp::VString& outName) const override;
  void GetName1toN(kelp::VString& outName) const override;
  CStrataField* RetainSource() const override;
  CStrataField* RetainDestination() const override;
  bool IsAutoLoadNto1() const override;
  bool IsAutoLoad1toN() const override;
  kelp::VValueBag* RetainExtraProperties() const override;
  kelp::VError SetExtraProperties(const kelp::VValueBag* bag, CStrataBaseContext* ctx = nullptr) override;
  kelp::VError Delete(CStrataBaseContext* ctx = nullptr) override;
  kelp::VError ActivateManyToOne(CStrataRecord* record, CStrataQueryOptions* options, CStrataQueryResult** outResult,
                                 CStrataBaseContext* ctx, bool unused1 = false, kelp::sLONG unused2 = 1) override;
  kelp::VError ActivateManyToOneForChoice(CStrataRecord* record, CStrataSelection** outSelection,
                                          CStrataBaseContext* ctx, bool unused1 = false,
                                          kelp::sLONG unused2 = 0) override;

  // --- for the implementation (under the catalog lock)
  void Disown() { fOwner.store(nullptr); }
  // A link of a subtable field to its sub-records' table (the destination is the subtable field).
  bool IsSubTableLink() const;
  FieldImpl* Source() const { return fSource.Get(); }
  FieldImpl* Destination() const { return fDestination.Get(); }
  const kelp::VValueBag& Canonical() const { return *fCanonical; }
  const kelp::VValueBag* Extra() const { return fExtra.Get(); }
  void SetExtraLocked(kelp::VRefPtr<kelp::VValueBag> extra) { fExtra = std::move(extra); }
  kelp::VRefPtr<kelp::VValueBag> BuildDefinition(bool withExtra) const;

 private:
  ~RelationImpl() override = default;

  std::atomic<BaseImpl*> fOwner;
  kelp::VRefPtr<CatalogLock> fLock;
  const kelp::VUUID fUUID;
  kelp::VRefPtr<kelp::VValueBag> fCanonical;
  kelp::VRefPtr<kelp::VValueBag> fExtra;
  const kelp::VRefPtr<FieldImpl> fSource;       // the many side
  const kelp::VRefPtr<FieldImpl> fDestination;  // the one side
};

// ---------------------------------------------------------------------------------------------
// Bases

struct KeptTable;

class BaseImpl final : public CStrataBase, private TrackedObject<Tracked::kBase> {
 public:
  // Opens the structure file and loads the catalogs of both its bases.
  static kelp::VError OpenStructure(ManagerImpl* manager, const kelp::VFile* file, bool writable, bool allowNewer,
                                    kelp::VRefPtr<BaseImpl>& outBase);
  // Creates a structure file: an empty structure, and a structure base with table 1 "Resources".
  static kelp::VError CreateStructure(ManagerImpl* manager, const kelp::VFile* file, bool writable,
                                      const StrataIntlSettings& intl, const kelp::VUUID& uuid,
                                      kelp::VRefPtr<BaseImpl>& outBase);

  void GetName(kelp::VString& outName) const override;
  kelp::VUUID GetUUID(CStrataBaseContext* ctx = nullptr) const override;
  CStrataBase* RetainStructureBase(const char* debugText = nullptr) override;
  bool IsStructureBase() const override { return fCatalog == 1; }
  kelp::VFile* RetainBaseFile() const override;
  void GetDataFilePath(kelp::VString& outPath) const override;
  bool IsWritable() const override { return fWritable; }
  kelp::VValueBag* RetainExtraProperties(kelp::VError* outErr = nullptr) override;
  kelp::VError SetExtraProperties(const kelp::VValueBag* bag) override;
  kelp::VValueBag* RetainDataExtraProperties(kelp::VError* outErr = nullptr) override;
  kelp::VError SetDataExtraProperties(const kelp::VValueBag* bag, bool waitForDisk = true) override;
  void GetTemporaryFolderSelector(kelp::sLONG& outSelector, kelp::VString& outCustomPath) const override;
  kelp::VError SetTemporaryFolderSelector(kelp::sLONG selector, const kelp::VString& customPath) override;
  kelp::VFolder* RetainTemporaryFolder() const override;
  StrataIntlSettings GetIntlMgr() const override;
  kelp::VError SetIntlMgr(const StrataIntlSettings& intl) override;
  CStrataQueryOptions* NewQueryOptions() override;
  bool OpenData(const kelp::VFile* dataFile, kelp::uLONG flags, kelp::sLONG unused, kelp::VError* outErr,
                bool writable) override;
  bool CreateData(const kelp::VFile* dataFile, kelp::uLONG flags, const kelp::VFile* journalFile,
                  kelp::sLONG unused1, kelp::VError* outErr, bool unused2 = true, kelp::sLONG unused3 = 0) override;
  bool IsDataOpen() const override;
  kelp::VError CloseAndRelease(bool wait = true) override;
  kelp::VError CloseStructure(kelp::sLONG unused = 0) override;
  kelp::sLONG CountTables(CStrataBaseContext* ctx = nullptr) const override;
  CStrataTable* RetainNthTable(kelp::sLONG n, CStrataBaseContext* ctx = nullptr) const override;
  CStrataTable* FindAndRetainTable(const kelp::VString& name, CStrataBaseContext* ctx = nullptr) const override;
  CStrataTable* RetainTableByUUID(const kelp::VUUID& id, CStrataBaseContext* ctx = nullptr) const override;
  kelp::sLONG GetStructureStamp() const override;
  void GetTableStamps(std::vector<kelp::sLONG>& outStamps, CStrataBaseContext* ctx = nullptr) const override;
  void NewUUID(kelp::VUUID& outID, CStrataBaseContext* ctx = nullptr) const override;
  kelp::VError CreateTableFromBag(const kelp::VValueBag& definition, CStrataTable** outTable,
                                  CStrataBaseContext* ctx = nullptr, kelp::sLONG unused = 0) override;
  void BeginStructureCreation() override {}
  kelp::VError CreateElements(const kelp::VValueBag& definition, const kelp::VBagLoader* loader = nullptr,
                              kelp::sLONG unused = 0) override;
  kelp::VValueBag* RetainStructureDefinition(bool withExtraProperties, bool withIndexes, bool withTrashedTables,
                                             CStrataBaseContext* ctx = nullptr) const override;
  CStrataBaseContext* NewContext(const kelp::VUUID* user = nullptr, kelp::sLONG unused1 = 0,
                                 kelp::sLONG unused2 = 0) override;
  // --- the journal and backups (strata_journal_base_sqlite.cpp)
  kelp::VError GetJournalInfo(const kelp::VString& dataFolderPath, kelp::VString& outJournalPath,
                              kelp::VUUID& outDataLink) override;
  kelp::VError OpenJournalFile(const kelp::VFile* journal, const kelp::VUUID& dataLink, bool unused = true) override;
  kelp::VError SetJournalPath(const kelp::VString& path, const kelp::VUUID* dataLink, kelp::sLONG unused = 0) override;
  kelp::VError SetJournalFile(const kelp::VFile* journal, const kelp::VUUID* dataLink = nullptr, bool unused1 = false,
                              bool unused2 = true) override;
  kelp::VFile* RetainJournalFile(CStrataBaseContext* ctx = nullptr) const override;
  void GetJournalDataLink(kelp::VUUID& outLink) const override;
  kelp::VError SetJournalFileInfos(const kelp::VString& path, const kelp::VUUID& dataLink, bool unused = true) override;
  kelp::VError ReopenJournal(const kelp::VFile* journal, const kelp::VUUID& dataLink, bool unused = false) override;
  void BeginJournalSwitch() override;
  void EndJournalSwitch() override;
  kelp::VError IntegrateJournal(CStrataJournalParser* parser, kelp::sLONG8 from, kelp::sLONG8 to,
                                kelp::sLONG8* outCount, kelp::VProgressIndicator* progress) override;
  kelp::VError ExportJournal(const kelp::VFolder* folder, const kelp::VString& baseName, kelp::sLONG8 option,
                             const kelp::VFile* journal, kelp::VProgressIndicator* progress,
                             kelp::sLONG perFile) override;
  kelp::VError LockForBackup(CStrataBaseContext* ctx) override;
  void UnlockAfterBackup(CStrataBaseContext* ctx, const kelp::VFile* savedJournal) override;
  kelp::VError GetDataSegmentDescs(std::vector<kelp::VFileDesc*>& outDescs, bool unused = true) override;
  kelp::VError GetIndexSegmentDescs(std::vector<kelp::VFileDesc*>& outDescs, bool unused = true) override;
  kelp::VFolder* RetainExternalDataFolder() const override { return nullptr; }
  // The backup lock's gate of saves and commits: a context passes it to write into the cache, and
  // waits while another context holds the lock. LockForBackup closes it once the saves under way
  // have passed.
  class BackupGate {
   public:
    // Waits (yielding, in a fiber) while another context than ctx holds the lock.
    void Enter(const void* ctx);
    void Leave();
    // Closes the gate for holder once no save is under way; false when it is closed already.
    bool Close(const void* holder);
    void Open();
    bool IsHeldBy(const void* holder);

   private:
    std::mutex fMutex;
    std::condition_variable fChanged;
    const void* fHolder = nullptr;  // the context that holds the lock
    bool fClosed = false;
    int fPassing = 0;               // saves under way
  };
  // Holds the gate for a scope (nothing when gate is null).
  class GatePass {
   public:
    GatePass(BackupGate* gate, const void* ctx) : fGate(gate) {
      if (fGate) fGate->Enter(ctx);
    }
    GatePass(const GatePass&) = delete;
    GatePass& operator=(const GatePass&) = delete;
    ~GatePass() {
      if (fGate) fGate->Leave();
    }

   private:
    BackupGate* fGate;
  };
  BackupGate& Gate() { return fGate; }
  // The backup lock ctx holds, if any, is released (its context closes).
  void ReleaseBackupLockOf(const void* ctx);
  StrataTriggerManager* SetTriggerManager(StrataTriggerManager* manager) override;
  void ExecutePeriodicTasks(CStrataBaseContext* ctx = nullptr) override;
  // --- SQL export (strata_sql_export_sqlite.cpp)
  kelp::VError ExportToSQL(CStrataBaseContext* ctx, const kelp::VFolder* folder, kelp::VProgressIndicator* progress,
                           const StrataSQLExportOptions* options) override;
  // --- the import bracket (strata_import_bracket_sqlite.cpp)
  kelp::VError CheckBeforeDataImport() override;
  void BeginDataImport() override;
  kelp::VError EndDataImport(kelp::sLONG unused1 = 0, kelp::sLONG unused2 = 0, kelp::sLONG unused3 = 0) override;
  void RetainImportIndexes(std::vector<CStrataIndex*>& outIndexes, kelp::sLONG unused1 = 0,
                           kelp::sLONG unused2 = 1) override;
  // --- table upkeep (strata_table_upkeep_sqlite.cpp)
  kelp::VError CheckPrimaryKeys(CStrataBaseContext* ctx, kelp::VProgressIndicator* progress, kelp::sLONG8* outCount,
                                kelp::VJSONObject* result, kelp::sLONG unused = 0) override;
  void GetTablesThatCannotBeLogged(kelp::VJSONObject* result) override;
  kelp::VError GetTablesToResurrect(CStrataBaseContext* ctx, std::vector<kelp::VString>& outNames,
                                    std::vector<kelp::VUUID>& outIDs) override;
  kelp::VError ResurrectTable(const kelp::VString& name, CStrataBaseContext* ctx) override;
  // --- diagnostics and stubs (strata_diagnostics_sqlite.cpp)
  kelp::VJSONValue RetainMeasures(const kelp::VJSONValue& options) override;
  kelp::IRefCountable* RetainDataClass(const kelp::VString&) override { return nullptr; }
  void NotifyRESTMethodsChanged() override { fRESTMethodsChanges.fetch_add(1, std::memory_order_relaxed); }
  kelp::uLONG GetRESTMethodsChangeCount() const override {
    return fRESTMethodsChanges.load(std::memory_order_relaxed);
  }
  bool SlotOperation57(CStrataBaseContext*, bool, kelp::sLONG) override { return false; }
  void SlotOperation58(CStrataBaseContext*) override {}
  bool SlotOperation59(CStrataBaseContext*, bool, kelp::sLONG) override { return false; }
  std::vector<std::pair<kelp::sLONG, kelp::VFile*>> SlotOperation112(bool) override { return {}; }
  std::vector<std::pair<kelp::sLONG, kelp::VFile*>> SlotOperation113(bool) override { return {}; }
  CStrataSelection* BuildSelectionFromServer(kelp::VStream& stream, CStrataBaseContext* ctx, CStrataTable* table,
                                             kelp::VError* outErr = nullptr) override;
  CStrataSet* BuildSetFromServer(kelp::VStream& stream, CStrataBaseContext* ctx, CStrataTable* table,
                                 kelp::VError* outErr = nullptr) override;
  CStrataRecord* BuildRecordFromServer(kelp::VStream& stream, CStrataBaseContext* ctx, CStrataTable* table,
                                       kelp::VError* outErr = nullptr) override;
  kelp::VError CreateIndexOnOneField(CStrataField* field, kelp::sLONG kind, bool unique,
                                     kelp::VProgressIndicator* progress, kelp::sLONG unused1, const kelp::VString* name,
                                     CStrataIndex** outIndex, kelp::sLONG unused2, kelp::VSyncEvent* event,
                                     CStrataBaseContext* ctx) override;
  kelp::VError CreateIndexOnMultipleFields(const std::vector<CStrataField*>& fields, kelp::sLONG kind, bool unique,
                                           kelp::VProgressIndicator* progress, const kelp::VString* name,
                                           CStrataIndex** outIndex, kelp::sLONG unused, kelp::VSyncEvent* event,
                                           CStrataBaseContext* ctx) override;
  kelp::VError CreateKeywordIndexOnOneField(CStrataField* field, kelp::VProgressIndicator* progress,
                                            const kelp::VString* name, CStrataIndex** outIndex, kelp::sLONG unused,
                                            kelp::VSyncEvent* event, CStrataBaseContext* ctx) override;
  kelp::VError DeleteIndexOnOneField(CStrataField* field, kelp::VProgressIndicator* progress, kelp::sLONG unused,
                                     kelp::VSyncEvent* event, CStrataBaseContext* ctx) override;
  kelp::VError DeleteKeywordIndexOnOneField(CStrataField* field, kelp::VProgressIndicator* progress,
                                            kelp::VSyncEvent* event, CStrataBaseContext* ctx) override;
  kelp::VError DeleteIndexByName(const kelp::VString& name, kelp::VProgressIndicator* progress, kelp::sLONG unused,
                                 CStrataBaseContext* ctx) override;
  kelp::VError RetainIndexes(std::vector<CStrataIndex*>& outIndexes) override;
  bool IsBuildingIndexes() const override { return fBuilds.load() > 0; }
  bool IsIndexing() const override { return IsBuildingIndexes(); }
  kelp::VJSONValue RetainIndexingWarnings() const override;
  CStrataQueryResult* RelateOneSelection(kelp::sLONG tableNumber, kelp::VError* outErr, CStrataBaseContext* ctx,
                                         CStrataQueryOptions* options, kelp::VProgressIndicator* progress = nullptr,
                                         void* unused = nullptr) override;
  CStrataQueryResult* RelateManySelection(CStrataField* relationField, kelp::VError* outErr, CStrataBaseContext* ctx,
                                          CStrataQueryOptions* options,
                                          kelp::VProgressIndicator* progress = nullptr) override;
  // --- maintenance (strata_compact_sqlite.cpp, strata_recover_sqlite.cpp)
  CStrataRawDataBase* OpenBaseForMaintenance(IStrata_DataToolsIntf* feedback, kelp::VError* outErr) override;
  CStrataMaintenanceBase* RetainMaintenanceBase(void* unused, kelp::VError* outErr) override;
  void CountEntries(BaseStatistics& outStatistics) override;
  kelp::VError CompactDataTo(const kelp::VFile* file, IStrata_DataToolsIntf* feedback, bool keepJournal) override;
  kelp::VError CompactInto(const kelp::VFile* dataFile, kelp::VValueBag* outResult, CStrataRecoverInfo** outInfo,
                           IStrata_DataToolsIntf* feedback) override;
  kelp::VError Recover(const kelp::VValueBag* scanResult, CStrataRecoverInfo* info,
                       IStrata_DataToolsIntf* feedback) override;
  void SetRecoverInfo(CStrataRecoverInfo* info) override;

  // --- for the implementation
  CatalogLock& Lock() const { return *fLock; }
  ManagerImpl* Manager() const { return fManager.Get(); }
  // The record cache of the open data (a new reference), or null while no data is open.
  kelp::VRefPtr<RecordStore> RetainStore() const;
  // Every table of the base, in number order (the caller holds the catalog lock).
  std::vector<TableImpl*> AllTables() const;
  // The same, borrowed, for a caller that holds the catalog lock.
  RecordStore* StoreLocked() const;
  StrataTriggerManager* TriggerManager() const { return fTriggerManager.load(); }
  // The file of this base's catalog and the file of its data (null while none is open).
  StrataFile* StructureFile() const { return fStructureFile.Get(); }
  // Pushes VE_DB_FILE_NOT_WRITABLE unless the structure can be changed now; answers it.
  kelp::VError CheckCanChangeStructure() const;
  // Writes a changed table (and its fields), a changed field, a relation, under the lock; each in
  // one SQLite transaction, raising the stamps. On failure nothing changes in memory.
  kelp::VError UpdateTable(TableImpl& table, kelp::VRefPtr<kelp::VValueBag> canonical,
                           kelp::VRefPtr<kelp::VValueBag> extra);
  kelp::VError UpdateField(FieldImpl& field, kelp::VRefPtr<kelp::VValueBag> canonical,
                           kelp::VRefPtr<kelp::VValueBag> extra);
  kelp::VError UpdateRelationExtra(RelationImpl& relation, kelp::VRefPtr<kelp::VValueBag> extra);
  kelp::VError DeleteRelation(RelationImpl& relation);
  // Deletes the row of uuid from a catalog table of this base ("q7_relation", "q7_index"), raising
  // the structure stamp, in one transaction.
  kelp::VError DeleteCatalogRow(const char* catalogTable, const kelp::VUUID& uuid);
  const std::vector<kelp::VRefPtr<RelationImpl>>& Relations() const { return fRelations; }
  TableImpl* TableByUUIDLocked(const kelp::VUUID& id) const;
  // The manager's name rule against this base's tables (kind 1) or table's fields (kind 2).
  kelp::VError CheckName(const kelp::VString& name, kelp::sLONG kind, const TableImpl* table,
                         const void* self) const;
  // Writes the cache and closes the files; when the cache cannot be written, everything stays open
  // and the error is answered.
  kelp::VError CloseFiles();
  // Closes the data file just opened or created (and removes it when asked), after a failure.
  void DropDataLocked(bool deleteFile);
  // The tables whose definition and data the data file keeps and that the structure does not have.
  kelp::VError ReadDroppedTables(std::vector<KeptTable>& outTables);
  // The open data file (the structure file for the structure base), or null.
  StrataFile* DataFile() const { return fDataFile.Get(); }
  // --- definition locks (strata_transaction_sqlite.cpp): (table, field number; 0 for the table)
  // -> the holding base context; waiters wait on fReleased.
  struct DefinitionLocks {
    std::mutex fMutex;
    std::condition_variable fReleased;
    std::map<std::pair<kelp::VUUID, kelp::sLONG>, BaseContextImpl*> fHolders;
  };
  DefinitionLocks& DefinitionLockTable() { return fDefinitionLocks; }
  // --- transactions (strata_transaction_sqlite.cpp)
  // Whether a context has a transaction open on this base (at any level, paused or not).
  bool AnyTransactionOpen() const { return fOpenTransactions.load() > 0; }
  // VE_DB_TRANSACTION_OPEN pushed while a context has a transaction open: what copies or rewrites
  // the data file whole (a backup, a compaction) asks first, since an open transaction's changes
  // would be left out of the copy or lost.
  kelp::VError CheckNoTransactionOpen() const;
  // A context's transaction opens (its first level) or ends (its last level goes, or the context).
  void TransactionOpened() { fOpenTransactions.fetch_add(1); }
  void TransactionEnded() { fOpenTransactions.fetch_sub(1); }
  // --- indexes (strata_index_sqlite.cpp), under the catalog lock
  // The indexes of table that are in force (not removed), in creation order.
  std::vector<IndexImpl*> IndexesOfLocked(const TableImpl& table) const;
  // Whether an index of field's table (not a keyword index) starts with field, as RetainIndex finds
  // one: without listing the indexes or retaining the one found.
  bool HasIndexLeadingWithLocked(const FieldImpl& field) const;
  const std::vector<kelp::VRefPtr<IndexImpl>>& IndexObjectsLocked() const { return fIndexObjects; }
  // Data has opened: the indexes its file holds are ready, the others are built.
  void ReadyIndexesLocked();
  // The data file closes: the builds that have not begun writing it give up (their indexes wait
  // for the next opening); one that writes it now is waited for.
  void StopBuildsLocked();
  // The collation changed: the indexes of texts are built again with its keys.
  void CollationChangedLocked();
  // Builds, in an engine task, the indexes given (or every index that waits, when none is given).
  void StartBuildsLocked(std::vector<IndexImpl*> indexes = {});
  // Removes an index from the catalog and the data file (its SQLite index or word table).
  kelp::VError RemoveIndexLocked(IndexImpl& index);
  // Drops the SQLite index or word table of index in the data file (the index stays recorded).
  kelp::VError DropIndexDataLocked(IndexImpl& index);
  // The end of a build: the index's state is set, the warning kept (a failed unique build), the
  // waiters signalled.
  void BuildEnded(IndexImpl& index, kelp::VError error);

 private:
  BaseImpl(ManagerImpl* manager, kelp::VRefPtr<CatalogLock> lock, kelp::VRefPtr<StrataFile> structureFile,
           kelp::sLONG catalog);
  ~BaseImpl() override;

  std::atomic<kelp::uLONG> fRESTMethodsChanges{0};  // NotifyRESTMethodsChanged calls so far

  struct NewTable;
  kelp::VError LoadCatalog();
  kelp::VError WriteBaseRow();
  kelp::VError WriteTableRow(const TableImpl& table, kelp::sLONG stamp, const kelp::VValueBag& canonical,
                             const kelp::VValueBag* extra);
  kelp::VError WriteFieldRow(const FieldImpl& field, kelp::sLONG tableNumber, kelp::sLONG stamp,
                             const kelp::VValueBag& canonical, const kelp::VValueBag* extra);
  kelp::VError WriteRelationRow(const RelationImpl& relation);
  kelp::VError WriteIndexRow(const kelp::VValueBag& index);
  // Reads, checks and numbers a table element into a new table (not yet in the base).
  kelp::VError PrepareTable(const kelp::VValueBag& element, const std::vector<kelp::VRefPtr<TableImpl>>& pending,
                            kelp::VRefPtr<TableImpl>& outTable);
  // Reads and resolves a relation element against the tables of the base and pending ones.
  kelp::VError PrepareRelation(const kelp::VValueBag& element, const std::vector<kelp::VRefPtr<TableImpl>>& pending,
                               const std::vector<kelp::VRefPtr<RelationImpl>>& pendingRelations,
                               kelp::VRefPtr<RelationImpl>& outRelation);
  kelp::VError PrepareIndex(const kelp::VValueBag& element, const std::vector<kelp::VRefPtr<TableImpl>>& pending,
                            kelp::VRefPtr<kelp::VValueBag>& outIndex);
  FieldImpl* ResolveFieldRef(const FieldRef& ref, const std::vector<kelp::VRefPtr<TableImpl>>& pending) const;
  // Writes new tables, relations and indexes (and base_extra when given) in one transaction, then
  // installs them; all or nothing.
  kelp::VError Install(const std::vector<kelp::VRefPtr<TableImpl>>& tables,
                       const std::vector<kelp::VRefPtr<RelationImpl>>& relations,
                       const std::vector<kelp::VRefPtr<kelp::VValueBag>>& indexes, const kelp::VValueBag* baseExtra,
                       const kelp::VBagArray* schemas);
  // Raises the structure stamp in memory and in q7_base (inside the caller's transaction).
  kelp::VError BumpStructureStamp();
  // Creates the data tables and columns of tables in a data file and rebuilds its views, inside the
  // caller's transaction; answers SQLite's code.
  int SyncDataSchema(StrataFile& data, const std::vector<TableImpl*>& tables) const;
  // The same for every table of the base in its own transaction, pushing the error.
  kelp::VError SyncDataSchema(StrataFile& data) const;
  // Makes the index objects of the definitions that have none (after loading or installing).
  void AdoptIndexesLocked();
  // Checks and records a new index of the fields; the build starts when data is open.
  kelp::VError CreateIndex(const std::vector<CStrataField*>& fields, kelp::sLONG kind, bool unique,
                           const kelp::VString* name, CStrataIndex** outIndex, kelp::VSyncEvent* event);
  // Removes the indexes chosen by match (none building), then signals event.
  kelp::VError DeleteIndexes(const std::function<bool(const IndexImpl&)>& match, bool mustFind,
                             const kelp::VString& name, kelp::VSyncEvent* event);

  kelp::VRefPtr<ManagerImpl> fManager;
  kelp::VRefPtr<CatalogLock> fLock;
  kelp::VRefPtr<StrataFile> fStructureFile;
  kelp::VRefPtr<StrataFile> fDataFile;       // the structure base's is the structure file
  kelp::VRefPtr<RecordStore> fStore;         // the record cache of fDataFile; null while none is open
  std::atomic<StrataTriggerManager*> fTriggerManager{nullptr};
  const kelp::sLONG fCatalog;                 // 0 the structure, 1 the structure base
  kelp::VRefPtr<BaseImpl> fStructureBase;     // catalog 0 only
  kelp::VFilePath fFilePath;                  // the structure file
  kelp::VFilePath fDataPath;                  // the open data file; empty when none
  bool fWritable = false;
  kelp::VUUID fUUID;
  kelp::sLONG fStamp = 1;
  StrataIntlSettings fIntl;
  kelp::sLONG fTempSelector = kStrataTempFolder_Data;
  kelp::VFilePath fTempCustom;                // the custom temporary folder; empty when none
  kelp::VRefPtr<kelp::VValueBag> fOwnExtra;    // q7_base.extra
  kelp::VRefPtr<kelp::VValueBag> fSchemas;     // q7_base.definition: the schema elements, kept
  std::vector<kelp::VRefPtr<TableImpl>> fTables;  // by number - 1; null for a number without table
  std::vector<kelp::VRefPtr<RelationImpl>> fRelations;
  std::vector<kelp::VRefPtr<kelp::VValueBag>> fIndexes;  // canonical index definitions
  std::vector<kelp::VRefPtr<IndexImpl>> fIndexObjects;    // one per definition, in the same order
  std::atomic<kelp::sLONG> fBuilds{0};                    // builds running
  std::vector<kelp::VJSONValue> fWarnings;                // failed builds, for RetainIndexingWarnings
  DefinitionLocks fDefinitionLocks;
  std::atomic<int> fOpenTransactions{0};  // contexts with a transaction open
  BackupGate fGate;
  std::atomic<int> fSwitches{0};  // BeginJournalSwitch brackets open (each holds the catalog lock)
  kelp::VRefPtr<kelp::IRefCountable> fRecoverInfo;  // the scan SetRecoverInfo kept (a CStrataRecoverInfo)
  // The import bracket, under the catalog lock: an import runs; the indexes it paused (then built).
  bool fImporting = false;
  std::vector<kelp::VRefPtr<IndexImpl>> fImportIndexes;
};

// ---------------------------------------------------------------------------------------------
// The manager

class ManagerImpl final : public CStrataManager {
 public:
  // One per process (RetainManager): it watches the process's forks for its timer.
  ManagerImpl();
  kelp::VError StartComponent(kelp::sLONG) override { return kelp::VE_OK; }
  void StopBackgroundTasks(kelp::sLONG waitMillis) override;
  // Asks the flush timer to end and waits for it (a tick under way ends first). With forever, no
  // timer starts again: the manager ends, or the program exits.
  void JoinFlushTimer(bool forever);
  void PrepareForSleep() override;
  void WakeUp() override;
  void SetApplicationInterface(IStrata_ApplicationIntf* bridge) override { fApplication.store(bridge); }
  void SetGraphicsInterface(IStrata_GraphicsIntf* bridge) override { fGraphics.store(bridge); }
  void RegisterArrayOfValuesCreator(kelp::OsType kind, StrataArrayOfValuesCreator creator) override;
  kelp::VError RegisterLanguageExpressionCreator(StrataLanguageExpressionCreator creator) override;
  void SetProgressIndicatorA(kelp::VProgressIndicator* indicator) override { fProgress[0].store(indicator); }
  void SetProgressIndicatorB(kelp::VProgressIndicator* indicator) override { fProgress[1].store(indicator); }
  void SetProgressIndicatorC(kelp::VProgressIndicator* indicator) override { fProgress[2].store(indicator); }
  void SetParameterFromSettings(kelp::sLONG flushDelayMilliseconds) override;
  kelp::sLONG GetFlushDelay() const override { return fFlushDelay.load(); }
  CStrataBase* OpenBase(const kelp::VFile* structureFile, kelp::uLONG flags, kelp::VError* outErr,
                        bool writable) override;
  kelp::VError BuildStructureDefinition(kelp::VValueBag& definition) override;
  CStrataBase* CreateBase(const kelp::VFile* file, kelp::uLONG flags, const StrataIntlSettings* intl,
                          kelp::VError* outErr, bool unused = true, const kelp::VUUID* uuid = nullptr) override;
  kelp::VValueBag* RetainDataFileExtraProperties(const kelp::VFile* file, kelp::uLONG8* outVersion,
                                                 kelp::VUUID* outUUID, kelp::VError* outErr) override;
  kelp::VError CheckDataFileOfStructure(const kelp::VFile* structureFile, const kelp::VFile* dataFile,
                                        bool writable) override;
  kelp::uLONG8 GetEngineFileVersion() const override;
  CStrataRawDataBase* OpenBaseForMaintenance(const kelp::VFile* structureFile, const kelp::VFile* dataFile,
                                             IStrata_DataToolsIntf* feedback, kelp::VError* outErr,
                                             kelp::sLONG mode = 3) override;
  kelp::VError IsValidName(const kelp::VString& name, kelp::sLONG kind, CStrataBase* base,
                           CStrataTable* table) override;
  kelp::uLONG8 GetCacheSize() const override { return fCacheSize.load(); }
  kelp::VError SetCacheSize(kelp::uLONG8 size, bool keepInPhysicalMemory, kelp::uLONG8* outActual) override;
  kelp::uLONG8 GetFlushThreshold() const override { return fFlushThreshold.load(); }
  void SetFlushThreshold(kelp::uLONG8 size) override {
    fFlushThreshold.store(size);
    NoteCacheEvent("flushThreshold", std::to_string(size));
  }
  kelp::uLONG8 ComputeBestCacheSize(kelp::uLONG8 maxSize, kelp::uLONG8 minSize, kelp::uLONG8 reserved,
                                    kelp::sLONG percent) const override;
  void GetCacheMemorySizes(kelp::uLONG8& outTotal, kelp::uLONG8& outUsed) const override;
  void FlushCache(bool wait, bool emptyCache, kelp::sLONG reason) override;
  CStrataContext* NewContext(bool unused = false) override;
  CStrataCollectionQuery* NewCollectionQuery() override;
  CStrataJournalParser* NewJournalParser() override;
  CStrataContext* RetainContextByID(const kelp::VUUID& id, bool unused = false) override;
  // --- diagnostics (strata_diagnostics_sqlite.cpp)
  kelp::VCppMemMgr* GetCacheStatistics() const override { return nullptr; }
  kelp::VJSONValue RetainCacheInfo(const kelp::VJSONValue& options, CStrataBase* base) override;
  void LogEvent(const kelp::VString& text) override;
  kelp::VError RunTest(const kelp::VString& name) override;
  kelp::sLONG8 TestCache(kelp::sLONG8 figure) override;
  kelp::VError RebuildMissingStructure(const kelp::VFile* structureFile, const kelp::VFile* dataFile) override;
  kelp::VError StartCacheLog(const kelp::VFile* file, const kelp::VValueBag* description) override;
  void StopCacheLog() override;
  bool IsCacheLogStarted() const override { return fCacheLogOn.load(std::memory_order_relaxed); }
  // Writes "<local time>\t<event>\t<details>" to the cache log while one runs (details hold no
  // line end).
  void NoteCacheEvent(const char* event, const std::string& details);
  kelp::VJSONValue RetainObjectsInfo() const override;
  void StartMemoryLeakTracking() override;
  void StopMemoryLeakTracking() override;
  void GetMemoryLeaks(kelp::VString& outReport) const override;
  kelp::VError GetEngineParameter(kelp::sLONG selector, kelp::sLONG8& outValue) const override;
  kelp::VError SetEngineParameter(kelp::sLONG selector, kelp::sLONG8 value) override;
  void GetRESTSessions(std::vector<kelp::VUUID>& outSessions) const override { outSessions.clear(); }
  void CloseUserSessions(const kelp::VUUID&) override {}
  kelp::VJSONValue RetainUserSessionInfo(const kelp::VUUID&) const override { return kelp::VJSONValue(); }
  kelp::VJSONValue RetainSchemaList() const override;

  // Open files register so that the cache figures and flushes reach them, and so that a look at
  // the properties of an open file reads them through its connection.
  void Register(StrataFile* file);
  void Unregister(StrataFile* file);
  // Record caches register so that FlushCache reaches them.
  void Register(RecordStore* store);
  void Unregister(RecordStore* store);
  // The cache share of one connection, in KiB.
  kelp::sLONG8 CacheShareKiB() const;
  // Closes the process contexts that only the manager still holds.
  void CloseUnusedContexts();
  // --- what the program installed, for the engine's own use
  IStrata_ApplicationIntf* ApplicationInterface() const { return fApplication.load(); }
  IStrata_GraphicsIntf* GraphicsInterface() const { return fGraphics.load(); }
  // index 0, 1, 2: A, B, C.
  kelp::VProgressIndicator* ProgressIndicator(int index) const { return fProgress[index].load(); }
  // An array of values or a language expression rebuilt from its stream by the registered creator;
  // null with kelp::VE_UNIMPLEMENTED when none is registered.
  StrataArrayOfValues* CreateArrayOfValues(kelp::OsType kind, kelp::VStream* stream, kelp::VError& outErr) const;
  StrataLanguageExpression* CreateLanguageExpression(kelp::VStream* stream, kelp::VError& outErr) const;
  // A store whose saved records could not be written when its base went (a full disk): the
  // manager keeps it and the files, writes it at every flush until it succeeds, then closes the
  // files that no open store uses any more.
  void KeepUntilWritten(kelp::VRefPtr<RecordStore> store, std::vector<kelp::VRefPtr<StrataFile>> files);

 private:
  ~ManagerImpl() override;
  // Writes every store's cache (and the kept stores'); false when no store is open. Errors are
  // pushed unless quiet: a store that fails keeps its cache for the next time.
  bool FlushAllStores(bool quiet);
  // Folds the WAL of every open file into the file (truncate: and empties the WAL); releaseMemory
  // also lets SQLite's cached pages go.
  void CheckpointFiles(bool truncate, bool releaseMemory);
  // The background flush: started when a store registers, it writes every cache once per flush
  // delay and ends when no store remains or on StopBackgroundTasks; asleep, it only waits.
  void StartFlushTimerLocked();
  void FlushTimerLoop();
  enum class ForkStep { kPrepare, kParent, kChild };
  void ForkingFlushTimer(ForkStep step);

  std::atomic<kelp::uLONG8> fCacheSize{64ull << 20};
  std::atomic<kelp::uLONG8> fFlushThreshold{8ull << 20};
  std::atomic<kelp::sLONG> fFlushDelay{20000};
  std::atomic<IStrata_ApplicationIntf*> fApplication{nullptr};
  std::atomic<IStrata_GraphicsIntf*> fGraphics{nullptr};
  std::atomic<kelp::VProgressIndicator*> fProgress[3] = {nullptr, nullptr, nullptr};
  mutable std::mutex fCreatorsLock;  // guards the creators
  std::unordered_map<kelp::OsType, StrataArrayOfValuesCreator> fArrayCreators;
  StrataLanguageExpressionCreator fExpressionCreator = nullptr;
  // The background flush. fTimerLock is taken after fFilesLock, never before it.
  std::mutex fTimerLock;
  std::mutex fTimerWork;        // held by the timer for the work of one tick
  std::condition_variable fTimerWake;
  std::thread fTimer;
  bool fTimerRunning = false;   // the thread runs (and will look at the stores again)
  bool fTimerStop = false;      // StopBackgroundTasks asks it to end
  bool fTimerEnded = false;     // JoinFlushTimer(true): no timer starts again
  bool fAsleep = false;         // PrepareForSleep: no flush until WakeUp
  bool fDelayChanged = false;   // the delay changed: the wait starts again
  // Stores kept by KeepUntilWritten, with the files to close after them. Guarded by fFilesLock.
  struct Unwritten {
    kelp::VRefPtr<RecordStore> fStore;
    std::vector<kelp::VRefPtr<StrataFile>> fFiles;
  };
  std::vector<Unwritten> fUnwritten;
  mutable kelp::VCriticalSection fFilesLock;  // guards fFiles and fStores
  std::vector<StrataFile*> fFiles;  // open files, not retained (they unregister when they close)
  std::vector<RecordStore*> fStores;  // open record caches, not retained (idem)
  // Every open process context by identity. The manager holds each one, so that a lookup never
  // meets a context in the middle of its destruction; one that only the manager holds is closed
  // by CloseUnusedContexts.
  kelp::VCriticalSection fContextsLock;
  std::unordered_map<kelp::VUUID, kelp::VRefPtr<ContextImpl>> fContexts;
  // Diagnostics: the engine parameters 42 and 61, and the event log (guarded by fEventsLock).
  std::atomic<kelp::sLONG8> fParameters[2] = {0, 0};
  mutable std::mutex fEventsLock;
  std::vector<kelp::VString> fEvents;
  // The cache log's descriptor (guarded by fCacheLogLock), -1 while none runs.
  std::mutex fCacheLogLock;
  int fCacheLogFD = -1;
  std::atomic<bool> fCacheLogOn{false};
};

// Writes the records of tables into folder as SQL files (strata_sql_export.h): for each table, every
// record, or the records ids names, in that order (ids null). Null options take the defaults.
// progress (may be null) gets one session over the records; its stop ends the export with
// kelp::VE_USER_ABORT and the files made go.
kelp::VError ExportTablesToSQL(BaseImpl& base, const std::vector<std::pair<TableImpl*, const std::vector<kelp::sLONG8>*>>& tables,
                               const kelp::VFolder* folder, kelp::VProgressIndicator* progress,
                               const StrataSQLExportOptions* options);

// Pushes code with the "name" parameter; answers it.
kelp::VError ThrowNamed(kelp::VError code, const kelp::VString& name);
// Pushes code with the "number" parameter; answers it.
kelp::VError ThrowNumbered(kelp::VError code, kelp::sLONG8 number);

// The name rule alone (kind 1 or 2); VE_OK or the error, not pushed.
kelp::VError CheckNameForm(const kelp::VString& name);

}  // namespace strata_sqlite
