// The client's side of the backup requests to its server: the server's backup settings (request 48)
// and its last restore (request 50). Without a server connection every request fails and nothing
// local changes.
#pragma once

#include "platform/basalt/vstring.h"

// With text: text receives the server's settings in text form. Without: the settings of the open
// database (gBackupPref) are refreshed from the server's.
void xBackupGetServerBKinfo(kelp::VString* text);
// Refreshes the last restore information (gLastRestore) from the server.
void xBackupGetServerRTinfo();
