// The SQL server's network service for this program's database: it listens while the SQL server is
// started, logs each connection in as one of the database's users, and runs its statements in a
// session of the SQL component with that user's rights.
#pragma once

#include <memory>
#include <string>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

class VQ7Database;
namespace kelp {
class IQuerantSession;
}

// Starts listening for database with the SQL component's settings (address, port); the TLS key and
// certificate are read from tlsFolder, made there at first start. VE_OK when listening (also when it
// already was), else why not.
kelp::VError StartSQLNetworkService(VQ7Database* database, const std::string& tlsFolder);
// Closes the listener and every connection.
void StopSQLNetworkService();
// The port listened on, 0 when not listening.
kelp::uWORD GetSQLNetworkServicePort();
// The clients connected now, 0 when not listening.
kelp::sLONG CountSQLNetworkServiceConnections();
// The folder of the service's key and certificate for database: "SQL Server" beside its structure.
std::string SQLNetworkServiceTLSFolder(VQ7Database* database);

// One connection's session: the database's user logged in, and the SQL component's session for them.
std::unique_ptr<kelp::IQuerantSession> MakeSQLRemoteSession(VQ7Database* database);
