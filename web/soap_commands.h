// The web service commands of the server side that are built: "Web service declare argument".
#pragma once

struct runtimeq7Link;

// Registers the routines below in the language's command table.
void RegisterWebServiceCommands();

// "Web service declare argument" (782): does nothing when it runs. Its parameters are declarations
// that the analysis of published methods reads from the method's code.
void do_send_soap_arg(runtimeq7Link* link);
