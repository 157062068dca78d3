// Action calls: a project method run on behalf of a web request from an action path ("/prefix/method/
// rest"), after web authentication (the rules of the web settings and On Web Authentication), with its
// result as text or an HTML comment naming why the call was refused or failed. The tag processor's
// action tags come this way.
#pragma once

#include <cstdint>
#include <memory>

#include "core/value/champvar.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VDBLanguageContext;
class VLanguageParameterList;
class VQ7TaskConcrete;
class VSecurityToken;
class VStringOrBlob;

// Runs the method the action path names in context (null: none) for process (null: the current one),
// the rest of the path from the method name's end (query included) as its text parameter, after web
// authentication when the context serves a web request. The method must be offered to the web and
// allowed to the user. A path starting with "/q7soap" in a context that holds a SOAP request is a web
// service call: the method must be published as a web service, and its parameters and input
// variables come from the request's arguments by the prototype the SOAP context holds. outKind (may
// be null) receives the kind of the result, outText (may be null) the result as text or, on a
// refusal or failure, "<!--path--> : " and the reason. outResult (may be null) receives a new holder
// of $0: its SOAP text for a web service call, its text otherwise, the name of the variable a pointer
// result points to ("<>" before an interprocess one), or the refusal's text.
// Answers 0, -43 when the method cannot be run, or the allocation error.
int16_t CallQ7Action(VDBLanguageContext* context, const kelp::VString& path, kelp::VRefPtr<VStringOrBlob>* outResult,
                     uint8_t* outKind, kelp::VString* outText, VQ7TaskConcrete* process);

// The web authentication of a request with userName and password: the rules of the web settings, then
// On Web Authentication (its $0 decides) with the parameters of PrepareWebMethParams. True when the
// request is accepted; outToken (may be null) receives the token to log in with (the caller's).
// When the settings ask for authentication, a request without a user name is refused unless On Web
// Authentication accepts it.
bool CallWebAuthentification(VDBLanguageContext* context, const kelp::VString& userName, const kelp::VString& password,
                             VLanguageParameterList& parameters, int32_t& parameterCount, VSecurityToken** outToken);

// The seven parameters of On Web Authentication ($0 false; $1 the path; $2 the request line and
// headers; $3 and $4 the client's and the server's addresses; $5 and $6 empty), texts of the
// database's kind; parameterCount receives 6.
std::unique_ptr<VLanguageParameterList> PrepareWebMethParams(VDBLanguageContext* context, const kelp::VString& path,
                                                             int32_t& parameterCount);

// Puts text into cell, converted into the kind the cell has (string, real, text, date, boolean,
// integers, time, BLOB in UTF-8; any other kind becomes a Unicode text). 0, or the conversion's error.
int16_t WebVStringtoCv(const kelp::VString& text, ChampVar* cell);

// Answers the web request of context with status 500 and the XML text (an error description) with the
// style sheet "web_error_to_html.xsl" referenced when the web folder or the program has it.
void WebSendErrorFromXml(VDBLanguageContext* context, const std::string* xmlText);
// The error report of a web process (DisplayErrorDialog): answers the client with xml when context
// holds an HTTP response and no SOAP request; false otherwise.
bool AnswerWebError(VDBLanguageContext* context, const std::string& xml);

// True while the calling process runs On Web Authentication.
bool IsInOnWebAuthentication();
