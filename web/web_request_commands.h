// The commands a method answering a web request reads the request with.
#pragma once

struct runtimeq7Link;

// Web check digest password(user; password) -> boolean: whether the Digest credentials of the
// current request answer their challenge with that user and password. False without a current
// request, or for credentials that are not Digest.
void do_ValidateDigestWebPassword(runtimeq7Link* link);

// Registers the routines above in the language's command table.
void RegisterWebRequestCommands();
