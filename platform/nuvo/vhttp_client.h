// VHTTPClient: the HTTP client of the network framework (HTTP/1.1 and TLS through libcurl), one per
// language context that uses the HTTP client commands (owned, not reference counted). One request is
// prepared (Init, headers, body, credentials) and sent (Send); the answer's status, headers and body
// stay in the client until the next Init or Clear. The connection may stay open between requests.
//
// Safety of the defaults: a server's certificate is verified against the system's CA store and the
// host name unless a CA file is named or verification is turned off explicitly; the client chain is
// offered only to a server that asks for one; credentials go only to the host they were given for
// (redirects elsewhere, or from HTTPS to HTTP, drop them); passwords are never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"
#include "platform/nuvo/vhttp_header.h"

namespace kelp {

// Authentication methods of VAuthInfos.
enum HTTPAuthMethod : sLONG {
  AUTH_METHOD_ANY = 0,     // answer the server's challenge with the best scheme it offers
  AUTH_METHOD_BASIC = 1,   // Basic, sent with the first request
  AUTH_METHOD_DIGEST = 2,  // Digest, in answer to the server's challenge
};

// Credentials for a server or a proxy, with the realm and domain of the challenge that asked for them.
// The password lives only in memory.
class VAuthInfos {
 public:
  void Set(const VString& user, const VString& password, sLONG method) {
    fUser = user;
    fPassword = password;
    fMethod = method;
  }
  void Clear() { *this = VAuthInfos(); }
  bool HasCredentials() const { return !fUser.IsEmpty() || !fPassword.IsEmpty(); }
  const VString& GetUser() const { return fUser; }
  const VString& GetPassword() const { return fPassword; }
  sLONG GetMethod() const { return fMethod; }
  const VString& GetRealm() const { return fRealm; }
  const VString& GetDomain() const { return fDomain; }
  void SetUser(const VString& user) { fUser = user; }
  void SetPassword(const VString& password) { fPassword = password; }
  void SetRealm(const VString& realm) { fRealm = realm; }
  void SetDomain(const VString& domain) { fDomain = domain; }

 private:
  VString fUser, fPassword, fRealm, fDomain;
  sLONG fMethod = AUTH_METHOD_ANY;
};

// Request methods of Send.
enum HTTPMethod : sLONG {
  HTTP_CUSTOM = -1,  // the name given by SetCustomMethod
  HTTP_GET = 0,
  HTTP_HEAD = 1,
  HTTP_POST = 2,
  HTTP_PUT = 3,
  HTTP_DELETE = 4,
  HTTP_TRACE = 5,
  HTTP_OPTIONS = 6,
};

// Results of Send besides 0 and the HTTP statuses 400 to 599.
constexpr sLONG kHTTPClientNoExchange = -10021;  // bad URL or scheme, name, connection, TLS or time-out
constexpr sLONG kHTTPClientBadResponse = -10022; // a malformed answer, or one past the size limit
constexpr sLONG kHTTPClientTooManyRedirects = -10023;
constexpr sLONG kHTTPClientCancelled = -69;      // the progress callback asked to stop

// The response value of HTTP Digest (RFC 2617 and 7616) for the challenge and request values: the
// algorithm MD5 (also when empty), MD5-sess, SHA-256 or SHA-256-sess, qop "auth" or empty (the RFC
// 2069 form, without nc and cnonce). False, out emptied, for another algorithm or qop.
bool CalcDigestPasswordChallenge(const VString& user, const VString& password, const VString& realm,
                                 const VString& nonce, const VString& uri, const VString& method,
                                 const VString& qop, const VString& nonceCount, const VString& clientNonce,
                                 const VString& algorithm, VString& out);

// One challenge of a WWW-Authenticate or Proxy-Authenticate value: its scheme and its parameters
// (names in lower case, quoted values unescaped).
struct HTTPChallenge {
  std::string scheme;  // lower case
  std::vector<std::pair<std::string, std::string>> params;
  std::string Param(const std::string& name) const;
};
// The challenges of a header value (several may share one value, separated by commas). Malformed
// text ends the list where it starts.
std::vector<HTTPChallenge> ParseHTTPChallenges(std::string_view value);

class VHTTPClient {
 public:
  // Called between waits while a request runs (in the calling task): it may yield the thread to other
  // tasks; answering false stops the request (kHTTPClientCancelled).
  using ProgressCallback = std::function<bool()>;
  // Called when the server (forProxy false) or the proxy asks for credentials the client does not
  // have or that were refused: the record carries the realm and domain of the challenge; the callback
  // fills user name and password to try them, or leaves them.
  using AuthenticationCallback = std::function<void(VAuthInfos& record, bool forProxy)>;

  VHTTPClient();
  VHTTPClient(const VHTTPClient&) = delete;
  VHTTPClient& operator=(const VHTTPClient&) = delete;
  virtual ~VHTTPClient();

  // Prepares a request to url: the answer of the previous one, the request headers, body and custom
  // method are forgotten. contentType (may be empty) becomes the request's Content-Type. keepAlive
  // keeps the connection after the exchange. withCredentials allows answering challenges. The two
  // flags are unused (kept for the callers' order). False for a URL that is not http: or https:.
  bool Init(const VString& url, const VString& contentType, bool flag1, bool keepAlive, bool flag2,
            bool withCredentials);
  void SetAuthenticationValues(const VString& user, const VString& password, sLONG method, bool forProxy);
  // False for a name that is no token or a value with CR, LF or NUL.
  bool AddHeader(const VString& name, const VString& value);
  void SetRequestBody(const void* bytes, size_t length);
  // The method name for HTTP_CUSTOM; false when it is no token.
  bool SetCustomMethod(const VString& name);
  // Sends the request with method and waits for the whole answer: 0, the status as an error for
  // 400 to 599, or one of the client's codes. Follows redirects when asked.
  sLONG Send(sLONG method);
  // Closes the kept connection, if any.
  void CloseConnection();
  // Forgets the request and the answer; settings, callbacks and the connection stay.
  void Clear();

  VHTTPHeader& GetRequestHeader() { return fRequestHeader; }
  const VHTTPHeader& GetResponseHeader() const { return fResponseHeader; }
  bool GetResponseHeaderValue(const VString& name, VString& outValue) const {
    return fResponseHeader.GetHeaderValue(name, outValue);
  }
  sLONG GetResponseStatusCode() const { return fStatusCode; }
  // The status line of the answer ("HTTP/1.1 404 Not Found"), empty before one.
  const VString& GetResponseStatusLine() const { return fStatusLine; }
  const std::string& GetResponseBody() const { return fResponseBody; }
  // What went wrong in the last Send: the status line for a status error, else the failure's text.
  const VString& GetLastErrorText() const { return fErrorText; }
  // The URL the answer came from (after redirects).
  const VString& GetEffectiveURL() const { return fEffectiveURL; }
  // Connections opened since the client was made (a kept connection reused adds none).
  sLONG GetConnectionCount() const { return fConnectionCount; }

  // ---- settings (kept by Clear and Init)
  // The two time-outs, in seconds: connecting (name, TCP and TLS), and waiting for the next byte.
  void SetConnectionTimeout(sLONG seconds) { fConnectTimeout = seconds; }
  sLONG GetConnectionTimeout() const { return fConnectTimeout; }
  void SetReceiveTimeout(sLONG seconds) { fReceiveTimeout = seconds; }
  sLONG GetReceiveTimeout() const { return fReceiveTimeout; }
  void SetFollowRedirect(bool follow) { fFollowRedirect = follow; }
  bool GetFollowRedirect() const { return fFollowRedirect; }
  void SetMaxRedirect(sLONG count) { fMaxRedirect = count < 0 ? 0 : count; }
  sLONG GetMaxRedirect() const { return fMaxRedirect; }
  // Offers gzip and deflate and decodes the answer's coding.
  void SetUseCompression(bool use) { fCompression = use; }
  bool GetUseCompression() const { return fCompression; }
  // The largest answer body kept, in bytes; a longer one fails with kHTTPClientBadResponse.
  void SetMaxResponseSize(uint64_t bytes) { fMaxResponseSize = bytes; }
  uint64_t GetMaxResponseSize() const { return fMaxResponseSize; }
  // Server verification: a CA file in PEM (empty: the system's store), or none at all.
  void SetCAFile(const std::string& path) { fCAFile = path; }
  void SetVerifyServer(bool verify) { fVerifyServer = verify; }
  bool GetVerifyServer() const { return fVerifyServer; }
  // The client chain (PEM texts) offered to a server that asks for a certificate; empty: none.
  void SetClientCertificate(const std::string& keyPEM, const std::string& certificatePEM);
  // The proxy ("http://host:port"); empty: the system's, from the environment variables http_proxy,
  // https_proxy and no_proxy. Credentials for it come with forProxy.
  void SetProxy(const VString& url) { fProxy = url.ToUTF8(); }
  void SetProgressCallback(ProgressCallback callback) { fProgress = std::move(callback); }
  void SetAuthenticationCallback(AuthenticationCallback callback) { fAuthCallback = std::move(callback); }
  bool HasAuthenticationCallback() const { return bool(fAuthCallback); }
  // The server credentials after the last Send (as filled by the callback, if it ran).
  const VAuthInfos& GetAuthenticationInfos() const { return fServerAuth; }
  const VAuthInfos& GetProxyAuthenticationInfos() const { return fProxyAuth; }

 private:
  // One request and its answer, without redirects or challenges answered.
  sLONG _Exchange(const std::string& url, const std::string& methodName, const std::string& authorization);
  void _ResetAnswer();

  struct Curl;
  std::unique_ptr<Curl> fCurl;  // the kept handles (and their connection), null when closed
  std::string fURL, fCustomMethod;
  std::string fRequestBody;
  bool fKeepAlive = false;
  bool fWithCredentials = false;
  VHTTPHeader fRequestHeader, fResponseHeader;
  sLONG fStatusCode = 0;
  VString fStatusLine, fErrorText, fEffectiveURL;
  std::string fResponseBody;
  VAuthInfos fServerAuth, fProxyAuth;
  sLONG fConnectionCount = 0;
  uint32_t fNonceCount = 0;

  sLONG fConnectTimeout = 120, fReceiveTimeout = 120;
  bool fFollowRedirect = true;
  sLONG fMaxRedirect = 2;
  bool fCompression = false;
  uint64_t fMaxResponseSize = uint64_t(1) << 30;
  std::string fCAFile;
  bool fVerifyServer = true;
  std::string fClientKeyPEM, fClientCertificatePEM;
  std::string fProxy;
  ProgressCallback fProgress;
  AuthenticationCallback fAuthCallback;
};

}  // namespace kelp
