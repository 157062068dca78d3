// What the program hands to the processes from above at start-up: what the debug log and the print
// manager do as a process starts and ends, and the windows of the window layer.
#pragma once

// Installs the process floor's hooks of the subsystems above it. InstallLanguageServices calls it, so
// the program, the test harness and the tests that install the language's services have them too.
// Calling it again changes nothing.
void InstallProcessServices();
