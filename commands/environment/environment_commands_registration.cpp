// Registers the routines of the environment commands in the language's command table.
#include "commands/environment/environment_commands.h"
#include "commands/environment/file_command_support.h"

#include "language/syntax/definition/command_table.h"

// Registers this family's own routine table and then the file family's, so this one start-up call
// installs the environment, quit, update, system, launch, message window and directory routines
// together with the document, folder, clipboard and resource-file ones.
void RegisterEnvironmentCommands() {
  // The table is static constexpr, so it is fixed at compile time and outlives the call. Its
  // entries follow no command-number order. A routine declared in environment_commands.h but
  // missing here is not registered by this function.
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_quitq7),
      Q7_ROUTINE(do_RestartQ7),
      Q7_ROUTINE(do_SetUpdateSoftwareFolder),
      Q7_ROUTINE(do_GetLastUpdateLog),
      Q7_ROUTINE(do_BuildApplication),
      Q7_ROUTINE(do_Compile),
      Q7_ROUTINE(do_TextToDocument),
      Q7_ROUTINE(do_GetSystemFormat),
      Q7_ROUTINE(do_CurrentMachine),
      Q7_ROUTINE(do_CurrentMachineOwner),
      Q7_ROUTINE(do_KivoFolder),
      Q7_ROUTINE(do_TemporaryFolder),
      Q7_ROUTINE(do_SystemFolder),
      Q7_ROUTINE(do_StuctureFile),
      Q7_ROUTINE(do_GetComponentList),
      Q7_ROUTINE(do_GetModuleID),
      Q7_ROUTINE(do_ApplicationFile),
      Q7_ROUTINE(do_CompiledApplication),
      Q7_ROUTINE(do_ApplicationType),
      Q7_ROUTINE(do_ApplicationVersion),
      Q7_ROUTINE(do_logevent),
      Q7_ROUTINE(do_GetMemoryStatistics),
      Q7_ROUTINE(do_GetLocalizedString),
      Q7_ROUTINE(do_GetDatabaseLocalizationLanguage),
      Q7_ROUTINE(do_SetLocalizationLanguage),
      Q7_ROUTINE(do_GetLocalizedFile),
      Q7_ROUTINE(do_TickCount),
      Q7_ROUTINE(do_MilliSeconds),
      Q7_ROUTINE(do_FontList),
      Q7_ROUTINE(do_FontStyleList),
      Q7_ROUTINE(do_DisplayFontPicker),
      Q7_ROUTINE(do_DisplayColorPicker),
      Q7_ROUTINE(do_SetRecentFonts),
      Q7_ROUTINE(do_FontNumber),
      Q7_ROUTINE(do_FontName),
      Q7_ROUTINE(do_MacToWin),
      Q7_ROUTINE(do_WinToMac),
      Q7_ROUTINE(do_GetDigest),
      Q7_ROUTINE(do_LaunchExternalProcess),
      Q7_ROUTINE(do_SetEnvironmentVariable),
      Q7_ROUTINE(do_OpenWebURL),
      Q7_ROUTINE(do_message),
      Q7_ROUTINE(do_eraswind),
      Q7_ROUTINE(do_gotoxy),
      Q7_ROUTINE(do_DisplayRecord),
      Q7_ROUTINE(do_WaitForExternalProcess),
      Q7_ROUTINE(do_IsFontDirectWrite),
      Q7_ROUTINE(do_GetUserUILanguages),
      Q7_ROUTINE(do_LDAP_Login),
      Q7_ROUTINE(do_LDAP_Logout),
      Q7_ROUTINE(do_LDAP_Search),
      Q7_ROUTINE(do_LDAP_Search_All),
  };
  // The whole table is handed over in one call, before the file family below.
  RegisterCommandRoutines(kRoutines);
  // The file commands have no start-up call of their own in this code, so removing this line would
  // leave every routine declared in file_command_support.h unregistered.
  RegisterFileCommands();
}
