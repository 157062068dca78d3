// The data maintenance tools: GenericDataTools, the common run of a verification, compaction or
// repair (start sequence, XML log, callback method, progress and stop), VDataToolsIntfFeedback,
// through which the engine's maintenance object reports problems and progress, and VerifyDataTools.
// The compaction and repair tool is in compact_tools.h.
//
// A tool is made by its caller, configured through its settings, started once with Start and then
// deleted. Every problem goes into the log "verifylog", an XML file in the database's "Logs"
// folder, written as the run goes and closed (every element ended) whatever stops the run. The log
// holds names of tables, fields, indexes and files, counts and codes, never a field's value.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/strata_maintenance.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/data_tools_report.h"
#include "structure/q7_log_files.h"

namespace kelp {
class VFileStream;
class VProgressIndicator;
class VSaxWriter;
}  // namespace kelp
class CStrataBase;
class VDBLanguageContext;
class VLanguageParameterList;
class VQ7Database;
class VQ7TaskConcrete;
class VDataToolsIntfFeedback;
class VFormContext;


// Status of the last run of a kind on the open database: 0 no log found, 1 the log has no end, 2
// unknown, 3 success, 4 failure, 5 the log cannot be read; the bit below set besides when the user
// stopped the run.
enum : int32_t {
  kQ7LastStatus_NoLog = 0,
  kQ7LastStatus_Unfinished = 1,
  kQ7LastStatus_Unknown = 2,
  kQ7LastStatus_Success = 3,
  kQ7LastStatus_Failure = 4,
  kQ7LastStatus_Unreadable = 5,
  kQ7LastStatus_UserCanceled = 1 << 24,
};

// The abort code of a stop by the user or by the process's interrupt.
constexpr int32_t kDataToolsUserAbort = -128;

// The number of errors, and of warnings, one engine step logs; the rest is summed up in one line.
constexpr int32_t kDataToolsProblemsPerStep = 199;

class GenericDataTools : public kelp::VObject, public IDataToolsReport {
 public:
  // On structureFile and dataFile when either is given; otherwise on database, or on the
  // application's open database when database is null (its files when it is local).
  GenericDataTools(kelp::VFile* structureFile, kelp::VFile* dataFile, VQ7Database* database);
  ~GenericDataTools() override;
  GenericDataTools(const GenericDataTools&) = delete;
  GenericDataTools& operator=(const GenericDataTools&) = delete;

  virtual const char* GetJobName() const = 0;
  virtual int32_t GetLogKind() const = 0;
  virtual kelp::VError DoJob() = 0;
  bool OpenStructReadWrite() const override { return false; }

  // Runs the tool once: the result of the job, or the error that prevented it. A stop by the user
  // answers kelp::VE_USER_ABORT, a stop by the callback method the value it answered.
  kelp::VError Start(VDBLanguageContext* context);
  // The full path of the log this run writes (empty when none is written); kelp's error 2 when the
  // tool has no structure file and is not on the open database.
  kelp::VError GetLogPath(kelp::VString& outPath) const;

  // ----- Reporting into the log, the callback method and the progress indicator
  void BeginLogIndentation(const kelp::VString& title);
  void EndLogIndentation();
  void BeginErrorLogItem(int32_t type, int32_t number);
  void BeginWarningLogItem(int32_t type, int32_t number);
  void BeginInfoLogItem();
  // Text of the item begun; characters below 32 are written as their abbreviation, "(LF)".
  void AddLogItem(const kelp::VString& text);
  void AddLogItemFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void EndLogItem();
  // The numbered string number of group type formatted with the names ("{Name}", "{Name2}", ...),
  // or name itself when both are 0; logged as an error (warning) item and sent to the callback
  // (kind 3, or 5, with the code 32).
  void ReportError(int32_t type, int32_t number, const kelp::VString& name, const kelp::VString& name2,
                   const kelp::VString& name3 = kelp::VString(), const kelp::VString& name4 = kelp::VString());
  void ReportError(int32_t type, int32_t number, const kelp::VString& name) {
    ReportError(type, number, name, kelp::VString());
  }
  void ReportWarning(int32_t type, int32_t number, const kelp::VString& name, const kelp::VString& name2,
                     const kelp::VString& name3 = kelp::VString(), const kelp::VString& name4 = kelp::VString());
  void ReportWarning(int32_t type, int32_t number, const kelp::VString& name) {
    ReportWarning(type, number, name, kelp::VString());
  }
  void ReportError(int16_t group, int16_t index, const kelp::VString& text1, const kelp::VString& text2) override {
    ReportError(int32_t(group), int32_t(index), text1, text2);
  }
  void ReportWarning(int16_t group, int16_t index, const kelp::VString& text1, const kelp::VString& text2) override {
    ReportWarning(int32_t(group), int32_t(index), text1, text2);
  }
  void ReportInfo(const kelp::VString& text);
  void NotifyInternalError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // An error item typed by the error's component and number; its text the key localized, or
  // defaultText.
  void LogError(kelp::VError error, const char* key, const char* defaultText);
  void Progress(kelp::sLONG8 current, kelp::sLONG8 maximum);
  // Whether the run must stop; a stop asked by the user (indicator or interrupt) is taken here.
  bool IsAbort();
  // Runs the callback method ($1 kind, $2 code, $3 text, $4 a, $5 b); a non-zero answer stops the run.
  void CallCallbackMethod(int32_t kind, int32_t code, const kelp::VString& text, int32_t a, int32_t b);
  void NotifyEndOneCheck(int32_t a, int32_t b);

  // Logged moves: a "move" element with "from" and "to", an empty "error" item inside when it failed.
  // A failure given is the move's answer, without moving.
  kelp::VError MoveFile(const kelp::VFile* file, const kelp::VFilePath& path, kelp::VError failure = kelp::VE_OK);
  kelp::VError MoveFolder(const kelp::VFolder* folder, const kelp::VFilePath& destination,
                          kelp::VError failure = kelp::VE_OK);

  // ----- State read by the feedback and the callers
  bool IsAborted() const { return fAborted.load(); }
  int32_t GetAbortCode() const { return fAbortCode.load(); }
  void Abort(int32_t code);
  int32_t GetStepCode() const { return fStepCode; }
  const kelp::VString& GetProgressMessage() const { return fProgressMessage; }
  void SetProgressMessage(const kelp::VString& message) { fProgressMessage = message; }
  VDataToolsIntfFeedback* GetFeedback() const { return fFeedback.get(); }
  kelp::VFile* GetStructureFile() const { return fStructureFile.Get(); }
  kelp::VFile* GetDataFile() const { return fDataFile.Get(); }
  VQ7Database* GetDatabase() const { return fDatabase; }
  bool IsOnCurrentDatabase() const { return fOnCurrentDatabase; }
  // Whether the engine's problems of error level count as warnings (a compaction in repair mode).
  virtual bool TreatsErrorsAsWarnings() const { return false; }
  // Whether the engine must stop at a problem of error level that is not 143 (a compaction).
  virtual bool StopsAtErrors() const { return false; }
  // The answer of the last run (what Start answered), kept for the caller.
  kelp::VError GetResult() const { return fResult; }

  // Settings, set by the caller before Start.
  kelp::VProgressIndicator* fProgressIndicator = nullptr;  // not retained
  kelp::VString fCallbackMethod;
  bool fOpenRawBase = true;
  bool fStructureOnly = false;
  bool fWriteLog = true;
  bool fTimeStampLogName = false;
  bool fOwnProcess = false;

  // Runs the verification (or repair) of the design resources of the structure (the tool's, or
  // structureFile) on the database that RetainDatabaseForStructureCheck gives.
  void VerifyDesignResources(bool repair, kelp::VFile* structureFile = nullptr);

  // Entry of a process of kind -22 started for a tool (argument: VTaskParams_VerifyTask).
  static void VerifyTask(VQ7TaskConcrete* process, kelp::IRefCountable* parameters);
  // Runs tool in a new process of kind -22 named name, which deletes it when it ends; the process
  // number, or -1 (the tool is then deleted too).
  static int32_t StartInOwnProcess(GenericDataTools* tool, VDBLanguageContext* context);

 protected:
  kelp::VError OpenLog();
  void CloseLog();
  void ReportProblem(bool error, int32_t type, int32_t number, const kelp::VString& name, const kelp::VString& name2,
                     const kelp::VString& name3, const kelp::VString& name4);
  void WriteItemText(const kelp::VString& text);
  void StartItem(const char* element);
  void BeginMoveItem(const kelp::VFilePath& from, const kelp::VFilePath& to);
  void EndMoveItem(bool failed);

  CStrataRawDataBase* fRawBase = nullptr;  // one reference
  std::unique_ptr<VDataToolsIntfFeedback> fFeedback;
  kelp::VRefPtr<kelp::VFile> fStructureFile;
  kelp::VRefPtr<kelp::VFile> fDataFile;
  VQ7Database* fDatabase = nullptr;  // not retained
  CStrataBase* fOpenedBase = nullptr;  // one reference
  kelp::VRefPtr<kelp::VValueBag> fDataExtraProperties;
  kelp::VError fDataExtraPropertiesError = kelp::VE_OK;
  VDBLanguageContext* fLanguageContext = nullptr;  // retained during Start
  std::unique_ptr<kelp::VFileStream> fLogStream;
  std::unique_ptr<kelp::VSaxWriter> fLogWriter;
  kelp::VString fProgressMessage;
  int32_t fLogDepth = 0;
  int32_t fStepCode = 0;
  // Written by the tool's process, read by a caller that watches it from another thread.
  std::atomic<bool> fAborted{false};
  std::atomic<int32_t> fAbortCode{0};
  bool fOnCurrentDatabase = false;
  kelp::VError fResult = kelp::VE_OK;
  kelp::VTime fStartTime;
};

// The engine's feedback during a maintenance operation, reported into the running tool.
class VDataToolsIntfFeedback : public kelp::VObject, public IStrata_DataToolsIntf {
 public:
  explicit VDataToolsIntfFeedback(GenericDataTools* tool) : fTool(tool) {}
  ~VDataToolsIntfFeedback() override = default;

  kelp::VError AddProblem(const kelp::VValueBag& problem) override;
  void OpenProgression(const kelp::VString& title, kelp::sLONG8 maximum) override;
  void CloseProgression() override;
  kelp::VError Progress(kelp::sLONG8 current, kelp::sLONG8 maximum) override;
  void SetProgressTitle(const kelp::VString& title) override;
  virtual bool AcceptDotsInTableAndFieldNames();

  bool GetErrorSeen() const { return fErrorSeen; }
  void SetErrorSeen() { fErrorSeen = true; }
  void SetObjectNumbers(int32_t a, int32_t b) {
    fObjectA = a;
    fObjectB = b;
  }
  int32_t GetObjectA() const { return fObjectA; }
  int32_t GetObjectB() const { return fObjectB; }
  int32_t GetDepth() const { return fDepth; }

 private:
  GenericDataTools* fTool;  // not owned
  bool fErrorSeen = false;
  int32_t fObjectA = 0;
  int32_t fObjectB = 0;
  int32_t fErrorCount = 0;
  int32_t fWarningCount = 0;
  int32_t fDepth = 0;
  std::vector<kelp::VString> fTitles;
};

// The parameters of a process of kind -22: the tool (deleted with them) and the caller's context.
class VTaskParams_VerifyTask : public kelp::VObject, public kelp::IRefCountable {
 public:
  VTaskParams_VerifyTask(GenericDataTools* tool, VDBLanguageContext* context);
  GenericDataTools* GetTool() const { return fTool.get(); }
  VDBLanguageContext* GetContext() const { return fContext; }

 protected:
  ~VTaskParams_VerifyTask() override;

 private:
  std::unique_ptr<GenericDataTools> fTool;
  VDBLanguageContext* fContext;  // retained
};

// The remembered outcome of the last run of one kind on the open database, kept per tool class.
struct VDataToolsLastOperation {
  explicit VDataToolsLastOperation(int32_t kind) : fKind(kind) {}
  // The status and time of the last run (the log read again when a run ended since); local moves
  // the time to local time.
  void Get(int32_t& outStatus, kelp::VTime& outTime, bool local);
  void Reset();
  void MarkForParsing() { fNeedsLogParsing.store(true); }

  const int32_t fKind;
  std::atomic<int32_t> fStatus{kQ7LastStatus_Unknown};
  std::atomic<bool> fNeedsLogParsing{true};
  std::atomic<bool> fIsRunning{false};
  kelp::VTime fTime;  // null until a log was read
};

// The status (kQ7LastStatus_*) and end time of the newest log of kind (1 verification, 2
// compaction, 3 repair) in the "Logs" folder of database; answers 0, or an error when the folder
// cannot be read.
kelp::VError GetMaintenanceLastStatusAndDate(const VQ7Database* database, int32_t kind, kelp::VTime& outTime,
                                             int32_t& outStatus);
// The status of one log's text: unfinished without "stop_timer", unreadable without "verifylog".
int32_t StatusOfMaintenanceLog(const std::string& text, kelp::VTime* outTime);

class VerifyDataTools : public GenericDataTools {
 public:
  VerifyDataTools(kelp::VFile* structureFile, kelp::VFile* dataFile);

  const char* GetJobName() const override { return "Verify"; }
  int32_t GetLogKind() const override { return kQ7LogKind_Verify; }
  kelp::VError DoJob() override;

  // The tables to check (all when empty) and the fields whose indexes are checked, as the two
  // arrays of a command give them: a longint array of tables; a two-dimensional array whose rows
  // hold a table number in element 0 and its field numbers after.
  void InitTablesAndFieldsFromArray(const std::vector<int32_t>* tables,
                                    const std::vector<std::vector<int32_t>>* fields);

  static void GetCurrentDBLastOperationInfos(int32_t& outStatus, kelp::VTime& outTime, bool local);
  static void ResetLastOperationInfos();
  static VDataToolsLastOperation& LastOperation();

  bool fCheckRecords = false;
  bool fCheckIndexes = false;
  bool fCheckAll = false;
  std::vector<int32_t> fTables;
  std::vector<int32_t> fFieldTables;
  std::vector<int32_t> fFields;

 private:
  void CheckTables();
  void CheckIndexes();
  void CheckIndexList(const std::vector<kelp::sLONG>& indexes);
};

// Whether a command runs from a form of the maintenance window (a form of the internal dialog
// database): the window is not built yet, so no such form exists and the answer is false.
bool FromSecureCenter(VFormContext* formContext);

// Strings of the tools: the numbered string of the application's localization, or the built-in
// English text when it has none.
kelp::VString DataToolsString(int32_t group, int32_t index);
// The key localized, or defaultText.
kelp::VString DataToolsKeyString(const char* key, const char* defaultText);
// text with every character below 32 written as "(" its ASCII abbreviation ")" (LF for a line feed).
kelp::VString AbbreviateControlCharacters(const kelp::VString& text);
// text with every character below 32 written as a space.
kelp::VString SpaceControlCharacters(const kelp::VString& text);
