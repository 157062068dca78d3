// The language commands of processes, as the command table binds them: named semaphores, starting
// processes, workers and forms, and the information on processes and their control.
#pragma once

struct runtimeq7Link;

// Command 143: sets the semaphore named by parameter 1 for the calling process, waiting up to
// parameter 2 ticks (missing, 0 or negative: one try) for its owner to clear it; the result is true
// when the semaphore was NOT obtained.
void do_semaphore(runtimeq7Link* link);
// Command 144: clears the semaphore named by parameter 1 when the calling process set it.
void do_clearsem(runtimeq7Link* link);
// Command 652: true when the semaphore named by parameter 1 is set (by a process with a number).
void do_CheckSema(runtimeq7Link* link);

// ----- Starting processes and calling workers and forms (process_launch_commands.cpp)

// Command 317: starts project method parameter 1 in a new process (stack size parameter 2: 0 or a
// negative size the kind's default, below 16,384 bytes 16,384; name parameter 3; the arguments after
// it). A `*` among the arguments makes the process unique by name: an existing process of that name
// is answered and nothing starts. The result is the process number, 0 on failure.
void do_newprocess(runtimeq7Link* link);
// Command 373: as command 317; on a remote client the server starts the process and the result is
// minus its number there.
void do_ExecOnServer(runtimeq7Link* link);
// Command 1389: posts a call of method parameter 2 (empty: the worker's startup method) with the
// arguments from parameter 3 on to the worker named by parameter 1 (created when a method is named)
// or to the worker of the process numbered by parameter 1.
void do_CallWorker(runtimeq7Link* link);
// Command 1390: stops the worker named or numbered by parameter 1, or the caller's own worker.
void do_KillWorker(runtimeq7Link* link);
// Command 1391: posts a call of method parameter 2 with the arguments from parameter 3 on to the
// form shown in window parameter 1.
void do_CallForm(runtimeq7Link* link);

// ----- Process information and control (process_info_commands.cpp)

// Commands 322, 1392, 335: the caller's process number, its task's name, the greatest number.
void do_processid(runtimeq7Link* link);
void do_CurrentProcessName(runtimeq7Link* link);
void do_nbprocess(runtimeq7Link* link);
// Command 330: the state code of process parameter 1 (-1 ended, -100 never used).
void do_processstate(runtimeq7Link* link);
// Command 336: name, state, time and optionally visibility, unique number and kind of a process.
void do_getprocessinfo(runtimeq7Link* link);
// Command 372: the number of the process named parameter 1, 0 when none.
void do_findtask(runtimeq7Link* link);
// Commands 343 and 342: the number of user processes and of connected users.
void do_countuserprocess(runtimeq7Link* link);
void do_countusers(runtimeq7Link* link);
// Command 672: whether the caller's task was aborted or asked to stop.
void do_IsProcessStopped(runtimeq7Link* link);
// Command 1495: {"processes": [...]} (options 0 or 1; any other option answers null).
void do_GetActivity(runtimeq7Link* link);
// Command 327: the process that owns the frontmost window (with a parameter: document window).
void do_frontmost(runtimeq7Link* link);
// Commands 319, 320, 323: pause, resume and delay (parameter 2 in ticks) process parameter 1.
void do_freeze(runtimeq7Link* link);
void do_awake(runtimeq7Link* link);
void do_puttosleep(runtimeq7Link* link);
// Commands 324, 325, 326: hide, show and bring to the front the windows of process parameter 1.
void do_hideprocess(runtimeq7Link* link);
void do_showprocess(runtimeq7Link* link);
void do_bringtofront(runtimeq7Link* link);

// Registers the routines of this family in the language's command table; the program and the test
// harness call it once at start-up, before the language definition is built.
void RegisterProcessCommands();

// ----- Variables of other processes and registered clients (process_variable_commands.cpp)

// Command 371: copies the variables of process parameter 1 named by parameters 2, 4 ... into the
// variables here of parameters 3, 5 ...; a process that does not exist leaves them as they are.
void do_getprocessvar(runtimeq7Link* link);
// Commands 370 and 635: writes copies of the values of parameters 3, 5 ... into the variables of
// process parameter 1 named by parameters 2, 4 ....
void do_vartovar(runtimeq7Link* link);
// Commands 648 to 651: on a database that is not a remote client 648 and 649 do nothing and 650 and
// 651 set OK to false.
void do_RegisterClient(runtimeq7Link* link);
void do_UnregisterClient(runtimeq7Link* link);
void do_GetRegisteredClientsList(runtimeq7Link* link);
void do_ExecuteOnClient(runtimeq7Link* link);

// ----- The on-event-call process (on_event_call_commands.cpp)

// Command 190: installs project method parameter 1 as the on-event method, run by a process named
// parameter 2 (default: string 170 of group 4); an empty name removes it (the process is killed).
// -9958 when no process could be started.
void do_OnEventCall(runtimeq7Link* link);
// Command 705: the installed on-event method's name while its process runs, else an empty text.
void do_GetOnEventCall(runtimeq7Link* link);
// Command 321: the event being handled is not passed on to its window.
void do_filtreevent(runtimeq7Link* link);
