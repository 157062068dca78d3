// The commands a method answering a web request reads the request with: its line and headers, the
// fields of a submitted form, the body and its parts, whether the connection is secured, and whether
// Digest credentials answer with a given password. Without a current request they answer empty values.
#pragma once

struct runtimeq7Link;

void do_GetHTTPHeader(runtimeq7Link* link);         // Web get request headers(text) or (names; values)
void do_GetWebFormVariables(runtimeq7Link* link);   // Web get form values(names; values)
void do_GetHTTPBody(runtimeq7Link* link);           // Web get request body(BLOB or text)
void do_WebGetBodyPartCount(runtimeq7Link* link);   // Web count body parts -> longint
// Web get body part(number; contents; name {; media type {; file name}})
void do_WebGetBodyPart(runtimeq7Link* link);
void do_SecuredWebConnection(runtimeq7Link* link);  // Web connection is secure -> boolean

// Web check digest password(user; password) -> boolean: whether the Digest credentials of the
// current request answer their challenge with that user and password. False without a current
// request, or for credentials that are not Digest.
void do_ValidateDigestWebPassword(runtimeq7Link* link);

// Registers the routines above in the language's command table.
void RegisterWebRequestCommands();
