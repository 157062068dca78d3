// The web service commands: the client's, through the process's VSOAPClient, and those of a method
// published as a web service, through the SOAP request its process serves.
#pragma once

struct runtimeq7Link;
class VDBLanguageContext;
class VSOAPClient;

// Registers the routines below in the language's command table.
void RegisterWebServiceCommands();

// The SOAP client of context, retained: made and given to the context on first use. Null for a null
// context.
VSOAPClient* RetainLanguageContextSOAPClient(VDBLanguageContext* context);

// "Web service add parameter" (777): name, a variable or method parameter, and an optional type name.
void do_SoapSetParam(runtimeq7Link* link);
// "Web service call" (778): URL, SOAP action, method name, namespace, mode (optional), * (keep the
// connection). OK tells whether the call succeeded.
void do_SoapCallWebService(runtimeq7Link* link);
// "Web service get result" (779): the variable, the result's name (optional; without it the first
// result, and the reply is forgotten), * (forget the reply after a named result).
void do_WebServiceResult(runtimeq7Link* link);
// "Web service error info" (780): 0 the last error, 1 the fault or error text, 2 the HTTP status, 3 the
// fault's kind.
void do_Web_Service_Error_Info(runtimeq7Link* link);
// "Web service send fault" (781), in a published method: 1 a client fault, another number a server
// fault, a text the fault code itself; then the fault's text.
void do_send_soap_fault(runtimeq7Link* link);
// "Web service declare argument" (782): does nothing when it runs. Its parameters are declarations
// that the analysis of published methods reads from the method's code.
void do_send_soap_arg(runtimeq7Link* link);
// "Is web service request" (783): whether the process serves a SOAP request.
void do_is_soap_req(runtimeq7Link* link);
// "Web service request info" (784), in a published method: 1 the method's name, 2 the SOAP action
// (without quotes or "#" part), 3 the SOAPAction header as sent.
void do_Get_Soap_info(runtimeq7Link* link);
// "Web service set login" (786): user, password, method (optional: 0 any, 1 Basic, 2 Digest), *
// (the proxy's).
void do_SetWebServiceAuthentication(runtimeq7Link* link);
// "Web service set option" (901): 1 time-out (seconds), 2 a SOAP header by DOM reference, 3 the SOAP
// version (0 1.1, 1 1.2), 4 the authentication dialog, 5 credentials forgotten after each call, 6
// compression of the next call, 7 the server's certificate checked (0 turns it off).
void do_SetWebServiceOption(runtimeq7Link* link);
