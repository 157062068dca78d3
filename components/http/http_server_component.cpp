// The HTTP server component: requests and responses over Nuvo's HTTP server, and the road of one
// request through a project (authentication manager, handlers in order, error handler, default answer).
#include "components/http/http_server_component.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <map>
#include <random>

#include <openssl/rand.h>

#include "components/http/http_digest.h"
#include "components/http/http_server_log.h"
#include "components/http/http_static_files.h"
#include "platform/basalt/vprocess.h"
#include "platform/basalt/vregex_matcher.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vtext_converters.h"
#include "platform/nuvo/vhttp_server.h"

using namespace kelp;

namespace {

// One signature for the whole process, shared by every project; HandleRequest copies it under this
// mutex once per request.
std::mutex gSignatureMutex;
VString gServerSignature;  // guarded by gSignatureMutex

// Reads 6 bits per character into buffer and emits a byte each time 8 or more are pending; e.g.
// "TWE=" gives T=19 and W=22, 12 bits, emitting 0x4D ('M'), then E=4 makes 10 bits and emits 0x61
// ('a'), so "Ma", with 2 bits left over and dropped. Decoding stops at the first '='.
bool DecodeBase64(std::string_view text, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  uint32_t buffer = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    int v = value(text[i]);
    if (v < 0) return false;
    // Older bits shifted past 32 are lost, which does not matter: only the low bits still pending
    // are read, and the mask keeps one byte.
    buffer = (buffer << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((buffer >> bits) & 0xFF));
    }
  }
  // After the first '=' only further '=' may follow; any other character makes the whole input
  // invalid.
  for (; i < text.size(); ++i)
    if (text[i] != '=') return false;
  return true;
}

// A random identifier of this process, so that connection UUIDs of two runs never meet.
const std::array<uint8_t, 8>& ProcessSalt() {
  // Built once on first use (a function-local static), from OpenSSL's generator, which returns 1
  // on success; otherwise each byte comes from std::random_device.
  static const std::array<uint8_t, 8> salt = [] {
    std::array<uint8_t, 8> bytes{};
    if (RAND_bytes(bytes.data(), int(bytes.size())) != 1) {
      std::random_device device;
      for (auto& b : bytes) b = uint8_t(device());
    }
    return bytes;
  }();
  return salt;
}

// Exact, case-sensitive match against the listed names; any other method, or a lowercase one, is
// HTTP_UNKNOWN.
HTTPRequestMethod MethodOf(std::string_view name) {
  static constexpr std::pair<std::string_view, HTTPRequestMethod> kMethods[] = {
      {"GET", HTTP_GET},         {"HEAD", HTTP_HEAD},       {"POST", HTTP_POST},
      {"PUT", HTTP_PUT},         {"DELETE", HTTP_DELETE},   {"TRACE", HTTP_TRACE},
      {"OPTIONS", HTTP_OPTIONS}, {"CONNECT", HTTP_CONNECT}, {"PATCH", HTTP_PATCH}};
  for (const auto& [text, method] : kMethods)
    if (text == name) return method;
  return HTTP_UNKNOWN;
}

// An unlisted status gives an empty reason, so ReplyWithStatusCode(418) writes the body "418 \n".
const char* ReasonOf(sLONG status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// A cookie attribute may not hold what would end it or the header line.
bool IsSafeCookieText(std::u16string_view text, bool allowComma) {
  // Rejects CR, LF, NUL and ';' everywhere, and ',' unless allowComma; the comment is the only
  // part that may hold a comma.
  for (char16_t c : text)
    if (c == u'\r' || c == u'\n' || c == u'\0' || c == u';' || (!allowComma && c == u','))
      return false;
  return true;
}

// The handlers' patterns compiled once per server thread (a matcher keeps the state of its last
// search, so threads do not share them).
VRegexMatcher* CompiledPattern(const VString& pattern) {
  // Keyed by the pattern's text; when 256 patterns are held the whole cache is dropped before
  // compiling a new one. The returned pointer is owned by this map, so it is used before the next
  // call on the same thread.
  thread_local std::map<std::u16string, VRefPtr<VRegexMatcher>> compiled;
  auto found = compiled.find(std::u16string(pattern.View()));
  if (found != compiled.end()) return found->second.Get();
  if (compiled.size() >= 256) compiled.clear();
  auto matcher = VRefPtr<VRegexMatcher>::Adopt(VRegexMatcher::Create(pattern));
  return compiled.emplace(std::u16string(pattern.View()), matcher).first->second.Get();
}

// Two lowercase hex digits per byte, high nibble first, so 16 bytes give 32 characters.
VString HexOfRandomBytes(size_t count) {
  std::vector<uint8_t> bytes(count);
  RAND_bytes(bytes.data(), int(count));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return VString(text);
}

// Compresses the body when the project's settings and the answer allow it, the body's size lies within
// the thresholds, its type is worth it, and the client accepts gzip or deflate.
void CompressAnswer(const IHTTPServerProjectSettings& settings, IHTTPResponse& response) {
  // Only a 200 answer to a non-HEAD request is compressed, and never one that already has a
  // Content-Encoding.
  if (!settings.GetAllowCompression() || !response.IsCompressionAllowed() || response.GetResponseStatusCode() != 200 ||
      response.IsResponseHeaderSet(HEADER_CONTENT_ENCODING) || response.GetRequestMethod() == HTTP_HEAD)
    return;
  std::string& body = response.GetResponseBody();
  // A response's own threshold wins when it is zero or more; a negative one falls back to the
  // project setting.
  sLONG minimum = response.GetCompressionMinThreshold() >= 0 ? response.GetCompressionMinThreshold()
                                                             : settings.GetCompressionMinThreshold();
  sLONG maximum = response.GetCompressionMaxThreshold() >= 0 ? response.GetCompressionMaxThreshold()
                                                             : settings.GetCompressionMaxThreshold();
  // Negative limits count as 0; e.g. minimum 1024 with a 500-byte body leaves it as is, and a
  // maximum of 0 lets through only an empty body.
  if (body.size() < size_t(std::max<sLONG>(minimum, 0)) || body.size() > size_t(std::max<sLONG>(maximum, 0))) return;
  VString type;
  if (!response.GetResponseContentType(type) || !CHTTPServerComponent::IsMIMETypeCompressible(type)) return;
  VString accept;
  if (!response.GetRequestHeader().GetHeaderValue(HEADER_ACCEPT_ENCODING, accept)) return;
  // An empty coding means the client's Accept-Encoding named nothing usable, and the body is left
  // alone.
  std::string coding = ChooseContentCoding(accept.ToUTF8());
  std::string compressed;
  if (coding.empty() || !CompressBody(body, coding, settings.GetCompressionLevel(), compressed)) return;
  body = std::move(compressed);
  response.AddResponseHeader(HEADER_CONTENT_ENCODING, VString(coding));
  // Vary tells caches the body depends on Accept-Encoding, so a compressed copy is not given to a
  // client that did not ask for it.
  response.AddResponseHeader(HEADER_VARY, VString("Accept-Encoding"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// IAuthenticationInfos

void IAuthenticationInfos::FromAuthorizationHeader(const VString& value) {
  *this = IAuthenticationInfos();
  // The reset above means every early return leaves the infos empty: no method, user or fields.
  std::u16string_view text = TrimHTTPBlanks(value.View());
  // The scheme ends at the first space; a header with no space carries no credentials at all.
  size_t space = text.find(u' ');
  if (space == std::u16string_view::npos) return;
  std::u16string_view scheme = text.substr(0, space);
  std::u16string_view rest = TrimHTTPBlanks(text.substr(space + 1));
  if (EqualASCIINoCase(scheme, u"Basic")) {
    std::string decoded;
    if (!DecodeBase64(VString(rest).ToUTF8(), decoded)) return;
    // Split at the first colon only, so the password may itself contain colons.
    size_t colon = decoded.find(':');
    if (colon == std::string::npos) return;
    fMethod = AUTH_BASIC;
    fUserName = TextOfHTTPBytes(std::string_view(decoded).substr(0, colon));
    fPassword = TextOfHTTPBytes(std::string_view(decoded).substr(colon + 1));
  } else if (EqualASCIINoCase(scheme, u"Digest")) {
    // name=value pairs separated by commas; values may be quoted strings with backslash escapes.
    size_t pos = 0;
    // For example `username="bo\"b", nc=00000001` gives username = bo"b and nc = 00000001.
    std::vector<std::pair<VString, VString>> fields;
    while (pos < rest.size()) {
      while (pos < rest.size() && (rest[pos] == u' ' || rest[pos] == u',' || rest[pos] == u'\t')) ++pos;
      size_t equal = rest.find(u'=', pos);
      if (equal == std::u16string_view::npos) break;
      std::u16string_view name = TrimHTTPBlanks(rest.substr(pos, equal - pos));
      pos = equal + 1;
      while (pos < rest.size() && rest[pos] == u' ') ++pos;
      std::u16string field;
      if (pos < rest.size() && rest[pos] == u'"') {
        for (++pos; pos < rest.size() && rest[pos] != u'"'; ++pos) {
          // A backslash makes the next character literal, so an escaped quote does not end the
          // string.
          if (rest[pos] == u'\\' && pos + 1 < rest.size()) ++pos;
          field.push_back(rest[pos]);
        }
        // Returning here discards every field parsed so far, since the infos were reset and
        // fMethod is never set.
        if (pos >= rest.size()) return;  // an unterminated quoted string: malformed
        ++pos;
      } else {
        size_t comma = rest.find(u',', pos);
        // An unquoted value runs to the next comma and is trimmed; without a comma it runs to the
        // end.
        field = TrimHTTPBlanks(rest.substr(pos, comma == std::u16string_view::npos ? rest.npos : comma - pos));
        pos = comma == std::u16string_view::npos ? rest.size() : comma;
      }
      // Pairs with an empty name are dropped; duplicate names are all kept in order.
      if (!name.empty()) fields.emplace_back(VString(name), VString(std::u16string_view(field)));
    }
    fMethod = AUTH_DIGEST;
    fDigestFields = std::move(fields);
    // The user is the first field named username, empty when there is none.
    fUserName = GetDigestField("username");
  }
}

// Case-insensitive name match returning the first occurrence; an absent field and an empty value
// both give an empty string.
VString IAuthenticationInfos::GetDigestField(const VString& name) const {
  for (const auto& [field, value] : fDigestFields)
    if (EqualASCIINoCase(field.View(), name.View())) return value;
  return VString();
}

// ---------------------------------------------------------------------------------------------------
// IHTTPRequest

IHTTPRequest::IHTTPRequest(const VHTTPServerRequest& raw) {
  // fURL keeps the target exactly as received, query and absolute form included; the path and
  // query below are derived from it.
  fURL = TextOfHTTPBytes(raw.target);
  std::string_view target = raw.target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t question = target.find('?');
  // The path ends at whichever of '?' and '#' comes first.
  std::string_view path = target.substr(0, std::min(question, target.find('#')));
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    // A fragment after the query is cut off, so "?a=1#x" gives the query "a=1".
    fRawQuery = std::string(query.substr(0, query.find('#')));
    fURLQuery = TextOfHTTPBytes(fRawQuery);
  }
  std::string decoded;
  // If percent-decoding fails the raw path is kept rather than an empty one.
  fURLPath = DecodePercentEscapes(path, false, decoded) ? TextOfHTTPBytes(decoded) : TextOfHTTPBytes(path);
  fMethodName = TextOfHTTPBytes(raw.method);
  fMethod = MethodOf(raw.method);
  // Only version 10 means HTTP/1.0; every other value is taken as 1.1.
  fVersion = raw.version == 10 ? VERSION_1_0 : VERSION_1_1;
  fRequestLine = TextOfHTTPBytes(raw.requestLine);
  for (const auto& [name, value] : raw.headers) {
    // Headers are appended without replacing, so repeated names all stay; the raw Content-Type
    // bytes are also kept separately for form parsing, the last one winning.
    fHeaders.SetHeaderValue(TextOfHTTPBytes(name), TextOfHTTPBytes(value), false);
    if (strcasecmp(name.c_str(), "Content-Type") == 0) fContentType = value;
  }
  fHeaders.GetHeaderValue(HEADER_HOST, fHost);
  // Every Cookie header is split at ';'; pairs without '=' or with an empty name are skipped, and
  // surrounding quotes removed. E.g. `a=1; b="x y"; c` gives (a, 1) and (b, x y).
  for (const auto& [name, value] : fHeaders.GetHeadersList()) {
    if (EqualASCIINoCase(name.View(), u"Cookie")) {
      std::u16string_view rest = value.View();
      while (!rest.empty()) {
        size_t semicolon = rest.find(u';');
        std::u16string_view pair = TrimHTTPBlanks(rest.substr(0, semicolon));
        rest = semicolon == std::u16string_view::npos ? std::u16string_view() : rest.substr(semicolon + 1);
        size_t equal = pair.find(u'=');
        if (equal == std::u16string_view::npos || equal == 0) continue;
        std::u16string_view cookieValue = TrimHTTPBlanks(pair.substr(equal + 1));
        if (cookieValue.size() >= 2 && cookieValue.front() == u'"' && cookieValue.back() == u'"')
          cookieValue = cookieValue.substr(1, cookieValue.size() - 2);
        fCookies.emplace_back(VString(TrimHTTPBlanks(pair.substr(0, equal))), VString(cookieValue));
      }
    }
  }
  VString authorization;
  if (fHeaders.GetHeaderValue(HEADER_AUTHORIZATION, authorization))
    fAuthentication.FromAuthorizationHeader(authorization);
  fBody = raw.body;
  fPeerIP = VString(raw.peerAddress);
  fPeerPort = raw.peerPort;
  fLocalIP = VString(raw.localAddress);
  fLocalPort = raw.localPort;
  fSecured = raw.secured;
  // A fresh identifier for every request, unlike the connection UUID below.
  fRequestUUID.Regenerate();
  // The first 8 bytes are the process salt and the last 8 the connection ID big-endian, so all
  // requests of one connection share a UUID; ID 0x0102 gives bytes 00 00 00 00 00 00 01 02.
  VUUID::Bytes connection{};
  std::memcpy(connection.data(), ProcessSalt().data(), 8);
  for (int i = 0; i < 8; ++i) connection[size_t(8 + i)] = uint8_t(raw.connectionID >> (8 * (7 - i)));
  fConnectionUUID = VUUID(connection);
}

VString IHTTPRequest::GetRequestHTTPVersionString() const {
  return fVersion == VERSION_1_0 ? VString("HTTP/1.0") : VString("HTTP/1.1");
}

// The stream is given fBody's data pointer and size, so the request must outlive it.
VStream* IHTTPRequest::NewRequestBodyStream() const { return new VConstPtrStream(fBody.data(), fBody.size()); }

// The form is parsed at most once, even from several threads; a failed parse leaves nullptr for
// good, which HandleRequest reads as a malformed form. The part limit must be set before the first
// call.
const VMIMEMessage* IHTTPRequest::GetHTMLForm() const {
  std::call_once(fFormOnce, [this] {
    auto form = std::make_unique<VMIMEMessage>();
    if (form->Load(fContentType, fRawQuery, fBody, fMaxFormParts)) fForm = std::move(form);
  });
  return fForm.get();
}

// Returns the first cookie of that name in header order; when none matches, outValue is cleared.
bool IHTTPRequest::GetCookie(const VString& name, VString& outValue) const {
  for (const auto& [cookie, value] : fCookies) {
    if (cookie == name) {
      outValue = value;
      return true;
    }
  }
  outValue.Clear();
  return false;
}

// ---------------------------------------------------------------------------------------------------
// IHTTPResponse

IHTTPResponse::IHTTPResponse(IHTTPRequest* request, IHTTPServerProject* project)
    : fRequest(request), fProject(project), fVersion(request->GetHTTPVersion()) {}

// Replaces any body with "<status> <reason>\n" as UTF-8 plain text and marks the answer sent,
// after which a second reply is refused; the error argument is not used.
VError IHTTPResponse::ReplyWithStatusCode(sLONG status, VError) {
  if (fSent) return VE_HTTP_RESPONSE_ALREADY_SENT;
  fStatus = status;
  fBody = std::to_string(status) + " " + ReasonOf(status) + "\n";
  SetContentTypeHeader("text/plain", VTextConverters::GetCharSetFromName("UTF-8"));
  fSent = true;
  return 0;
}

// Copies every part of the answer, the sent flag included, but not the request or project.
void IHTTPResponse::CopyAnswerFrom(const IHTTPResponse& other) {
  if (&other == this) return;
  fStatus = other.fStatus;
  fVersion = other.fVersion;
  fHeaders = other.fHeaders;
  fBody = other.fBody;
  fAllowCompression = other.fAllowCompression;
  fCompressionMin = other.fCompressionMin;
  fCompressionMax = other.fCompressionMax;
  fParsable = other.fParsable;
  fConditional = other.fConditional;
  fAllowCaching = other.fAllowCaching;
  fForceClose = other.fForceClose;
  fRaw = other.fRaw;
  fSent = other.fSent;
}

void IHTTPResponse::SetResponseBody(const void* data, VSize size) {
  fBody.assign(static_cast<const char*>(data), size);
}

bool IHTTPResponse::AddResponseHeader(sLONG code, const VString& value, bool replace) {
  return fHeaders.SetHeaderValue(code, value, replace);
}

bool IHTTPResponse::AddResponseHeaderByName(const VString& name, const VString& value, bool replace) {
  return fHeaders.SetHeaderValue(name, value, replace);
}

// The charset is appended only for a positive code that has a name; the Content-Type header is
// always replaced, not added.
bool IHTTPResponse::SetContentTypeHeader(const VString& type, sLONG charset) {
  VString value = type;
  if (charset > 0) {
    VString name = VTextConverters::GetNameFromCharSet(charset);
    if (!name.IsEmpty()) value.AppendUTF8("; charset=").AppendString(name);
  }
  return AddResponseHeader(HEADER_CONTENT_TYPE, value, true);
}

// The type comes back without parameters; an unknown charset name gives 0, like a missing one.
bool IHTTPResponse::GetResponseContentType(VString& outType, sLONG* outCharset) const {
  VString value;
  if (outCharset) *outCharset = 0;
  if (!fHeaders.GetContentType(value)) {
    outType.Clear();
    return false;
  }
  std::vector<std::pair<VString, VString>> parameters;
  VHTTPHeader::SplitParameters(value, outType, parameters);
  for (const auto& [name, parameter] : parameters) {
    if (outCharset && EqualASCIINoCase(name.View(), u"charset")) {
      sLONG charset = VTextConverters::GetCharSetFromName(parameter);
      *outCharset = charset < 0 ? 0 : charset;
    }
  }
  return true;
}

void IHTTPResponse::SetContentLengthHeader(VSize length) {
  fHeaders.SetHeaderValue(HEADER_CONTENT_LENGTH, VString(std::to_string(length)));
}

// A null time means now.
void IHTTPResponse::SetExpiresHeader(const VTime* time) {
  VString text;
  (time ? *time : VTime::Now()).GetRfc822String(text);
  fHeaders.SetHeaderValue(HEADER_EXPIRES, text);
}

// A negative threshold defers to the project's setting when CompressAnswer runs.
void IHTTPResponse::AllowCompression(bool allow, sLONG minThreshold, sLONG maxThreshold) {
  fAllowCompression = allow;
  fCompressionMin = minThreshold;
  fCompressionMax = maxThreshold;
}

IVirtualHost* IHTTPResponse::GetVirtualHost() const { return fProject ? fProject->GetVirtualHost() : nullptr; }

// Refuses the whole cookie when the name is not a token or any text could end the attribute or
// header line. E.g. name "sid", value "42", path "/", maxAge 60 gives "sid=42; Path=/;
// Max-Age=60", plus Expires when asked.
bool IHTTPResponse::AddCookie(const VString& name, const VString& value, const VString& comment,
                              const VString& domain, const VString& path, bool secure, bool httpOnly,
                              sLONG maxAge, bool withExpires, const char* sameSite) {
  if (!IsHTTPToken(name.View()) || !IsSafeCookieText(value.View(), false) ||
      !IsSafeCookieText(comment.View(), true) || !IsSafeCookieText(domain.View(), false) ||
      !IsSafeCookieText(path.View(), false))
    return false;
  VString line = name;
  line.AppendUTF8("=").AppendString(value);
  if (!comment.IsEmpty()) line.AppendUTF8("; Comment=").AppendString(comment);
  if (!domain.IsEmpty()) line.AppendUTF8("; Domain=").AppendString(domain);
  if (!path.IsEmpty()) line.AppendUTF8("; Path=").AppendString(path);
  // A negative maxAge leaves both Max-Age and Expires out, making a cookie that lasts for the
  // session.
  if (maxAge >= 0) {
    line.AppendUTF8("; Max-Age=").AppendLong(maxAge);
    if (withExpires) {
      // Older browsers read only Expires.
      VTime expires = VTime::Now();
      expires.FromUnixMilliseconds(expires.GetUnixMilliseconds() + sLONG8(maxAge) * 1000);
      VString text;
      expires.GetRfc822String(text);
      line.AppendUTF8("; Expires=").AppendString(text);
    }
  }
  if (secure) line.AppendUTF8("; Secure");
  if (httpOnly) line.AppendUTF8("; HttpOnly");
  // Any SameSite value other than Lax or Strict is left out of the header entirely.
  if (sameSite && (std::string_view(sameSite) == "Lax" || std::string_view(sameSite) == "Strict"))
    line.AppendUTF8("; SameSite=").AppendUTF8(sameSite);
  // Setting a cookie of a name already set replaces it.
  std::vector<VHTTPHeader::Entry> kept;
  // The prefix includes '=', so setting "sid" does not remove a cookie named "sidx".
  VString prefix = name + VString("=");
  for (const auto& entry : fHeaders.GetHeadersList())
    if (!(EqualASCIINoCase(entry.first.View(), u"Set-Cookie") && entry.second.BeginsWith(prefix))) kept.push_back(entry);
  // The list is rebuilt from the kept entries to drop the old Set-Cookie lines while the other
  // headers keep their order.
  fHeaders.Clear();
  for (const auto& entry : kept) fHeaders.SetHeaderValue(entry.first, entry.second, false);
  return fHeaders.SetHeaderValue(HEADER_SET_COOKIE, line, false);
}

// Same name test as AddCookie: a Set-Cookie header whose value begins with "name=".
bool IHTTPResponse::IsCookieSet(const VString& name) const {
  VString prefix = name + VString("=");
  return std::any_of(fHeaders.GetHeadersList().begin(), fHeaders.GetHeadersList().end(), [&](const auto& entry) {
    return EqualASCIINoCase(entry.first.View(), u"Set-Cookie") && entry.second.BeginsWith(prefix);
  });
}

// Only Basic and Digest are accepted; the third and fourth arguments are not used. Status 401 is
// set but the answer is not marked sent, so it still goes through the rest of request handling.
VError IHTTPResponse::SetAuthenticationChallenge(HTTPAuthenticationMethod kind, const VString& realm,
                                                 const VString&, sLONG, bool stale) {
  // A realm is sent as a quoted string: quotes and backslashes would end it early.
  if (realm.View().find_first_of(u"\"\\\r\n") != std::u16string_view::npos) return VE_INVALID_PARAMETER;
  if (kind == AUTH_BASIC) {
    fHeaders.SetHeaderValue(HEADER_WWW_AUTHENTICATE, VString("Basic realm=\"") + realm + VString("\""), true);
  } else if (kind == AUTH_DIGEST) {
    // The nonce is the project's, so that the credentials answering it can be checked; both
    // challenges carry the same one.
    VString nonce = fProject ? fProject->GetDigestNonces().Issue() : HexOfRandomBytes(16);
    VString rest = VString(", qop=\"auth\", nonce=\"") + nonce + VString("\", opaque=\"") + HexOfRandomBytes(16) +
                   VString(stale ? "\", stale=true" : "\"");
    // The SHA-256 header replaces any earlier challenge and the MD5 one is added after it, so
    // clients that take the first pick SHA-256; both share nonce and opaque.
    fHeaders.SetHeaderValue(HEADER_WWW_AUTHENTICATE, VString("Digest realm=\"") + realm + VString("\", algorithm=SHA-256") + rest, true);
    fHeaders.SetHeaderValue(HEADER_WWW_AUTHENTICATE, VString("Digest realm=\"") + realm + VString("\", algorithm=MD5") + rest, false);
  } else {
    return VE_INVALID_PARAMETER;
  }
  fStatus = 401;
  return 0;
}

// Raw data is the whole body as the method gives it, sent when the method returns; the connection
// closes after it, so a client reading to the end of the connection reads exactly these bytes.
VError IHTTPResponse::SendRawData(const void* data, VSize size, bool) {
  if (fSent) return VE_HTTP_RESPONSE_ALREADY_SENT;
  if (!fRaw) fBody.clear();
  fRaw = true;
  fForceClose = true;
  if (size > 0) fBody.append(static_cast<const char*>(data), size);
  return 0;
}
// Without a virtual host the file is answered as a 404 error.
VError IHTTPResponse::SendResponseFile(const VString& path) {
  IVirtualHost* host = GetVirtualHost();
  return host ? host->LoadFileIntoResponse(path, this) : MakeHTTPStatusError(404);
}
// The status and the Location header are set: the answer goes as it stands when the handler returns.
VError IHTTPResponse::FinishRedirect() { return fSent ? VE_HTTP_RESPONSE_ALREADY_SENT : 0; }

// ---------------------------------------------------------------------------------------------------
// IHTTPServerProject

struct IHTTPServerProject::Runtime {
  // Everything a running server needs: hits is atomic because every server thread counts into it.
  VHTTPServer server;
  std::atomic<sLONG8> hits{0};
  VTime startingTime;
  VHTTPServerLog log;
  mutable std::mutex tlsMutex;
  // Holds the transport's message when TLS failed to load at the last start.
  std::string tlsFailure;  // guarded by tlsMutex
};

// The default handler serves files through the project's own virtual host.
IHTTPServerProject::IHTTPServerProject()
    : fSettings(VRefPtr<IHTTPServerProjectSettings>::Adopt(new IHTTPServerProjectSettings())),
      fRuntime(std::make_unique<Runtime>()),
      fDigestNonces(std::make_unique<VDigestNonces>()),
      fVirtualHost(VRefPtr<IVirtualHost>::Adopt(new VVirtualHost(this))),
      fDefaultHandler(VRefPtr<IHTTPRequestHandler>::Adopt(new VStaticFilesHandler(fVirtualHost.Get()))) {}

IHTTPRequestHandler* IHTTPServerProject::GetDefaultRequestHandler() const { return fDefaultHandler.Get(); }
IVirtualHost* IHTTPServerProject::GetVirtualHost() const { return fVirtualHost.Get(); }

// One cache for the whole process, created on first use and never deleted.
IHTTPCacheManager* IHTTPServerProject::GetSharedCacheManager() {
  static IHTTPCacheManager* cache = new IHTTPCacheManager();  // lives until the program ends
  return cache;
}

std::string IHTTPServerProject::GetTLSFailureReason() const {
  std::lock_guard lock(fRuntime->tlsMutex);
  return fRuntime->tlsFailure;
}

// Stops the server first, so the serve callback, which captures this project, does not run during
// destruction.
IHTTPServerProject::~IHTTPServerProject() { fRuntime->server.Stop(); }

// With false nothing changes; with true a fresh settings object replaces the old one.
void IHTTPServerProject::ResetSettings(bool toDefaults) {
  if (toDefaults) fSettings = VRefPtr<IHTTPServerProjectSettings>::Adopt(new IHTTPServerProjectSettings());
}

// Stops the server before clearing, so no request sees a half-reset project; settings and the
// digest nonces are kept.
void IHTTPServerProject::Reset() {
  StopListening();
  std::lock_guard lock(fMutex);
  fHandlers.clear();
  fAuthenticationManager = nullptr;
  fErrorHandler = nullptr;
}

// Null is ignored; the same handler may be added twice, and both entries are kept.
void IHTTPServerProject::AddRequestHandler(IHTTPRequestHandler* handler) {
  if (!handler) return;
  std::lock_guard lock(fMutex);
  fHandlers.emplace_back(handler);
}

void IHTTPServerProject::RemoveRequestHandler(IHTTPRequestHandler* handler) {
  std::lock_guard lock(fMutex);
  std::erase_if(fHandlers, [handler](const auto& held) { return held.Get() == handler; });
}

void IHTTPServerProject::SetAuthenticationManager(IAuthenticationManager* manager) {
  std::lock_guard lock(fMutex);
  fAuthenticationManager = VRefPtr<IAuthenticationManager>(manager);
}

void IHTTPServerProject::SetErrorProcessingHandler(IErrorProcessingHandler* handler) {
  std::lock_guard lock(fMutex);
  fErrorHandler = VRefPtr<IErrorProcessingHandler>(handler);
}

void IHTTPServerProject::SetHTTPSocketDescriptor(int descriptor) {
  std::lock_guard lock(fMutex);
  fHTTPDescriptor = descriptor;
}

void IHTTPServerProject::SetHTTPSSocketDescriptor(int descriptor) {
  std::lock_guard lock(fMutex);
  fHTTPSDescriptor = descriptor;
}

// Already listening returns success without applying new settings; stop first to change them.
VError IHTTPServerProject::StartListening(std::string* outMessage) {
  if (IsListening()) return 0;
  const IHTTPServerProjectSettings& s = *fSettings;
  VHTTPServerSettings settings;
  settings.listeningAddress = s.GetListeningAddress().ToUTF8();
  settings.httpPort = s.GetListeningPort();
  settings.tlsEnabled = s.GetAllowSSL();
  settings.httpsPort = s.GetListeningSSLPort();
  settings.certificatesFolder = s.GetSSLCertificatesFolderPath().ToUTF8();
  static constexpr VTLSVersion kVersions[] = {VTLSVersion::TLS1_0, VTLSVersion::TLS1_1, VTLSVersion::TLS1_2,
                                              VTLSVersion::TLS1_3};
  // The setting is clamped to the range TLS_1_0..TLS_1_3 before it indexes the table, so an
  // out-of-range value takes the nearer end.
  settings.minTLSVersion = kVersions[std::clamp<sLONG>(s.GetSSLMinVersion(), TLS_1_0, TLS_1_3)];
  settings.keepAlive = s.GetAcceptKeepAliveConnections();
  // Each limit has a floor so a zero or negative setting cannot disable it: at least 1 second, 1
  // request, 256 header bytes, 1 header, 1 ms and 1 connection, and between 1 and 64 threads.
  settings.keepAliveTimeoutSeconds = std::max<sLONG>(s.GetKeepAliveTimeOut(), 1);
  settings.keepAliveMaxRequests = std::max<sLONG>(s.GetKeepAliveMaxRequests(), 1);
  settings.maxHeaderBytes = size_t(std::max<sLONG>(s.GetMaxRequestHeaderSize(), 256));
  settings.maxHeaderCount = std::max<sLONG>(s.GetMaxRequestHeaderCount(), 1);
  settings.maxBodyBytes = uint64_t(std::max<sLONG8>(s.GetMaxIncomingDataSize(), 0));
  settings.headerTimeoutMs = std::max<sLONG>(s.GetHeaderReadTimeOut(), 1);
  settings.bodyTimeoutMs = std::max<sLONG>(s.GetBodyReadTimeOut(), 1);
  settings.maxConnections = std::max<sLONG>(s.GetMaxConnections(), 1);
  settings.threadCount = std::clamp<sLONG>(s.GetThreadCount(), 1, 64);
  settings.enableTRACE = s.GetEnableTRACE();
  {
    std::lock_guard lock(fMutex);
    // A descriptor is taken over once: the next start opens the ports itself unless given another.
    settings.httpSocketDescriptor = std::exchange(fHTTPDescriptor, -1);
    settings.httpsSocketDescriptor = std::exchange(fHTTPSDescriptor, -1);
  }
  // The hit count and starting time restart with each start.
  fRuntime->hits = 0;
  fRuntime->startingTime = VTime::Now();

  VHTTPLogSettings log;
  log.folder = s.GetLogFolderPath().ToUTF8();
  log.fileName = s.GetLogFileName().IsEmpty() ? std::string("logweb.txt") : s.GetLogFileName().ToUTF8();
  log.format = s.GetLogFormat();
  log.tokens = s.GetLogTokens();
  log.backupMode = s.GetLogBackupMode();
  // The setting is in kilobytes: 0 or less becomes 1, i.e. 1024 bytes.
  log.maxSizeBytes = sLONG8(std::max<sLONG>(s.GetLogBackupMaxSize(), 1)) * 1024;
  log.frequency = s.GetLogBackupFrequency();
  log.startingTime = s.GetLogBackupStartingTime();
  log.daysHours = s.GetLogBackupDaysHoursMap();
  log.maxFilesToKeep = s.GetLogMaxNumberToKeep();
  log.sessionCookieName = s.GetSessionCookieName().ToUTF8();
  fRuntime->log.Configure(log);

  // A web folder that does not exist yet is made, with its parents.
  std::string webFolder = s.GetWebFolderPath().ToUTF8();
  if (!webFolder.empty()) {
    std::error_code ignored;
    // A folder that cannot be made is ignored here; the server starts anyway.
    std::filesystem::create_directories(webFolder, ignored);
  }

  // Runs on the server's threads for every request: HandleRequest hands back one reference, which
  // held adopts and releases at the end.
  auto serve = [this](const VHTTPServerRequest& raw, VHTTPServerResponse& answer) {
        auto started = std::chrono::steady_clock::now();
        sLONG8 arrived = VTime::Now().GetUnixMilliseconds() / 1000;
        IHTTPResponse* response = nullptr;
        HandleRequest(raw, response);
        auto held = VRefPtr<IHTTPResponse>::Adopt(response);
        answer.status = response->GetResponseStatusCode();
        answer.version = response->GetResponseHTTPVersion() == VERSION_1_0 ? 10 : 11;
        answer.forceClose = response->GetForceCloseConnection();
        for (const auto& [name, value] : response->GetResponseHeader().GetHeadersList())
          answer.headers.emplace_back(name.ToUTF8(), value.ToUTF8());
        // The body is moved into the answer, so the response object is left without it; the log
        // record takes the size from the answer instead.
        answer.body = std::move(response->GetResponseBody());
        response->SetResponseSent();
        VHTTPLogRecord record;
        record.request = response->GetRequest();
        record.status = answer.status;
        // A HEAD answer is logged as sending no body bytes.
        record.bytesSent = raw.method == "HEAD" ? 0 : sLONG8(answer.body.size());
        record.timeTakenMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        record.unixSeconds = arrived;
        record.connectionID = raw.connectionID;
        fRuntime->log.Write(record);
      };
  {
    std::lock_guard lock(fRuntime->tlsMutex);
    // Cleared before every start, so a reason left from an earlier start does not outlive it.
    fRuntime->tlsFailure.clear();
  }
  std::string message;
  VError error = fRuntime->server.Start(settings, serve, &message);
  // Only this error, and only with TLS asked for, leads to a second start without TLS; any other
  // failure is returned.
  if (error == MakeVError(kCOMPONENT_HTTP, 1003) && settings.tlsEnabled) {  // the transport's "bad TLS"
    // A certificate or key that does not load turns TLS off, not the server: it still answers on
    // HTTP, and the reason is kept and logged.
    {
      std::lock_guard lock(fRuntime->tlsMutex);
      fRuntime->tlsFailure = message;
    }
    if (VProcess* process = VProcess::Get())
      process->GetLogger()->Log(kMessageWarning, VString("The web server runs without TLS: " + message));
    settings.tlsEnabled = false;
    message.clear();
    error = fRuntime->server.Start(settings, serve, &message);
  }
  // The message is handed back even when starting failed, to explain why.
  if (outMessage) *outMessage = message;
  // Any failure becomes VE_HTTP_CANNOT_LISTEN, and fDidStart fires only after a successful start.
  if (error != 0) return VE_HTTP_CANNOT_LISTEN;
  fDidStart.Trigger(this);
  return 0;
}

// Not listening is a no-op that fires no event; otherwise the log is closed after the server
// stops, so no request can still write to it.
VError IHTTPServerProject::StopListening() {
  if (!IsListening()) return 0;
  fRuntime->server.Stop();
  fRuntime->log.Close();
  fDidStop.Trigger(this);
  return 0;
}

bool IHTTPServerProject::IsListening() const { return fRuntime->server.IsListening(); }
uWORD IHTTPServerProject::GetListeningPort() const { return fRuntime->server.GetHTTPPort(); }
uWORD IHTTPServerProject::GetListeningSSLPort() const { return fRuntime->server.GetHTTPSPort(); }
sLONG8 IHTTPServerProject::GetHitsCount() const { return fRuntime->hits.load(); }
VTime IHTTPServerProject::GetStartingTime() const { return fRuntime->startingTime; }

// The order is: parse, count the hit, snapshot the configuration, authentication, form check, the
// first matching handler, the error handler, then a default answer. outResponse receives one
// retained reference that the caller must release.
void IHTTPServerProject::HandleRequest(const VHTTPServerRequest& raw, IHTTPResponse*& outResponse) {
  auto request = VRefPtr<IHTTPRequest>::Adopt(new IHTTPRequest(raw));
  request->SetMaxFormParts(size_t(std::max<sLONG>(fSettings->GetMaxFormParts(), 0)));
  auto response = VRefPtr<IHTTPResponse>::Adopt(new IHTTPResponse(request.Get(), this));
  ++fRuntime->hits;
  std::vector<VRefPtr<IHTTPRequestHandler>> handlers;
  VRefPtr<IAuthenticationManager> manager;
  VRefPtr<IErrorProcessingHandler> errorHandler;
  {
    // Copies taken under the lock, so handlers added or removed while a request runs do not affect
    // it.
    std::lock_guard lock(fMutex);
    handlers = fHandlers;
    manager = fAuthenticationManager;
    errorHandler = fErrorHandler;
  }
  VString signature;
  {
    std::lock_guard lock(gSignatureMutex);
    signature = gServerSignature;
  }

  // Every path ends here: challenge if still missing, compression, Server and Date headers unless
  // already set, then the response is handed out.
  auto finish = [&] {
    // A refusal without a challenge gets the manager's.
    if (manager && response->GetResponseStatusCode() == 401 && !response->IsResponseHeaderSet(HEADER_WWW_AUTHENTICATE)) {
      // A failing challenge is ignored; the 401 is sent without it rather than failing the
      // request.
      try {
        manager->SetAuthorizationHeader(response.Get());
      } catch (...) {
      }
    }
    CompressAnswer(*fSettings, *response);
    if (!signature.IsEmpty() && !response->IsResponseHeaderSet(HEADER_SERVER))
      response->AddResponseHeader(HEADER_SERVER, signature);
    if (!response->IsResponseHeaderSet(HEADER_DATE))
      response->AddResponseHeader(HEADER_DATE, CHTTPServerComponent::GetCurrentDateText());
    outResponse = response.Get();
    outResponse->Retain();
  };

  if (manager) {
    VError refused = 0;
    try {
      refused = manager->CheckAuthentication(response.Get());
    } catch (...) {
      refused = MakeHTTPStatusError(500);
    }
    if (refused != 0) {
      // A refusal that left the status below 400 becomes a 401, which finish gives the manager's
      // challenge; a status the manager set itself, such as 403, is kept.
      if (response->GetResponseStatusCode() < 400) response->ReplyWithStatusCode(401);
      return finish();
    }
  }

  // A form body that does not parse (a multipart body without its end, too many parts) reaches no
  // handler: nothing of it is delivered.
  VString contentType;
  // A Content-Type is read only for the two form types; any other body goes straight to the
  // handlers.
  if (request->GetContentTypeHeader(contentType)) {
    VString type;
    std::vector<std::pair<VString, VString>> parameters;
    VHTTPHeader::SplitParameters(contentType, type, parameters);
    if ((EqualASCIINoCase(type.View(), u"multipart/form-data") ||
         EqualASCIINoCase(type.View(), u"application/x-www-form-urlencoded")) &&
        request->GetHTMLForm() == nullptr) {
      response->ReplyWithStatusCode(400);
      // The connection is closed after the 400, not reused for a further request.
      response->SetForceCloseConnection(true);
      return finish();
    }
  }

  // With no matching handler the request ends as a 404 error.
  VError error = MakeHTTPStatusError(404);
  const VString& path = request->GetURLPath();
  // The files of the web folder answer what no handler takes.
  if (!fSettings->GetWebFolderPath().IsEmpty() && fDefaultHandler->GetEnable()) handlers.push_back(fDefaultHandler);
  // The first enabled handler with any matching pattern takes the request; later handlers never
  // run, even when it fails.
  for (const auto& handler : handlers) {
    if (!handler->GetEnable()) continue;
    bool matches = false;
    for (const VString& pattern : handler->GetPatterns()) {
      VRegexMatcher* matcher = CompiledPattern(pattern);
      if (matcher && matcher->Find(path, 1, true)) {
        matches = true;
        break;
      }
    }
    if (!matches) continue;
    try {
      // An exception from a handler counts as a 500 error.
      error = handler->HandleRequest(response.Get());
    } catch (...) {
      error = MakeHTTPStatusError(500);
    }
    break;
  }
  // Success, or an answer the handler already sent, is used as it stands.
  if (error == 0 || response->IsResponseSent()) return finish();

  // The error handler may answer instead; if it also fails, the default answer below is built.
  if (errorHandler) {
    VError handled;
    try {
      handled = errorHandler->ProcessError(response.Get(), error);
    } catch (...) {
      handled = MakeHTTPStatusError(500);
    }
    if (handled == 0 || response->IsResponseSent()) return finish();
  }
  // The default answer: the status the error asks for, else 500; nothing of the failed answer is kept.
  uLONG status = uLONG(error & 0xFFFFFFFF);
  bool isStatus = (error >> 32) == kCOMPONENT_HTTP && status >= 400 && status <= 599;
  // Only WWW-Authenticate and Allow survive; every other header, and the body, of the failed
  // answer are dropped.
  VHTTPHeader keep;
  // What the status itself needs: the challenges of a 401, the methods of a 405.
  for (const auto& [name, value] : response->GetResponseHeader().GetHeadersList())
    if (EqualASCIINoCase(name.View(), u"WWW-Authenticate") || EqualASCIINoCase(name.View(), u"Allow"))
      keep.SetHeaderValue(name, value, false);
  response->GetResponseHeader() = keep;
  response->ReplyWithStatusCode(isStatus ? sLONG(status) : 500);
  finish();
}

// ---------------------------------------------------------------------------------------------------
// CHTTPServerComponent

void CHTTPServerComponent::AddHTTPServerProject(IHTTPServerProject* project) {
  // Null and a project already held are ignored.
  if (!project) return;
  std::lock_guard lock(fMutex);
  for (const auto& held : fProjects)
    if (held.Get() == project) return;
  fProjects.emplace_back(project);
}

void CHTTPServerComponent::RemoveHTTPServerProject(IHTTPServerProject* project) {
  std::lock_guard lock(fMutex);
  std::erase_if(fProjects, [project](const auto& held) { return held.Get() == project; });
}

// Returns a copy, so the caller may iterate while projects are added or removed.
std::vector<VRefPtr<IHTTPServerProject>> CHTTPServerComponent::GetHTTPServerProjects() const {
  std::lock_guard lock(fMutex);
  return fProjects;
}

// The signature is "product/version", or just the product without a version; one that could not be
// sent as a header value is silently refused, keeping the old one.
void CHTTPServerComponent::SetServerSignature(const VString& product, const VString& version) {
  VString signature = product;
  if (!version.IsEmpty()) signature.AppendUTF8("/").AppendString(version);
  if (!IsSafeHTTPHeaderValue(signature.View())) return;
  std::lock_guard lock(gSignatureMutex);
  gServerSignature = signature;
}

VString CHTTPServerComponent::GetServerSignature() const {
  std::lock_guard lock(gSignatureMutex);
  return gServerSignature;
}

VString CHTTPServerComponent::GetCurrentDateText() {
  VString text;
  VTime::Now().GetRfc822String(text);
  return text;
}

VString CHTTPServerComponent::GetMIMETypeFromExtension(const VString& extension, bool* outParsable) {
  static constexpr std::pair<std::u16string_view, const char*> kTypes[] = {
      {u"html", "text/html"}, {u"htm", "text/html"}, {u"shtml", "text/html"}, {u"shtm", "text/html"},
      {u"xhtml", "application/xhtml+xml"}, {u"css", "text/css"}, {u"js", "application/javascript"},
      {u"mjs", "application/javascript"}, {u"json", "application/json"}, {u"xml", "application/xml"},
      {u"xsl", "application/xml"}, {u"xslt", "application/xml"}, {u"txt", "text/plain"}, {u"csv", "text/csv"},
      {u"md", "text/markdown"}, {u"png", "image/png"}, {u"gif", "image/gif"}, {u"jpg", "image/jpeg"},
      {u"jpeg", "image/jpeg"}, {u"webp", "image/webp"}, {u"bmp", "image/bmp"}, {u"tif", "image/tiff"},
      {u"tiff", "image/tiff"}, {u"svg", "image/svg+xml"}, {u"ico", "image/x-icon"}, {u"pdf", "application/pdf"},
      {u"zip", "application/zip"}, {u"gz", "application/gzip"}, {u"wasm", "application/wasm"},
      {u"woff", "font/woff"}, {u"woff2", "font/woff2"}, {u"ttf", "font/ttf"}, {u"otf", "font/otf"},
      {u"mp3", "audio/mpeg"}, {u"wav", "audio/wav"}, {u"ogg", "audio/ogg"}, {u"mp4", "video/mp4"},
      {u"webm", "video/webm"}, {u"mov", "video/quicktime"}};
  // A leading dot is dropped, so ".PNG" and "png" find the same entry; matching ignores ASCII
  // case.
  std::u16string_view text = extension.View();
  if (!text.empty() && text.front() == u'.') text.remove_prefix(1);
  if (outParsable) *outParsable = false;
  for (const auto& [known, type] : kTypes) {
    if (!EqualASCIINoCase(text, known)) continue;
    // The pages the tag processor reads: the semi-dynamic ones and ordinary HTML and XHTML.
    if (outParsable) *outParsable = IsMIMETypeParsable(VString(type)) || EqualASCIINoCase(text, u"xhtml");
    return VString(type);
  }
  // An unknown extension gives application/octet-stream and leaves outParsable false.
  return VString("application/octet-stream");
}

bool CHTTPServerComponent::IsMIMETypeCompressible(const VString& mimeType) {
  return GetMediaTypeKindOf(mimeType) == 2;
}

bool CHTTPServerComponent::IsMIMETypeParsable(const VString& mimeType) {
  std::u16string_view type = mimeType.View();
  // A prefix test on the first 9 characters, so "text/html; charset=utf-8" counts while "text/htm"
  // does not.
  return EqualASCIINoCase(type.substr(0, std::min<size_t>(type.size(), 9)), u"text/html");
}

VError CHTTPServerComponent::AbortTask(sLONG8) { return VE_HTTP_NOT_IMPLEMENTED; }

VError CHTTPServerComponent::GetComponentSetting(const VString&, VString& outValue) const {
  outValue.Clear();
  return VE_HTTP_NOT_IMPLEMENTED;
}

VError CHTTPServerComponent::SetComponentSetting(const VString&, const VString&) { return VE_HTTP_NOT_IMPLEMENTED; }

void CHTTPServerComponent::RegisterComponent() {
  // Registers a factory: the component object is created when the manager calls it, not at
  // registration.
  VComponentManager::RegisterComponent(kCOMPONENT_HTTP, [] { return new CHTTPServerComponent(); });
}
