// The registration of the data commands in the language's command table.
#pragma once

// Registers the routines of this family in the language's command table; the program and the test
// harness call it once at start-up, before the language definition is built.
void RegisterDataCommands();
