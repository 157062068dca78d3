// The HTTP client commands: a request (GET or any method, with a body and header arrays), the
// client's options, credentials for the server and for a proxy, and the folder of the client
// certificate. Each process has its own client (kept by its language context, made on first use) and
// its own two sets of credentials.
#pragma once

#include <cstdint>

#include "platform/basalt/vstring.h"

struct runtimeq7Link;
class VDBLanguageContext;
namespace kelp {
class VHTTPClient;
}

// Registers the routines below in the language's command table.
void RegisterHTTPClientCommands();

// The method code of a method name, ASCII case ignored: "get" 0, "head" 1, "post" 2, "put" 3,
// "delete" 4, "trace" 5, "options" 6; -1 for any other name (a custom method).
int32_t GetHTTPMethod(const kelp::VString& name);

// The client of the context, made on first use (its two time-outs equal, a progress callback that
// yields the process); an existing one is cleared. Owned by the context.
kelp::VHTTPClient* GetLanguageContextHTTPClient(VDBLanguageContext* context);

// "HTTP get" (1157): URL; response variable; optional header names and values arrays; optional `*`
// (keep the connection). Answers the status code, 0 after a failure.
void do_HTTPGet(runtimeq7Link* link);
// "HTTP request" (1158): method name; URL; body; response variable; optional arrays; optional `*`.
void do_HTTPRequest(runtimeq7Link* link);
// "HTTP get option" (1159) and "HTTP set option" (1160): selector; value.
void do_HTTPGetOption(runtimeq7Link* link);
void do_HTTPSetOption(runtimeq7Link* link);
// "HTTP set login" (1161): user; password; optional method; optional `*` (the proxy's credentials).
void do_HTTPAuthenticate(runtimeq7Link* link);
// "HTTP set certificates folder" (1306) and "HTTP get certificates folder" (1307).
void do_HTTPSetActiveCertificatesFolder(runtimeq7Link* link);
void do_HTTPGetActiveCertificatesFolder(runtimeq7Link* link);
