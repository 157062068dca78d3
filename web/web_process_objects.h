// What a web, SOAP or HTTP-client command leaves in a process for the next one: the HTTP exchange the
// process serves, the SOAP client and the SOAP request being served, and the authentication records
// of the HTTP client commands. The language context keeps them for the process; the commands of this
// folder make and use them. The link to the PHP interpreter (VCallScriptPHP) is in web/php/.
#pragma once

#include <cstdint>

#include "components/http/http_server_component.h"  // IHTTPResponse: the exchange a web process serves
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/nuvo/vhttp_client.h"  // kelp::VAuthInfos
#include "web/soap_context.h"  // VSOAPContext: the SOAP request a web process is serving
#include "web/soap_values.h"   // VSOAPClient: the web service client of a process

// The credentials the HTTP client commands answer a server's (or a proxy's) challenge with: the
// network framework's record (user name, password, method). Owned by the language context. The
// password is kept only in memory, never written out.
class VAuthInfos : public kelp::VAuthInfos {
 public:
  VAuthInfos() = default;
};
