// CompactDataTools: the compaction and repair of a data file (or of a structure file alone) into new
// files that then take the place of the originals, and CompactDatabase, which prepares such a run
// from paths and an option word.
//
// The replacement never leaves the data folder without a data file: the compacted file is first
// made complete and checked (it opens read-only with the structure, and SQLite's quick check of it
// passes), then the original is renamed aside in its own folder, the compacted file renamed into
// the original's name (one rename on one file system), and only then is the set-aside original
// moved into the dated archive folder. A failure at any step renames back what was renamed; a
// failed move into the archive leaves the original beside the new file under its set-aside name,
// logged. Every move is a "move" element of the log.
#pragma once

#include <cstdint>
#include <functional>

#include "tools/maintenance/data_tools.h"

class CStrataRecoverInfo;
class VFormContext;

// Options of CompactDatabase.
enum : uint32_t {
  kCompactOption_Repair = 0x200,
  kCompactOption_RecoverMode = 0x800,
  kCompactOption_ScanOnly = 0x1000,
  kCompactOption_StructureOnly = 0x2000,
  kCompactOption_NoLog = 0x4000,
  kCompactOption_OwnProcess = 0x8000,
  kCompactOption_EngineCompaction = 0x10000,
  kCompactOption_EngineCompactionNoJournal = 0x20000,
  kCompactOption_TimeStampLogName = 0x40000,
};

// The steps of the replacement, for failure injection in tests.
enum class ECompactReplaceStep {
  kSetAside,       // the original renamed aside in its folder
  kMoveIn,         // the compacted file renamed into the original's name
  kArchive,        // the set-aside original moved into the archive folder
  kMoveIndex,      // the original index file moved into the archive folder
  kMoveIndexIn,    // the compacted index file moved into the original's place
  kMoveJournal,    // the journal moved into the archive folder
  kMoveExternal,   // an external data folder moved
};
// A hook called before each step with the paths involved; a non-zero answer makes that step fail
// with it. Null removes it.
void SetCompactReplaceFaultHook(std::function<kelp::VError(ECompactReplaceStep, const kelp::VFilePath& from,
                                                            const kelp::VFilePath& to)> hook);

// What the Repair page keeps between the scan run and the recovery run.
class ICompactRepairPage {
 public:
  virtual ~ICompactRepairPage() = default;
  virtual void NotifyJobIsRunning() {}
  virtual void NotifyJobIsOver() {}
  // The engine's recovery information (retained by the page; null forgets it).
  virtual CStrataRecoverInfo* GetRecoverInfo() = 0;
  virtual void SetRecoverInfo(CStrataRecoverInfo* info) = 0;
  // The scan's result: a bag of "datatable" and "missing_datatable" elements.
  virtual void SetScanResult(kelp::VValueBag* result) = 0;
  virtual kelp::VValueBag* GetScanResult() = 0;
};

class CompactDataTools : public GenericDataTools {
 public:
  CompactDataTools(kelp::VFile* structureFile, kelp::VFile* dataFile, kelp::VFile* targetFile, VQ7Database* database);
  ~CompactDataTools() override;

  const char* GetJobName() const override { return fRepair ? "Repair" : "Compact"; }
  int32_t GetLogKind() const override { return fRepair ? kQ7LogKind_Repair : kQ7LogKind_Compact; }
  kelp::VError DoJob() override;
  bool OpenStructReadWrite() const override { return true; }
  bool TreatsErrorsAsWarnings() const override { return fRepair; }
  // A record scan goes on past damage whatever the mode: finding it is its work.
  bool StopsAtErrors() const override { return !fRepair && !fRecoverMode; }

  // The new base of the target (a new reference), or null with outErr.
  CStrataBase* CreateTargetBase(const kelp::VFile* file, kelp::VError& outErr);
  void SetArchiveFolder(kelp::VFolder* folder) { fArchiveFolder = kelp::VRefPtr<kelp::VFolder>(folder); }
  kelp::VFolder* GetArchiveFolder() const { return fArchiveFolder.Get(); }
  kelp::VFile* GetTargetFile() const { return fTargetFile.Get(); }
  // The page of a scan and a recovery run (not owned; null: none). Without a page, a scan run keeps
  // its result here and hands the recovery information back to the engine.
  void SetRepairPage(ICompactRepairPage* page) { fRepairPage = page; }
  kelp::VValueBag* GetScanResult() const { return fScanResult.Get(); }

  static void GetCurrentDBLastOperationInfos(int32_t& outStatus, kelp::VTime& outTime, bool local);
  static void ResetLastOperationInfos();
  static VDataToolsLastOperation& LastOperation();

  bool fReplaceOriginals = false;
  bool fRepair = false;
  bool fRecoverMode = false;
  bool fScanOnly = false;
  bool fEngineCompaction = false;
  bool fKeepJournal = true;

 private:
  kelp::VError ScanRun();
  kelp::VError CheckCompactedFile(const kelp::VFile* file);
  // The moves; an error when the compacted files were to take the originals' place and did not.
  kelp::VError MoveOriginals(const kelp::VFile* workFile);
  // The safe replacement of source by replacement (see the file's header); archived receives the
  // free name in the archive folder. Answers whether replacement took the source's place.
  bool ReplaceFile(const kelp::VFile* source, const kelp::VFile* replacement, const kelp::VFilePath& archived);
  void MoveJournal(const kelp::VFolder* sourceFolder);

  kelp::VRefPtr<kelp::VFile> fTargetFile;
  kelp::VRefPtr<kelp::VFolder> fArchiveFolder;
  ICompactRepairPage* fRepairPage = nullptr;
  kelp::VRefPtr<kelp::VValueBag> fScanResult;
};

// The first of name.ext, name_1.ext, name_2.ext... that does not exist in folder.
bool FindAvailableName(const kelp::VFolder* folder, const kelp::VFile* file, kelp::VFilePath& outPath);
// The dated archive folder's name: the string of group 1012 (69, or 70 for a repair) and the date.
kelp::VString MakeArchiveFolderName(bool repair, const kelp::VTime& localNow);
// The clock the dated folder is named by (tests fix it); null: the system's.
void SetCompactClock(std::function<kelp::VTime()> clock);

// Prepares and runs a compaction or repair (see the options). ioDataPath receives the full path of
// the data file used, ioArchivePath (null: not given) that of the dated archive folder, or empty;
// outArchivePath (may be null) receives that path too, also when no archive path was given.
kelp::VError CompactDatabase(const kelp::VString& structurePath, kelp::VString& ioDataPath,
                             kelp::VString* ioArchivePath, uint32_t options, const kelp::VString& methodName,
                             VDBLanguageContext* context, VFormContext* formContext, bool allowOwnProcess,
                             kelp::VProgressIndicator* progress, kelp::VString* outLogPath,
                             ICompactRepairPage* repairPage = nullptr, kelp::VString* outArchivePath = nullptr);
