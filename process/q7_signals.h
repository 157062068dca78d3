// The program's signal handlers. A handler only raises an atomic flag and writes to the main task's
// wake-up descriptor (both async-signal-safe): no queue, lock or allocation is touched in signal
// context. The main thread's scheduler cycle (scanprocess) turns a raised quit flag into the 'QUIT'
// command with parameter -1 (quit without confirmation) and hands it to the installed command handler
// on the main thread, so a process busy in a method cannot hold the quit back.
#pragma once

class VQ7Command;

// The broken-pipe signal (13): does nothing, so a peer that closes a socket never ends the program.
void Signal_BrokenPipe(int);
// The interrupt (2) and terminate (15) signals: ask the main thread to quit.
void Signal_Interrupt(int);

// Installs Signal_BrokenPipe for SIGPIPE and Signal_Interrupt for SIGINT and SIGTERM, and binds the
// handlers to the main task's wake-up descriptor. Call it on the main thread.
void InstallQ7SignalHandlers();
// Puts the default actions back (the handlers' flag stays as it is).
void RemoveQ7SignalHandlers();

// Receives, on the main thread, the commands the signals ask for (null: none; a raised flag then
// waits). The handler gets the command with no reference for itself.
using Q7SignalCommandHandler = void (*)(VQ7Command* command);
void SetQ7SignalCommandHandler(Q7SignalCommandHandler handler);

// Called by scanprocess on the main thread: when a quit signal came since the last call, clears the
// flag and hands 'QUIT' with parameter -1 to the handler. Answers whether a command was handed over.
// A second signal before the call changes nothing; one after it asks again.
bool ProcessPendingQ7Signals();
// Whether a quit signal waits to be handled (for tests and the main loop).
bool HasPendingQ7QuitSignal();
