// RetainCurrentSecurityToken: the login token of the calling process, for code that must know who
// asks without holding a process (the monitor's actions).
#pragma once

class VSecurityToken;

// The calling process's token (else the first process's that has one), retained; null when no
// process logged in or the process layer is not installed.
VSecurityToken* RetainCurrentSecurityToken();
