// What the SQL commands ask of the database that a command runs against.
#pragma once

struct runtimeq7Link;

// Whether the host database of the call is a client of a server (never while the program has no
// client/server connection).
bool IsHostDBRemote(runtimeq7Link* link);
