// The communication channel commands: opening the channel on a serial port or a document, its
// time-out and character sets, packets and the input buffer, and the transfer of variables over the
// channel and to a whole variables document.
#pragma once

#include "language/runtime/runtime_link.h"

// Registers the routines below in the language's command table.
void RegisterCommunicationCommands();

// The routines (number in the command table).
void do_regle(runtimeq7Link* link);                 // 77
void do_timeout(runtimeq7Link* link);               // 268
void do_usefilter(runtimeq7Link* link);             // 205
void do_envpack(runtimeq7Link* link);               // 103
void do_recpack(runtimeq7Link* link);               // 104
void do_recbuf(runtimeq7Link* link);                // 172
void do_envvar(runtimeq7Link* link);                // 80
void do_recvar(runtimeq7Link* link);                // 81
void do_ecrblock(runtimeq7Link* link);              // 75
void do_lisblock(runtimeq7Link* link);              // 74
void do_GetSerialPortMapping(runtimeq7Link* link);  // 909
