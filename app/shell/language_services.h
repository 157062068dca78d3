// What the program hands to the language from above at start-up: the routines of every command
// family (bound into the command table), the interpreter's errors that an unbound command raises, and
// the services the language runtime asks of the subsystems above it.
#pragma once

// Registers the routines of every command family and installs the errors of the jump-table fillers;
// installs how the language's roots and contexts make, keep and release the objects of the
// subsystems they hold for their processes (managers, stacks, the current form, SQL and web state,
// report controllers, graph settings, named lists, semaphores, the debug log), and what else the
// language asks of the subsystems above it: the file dialogs of path parameters, the user
// notifications, the cancel of a print job and the alert.
// The program calls it once at start-up, before it builds the language definition and before any
// database opens; so do the test harness and the tests and fuzz targets that build a definition
// whose commands they run. Calling it again changes nothing.
void InstallLanguageServices();
