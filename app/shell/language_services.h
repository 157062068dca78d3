// What the program hands to the language definition from above before it is built: the routines of
// every command family (bound into the command table) and the interpreter's errors that an unbound
// command raises.
#pragma once

// Registers the routines of every command family and installs the errors of the jump-table fillers.
// The program calls it once at start-up before it builds the language definition; so do the test
// harness and the tests and fuzz targets that build a definition whose commands they run. Calling it
// again changes nothing.
void InstallLanguageServices();
