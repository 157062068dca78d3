// The language commands of processes, as the command table binds them. So far the commands on named
// semaphores.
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
