// VQ7CoreApplication: the base of the application object. It owns what every running copy of the
// program needs before any database is chosen: the application's localization and error localizers,
// the engine manager and the components held for the whole run, the resource chain, preferences, the
// keyboard mapping, the legacy globals, the process layer, the language definition, the shared worker
// and select-IO pools, and the orderly shutdown that waits for the tasks. One instance exists
// (sSingleton) from construction to destruction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/text/localization_host.h"
#include "process/q7_event_hooks.h"
#include "platform/basalt/types.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vprocess.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class CComponent;
class VCommand;
class VCommandContext;
class ILocalizer;
class VFolder;
class VPreferences;
class VResourceChain;
}  // namespace kelp
class CStrataManager;
class VDragContext;
class VQ7Command;
struct VQ7KeyboardMapping;
class VQ7Database;
class VQ7Event;
class VQ7LocalizationManager;
class VSecurityToken;
class VLegacyLanguage;
class VLegacyLanguageSyntax;
class VErrorLocalizer;
class VQ7ProgressIndicator;
class VUniToMacConverter;

// ----- Legacy globals shared with the older code (plain bytes, read and written on the main thread
// and by the cooperative processes, which all run on it).
extern uint8_t quit;
extern uint8_t quitglobal;
extern uint8_t askquit;
extern uint8_t peutquit;
extern uint8_t fermepourquit;
extern uint8_t enback;
extern uint8_t inusermode;
extern uint8_t application;
extern uint8_t finuse;
extern uint8_t scriptmanager;
extern int16_t vraiapplres;
// The legacy number-format characters.
extern kelp::UniChar uni_diese, uni_hardspace, uni_star, uni_zeroforce, uni_comma, uni_semicol, uni_hardspace2,
    uni_ampersand, uni_exponent, uni_moinschar;
// The legacy byte strings (length byte first).
extern unsigned char nullStr[2], spaceStr[2], stspace[2];
extern int16_t digit1, digit2;
// The internal dialogs database of the application; null headless (no dialogs database yet).
extern VQ7Database* gDatabase_dialq7;

// The steps of start and quit, told to the listener installed by tests and logs (null: none).
using Q7StartupStepListener = void (*)(const char* step);
void SetQ7StartupStepListener(Q7StartupStepListener listener);
void NotifyQ7StartupStep(const char* step);

// The text "data:;base64,".
inline constexpr char kXML_HEADER_BASE64[] = "data:;base64,";

// The core application is also what the processes' events hand the commands no form took to
// (IQ7ApplicationEvents), from Init until it is destroyed.
class VQ7CoreApplication : public kelp::VApplication, public IQ7LocalizationHost, public IQ7ApplicationEvents {
 public:
  static VQ7CoreApplication* sSingleton;

  VQ7CoreApplication();
  ~VQ7CoreApplication() override;

  // ----- The toolbox application's operations this class overrides.
  bool Init(kelp::uLONG value) override;
  bool DoQuit() override;
  void QuitAsynchronously(const kelp::VString* message) override;
  kelp::VFolder* RetainFolder(kelp::OsType kind) override;
  bool DoCheckSystemVersion() override { return kelp::VApplication::DoCheckSystemVersion(); }
  void DoInBackgroundChanged() override;

  // ----- The table of this class.
  virtual void ConfirmAndQuit() { QuitAsynchronously(nullptr); }
  virtual void NeedMoreTimeToQuit() {}
  virtual kelp::VFolder* RetainWindowBoundsFolder(kelp::VFolder* folder);
  virtual kelp::VString GetShortcutsFileName() = 0;
  virtual VDragContext* GetDragContext() { return fDragContext; }
  virtual void SetDragContext(VDragContext* context);
  // The base handler of program commands: the standard action by name ('StdA'), windows and tabs
  // (nothing to arrange without windows), the clipboard, help and quit ('QUIT': -1 quits at once,
  // otherwise ConfirmAndQuit). True when the command was handled.
  bool ProcessQ7Command(VQ7Command* command) override;
  // The toolbox's menu commands ("CMD_QUIT", "CMD_ABOUT_PRODUCT", "CMD_HELP_PRODUCT",
  // "CMD_PREFS_PRODUCT", "CMD_MENU_SELECT") posted as program commands to process -1.
  virtual void DoCommandTriggered(kelp::VCommand* command, kelp::VCommandContext* context);
  // The standard actions this object answers: "quit" (confirmed first) and "showClipboard".
  virtual bool IAH_InvokeAction(const kelp::VString& name);
  // The states of those actions: "quit" back to its default, "showClipboard" enabled.
  virtual void IAH_GetActionsStatus(std::map<kelp::VString, bool>& states);
  virtual void IAH_GetExposedActions(std::vector<kelp::VString>&) {}
  virtual bool IAH_UpdateExposedActions() { return false; }
  virtual void* IAH_GetNextActionHandler() { return nullptr; }
  virtual void SetMenuCommandChecked(uint32_t, bool, bool&) {}
  virtual void SetMenuCommandTitle(uint32_t, const kelp::VString&, bool&) {}
  virtual void SetMenuItemCheckedByID(const kelp::VString&, bool, bool&) {}
  virtual void SetMenuItemTitleByID(const kelp::VString&, const kelp::VString&, bool&) {}
  virtual void ReloadShortcuts() {}
  virtual void* GetApplicationMenuBarController() { return nullptr; }
  virtual uint32_t GetMenuCommandFromQ7Command(uint32_t) { return 0; }
  virtual uint32_t GetQ7CommandFromMenuCommand(int32_t, kelp::VCommandContext*, int32_t*, int32_t*) { return 0; }
  virtual void UpdateStandardMenuCommands() {}
  virtual void SetQ7CommandEnable(uint32_t, bool, bool&) {}
  virtual int32_t GetHelp(VQ7Database*, int32_t) { return 0; }
  // The dialogs database for "/dialQ7" (compared without regard to case), else null.
  virtual VQ7Database* GetDatabaseFromID(const kelp::VString& id);
  virtual int32_t GetCurrentUserID() { return 1; }
  virtual void GetCurrentUserName(kelp::VString& name) { name.Clear(); }
  virtual int32_t GetCurrentUserDefaultOwner() { return 0; }
  virtual bool IsCurrentUserDesigner() { return true; }
  virtual bool IsCurrentUserAdmin() { return true; }
  // Whether the user of token (null: the calling process's) belongs to group (ok2pass).
  virtual bool IsCurrentUserInGroup(int32_t group, VSecurityToken* token);
  virtual bool IsDesignModeAllowed(int16_t) { return false; }
  virtual bool IsUserModeAllowed(int16_t) { return false; }
  void Idle() override {}
  virtual void PushMenuBarState(bool) {}
  virtual void PopMenuBarState() {}
  bool HandleApplicationShortcut(VQ7Event*) override { return false; }
  // The task manager's main task, retained.
  virtual kelp::IRefCountable* RetainPreferredTaskForUserInterface();
  // Preferences: the application must give them (false here makes Init fail).
  virtual bool DoInitPreferences() { return false; }
  virtual void DoPreferencesChanged(kelp::VPreferences*) {}
  virtual void* GetCriticalErrorInterface() { return nullptr; }

  // ----- The localization host of the strings' entry points.
  VQ7LocalizationManager* RetainApplicationLocalizationManager() override;
  kelp::DialectCode GetApplicationDefaultDialect() override { return GetDefaultDialect(); }
  kelp::sLONG GetInterprocessVariableLong(VDBLanguageContext*, const kelp::VString&) override { return 0; }

  // ----- Non-virtual operations.
  VUniToMacConverter* GetUniToMacConverter(kelp::sLONG script);
  // The dialect of the application localization manager, -2 when there is none.
  kelp::DialectCode GetDefaultDialect() const;
  VQ7LocalizationManager* GetLocalizationManager() const { return fLocalizationManager.Get(); }
  VQ7LocalizationManager* GetLanguageLocalizationManager() const { return fLanguageLocalizationManager.Get(); }
  CStrataManager* GetStrataManager() const { return fStrataManager.Get(); }
  kelp::VPreferences* GetPreferences() const { return fPreferences.Get(); }
  // The keyboard mapping read at start-up (null before): the switching setting and the keyboards of
  // "KeyboardMapping.xml", none for the default mapping. Kept only: the desktop offers no switching
  // of the system's keyboard layout.
  const VQ7KeyboardMapping* GetKeyboardMapping() const { return fKeyboardMapping.get(); }
  bool GetMainWindowRToL() const { return false; }
  // The language definition in English: the program's own when it runs in English, otherwise one
  // made once from the application's strings (kept by the application); null when none loads.
  VLegacyLanguage* GetLegacyLanguage_EnglishUS();
  // Whether the application's language is written right to left (computed once).
  bool IsDefaultLayoutRToL();
  // Replaces the preferences (retained), follows their changes and calls DoPreferencesChanged once.
  void SetPreferences(kelp::VPreferences* preferences);
  // The cache size for the database: the engine's proposal raised to minimum; returned as is when at
  // or above maximum; otherwise percentage of (physical memory - reserved), kept between that and
  // maximum. Sizes in bytes.
  int64_t ComputeDatabaseBestCacheSize(int64_t maximum, int64_t minimum, int64_t reserved, int32_t percentage);
  // The shared worker pool (its settings, made on first request under a lock) and the select-IO pool.
  struct VWorkerPool;
  struct VSelectIOPool;
  VWorkerPool* GetSharedWorkerPool();
  VSelectIOPool* GetSharedSelectIOPool() { return fSelectIOPool; }
  bool IsQuitting() const { return quitglobal != 0; }
  // Gives the engine its progress indicators; nothing without an engine manager. True.
  bool _Init_CommonProgressIndicators();
  // The component held for the whole run by type ('cecm', 'lscm', 'webc', 'webv', 'Zip ', 'HTTP'),
  // borrowed, or null.
  kelp::CComponent* GetGlobalComponent(kelp::OsType type) const;

  // ----- Steps of Init exposed to the derived class and to tests.
  // The sub-folders of folder to register as component libraries (those whose names begin with "Q7
  // Compiler" are left out), in name order.
  static std::vector<kelp::VFilePath> ListComponentLibraries(const kelp::VFilePath& folder);
  // The resource files of folder, by name: extension "q7xr" or "rsrc", without "Localized.rsrc" and
  // "Compatibility.rsrc".
  static std::vector<kelp::VFilePath> CollectResourceFiles(const kelp::VFilePath& folder);
  // The resource files the chain was given, in order (those that opened are in the chain).
  const std::vector<kelp::VFilePath>& GetCollectedResourceFiles() const { return fCollectedResourceFiles; }

 protected:
  // The engine's proposal for ComputeDatabaseBestCacheSize, and the machine's physical memory.
  virtual int64_t _ComputeEngineBestCacheSize(int64_t maximum, int64_t minimum, int64_t reserved, int32_t percentage);
  virtual int64_t _GetPhysicalMemorySize();
  // Ends the tasks other than the main one; asks what to do while some still run.
  void _KillAllTasksAndWait();
  // The toolbox localizer of the application localization manager (borrowed), null without one.
  kelp::ILocalizer* GetApplicationLocalizer() const;

 private:
  bool _Init_Localization_Manager();
  void _Init_ErrorLocalizers();
  void _Init_ExternalComponents();
  void _RetainGlobalComponents();
  void _ReleaseGlobalComponents();
  void _Init_ResourceChain();
  void _LoadOneResourceFolder(kelp::VFolder* folder);
  bool _Init_ScriptManager();
  bool _Init_KeyboardManager();
  bool _Init_Dialogs();
  bool _Init_Language();

  class VApplicationLocalizer;

  kelp::VRefPtr<kelp::VResourceChain> fResourceChain;
  kelp::VRefPtr<VQ7LocalizationManager> fLocalizationManager;          // null until localized
  kelp::VRefPtr<VQ7LocalizationManager> fLanguageLocalizationManager;  // the language definition's
  VApplicationLocalizer* fApplicationLocalizer = nullptr;              // owned; registered for its signatures
  kelp::VRefPtr<kelp::VPreferences> fPreferences;
  VLegacyLanguageSyntax* fLanguageSyntax;  // owned: the code editor's language support, for the run
  kelp::VRefPtr<CStrataManager> fStrataManager;
  std::map<kelp::OsType, kelp::CComponent*> fComponents;  // retained: 'cecm' 'lscm' 'webc' 'webv' 'Zip ' 'HTTP'
  VDragContext* fDragContext = nullptr;                    // retained
  std::mutex fPoolsMutex;                                  // the worker pool is made under it
  VWorkerPool* fWorkerPool = nullptr;                      // owned; made on first request
  VSelectIOPool* fSelectIOPool = nullptr;                  // owned; made by the constructor
  VUniToMacConverter* fSystemConverter = nullptr;          // borrowed from the cache
  std::map<kelp::sLONG, VUniToMacConverter*> fConverters;  // owned, by legacy script
  std::vector<kelp::VFilePath> fCollectedResourceFiles;
  VLegacyLanguage* fEnglishLanguage = nullptr;             // owned; made on first request
  int8_t fDefaultLayoutRToL = -1;                          // -1 not computed yet
  bool fKeyboardManagerReady = false;
  std::unique_ptr<VQ7KeyboardMapping> fKeyboardMapping;  // as the keyboard mapping file gave it
  bool fTokensLoaded = false;
  bool fProcessesInitialized = false;
};

// The settings of the shared worker pool, in the order the toolbox takes them.
struct VQ7CoreApplication::VWorkerPool {
  int32_t settings[6] = {0, 5, 60, 2, 32767, 5};
  kelp::VString spareTaskName;
};
struct VQ7CoreApplication::VSelectIOPool {};
