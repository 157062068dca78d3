// Quitting a pass of the main loop: the process-wide start and quit flags and ferme, which ends the
// pass (the other processes aborted, the first process let return). The database's On Exit method and
// close come with the database.
#pragma once

#include <cstdint>

// The flags a pass starts with cleared (with quit, quitglobal, peutquit and fermepourquit of the core
// application): the first process is starting up; it may be killed; the On Exit method has run.
extern uint8_t instartup;
extern uint8_t okkillpremieretache;
extern uint8_t dejacallexitproc;
// The process of the Design environment; -1 when there is none.
extern int32_t structprocess;

// Ends the pass: asks the remaining processes to end, aborts those that are not the first process,
// lets the first one return, and aborts what is left after the time limits (600 ticks before the first
// process is aborted, 780 ticks for the others), running the scheduler meanwhile.
void ferme();
// Restarts both quit time limits from ticks.
void SetTimeToKill_t0(uint32_t ticks);
// Stops the controller process (none runs yet).
void AbortControlerTask();
