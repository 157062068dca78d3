// Quitting: the end of a pass of the main loop (ferme), which runs the database's On Exit method in a
// process of its own, asks every remaining language process to end, aborts and at last freezes those
// that do not, lets the first process return, and closes the application database; the abort of one
// process; the stop of the controller process; the quit clocks.
//
// The open application database (gDatabase_application) holds one reference from the first
// process's open until ferme releases it on a clean close.
#pragma once

#include <cstdint>

namespace kelp {
class IRefCountable;
class VFile;
class VFilePath;
}  // namespace kelp
class VQ7TaskConcrete;

// ----- Process-wide flags and counters of the passes (plain values, main thread and cooperative
// processes). With quit, quitglobal, peutquit, application and fermepourquit of the core application.
// The start-up methods are running (set and cleared around them by the first process).
extern uint8_t instartup;
// The first process may return (set by ferme once the other processes were dealt with).
extern uint8_t okkillpremieretache;
// The On Exit method is being run (CallExitProc).
extern uint8_t dejacallexitproc;
// The process of the Design environment; -1 when there is none.
extern int32_t structprocess;
// While above 0 a dialog keeps the quit waiting: the processes are asked to abort on every turn.
extern int32_t countDialPendantQuit;
// A count other parts keep; ferme clears it once no backup runs.
extern int32_t numprocessauto;
// Ticks (1/60 s) when the current wait for the processes began, and when the wait before aborting
// process 1 began.
extern uint32_t gTimeToKill_t0;
extern uint32_t gTimeToAbortExecution_t0;

// Time limits of the quit, in ticks.
inline constexpr uint32_t kTicksForProcessesToEnd = 780;
inline constexpr uint32_t kTicksBeforeFirstProcessAbort = 600;

// Ends the pass: the On Exit method, the abort of every process but the controller (kinds -25, -15
// and -31 are left alone too), the return of the first process, and the close of the application
// database. Answers true for a clean close (every process ended in time); a dirty close (a process
// had to be frozen) keeps what a frozen process may still use (the database object, its security
// manager), still writes the engine's cache and the preferences, and never restarts. Debug lines
// "Clean application quit." or "DIRTY APPLICATION QUIT." go to standard error.
bool ferme();
// Answers clean. When it is false, drops the start-up parameters waiting for a next pass and marks
// the close as a quit (fermepourquit), so that a dirty close never restarts.
bool CheckQuitMode(bool clean);
// Runs the On Exit database method once, in a process of kind -16 ("$xx") that the caller waits
// for, when the start-up methods ran or are running and the data of the application database is
// open. Nothing while it already runs.
void CallExitProc();
// The entry of the On Exit process: host-database event 3, database method 3, event 4, then the
// reset of the process's language context.
void TaskQ7ExitMethodProc(VQ7TaskConcrete* process, kelp::IRefCountable* argument);
// Asks process number to abort and answers at once; false when there is no such process. A process
// with a worker leaves the registered workers first.
bool aborttask_async(int32_t number);
// The same, then waits at most 20 seconds for the process's task to end.
void aborttask(int32_t number);
// Kills the controller process and waits at most 30 seconds for it.
void AbortControlerTask();
// Restarts both quit clocks from ticks.
void SetTimeToKill_t0(uint32_t ticks);

// The clock of the quit's limits, in ticks (1/60 s): the scheduler's by default; tests give their
// own (null restores the default).
using QuitTickSource = uint32_t (*)();
void SetQuitTickSource(QuitTickSource source);
uint32_t GetQuitTicks();

// The quit command's way to the application object (IQ7QuitCommandHandler), and the data file
// commands' (IQ7DataFileRestarter): installed while the application object lives (true), removed
// when it goes (false).
void InstallApplicationQuitCommandHandler(bool install);
// Installs (or removes) the application's answers to the settings and standard-action commands
// (settings_command_handler.cpp).
void InstallApplicationSettingsCommandHandler(bool install);

// The default place of the restart parameters file of a structure: "<structure name>_restart.Q7Link"
// in the per-user data folder ($XDG_DATA_HOME/Q7); an empty path without a structure.
kelp::VFilePath BuildApplicationRestartParamsFilePath(const kelp::VFile* structureFile);
// Writes the restart parameters file: the application database's start-up parameters cloned for a
// restart, with the data file in use (never a new one) and both conversion modes 2, as a shortcut
// file at target (null: the default place). The file (one reference for the caller), or null
// without an application database or when it cannot be written.
kelp::VFile* GenerateRestartParamsFile(const kelp::VFilePath* target);
