// CStrataManager: the engine's entry point, which opens and creates bases and holds the cache
// figures.
#pragma once

#include "engine/strata_callbacks.h"
#include "engine/strata_intl.h"
#include "engine/strata_types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VCppMemMgr;
class VStream;
}  // namespace kelp

// One manager per process. Every operation that answers an object whose name starts with Retain,
// New, Create or Open gives the caller a reference to release; errors are pushed on the calling
// task's error stack and answered (or stored in outErr when one is given).
class IStrata_DataToolsIntf;
class CStrataRawDataBase;

class CStrataManager : public kelp::IRefCountable {
 public:
  // The process's manager, created on first call, with a reference for the caller. The
  // localization manager is accepted for the engine's messages and not needed by this engine.
  static CStrataManager* RetainManager(VQ7LocalizationManager* localizer = nullptr);

  // Starts the engine's services; answers VE_OK. The background flush runs whenever a data file is
  // open, started or not.
  virtual kelp::VError StartComponent(kelp::sLONG options) = 0;
  // Stops background work before a close or a quit: the background flush stops (after writing
  // every cache once more); it starts again with the next data file opened. waitMillis is accepted
  // (the stop waits for a flush under way, which ends by itself).
  virtual void StopBackgroundTasks(kelp::sLONG waitMillis) = 0;
  // The system goes to sleep: every cache is written and the background flush waits for WakeUp.
  virtual void PrepareForSleep() = 0;
  virtual void WakeUp() = 0;

  // --- the program's side (strata_callbacks.h). Bridges and progress objects are borrowed: the
  // program keeps them alive while they are installed, and installs null before they go.
  virtual void SetApplicationInterface(IStrata_ApplicationIntf* bridge) = 0;
  virtual void SetGraphicsInterface(IStrata_GraphicsIntf* bridge) = 0;
  // The creator of the arrays of values of a kind ('dsvv', 'dscv'); null removes it.
  virtual void RegisterArrayOfValuesCreator(kelp::OsType kind, StrataArrayOfValuesCreator creator) = 0;
  // The creator of language expressions; kelp::VE_INVALID_PARAMETER for null.
  virtual kelp::VError RegisterLanguageExpressionCreator(StrataLanguageExpressionCreator creator) = 0;
  // The default progress objects of engine work (A: long operations, B: the flush, C: the cache),
  // or null for none.
  virtual void SetProgressIndicatorA(kelp::VProgressIndicator* indicator) = 0;
  virtual void SetProgressIndicatorB(kelp::VProgressIndicator* indicator) = 0;
  virtual void SetProgressIndicatorC(kelp::VProgressIndicator* indicator) = 0;

  // --- bases
  // Opens a structure file (and its structure base). writable false opens read-only; writable true
  // fails with VE_DB_FILE_NOT_WRITABLE on a file that cannot be written, VE_DB_FILE_BUSY when
  // another engine holds it, VE_DB_NEWER_VERSION for a newer minor version. VE_DB_NOT_A_STRUCTURE
  // for anything that is not a structure file of this engine, VE_DB_FILE_DAMAGED for a damaged one,
  // kelp::VE_FILE_NOT_FOUND for a missing file. A refused file is left as it was.
  virtual CStrataBase* OpenBase(const kelp::VFile* structureFile, kelp::uLONG flags, kelp::VError* outErr,
                                bool writable) = 0;
  // Prepares a "base" definition read from a document for CStrataBase::CreateElements: checks that
  // it is a base definition (its attributes and the names of its elements; VE_DB_BAD_DEFINITION
  // with the "key" otherwise) before any file is made. This engine reads the document's keys as
  // they stand and adds nothing.
  virtual kelp::VError BuildStructureDefinition(kelp::VValueBag& definition) = 0;
  // Creates a new structure file: an empty structure whose structure base holds table 1
  // "Resources". flags 2 gives a writable base, 0 a read-only one. intl null takes the default
  // settings; uuid null a new random identity. An existing file is never replaced
  // (kelp::VE_FILE_ALREADY_EXISTS); a failed creation leaves no file behind.
  virtual CStrataBase* CreateBase(const kelp::VFile* file, kelp::uLONG flags, const StrataIntlSettings* intl,
                                  kelp::VError* outErr, bool unused = true, const kelp::VUUID* uuid = nullptr) = 0;
  // The extra properties kept in a structure or data file, read without opening it as a base (a
  // new reference, or null with the error), with the file's format version (major << 32 | minor)
  // and its identity (a structure's UUID, a data file's UUID). The outs may be null. For a file
  // that is not one of ours: VE_DB_NOT_A_STRUCTURE.
  virtual kelp::VValueBag* RetainDataFileExtraProperties(const kelp::VFile* file, kelp::uLONG8* outVersion,
                                                         kelp::VUUID* outUUID, kelp::VError* outErr) = 0;
  // Whether a base opened on structureFile would take dataFile as its data, looked at without opening
  // or changing either file: VE_OK, or the refusal OpenData would give, pushed with the path:
  // VE_DB_DATA_REFUSED for a file that is not a data file of that structure, VE_DB_FILE_BUSY when
  // another engine or program holds the data file's lock (exclusive when writable), the errors of
  // a missing, damaged or foreign structure file as RetainDataFileExtraProperties gives them.
  // Versions and write access are left to OpenData. Lets a caller refuse a data file before it
  // starts writing to the structure.
  virtual kelp::VError CheckDataFileOfStructure(const kelp::VFile* structureFile, const kelp::VFile* dataFile,
                                                bool writable) = 0;
  // The format this engine writes: major << 32 | minor.
  virtual kelp::uLONG8 GetEngineFileVersion() const = 0;
  // The raw base (strata_maintenance.h) on a structure file and its data file (may be null), both
  // read-only: a new reference, or null with outErr (kelp::VE_FILE_NOT_FOUND for a missing file).
  // mode is accepted as the program passes it (3).
  virtual CStrataRawDataBase* OpenBaseForMaintenance(const kelp::VFile* structureFile, const kelp::VFile* dataFile,
                                                     IStrata_DataToolsIntf* feedback, kelp::VError* outErr,
                                                     kelp::sLONG mode = 3) = 0;
  // The name rule of tables (kind 1) and fields (kind 2): VE_DB_INVALID_NAME for an empty name, one
  // longer than 31 characters (counted as characters, not UTF-16 units), with a control character,
  // a lone surrogate, '[', ']', or spaces at either end;
  // VE_DB_NAME_ALREADY_USED when another table of base (another field of table) has the name,
  // compared without case. base and table may be null (then only the form is checked); table is
  // the table being renamed for kind 1 and the field's table for kind 2. Does not push the error.
  virtual kelp::VError IsValidName(const kelp::VString& name, kelp::sLONG kind, CStrataBase* base,
                                   CStrataTable* table) = 0;

  // --- cache
  virtual kelp::uLONG8 GetCacheSize() const = 0;
  // Sets the cache (spread over the open files' connections); outActual (may be null) receives the
  // size kept. keepInPhysicalMemory is accepted and not needed.
  virtual kelp::VError SetCacheSize(kelp::uLONG8 size, bool keepInPhysicalMemory, kelp::uLONG8* outActual) = 0;
  virtual kelp::uLONG8 GetFlushThreshold() const = 0;
  virtual void SetFlushThreshold(kelp::uLONG8 size) = 0;
  // A proposal: percent of the physical memory less reserved, kept between minSize and maxSize.
  virtual kelp::uLONG8 ComputeBestCacheSize(kelp::uLONG8 maxSize, kelp::uLONG8 minSize, kelp::uLONG8 reserved,
                                            kelp::sLONG percent) const = 0;
  // The memory the cache may use and the memory it uses now.
  virtual void GetCacheMemorySizes(kelp::uLONG8& outTotal, kelp::uLONG8& outUsed) const = 0;
  // Writes the saved records of the engine's cache to their data files, one SQLite transaction per
  // file, each synced through the file's WAL: when it returns, every commit is on the disk. The WAL
  // is folded into the file itself by the background flush, and before anything reads the file
  // itself (a file's close, a backup lock); emptyCache folds it now as well and drops the cached
  // pages. A file that cannot be written keeps its records in the cache (the error is pushed).
  // reason (206 program, 200 language) is kept for the event log. The flush threshold is the size
  // of saved records past which a save flushes its file first.
  virtual void FlushCache(bool wait, bool emptyCache, kelp::sLONG reason) = 0;
  // The settings the program pushes to the engine: the flush delay, in milliseconds (the settings'
  // default is 20000). No saved record waits in the cache longer than that: a background flush
  // writes every cache at that interval, and folds the files' WALs into the files. A delay below 1 keeps the current one.
  virtual void SetParameterFromSettings(kelp::sLONG flushDelayMilliseconds) = 0;
  virtual kelp::sLONG GetFlushDelay() const = 0;

  // --- named selections kept on a server
  // Writes, after a named selection a client sends its server, the engine's own data that lets the
  // server keep the selection's records cached for that client. This engine keeps no such cache
  // and writes nothing.
  virtual kelp::VError RegisterNamedSelection(kelp::VStream& /*stream*/, CStrataBaseContext* /*ctx*/) {
    return kelp::VE_OK;
  }

  // --- process contexts (see strata_context.h)
  // A new process context with a new identity (a new reference). unused is accepted as the program
  // passes it.
  virtual CStrataContext* NewContext(bool unused = false) = 0;
  // An empty query over collections (strata_query.h).
  virtual CStrataCollectionQuery* NewCollectionQuery() = 0;
  // A new journal parser (strata_journal.h).
  virtual CStrataJournalParser* NewJournalParser() = 0;
  // The open context of that identity, or a new one with it (a new reference); null for a null id.
  virtual CStrataContext* RetainContextByID(const kelp::VUUID& id, bool unused = false) = 0;

  // --- a lost structure. Makes a new structure file at structureFile (never over an existing
  // file: kelp::VE_FILE_ALREADY_EXISTS) from the table definitions dataFile keeps (see
  // CStrataBase::GetTablesToResurrect), with the identity the data belongs to, so that the data
  // opens with it: every table and field with its UUID and number; indexes and relations are not
  // kept and are made again by the program. The data file is only read. VE_DB_NO_SUCH_TABLE when it
  // keeps no definition (a file of an earlier version); VE_DB_DATA_REFUSED for a file that is not
  // a data file. A failure leaves no structure file.
  virtual kelp::VError RebuildMissingStructure(const kelp::VFile* structureFile, const kelp::VFile* dataFile) = 0;

  // --- diagnostics (strata_diagnostics_sqlite.cpp)
  // The cache's allocator statistics: this engine has no allocator of its own, so null (callers
  // read GetCacheMemorySizes).
  virtual kelp::VCppMemMgr* GetCacheStatistics() const = 0;
  // A JSON object: {"cacheSize", "flushThreshold", "flushDelay" (ms), "total", "used" (bytes, as
  // GetCacheMemorySizes), "events": [the last logged events, oldest first]}, with "base": its name
  // and "dataFile": its data file's path when base is given. options is accepted.
  virtual kelp::VJSONValue RetainCacheInfo(const kelp::VJSONValue& options, CStrataBase* base) = 0;
  // Keeps an event in the engine's event log (the last 100, in RetainCacheInfo's "events").
  virtual void LogEvent(const kelp::VString& text) = 0;
  // Private test hooks. RunTest("flush") flushes every cache (VE_OK); another name answers
  // kelp::VE_UNIMPLEMENTED. TestCache(n) answers figure n: 0 the cache size, 1 the bytes in use, 2
  // the flush threshold, 3 the flush delay; -1 for another n.
  virtual kelp::VError RunTest(const kelp::VString& name) = 0;
  virtual kelp::sLONG8 TestCache(kelp::sLONG8 figure) = 0;
  // The engine's live objects by class, a JSON object of counts: {"base", "table", "field",
  // "relation", "index", "context", "baseContext", "record", "selection", "set", "query",
  // "queryResult", "subTableValue"}.
  virtual kelp::VJSONValue RetainObjectsInfo() const = 0;
  // Leak tracking: a start forgets what was tracked before; the objects made from then until the
  // stop are watched until they go. GetMemoryLeaks answers the JSON text {"tracking": true while
  // started, "total": watched objects still alive, "leaks": {"<class>": count, ...}} (the classes
  // of RetainObjectsInfo that have some).
  virtual void StartMemoryLeakTracking() = 0;
  virtual void StopMemoryLeakTracking() = 0;
  virtual void GetMemoryLeaks(kelp::VString& outReport) const = 0;
  // The cache log: a text file, UTF-8, created new at file (never over an existing one:
  // kelp::VE_FILE_ALREADY_EXISTS; a missing folder, the program's Logs folder, is made, its parent
  // must exist). Its first lines are "Cache log started\t<local time>" and the description's
  // attributes, one "<name>\t<value>" line each; then one line per cache event while it runs,
  // "<local time>\t<event>\t<details>": "flush" (data file path, rows written, bytes, milliseconds,
  // cache bytes in use; "flush failed" with the error's code), "cacheSize", "flushThreshold",
  // "flushDelay" and the texts of LogEvent ("event"); "Cache log stopped" ends it. A start while one
  // runs stops that one once the new file is made (a refused start leaves it running). StopCacheLog
  // with none running does nothing.
  virtual kelp::VError StartCacheLog(const kelp::VFile* file, const kelp::VValueBag* description) = 0;
  virtual void StopCacheLog() = 0;
  virtual bool IsCacheLogStarted() const = 0;
  // Engine parameters by selector: 42 and 61 two engine-wide values kept and answered (0 at
  // start, 0 to 2^31-1), 65 the cache log (reading answers 1 while it runs, else 0; writing 0
  // stops it; a start goes through StartCacheLog, which takes the file and its description: any
  // other value is refused), 95 the flush delay in milliseconds (1 to 86,400,000; as
  // SetParameterFromSettings). Another selector or a value out of range: kelp::VE_INVALID_PARAMETER.
  virtual kelp::VError GetEngineParameter(kelp::sLONG selector, kelp::sLONG8& outValue) const = 0;
  virtual kelp::VError SetEngineParameter(kelp::sLONG selector, kelp::sLONG8 value) = 0;
  // REST sessions and SQL views do not exist in this engine yet: no session, nothing to close, no
  // description (a null value), no view (an empty array).
  virtual void GetRESTSessions(std::vector<kelp::VUUID>& outSessions) const = 0;
  virtual void CloseUserSessions(const kelp::VUUID& user) = 0;
  virtual kelp::VJSONValue RetainUserSessionInfo(const kelp::VUUID& user) const = 0;
  virtual kelp::VJSONValue RetainSchemaList() const = 0;

 protected:
  ~CStrataManager() override = default;
};
