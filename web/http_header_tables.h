// The HTTP vocabulary the web server, SOAP, the PHP bridge and the HTTP client commands share: named
// header, content-type, value and version texts, the split of a content type into MIME type and
// character set, and the parser of a raw header block as an outside program (the PHP interpreter)
// writes it.
#pragma once

#include <map>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

// Header names
extern const kelp::VString CONST_STRING_ACCEPT_ENCODING;
extern const kelp::VString CONST_STRING_AUTHORIZATION;
extern const kelp::VString CONST_STRING_CACHE_CONTROL;
extern const kelp::VString CONST_STRING_CONNECTION;
extern const kelp::VString CONST_STRING_CONTENT_ENCODING;
extern const kelp::VString CONST_STRING_CONTENT_LENGTH;
extern const kelp::VString CONST_STRING_CONTENT_TYPE;
extern const kelp::VString CONST_STRING_COOKIE;
extern const kelp::VString CONST_STRING_DATE;
extern const kelp::VString CONST_STRING_ETAG;
extern const kelp::VString CONST_STRING_EXPIRES;
extern const kelp::VString CONST_STRING_HOST;
extern const kelp::VString CONST_STRING_IF_MODIFIED_SINCE;
extern const kelp::VString CONST_STRING_LAST_MODIFIED;
extern const kelp::VString CONST_STRING_LOCATION;
extern const kelp::VString CONST_STRING_SET_COOKIE;
extern const kelp::VString CONST_STRING_PRAGMA;
extern const kelp::VString CONST_STRING_PROXY_AUTHENTICATE;
extern const kelp::VString CONST_STRING_PROXY_AUTHORIZATION;
extern const kelp::VString CONST_STRING_SERVER;
extern const kelp::VString CONST_STRING_SOAP_ACTION;
extern const kelp::VString CONST_STRING_STATUS;
extern const kelp::VString CONST_STRING_TRANSFER_ENCODING;
extern const kelp::VString CONST_STRING_USER_AGENT;
extern const kelp::VString CONST_STRING_VARY;
extern const kelp::VString CONST_STRING_WWW_AUTHENTICATE;
extern const kelp::VString CONST_STRING_X_STATUS;
extern const kelp::VString CONST_STRING_X_VERSION;
// Content types
extern const kelp::VString CONST_STRING_APPLICATION_JSON;
extern const kelp::VString CONST_STRING_APPLICATION_OCTET_STREAM;
extern const kelp::VString CONST_STRING_APPLICATION_SOAP_XML;
extern const kelp::VString CONST_STRING_APPLICATION_XML;
extern const kelp::VString CONST_STRING_TEXT_HTML;
extern const kelp::VString CONST_STRING_TEXT_PLAIN;
extern const kelp::VString CONST_STRING_TEXT_XML;
extern const kelp::VString CONST_STRING_IMAGE_GIF;
extern const kelp::VString CONST_STRING_IMAGE_JPEG;
// Header values
extern const kelp::VString CONST_STRING_CHUNKED;
extern const kelp::VString CONST_STRING_CLOSE;
extern const kelp::VString CONST_STRING_KEEP_ALIVE;
extern const kelp::VString CONST_STRING_NO_CACHE;
extern const kelp::VString CONST_STRING_DEFLATE;
extern const kelp::VString CONST_STRING_GZIP;
// Protocol versions
extern const kelp::VString CONST_STRING_HTTP_VERSION_0_9;
extern const kelp::VString CONST_STRING_HTTP_VERSION_1_0;
extern const kelp::VString CONST_STRING_HTTP_VERSION_1_1;

// Splits a content type: outMimeType starts as a copy of contentType and outCharSet as 0. When the
// text holds "charset=" (ASCII case ignored), the trimmed rest after it names the character set (0
// when unknown) and the MIME type becomes the trimmed text before the first ";". True when the MIME
// type differs from the text given (a character-set part was removed).
bool ExtractMimeTypeAndCharset(const kelp::VString& contentType, kelp::VString& outMimeType,
                               kelp::sLONG& outCharSet);

// Header names to values, in name order; Set-Cookie may appear several times.
using HTTPHeaderMultimap = std::multimap<kelp::VString, kelp::VString>;

// Parses the header lines in [start, end) into headers. Answers false when the block is complete
// (outConsumed then counts the bytes up to and with the empty line) or when the bytes hold no header
// at all (outConsumed 0); true when more bytes are needed or a line is not a header line (outConsumed
// then is the offset of the line at which parsing must resume). outConsumed may be null.
bool WEB_PopulateArraysFromHttpHeaders(const char* start, const char* end, HTTPHeaderMultimap& headers,
                                       kelp::VSize* outConsumed);
