// The runtime explorer window, the trace window and the debugger's subscription to breakpoint
// changes. None exists yet: opening, closing and subscribing do nothing.
#pragma once

class VQ7Database;

// Opens the runtime explorer window (flag: on its first page) or closes it.
void OpenStatWindow(bool flag);
void CloseStatWindow();
// Closes the debugger's trace window of the running process when an application database runs.
void closetrace();

class VDebugger {
 public:
  // Makes the debugger of database follow the changes of its breakpoints.
  static void SubscribeToBreaksModification(VQ7Database* database);
};
