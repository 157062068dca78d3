// VQ7Database_application_impl: the application database, the one database the program opens for its
// user, locally or as a client of a server (gDatabase_application points to it while it is open). It
// adds to the database object the members of an open application database, its name (the package
// folder's or the structure file's), its accessors, and its teardown in a fixed order. Its open
// sequence fills it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "structure/product_version.h"
#include "app/q7_database_application.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vmessage.h"
#include "platform/basalt/vsignal.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vuuid.h"

class VQ7Database_application_impl;
class VQ7UserLock;
class CPseudoResStrata;
class CStrataBase;
class IDataToolsReport;
class VDatabaseFileLogger;
class VDatabaseService;
class IHTTPServerProject;
class VQ7LocalizationManager;
class VMenuList;
namespace kelp {
class VResourceChain;
}
// The application database while it is open; null otherwise.
extern VQ7Database_application_impl* gDatabase_application;

// Told each teardown step of an application database as it is done, by name (the tests' listener).
using ApplicationDatabaseTeardownListener = void (*)(const char* step);
void SetApplicationDatabaseTeardownListener(ApplicationDatabaseTeardownListener listener);

class VQ7Database_application_impl : public VQ7Database_application {
 public:
  // The package extension: a structure in the folder "Name.q7base" names its database "Name".
  static constexpr char16_t kPackageExtension[] = u"q7base";
  // The error of the server requests of a database that has no server ('kelp' 4, not connected).
  static constexpr int32_t kNoServerError = 4;

  // parameters (retained) say what is opened; structureConverted: the structure was converted on
  // opening. The name is the server's database name when remote; locally, for an existing structure
  // file, its package folder's name without ".q7base", else the file's full name.
  VQ7Database_application_impl(VDatabaseStartupParameters* parameters, bool structureConverted, bool remote);

  // ======== the open sequence (application_database_open.cpp)
  // Makes the application database of parameters and opens it: the current application database
  // while the sequence runs; null (nothing left open) when the open fails: the contexts the sequence
  // gave the current process are released then. showErrors: the current process's pending errors are
  // shown in the error dialog afterwards, whether the open succeeded or not (they stay pending). One
  // reference for the caller.
  static VQ7Database_application_impl* Open(VDatabaseStartupParameters* parameters, bool structureConverted,
                                            bool showErrors = false);
  // The database opened for a maintenance tool: the structure side only (no user preferences, data
  // file, plug-ins or components), under a silent error context; each failing step is reported to the
  // tool (8011, kind 11, the step's name). Null when a step fails.
  static VQ7Database_application_impl* OpenForTools(VDatabaseStartupParameters* parameters, IDataToolsReport* tools);
  bool _OpenForTools(IDataToolsReport* tools);
  // The open sequence: the structure, the design-side services, the identity, the data file, the late
  // steps; it stops at the first failure, clears `application` and, when nothing was reported, pushes
  // error -10509 with the database's name. Answers `application`.
  bool _Open();
  // The structure file of the start-up parameters: writable, else read-only; its design resources.
  // tools: the maintenance tool the database is opened for (null for a normal open).
  bool _OpenStrata_locally(IDataToolsReport* tools);
  // The structure the start-up parameters ask to create: made from their definition and resources
  // when the file does not exist (what a failure made is removed, and the answer is false), opened
  // as it is when it does (the create flags are cleared and standard error says so).
  bool CreateStructureAskedFor(VDatabaseStartupParameters* parameters);
  // Duplicate design resources, told to the maintenance tool: errors in a read-only structure.
  bool _CheckResourceDuplicates(CPseudoResStrata* container, IDataToolsReport* tools);
  // A server's database: there is no client/server connection layer yet, so it is refused.
  bool _OpenStrata_remote();
  bool _Init_RequestLogger();
  bool _Init_Logger();
  bool _Init_ResourceChain();
  bool _Init_ProgressIndicators();
  bool _Init_Localization_Manager();
  bool _Init_PictureManager();
  bool _CheckStructureVersion();
  bool _Init_Login();
  bool _Init_Explorer();
  bool _Init_CritHandles();
  bool _Init_MethodList();
  bool _Init_FormLists();
  bool _Init_StyleSheetManager();
  bool _Init_TipsManager();
  bool _Init_Filters();
  void _CheckDatabaseName();
  bool _CheckIdentity();
  bool _InitResourceFolderNotificationManager();
  // Chooses, creates or opens the data file of the structure and records where it is: 0 open; 3
  // refused (alert shown); 4, 5, 6 a restart was asked (without the data file, in the maintenance
  // tools, in damaged-data mode); -128 cancelled or already reported.
  int16_t _OpenDatafile(VDatabaseStartupParameters* parameters);
  // 0 open, 1 could not be opened (damaged), 3 refused with an alert or with its reason pushed.
  int16_t _OpenStrataDataFile(kelp::VFile* dataFile, bool normal, bool allowNewerVersion);
  bool _Init_UserDataSettings(kelp::VFile* dataFile);
  bool _CreateStrataDataFile(kelp::VFile* dataFile, int32_t unused, kelp::VFile* journalFile);
  bool _CheckPrimaryKeysAndDisplayErrorsDialogIfNeeded();
  int16_t _HandlePrimaryKeyValidationResult(unsigned answer, VDatabaseStartupParameters* parameters);
  // (application_journal.cpp) Takes the data file's journal up again: 0 go on (journaling, or
  // knowingly without a journal), 4 the journal could not be settled (the data file is not used), 6
  // its missing operations could not be integrated.
  int16_t _OpenJournal(kelp::VFile* dataFile);
  // Before the data file is opened for writing: a journal it records that belongs to another data
  // file is refused with its alert and the journal question (0 go on, 4 the open ends untouched).
  int16_t _CheckJournalBeforeOpen(kelp::VFile* dataFile);
  // Replays the operations of journalFile that the data lacks (or, at the user's choice, sets the
  // journal aside and starts a new one); 0 or the error. Nothing is written into the data before the
  // journal was read whole and found to be this data file's; the replay is all or nothing.
  kelp::VError _IntegrateJournalFile(const kelp::VFile* dataFile, kelp::VFile* journalFile);
  // A data file that could not be opened: restored from the last backup and brought up to date by
  // its journal, or rebuilt from a journal that holds its whole life. 0 open, -128 cancelled, another
  // value when it was not brought back (the damaged file is then where it was, or set aside).
  int16_t _HandlePossiblyDamagedDataFile(kelp::VFile* dataFile, VDatabaseStartupParameters* parameters);
  // Whether to restore (automatic restore, else the "BackupRestoreManual" question); keepOldFile
  // false when the damaged data file is to be deleted rather than kept under name.
  bool _CheckRestorePref(const kelp::VString& name, bool& keepOldFile);
  // Step 3 of the damaged-data recovery; outDecided: the user (or the settings) chose to rebuild.
  int16_t _RebuildDataFileFromJournal(kelp::VFile* dataFile, const kelp::VString& asideName, bool& outDecided);
  // The backup settings, scheduler and backup journal for this structure and dataPath.
  void _LoadBackupPrefForRecovery(const kelp::VFilePath& dataPath);
  // Whether the backup scheduler reports a backup under way (false without one).
  bool IsBackupRunning() const;
  // The data file to use and whether it is to be created (null: none). ask: the missing-data-file
  // question instead of what the parameters and the structure name.
  kelp::VFile* RetainDataFileForStructure(kelp::VFile* structure, VDatabaseStartupParameters* parameters, bool ask,
                                          bool* outCreate);
  // Stores where the data file is, in the structure, when it changed.
  void _RecordDataFileLink(kelp::VFile* dataFile);
  // Says on standard error which data file is used when it lies outside the structure's folder.
  void _TellDataFileChoice(kelp::VFile* dataFile);
  // The data file was opened writable.
  bool IsDataWritable() const override { return fDataWritable; }
  bool _Init_PostDataOpened();
  void _CheckRepairFormID();

  // ======== the late steps (application_database_late.cpp)
  // The structure settings (the defaults: no stored settings are read yet) become the database
  // settings; when they allow user settings, the user settings over them (a local database makes the
  // structure's "Preferences" folder for them) become the database settings. Reads the Unicode mode
  // and the host-database-event flag. True when there are database settings.
  bool _Init_Settings() override;
  // The database's user preferences: "preferences v15.Q7Preferences" of the per-database preferences
  // folder (made when missing; an older "preferences.Q7Preferences" is copied to it first), else
  // preferences in memory. True when there are some.
  bool _Init_UserPrefs() override;
  // The engine cache for the settings; false (alert 91/123) when it stays more than 1 MB below the
  // configured minimum. A remote database answers true at once.
  bool _Init_DatabaseCache();
  // The language root (interpreted: no compiled code runs in this program); false with alert 164/7
  // and erreure -128 when compiled code for this processor is missing, false with error -10521 when
  // the structure is not in Unicode mode.
  bool _Init_LanguageRuntime(bool compiled);
  // The menu list; a local structure without any menu bar gets the default bar. Always true.
  bool _Init_Menus();
  // Reloads the menu list read-only.
  void ReloadMenus();
  // A new plug-in list, loaded, then ready; given to this database.
  bool _Init_LoadPlugins();
  // Loads the components of the two component folders and links them to the language roots.
  bool _Init_Components();
  // Its processes' base contexts go over the engine context of the server's identifier (none locally).
  bool GetProcessEngineContext(kelp::VUUID& outID) const override;
  void _Init_Late(bool structureCreated);
  // False without the HTTP server component.
  bool _Init_HTTPServerProject();
  // Pushes the values other parts copy out of the database settings again (at the open, and on
  // every change of the settings): the options the database keeps, the network time-out, the SQL
  // preferences, the flush window, the engine's flush delay, the scheduler, right-to-left and the
  // server's allow/deny table. Values that cannot be used (negative, too large, not numbers) are
  // told on standard error and the previous or default value stays.
  void _Signaled_SettingsHaveChanged();
  // The server's allow/deny table from the settings' "server/ip_config/allow_deny_table" (null
  // settings: nothing), installed for the server (SetAllowDenyTable).
  void _SetupServerAllowDenyForSettings(const kelp::VValueBag* settings);
  // The design-resource listener of the settings resource ('DBSt' 0; actions 1 and 3): the settings
  // are read again from their storage and the change handler runs. Other notices are ignored, as
  // they are without an application database.
  static void Signaled_SettingsResourceChanged(uint32_t type, int32_t number, int16_t action);
  // The design-resource listener of the filters ('STQ7' 0; actions 1 to 4): the filters are loaded
  // again.
  static void _FilterManagerResourceListener(uint32_t type, int32_t number, int16_t action);
  // Reads the settings layers again from their storage (the structure's resource, the user
  // settings files).
  bool ReloadSettings();
  // The copies the settings handler keeps: right-to-left objects, whether progress shows the flush
  // window.
  int32_t GetObjectInversion() const { return fObjectInversion; }
  bool GetShowFlushWindow() const { return fShowFlushWindow; }

  // The effective database settings' value of a key (path: its elements, "database/cache"), else the
  // key's default.
  bool GetSettingBool(const char* path, const char* name, bool byDefault) const;
  int32_t GetSettingLong(const char* path, const char* name, int32_t byDefault) const;
  kelp::VString GetSettingText(const char* path, const char* name, const char* byDefault) const;
  bool GetUnicodeMode() const { return fUnicodeMode; }
  bool GetExecuteHostDatabaseEvent() const { return fExecuteHostDatabaseEvent; }
  // Tells every component, in load order, of a host-database event (1 before the On Startup method,
  // 2 after the start-up methods, 3 and 4 around the On Exit method): its database method 15 runs in
  // its context of the process with the event as $1. Only when the structure setting asked for it at
  // open time.
  void ExecuteComponentsOnHostDatabaseEvent(VDBLanguageContext* context, int32_t event);
  // The innermost settings layer (the data file's user settings, else the user settings, else the
  // structure's) and where each is stored: the user settings in their files, the structure's in its
  // settings resource.
  kelp::VValueBag* GetSettingsForWriting() override;
  kelp::VValueBag* GetStructureSettings() override;
  bool StoreSettings(kelp::VValueBag* settings) override;
  bool HasUserSettings() const { return fUserSettings != nullptr; }
  bool HasUserDataFileSettings() const { return fUserDataFileSettings != nullptr; }
  // The menu bars and menus of the database (null before _Init_Menus).
  VMenuList* GetMenuList() const { return fMenuList.get(); }
  // The plug-in list was loaded and marked ready (plug-in commands may be found in it).
  bool IsPluginListReady() const { return fPluginListReady; }
  // The services the late steps set up, by kind, in their order.
  std::vector<const char*> GetServiceKinds() const;
  // The copies of settings the late steps and the settings handler keep.
  bool GetAutoRegisterClients() const { return fAutoRegisterClients; }
  bool GetPreventForeignDrops() const { return fPreventForeignDrops; }
  bool GetPeriodAndCommasInNumerics() const { return fPeriodAndCommasInNumerics; }
  bool AreFieldsEnterableInDialogs() const override { return fFieldsEnterableInDialogs; }
  bool UseGroupsForRadioButtons() const override { return fRadioButtonsNotGroupedByName; }
  bool GetPublishAtStartup() const { return fPublishAtStartup; }
  int32_t GetPublicationPort() const { return fPublicationPort; }
  // "+address" (allowed) or "-address" (denied) per rule of the settings, in their order.
  const std::vector<std::string>& GetServerAllowDenyTable() const { return fAllowDeny; }
  // The engine base: the structure's once its tables are installed, the base being opened before.
  CStrataBase* GetStrataBase() const override;
  // The services the sequence builds (null before their step).
  kelp::VResourceChain* GetResourceChain() const override;
  VQ7LocalizationManager* GetLocalizationManager() const override;
  VDatabaseFileLogger* GetFileLogger() const { return fFileLogger.get(); }
  // The orphan identifiers found by _Init_CritHandles and consumed by the next two steps.
  const std::vector<int32_t>& GetOrphanTriggers() const { return fOrphanTriggers; }
  const std::vector<int32_t>& GetOrphanFormLists() const { return fOrphanFormLists; }

  // ======== the database object's answers
  VQ7Database* GetHostDatabase() override { return this; }
  VQ7Database_application* GetHostDatabase_application() override { return this; }
  bool IsComponent() const override { return false; }
  bool ClientNeedsByteSwap() const override { return !fSmallEndian; }
  // Remote: the names the server told; local: those of the files.
  void GetStructureFileName(kelp::VString& outName) const override;
  void GetDataFileName(kelp::VString& outName, bool withoutExtension) const override;
  void GetName(kelp::VString& outName, bool withoutExtension) const override;
  void GetID(kelp::VString& outID) const override { outID.Clear(); }
  // Whether the token passes the access group; every user passes in free access (no security
  // manager).
  bool IsObjectVisible(uint32_t kind, int32_t id, int32_t group, VSecurityToken* token) const override;
  bool IsObjectViewable(uint32_t kind, int32_t id, int32_t group, VSecurityToken* token) const override;
  bool IsObjectEditable(uint32_t kind, int32_t id, int32_t group, VSecurityToken* token) const override;
  bool IsObjectDeletable(uint32_t kind, int32_t id, int32_t group, VSecurityToken* token) const override;
  // Local: the database object's flush. Remote: there is no server connection yet, nothing is sent.
  void FlushData(bool wait, bool emptyCache, int32_t reason) override;
  // The whole engine cache (reason 206).
  void FlushStructure(bool wait) override;
  // True when some table has at least one field.
  bool HasAtLeastOneValidTableWithOneField() const;
  // The compiler of compiled mode: none is built, so there is never one to make.
  void UpdateCompiler() {}
  void* GetCompiler() const { return nullptr; }
  int32_t SetMainWindowRToL(bool) { return 0; }

  // ======== the application database interface
  void SetProcessOneIsBusy(bool busy) override { fProcessOneBusy += busy ? 1 : -1; }
  bool IsProcessOneIsBusy() const override { return fProcessOneBusy.load() > 0; }
  void SetStartupStatus(int32_t status) override { fStartupStatus = status; }
  int32_t GetStartupStatus() const override { return fStartupStatus; }
  void SetOpenStatus(int32_t status) override { fOpenStatus = status; }
  int32_t GetOpenStatus() const override { return fOpenStatus; }
  void SetOpenedForTools(bool forTools) override { fOpenedForTools = forTools; }
  bool GetOpenedForTools() const override { return fOpenedForTools; }
  VDatabaseStartupParameters* GetStartupParameters() const override { return fParameters.Get(); }
  void GetOpeningTime(kelp::VTime& outTime, kelp::VDuration* outSinceOpening) const override;
  // The open sequence sets it when the open succeeds.
  void SetOpeningTime(const kelp::VTime& time) { fOpeningTime = time; }

  // ======== accessors
  bool IsStructureConverted() const { return fStructureConverted; }
  int32_t GetStructureStamp() const { return fStructureStamp; }
  void SetStructureStamp(int32_t stamp) { fStructureStamp = stamp; }
  const kelp::VUUID& GetClientUUID() const override { return fClientUUID; }
  const kelp::VUUID& GetServerUserUUID() const { return fServerUserUUID; }
  const kelp::VUUID& GetEngineContextUUID() const { return fEngineContextUUID; }
  void GetServerTimeDelta(kelp::VDuration& outDelta) const { outDelta = fServerTimeDelta; }
  const kelp::VString& GetRegisteredClientRef() const { return fRegisteredClientRef; }
  void SetRegisteredClientRef(const kelp::VString& reference) { fRegisteredClientRef = reference; }
  // Seconds between client-to-client polls, at least 60; answers the value kept.
  int32_t SetRegisterPolling(int32_t seconds);
  int32_t GetRegisterPolling() const { return fRegisterPolling; }
  void SetRemoteSQLServerIsRunning(bool running) { fRemoteSQLServerRunning = running; }
  void SetRemoteSourceControlServerIsRunning(bool running) { fRemoteSourceControlServerRunning = running; }
  bool GetRunCompiled() const { return fRunCompiled; }
  void SetRunCompiled(bool compiled) { fRunCompiled = compiled; }
  // The name the database is published under: the setting "server/publication_name" when set (true),
  // else the database name without extension (false).
  bool GetPublishingName(kelp::VString& outName) const;
  // The server requests (restart, cancel shutdown): there is no server connection yet, so each answers
  // the error of a missing connection.
  kelp::VError SendRestartServerRequest(kelp::VValueBag* options, bool withUser);
  kelp::VError SendCancelShutdownServerRequest(bool cancel);
  // The program's own version word (compared low 16 bits first, then high 16 bits).
  static constexpr uint32_t kProgramVersion = Q7_PROGRAM_VERSION_WORD;
  // The server's highest client version; there is no server information yet, so the program's own.
  uint32_t GetServerVersion() const { return kProgramVersion; }
  // Before waiting for the user (print dialogs): a client lifts its server request time-out; a local
  // database has nothing to change, and no server connection exists yet.
  void SetInfiniteTimeOutForUserInteraction() {}

  // ======== settings under the design lock: the structure settings (the database settings), the
  // user's settings and the user's settings of the data file, only for a lock that holds the
  // "database_settings" object; null otherwise.
  kelp::VValueBag* GetStructureSettings(VQ7UserLock* lock) const;
  kelp::VValueBag* GetUserSettings(VQ7UserLock* lock) const;
  kelp::VValueBag* GetUserDataFileSettings(VQ7UserLock* lock) const;
  // The user's settings of the data file (retained; null until the open sequence sets them).
  void SetUserDataFileSettings(kelp::VValueBag* settings);

  // ======== the verification signal: (database, result code, time)
  using VerifyDoneSignal = kelp::VSignalT<VQ7Database_application*, int32_t, kelp::VTime>;
  VerifyDoneSignal& GetSignalVerifyDone() { return fVerifyDone; }
  void TellVerifyDone(int32_t result, const kelp::VTime& time) { fVerifyDone.Trigger(this, result, time); }

  // ======== the last maintenance status (application_maintenance_status.cpp)
  // The status and time of the last verification (kind 1) or compaction (kind 2) of the data, read
  // from the newest readable log of the kind: 0 nothing known (no structure file, no log; time
  // null), 1 the run did not finish (the log's modification time), 2 no outcome, 3 success, 4
  // failure (the run's end time), 5 the log cannot be read (its modification time); 1 << 24 is added
  // to 2, 3 and 4 when the user stopped the run. A log whose modification time did not change is
  // not read again. Reports no error.
  void GetMaintenanceLastStatusAndDate(int32_t kind, kelp::VTime& outTime, int32_t& outStatus);

  // ======== named references: objects kept under a name while the database is open (destroyed with
  // it). Read by preemptive processes: every access holds the lock.
  // Keeps object (adopted) under name, destroying the one it replaces; null removes the name.
  void SetNamedReference(const kelp::VString& name, kelp::VObject* object);
  // The object kept under name (borrowed: valid until it is replaced); null when none.
  kelp::VObject* GetNamedReference(const kelp::VString& name) const;

 protected:
  ~VQ7Database_application_impl() override;

 private:
  VerifyDoneSignal fVerifyDone;
  kelp::VString fDatabaseName;
  int32_t fStructureStamp = 0;
  kelp::VUUID fEngineContextUUID;
  kelp::VUUID fServerUserUUID;
  kelp::VRefPtr<VDatabaseStartupParameters> fParameters;
  bool fStructureConverted;
  bool fSmallEndian = true;
  kelp::VUUID fClientUUID;
  kelp::VString fStructureFileName;  // remote: as the server named it
  kelp::VString fDataFileName;       // remote: as the server named it
  kelp::VTime fOpeningTime;          // null until the open succeeds
  std::atomic<int32_t> fProcessOneBusy{0};  // SetProcessOneIsBusy(true) calls not yet taken back
  bool fRunCompiled = false;
  bool fOpenedForTools = false;
  int32_t fOpenStatus = 1;
  int32_t fStartupStatus = 0;
  mutable std::mutex fLock;          // the named references
  std::map<kelp::VString, std::unique_ptr<kelp::VObject>> fNamedReferences;
  kelp::VString fRegisteredClientRef;
  int32_t fRegisterPolling = 120;
  kelp::VDuration fServerTimeDelta;
  bool fRemoteSQLServerRunning = false;
  bool fRemoteSourceControlServerRunning = false;
  kelp::VRefPtr<kelp::VValueBag> fUserDataFileSettings;
  // What the last maintenance logs said, by "Verify" and "Compact" (made at the first request).
  std::mutex fMaintenanceStatusLock;
  std::map<std::string, kelp::VRefPtr<kelp::VValueBag>> fMaintenanceStatus;
  // The open sequence's members.
  kelp::VRefPtr<CStrataBase> fOpeningBase;         // from the structure's open until the proxies hold it
  kelp::VRefPtr<kelp::VResourceChain> fResourceChain;
  kelp::VRefPtr<VQ7LocalizationManager> fLocalization;
  std::unique_ptr<VDatabaseFileLogger> fFileLogger;
  kelp::VRefPtr<IHTTPServerProject> fHTTPServerProject;  // null when the HTTP component is missing
  std::vector<std::unique_ptr<VDatabaseService>> fServices;  // the request logger, explorer, managers
  std::vector<int32_t> fOrphanTriggers;
  std::vector<int32_t> fOrphanFormLists;
  bool fDataWritable = false;
  bool fMissingDataFileAsked = false;  // the missing-data-file question was answered in this open
  // The journal question answered before the data file was opened (_CheckJournalBeforeOpen), for
  // _OpenJournal to carry out.
  struct PendingJournalAnswer {
    bool asked = false;
    bool confirmed = false;
    int32_t answer = 0;
    kelp::VFilePath chosen;
  } fJournalAnswer;
  // The late steps' members.
  kelp::VRefPtr<kelp::VValueBag> fStructureSettings;  // null before _Init_Settings
  kelp::VRefPtr<kelp::VValueBag> fUserSettings;       // null when the structure allows none
  kelp::VFilePath fUserSettingsFile;                   // where fUserSettings are stored
  kelp::VFilePath fUserDataFileSettingsFile;           // where fUserDataFileSettings are stored
  bool fUnicodeMode = true;
  bool fExecuteHostDatabaseEvent = false;
  std::unique_ptr<VMenuList> fMenuList;
  bool fPluginListReady = false;
  bool fAutoRegisterClients = false;
  bool fPreventForeignDrops = false;
  bool fPeriodAndCommasInNumerics = true;
  bool fFieldsEnterableInDialogs = true;
  bool fRadioButtonsNotGroupedByName = true;
  bool fPublishAtStartup = true;
  int32_t fPublicationPort = 19813;
  std::vector<std::string> fAllowDeny;
  int32_t fObjectInversion = 0;
  bool fShowFlushWindow = true;
  // Held while the settings handler and the allow/deny set-up read the settings.
  std::recursive_mutex fSettingsHandlerLock;
};

// The engine's cache flush delay of settings ("database/cache", "flush_buffer_delay"): a text ending
// in "s" counts seconds, otherwise minutes ("20s" when missing). Answers milliseconds, or -1 when the
// text is not a positive whole number or the delay does not fit in 32 bits of milliseconds.
int32_t GetFlushDelayMilliseconds(const kelp::VValueBag* settings);

// Told each step of the open sequence by name before it runs; answering false makes the step fail
// (the tests' listener).
using ApplicationDatabaseOpenListener = bool (*)(const char* step);
void SetApplicationDatabaseOpenListener(ApplicationDatabaseOpenListener listener);
// Tells the listener that step begins (the open sequence's steps and the late steps' parts); false
// when the listener makes it fail.
bool TellApplicationDatabaseOpenStep(const char* step);

// The application's default database settings, the fallback of every structure's settings (one
// reference for the caller; never null). Their stored form is not read yet: empty, every key answers
// its default unless something was put in them.
kelp::VValueBag* RetainDefaultDatabaseSettings();

// The parameters record of the current database (set by the open sequence); null when none.
extern const std::vector<uint8_t>* hparam;

// Releases each object it holds once when it runs (in the task it is posted to: objects that must
// go in the main task); destroying it without running releases nothing.
class VMessageReleaseObjects : public kelp::VMessage {
 public:
  explicit VMessageReleaseObjects(std::vector<kelp::IRefCountable*> objects) : fObjects(std::move(objects)) {}

 protected:
  void DoExecute() override;

 private:
  std::vector<kelp::IRefCountable*> fObjects;  // one reference each, given up by DoExecute
};
