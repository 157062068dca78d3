// The environment, document, method and communication commands built so far: writing a whole
// document as text (1237), quitting or restarting the application (291), the environment and system
// commands, launching outside programs, and the message window commands. Bound in the command
// table; each reads its parameters through the command parameter API.
#pragma once

#include <string>

#include "language/runtime/runtime_link.h"

namespace kelp {
class VProcessLauncher;
}
class CLDAPComponent;

// Write text to document (1237): path; text; [character set; [line-ending mode]]. The text becomes
// the whole content of the document, created or replaced in one step (a failure leaves the old
// content), in the character set (default UTF-8) with the line ends of the mode (default the
// system's). A relative language path is taken in the database folder.
void do_TextToDocument(runtimeq7Link* link);

// Quit application (291): [longint]. Nothing while the application is already quitting. -3 restarts
// with the same database; any other value, or none, quits. The calling method then stops.
void do_quitq7(runtimeq7Link* link);

// What the quit command asks of the application object, which installs it while it runs.
class IQ7QuitCommandHandler {
 public:
  virtual ~IQ7QuitCommandHandler() = default;
  // Whether a quit is already under way.
  virtual bool IsQuitting() = 0;
  virtual void QuitAsynchronously() = 0;
  // Restarts with a restart copy of the application database's start-up parameters (a plain quit
  // without an application database).
  virtual void RestartWithSameDatabase() = 0;
  // The same, with the data file in use and never a new one.
  virtual void RestartWithSameDataFile() { RestartWithSameDatabase(); }
  // Keeps launcher (owned from now on) to be started when the program ends, and quits: the updater
  // it starts relaunches the application.
  virtual void RestartWithUpdater(kelp::VProcessLauncher* launcher);
  // Whether the application was built as a client bound to a server.
  virtual bool IsBuiltAsBoundClient() { return false; }
  // Writes the restart parameters file (the application database's start-up parameters cloned for a
  // restart) at its default place; its path, empty when it could not be written.
  virtual std::string GenerateRestartParamsFile() { return std::string(); }
};
// Installs handler (borrowed; null: none, and the quit command does nothing).
void SetQuitCommandHandler(IQ7QuitCommandHandler* handler);
IQ7QuitCommandHandler* GetQuitCommandHandler();

// ----- Directory (ldap_commands.cpp). Failures are 'LDQ7' errors on the task's error stack.
// Directory login (1326): url; dn; password; [digest mode]: mode 0 (the default) logs in with SASL
// DIGEST-MD5, mode 1 with a simple bind; one login per process (1001 for a second).
void do_LDAP_Login(runtimeq7Link* link);
// Directory logout (1327): drops the process's login (1003 without one).
void do_LDAP_Logout(runtimeq7Link* link);
// Directory search (1328): base dn; [filter; [scope; [attributes; [attributes as arrays]]]]: the
// first entry found as an object, null when none or the search failed.
void do_LDAP_Search(runtimeq7Link* link);
// Directory search all (1329): base dn; var collection; then as 1328: every entry found.
void do_LDAP_Search_All(runtimeq7Link* link);
// Installs the application's directory component (borrowed; null: none, and a login raises 1002).
void SetLDAPComponent(CLDAPComponent* component);
CLDAPComponent* GetLDAPComponent();

// ----- Restart, update and build (update_commands.cpp)
// Restart (1292): with an update folder set, hands the update to the updater started when the
// program ends (-10611 without a valid install, -10609 when the restart cannot be prepared); else
// restarts with the same structure and data file. Nothing while the application is quitting.
void do_RestartQ7(runtimeq7Link* link);
// Update folder (1291): folder path; [silent]. An empty path clears the setting. The folder must
// exist (-120 then -10608), lie outside the running application (-10612) and hold a whole
// application (-10608); the updater install is brought up to date first (-10604, -10603).
void do_SetUpdateSoftwareFolder(runtimeq7Link* link);
// The newest log of the installed updater (1301); OK 0 and empty text when there is none.
void do_GetLastUpdateLog(runtimeq7Link* link);
// Build application (871): building is not part of this program; OK 0.
void do_BuildApplication(runtimeq7Link* link);
// Compile (private): [database path]; options; [errors variable]. No compiler is part of this
// program: false, and one error object in the errors variable.
void do_Compile(runtimeq7Link* link);
// The update settings (the folder, empty when none, and the silent flag); true when a folder is set.
bool GetUpdateSettings(std::string& outFolder, bool& outSilent);
// Clears them (the application database closed).
void ClearUpdateSettings();

// ----- Environment and system (system_commands.cpp)
// Regional setting (994): selector; var text. OK 1 for a known selector.
void do_GetSystemFormat(runtimeq7Link* link);
// Host name (483) and login name of the user running the program (484).
void do_CurrentMachine(runtimeq7Link* link);
void do_CurrentMachineOwner(runtimeq7Link* link);
// Program folder (485): [selector; [*]]: the folder of the language's selector, of the application
// database with *. OK 1 when there is one.
void do_KivoFolder(runtimeq7Link* link);
// The system's temporary folder (486), made when missing.
void do_TemporaryFolder(runtimeq7Link* link);
// A system folder (487) by selector: 0 shared files, 1 fonts, 2 the user's data, 3 the user's
// settings (both made when missing), 15 documents, 16 desktop, 17 home; empty for another.
void do_SystemFolder(runtimeq7Link* link);
// The structure file in use (489): [*] the host database's.
void do_StuctureFile(runtimeq7Link* link);
// The names of the host database's components (1001) into a text array.
void do_GetComponentList(runtimeq7Link* link);
// Module identifier (699): the third parameter as a longint.
void do_GetModuleID(runtimeq7Link* link);
// The application (491), whether the database runs compiled code (492, [*]), the kind of application
// (494: 0, a program running its databases locally).
void do_ApplicationFile(runtimeq7Link* link);
void do_CompiledApplication(runtimeq7Link* link);
void do_ApplicationType(runtimeq7Link* link);
// Version (493): none: 4 hexadecimal digits; *: 8; a variable: it receives the build number, and
// with a second parameter the 8 digits are answered.
void do_ApplicationVersion(runtimeq7Link* link);
// Log event (667): [destination;] message; [importance]. 1 the system log, 4 the engine's event log
// and the process logger, 5 the process logger; 0, 2 and 3 have nothing to write to here.
void do_logevent(runtimeq7Link* link);
// Memory figures (1118): selector bits; names; values; counts (arrays, emptied first).
void do_GetMemoryStatistics(runtimeq7Link* link);
// Localized strings and files of the database (991, 1009, 1104, 1105).
void do_GetLocalizedString(runtimeq7Link* link);
void do_GetDatabaseLocalizationLanguage(runtimeq7Link* link);
void do_SetLocalizationLanguage(runtimeq7Link* link);
void do_GetLocalizedFile(runtimeq7Link* link);
// Ticks since the system started (458) and milliseconds of the steady clock (459).
void do_TickCount(runtimeq7Link* link);
void do_MilliSeconds(runtimeq7Link* link);
// Fonts: lists (460, 1362), the user's interface languages, the choosers (1303, 1304: no form to
// open them on without a display), the recent fonts (1305), legacy font numbers (461, 462).
void do_FontList(runtimeq7Link* link);
void do_FontStyleList(runtimeq7Link* link);
void do_IsFontDirectWrite(runtimeq7Link* link);
void do_GetUserUILanguages(runtimeq7Link* link);
void do_DisplayFontPicker(runtimeq7Link* link);
void do_DisplayColorPicker(runtimeq7Link* link);
void do_SetRecentFonts(runtimeq7Link* link);
void do_FontNumber(runtimeq7Link* link);
void do_FontName(runtimeq7Link* link);
// Legacy Mac Roman and Windows-1252 texts (463, 464): unchanged in Unicode mode.
void do_MacToWin(runtimeq7Link* link);
void do_WinToMac(runtimeq7Link* link);
// Digest (1147): text or BLOB; algorithm (0 MD5, 1 SHA-1, 2 the users' password digest, 3 SHA-256,
// 4 SHA-512) as hexadecimal text.
void do_GetDigest(runtimeq7Link* link);

// ----- Outside programs (launch_commands.cpp)
// Launch (811): command line; then up to four parameters read by kind: texts or BLOBs are the
// input, the output and the error; a longint receives the process id. OK 1 when the child started
// and, for a blocking launch, ended with status 0. The variables set by 812 apply to this launch
// only. Neither the command line nor the variables are ever logged.
void do_LaunchExternalProcess(runtimeq7Link* link);
// Environment variable for the next launch (812): name; value.
void do_SetEnvironmentVariable(runtimeq7Link* link);
// Wait for a launched process (private): pid; [time-out in ms, 60000]. 0 no such process, 1 still
// running (time-out 0), 2 ended, 3 timed out, 4 not allowed to watch it. Yields between its rounds.
void do_WaitForExternalProcess(runtimeq7Link* link);
// Open a URL or a document with the system (673): text; [* (not encoded) | application]. Without a
// display nothing is run and OK is 0.
void do_OpenWebURL(runtimeq7Link* link);

// ----- The message window (message_commands.cpp): nothing is drawn without a window.
void do_message(runtimeq7Link* link);
void do_eraswind(runtimeq7Link* link);
void do_gotoxy(runtimeq7Link* link);
void do_DisplayRecord(runtimeq7Link* link);

// Registers the routines of this family in the language's command table; the program and the test
// harness call it once at start-up, before the language definition is built.
void RegisterEnvironmentCommands();
