// The runtime explorer window, before it exists.
#include "design/debugger/runtime_explorer.h"

void OpenStatWindow(bool flag) { (void)flag; }
void CloseStatWindow() {}
void closetrace() {}
void VDebugger::SubscribeToBreaksModification(VQ7Database* database) { (void)database; }
