// VQ7Database: the database object. So far it holds what the language reads of it: the database's
// settings and the tokenization level of its parameters record (whether object notation is on), its
// structure, its project methods, its components, its plug-ins and the token lines of its methods.
// The application shell fills in the rest when it lands.
#pragma once

#include "app/q7_folders.h"
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "structure/pseudo_resources.h"

class VQ7Tokens;
class CPseudoResStrata;

namespace kelp {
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
class VMethodList_resource;
class VQ7Plugin;
class VQ7TaskConcrete;
class VQ7PluginList;
class CStrataBase;
class VQ7Structure;
class VSecurityManager;
class VStrataTableProxy;
class VVirtualStructure;

class VQ7Database : public kelp::IRefCountable {
 public:
  VQ7Database();

  // --- design resources and method token streams
  // The database's design resources (never null): a chain that starts with an in-memory container,
  // above which the structure's own container goes once opened (OpenResources). Written methods go
  // to the current container. The database closes its containers when it ends.
  CPseudoResManager* GetResourceManager() const { return fResourceManager.get(); }
  // Opens the design resources of the structure of base (its table "Resources") as the current and
  // the structure's own container; null when they cannot be opened.
  CPseudoResStrata* OpenResources(CStrataBase* base, bool readOnly);

  // --- users and groups
  // The security manager (borrowed); null until the database opens it (then access is free).
  // Opening it, once the structure's design resources are open, loads or creates the users, groups
  // and schemas; they are saved and released when the database closes (CloseSecurityManager, and
  // at the latest when the database ends).
  VSecurityManager* GetSecurityManager() const { return fSecurityManager.Get(); }
  // Makes the security manager over the current design resources when there is none, and loads
  // it; the manager.
  VSecurityManager* OpenSecurityManager();
  // Saves and releases the security data (BaseClosed); the manager lives on until the database ends.
  void CloseSecurityManager();
  // Whether methods are stored with their names and texts in UTF-8: the boolean setting
  // "store_unicode_tokens" of the settings' "database/misc" element; true when it is not set.
  bool WithUnicodeTokens() const;
  // The method token stream of design resource ('CCQ7', id) as a new token object with one
  // reference for the caller; null with error -5 when there is no such resource (id 0 included),
  // else with the error of VQ7Tokens::CreateTokens.
  VQ7Tokens* LoadTokens(int32_t id, int16_t& error) const;

  // --- the language
  // Hands language error `error` of context to the process's error-handling method when one is
  // installed: the method runs by name with the process variable "Error" set to the number, and is
  // disabled while it runs. Defined with the interpreter (language/runtime).
  void ExecuteOnErrorCallback(VDBLanguageContext* context, int16_t error);
  // The database's language root (borrowed; null while its language runtime is not initialised). The
  // code that makes the root sets it and keeps the root alive while the database is open.
  void SetLanguageRoot(VDBLanguageRoot* root) { fLanguageRoot = root; }
  VDBLanguageRoot* GetLanguageRoot() const { return fLanguageRoot; }
  // A new language context of the database for the calling process (one reference), or null when
  // the database has no root or the root makes none. A host context (no parent) takes the calling
  // task's international settings; a component context (parent given) those of its host context.
  // Defined with the interpreter (language/runtime).
  VDBLanguageContext* CreateLanguageContext(VDBBaseContext* baseContext, VDBLanguageContext* parent);

  // --- the contexts of a process (defined with the processes, process/)
  // The data context of process on this database (one reference): when the process has no engine
  // context yet, it gets one (a new one, or the open one of contextID when that is not null) over
  // the engine base when one is open. Null when an engine context was needed and cannot be made.
  VDBBaseContext* CreateBaseContext(VQ7TaskConcrete* process, const kelp::VUUID& contextID, bool flag);
  // Makes the process's base context when it has none, its language context (bound to the process)
  // and the contexts of the components; false when one of them cannot be made.
  bool Init_LanguageContexts(VQ7TaskConcrete* process);

  // The database's settings (retained; null while the settings are not initialised). The language
  // options sit in the element "database", its element "misc".
  void SetSettings(kelp::VValueBag* settings);
  kelp::VValueBag* GetSettings() const { return fSettings.Get(); }

  // The tokenization level of the parameters record (its second 32-bit field); no value while the
  // database has no parameters record.
  void SetParameterTokenizationLevel(std::optional<int32_t> level) { fTokenizationLevel = level; }

  // Whether object notation is on: false without settings or without a parameters record; the
  // boolean setting "accept_dot_syntax" when the settings hold it; otherwise true only for
  // structures tokenized at a level above 22.
  bool WithDotSyntax() const;

  // --- the application database: the one whose structure the language's lookups address. Setting
  // it installs its structure as the application structure (null: none open).
  static void SetApplicationDatabase(VQ7Database* database);
  static VQ7Database* GetApplicationDatabase();

  // --- structure: one table proxy per table number of the engine structure (structure/structure.h)
  VQ7Structure* GetStructure() const;
  // Opens the engine structure of base (retained) and makes the table proxies; once only.
  bool OpenStructure(CStrataBase* base);
  // The engine base; null until a structure is opened.
  CStrataBase* GetStrataBase() const;
  // The proxy of table n (not retained); null for a number without table.
  VStrataTableProxy* GetCritHandle(int16_t table) const;
  // The highest table number, deleted tables included.
  int16_t GetLastTableNo() const;
  // The next table number after table that holds a table (0 gives the first); 0 past the last.
  int16_t GetNextTableNo(int16_t table) const;
  // Re-synchronises the proxies with the engine's structure (see VQ7Structure).
  int SynchronizeFromStrataStructure(bool force);
  // Marks the compiled code out of date: increments the source-code stamp of the structure's extra
  // properties.
  kelp::VError InvalidateCompiledCode();
  // The display structure (false) or the language structure (true), made empty with the database.
  VVirtualStructure* GetVirtualStructure(bool forLanguage) const;

  // --- project methods
  void SetMethodList(VMethodList_resource* list);
  // The method list (never null).
  VMethodList_resource* GetMethodList() const;
  // The project method of that name, retained (the caller releases it): first the database's own
  // methods, then the shared methods of each component in order; null when none.
  VMethodInfo_resource* RetainRunnableMethodInfo(const kelp::VString& name) const;
  // The id of the database's own method of that name; -1 when none.
  int32_t GetMethodIDFromName(const kelp::VString& name) const;
  // The database's own project method of that name, retained (the caller releases it); null when none.
  VMethodInfo_resource* RetainMethodInfo(const kelp::VString& name) const;

  // --- database methods (1 "onStartup" to 16 "onRESTAuthentication"): the design-object ID under
  // which each one's code is stored (0: the database does not define it).
  void SetDatabaseMethodID(int16_t number, int32_t id);
  int32_t GetDatabaseMethodID(int16_t number) const;
  bool IsDatabaseMethodDefined(int16_t number) const { return GetDatabaseMethodID(number) != 0; }
  // Runs database method number in context with parameterCount parameters (the cells, $0 first);
  // answers the language error it leaves (a database method the database does not define runs
  // nothing and answers 0), -1 without a context. Defined with the interpreter (language/runtime).
  int16_t ExecuteDatabaseMethod(VDBLanguageContext* context, int16_t number, int32_t parameterCount,
                                char** parameterCells);
  // The calling process's language context for this database (borrowed), or null. Defined with the
  // interpreter (language/runtime).
  VDBLanguageContext* GetProcessLanguageContext();
  // The token lines of method methodNumber as new handles (the caller frees them). False when there
  // is no such method or its lines cannot be read; outByteOrderError is set when a line could not be
  // brought to the machine's byte order.
  bool LoadMethodTokenLines(int32_t methodNumber, std::vector<char**>& outLines, bool& outByteOrderError) const;

  // --- identity: a random identifier made with the database, the name descriptors are stored by
  const kelp::VString& GetID() const { return fID; }
  // The database's name (of its structure file, without extension); empty until set.
  void SetName(const kelp::VString& name) { fName = name; }
  const kelp::VString& GetName() const { return fName; }
  // The application database or one of its components whose identifier is id; null when none.
  static VQ7Database* GetDatabaseFromID(const kelp::VString& id);
  // Whether the database is opened from a remote server; never so far, as there is no client yet.
  bool IsHostDatabaseRemote() const { return false; }
  // Whether a remote client must swap the bytes it sends to its server; never without a client.
  bool ClientNeedsByteSwap() const { return false; }
  // Whether this is the program's internal-dialog database; there is none yet.
  bool IsDialQ7() const { return false; }
  // --- hosting: a component runs inside the application database that lists it
  // Whether the database is a component of the application database.
  bool IsComponent() const;
  // The database a component runs in (the application database); the database itself otherwise.
  VQ7Database* GetHostDatabase();
  // Whether the component's code may use the commands that reach the host's users and passwords
  // (false unless set).
  bool IsUnrestrictedAccessToHostFromCommands() const { return fUnrestrictedHostAccess; }
  void SetUnrestrictedAccessToHostFromCommands(bool unrestricted) { fUnrestrictedHostAccess = unrestricted; }

  // --- files and folders
  // The path of the structure file (empty until the database is opened from one).
  void SetStructureFilePath(const kelp::VFilePath& path) { fStructureFilePath = path; }
  const kelp::VFilePath& GetStructureFilePath() const { return fStructureFilePath; }
  // The path of the data file (empty when the database has none).
  void SetDataFilePath(const kelp::VFilePath& path) { fDataFilePath = path; }
  const kelp::VFilePath& GetDataFilePath() const { return fDataFilePath; }

  // --- the storage object: a shared object (it has a storage locker) that lives as long as the
  // database, for every process to keep shared values in. Never null.
  kelp::VJSONObject* GetStorage() const { return fStorage.Get(); }

  // --- components: databases whose shared methods this one may call (retained)
  void AddComponent(VQ7Database* component);
  int32_t CountComponents() const { return int32_t(fComponents.size()); }
  // The component at 1-based position i; null outside.
  VQ7Database* GetNthComponent(int32_t i) const;

  // --- plug-ins: the application's list unless the database was given its own
  void SetPluginList(VQ7PluginList* list);
  VQ7PluginList* GetPluginList() const;
  int32_t CountPlugins() const;
  // The plug-in at 1-based position n; null outside.
  VQ7Plugin* GetNthPlugin(int32_t n) const;

 protected:
  ~VQ7Database() override;

 private:
  std::unique_ptr<CPseudoResManager> fResourceManager;  // never null
  kelp::VRefPtr<kelp::VValueBag> fSettings;    // may be null
  std::optional<int32_t> fTokenizationLevel;  // none without a parameters record
  kelp::VRefPtr<VQ7Structure> fStructure;      // never null
  kelp::VRefPtr<VSecurityManager> fSecurityManager;  // null until the resources open
  kelp::VRefPtr<VMethodList_resource> fMethods;  // never null
  std::vector<kelp::VRefPtr<VQ7Database>> fComponents;
  kelp::VRefPtr<VQ7PluginList> fPlugins;       // null: the application's list
  VDBLanguageRoot* fLanguageRoot = nullptr;    // borrowed
  kelp::VString fID;                           // 32 hexadecimal digits
  int32_t fDatabaseMethodIDs[17] = {};          // by database method number; 0 none (entry 0 unused)
  kelp::VString fName;
  bool fUnrestrictedHostAccess = false;
  kelp::VFilePath fStructureFilePath;          // empty until opened from a file
  kelp::VFilePath fDataFilePath;               // empty when none
  kelp::VRefPtr<kelp::VJSONObject> fStorage;   // shared; emptied (cycles broken) with the database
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
