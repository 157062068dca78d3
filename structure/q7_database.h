// VQ7Database: one open database as the rest of the program sees it: its files and names, its design
// resources, its structure, its project methods and database methods, its language root and contexts,
// its settings, its plug-ins and components, the native patches of project methods and its signal
// mail. The kinds of databases (the application database, components) derive from it; what a kind
// does not supply answers the defaults of this class.
#pragma once

#include "structure/q7_folders.h"
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/basalt/vsignal.h"

#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "structure/method_code_cache.h"
#include "structure/pseudo_resources.h"

class VQ7Tokens;
class CPseudoResStrata;
class VFormContext;
class VQ7Database_application;
class VQ7LocalizationManager;
class VSecurityManager;
class VSecurityToken;
struct runtimeq7Link;

namespace kelp {
class VFile;
class VIntlMgr;
class VResourceChain;
class VUUID;
class VFolder;
class VJSONObject;
class VValueBag;
class VString;
}
class VDBBaseContext;
class VDBLanguageContext;
class VDBLanguageRoot;
class VMethodInfo_resource;
class VQ7LocalizationManager;
class VMethodList_resource;
class VQ7Plugin;
class VQ7TaskConcrete;
class VQ7PluginList;
class CStrataBase;
class VQ7Structure;
class VSecurityManager;
class VStrataTableProxy;
class VVirtualStructure;
class VEnumManager;
class VQ7UserLock;
class VQ7UserLockManager;
class VStyleSheetManager;
class VTipsManager;
class VTipsManager_resource;
class VServerMessageBoxObserver;
class VFormList;
class VFormInfo;
class VFormObjectList;

// Why a flush is asked; each reason has the engine's code (FlushData).
enum EFlushReason { kFlushReason_All = 0, kFlushReason_Idle = 1, kFlushReason_Request = 2, kFlushReason_Quit = 3 };
// The engine's code of a flush reason: 206, 201, 203 or 205 for reasons 0 to 3; any other value as it is.
int32_t GetStrataFlushReason(int32_t reason);

// Whether data begin with the IFF "FORM" chunk of a packed form, in either byte order.
bool IsPackedFormData(const void* data, size_t size);

// A native routine that replaces the project method of a given name (RegisterProjectMethodPatch): it
// takes the parameter block of the command that calls the method.
using ProjectMethodPatch = void (*)(runtimeq7Link* link);

class VQ7Database : public kelp::IRefCountable {
 public:
  // Nothing is opened: the kind's opening sequence fills the database. remote: opened as a client of
  // a server.
  explicit VQ7Database(bool remote = false);

  // ======== design-object locks and the server connection
  // The design-lock manager (never null): the server's proxy for a remote database, else the local
  // lock tables.
  VQ7UserLockManager* GetUserLockManager() const { return fUserLockManager.Get(); }
  // Set by the request layer after a network failure; the lock proxy then refuses at once.
  bool IsConnectionBroken() const { return fConnectionBroken.load(std::memory_order_acquire); }
  void SetConnectionBroken(bool broken) { fConnectionBroken.store(broken, std::memory_order_release); }
  // The observer of the message boxes the server pushes: a remote database's; null locally.
  VServerMessageBoxObserver* GetServerMessageBoxObserver() const { return fMessageBoxObserver.get(); }

  // --- form lists: the project's (owned by the database) and one per table (owned by its proxy)
  // Gives the project and each table (tableIDs[n - 1] for table n) the stored list of that id; an id
  // of 0 gets a new list in the current container. The ids are updated to the lists in use (0 where
  // a stored list could not be loaded, which is then left alone).
  void OpenFormLists(int32_t& projectID, std::vector<int32_t>& tableIDs);
  VFormList* GetProjectFormList() const { return fProjectFormList.get(); }
  // The form list of table, of its top table for a subtable proxy; null for none.
  VFormList* GetTableFormList(VStrataTableProxy* table) const;
  // The project form of that id (one reference), or null.
  VFormInfo* DoRetainFormInfoByID(int32_t formID) const;
  // The form of that id or name (one reference): in the table's form list when a table is given,
  // else in the project form list; null when not found.
  VFormInfo* RetainFormInfo(VStrataTableProxy* table, int32_t formID) const;
  VFormInfo* RetainFormInfo(VStrataTableProxy* table, const kelp::VString& name) const;
  // The id of the form of that name in the same lists; 0 when not found.
  int32_t GetFormIDFromName(VStrataTableProxy* table, const kelp::VString& name) const;
  // Moves form forms[i] of table tables[i] (a number that names no table: the project form list)
  // into the form list of table target (the project form list when target names no table), under
  // one lock of every list involved; a form whose name the target list holds already stays where it
  // is, and those names are told together. True when some form moved; false when the lists could not
  // be locked.
  virtual bool SetFormsTable(const std::vector<int32_t>& tables, const std::vector<int32_t>& forms, int32_t target);
  // The project form of that name (one reference), or null.
  VFormInfo* RetainProjectFormInfo(const kelp::VString& name) const;
  // The project form of that name when it is exported (shared with the host); null otherwise.
  VFormInfo* RetainExportedProjectFormInfo(const kelp::VString& name) const;
  // The exported project form of that name of the first component, in load order, that has one.
  VFormInfo* RetainComponentExportedProjectFormInfo(const kelp::VString& name) const;
  // The database's own project form of that name, else a component's exported one.
  virtual VFormInfo* RetainRunnableProjectFormInfo(const kelp::VString& name) const;

  // ======== kinds, hosting and access (virtual: the kinds answer for themselves)
  // Whether this is the program's internal-dialog database (of the application or of a plug-in).
  virtual bool IsDialQ7() const { return false; }
  virtual bool IsDialQ7ForPlugin() const { return false; }
  // Whether the database is a component of the application database (one the application database
  // lists).
  virtual bool IsComponent() const;
  // Whether the component's code may use the commands that reach the host's users and passwords
  // (false unless set).
  virtual bool IsUnrestrictedAccessToHostFromCommands() const { return fUnrestrictedHostAccess; }
  virtual void SetUnrestrictedAccessToHostFromCommands(bool unrestricted) { fUnrestrictedHostAccess = unrestricted; }
  // The database a component runs in (the application database); the database itself otherwise.
  virtual VQ7Database* GetHostDatabase();
  // The application database this database belongs to (app/q7_database_application.h); null for a
  // database outside one.
  virtual VQ7Database_application* GetHostDatabase_application() { return nullptr; }
  // The same as the database object every floor sees.
  virtual VQ7Database* GetHostApplicationDatabase() { return nullptr; }
  // Whether the database runs compiled code (its code may then not be changed from the language).
  // Nothing compiles here: false unless set.
  bool IsCompiled() const { return fCompiled; }
  void SetCompiled(bool compiled) { fCompiled = compiled; }
  // Whether the data file was opened for writing: the application database answers; others have no
  // data file of their own (false).
  virtual bool IsDataWritable() const { return false; }
  // The identity of this program as a client of the database's server; the null UUID when none.
  virtual const kelp::VUUID& GetClientUUID() const;
  virtual bool IsDebuggerAllowed(int32_t) const { return false; }
  // Whether the database is opened as a client of a server (the remote flag given at construction).
  bool IsStandAlone() const { return !fRemote; }
  bool IsRemote() const { return fRemote; }
  // The remote flag of the host database; false without a host.
  bool IsHostDatabaseRemote() const;
  // Whether a remote client must swap the bytes it sends to its server; never without a client.
  virtual bool ClientNeedsByteSwap() const { return false; }
  // Whether a design object (kind, identifier, access group) is visible to a user's token: whether the
  // token's user (null: the calling process's login) belongs to group; with group 0 and no token,
  // whether the object is visible at all.
  virtual bool IsObjectVisible(uint32_t type, int32_t id, int32_t group, VSecurityToken* token) const;
  // The other access rights to a design object: none for a bare database.
  virtual bool IsObjectViewable(uint32_t, int32_t, int32_t, VSecurityToken*) const { return false; }
  virtual bool IsObjectEditable(uint32_t, int32_t, int32_t, VSecurityToken*) const { return false; }
  virtual bool IsObjectDeletable(uint32_t, int32_t, int32_t, VSecurityToken*) const { return false; }
  virtual void* GetGroupManager() const { return nullptr; }
  virtual bool UseGroupsForRadioButtons() const { return true; }
  virtual bool AreFieldsEnterableInDialogs() const { return true; }

  // ======== design resources and method token streams
  // The database's design resources (never null): a chain that starts with an in-memory container,
  // above which the structure's own container goes once opened (OpenResources). Written methods go
  // to the current container. The database closes its containers when it ends.
  CPseudoResManager* GetResourceManager() const { return fResourceManager.get(); }
  // Opens the design resources of the structure of base (its table "Resources") as the current and
  // the structure's own container; null when they cannot be opened.
  CPseudoResStrata* OpenResources(CStrataBase* base, bool readOnly);

  // The database's style sheets; null until the opening makes them.
  VStyleSheetManager* GetStyleSheetManager() const { return fStyleSheetManager.get(); }
  void SetStyleSheetManager(std::unique_ptr<VStyleSheetManager> manager);
  // The database's help tips (structure/tips_manager.h); null until the opening makes them.
  VTipsManager* GetTipsManager() const { return fTipsManager.get(); }
  // The tips manager when it keeps its tips in the design resources; null otherwise.
  VTipsManager_resource* GetTipsManager_resource() const;
  void SetTipsManager(std::unique_ptr<VTipsManager> manager);

  // --- users and groups
  // The security manager (borrowed); null until the database opens it (then access is free).
  // Opening it, once the structure's design resources are open, loads or creates the users, groups
  // and schemas; they are saved and released when the database closes (CloseSecurityManager, and
  // at the latest when the database ends).
  VSecurityManager* GetSecurityManager() const { return fSecurityManager.Get(); }
  // Makes the security manager over the current design resources when there is none, and loads
  // it; the manager.
  VSecurityManager* OpenSecurityManager();
  // Saves and releases the security data (BaseClosed), once; the manager lives on until the database
  // ends.
  void CloseSecurityManager();
  // Whether methods are stored with their names and texts in UTF-8: the boolean setting
  // "store_unicode_tokens" of the settings' "database/misc" element; true when it is not set.
  bool WithUnicodeTokens() const;
  // The token stream of method id (its 'CCQ7' resource) as a new token object with one reference for
  // the caller, or null. error (when given) receives 0 (also for id 0), -5 when the resource cannot be
  // read, -1 when its bytes cannot be brought to this machine's byte order, else the error of
  // VQ7Tokens::CreateTokens. The stream loader of the tokens floor reads it (SetMethodTokensLoader);
  // without a loader there are no tokens (-5).
  VQ7Tokens* LoadTokens(int32_t id, int16_t* error) const;
  VQ7Tokens* LoadTokens(int32_t id, int16_t& error) const { return LoadTokens(id, &error); }
  // The loader of method token streams, installed by the tokens floor (InstallMethodTokensLoader of
  // language/syntax/tokens/method_tokens.h) when the program or a test starts.
  using MethodTokensLoader = VQ7Tokens* (*)(const VQ7Database* database, int32_t id, int16_t* error);
  static void SetMethodTokensLoader(MethodTokensLoader loader);
  // The decoded code of the methods, shared by every call of every process (RetainSharedMethodTokens
  // of the tokens floor fills and checks it).
  VMethodCodeCache& GetMethodCodeCache() const { return fMethodCodeCache; }
  // Reads form formID (or the user form userFormID when not 0) for execution: 0 with the form's
  // objects in out, or -5 with null. There is no form loader yet: a form whose data begin with the
  // IFF "FORM" chunk (either byte order) is found but not loaded (-5).
  virtual int16_t LoadFormForRuntime(VStrataTableProxy* table, int32_t formID, int32_t userFormID,
                                     VFormObjectList** out);

  // ======== the language. What the interpreter does with the database (its methods run, its language
  // contexts made) is the interpreter's: language/runtime/database_language.h.
  // The database's language root (null while its language runtime is not initialised). The code that
  // makes the root sets it; with reference (the root itself), the database keeps that reference and
  // lets it go when it ends; without, the setter keeps the root alive while the database is open.
  void SetLanguageRoot(VDBLanguageRoot* root, kelp::IRefCountable* reference = nullptr);
  virtual VDBLanguageRoot* GetLanguageRoot() const { return fLanguageRoot; }
  // The legacy resource files open for the database, searched as one (the resource-file commands
  // add theirs); never null. A database without a chain of its own opens its files into one made on
  // first use.
  virtual kelp::VResourceChain* GetResourceChain() const;
  // The database's localized strings and files (borrowed); null when it has none.
  virtual VQ7LocalizationManager* GetLocalizationManager() const { return nullptr; }
  // The international settings of the database's engine base (or of its structure base), else the
  // toolbox's current ones; a new reference, null only when none exists.
  kelp::VIntlMgr* RetainIntlManager() const;
  // The database's Unicode flag: whether its language runs in Unicode while it has no language root
  // (WithUnicodeLanguage of language/runtime/database_language.h answers the root's flag first).
  void SetUnicodeFlag(bool unicode) { fUnicode = unicode; }
  bool GetUnicodeFlag() const { return fUnicode; }

  // ======== the contexts of a process (made by the processes: process/q7_task_launch.h)
  // The engine context a new process of this database joins (outID; the null UUID: a new one) and the
  // flag its base context is made with: none and false here; the application database answers its
  // own engine context.
  virtual bool GetProcessEngineContext(kelp::VUUID& outID) const {
    (void)outID;
    return false;
  }

  // ======== settings and language options
  // The database's settings (retained; null while the settings are not initialised). The language
  // options sit in the element "database", its element "misc".
  void SetSettings(kelp::VValueBag* settings);
  kelp::VValueBag* GetSettings() const { return fSettings.Get(); }
  // The settings that a change is written into (the innermost layer; borrowed): here the database's
  // settings, made empty when there are none yet.
  virtual kelp::VValueBag* GetSettingsForWriting();
  // The structure's own settings, under any user settings (borrowed; here the database's settings).
  virtual kelp::VValueBag* GetStructureSettings() { return GetSettingsForWriting(); }
  // Stores settings (what GetSettingsForWriting or GetStructureSettings answered) where that layer lives; true when nothing
  // was lost. Here they live in memory only.
  virtual bool StoreSettings(kelp::VValueBag* settings) {
    (void)settings;
    return true;
  }
  // The user's settings for this database (retained; null until initialised).
  kelp::VValueBag* GetUserPreferences() const { return fUserPreferences.Get(); }

  // The version of the parameters record (its second 32-bit field); no value while the database has
  // no parameters record.
  void SetParameterTokenizationLevel(std::optional<int32_t> level) { fTokenizationLevel = level; }
  // The parameters record 'PRQ7' 0 as read (empty: none); the table entries of its trigger method
  // identifiers follow the record's layout (GetTriggerMethodID).
  void SetParameterRecord(std::vector<uint8_t> record);
  const std::vector<uint8_t>& GetParameterRecord() const { return fParameterRecord; }
  // The record itself, for an edit under the database-settings lock (app/parameter_record.h checks,
  // reloads, writes and edits it); SetParameterRecord afterwards updates the version.
  std::vector<uint8_t>& GetParameterRecordForEdit() { return fParameterRecord; }
  // Whether the structure was opened writable (the record is then reloaded and written).
  bool IsWritable() const { return fWritable; }
  void SetWritable(bool writable) { fWritable = writable; }

  // Whether object notation is on: false without settings or without a parameters record; the
  // boolean setting "accept_dot_syntax" when the settings hold it; otherwise true only for
  // structures tokenized at a level above 22.
  bool WithDotSyntax() const;
  // Whether JSON dates are allowed: false without settings or without a parameters record; else the
  // setting "allow_json_dates".
  bool WithJSONDate() const;
  // The setting "unicode_mode": whether the language runs in Unicode after the next start.
  bool WithUnicodeLanguageAtNextRelaunch() const;
  // The setting "allow_nested_transactions" of the application database this one belongs to, else of
  // this database; true when the settings do not hold it.
  bool AreMultiLevelTransactionsAllowed();

  // ======== the application database: the one whose structure the language's lookups address.
  // Setting it installs its structure as the application structure (null: none open).
  static void SetApplicationDatabase(VQ7Database* database);
  static VQ7Database* GetApplicationDatabase();

  // ======== structure: one table proxy per table number of the engine structure (structure/structure.h)
  VQ7Structure* GetStructure() const;
  // Opens the engine structure of base (retained) and makes the table proxies; once only.
  bool OpenStructure(CStrataBase* base);
  // The engine base; null until a structure is opened.
  virtual CStrataBase* GetStrataBase() const;
  // The proxy of table n (not retained); null for n <= 0, a number without table or a deleted table.
  virtual VStrataTableProxy* GetCritHandle(int16_t table) const;
  // The highest table number, deleted tables included.
  virtual int16_t GetLastTableNo() const;
  // The smallest table number above table that holds a table (0 gives the first); 0 past the last.
  virtual int16_t GetNextTableNo(int16_t table) const;
  // Re-synchronises the proxies with the engine's structure (see VQ7Structure).
  virtual int SynchronizeFromStrataStructure(bool force);
  // Marks the compiled code out of date: increments the source-code stamp of the structure's extra
  // properties.
  kelp::VError InvalidateCompiledCode();
  // Stores how the database was run (0 interpreted, 1 compiled) as the structure's last opening mode
  // ("last_opening_mode" of its extra properties). Nothing is written when that mode is stored
  // already, or without a structure.
  void SetLastOpeningMode(int32_t mode);

  // --- extra properties and code stamps (q7_database_extra.cpp). Without a base they read the
  // defaults and write nothing.
  // The compiled code of a processor family: 0 the 32-bit code, 1 the 64-bit code.
  enum ECompiledCodeArch : int32_t { kCompiledCode32 = 0, kCompiledCode64 = 1 };
  // The structure's bag (a new reference, null when none) and a private copy (never null).
  kelp::VValueBag* RetainExtraProperties() const;
  kelp::VValueBag* CopyExtraProperties() const;
  void SetExtraProperties(kelp::VValueBag* bag);
  // The same for the data file's bag.
  kelp::VValueBag* RetainDataFileExtraProperties() const;
  kelp::VValueBag* CopyDataFileExtraProperties() const;
  void SetDataFileExtraProperties(kelp::VValueBag* bag);
  bool ContainsValidSourceCode() const;
  // True when the family's stamp is not 0 and equals the source stamp; false for any other family.
  bool ContainsValidCompiledCode(int32_t arch) const;
  uint32_t GetSourceCodeStamp() const;
  void SetCompiledCodeStamps(uint32_t stamp, bool for32, bool for64);
  // 0 source only, 1 compiled code only, 2 source and valid 64-bit compiled code; mode (may be
  // null) receives the last opening mode that goes with it. A null bag reads every default.
  static int32_t GetDatabaseTypeFromBag(const kelp::VValueBag* bag, int32_t* mode);
  int32_t GetType(int32_t* mode) const;
  // The structure's journal flag: the "journal_file_enabled" attribute of the "journal_file" element
  // of its extra properties; false without a base, a bag or the element. Setting it keeps the rest of
  // the element and of the bag.
  bool GetStructJournalFlagEnabled() const;
  void SetStructJournalFlagEnabled(bool enabled);
  // The display structure (false) or the language structure (true), made empty with the database.
  virtual VVirtualStructure* GetVirtualStructure(bool forLanguage) const;
  // The database's choice lists (never null).
  VEnumManager* GetEnumManager() const { return fEnumManager.get(); }
  // An edit of the parameters record under the database-settings lock (options of the lock manager):
  // the lock (one reference) or null when refused; the kinds that keep the record in a structure
  // reload it first. EndEditParam writes it back when asked (the kinds that store it), lets the lock
  // go and clears it.
  virtual VQ7UserLock* BeginEditParam(uint32_t options);
  virtual void EndEditParam(VQ7UserLock*& lock, bool write);
  // The trigger method identifier of table from the parameters record; 0 without a table, for a
  // subtable, a table number below 1 or beyond the tables the record holds.
  virtual int32_t GetTriggerMethodID(VStrataTableProxy* table) const;

  // ======== flushing
  // Flushes the engine base (nothing without one) with the engine code of reason.
  virtual void FlushData(bool wait, bool emptyCache, int32_t reason);
  // Flushes the structure base of the engine base (nothing without one), reason code 206.
  virtual void FlushStructure(bool wait);

  // ======== project methods
  void SetMethodList(VMethodList_resource* list);
  // The method list (never null).
  VMethodList_resource* GetMethodList() const;
  // The project method of that name, retained (the caller releases it): first the database's own
  // methods, then the first component, in load order, that exports (shares) a method of that name;
  // null when none.
  virtual VMethodInfo_resource* RetainRunnableMethodInfo(const kelp::VString& name) const;
  // The database's own method of that name that is shared with the host; null when none.
  virtual VMethodInfo_resource* RetainExportedMethodInfo(const kelp::VString& name) const;
  // The first component, in load order, whose RetainExportedMethodInfo finds the name.
  VMethodInfo_resource* RetainComponentExportedMethodInfo(const kelp::VString& name) const;
  // The list is not empty, or some component exports a method.
  virtual bool HasAtLeastOneRunnableMethod() const;
  // The database's list holds a shared method that is not in the trash.
  virtual bool HasAtLeastOneExportedMethod() const;
  bool HasAtLeastOneExportedComponentMethod() const;
  // The id of the database's own method of that name; -1 when none.
  int32_t GetMethodIDFromName(const kelp::VString& name) const;
  // The name of method id; false (name emptied) when none.
  bool GetMethodNameFromId(int32_t id, kelp::VString& name) const;
  // The database's own project method of that name or id, retained; null when none.
  VMethodInfo_resource* RetainMethodInfo(const kelp::VString& name) const;
  VMethodInfo_resource* RetainMethodInfo(int32_t id) const;
  // Whether the design resources hold the method's tokens ('CCQ7' id).
  bool FindMethodTokens(int32_t id) const;

  // ======== database methods (1 "onStartup" to 16 "onRESTAuthentication"): entry n of the list is the
  // identifier of the 'CCQ7' resource of database method n, 0 when the database does not define it.
  // Reads the list, the design resource 'DBPR' 0 (32-bit identifiers in the container's byte order;
  // bytes past the last whole entry are ignored). Missing: the list is emptied and the step succeeds;
  // another read error fails and leaves the list.
  bool _Init_DatabaseMethods();
  void SetDatabaseMethodID(int16_t number, int32_t id);
  // The identifier of database method n; 0 for n outside 1 to 16 or beyond the list.
  int32_t GetDatabaseMethodID(int16_t number) const;
  bool IsDatabaseMethodDefined(int16_t number) const { return GetDatabaseMethodID(number) != 0; }
  // The number (from 1) of the first database method whose identifier is id; 0 when none.
  int16_t GetDatabaseMethodIndex(int32_t id) const;
  // The interpreter runs them (ExecuteDatabaseMethod of language/runtime/database_language.h).

  // ======== making, removing and repairing the code of database methods and triggers
  // (q7_database_methods.cpp)
  // The maker of new method code, installed by the tokens floor (InstallMethodTokensLoader of
  // language/syntax/tokens/method_tokens.h): stores tokens under a free 'CCQ7' number of the
  // structure's container and answers it; 0 with the error on the task's stack when nothing was stored.
  using MethodCodeCreator = int32_t (*)(VQ7Database* database, const VQ7Tokens* tokens);
  static void SetMethodCodeCreator(MethodCodeCreator creator);
  // The new method's number through the installed maker; 0 without one, tokens or a failure.
  int32_t CreateNewCalc(const VQ7Tokens* tokens);
  // Reads the database method list again from its resource ('DBPR' 0); false when it cannot be read.
  bool ReloadDatabaseMethodList();
  // The identifier of database method number (1 to 16), made from tokens under the database method
  // list lock (lock: one the caller holds that may cover it) when it has none; the list then grows
  // as needed, is stored and the compiled code is invalidated. 0 when refused or nothing was made.
  int32_t CreateDatabaseMethod(int16_t number, const VQ7Tokens* tokens, VQ7UserLock* lock);
  // Removes the code of database method number and its entry in the list, under the list lock and
  // the locks of its code and comment; outID (may be null) receives the identifier it had, else 0.
  bool DeleteDatabaseMethod(int16_t number, int32_t* outID);
  // Stores id as database method number (the list grows as needed); false for a number outside 1 to 16.
  bool RepairDatabaseMethodID(int16_t number, int32_t id);
  // The trigger identifier of table, made from tokens in the parameters record (under lock, which
  // must hold the database settings, else under a new edit) when it has none. 0 for no table, a
  // subtable, a table beyond the record's entries, or when nothing could be made. The table's
  // trigger events are not changed: they come from its definition.
  int32_t CreateTriggerMethod(VStrataTableProxy* table, const VQ7Tokens* tokens, VQ7UserLock* lock);
  // Removes the trigger code of table and clears its identifier; outID (may be null) receives it.
  bool DeleteTrigger(VStrataTableProxy* table, VQ7UserLock* lock, int32_t* outID);
  // Stores id as the trigger identifier of table; false for no table or one beyond the entries.
  bool RepairTriggerMethodID(VStrataTableProxy* table, int32_t id);
  // Deletes a form of table (null: a project form) with its resources, as structure/design_deletion.h says.
  virtual bool DeleteForm(VStrataTableProxy* table, int32_t formID);

  // ======== table triggers and the query settings of the data contexts (q7_database_triggers.cpp)
  // Whether table has a trigger for event (1 saving a new record, 2 saving an existing one, 3
  // deleting, 4 loading): the table's flag for the event is set and the database holds a trigger
  // method for the table. False for any other event.
  virtual bool IsTriggerDefined(VStrataTableProxy* table, uint8_t event) const;
  // The database's switch for every trigger (on until switched off).
  virtual bool AreAllTriggersEnabled() const { return fAllTriggersEnabled.load(std::memory_order_acquire); }
  virtual void EnableAllTriggers(bool enable) { fAllTriggersEnabled.store(enable, std::memory_order_release); }
  // The interpreter runs the trigger methods (ExecuteTrigger of language/runtime/database_language.h).
  // The boolean settings "query_by_formula_on_server" and "query_by_formula_uses_joins" of the
  // settings' "server/misc" element: where query formulas run, and whether a comparison of two fields
  // in one becomes a join. True when not set.
  bool QueryByFormulaOnServer() const;
  bool QueryByFormulaUsesJoins() const;

  // ======== project method patches: native routines run in place of the project method of a name
  // Stores handler under name, replacing an earlier one; a null handler removes the name.
  void RegisterProjectMethodPatch(const kelp::VString& name, ProjectMethodPatch handler);
  // The handler of name; null when none.
  ProjectMethodPatch GetProjectMethodPatch(const kelp::VString& name) const;
  // Registers the patches of the database: when it (or its host) is the structure-file opener,
  // "$GENERATE STRUCTURE FROM DATA". True.
  bool _Init_RegisterProjectMethodPatches();

  // ======== identity and names
  // A random identifier made with the database, the name descriptors are stored by.
  const kelp::VString& GetID() const { return fID; }
  // The identifier as the kind answers it (the application database answers none).
  virtual void GetID(kelp::VString& outID) const { outID = fID; }
  // The database's name as set (of its structure file); empty until set.
  void SetName(const kelp::VString& name) { fName = name; }
  const kelp::VString& GetName() const { return fName; }
  // The database's name; "unknown" when none was set. withoutExtension removes a structure file
  // extension.
  virtual void GetName(kelp::VString& outName, bool withoutExtension) const;
  // Cuts "." followed by the structure file extension, else "." followed by the compiled structure
  // file extension, off the end of name.
  static void _RemoveStructureExtension(kelp::VString& name);
  // The application database or one of its components whose identifier is id; null when none.
  static VQ7Database* GetDatabaseFromID(const kelp::VString& id);

  // ======== files and folders
  // The path of the structure file (empty until the database is opened from one).
  void SetStructureFilePath(const kelp::VFilePath& path);
  const kelp::VFilePath& GetStructureFilePath() const { return fStructureFilePath; }
  // The path of the data file (empty when the database has none).
  void SetDataFilePath(const kelp::VFilePath& path);
  const kelp::VFilePath& GetDataFilePath() const { return fDataFilePath; }
  // The structure and data files (borrowed); null without.
  virtual kelp::VFile* GetStructureFile() const { return fStructureFile.Get(); }
  virtual kelp::VFile* GetDataFile() const { return fDataFile.Get(); }
  // The structure file's name with its extension; empty without a structure file.
  virtual void GetStructureFileName(kelp::VString& outName) const;
  // The data file's name, without its extension when asked; empty without a data file.
  virtual void GetDataFileName(kelp::VString& outName, bool withoutExtension) const;
  // The folder "Resources" beside the structure file (not created); null without a structure file.
  virtual kelp::VFolder* RetainResourcesFolder() const;

  // ======== the storage object: a shared object (it has a storage locker) that lives as long as the
  // database, for every process to keep shared values in. Never null.
  kelp::VJSONObject* GetStorage() const { return fStorage.Get(); }

  // ======== components: databases whose shared methods this one may call (retained)
  void AddComponent(VQ7Database* component);
  int32_t CountComponents() const { return int32_t(fComponents.size()); }
  // The component at 1-based position i; null outside.
  VQ7Database* GetNthComponent(int32_t i) const;

  // ======== plug-ins. The plug-in host (plugins/plugin_host.h) keeps the database's own list here and
  // answers the application's list for a database without one (GetPluginList(database)).
  // The database's own list (borrowed); null when it has none or let its plug-ins go.
  VQ7PluginList* GetOwnPluginList() const { return fPluginsReleased ? nullptr : fPlugins; }
  // Whether the database let its plug-ins go (ReleasePlugins): it has no list any more.
  bool ArePluginsReleased() const { return fPluginsReleased; }
  // Keeps list as the database's own, counted through reference (the list itself); null: none.
  void SetOwnPluginList(VQ7PluginList* list, kelp::IRefCountable* reference);
  // Lets go of the plug-ins: each component's first (last loaded first), then this database's list.
  void ReleasePlugins();

  // ======== signal mail: named notifications (a value bag whose attribute "kind" names the signal)
  using SignalMail = kelp::VSignalT<VQ7Database*, kelp::VValueBag*>;
  // Makes the signal of that name unless there is one.
  void CreateSignalMail(const kelp::VString& name);
  // The signal of that name (observers connect to it); null when none.
  SignalMail* GetSignalMail(const kelp::VString& name) const;
  // Triggers the signal named by the bag's "kind" (empty when absent) with this database and the bag
  // (retained for the call); nothing when there is no such signal.
  void PostSignalMail(kelp::VValueBag* bag);

  // ======== the shared initialisation steps of the kinds (each true on success)
  // Makes empty settings and empty user settings when there are none.
  virtual bool _Init_Settings();
  virtual bool _Init_UserPrefs();
  // Users and groups: opens the security manager over the design resources (OpenSecurityManager).
  bool _Init_SecurityManager() { return OpenSecurityManager() != nullptr; }

  // ======== steps of the kinds' open sequences (q7_database_open.cpp)
  // Replaces (and deletes) the project form list; null leaves none.
  void SetProjectFormList(VFormList* list);
  // The constants come from the program's language definition, shared by every database: nothing to
  // make per database. True.
  bool _Init_Constants(bool withResourceChain);
  // The filter manager of the design resources: no filters exist yet. True.
  bool _Init_Filters();
  // The file-system names "RESOURCES" and "DATA" have no namespace to go into yet. True.
  bool _Init_FileSystems();
  // The forms an older structure marked for conversion ('FOV5' 1): true when there are none; no form
  // reader exists yet, so marked forms are left as they are (and marked) and the answer is false.
  bool _ConvertV5Forms();

 protected:
  ~VQ7Database() override;

  // Lets go of the component loaded last.
  void RemoveLastComponent() {
    if (!fComponents.empty()) fComponents.pop_back();
  }

 private:
  std::unique_ptr<CPseudoResManager> fResourceManager;  // never null
  std::unique_ptr<VStyleSheetManager> fStyleSheetManager;
  std::unique_ptr<VTipsManager> fTipsManager;  // null until opened
  kelp::VRefPtr<kelp::VValueBag> fSettings;    // may be null
  kelp::VRefPtr<kelp::VValueBag> fUserPreferences;  // may be null
  std::optional<int32_t> fTokenizationLevel;  // none without a parameters record
  std::vector<uint8_t> fParameterRecord;      // 'PRQ7' 0 as read; empty: none
  bool fWritable = false;                     // the structure was opened writable
  kelp::VRefPtr<VQ7Structure> fStructure;      // never null
  kelp::VRefPtr<VSecurityManager> fSecurityManager;  // null until the resources open
  bool fSecurityClosed = false;                 // saved by CloseSecurityManager: not again
  kelp::VRefPtr<VMethodList_resource> fMethods;  // never null
  std::vector<kelp::VRefPtr<VQ7Database>> fComponents;
  VQ7PluginList* fPlugins = nullptr;           // null: the application's list
  kelp::VRefPtr<kelp::IRefCountable> fPluginsReference;  // the list, counted
  bool fPluginsReleased = false;               // ReleasePlugins ran: no list any more
  VDBLanguageRoot* fLanguageRoot = nullptr;
  kelp::VRefPtr<kelp::IRefCountable> fLanguageRootReference;  // the root when the database keeps it
  kelp::VString fID;                           // 32 hexadecimal digits
  std::vector<int32_t> fDatabaseMethodIDs;     // entry 0 is database method 1
  std::map<kelp::VString, ProjectMethodPatch> fPatches;
  std::map<kelp::VString, std::unique_ptr<SignalMail>> fSignalMail;
  kelp::VString fName;
  bool fRemote;
  bool fUnicode = true;
  bool fUnrestrictedHostAccess = false;
  bool fCompiled = false;
  std::atomic<bool> fAllTriggersEnabled{true};  // read by any process's trigger code
  kelp::VFilePath fStructureFilePath;          // empty until opened from a file
  kelp::VFilePath fDataFilePath;               // empty when none
  kelp::VRefPtr<kelp::VFile> fStructureFile;   // null without a structure file
  kelp::VRefPtr<kelp::VFile> fDataFile;        // null without a data file
  kelp::VRefPtr<kelp::VJSONObject> fStorage;   // shared; emptied (cycles broken) with the database
  std::atomic<bool> fConnectionBroken{false};   // set by the request layer
  std::unique_ptr<VServerMessageBoxObserver> fMessageBoxObserver;  // remote databases only
  kelp::VRefPtr<VQ7UserLockManager> fUserLockManager;  // never null
  std::unique_ptr<VFormList> fProjectFormList;         // null until OpenFormLists
  std::unique_ptr<VEnumManager> fEnumManager;          // never null
  mutable std::mutex fDatabaseLock;            // the signal mail map
  mutable VMethodCodeCache fMethodCodeCache;   // has its own lock
  mutable std::once_flag fOwnChainOnce;
  mutable kelp::VResourceChain* fOwnChain = nullptr;  // retained; made by GetResourceChain on first use
};

// The same questions on a given database; null or 0 for a null database.
VStrataTableProxy* GetCritHandle(VQ7Database* database, int16_t table);
int16_t GetLastTableNo(VQ7Database* database);
int16_t GetNextTableNo(VQ7Database* database, int16_t after);

// The kind of the user of the calling process until users and groups are built: set by the
// application (and by tests); the default is a plain user. The application object's current-user
// queries answer from it.
enum class EQ7UserKind { kPlainUser = 0, kAdministrator = 1, kDesigner = 2 };
void SetQ7CurrentUserKind(EQ7UserKind kind);
EQ7UserKind GetQ7CurrentUserKind();

// The application's script-digit settings: the code of its zero digit ("zero", default the code of
// "0") and of its alternate zero digit ("suivant", default 0), from "internal_prefs_q7/AsciiZeroSuivant".
// Start-up reads them once with SetScriptAppsParameters; the date and time literal scanners build
// their digit bases from them.
void GetScriptAppsParameters(int16_t& zero, int16_t& next);
void SetScriptAppsParameters(int16_t zero, int16_t next);
