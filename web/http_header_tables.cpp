// The shared HTTP texts, the content-type split and the header block parser.
#include "web/http_header_tables.h"

#include <algorithm>

#include "platform/basalt/vtext_converters.h"

using kelp::VString;

// Each text is built once during static initialisation. Code in other files that reads them during
// its own static initialisation may find them unbuilt, because the order across files is
// unspecified.
const VString CONST_STRING_ACCEPT_ENCODING("Accept-Encoding");
const VString CONST_STRING_AUTHORIZATION("Authorization");
const VString CONST_STRING_CACHE_CONTROL("Cache-Control");
const VString CONST_STRING_CONNECTION("Connection");
const VString CONST_STRING_CONTENT_ENCODING("Content-Encoding");
const VString CONST_STRING_CONTENT_LENGTH("Content-Length");
const VString CONST_STRING_CONTENT_TYPE("Content-Type");
const VString CONST_STRING_COOKIE("Cookie");
const VString CONST_STRING_DATE("Date");
const VString CONST_STRING_ETAG("ETag");
const VString CONST_STRING_EXPIRES("Expires");
const VString CONST_STRING_HOST("Host");
const VString CONST_STRING_IF_MODIFIED_SINCE("If-Modified-Since");
const VString CONST_STRING_LAST_MODIFIED("Last-Modified");
const VString CONST_STRING_LOCATION("Location");
const VString CONST_STRING_SET_COOKIE("Set-Cookie");
const VString CONST_STRING_PRAGMA("Pragma");
const VString CONST_STRING_PROXY_AUTHENTICATE("Proxy-Authenticate");
const VString CONST_STRING_PROXY_AUTHORIZATION("Proxy-Authorization");
const VString CONST_STRING_SERVER("Server");
const VString CONST_STRING_SOAP_ACTION("SoapAction");
const VString CONST_STRING_STATUS("Status");
const VString CONST_STRING_TRANSFER_ENCODING("Transfer-Encoding");
const VString CONST_STRING_USER_AGENT("User-Agent");
const VString CONST_STRING_VARY("Vary");
const VString CONST_STRING_WWW_AUTHENTICATE("WWW-Authenticate");
const VString CONST_STRING_X_STATUS("X-STATUS");
const VString CONST_STRING_X_VERSION("X-VERSION");
const VString CONST_STRING_APPLICATION_JSON("application/json");
const VString CONST_STRING_APPLICATION_OCTET_STREAM("application/octet-stream");
const VString CONST_STRING_APPLICATION_SOAP_XML("application/soap+xml");
const VString CONST_STRING_APPLICATION_XML("application/xml");
const VString CONST_STRING_TEXT_HTML("text/html");
const VString CONST_STRING_TEXT_PLAIN("text/plain");
const VString CONST_STRING_TEXT_XML("text/xml");
const VString CONST_STRING_IMAGE_GIF("image/gif");
const VString CONST_STRING_IMAGE_JPEG("image/jpeg");
const VString CONST_STRING_CHUNKED("chunked");
const VString CONST_STRING_CLOSE("Close");
const VString CONST_STRING_KEEP_ALIVE("Keep-Alive");
const VString CONST_STRING_NO_CACHE("no-cache");
const VString CONST_STRING_DEFLATE("deflate");
const VString CONST_STRING_GZIP("gzip");
const VString CONST_STRING_HTTP_VERSION_0_9("HTTP/0.9");
const VString CONST_STRING_HTTP_VERSION_1_0("HTTP/1.0");
const VString CONST_STRING_HTTP_VERSION_1_1("HTTP/1.1");

namespace {

// Folds only ASCII A to Z; any other UTF-16 unit must match exactly.
char16_t LowerASCII(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

// The position of what in text, ASCII letter case ignored; npos when absent.
size_t FindNoCase(std::u16string_view text, std::u16string_view what) {
  // An empty what matches at position 0.
  if (what.size() > text.size()) return std::u16string_view::npos;
  for (size_t i = 0; i + what.size() <= text.size(); ++i) {
    bool same = true;
    for (size_t k = 0; k < what.size() && same; ++k) same = LowerASCII(text[i + k]) == LowerASCII(what[k]);
    if (same) return i;
  }
  return std::u16string_view::npos;
}

// Removes spaces only; tabs are kept.
std::u16string_view TrimSpaces(std::u16string_view text) {
  while (!text.empty() && text.front() == u' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
  return text;
}

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// Header names are runs of ASCII letters, digits and the four bytes , - _ ~.
bool IsNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ',' || c == '-' ||
         c == '_' || c == '~';
}

}  // namespace

// For "text/html; Charset=UTF-8", "charset=" is found at 11, the name "UTF-8" gives the char set,
// and the mime type becomes "text/html". Unknown char set names give 0.
bool ExtractMimeTypeAndCharset(const VString& contentType, VString& outMimeType, kelp::sLONG& outCharSet) {
  outMimeType = contentType;
  outCharSet = 0;
  std::u16string_view text = contentType.View();
  size_t found = text.empty() ? std::u16string_view::npos : FindNoCase(text, u"charset=");
  if (found != std::u16string_view::npos) {
    // Adding 8 skips the "charset=" text itself. The name is everything after it, with spaces
    // trimmed.
    VString name(TrimSpaces(text.substr(found + 8)));
    kelp::sLONG charSet = kelp::VTextConverters::GetCharSetFromName(name);
    outCharSet = kelp::VTextConverters::IsKnownCharSet(charSet) ? charSet : 0;
    // The mime type is the text before the first ';', or the whole text when there is none, with
    // spaces trimmed.
    outMimeType = VString(TrimSpaces(text.substr(0, text.find(u';'))));
  }
  // The result is true only when the mime type differs from the input. "text/html" alone gives
  // false.
  return !(outMimeType == contentType);
}

bool WEB_PopulateArraysFromHttpHeaders(const char* start, const char* end, HTTPHeaderMultimap& headers,
                                       kelp::VSize* outConsumed) {
  auto consumed = [&](const char* at) {
    if (outConsumed) *outConsumed = kelp::VSize(at - start);
  };
  // Sets the consumed count to zero before any early return.
  consumed(start);
  if (start == nullptr || end <= start) return false;
  // A block needs a colon within its first 150 bytes, or within the whole input if shorter. A lone
  // status line is rejected with nothing consumed.
  const char* probeEnd = start + std::min<ptrdiff_t>(150, end - start);
  if (std::find(start, probeEnd, ':') == probeEnd) return false;

  const char* line = start;
  for (;;) {
    // Two line-end bytes at the start of a line form the blank line that ends the block. It is
    // consumed, and the result is false.
    if (end - line >= 2 && IsLineEnd(line[0]) && IsLineEnd(line[1])) {
      consumed(line + 2);
      return false;
    }
    // Input exhausted exactly at a line boundary: everything is consumed.
    if (line == end) {
      consumed(line);
      return true;
    }
    const char* p = line;
    while (p < end && IsNameByte(*p)) ++p;
    // A line without a name followed by a colon stops the parse with true. The consumed count
    // stops at that line's start, so parsing can resume there.
    if (p == end || p == line || *p != ':') {
      consumed(line);
      return true;
    }
    const char* nameEnd = p;
    // Skips the colon and leading blanks. The value runs to the line end, and trailing blanks are
    // kept.
    ++p;
    while (p < end && IsBlank(*p)) ++p;
    const char* valueStart = p;
    while (p < end && !IsLineEnd(*p)) ++p;
    VString name, value;
    name.FromUTF8(std::string_view(line, size_t(nameEnd - line)));
    value.FromUTF8(std::string_view(valueStart, size_t(p - valueStart)));

    // Every cookie is kept; of any other header the last occurrence wins.
    auto existing = headers.find(name);
    // A length of 10 plus a match at 0 means the name equals Set-Cookie, ignoring ASCII case.
    bool isSetCookie = name.GetLength() == 10 && FindNoCase(name.View(), u"Set-Cookie") == 0;
    if (existing == headers.end() || isSetCookie)
      headers.emplace(name, value);
    else
      existing->second = value;

    if (p < end) {  // the value ended at a line end: CR LF, LF LF and CR CR each end one line
      ++p;
      if (p < end && IsLineEnd(*p)) ++p;
    }
    // The value ran to the end of the input: the entry is stored, but the consumed count stops at
    // this line's start.
    if (p == end) {
      consumed(line);
      return true;
    }
    line = p;
  }
}
