// What the web server answers for replication clients of the SQL server: "/q7sqlauth/" (a client's
// user checked, a salt and a session ticket given) and "/q7sync/" (the catalog of synchronised
// tables, a table's definition, its changes since a stamp, and the integration of a client's
// changes). Both run in a pooled web process with the request attached to its language context, and
// only over TLS.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

class IHTTPResponse;
class VDBLanguageContext;

// The headers of an authentication request and the ticket a synchronisation request may bring.
inline constexpr const char* kSQLAuthUserHeader = "SQLQ7-UserName";
inline constexpr const char* kSQLAuthPasswordHeader = "SQLQ7-UserPassword";
inline constexpr const char* kSQLSessionTicketHeader = "SQLQ7-SessionTicket";

// "/q7sqlauth/": 0 when the reply was written, 1 without a context, a request or the user header.
int16_t do_SQLAuthenticate(VDBLanguageContext* context);
// "/q7sync/": 0 when the reply (an error reply included) was written, 1 without a context or request.
int16_t do_SQLSync(VDBLanguageContext* context);

// Installs the two in the URL handler.
void InstallSQLSyncActions();

// Takes from text the name before separator (text keeps what follows it), or the whole text when
// there is none. A text that begins with "[" gives nothing and is left as it is.
kelp::VError GetSQLName(kelp::VString& text, kelp::UniChar separator, kelp::VString& out);

// The query of a synchronisation URL: items separated by "&", "$stamp=", "$skip=", "$top=" (64-bit
// decimals; a later item replaces an earlier one) and "$format=" (formats separated by ",", each
// trimmed, given a leading "." when it has none; "json" selects JSON), keys in any letter case,
// unknown items ignored. False for an item that begins with "[" (no name can be taken from it).
struct SQLSyncQuery {
  kelp::sLONG8 fStamp = 1, fSkip = -1, fTop = -1;
  std::vector<kelp::VString> fFormats;
  bool fJSON = false;
};
bool ReadSQLSyncQuery(kelp::VString query, SQLSyncQuery& out);

// Replies 409 with message (no body when empty), already stale and not to be cached.
void SQLSyncReplyWithError(IHTTPResponse* response, const kelp::VString& message);
