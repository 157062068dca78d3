// VQ7Application: the application object. It adds to the core application the components held for
// the whole run (SQL server, SVG renderer, directory client, document engine), the process registry,
// networking, menus and commands, the built-application settings and the main loop, which opens one
// database after another (one pass each) until the user quits. One instance lives on the stack of
// main; its address is in sSingleton from construction to destruction.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "app/command_line.h"
#include "app/shell/built_application.h"
#include "app/shell/application_commands.h"
#include "structure/product_version.h"
#include "app/shell/core_application.h"
#include "app/shell/startup_parameters.h"
#include "commands/environment/build_app_keys.h"
#include "platform/basalt/application_interfaces.h"
#include "platform/basalt/vsignal.h"
#include "platform/vistra/vmenu.h"
#include "process/q7_task.h"

namespace kelp {
class VCommand;
class VErrorBase;
class VCommandContext;
class VFile;
class VJSONObject;
class VMenu;
class VMenuBar;
class VProcessLauncher;
class VScrap;
}  // namespace kelp
class VQ7TaskManager;
class VWindowRecord;
class VQ7Database_application;
class VComponentBridgeSQL;
class VComponentBridgeStrata;
class VQ7FavoritesManager;
class VOpenRequestListener;
struct VQ7WindowTabbing;

class VQ7Application : public VQ7CoreApplication,
                      public kelp::ICriticalError,
                      public kelp::IGraphics_ApplicationIntf,
                      public kelp::ISpellChecker_ApplicationIntf,
                      public ISVG_ApplicationIntf,
                      public ISQL_ApplicationIntf {
 public:
  static VQ7Application* sSingleton;

  VQ7Application();
  ~VQ7Application() override;

  // ----- The core table's operations this class overrides.
  bool Init(kelp::uLONG value) override;
  void QuitAsynchronously(const kelp::VString* message) override;
  int DoParseCommandLine() override;
  void DoRun() override;
  bool DoQuit() override;
  // The program version word.
  virtual uint32_t GetVersion() const { return Q7_PROGRAM_VERSION_WORD; }
  void NeedMoreTimeToQuit() override;
  kelp::VString GetShortcutsFileName() override { return kelp::VString("Q7 Shortcuts v16.xml"); }
  VDragContext* GetDragContext() override;
  void SetDragContext(VDragContext* context) override;
  void* GetApplicationMenuBarController() override { return nullptr; }
  uint32_t GetMenuCommandFromQ7Command(uint32_t code) override;
  void UpdateStandardMenuCommands() override;
  // ----- Commands, menus and the dispatcher (application_commands.cpp, application_menus.cpp,
  // application_dispatcher.cpp).
  bool ProcessQ7Command(VQ7Command* command) override;
  void ReloadShortcuts() override;
  void SetMenuCommandChecked(uint32_t code, bool checked, bool& changed) override;
  void SetMenuCommandTitle(uint32_t code, const kelp::VString& title, bool& changed) override;
  void SetQ7CommandEnable(uint32_t code, bool enabled, bool& changed) override;
  void SetMenuItemCheckedByID(const kelp::VString& id, bool checked, bool& changed) override;
  void SetMenuItemTitleByID(const kelp::VString& id, const kelp::VString& title, bool& changed) override;
  uint32_t GetQ7CommandFromMenuCommand(int32_t menuItemID, kelp::VCommandContext* context, int32_t* param,
                                       int32_t* extra) override;
  void DoCommandTriggered(kelp::VCommand* command, kelp::VCommandContext* context) override;
  bool HandleApplicationShortcut(VQ7Event* event) override;
  virtual void InstallDefaultMenuBar();
  // kind 2: the form editor's menus shown, 3: the method editor's, anything else the plain bar.
  void SetStandardMenuBar(int32_t kind);
  virtual void _InitMenuBar();
  void _ConnectCommandsToMenuBar();
  virtual void _DoGetMenuBarResourceName(kelp::VString& name) { name = kelp::VString("MainMenuBar"); }
  // The menu bar the menu bar controller shows (borrowed; null when none).
  virtual kelp::VMenuBar* DoGetMenuBar();
  virtual void DoUpdateMenuBar();
  // Recomputes the settings tags from the open database and rebuilds the "Settings" submenu.
  virtual void ResetMenuBar();
  // The application menu bar (borrowed; null before _InitMenuBar).
  kelp::VMenuBar* GetApplicationMenuBar() const { return fMenuBar.Get(); }
  // Whether the controller shows the application menu bar without a language model (the Design
  // environment's bar) rather than a process's own (the database's).
  bool IsMenuBarWithoutModel() const { return fShownMenuBar && fShownMenuBar == fMenuBar; }
  // Shows the open application database's menu bar number (from 1), its titles localized by the
  // database, as the front process's own bar; false when the database has no such bar.
  bool ShowDatabaseMenuBar(int32_t number);
  // The help menu the controller keeps (borrowed; null before InstallDefaultMenuBar).
  kelp::VMenu* GetHelpMenu() const { return fHelpMenu.get(); }
  // ----- The recent databases (open_recent_menu.cpp).
  VQ7FavoritesManager* GetFavoritesManager() const { return fFavoritesManager.get(); }
  // Rebuilds the "OpenRecent" submenu from the reloaded favourites: each list after its heading, or
  // its disabled placeholder when empty.
  virtual void DoUpdateOpenRecentMenu();
  // Opens the database of a shortcut or structure file in a new pass, or shows it in the file manager
  // (reveal). A structure file that is gone is told in an alert; a path that gives no start-up
  // parameters is ignored.
  void OpenRecentDatabase(const kelp::VFilePath& path, bool reveal);

  void _InitCommands();
  void _CreateCommand(uint32_t code, const kelp::VString& id, const kelp::VString& shortcut,
                      kelp::KeyModifiers modifiers);
  void _InitShortCuts();
  void _SetShortcut(const kelp::VString& id, const kelp::VString& letter, kelp::KeyModifiers modifiers);
  uint32_t _FindCommandByCommandID(const kelp::VString& id) const;
  uint32_t _FindCommandByMenu(int32_t menuItemID) const;
  static void _GetShortCutToDisplayInMenu(const kelp::VString& letter, kelp::VString& out);
  // The user's shortcuts file (user) or the application's default one, whether or not it exists; one
  // reference for the caller, null without the folder.
  kelp::VFile* RetainShortcutsFile(bool user);
  const std::map<uint32_t, VAppCommand>& GetAppCommands() const { return fCommands; }
  const VAppCommand* GetAppCommand(uint32_t code) const;
  // The shortcut editor's answer path: the shortcuts as the user's file would hold them, and the
  // edited list saved as the user's file and applied (false, nothing written, when an entry names no
  // command or the file cannot be written).
  std::vector<ShortcutFileEntry> GetShortcutsForEditor() const;
  bool SaveShortcutsFromEditor(const std::vector<ShortcutFileEntry>& entries);
  // What the last command carried out answered besides its handled flag: empty when it acted, else
  // why it did nothing (such as a window that cannot be shown without a display).
  const kelp::VString& GetLastCommandAnswer() const { return fLastCommandAnswer; }
  // ----- The current user (application_user.cpp), from the login token of the calling process.
  // Without a token: the Designer while no rights are protected (no database open, no security
  // manager, free access); otherwise the user of the first process for a caller outside the
  // language processes, and no user at all (0, no rights but group 0) for a language process that
  // has not logged in.
  int32_t GetCurrentUserID() override;
  // Empty without a database or a user.
  void GetCurrentUserName(kelp::VString& name) override;
  // The calling process's token's; 0 without a process or a token.
  int32_t GetCurrentUserDefaultOwner() override;
  bool IsCurrentUserDesigner() override;
  bool IsCurrentUserAdmin() override;
  // Group 0 always; token (when given) or the current user as above.
  bool IsCurrentUserInGroup(int32_t group, VSecurityToken* token) override;
  // The standard actions "msc", "design", "userMode" and "databaseSettings", then the core's.
  bool IAH_InvokeAction(const kelp::VString& name) override;
  void IAH_GetActionsStatus(std::map<kelp::VString, bool>& states) override;
  // ----- Preferences files (application_preferences.cpp).
  // The user's preferences over "Q7 Preferences v16.Q7Preferences" in the user preferences folder,
  // with the program's default preferences beneath; at the first start of this generation the newest
  // older preferences and shortcuts files are copied into this generation's names (never over an
  // existing file).
  bool DoInitPreferences() override;
  // The file of the user's preferences, whether or not it exists (one reference for the caller);
  // null without the user preferences folder.
  kelp::VFile* RetainPreferencesFile();
  // The sub-folder "Q7 Window Bounds v16" of parent (not made on disk).
  kelp::VFolder* RetainWindowBoundsFolder(kelp::VFolder* parent) override;
  // Gives a new editor window (kind 1 a method editor, 2 a form editor) its tab identifier and its
  // tabbing mode when the tabbing preference is 0 (no automatic tabs) or 2 (prefer tabs); any
  // other value leaves the window to the desktop.
  void SetWindowTabbingModeAccordingToPreferences(uint8_t editorKind, int32_t editorID, VQ7WindowTabbing& window,
                                                  const kelp::VString& tabID);
  // No editor of an earlier session is described anywhere: false.
  bool IsRestoringEditor(uint8_t, int32_t) const { return false; }
  // ----- The callbacks of outside components.
  void* GetCriticalErrorInterface() override { return static_cast<kelp::ICriticalError*>(this); }
  // Hands the error to the timer process, which handles the loss of the server.
  void SignalCriticalNetworkError(kelp::VError error) override;
  // The open database's "Resources" folder, and the folder of its structure file: 0, or ('kelp',
  // 650) without an open database or such a folder.
  kelp::VError GetDBResourcePath(kelp::VFilePath& path) override;
  kelp::VError GetDatabasePath(kelp::VFilePath& path) override;
  // The compiler bundle and its localization: none is part of the program (null).
  void* RetainCompilerLibrary() { return nullptr; }
  void* RetainCompilerLocalizer() { return nullptr; }

  // ----- The operations new in this class.
  // Prepares what the passes need and tells whether there is something to open.
  virtual bool Start();
  virtual void ConfirmAndRestart(VDatabaseStartupParameters* parameters);
  // Keeps parameters (retained; null clears them) for the next pass and quits the current one.
  virtual void RestartAsynchronously(const kelp::VString* message, VDatabaseStartupParameters* parameters);
  // The same; the time-out plays no part.
  virtual void RestartAsynchronouslyWithTimeout(int32_t timeout, const kelp::VString* message,
                                                VDatabaseStartupParameters* parameters);
  virtual void UpdateDatabaseSettingsMenu() {}
  // ----- The application database opened or will close (database_did_open.cpp): the services that
  // follow it, reached through IQ7OpenDatabaseServices (database_services_steps.h).
  // In this order: the web server when it starts with the database, the backup scheduler of a local
  // database, the SQL side (processing, then the component's date order), the others (monitor,
  // maintenance, help menu, 'OpMo', PHP, the timer process's duties); then the did-open signal. A step
  // that fails leaves the others to run. Answers the last step's result (0).
  virtual int32_t TellDatabaseDidOpen(VQ7Database_application* database);
  // Nothing: the first process reports the failure. 0.
  virtual int32_t TellDatabaseFailedToOpen(const kelp::VErrorBase*) { return 0; }
  // The monitor dialog closed, the will-close signal, the PHP interpreters stopped, then the steps
  // that undo the did-open ones. 0.
  virtual int32_t TellDatabaseWillClose(VQ7Database_application* database);
  virtual int32_t _DatabaseDidOpen_InitComponents(VQ7Database_application* database);
  virtual int32_t _DatabaseDidOpen_InitBackup(VQ7Database_application* database);
  virtual int32_t _DatabaseDidOpen_InitWebServer(VQ7Database_application* database);
  virtual int32_t _DatabaseDidOpen_Init_Others(VQ7Database_application* database);
  virtual int32_t _DatabaseWillClose_DeInitComponents(VQ7Database_application* database);
  virtual int32_t _DatabaseWillClose_DeInit_Others(VQ7Database_application* database);
  kelp::VSignalT_0& GetDatabaseDidOpenSignal() { return fDatabaseDidOpenSignal; }
  kelp::VSignalT_0& GetDatabaseWillCloseSignal() { return fDatabaseWillCloseSignal; }
  virtual void DoFavoriteUpdate(const VDatabaseStartupParameters*) {}
  virtual bool _Init_Menus();

  // Takes the next start-up parameters out of the object; the caller releases them (null when none).
  VDatabaseStartupParameters* ForgetNextStartupParameters();
  bool HasNextStartupParameters() const { return fNextStartupParameters != nullptr; }
  // The start options of the command line (borrowed; null when none were given).
  kelp::VJSONObject* GetStartOptions() const { return fStartOptions; }
  // The start-up parameters the command line asks for, kept for the first pass; false when there is
  // nothing to open. A database named on the command line that cannot be used is told on standard
  // error with the reason, and the program ends with status 1.
  bool ReadSystemStartupParameters();
  // The menu operations that choose another database and restart. Headless there is no server
  // connection dialog, so the remote choice answers false and nothing restarts.
  bool SelectRemoteDatabaseAndRelaunch(bool flag);
  // Clears the structure and data files of parameters (and their create flags); answers whether a
  // server is still named. The choice and the flag play no part.
  static bool SelectDatabaseAndDataFile(VDatabaseStartupParameters* parameters, int32_t choice, bool flag);
  bool SelectDatabaseAndDataFileAndRelaunch(int32_t choice);
  // Restarts with nothing to open; true.
  bool CloseDatabase();
  // The dialog start option "custom-dialog" names, with "custom-dialog-param" (none without it).
  void ShowCustomDialogIfNecessary();
  // The form name of the dialogs database as a modal dialog. A name that names no form shows nothing;
  // without a display a form that exists is not shown either, and standard error says so. Whether
  // the form exists.
  bool ShowCustomDialog(const kelp::VString& name, const kelp::VString& parameter);
  // ----- A built application (built_application.h): its build settings, its database and the
  // database kept outside its package.
  // Whether the information file keeps the database outside the package (and its version). True.
  bool _Init_DatabaseOutsidePackage();
  // The per-user copy of the package's database and its start-up link. True.
  bool PrepareDatabaseOutsidePackage();
  void UpdateDatabaseOutsidePackageq7Link(const kelp::VFilePath& path, bool isStructure);
  // The build keys; false, with ('kelp', 4) "Invalid datafile path storage/lookup mode" on the
  // error stack, for a lookup mode the application cannot use.
  bool _Init_EngineSettings();
  // What the lookups of the built application know of it (the running program, its settings).
  VBuiltApplicationContext GetBuiltApplicationContext() const;
  // The built application's own database: true when parameters then name it.
  bool GetEngineDataBase(VDatabaseStartupParameters* parameters);
  // Records dataFile as the last data file of this application (mapping modes only).
  bool SaveDataFilePathMapping(const kelp::VFilePath& executable, const kelp::VFilePath& dataFile);
  void GetEnginedClientInfo(EnginedServerSignature& signature) const;
  const VOutsidePackageState& GetOutsidePackageState() const { return fOutsidePackage; }
  // A built application: always.
  bool IsEngined() const { return true; }
  // ----- Open requests from the system: a URL to open and files dropped on the application. Each
  // is posted to the main thread ('oURL', 'oDRP') and carried out there: the URL's or the dropped
  // file's database replaces the open one, after the On Exit of the first (a restart); what names
  // no database is ignored. While a database is open, dropped files go to the drop handler instead.
  void PostOpenURLRequest(const kelp::VString& url);
  void PostOpenFilesRequest(const std::vector<kelp::VString>& paths);
  // The same, carried out at once (the posted commands call them). Whether a restart was asked.
  bool HandleOpenURL(const kelp::VString& url);
  // Open requests from other programs: while the passes run, a later start of the program for this
  // user with --open-request hands its path or URL over a local channel (open_request_channel.h),
  // and it is posted here as PostOpenURLRequest. False (nothing listens) when another program of
  // this name serves the channel or its folder is not safe.
  bool StartOpenRequestListener();
  void StopOpenRequestListener();
  virtual bool AcceptDrop(kelp::VScrap* scrap);
  bool IsReadOnlyEnginedApplication() const { return fReadOnlyApplication; }
  // A built application's settings, from its information file's build keys: linked for good (built
  // as a client bound to a server), and how its last data file is found
  // (0 through the structure's link, 1 by application name, 2 by application path).
  bool HasBuildHardLink() const { return fBuildHardLink; }
  int32_t GetDataFileLookupMode() const { return fDataFileLookupMode; }
  // The open application database; none opens yet.
  VQ7Database_application* GetDatabaseApplication() const { return nullptr; }
  // Sets the outside program to start when the application object is destroyed (owned).
  void SetLauncherAtExit(kelp::VProcessLauncher* launcher);
  kelp::VSignalT_0& GetQuitSignal() { return fQuitSignal; }
  kelp::CComponent* GetComponent(kelp::OsType type) const;
  int32_t GetPassCount() const { return fPassCount; }

 protected:
  // The entry of the first process of each pass (premieretache; tests give their own).
  virtual Q7TaskEntry GetFirstProcessEntry();

 private:
  static void HandleSignalCommand(VQ7Command* command);
  // The dispatcher's table, below the guard against a code posted again while it runs.
  bool _DispatchQ7Command(VQ7Command* command);
  // Says on standard error, and in the last answer, that what a command would show needs a display.
  bool _AnswerNotAvailable(const char* what, bool answer = true);
  void _Init_ProductName();
  // The build keys of the application folder's information file, when it has one.
  void _Init_BuildKeys();
  void _Init_Carbon();
  void _Init_Network();
  void _Init_SQL();
  void _Init_SVG();
  void _RunPass();

  kelp::VJSONObject* fStartOptions = nullptr;                 // retained; made by DoParseCommandLine
  VDatabaseStartupParameters* fNextStartupParameters = nullptr;  // retained
  kelp::CComponent* fSVGComponent = nullptr;                  // retained ('svg1')
  kelp::CComponent* fSQLComponent = nullptr;                  // retained ('SQLS')
  kelp::CComponent* fDirectoryComponent = nullptr;            // retained ('LDAP')
  kelp::CComponent* fDocumentComponent = nullptr;             // retained ('vud1')
  VComponentBridgeSQL* fSQLBridge = nullptr;                  // owned
  VComponentBridgeStrata* fStrataBridge = nullptr;            // owned
  kelp::VSignalT_0 fDatabaseDidOpenSignal{2};
  kelp::VSignalT_0 fDatabaseWillCloseSignal{1};
  kelp::VSignalT_0 fQuitSignal{1};
  kelp::VProcessLauncher* fLauncherAtExit = nullptr;          // owned; started at destruction
  std::map<uint32_t, VAppCommand> fCommands;                  // by code, ascending
  kelp::VRefPtr<kelp::VMenuBar> fMenuBar;                     // the application menu bar
  kelp::VRefPtr<kelp::VMenuBar> fShownMenuBar;                // what the menu bar controller shows
  std::shared_ptr<kelp::VMenu> fHelpMenu;                     // kept by the menu bar controller
  std::set<uint32_t> fRunningCommands;                        // codes being carried out (nesting)
  kelp::VString fLastCommandAnswer;
  bool fBuildHardLink = false;
  bool fDatabaseOutsidePackage = false;
  VBuildAppKeys fBuildKeys;
  VOutsidePackageState fOutsidePackage;
  bool fReadOnlyApplication = false;
  int32_t fDataFileLookupMode = 0;
  VQ7TaskManager* fTaskManager = nullptr;                     // the program's table (lives as long as it)
  kelp::VRefPtr<kelp::VPreferences> fOwnPreferences;
  std::unique_ptr<VQ7FavoritesManager> fFavoritesManager;
  int32_t fPassCount = 0;
  std::unique_ptr<VOpenRequestListener> fOpenRequestListener;
  kelp::VString fEngineFailure;  // why the built application's own database was not found
  bool fStartRefused = false;  // the command line named a database that cannot be used
};

// The application's handler of files dropped while a database is open (the open database's forms
// take them); tests install their own.
class VApplicationDropEventHandler {
 public:
  using Handler = bool (*)(kelp::VScrap* scrap);
  static void SetHandler(Handler handler) { sHandler = handler; }
  static bool HandleDropEvent(kelp::VScrap* scrap);

 private:
  static Handler sHandler;
};

// The shortcut file of entry number of the open-recent menu: the local entries from 0, then the remote
// ones; false, path emptied, when there is no such entry.
bool GetPathFromOpenRecentMenuWithIndex(int32_t number, kelp::VFilePath& path);
// Hands the folder that holds path (or path, a folder) to the system opener; false, with the reason on
// standard error, without a display or an opener.
bool RevealInFinder(const kelp::VFilePath& path);

// The tabbing preference ("mode" of "general/tabbing" below the vendor domain prefix), the user's over
// the defaults'; 0 when neither has it.
int32_t GetTabbingModePreference(const kelp::VPreferences* preferences);

// Whether the User environment may be entered: never (the application runs databases in the
// Application environment only), so OKUserMode answers false throughout the program.
extern bool gCanGoUserMode;
bool OKUserMode();
// Whether the Design environment may be entered: the application object's answer (false).
bool okstruct();
// Whether window may react to icon selection: never while the application is in the background; for
// the null window when the running process is the front process; otherwise when window is the front
// document window and handles menus.
bool okselecticon(VWindowRecord* window);

// Whether web areas track in the process (the setting "WebAreaTracking").
extern bool gUseTrackingInProcess0;
