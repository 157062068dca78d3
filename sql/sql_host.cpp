// What the SQL commands ask of the database that a command runs against.
#include "sql/sql_host.h"

#include "language/runtime/runtime_link.h"

bool IsHostDBRemote(runtimeq7Link* link) { return link && link->IsHostDatabaseRemote(); }
