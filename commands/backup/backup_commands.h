// The journal and backup commands of the language: showing the journal of the running database, the
// three journal commands that only a server offers, the export of a journal to JSON files, and the
// backup and restore commands.
#pragma once

struct runtimeq7Link;

// Registers the routines below in the language's command table.
void RegisterBackupCommands();

// 799: the journal of the running database. Without one, language error 1403 and OK 0.
void do_CheckLogFile(runtimeq7Link* link);
// 926, 927, 1312: language error 1412 and OK 0, always.
void do_NewLogFile(runtimeq7Link* link);
void do_IntegrateLogFile(runtimeq7Link* link);
void do_IntegrateMirrorLogFile(runtimeq7Link* link);
// 1352: (folder {; option} {; journal path} {; operations per file}) writes the journal as JSON files
// "JournalExport..." into the folder; OK, and Document the journal's path.
void do_JournalToJSON(runtimeq7Link* link);

// 887: asks the timer process for a backup and waits for it; OK when it succeeded. With no scheduler,
// while the program quits, or when the timer process starts none within the wait limit: OK 0 and
// the last error -1 at once. While a backup runs: OK 0, -1, and a backup waiting to retry retries.
void cmd_xBackupLaunchBackup(runtimeq7Link* link);
// 888 (selector; var; var): 0 the date and time of the last backup, 2 the last error and its text,
// 4 the date and time of the next scheduled backup. Another parameter count changes nothing.
void cmd_xBackupGetBackupInfo(runtimeq7Link* link);
// 889 (selector; var; var): 0 the date and time of the last restore, 2 always 0 and "".
void cmd_xBackupGetRestoreInfo(runtimeq7Link* link);
// 918 ({archive {; destination}}): restores the archive into the destination folder; OK, and
// Document the destination's path when OK is 1.
void cmd_xBackupLaunchRestore(runtimeq7Link* link);
