// CStrataBase: an open base, its structure file, its data file and its structure operations.
//
// Files. A structure file is an SQLite database that holds the catalog of the structure (tables,
// fields, relations, index definitions) and, as the data of its structure base, the table
// "Resources" of the design resources. A data file is an SQLite database with one table per table
// of the structure, named "t_<table UUID>", whose rowid is the record number, and one column per
// field, "f_<field UUID>", typed as GetStrataFieldStorage says; views "v_<table name>" give the same
// data under the structure's names. Both files run in WAL mode; the data file with synchronous=FULL.
//
// Property bags. The structure's extra properties (RetainExtraProperties) are the data properties
// of its structure base (RetainStructureBase()->RetainDataExtraProperties()) and what
// CStrataManager::RetainDataFileExtraProperties reads from the structure file: one bag, kept with
// the structure file. The data file keeps its own bag (RetainDataExtraProperties).
//
// Definition bags (CreateElements, CreateTableFromBag, RetainStructureDefinition,
// CStrataTable::CreateDefinitionBag, CStrataField::RetainDefinition) use the key texts of the
// program's bag-key table, as follows. Attributes equal to their default are left out. Unknown
// attributes or elements, and values that do not read as their type, are refused with
// VE_DB_BAD_DEFINITION ("key" names the key); extra-property elements are kept as they are.
//   base:          uuid, collation_locale, collator_ignores_middle_wildchar,
//                  consider_only_dead_chars_for_keywords; elements table, relation, index,
//                  base_extra, schema (kept as they are)
//   table:         name, uuid, id (number), prevent_journaling, hide_in_REST, keep_record_stamps
//                  (true), keep_record_sync_info, leave_tag_on_delete, sql_schema_id (1); elements
//                  field, table_extra, primary_key (field_ref elements)
//   field:         name, uuid, id (number), type, limiting_length, never_null, not_null, unique,
//                  autosequence, autogenerate, store_as_utf8, store_as_UUID, styled_text,
//                  outside_blob, text_switch_size, blob_switch_size, compressed; elements
//                  field_extra, index_ref (accepted and not kept: index references are the
//                  program's)
//   relation:      uuid, name_Nto1, name_1toN, state, auto_load_Nto1, auto_load_1toN, integrity
//                  ("none"), foreign_key; elements related_field (kind "source" = the many side,
//                  "destination" = the one side), relation_extra
//   field_ref:     uuid, name; element table_ref (uuid, name). A reference is resolved by UUID,
//                  or by names when it has no UUID.
//   index:         uuid, name, kind, unique_keys; elements field_ref. Indexes defined so are
//                  built as the creation calls build them (strata_index.h).
// A relation whose destination is a subtable field (type 15) links that field to the table of its
// sub-records, whose source field has type 16 (CStrataField::RetainSubTable).
#pragma once

#include <vector>

#include "engine/strata_intl.h"
#include "engine/strata_index.h"
#include "engine/strata_types.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class IStrata_DataToolsIntf;
class CStrataMaintenanceBase;
class CStrataRawDataBase;
class CStrataRecoverInfo;
struct BaseStatistics;
struct StrataSQLExportOptions;

class CStrataBase : public kelp::IRefCountable {
 public:
  // --- identity and files
  // The structure file's name without its extension.
  virtual void GetName(kelp::VString& outName) const = 0;
  virtual kelp::VUUID GetUUID(CStrataBaseContext* ctx = nullptr) const = 0;
  // The base of the structure file itself, whose table 1 is "Resources" (a new reference). The
  // structure base of a structure base is itself. debugText names the caller in diagnostics.
  virtual CStrataBase* RetainStructureBase(const char* debugText = nullptr) = 0;
  // True for the base that RetainStructureBase gives.
  virtual bool IsStructureBase() const = 0;
  // The structure file (a new reference).
  virtual kelp::VFile* RetainBaseFile() const = 0;
  // The data file's full path; empty while no data is open.
  virtual void GetDataFilePath(kelp::VString& outPath) const = 0;
  // True when the base was opened writable.
  virtual bool IsWritable() const = 0;
  // True when the engine keeps a remote client's structure synchronised itself, so that the client
  // does not synchronise it again. A base opened here never does.
  virtual bool HoldsStructureSync() const { return false; }

  // --- property bags (see the top of this file). Retain gives a new reference (an empty bag when
  // none was stored); Set stores a copy.
  virtual kelp::VValueBag* RetainExtraProperties(kelp::VError* outErr = nullptr) = 0;
  virtual kelp::VError SetExtraProperties(const kelp::VValueBag* bag) = 0;
  // The data file's bag: null with an error while no data is open.
  virtual kelp::VValueBag* RetainDataExtraProperties(kelp::VError* outErr = nullptr) = 0;
  // waitForDisk false: the commit does not sync the file; the next commit that does (a flush, the
  // close) takes it to the disk with it. The file's log keeps commits in order, so a crash can lose
  // this write only together with everything committed after it.
  virtual kelp::VError SetDataExtraProperties(const kelp::VValueBag* bag, bool waitForDisk = true) = 0;

  // --- the temporary folder of the base's work: a selector (kStrataTempFolder_*) and the custom
  // folder's path (kept whatever the selector). The program's settings hold the choice and push
  // it at each opening; a base starts with the data file's folder.
  virtual void GetTemporaryFolderSelector(kelp::sLONG& outSelector, kelp::VString& outCustomPath) const = 0;
  // kelp::VE_INVALID_PARAMETER for another selector, or a custom choice without an absolute path.
  virtual kelp::VError SetTemporaryFolderSelector(kelp::sLONG selector, const kelp::VString& customPath) = 0;
  // The folder in use (a new reference; created when missing), or null when there is none (the
  // data's folder while no data is open, a custom folder that cannot be made).
  virtual kelp::VFolder* RetainTemporaryFolder() const = 0;

  // --- international settings (see strata_intl.h for the hook)
  virtual StrataIntlSettings GetIntlMgr() const = 0;
  virtual kelp::VError SetIntlMgr(const StrataIntlSettings& intl) = 0;
  // New query options (strata_query.h) with their defaults.
  virtual CStrataQueryOptions* NewQueryOptions() = 0;

  // --- the data file
  // Opens the data file of this structure: VE_DB_DATA_REFUSED for a file that is not one of ours or
  // holds the data of another structure; VE_DB_FILE_DAMAGED, VE_DB_FILE_BUSY,
  // VE_DB_FILE_NOT_WRITABLE, VE_DB_NEWER_VERSION as for OpenBase; kelp::VE_FILE_NOT_FOUND. The data
  // tables of tables added since the file was last open are created (writable openings only). A
  // refused file is left as it was. True when the data is open.
  virtual bool OpenData(const kelp::VFile* dataFile, kelp::uLONG flags, kelp::sLONG unused, kelp::VError* outErr,
                        bool writable) = 0;
  // Creates an empty data file for this structure and opens it writable. An existing file is never
  // replaced. With journalFile, a new journal is started there (SetJournalFile); when it cannot be,
  // the data file is not created either. True when created.
  virtual bool CreateData(const kelp::VFile* dataFile, kelp::uLONG flags, const kelp::VFile* journalFile,
                          kelp::sLONG unused1, kelp::VError* outErr, bool unused2 = true, kelp::sLONG unused3 = 0) = 0;
  virtual bool IsDataOpen() const = 0;
  // Closes the data and structure files and releases the caller's reference. Saved records still
  // in the engine's cache are written first. Objects of the base that are still referenced stay
  // valid; their structure reads go on answering what they held, their record operations fail.
  // When the saved records cannot be written (a full disk), nothing closes and nothing is
  // released: the error is answered (and pushed), the records stay in the cache, and the caller
  // may make room and call again. A base released without a successful close hands its unwritten
  // records to the manager, which writes them at its next flushes.
  virtual kelp::VError CloseAndRelease(bool wait = true) = 0;
  // Closes the files without releasing, under the same rule.
  virtual kelp::VError CloseStructure(kelp::sLONG unused = 0) = 0;

  // --- structure
  // The highest table number (deleted tables leave gaps).
  virtual kelp::sLONG CountTables(CStrataBaseContext* ctx = nullptr) const = 0;
  // A new reference to table n, or null for a number without table.
  virtual CStrataTable* RetainNthTable(kelp::sLONG n, CStrataBaseContext* ctx = nullptr) const = 0;
  // The first table, in number order, whose name equals name without case; null when none.
  virtual CStrataTable* FindAndRetainTable(const kelp::VString& name, CStrataBaseContext* ctx = nullptr) const = 0;
  virtual CStrataTable* RetainTableByUUID(const kelp::VUUID& id, CStrataBaseContext* ctx = nullptr) const = 0;
  // Rises with every change of the structure.
  virtual kelp::sLONG GetStructureStamp() const = 0;
  // outStamps[n - 1] = stamp of table n, 0 for a number without table.
  virtual void GetTableStamps(std::vector<kelp::sLONG>& outStamps, CStrataBaseContext* ctx = nullptr) const = 0;
  // A new random identity for a table to be created.
  virtual void NewUUID(kelp::VUUID& outID, CStrataBaseContext* ctx = nullptr) const = 0;
  // Creates one table from a table definition (a bag with the keys of a "table" element). outTable
  // (may be null) receives a new reference. Nothing is created on error.
  virtual kelp::VError CreateTableFromBag(const kelp::VValueBag& definition, CStrataTable** outTable,
                                          CStrataBaseContext* ctx = nullptr, kelp::sLONG unused = 0) = 0;
  // Marks the start of a series of structure changes; nothing to prepare in this engine.
  virtual void BeginStructureCreation() = 0;
  // Creates the tables, relations and index definitions of a "base" bag, all or none.
  virtual kelp::VError CreateElements(const kelp::VValueBag& definition, const kelp::VBagLoader* loader = nullptr,
                                      kelp::sLONG unused = 0) = 0;
  // The whole structure as a "base" bag (a new reference). withExtraProperties adds base_extra and
  // the extra bags of tables, fields and relations; withIndexes the index definitions;
  // withTrashedTables the tables whose extra bag says "trashed".
  virtual kelp::VValueBag* RetainStructureDefinition(bool withExtraProperties, bool withIndexes,
                                                     bool withTrashedTables,
                                                     CStrataBaseContext* ctx = nullptr) const = 0;

  // --- indexes (strata_index.h). The creations answer once the request is checked and recorded;
  // the build runs in an engine task that signals event (may be null) when it ends; outIndex (may
  // be null) receives the index (a new reference). kind 0 is the default kind. name may be null or
  // empty (the index is then named after its fields); a name another index has gives
  // VE_DB_NAME_ALREADY_USED. An index of the same kind on the same fields is answered as it is.
  // Fields that cannot be indexed or of several tables: VE_DB_NOT_INDEXABLE. A base opened
  // read-only: VE_DB_FILE_NOT_WRITABLE. Nothing is recorded on error (and event is not signalled).
  virtual kelp::VError CreateIndexOnOneField(CStrataField* field, kelp::sLONG kind, bool unique,
                                             kelp::VProgressIndicator* progress, kelp::sLONG unused1,
                                             const kelp::VString* name, CStrataIndex** outIndex, kelp::sLONG unused2,
                                             kelp::VSyncEvent* event, CStrataBaseContext* ctx) = 0;
  virtual kelp::VError CreateIndexOnMultipleFields(const std::vector<CStrataField*>& fields, kelp::sLONG kind,
                                                   bool unique, kelp::VProgressIndicator* progress,
                                                   const kelp::VString* name, CStrataIndex** outIndex,
                                                   kelp::sLONG unused, kelp::VSyncEvent* event,
                                                   CStrataBaseContext* ctx) = 0;
  // A keyword index on a text or string field.
  virtual kelp::VError CreateKeywordIndexOnOneField(CStrataField* field, kelp::VProgressIndicator* progress,
                                                    const kelp::VString* name, CStrataIndex** outIndex,
                                                    kelp::sLONG unused, kelp::VSyncEvent* event,
                                                    CStrataBaseContext* ctx) = 0;
  // Delete the field's one-field indexes (not the keyword ones) / its keyword index / the index of
  // that name. Deleting nothing is no error for the field forms (event is signalled); an unknown
  // name is VE_DB_NO_SUCH_INDEX; an index still building is VE_DB_INDEX_BUILDING.
  virtual kelp::VError DeleteIndexOnOneField(CStrataField* field, kelp::VProgressIndicator* progress,
                                             kelp::sLONG unused, kelp::VSyncEvent* event,
                                             CStrataBaseContext* ctx) = 0;
  virtual kelp::VError DeleteKeywordIndexOnOneField(CStrataField* field, kelp::VProgressIndicator* progress,
                                                    kelp::VSyncEvent* event, CStrataBaseContext* ctx) = 0;
  virtual kelp::VError DeleteIndexByName(const kelp::VString& name, kelp::VProgressIndicator* progress,
                                         kelp::sLONG unused, CStrataBaseContext* ctx) = 0;
  // Every index of the base, in creation order, a reference each for the caller.
  virtual kelp::VError RetainIndexes(std::vector<CStrataIndex*>& outIndexes) = 0;
  // Whether an index build is running (IsIndexing: the same question).
  virtual bool IsBuildingIndexes() const = 0;
  virtual bool IsIndexing() const = 0;
  // The indexes whose builds failed since the base opened, as a JSON array of objects {"index":
  // name, "table": table name, "fields": [names], "error": number}, or null when none failed.
  virtual kelp::VJSONValue RetainIndexingWarnings() const = 0;

  // --- relating selections along relations. The one records related to a "many" selection (the
  // options' filter, which must be of a table related to table tableNumber): every record of that
  // table whose destination field equals the source field of a record of the filter, over every
  // relation from the filter's table to it. A result as ExecuteQueryForResult makes.
  virtual CStrataQueryResult* RelateOneSelection(kelp::sLONG tableNumber, kelp::VError* outErr,
                                                 CStrataBaseContext* ctx, CStrataQueryOptions* options,
                                                 kelp::VProgressIndicator* progress = nullptr,
                                                 void* unused = nullptr) = 0;
  // The many records related to a "one" selection (the options' filter) through the relation that
  // starts at relationField (a field of the many table).
  virtual CStrataQueryResult* RelateManySelection(CStrataField* relationField, kelp::VError* outErr,
                                                  CStrataBaseContext* ctx, CStrataQueryOptions* options,
                                                  kelp::VProgressIndicator* progress = nullptr) = 0;

  // --- stream forms of selections and sets (CStrataSelection::ToServer, CStrataSet::WriteToStream):
  // the object rebuilt for table (a new reference), or null with the error in outErr: a truncated
  // or inconsistent form, or record numbers the table has not given.
  virtual CStrataSelection* BuildSelectionFromServer(kelp::VStream& stream, CStrataBaseContext* ctx,
                                                     CStrataTable* table, kelp::VError* outErr = nullptr) = 0;
  virtual CStrataSet* BuildSetFromServer(kelp::VStream& stream, CStrataBaseContext* ctx, CStrataTable* table,
                                         kelp::VError* outErr = nullptr) = 0;
  // The record of CStrataRecord::ToServer, loaded read-only in ctx (a new reference).
  virtual CStrataRecord* BuildRecordFromServer(kelp::VStream& stream, CStrataBaseContext* ctx, CStrataTable* table,
                                               kelp::VError* outErr = nullptr) = 0;

  // --- the journal of the data file (strata_journal.h). Journal paths are recorded as "./name" for
  // a journal in the data file's folder (or below it), else as full paths. Calls that need open data
  // push kelp::VE_STREAM_NOT_OPENED without it, and VE_DB_FILE_NOT_WRITABLE for changes of a
  // read-only one.
  // The journal recorded for the data: its full path (a recorded "./" path taken from
  // dataFolderPath, or from the data file's folder when that is empty; empty when none is recorded)
  // and the data link.
  virtual kelp::VError GetJournalInfo(const kelp::VString& dataFolderPath, kelp::VString& outJournalPath,
                                      kelp::VUUID& outDataLink) = 0;
  // Takes up journal as the data's journal, appending where it ends. Refusals change neither file:
  // VE_DB_JOURNAL_NEEDS_BACKUP for no journal (or one that does not exist) while the data has
  // operations; VE_DB_JOURNAL_OTHER_DATA for a journal of another data link (or of a link that
  // differs from dataLink, when that is not null); VE_DB_JOURNAL_AHEAD when it holds operations
  // the data lacks, following the data's last (IntegrateJournal them first);
  // VE_DB_JOURNAL_BEHIND when it cannot bring the data up to date; VE_DB_FILE_DAMAGED. A journal
  // that does not exist yet is started when the data has no operation.
  virtual kelp::VError OpenJournalFile(const kelp::VFile* journal, const kelp::VUUID& dataLink, bool unused = true) = 0;
  // Records path as the data's journal, without opening it; a non-null dataLink becomes the data's
  // link (a data file rebuilt from a journal takes the journal's).
  virtual kelp::VError SetJournalPath(const kelp::VString& path, const kelp::VUUID* dataLink, kelp::sLONG unused = 0) = 0;
  // Starts journaling into journal (null stops it): the saved records are flushed first, so that the
  // data holds every operation of the journal it leaves. A journal that does not exist (or an empty
  // file) is started at the data's next operation; an existing journal of the data that ends at its
  // last operation is taken up; any other existing file is refused as OpenJournalFile refuses it
  // (VE_DB_FILE_DAMAGED for a file that is no journal). A non-null dataLink becomes the data's link.
  // The path is recorded.
  virtual kelp::VError SetJournalFile(const kelp::VFile* journal, const kelp::VUUID* dataLink = nullptr,
                                      bool unused1 = false, bool unused2 = true) = 0;
  // The journal in use (a new reference), or null while journaling is off.
  virtual kelp::VFile* RetainJournalFile(CStrataBaseContext* ctx = nullptr) const = 0;
  // The data link; null when no data is open.
  virtual void GetJournalDataLink(kelp::VUUID& outLink) const = 0;
  // Records a journal path (given as text) and the data link, as SetJournalPath does.
  virtual kelp::VError SetJournalFileInfos(const kelp::VString& path, const kelp::VUUID& dataLink, bool unused = true) = 0;
  // Takes an existing journal up again (OpenJournalFile's checks), after a switch that failed.
  virtual kelp::VError ReopenJournal(const kelp::VFile* journal, const kelp::VUUID& dataLink, bool unused = false) = 0;
  // Bracket a change of journal, called by one thread: between them, other threads' calls on this
  // base wait, so that no save goes while no journal or the wrong one is set. Nested brackets count.
  virtual void BeginJournalSwitch() = 0;
  virtual void EndJournalSwitch() = 0;
  // Replays the operations of parser's journal (open, of the data's link: else
  // VE_DB_JOURNAL_OTHER_DATA) into the data, with no trigger and no journaling, in one transaction:
  // on any error the data is as it was. Operations the data holds already are passed over; from and
  // to (0: no limit) bound the operation numbers replayed; a journal that starts past the data's
  // next operation gives VE_DB_JOURNAL_BEHIND. A transaction's operations count only when its
  // commit is replayed too: what lies between a start and a roll back, or a start whose end is
  // beyond to, is skipped. The data's last operation becomes the last one replayed (or to).
  // outCount (may be null) receives the number of records written or deleted. An operation of a
  // table the structure no longer has gives VE_DB_NO_SUCH_TABLE; a data file journaling now gives
  // VE_DB_FILE_BUSY (its journal would miss the replayed operations). progress is accepted.
  virtual kelp::VError IntegrateJournal(CStrataJournalParser* parser, kelp::sLONG8 from, kelp::sLONG8 to,
                                        kelp::sLONG8* outCount, kelp::VProgressIndicator* progress) = 0;
  // Writes the operations of journal as JSON into folder: files baseName.json, then baseName_2.json
  // and so on, of perFile × 100,000 operations at most each (perFile 0 counts as 1). option 0 writes
  // the field values of each operation, 1 leaves them out. Each file is one object:
  //   {"journal": path, "dataLink": UUID, "firstOperation": n, "operations": [
  //     {"operation": n, "action": type, "actionName": text, "time": ISO 8601 text, "table": UUID,
  //      "tableName": name, "record": n, "process": n, "size": n, "user": text, "task": text,
  //      "values": {"field UUID": value, ...}} ...]}
  // with the items an operation has; values as JSON numbers, texts, true/false, null, or
  // {"base64": text} for bytes. An existing file of those names is refused
  // (kelp::VE_FILE_ALREADY_EXISTS) before anything is written.
  virtual kelp::VError ExportJournal(const kelp::VFolder* folder, const kelp::VString& baseName, kelp::sLONG8 option,
                                     const kelp::VFile* journal, kelp::VProgressIndicator* progress,
                                     kelp::sLONG perFile) = 0;

  // --- backups. LockForBackup waits for the saves under way, then holds every other context's saves
  // and commits until UnlockAfterBackup, writes the saved records and both WAL files into the data
  // and structure files and keeps them from changing, so that the files the descriptors read are
  // whole. The context that holds the lock goes on saving. A second lock, or one asked while the
  // data is closed, is refused (VE_DB_FILE_BUSY, kelp::VE_STREAM_NOT_OPENED); a failed flush
  // answers its error, and nothing stays locked.
  virtual kelp::VError LockForBackup(CStrataBaseContext* ctx) = 0;
  // Releases the lock (a context that closes holding it releases it too). savedJournal (the
  // journal that the backup set aside) is the caller's.
  virtual void UnlockAfterBackup(CStrataBaseContext* ctx, const kelp::VFile* savedJournal) = 0;
  // Descriptors of the data file and the structure file, open for reading (a reference each for the
  // caller), through which a backup reads them while they stay open.
  virtual kelp::VError GetDataSegmentDescs(std::vector<kelp::VFileDesc*>& outDescs, bool unused = true) = 0;
  // Indexes live inside the data file: none.
  virtual kelp::VError GetIndexSegmentDescs(std::vector<kelp::VFileDesc*>& outDescs, bool unused = true) = 0;
  // Data kept outside the data file: none in this engine (null).
  virtual kelp::VFolder* RetainExternalDataFolder() const = 0;

  // --- maintenance (strata_maintenance.h)
  // The raw base on this base's files (a new reference), after the cache is written; null with
  // outErr when it cannot be had.
  virtual CStrataRawDataBase* OpenBaseForMaintenance(IStrata_DataToolsIntf* feedback, kelp::VError* outErr) = 0;
  // The maintenance window's view of this base (a new reference).
  virtual CStrataMaintenanceBase* RetainMaintenanceBase(void* unused, kelp::VError* outErr) = 0;
  // The used sizes of the files (BaseStatistics); zeros for a file that is not open.
  virtual void CountEntries(BaseStatistics& outStatistics) = 0;
  // Writes a compacted copy of the open data file into file, which must not exist: the same data
  // identity, records, counters and property bag. keepJournal false also clears the copy's link to
  // a journal, so that it starts without one. VE_DB_TRANSACTION_OPEN while a context has a
  // transaction open; nothing is left at file on failure.
  virtual kelp::VError CompactDataTo(const kelp::VFile* file, IStrata_DataToolsIntf* feedback, bool keepJournal) = 0;
  // Repair by record scan: reads the pages of dataFile (a data file of this structure, damaged or
  // not, never changed) and fills outResult with a "datatable" element per data table found
  // ("datatable_num", "records_count", "table_num", "table_name") and a "missing_datatable"
  // element per table of records whose table is unknown; outInfo receives the scan (a new
  // reference) for Recover.
  virtual kelp::VError CompactInto(const kelp::VFile* dataFile, kelp::VValueBag* outResult, CStrataRecoverInfo** outInfo,
                                   IStrata_DataToolsIntf* feedback) = 0;
  // Writes into this base's open data the records of the data tables that scanResult lists (its
  // "datatable" elements, or those marked "matching_datatable" when any is), from the scan info
  // (or the one SetRecoverInfo gave).
  virtual kelp::VError Recover(const kelp::VValueBag* scanResult, CStrataRecoverInfo* info,
                               IStrata_DataToolsIntf* feedback) = 0;
  // Keeps info (retained; null forgets it) for the next Recover.
  virtual void SetRecoverInfo(CStrataRecoverInfo* info) = 0;

  // --- contexts, triggers and housekeeping
  // A base context that belongs to no process (a new reference), with a process context of its own
  // for its extra data. user is accepted as the program passes it.
  virtual CStrataBaseContext* NewContext(const kelp::VUUID* user = nullptr, kelp::sLONG unused1 = 0,
                                         kelp::sLONG unused2 = 0) = 0;
  // Installs the program's trigger callback (null removes it); answers the previous one, which the
  // program deletes.
  virtual StrataTriggerManager* SetTriggerManager(StrataTriggerManager* manager) = 0;
  // Housekeeping after a process has moved between records: closes the process contexts the
  // program has released. ctx may be null.
  virtual void ExecutePeriodicTasks(CStrataBaseContext* ctx = nullptr) = 0;

  // --- SQL export of every table's records (strata_sql_export.h); null options take the defaults.
  // Errors: kelp::VE_STREAM_NOT_OPENED without data, kelp::VE_FOLDER_NOT_FOUND, the errors of
  // writing a file, kelp::VE_FILE_ALREADY_EXISTS, kelp::VE_INVALID_PARAMETER for options out of
  // range. progress is accepted.
  virtual kelp::VError ExportToSQL(CStrataBaseContext* ctx, const kelp::VFolder* folder,
                                   kelp::VProgressIndicator* progress, const StrataSQLExportOptions* options) = 0;

  // --- the bracket of a bulk import (the records are saved in between, through a context of the
  // base, as ever; the journal goes on recording them). CheckBeforeDataImport answers (and
  // pushes) why an import cannot start now: kelp::VE_STREAM_NOT_OPENED without data,
  // VE_DB_FILE_NOT_WRITABLE for read-only data, VE_DB_FILE_BUSY while an import runs already,
  // VE_DB_INDEX_BUILDING while indexes are being built, VE_DB_TRANSACTION_OPEN while a context has
  // a transaction open. BeginDataImport pauses the upkeep of every index in force (their SQLite
  // indexes and word tables are dropped; a paused unique index checks nothing) and lets the saved
  // records wait in the cache up to half the cache size before a flush. EndDataImport flushes,
  // builds every paused index once (waiting for the builds) and answers the flush's error, if any;
  // a unique index that meets duplicate keys is removed and keeps VE_DB_DUPLICATE_KEYS as its
  // build error. Each call outside its place does nothing.
  virtual kelp::VError CheckBeforeDataImport() = 0;
  virtual void BeginDataImport() = 0;
  virtual kelp::VError EndDataImport(kelp::sLONG unused1 = 0, kelp::sLONG unused2 = 0, kelp::sLONG unused3 = 0) = 0;
  // The indexes the last EndDataImport built (those that failed too), a reference each for the
  // caller: GetBuildError and RetainTargetField tell what went wrong where.
  virtual void RetainImportIndexes(std::vector<CStrataIndex*>& outIndexes, kelp::sLONG unused1 = 0,
                                   kelp::sLONG unused2 = 1) = 0;

  // --- primary keys. CheckPrimaryKeys sets result's "tables" to an array of the tables whose
  // primary key has a problem, each {"ID": table UUID, "name": name, "primaryKeyValidityState":
  // 2 duplicate values, 3 null values, 4 no primary key} (nulls reported before duplicates), and
  // outCount (may be null) to their number. Saved records are flushed first; a transaction open in
  // any context is refused (VE_DB_TRANSACTION_OPEN): its records would not be seen. progress is
  // accepted. GetTablesThatCannotBeLogged sets result's "tables" to the journaled tables without a
  // primary key, in the same form (state 4): the journal identifies their records by primary key.
  virtual kelp::VError CheckPrimaryKeys(CStrataBaseContext* ctx, kelp::VProgressIndicator* progress,
                                        kelp::sLONG8* outCount, kelp::VJSONObject* result, kelp::sLONG unused = 0) = 0;
  virtual void GetTablesThatCannotBeLogged(kelp::VJSONObject* result) = 0;

  // --- dropped tables. The data file keeps the definition of each of its tables (fields with
  // their UUIDs and numbers, primary key, extra properties; not the indexes and relations), as of
  // the last structure change or writable opening. GetTablesToResurrect lists the tables whose
  // data is in the file but that the structure no longer has, by number: their names and UUIDs
  // (VE_STREAM_NOT_OPENED without data). ResurrectTable(name) creates the table again from its
  // definition (names compared without case, exact case first): same UUID, fields and records;
  // same number unless another table took it. VE_DB_NO_SUCH_TABLE (with "name") when no dropped
  // table has that name; the creation's errors otherwise (a name in use, a read-only base).
  virtual kelp::VError GetTablesToResurrect(CStrataBaseContext* ctx, std::vector<kelp::VString>& outNames,
                                            std::vector<kelp::VUUID>& outIDs) = 0;
  virtual kelp::VError ResurrectTable(const kelp::VString& name, CStrataBaseContext* ctx) = 0;

  // --- diagnostics and operations without a server yet (strata_diagnostics_sqlite.cpp)
  // A JSON object of measures: {"structureStamp", "dataFile" (path, empty without data),
  // "tables": [{"number", "name", "records"}]} (records counted with the saved ones, -1 without
  // data). options is accepted.
  virtual kelp::VJSONValue RetainMeasures(const kelp::VJSONValue& options) = 0;
  // Object-notation data classes are served by no component yet: no class (null).
  virtual kelp::IRefCountable* RetainDataClass(const kelp::VString& name) = 0;
  // The project methods exposed to REST changed (added, renamed, removed or their REST settings).
  // The base only counts the notices until a REST server reads its catalogue; the count lets such a
  // reader know that the catalogue it holds is stale.
  virtual void NotifyRESTMethodsChanged() = 0;
  virtual kelp::uLONG GetRESTMethodsChangeCount() const = 0;
  // The operations the program knows only by slot number: stubs until their server exists (57 and
  // 59 answer false, 58 does nothing, 112 and 113 answer empty lists of files, each a reference
  // for the caller).
  virtual bool SlotOperation57(CStrataBaseContext* ctx, bool flag, kelp::sLONG value) = 0;
  virtual void SlotOperation58(CStrataBaseContext* ctx) = 0;
  virtual bool SlotOperation59(CStrataBaseContext* ctx, bool flag, kelp::sLONG value) = 0;
  virtual std::vector<std::pair<kelp::sLONG, kelp::VFile*>> SlotOperation112(bool flag) = 0;
  virtual std::vector<std::pair<kelp::sLONG, kelp::VFile*>> SlotOperation113(bool flag) = 0;

 protected:
  ~CStrataBase() override = default;
};
