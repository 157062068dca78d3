// The HTTP client: requests through libcurl's multi interface, so that the calling task can be given
// back to others between waits; redirects and server authentication are handled here, so that
// credentials never follow a redirect to another host or from HTTPS to HTTP.
#include "platform/nuvo/vhttp_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/basalt/vpassword_hash.h"

namespace kelp {

namespace {

// ASCII only and independent of the locale: bytes above 0x7F pass through unchanged.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

bool EqualNoCase(std::string_view a, std::string_view b) { return Lower(std::string(a)) == Lower(std::string(b)); }

// Lowercase hex of the digest, two characters per byte: 32 for MD5, 64 for SHA-256. Empty when
// OpenSSL fails, which CalcDigestPasswordChallenge treats as a failure.
std::string HashHex(const EVP_MD* algorithm, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &size, algorithm, nullptr)) return std::string();
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

// bytes random bytes written as twice as many hex characters, so 16 gives a 32-character client
// nonce; empty when the random generator fails.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(bytes)) != 1) return std::string();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  return hex;
}

// A quoted-string of the authentication headers.
std::string Quoted(const std::string& text) {
  // Backslash-escapes quotes and backslashes: the text a"b comes out as "a\"b" with its enclosing
  // quotes.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Only spaces and tabs are trimmed, the blanks allowed around header values.
std::string_view TrimASCII(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// curl_global_init must run once before any handle is made; the once_flag covers several clients
// created at the same time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The parts of a URL the credentials are bound to; false for an unparsable URL.
struct URLParts {
  // target is the path and query, used as the uri of a Digest answer.
  std::string scheme, host, port, target;
};
bool SplitURL(const std::string& url, URLParts& out) {
  CURLU* handle = curl_url();
  if (!handle) return false;
  bool good = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  auto part = [&](CURLUPart which, std::string& value, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(handle, which, &text, flags) == CURLUE_OK && text) value = text;
    curl_free(text);
  };
  if (good) {
    part(CURLUPART_SCHEME, out.scheme, 0);
    part(CURLUPART_HOST, out.host, 0);
    part(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
    std::string path, query;
    part(CURLUPART_PATH, path, 0);
    part(CURLUPART_QUERY, query, 0);
    out.target = (path.empty() ? "/" : path) + (query.empty() ? "" : "?" + query);
    out.scheme = Lower(out.scheme);
    out.host = Lower(out.host);
  }
  curl_url_cleanup(handle);
  return good && !out.host.empty();
}

// Null for any value outside these seven, which Send reports as no request method.
const char* MethodName(sLONG method) {
  switch (method) {
    case HTTP_GET: return "GET";
    case HTTP_HEAD: return "HEAD";
    case HTTP_POST: return "POST";
    case HTTP_PUT: return "PUT";
    case HTTP_DELETE: return "DELETE";
    case HTTP_TRACE: return "TRACE";
    case HTTP_OPTIONS: return "OPTIONS";
    default: return nullptr;
  }
}

}  // namespace

// Computes the Digest response: the first hash is H(user:realm:password), hashed again with nonce
// and client nonce for a "-sess" algorithm; the second is H(method:uri); the response is
// H(first:nonce:second) without qop, else H(first:nonce:nc:cnonce:auth:second). False for an
// unknown algorithm, a qop other than auth, or a failed hash.
bool CalcDigestPasswordChallenge(const VString& user, const VString& password, const VString& realm,
                                 const VString& nonce, const VString& uri, const VString& method,
                                 const VString& qop, const VString& nonceCount, const VString& clientNonce,
                                 const VString& algorithm, VString& out) {
  out.Clear();
  std::string name = Lower(algorithm.ToUTF8());
  // "MD5-sess" becomes "md5" with session set; requiring more than five characters keeps a bare
  // "-sess" from shrinking to the empty name, which would read as MD5.
  bool session = name.size() > 5 && name.ends_with("-sess");
  if (session) name.resize(name.size() - 5);
  // An empty algorithm means MD5, as without the parameter; any name but MD5 and SHA-256 leaves
  // hash null.
  const EVP_MD* hash = name.empty() || name == "md5" ? EVP_md5() : name == "sha-256" ? EVP_sha256() : nullptr;
  std::string protection = Lower(qop.ToUTF8());
  if (!hash || (!protection.empty() && protection != "auth")) return false;
  std::string first = HashHex(hash, user.ToUTF8() + ":" + realm.ToUTF8() + ":" + password.ToUTF8());
  if (session) first = HashHex(hash, first + ":" + nonce.ToUTF8() + ":" + clientNonce.ToUTF8());
  std::string second = HashHex(hash, method.ToUTF8() + ":" + uri.ToUTF8());
  std::string response =
      protection.empty()
          ? HashHex(hash, first + ":" + nonce.ToUTF8() + ":" + second)
          : HashHex(hash, first + ":" + nonce.ToUTF8() + ":" + nonceCount.ToUTF8() + ":" + clientNonce.ToUTF8() +
                              ":auth:" + second);
  if (first.empty() || response.empty()) return false;
  out = VString(response);
  return true;
}

// The first parameter of that name wins. Names are stored lowercased by ParseHTTPChallenges, so
// callers pass lowercase names; an absent parameter and an empty value both give an empty string.
std::string HTTPChallenge::Param(const std::string& name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return std::string();
}

// Worked example: 'Digest realm="a", qop="auth", Basic realm="b"' gives two challenges. After qop
// the comma continues the parameters, "Basic" is read as a name, is not followed by "=", so the
// position rewinds and the outer loop starts a second challenge with it.
std::vector<HTTPChallenge> ParseHTTPChallenges(std::string_view text) {
  // challenge = scheme [ 1*SP ( token68 / #auth-param ) ], challenges separated by commas. A comma
  // followed by "token =" continues the parameters; followed by "token" alone, starts a challenge.
  std::vector<HTTPChallenge> list;
  size_t i = 0, n = text.size();
  auto isToken = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  auto skipBlanks = [&] {
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  auto token = [&] {
    size_t start = i;
    while (i < n && isToken(text[i])) ++i;
    return std::string(text.substr(start, i - start));
  };
  while (i < n) {
    skipBlanks();
    // Empty list elements, as in ", ,", are skipped.
    if (i < n && text[i] == ',') {
      ++i;
      continue;
    }
    std::string scheme = token();
    // A character that cannot start a token ends the parse; the challenges read so far are
    // returned.
    if (scheme.empty()) break;
    HTTPChallenge challenge;
    challenge.scheme = Lower(scheme);
    for (;;) {
      skipBlanks();
      size_t mark = i;
      std::string name = token();
      skipBlanks();
      if (name.empty() || i >= n || text[i] != '=') {
        // Rewinding to mark lets the outer loop read that token again as the scheme of the next
        // challenge.
        i = mark;  // a new challenge (or the end)
        break;
      }
      ++i;
      // A second "=" right after the first marks token68 such as "abc=="; its text is not kept as
      // a parameter and the challenge ends there.
      if (i < n && text[i] == '=') {  // token68 ("abc==")
        while (i < n && text[i] == '=') ++i;
        break;
      }
      skipBlanks();
      std::string value;
      if (i < n && text[i] == '"') {
        ++i;
        bool closed = false;
        while (i < n) {
          char c = text[i++];
          // A backslash takes the next character literally, so \" inside the quotes adds a quote
          // to the value.
          if (c == '\\' && i < n) {
            value.push_back(text[i++]);
          } else if (c == '"') {
            closed = true;
            break;
          } else {
            value.push_back(c);
          }
        }
        // An unclosed quoted string ends the parse and drops the challenge being read.
        if (!closed) return list;
      } else {
        value = token();
      }
      challenge.params.emplace_back(Lower(name), value);
      skipBlanks();
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      // Anything else after a parameter stops the parse: the current challenge is kept and the
      // rest of the header ignored.
      if (i < n) {  // garbage after a parameter
        list.push_back(std::move(challenge));
        return list;
      }
      break;
    }
    list.push_back(std::move(challenge));
  }
  return list;
}

// ---------------------------------------------------------------------------------------------------

struct VHTTPClient::Curl {
  // One multi and one easy handle, reused across exchanges so that curl can keep its connections;
  // either may be null when curl fails, which _Exchange checks.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Curl() {
    GlobalInit();
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Curl() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

VHTTPClient::VHTTPClient() = default;
VHTTPClient::~VHTTPClient() = default;

// The unnamed bool parameters are ignored. Clear first drops the previous request, credentials
// included; fURL is stored either way, but the result is true only for a parsable http or https
// URL.
bool VHTTPClient::Init(const VString& url, const VString& contentType, bool, bool keepAlive, bool,
                       bool withCredentials) {
  Clear();
  fURL = url.ToUTF8();
  fKeepAlive = keepAlive;
  fWithCredentials = withCredentials;
  if (!contentType.IsEmpty()) fRequestHeader.SetContentType(contentType);
  URLParts parts;
  return SplitURL(fURL, parts) && (parts.scheme == "http" || parts.scheme == "https");
}

void VHTTPClient::SetAuthenticationValues(const VString& user, const VString& password, sLONG method, bool forProxy) {
  (forProxy ? fProxyAuth : fServerAuth).Set(user, password, method);
}

bool VHTTPClient::AddHeader(const VString& name, const VString& value) {
  return fRequestHeader.SetHeaderValue(name, value, false);
}

// The bytes are copied, so the caller's buffer may go away after the call.
void VHTTPClient::SetRequestBody(const void* bytes, size_t length) {
  fRequestBody.assign(static_cast<const char*>(bytes), length);
}

// A name that IsHTTPToken rejects leaves the previous custom method in place.
bool VHTTPClient::SetCustomMethod(const VString& name) {
  if (name.IsEmpty() || !IsHTTPToken(name.View())) return false;
  fCustomMethod = name.ToUTF8();
  return true;
}

void VHTTPClient::SetClientCertificate(const std::string& keyPEM, const std::string& certificatePEM) {
  fClientKeyPEM = keyPEM;
  fClientCertificatePEM = certificatePEM;
}

// Dropping the handles closes their connections; the next exchange creates new ones.
void VHTTPClient::CloseConnection() { fCurl.reset(); }

// Only the request and the answer are reset: the settings that this does not name, such as
// timeouts, proxy, redirect policy, client certificate and callbacks, survive it.
void VHTTPClient::Clear() {
  fURL.clear();
  fCustomMethod.clear();
  fRequestBody.clear();
  fRequestHeader.Clear();
  fKeepAlive = false;
  fWithCredentials = false;
  fServerAuth.Clear();
  fProxyAuth.Clear();
  _ResetAnswer();
}

// Answer state only, cleared at the start of each Send so that nothing of an earlier answer is
// read as this one.
void VHTTPClient::_ResetAnswer() {
  fResponseHeader.Clear();
  fStatusCode = 0;
  fStatusLine.Clear();
  fErrorText.Clear();
  fEffectiveURL.Clear();
  fResponseBody.clear();
}

// Loops over exchanges: a turn may add Basic credentials up front, answer a 407 through the
// callback, answer a 401 with Digest or Basic, or follow a redirect, and each of these restarts
// the loop. Returns 0, the status for 4xx and 5xx answers, or a kHTTPClient code when no usable
// answer came.
sLONG VHTTPClient::Send(sLONG method) {
  _ResetAnswer();
  std::string methodName = method == HTTP_CUSTOM ? fCustomMethod : (MethodName(method) ? MethodName(method) : "");
  URLParts origin;
  if (methodName.empty()) {
    fErrorText = VString("no request method");
    return kHTTPClientNoExchange;
  }
  if (!SplitURL(fURL, origin) || (origin.scheme != "http" && origin.scheme != "https")) {
    fErrorText = VString("not an http: or https: URL: " + fURL);
    return kHTTPClientNoExchange;
  }
  std::string url = fURL;
  bool credentialsAllowed = fWithCredentials;  // false once a redirect left the origin
  // Each flag lets one step happen only once per Send, so a server answering 401 or 407 to
  // everything cannot make the loop run forever.
  bool askedCallback = false, triedCredentials = false, askedProxyCallback = false;
  std::string authorization;
  // A local copy, since a redirect to GET clears the body while the caller's fRequestBody must
  // stay for the next Send.
  std::string body = fRequestBody;
  sLONG redirects = 0;
  for (;;) {
    // Basic credentials are sent with the first request, before any 401; other methods wait for a
    // challenge.
    if (credentialsAllowed && authorization.empty() && fServerAuth.HasCredentials() &&
        fServerAuth.GetMethod() == AUTH_METHOD_BASIC) {
      std::string pair = fServerAuth.GetUser().ToUTF8() + ":" + fServerAuth.GetPassword().ToUTF8();
      authorization = "Basic " + EncodeBase64(pair.data(), pair.size()).ToUTF8();
      triedCredentials = true;
    }
    // The swap puts the current body where _Exchange reads it and restores the caller's body
    // afterwards, without copying.
    std::swap(body, fRequestBody);
    sLONG error = _Exchange(url, methodName, credentialsAllowed ? authorization : std::string());
    std::swap(body, fRequestBody);
    if (error) return error;
    // A proxy asking for credentials: the callback is asked once, and the exchange repeated only
    // when it gave different ones, which _Exchange then hands to curl for the proxy.
    if (fStatusCode == 407 && fAuthCallback && !askedProxyCallback) {
      askedProxyCallback = true;
      VAuthInfos record = fProxyAuth;
      VString challenge;
      fResponseHeader.GetHeaderValue(VString("Proxy-Authenticate"), challenge);
      auto list = ParseHTTPChallenges(challenge.ToUTF8());
      if (!list.empty()) record.SetRealm(VString(list.front().Param("realm")));
      fAuthCallback(record, true);
      if (record.HasCredentials() && (record.GetUser() != fProxyAuth.GetUser() || record.GetPassword() != fProxyAuth.GetPassword())) {
        fProxyAuth = record;
        continue;
      }
    }
    // Only while credentials are allowed: after a redirect to another origin, a 401 simply ends
    // Send with that status.
    if (fStatusCode == 401 && credentialsAllowed) {
      std::vector<HTTPChallenge> challenges;
      // Every WWW-Authenticate header is gathered, since a server may send one per scheme.
      for (const auto& [name, value] : fResponseHeader.GetHeadersList())
        if (EqualASCIINoCase(name.View(), u"WWW-Authenticate"))
          for (auto& each : ParseHTTPChallenges(value.ToUTF8())) challenges.push_back(std::move(each));
      // The callback is asked when the stored credentials were already sent or there are none; new
      // credentials reset triedCredentials so that they are tried just below.
      if ((triedCredentials || !fServerAuth.HasCredentials()) && fAuthCallback && !askedCallback) {
        askedCallback = true;
        VAuthInfos record = fServerAuth;
        // The first challenge with a realm gives the realm and domain shown to the callback.
        for (const auto& each : challenges)
          if (!each.Param("realm").empty()) {
            record.SetRealm(VString(each.Param("realm")));
            record.SetDomain(VString(each.Param("domain")));
            break;
          }
        fAuthCallback(record, false);
        if (record.HasCredentials() &&
            (record.GetUser() != fServerAuth.GetUser() || record.GetPassword() != fServerAuth.GetPassword())) {
          fServerAuth = record;
          triedCredentials = false;
          authorization.clear();
        }
      }
      if (!triedCredentials && fServerAuth.HasCredentials()) {
        triedCredentials = true;
        sLONG wanted = fServerAuth.GetMethod();
        std::string user = fServerAuth.GetUser().ToUTF8(), password = fServerAuth.GetPassword().ToUTF8();
        authorization.clear();
        URLParts here;
        SplitURL(url, here);
        for (const auto& each : challenges) {
          // Digest is tried first unless Basic was asked for; Basic is used below only when no
          // Digest answer was built and Digest was not asked for.
          if (each.scheme != "digest" || wanted == AUTH_METHOD_BASIC) continue;
          std::string qop;
          // qop lists the offered protections separated by commas, and only auth is used:
          // "auth-int, auth" yields auth, while "auth-int" alone skips the challenge.
          for (const std::string& offered : {each.Param("qop")}) {
            size_t start = 0;
            while (start <= offered.size()) {
              size_t end = offered.find(',', start);
              std::string item = std::string(TrimASCII(offered.substr(start, end - start)));
              if (EqualNoCase(item, "auth")) qop = "auth";
              if (end == std::string::npos) break;
              start = end + 1;
            }
          }
          if (!each.Param("qop").empty() && qop.empty()) continue;  // only auth-int offered
          std::string count, clientNonce = RandomHex(16);
          char buffer[16];
          // The nonce count grows with every Digest answer of this client and is sent as 8 hex
          // digits, the third being 00000003; it is incremented even without qop, where it is not
          // sent.
          std::snprintf(buffer, sizeof buffer, "%08x", ++fNonceCount);
          count = qop.empty() ? std::string() : buffer;
          VString response;
          if (!CalcDigestPasswordChallenge(VString(user), VString(password), VString(each.Param("realm")),
                                           VString(each.Param("nonce")), VString(here.target), VString(methodName),
                                           VString(qop), VString(count), VString(clientNonce),
                                           VString(each.Param("algorithm")), response))
            continue;  // an algorithm this client does not know
          authorization = "Digest username=" + Quoted(user) + ", realm=" + Quoted(each.Param("realm")) +
                          ", nonce=" + Quoted(each.Param("nonce")) + ", uri=" + Quoted(here.target) +
                          ", response=\"" + response.ToUTF8() + "\"";
          if (!each.Param("algorithm").empty()) authorization += ", algorithm=" + each.Param("algorithm");
          if (!each.Param("opaque").empty()) authorization += ", opaque=" + Quoted(each.Param("opaque"));
          if (!qop.empty()) authorization += ", qop=auth, nc=" + count + ", cnonce=" + Quoted(clientNonce);
          break;
        }
        if (authorization.empty() && wanted != AUTH_METHOD_DIGEST)
          for (const auto& each : challenges)
            if (each.scheme == "basic") {
              std::string pair = user + ":" + password;
              authorization = "Basic " + EncodeBase64(pair.data(), pair.size()).ToUTF8();
              break;
            }
        // With no header built, because no challenge could be answered, the 401 ends Send as an
        // error.
        if (!authorization.empty()) continue;
      }
    }
    // Only these codes redirect; 300 and 304 end Send with a status of 0.
    bool redirect = fStatusCode == 301 || fStatusCode == 302 || fStatusCode == 303 || fStatusCode == 307 ||
                    fStatusCode == 308;
    // curl follows nothing itself; the URL it resolved from the Location header against the
    // current one is read here.
    if (redirect && fFollowRedirect && fCurl) {
      char* next = nullptr;
      curl_easy_getinfo(fCurl->easy, CURLINFO_REDIRECT_URL, &next);
      if (next && *next) {
        // With fMaxRedirect 5 the sixth redirect ends Send.
        if (++redirects > fMaxRedirect) {
          fErrorText = VString("more than " + std::to_string(fMaxRedirect) + " redirections, the last to " + next);
          return kHTTPClientTooManyRedirects;
        }
        std::string target = next;
        URLParts parts;
        if (!SplitURL(target, parts) || (parts.scheme != "http" && parts.scheme != "https")) {
          fErrorText = VString("redirected to a URL that is not http: or https: " + target);
          return kHTTPClientNoExchange;
        }
        // Credentials stay with the origin, and never go down from HTTPS to HTTP.
        if (parts.host != origin.host || parts.port != origin.port ||
            (origin.scheme == "https" && parts.scheme != "https")) {
          // Once false it never turns back on, even when a later redirect returns to the origin.
          credentialsAllowed = false;
          authorization.clear();
        } else if (authorization.starts_with("Digest")) {
          authorization.clear();  // a new URI needs a new answer
          triedCredentials = false;
        }
        // 303, and 301/302 after a POST, turn the request into a GET without a body (what browsers do).
        if (fStatusCode == 303 || ((fStatusCode == 301 || fStatusCode == 302) && methodName == "POST")) {
          if (methodName != "HEAD") methodName = "GET";
          body.clear();
        }
        url = target;
        continue;
      }
    }
    break;
  }
  // The last URL requested, after any redirects.
  fEffectiveURL = VString(url);
  // 4xx and 5xx return the status with the status line as error text; other codes count as an
  // exchange that worked.
  if (fStatusCode >= 400 && fStatusCode <= 599) {
    fErrorText = fStatusLine;
    return fStatusCode;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// One exchange

namespace {

// What one exchange collects while curl runs.
struct Transfer {
  // Pointers into the client, valid during one _Exchange call only.
  VHTTPHeader* header;
  std::string* body;
  sLONG* status;
  VString* statusLine;
  uint64_t maxSize;
  bool tooLarge = false;
};

// curl calls this once per header line, line end included; returning size*count accepts the line,
// so no header ever aborts the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A status line starts a new header block (after 100 Continue, or a proxy's CONNECT answer).
    transfer->header->Clear();
    transfer->body->clear();
    *transfer->statusLine = TextOfHTTPBytes(line);
    size_t space = line.find(' ');
    *transfer->status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return size * count;
  }
  size_t colon = line.find(':');
  // colon > 0 drops lines starting with a colon and the blank line that ends the block.
  if (colon != std::string_view::npos && colon > 0) {
    std::string_view value = TrimASCII(line.substr(colon + 1));
    // A line that breaks the header rules is dropped rather than failing the whole answer.
    transfer->header->SetHeaderValue(TextOfHTTPBytes(line.substr(0, colon)), TextOfHTTPBytes(value), false);
  }
  return size * count;
}

// Returning CURL_WRITEFUNC_ERROR makes curl stop with CURLE_WRITE_ERROR; tooLarge tells _Exchange
// that the size limit caused it. With maxSize 1000 and 900 bytes held, a 200-byte chunk is
// refused.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  if (transfer->body->size() + length > transfer->maxSize) {
    transfer->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->body->append(data, length);
  return length;
}

}  // namespace

sLONG VHTTPClient::_Exchange(const std::string& url, const std::string& methodName, const std::string& authorization) {
  // Handles are created on first use and kept between exchanges; any failure below resets them.
  if (!fCurl) fCurl = std::make_unique<Curl>();
  if (!fCurl->multi || !fCurl->easy) {
    fCurl.reset();
    fErrorText = VString("the HTTP client could not start");
    return kHTTPClientNoExchange;
  }
  fResponseHeader.Clear();
  fResponseBody.clear();
  fStatusCode = 0;
  fStatusLine.Clear();
  CURL* easy = fCurl->easy;
  // Clears every option of the previous exchange while keeping the handle's connections.
  curl_easy_reset(easy);
  Transfer transfer{&fResponseHeader, &fResponseBody, &fStatusCode, &fStatusLine, fMaxResponseSize};
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // curl may speak only http and https, whatever a URL names.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Redirects come back to Send, which decides whether credentials follow them.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, long(fConnectTimeout > 0 ? fConnectTimeout : 0));
  if (fReceiveTimeout > 0) {
    // No byte for that long ends the exchange.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Below one byte per second for fReceiveTimeout seconds, curl ends the exchange.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(fReceiveTimeout));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  // Lets curl refuse early when the announced length is too large; OnBody still counts bytes as
  // they arrive.
  if (fMaxResponseSize < uint64_t(INT64_MAX)) curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(fMaxResponseSize));
  // An empty string asks curl to offer every encoding it supports and to decode the answer.
  if (fCompression) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  // TLS: the server is verified unless told otherwise; the client chain is offered when asked for.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, fVerifyServer ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, fVerifyServer ? 2L : 0L);
  if (!fCAFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, fCAFile.c_str());
  // NOCOPY blobs point at the PEM strings, members of the client that live through the transfer.
  curl_blob keyBlob{fClientKeyPEM.data(), fClientKeyPEM.size(), CURL_BLOB_NOCOPY};
  curl_blob certificateBlob{fClientCertificatePEM.data(), fClientCertificatePEM.size(), CURL_BLOB_NOCOPY};
  if (!fClientKeyPEM.empty() && !fClientCertificatePEM.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &certificateBlob);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &keyBlob);
  }
  // The proxy this client was given, else the system's (http_proxy, https_proxy, no_proxy).
  if (!fProxy.empty()) curl_easy_setopt(easy, CURLOPT_PROXY, fProxy.c_str());
  std::string proxyUser = fProxyAuth.GetUser().ToUTF8(), proxyPassword = fProxyAuth.GetPassword().ToUTF8();
  if (fProxyAuth.HasCredentials()) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxyUser.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxyPassword.c_str());
    // Basic or Digest as asked, else both, leaving curl to pick from the proxy's challenge.
    long schemes = fProxyAuth.GetMethod() == AUTH_METHOD_BASIC    ? CURLAUTH_BASIC
                   : fProxyAuth.GetMethod() == AUTH_METHOD_DIGEST ? CURLAUTH_DIGEST
                                                                  : (CURLAUTH_BASIC | CURLAUTH_DIGEST);
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, schemes);
  }
  // The method and the body.
  bool hasBody = !fRequestBody.empty();
  if (methodName == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (hasBody || methodName == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(fRequestBody.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, fRequestBody.data());
    if (methodName != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, methodName.c_str());
  } else if (methodName == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, methodName.c_str());
  }
  // The headers: the caller's, the authorization, and none of curl's defaults for a body.
  curl_slist* lines = nullptr;
  bool hasContentType = false;
  for (const auto& [name, value] : fRequestHeader.GetHeadersList()) {
    // The caller's own Authorization header is left out only when one was computed here.
    if (EqualASCIINoCase(name.View(), u"Authorization") && !authorization.empty()) continue;
    if (EqualASCIINoCase(name.View(), u"Content-Type")) hasContentType = true;
    // curl's convention: "Name;" sends a header with an empty value, while "Name:" would remove
    // it.
    std::string line = name.ToUTF8() + (value.IsEmpty() ? ";" : ": " + value.ToUTF8());
    lines = curl_slist_append(lines, line.c_str());
  }
  if (!authorization.empty()) lines = curl_slist_append(lines, ("Authorization: " + authorization).c_str());
  // "Content-Type:" removes the type curl adds to a POST body, and "Expect:" stops curl from
  // waiting for 100 Continue.
  if (!hasContentType) lines = curl_slist_append(lines, "Content-Type:");
  lines = curl_slist_append(lines, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines);

  CURLcode result = CURLE_OK;
  bool cancelled = false;
  curl_multi_add_handle(fCurl->multi, easy);
  for (;;) {
    int running = 0;
    if (curl_multi_perform(fCurl->multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    bool done = false;
    // All messages are drained each turn; only the DONE of this easy handle ends the exchange.
    while (CURLMsg* message = curl_multi_info_read(fCurl->multi, &left))
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        done = true;
      }
    if (done || !running) break;
    // With a progress callback the waits are short, so that the caller's task is given back often.
    curl_multi_poll(fCurl->multi, nullptr, 0, fProgress ? 5 : 500, nullptr);
    if (fProgress && !fProgress()) {
      cancelled = true;
      break;
    }
  }
  long connects = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  // Counts only the new connections this exchange opened, so reused ones add nothing.
  fConnectionCount += sLONG(connects);
  curl_multi_remove_handle(fCurl->multi, easy);
  curl_slist_free_all(lines);
  // The error buffer is a local; its pointer is taken back from curl before the function returns.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  if (cancelled) {
    fCurl.reset();  // the exchange was cut: its connection cannot serve again
    fErrorText = VString("the request was stopped");
    return kHTTPClientCancelled;
  }
  if (result == CURLE_OK) return 0;
  std::string text = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result);
  // After any failure the handles are dropped, so the next exchange starts with fresh ones.
  fCurl.reset();
  switch (result) {
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      // A write error not caused by the size limit falls through to the generic report below.
      if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        fErrorText = VString("the answer is larger than " + std::to_string(fMaxResponseSize) + " bytes");
        return kHTTPClientBadResponse;
      }
      break;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
      fErrorText = VString("a malformed answer from " + url + ": " + text);
      return kHTTPClientBadResponse;
    default:
      break;
  }
  fErrorText = VString(text);
  return kHTTPClientNoExchange;
}

}  // namespace kelp
