// The commands a method answering a web request writes its answer with: a file, a BLOB, a text, a
// redirection, raw data, headers; and the rendering of tags into a text without answering anything.
#pragma once

#include <string>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

struct runtimeq7Link;
class IHTTPResponse;
class VDBLanguageContext;

void do_SendHTMLFile(runtimeq7Link* link);      // Web send file(path)
void do_SendHTMLBLOB(runtimeq7Link* link);      // Web send BLOB(blob {; type {; ignored}})
void do_SendHTMLText(runtimeq7Link* link);      // Web send text(text {; type})
void do_SendHTTPRedirect(runtimeq7Link* link);  // Web send redirect(url {; *})
void do_SendHTTPRawData(runtimeq7Link* link);   // Web send raw data(blob or text {; *})
void do_SetHTTPHeader(runtimeq7Link* link);     // Web set response headers(text) or (names; values)
void do_ProcessHTMLTags(runtimeq7Link* link);   // Web render tags(input; output {; value ...})

// Answers the response with bytes: 200, the content type (a ".ext" text gives that extension's media
// type; a content type set by the method before wins), Expires unless set, compression as the media
// type allows. With a context and an HTML media type the bytes are rendered by the tag processor
// first (the "$Q7" forms off); a rendering that gives nothing from a non-empty text sends the bytes.
// charset 0: the response's content type's, else the one contentType carries.
void _SendResponse(VDBLanguageContext* context, IHTTPResponse* response, const void* bytes, size_t length,
                   const kelp::VString& contentType, kelp::sLONG charset);

// Raw data into the response: a leading "HTTP/1.0" or "HTTP/1.1" status line sets the version and the
// status; a header block ended by an empty line, each line holding a ':', goes into the response's
// header; the rest is the body. 0 or the error of the response's raw send.
kelp::VError _HTTPAwareSendData(IHTTPResponse* response, const void* bytes, size_t length, bool keepOpen);

// A URL as the plug-in host opens it: the scheme and its separator lower-cased, the rest
// URL-encoded unless noEncoding ("mailto:" URLs never are); a "file://" URL naming an existing file
// keeps its path. Empty for an empty result.
std::string ConvertURLForCmd(const kelp::VString& url, bool noEncoding, bool encodeReserved);

// Percent-encodes the UTF-8 bytes of text that may not stand in a URL; the reserved characters and
// "%" stay unless encodeReserved.
std::string EncodeURLText(const std::string& text, bool encodeReserved);

void RegisterWebAnswerCommands();
