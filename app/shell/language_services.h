// The services the language runtime asks of the subsystems above it, installed by the program at
// start-up (the application object) and by the language test harness, before any database opens.
#pragma once

// Installs how the language's roots and contexts make, keep and release the objects of the
// subsystems they hold for their processes (managers, stacks, the current form, SQL and web state,
// report controllers, graph settings, named lists, semaphores, the debug log), and what else the
// language asks of the subsystems above it: the file dialogs of path parameters, the user
// notifications, the cancel of a print job and the alert. Installing again changes nothing.
void InstallLanguageServices();
