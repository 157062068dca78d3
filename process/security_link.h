// Connects the security manager's logins to the processes (see VSecurityProcessLink).
#pragma once

// Installed when the process table is made.
void InstallSecurityProcessLink();
