// The SQL server component's registration.
#include "components/sqls/sql_server.h"

#include <atomic>

namespace {

std::atomic<CSQLServer*> sServer{nullptr};

}  // namespace

CSQLServer* GetSQLServerComponent() { return sServer.load(std::memory_order_acquire); }

void SetSQLServerComponent(CSQLServer* server) { sServer.store(server, std::memory_order_release); }
