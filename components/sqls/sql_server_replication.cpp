// Replication for the web server's synchronisation URLs: the catalog of synchronised tables, a table's
// changes since a stamp (the engine's change stream, or its JSON form), and the session tickets of
// accepted replication clients.
#include <sys/random.h>

#include <chrono>
#include <string>

#include "components/sqls/sql_server.h"
#include "engine/strata_base.h"
#include "engine/strata_replication.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vstring.h"

using namespace kelp;

namespace {

// A steady clock, not wall time, so a change of system time does not move expiries; the numbers
// mean something only within the running process.
sLONG8 NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The most tickets kept: the oldest go first when a new one would pass it.
constexpr size_t kMaxTickets = 10000;

}  // namespace

// Any getrandom failure, or a read of 0, answers an empty text, which RegisterSessionTicket
// refuses; short reads loop until all 16 bytes are filled.
VString MakeSQLSessionToken() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n <= 0) return VString();
    filled += size_t(n);
  }
  std::string digits;
  // Bytes print in decimal with no padding or separator: 7 then 200 give "7200", so the length
  // varies with the bytes.
  for (unsigned char b : bytes) digits += std::to_string(unsigned(b));
  return VString(digits);
}

// Outputs are cleared first, so after an error they hold only the tables listed before it; tables
// are counted from 1, and only those with replication enabled are listed, each with the stamp its
// next change will take.
VError CSQLServer::GetReplicationCatalog(CStrataBase* base, std::vector<sWORD>& outTables,
                                         std::vector<VString>& outNames, std::vector<sLONG8>& outStamps) {
  outTables.clear();
  outNames.clear();
  outStamps.clear();
  if (!base) return MakeSQLServerError(kSQLErrNoSession);
  const sLONG count = base->CountTables();
  for (sLONG n = 1; n <= count; ++n) {
    auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(n));
    if (!table || !table->IsReplicationEnabled()) continue;
    sLONG8 stamp = 1;
    if (VError error = StrataGetNextReplicationStamp(table.Get(), stamp)) return error;
    VString name;
    table->GetName(name);
    outTables.push_back(sWORD(table->GetID()));
    outNames.push_back(name);
    outStamps.push_back(stamp);
  }
  return VE_OK;
}

VError CSQLServer::ReplicateTable(CStrataBase* base, sWORD tableNumber, const std::vector<sLONG>& fields, sLONG8 stamp,
                                  VStream& out, sLONG8 skip, sLONG8 top, const std::vector<VString>* formats) {
  auto table = VRefPtr<CStrataTable>::Adopt(base ? base->RetainNthTable(tableNumber) : nullptr);
  if (!table) return MakeSQLServerError(kSQLErrReplication);
  bool json = false;
  // JSON is chosen when any format equals ".json" in any case; without formats, or with others,
  // the engine stream goes straight to out.
  if (formats)
    for (const VString& format : *formats) json = json || format.ToLowerCase() == VString(".json");
  if (!json) return table->WriteModificationsSinceStamp(out, nullptr, fields, stamp, skip, top);
  // For JSON the stream is built in memory first, so out receives nothing when the engine or the
  // conversion fails.
  VMemoryStream changes;
  if (VError error = changes.OpenWriting()) return error;
  VError error = table->WriteModificationsSinceStamp(changes, nullptr, fields, stamp, skip, top);
  changes.CloseWriting();
  if (error) return error;
  std::string text;
  if ((error = ChangeStreamToJSON(std::string_view(reinterpret_cast<const char*>(changes.GetDataPtr()),
                                                   size_t(changes.GetDataSize())),
                                  text)))
    return error;
  return out.PutData(text.data(), text.size());
}

VError CSQLServer::RegisterSessionTicket(const VString& userName, sLONG user, const VString& salt, const VString& ticket) {
  if (ticket.IsEmpty()) return MakeSQLServerError(kSQLErrNoSession);
  std::lock_guard<std::mutex> locker(fTicketsLock);
  const sLONG8 now = NowSeconds();
  // Under the lock, expired tickets go first; then, while the map is full, the ticket expiring
  // soonest is evicted by a linear scan, leaving room for one.
  for (auto it = fTickets.begin(); it != fTickets.end();) it = it->second.fExpires <= now ? fTickets.erase(it) : std::next(it);
  while (fTickets.size() >= kMaxTickets) {
    auto oldest = fTickets.begin();
    for (auto it = fTickets.begin(); it != fTickets.end(); ++it)
      if (it->second.fExpires < oldest->second.fExpires) oldest = it;
    fTickets.erase(oldest);
  }
  // Registering a ticket already held replaces its user, name, salt and expiry.
  fTickets[ticket.ToUTF8()] = Ticket{userName, user, salt, now + fTicketLifetime};
  return VE_OK;
}

// outUser is 0 whenever the answer is false, and a ticket found expired is erased on the way.
bool CSQLServer::CheckSessionTicket(const VString& ticket, sLONG& outUser, VString* outName) {
  outUser = 0;
  std::lock_guard<std::mutex> locker(fTicketsLock);
  auto it = fTickets.find(ticket.ToUTF8());
  if (it == fTickets.end()) return false;
  if (it->second.fExpires <= NowSeconds()) {
    fTickets.erase(it);
    return false;
  }
  outUser = it->second.fUser;
  if (outName) *outName = it->second.fName;
  return true;
}
