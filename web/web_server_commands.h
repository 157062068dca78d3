// The commands that start, stop and configure the web server from a method: whether it runs, its
// details, its options, home page and web folder, its page cache statistics, the Diffie-Hellman
// parameters of its TLS listener, and the obsolete entry points that still answer.
#pragma once

#include <string>

#include "platform/basalt/types.h"

struct runtimeq7Link;

void do_StartWebServer(runtimeq7Link* link);      // Web server start
void do_StopWebServer(runtimeq7Link* link);       // Web server stop
void do_WebIsServerRunning(runtimeq7Link* link);  // Web server is running -> boolean
void do_GetWebServerInfo(runtimeq7Link* link);    // Web server details({object or boolean}) -> object
void do_WebGetSetOption(runtimeq7Link* link);     // Web get option / Web set option(selector; value)
void do_SetHomePage(runtimeq7Link* link);         // Web set home page(name)
void do_SetHTMLRoot(runtimeq7Link* link);         // Web set root folder(path)
void do_WebCacheStatistics(runtimeq7Link* link);  // Web cache statistics(pages; hits; usage)
void do_GenerateDHparams(runtimeq7Link* link);    // _Q7 GENERATE DHPARAMS(blob {; bits {; generator}})
void do_VerifyDHparams(runtimeq7Link* link);      // _Q7 VERIFY DHPARAMS(blob) -> boolean
void do_SetDisplayLimits(runtimeq7Link* link);    // obsolete: syntax error 33
void do_SetWebTimeout(runtimeq7Link* link);       // obsolete: syntax error 33
void do_SetCGIExecutable(runtimeq7Link* link);    // obsolete: syntax error 33
void do_WebContext(runtimeq7Link* link);          // obsolete: syntax error 33, false
void do_MacToIso(runtimeq7Link* link);            // the text unchanged in a Unicode language
void do_IsoToMac(runtimeq7Link* link);

// The value of an option of the web server's settings, by selector (see the command's table): a
// number, or a text for the text options. Unknown selectors read 0 and write nothing.
struct WebOptionValue {
  bool isText = false;
  kelp::sLONG number = 0;
  std::string text;  // UTF-8
};
WebOptionValue ReadWebOption(kelp::sLONG selector, bool asText);
void WriteWebOption(kelp::sLONG selector, const WebOptionValue& value);

void RegisterWebServerCommands();
