// The program's answers to what the timer process needs of the rest of the program.
#pragma once

// Installs the program's timer-process services (process/controller_services.h); the program calls it
// before it starts the timer process.
void InstallQ7ControllerServices();
