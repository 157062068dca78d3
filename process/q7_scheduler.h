// What the processes ask of the cooperative scheduler. Until the program's own scheduler is
// installed, cooperative processes are fibers of the main thread that the task layer's round-robin
// scheduler runs; these are the scheduler's answers that the processes need meanwhile.
#pragma once

#include <cstdint>

// The priority process, which receives the events before the processes that own the windows
// (the on-event-call process); -1 when none.
void setpriorityevent(int32_t number);
int32_t getpriorityevent();

// Abandons the pending network input or output of process number (a web process being aborted).
// Nothing is pending until the web server's processes read and write through the scheduler.
void AbandonProcessIO(int32_t number);
