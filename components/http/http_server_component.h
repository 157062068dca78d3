// The HTTP server component ('HTTP'): per database a server project (IHTTPServerProject) with its
// settings, request handlers, authentication manager and error handler; per request an IHTTPRequest
// and the IHTTPResponse that answers it. The transport is Nuvo's VHTTPServer; this layer turns its
// raw requests into the objects the web server reads and its answers into bytes.
//
// Handlers answer toolbox codes: 0 when they answered the request, MakeHTTPStatusError(n) to have the
// server answer with status n, VE_HTTP_NOT_IMPLEMENTED for an operation this server does not offer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vsignal.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vuuid.h"
#include "platform/nuvo/vhttp_header.h"
#include "platform/nuvo/vmime_message.h"
#include "platform/quor/vcomponent_manager.h"

namespace kelp {
class VStream;
struct VHTTPServerRequest;
}  // namespace kelp

constexpr kelp::OsType kCOMPONENT_HTTP = kelp::MakeOsType("HTTP");
// ('HTTP', status): asks the server to answer with that status.
constexpr kelp::VError MakeHTTPStatusError(kelp::uLONG status) { return kelp::MakeVError(kCOMPONENT_HTTP, status); }
// ('HTTP', 1001): an operation the server does not offer (yet).
constexpr kelp::VError VE_HTTP_NOT_IMPLEMENTED = kelp::MakeVError(kCOMPONENT_HTTP, 1001);
// ('HTTP', 1002): the server could not open its ports or its certificate.
constexpr kelp::VError VE_HTTP_CANNOT_LISTEN = kelp::MakeVError(kCOMPONENT_HTTP, 1002);
// ('HTTP', 1003): a header name, value or cookie attribute that would break the answer's framing.
constexpr kelp::VError VE_HTTP_INVALID_HEADER = kelp::MakeVError(kCOMPONENT_HTTP, 1003);
// ('HTTP', 1004): the answer was already sent.
constexpr kelp::VError VE_HTTP_RESPONSE_ALREADY_SENT = kelp::MakeVError(kCOMPONENT_HTTP, 1004);
// ('HTTP', 1005): the page cache is off, or the content larger than one entry may be.
constexpr kelp::VError VE_HTTP_NOT_CACHED = kelp::MakeVError(kCOMPONENT_HTTP, 1005);

enum HTTPRequestMethod : kelp::sLONG {
  HTTP_UNKNOWN = -1,
  HTTP_GET = 0,
  HTTP_HEAD = 1,
  HTTP_POST = 2,
  HTTP_PUT = 3,
  HTTP_DELETE = 4,
  HTTP_TRACE = 5,
  HTTP_OPTIONS = 6,
  HTTP_CONNECT = 7,
  HTTP_PATCH = 8,
};

enum HTTPVersion : kelp::sLONG { VERSION_UNKNOWN = -1, VERSION_1_0 = 0, VERSION_1_1 = 1 };

// Authentication schemes (the kinds of SetAuthenticationChallenge).
enum HTTPAuthenticationMethod : kelp::sLONG { AUTH_NONE = 0, AUTH_BASIC = 2, AUTH_DIGEST = 3 };

// TLS versions of the settings (the older values are still accepted as settings).
enum HTTPTLSVersion : kelp::sLONG { TLS_1_0 = 0, TLS_1_1 = 1, TLS_1_2 = 2, TLS_1_3 = 3 };

class IHTTPResponse;
class IHTTPServerProject;
class VDigestNonces;

// The credentials of a request's Authorization header. Basic gives the user and password; Digest
// gives the user and every field the client sent, kept for the check of the authentication manager.
class IAuthenticationInfos {
 public:
  // Reads an Authorization header value; an unknown or malformed one leaves AUTH_NONE.
  void FromAuthorizationHeader(const kelp::VString& value);

  HTTPAuthenticationMethod GetAuthenticationMethod() const { return fMethod; }
  const kelp::VString& GetUserName() const { return fUserName; }
  const kelp::VString& GetPassword() const { return fPassword; }  // Basic only
  // A Digest field by name ("realm", "nonce", "uri", "response", "opaque", "algorithm", "qop", "nc",
  // "cnonce"); empty when the client sent none.
  kelp::VString GetDigestField(const kelp::VString& name) const;
  const std::vector<std::pair<kelp::VString, kelp::VString>>& GetDigestFields() const { return fDigestFields; }

 private:
  HTTPAuthenticationMethod fMethod = AUTH_NONE;
  kelp::VString fUserName;
  kelp::VString fPassword;
  std::vector<std::pair<kelp::VString, kelp::VString>> fDigestFields;
};

// The virtual host of a project: the files of its web folder. Paths are resolved inside the folder
// only (symbolic links included); anything that leads out of it does not exist for the web.
class IVirtualHost : public kelp::IRefCountable {
 public:
  virtual IHTTPServerProject* GetProject() const = 0;
  // Tells the host's pages apart from another project's in the shared page cache.
  virtual kelp::VString GetCacheKey() const = 0;
  // The real path of the file a decoded URL path names (the index page for a folder); ('HTTP', 404)
  // when there is none inside the web folder.
  virtual kelp::VError ResolveURLPath(const kelp::VString& urlPath, kelp::VString& outFilePath) const = 0;
  // Answers the request with the file at filePath (a path ResolveURLPath gave): its media type,
  // Last-Modified, a 304 for a fresh If-Modified-Since, a 206 for one byte range, the page cache.
  virtual kelp::VError LoadFileIntoResponse(const kelp::VString& filePath, IHTTPResponse* response) = 0;

 protected:
  ~IVirtualHost() override = default;
};

// The page cache shared by the projects of the component: whole answers kept in memory under a URL
// and a host's cache key, within a total size and a size per entry, the least recently used going
// first. A file entry is dropped when its file changes.
class IHTTPCacheManager : public kelp::IRefCountable {
 public:
  IHTTPCacheManager();

  void SetEnableCache(bool enable);
  bool GetEnableCache() const;
  void SetCacheMaxSize(kelp::VSize size);
  kelp::VSize GetCacheMaxSize() const;
  void SetCachedObjectMaxSize(kelp::VSize size);
  kelp::VSize GetCachedObjectMaxSize() const;
  void ClearCache();

  bool IsFileCached(const kelp::VString& url, const kelp::VString& key);
  // Reads the file into the cache; VE_HTTP_NOT_CACHED when the cache is off or the file too large,
  // VE_FILE_NOT_FOUND when it cannot be read.
  kelp::VError AddFileToCache(const kelp::VString& url, const kelp::VString& key, const kelp::VString& path);
  kelp::VError AddContentToCache(const kelp::VString& url, const kelp::VString& key, const void* data,
                                 kelp::VSize size, const kelp::VString& contentType);
  // The entry's bytes, media type and modification time; counts a hit. False when not cached (or its
  // file changed since).
  bool GetCachedContent(const kelp::VString& url, const kelp::VString& key, std::string& outData,
                        kelp::VString& outContentType, kelp::sLONG8& outModifiedSeconds);

  // The URLs cached, their hits, and the share of the maximum size in use (percent).
  void GetStatistics(std::vector<kelp::VString>& outNames, std::vector<kelp::sLONG>& outHits, kelp::sLONG& outUsage);
  kelp::VString GetStatisticsXML() const;
  kelp::VString GetStatisticsJSON() const;

 protected:
  ~IHTTPCacheManager() override;

 private:
  struct State;
  std::unique_ptr<State> fState;
};

// One request, as read by the server. Made by the server; handlers read it through the response.
class IHTTPRequest : public kelp::IRefCountable {
 public:
  explicit IHTTPRequest(const kelp::VHTTPServerRequest& raw);

  const kelp::VString& GetURL() const { return fURL; }             // as received, still encoded
  const kelp::VString& GetURLPath() const { return fURLPath; }     // decoded, without the query
  const kelp::VString& GetURLQuery() const { return fURLQuery; }   // after "?", still encoded
  const kelp::VString& GetHost() const { return fHost; }
  HTTPRequestMethod GetRequestMethod() const { return fMethod; }
  const kelp::VString& GetRequestMethodName() const { return fMethodName; }
  HTTPVersion GetHTTPVersion() const { return fVersion; }
  kelp::VString GetRequestHTTPVersionString() const;
  const kelp::VString& GetRequestLine() const { return fRequestLine; }
  const kelp::VHTTPHeader& GetHTTPHeaders() const { return fHeaders; }
  bool GetContentTypeHeader(kelp::VString& outContentType) const { return fHeaders.GetContentType(outContentType); }

  const std::string& GetRequestBody() const { return fBody; }
  // A new stream over the body (which lives as long as the request); the caller deletes it.
  kelp::VStream* NewRequestBodyStream() const;
  // The form of the request (query, url-encoded or multipart body), parsed on first use. Null when
  // the body is a malformed form.
  const kelp::VMIMEMessage* GetHTMLForm() const;

  bool GetCookie(const kelp::VString& name, kelp::VString& outValue) const;
  const std::vector<std::pair<kelp::VString, kelp::VString>>& GetCookies() const { return fCookies; }
  const IAuthenticationInfos& GetAuthenticationInfos() const { return fAuthentication; }

  const kelp::VString& GetPeerIP() const { return fPeerIP; }
  kelp::uWORD GetPeerPort() const { return fPeerPort; }
  const kelp::VString& GetLocalIP() const { return fLocalIP; }
  kelp::uWORD GetLocalPort() const { return fLocalPort; }
  bool IsSecured() const { return fSecured; }
  const kelp::VUUID& GetRequestUUID() const { return fRequestUUID; }
  const kelp::VUUID& GetConnectionUUID() const { return fConnectionUUID; }

  // The largest number of form parts GetHTMLForm reads (from the project's settings).
  void SetMaxFormParts(size_t count) { fMaxFormParts = count; }

 private:
  kelp::VString fURL, fURLPath, fURLQuery, fHost, fMethodName, fRequestLine, fPeerIP, fLocalIP;
  HTTPRequestMethod fMethod = HTTP_UNKNOWN;
  HTTPVersion fVersion = VERSION_1_1;
  kelp::VHTTPHeader fHeaders;
  std::string fBody;
  std::string fRawQuery;
  std::string fContentType;
  std::vector<std::pair<kelp::VString, kelp::VString>> fCookies;
  IAuthenticationInfos fAuthentication;
  kelp::uWORD fPeerPort = 0, fLocalPort = 0;
  bool fSecured = false;
  kelp::VUUID fRequestUUID, fConnectionUUID;
  size_t fMaxFormParts = 1000;
  mutable std::once_flag fFormOnce;
  mutable std::unique_ptr<kelp::VMIMEMessage> fForm;  // null until parsed, and when malformed
};

// The answer to one request. A handler fills it; the server sends it when the handler returns (or at
// once through ReplyWithStatusCode).
class IHTTPResponse : public kelp::IRefCountable {
 public:
  explicit IHTTPResponse(IHTTPRequest* request, IHTTPServerProject* project = nullptr);

  // The request
  IHTTPRequest* GetRequest() const { return fRequest.Get(); }
  const kelp::VString& GetRequestURL() const { return fRequest->GetURLPath(); }
  const kelp::VString& GetRawRequestURL() const { return fRequest->GetURL(); }
  const kelp::VString& GetRequestedURL() const { return fRequest->GetURL(); }
  HTTPRequestMethod GetRequestMethod() const { return fRequest->GetRequestMethod(); }
  const kelp::VHTTPHeader& GetRequestHeader() const { return fRequest->GetHTTPHeaders(); }
  bool IsSSL() const { return fRequest->IsSecured(); }
  bool IsSecured() const { return fRequest->IsSecured(); }
  IHTTPServerProject* GetProject() const { return fProject; }
  IVirtualHost* GetVirtualHost() const;  // the project's, null without a project
  void* GetEndPoint() const { return nullptr; }            // the connection is the server's own
  int GetRawSocket() const { return -1; }

  // Status and version
  void SetResponseStatusCode(kelp::sLONG status) { fStatus = status; }
  kelp::sLONG GetResponseStatusCode() const { return fStatus; }
  void SetHTTPVersion(HTTPVersion version) { fVersion = version; }
  void SetResponseHTTPVersion(HTTPVersion version) { fVersion = version; }
  HTTPVersion GetResponseHTTPVersion() const { return fVersion; }
  // Answers status with a short text body and marks the answer final. 0, or VE_HTTP_RESPONSE_ALREADY_SENT.
  kelp::VError ReplyWithStatusCode(kelp::sLONG status, kelp::VError error = 0);

  // Body
  std::string& GetResponseBody() { return fBody; }
  void SetResponseBody(const void* data, kelp::VSize size);
  void SetResponseBody(std::string body) { fBody = std::move(body); }

  // Headers. Every setter refuses names that are not tokens and values that hold CR, LF or NUL: it
  // answers false (or VE_HTTP_INVALID_HEADER) and the answer is unchanged.
  kelp::VHTTPHeader& GetResponseHeader() { return fHeaders; }
  bool IsResponseHeaderSet(kelp::sLONG code) const { return fHeaders.IsHeaderSet(code); }
  bool AddResponseHeader(kelp::sLONG code, const kelp::VString& value, bool replace = true);
  bool AddResponseHeaderByName(const kelp::VString& name, const kelp::VString& value, bool replace = true);
  // "type; charset=name" (charset a character-set code, 0 for none).
  bool SetContentTypeHeader(const kelp::VString& type, kelp::sLONG charset = 0);
  bool SetResponseContentType(const kelp::VString& contentType) { return AddResponseHeader(kelp::HEADER_CONTENT_TYPE, contentType); }
  // The content type set, split into the type and its character-set code (0 for none).
  bool GetResponseContentType(kelp::VString& outType, kelp::sLONG* outCharset = nullptr) const;
  void SetContentLengthHeader(kelp::VSize length);
  // Expires with that time; without one, the current time (the answer is stale at once).
  void SetExpiresHeader(const kelp::VTime* time = nullptr);
  void SetHeader45Default(const kelp::VTime* time = nullptr) { SetExpiresHeader(time); }
  // Lets the server compress the body (gzip or deflate, as the client accepts) when compression is
  // on in the project's settings and the body's size lies within the thresholds (-1: the project's).
  void AllowCompression(bool allow, kelp::sLONG minThreshold = -1, kelp::sLONG maxThreshold = -1);
  void AllowServerCaching(bool allow) { fAllowCaching = allow; }
  bool IsServerCachingAllowed() const { return fAllowCaching; }
  bool IsCompressionAllowed() const { return fAllowCompression; }
  kelp::sLONG GetCompressionMinThreshold() const { return fCompressionMin; }
  kelp::sLONG GetCompressionMaxThreshold() const { return fCompressionMax; }
  // Whether a file answer may be a 304 (If-Modified-Since) or a part (Range): not for a page the tag
  // processor renders, whose answer changes although its file does not.
  void SetConditionalAnswersAllowed(bool allow) { fConditional = allow; }
  bool GetConditionalAnswersAllowed() const { return fConditional; }
  // The body is of a type the tag processor reads (set by the file answers).
  void SetParsableContent(bool parsable) { fParsable = parsable; }
  bool IsParsableContent() const { return fParsable; }

  // Cookies: Set-Cookie lines; sameSite "Lax" or "Strict" adds that attribute (anything else none).
  // False when a name is not a token or an attribute holds a character that
  // would end it (CR, LF, NUL, ";" or, outside the value, ",").
  bool AddCookie(const kelp::VString& name, const kelp::VString& value, const kelp::VString& comment,
                 const kelp::VString& domain, const kelp::VString& path, bool secure, bool httpOnly,
                 kelp::sLONG maxAge, bool withExpires = false, const char* sameSite = nullptr);
  bool IsCookieSet(const kelp::VString& name) const;

  // A 401 answer with a challenge of kind AUTH_BASIC or AUTH_DIGEST for realm. Digest offers SHA-256,
  // then MD5, with qop "auth" and a fresh nonce of the project (stale: the client's nonce expired,
  // it may answer the new one without asking its user again). 0 or VE_INVALID_PARAMETER.
  kelp::VError SetAuthenticationChallenge(HTTPAuthenticationMethod kind, const kelp::VString& realm,
                                          const kelp::VString& uri, kelp::sLONG option = 0, bool stale = false);
  void SetForceCloseConnection(bool close) { fForceClose = close; }
  bool GetForceCloseConnection() const { return fForceClose; }
  bool IsResponseSent() const { return fSent; }
  void SetResponseSent() { fSent = true; }

  // Takes status, version, headers, body and the marks of other (an answer prepared apart, for the
  // same request).
  void CopyAnswerFrom(const IHTTPResponse& other);

  // Answers with the file at path through the project's virtual host; ('HTTP', 404) without one.
  kelp::VError SendResponseFile(const kelp::VString& path);

  // Raw data: the bytes are appended to the body (the first call replaces what was there) and the
  // connection closes after the answer. keepOpen is accepted for callers that stream; the answer is
  // still sent when the handler returns.
  bool IsSendingRawData() const { return fRaw; }
  kelp::VError SendRawData(const void* data, kelp::VSize size, bool keepOpen);
  // Ends a redirection set up by the caller (status and Location): 0, or VE_HTTP_RESPONSE_ALREADY_SENT.
  kelp::VError FinishRedirect();

 private:
  kelp::VRefPtr<IHTTPRequest> fRequest;
  IHTTPServerProject* fProject;
  kelp::sLONG fStatus = 200;
  HTTPVersion fVersion;
  kelp::VHTTPHeader fHeaders;
  std::string fBody;
  bool fAllowCompression = false;
  kelp::sLONG fCompressionMin = -1, fCompressionMax = -1;
  bool fParsable = false;
  bool fConditional = true;
  bool fAllowCaching = true;
  bool fForceClose = false;
  bool fRaw = false;
  bool fSent = false;
};

// Request handlers, offered each request in the order they were added; the first whose pattern
// (a regular expression matched against the whole decoded path) matches and that is enabled gets it.
class IHTTPRequestHandler : public kelp::IRefCountable {
 public:
  virtual std::vector<kelp::VString> GetPatterns() const = 0;
  virtual kelp::VError HandleRequest(IHTTPResponse* response) = 0;
  virtual bool GetEnable() const { return fEnabled; }
  virtual void SetEnable(bool enable) { fEnabled = enable; }

 protected:
  ~IHTTPRequestHandler() override = default;

 private:
  bool fEnabled = true;
};

// Runs before any handler. 0 lets the request go on; anything else ends it with the answer as the
// manager left it (401 unless it set another status). Every answer that ends as a 401 without a
// challenge, the manager's or a handler's, is given to SetAuthorizationHeader to add one.
class IAuthenticationManager : public kelp::IRefCountable {
 public:
  virtual kelp::VError CheckAuthentication(IHTTPResponse* response) = 0;
  virtual kelp::VError SetAuthorizationHeader(IHTTPResponse*) { return 0; }

 protected:
  ~IAuthenticationManager() override = default;
};

// Gets the requests no handler answered (error 404) and handler errors; 0 when it answered.
class IErrorProcessingHandler : public kelp::IRefCountable {
 public:
  virtual kelp::VError ProcessError(IHTTPResponse* response, kelp::VError error) = 0;

 protected:
  ~IErrorProcessingHandler() override = default;
};

using HTTPLogTokenList = std::vector<kelp::sLONG>;
using HTTPLogDaysHoursMap = std::map<kelp::sLONG, kelp::sLONG>;

// The settings of a project, read when it starts listening. Every limit has a finite default.
class IHTTPServerProjectSettings : public kelp::IRefCountable {
 public:
  IHTTPServerProjectSettings() = default;

#define Q7_HTTP_SETTING(Type, Name, Default)            \
 public:                                                 \
  Type Get##Name() const {                               \
    std::lock_guard lock(fMutex);                        \
    return f##Name;                                      \
  }                                                      \
  void Set##Name(const Type& value) {                    \
    std::lock_guard lock(fMutex);                        \
    f##Name = value;                                     \
  }                                                      \
                                                         \
 private:                                                \
  Type f##Name = Default;

  Q7_HTTP_SETTING(kelp::VString, ListeningAddress, kelp::VString())  // empty: every address
  Q7_HTTP_SETTING(kelp::sLONG, ListeningPort, 80)
  Q7_HTTP_SETTING(bool, AllowSSL, false)
  Q7_HTTP_SETTING(kelp::sLONG, ListeningSSLPort, 443)
  Q7_HTTP_SETTING(kelp::VString, SSLCertificatesFolderPath, kelp::VString())
  Q7_HTTP_SETTING(kelp::sLONG, SSLMinVersion, TLS_1_2)
  Q7_HTTP_SETTING(kelp::sLONG, DefaultCharSet, 0)
  Q7_HTTP_SETTING(bool, AcceptKeepAliveConnections, true)
  Q7_HTTP_SETTING(kelp::sLONG, KeepAliveTimeOut, 15)      // seconds
  Q7_HTTP_SETTING(kelp::sLONG, KeepAliveMaxRequests, 100)
  Q7_HTTP_SETTING(bool, AllowCompression, false)
  Q7_HTTP_SETTING(kelp::sLONG, CompressionMinThreshold, 1024)
  Q7_HTTP_SETTING(kelp::sLONG, CompressionMaxThreshold, 10 * 1024 * 1024)
  Q7_HTTP_SETTING(kelp::sLONG8, MaxIncomingDataSize, 8 * 1024 * 1024)
  Q7_HTTP_SETTING(kelp::sLONG, MaxRequestHeaderSize, 16 * 1024)  // request line and header block
  Q7_HTTP_SETTING(kelp::sLONG, MaxRequestHeaderCount, 100)
  Q7_HTTP_SETTING(kelp::sLONG, MaxFormParts, 1000)
  Q7_HTTP_SETTING(kelp::sLONG, HeaderReadTimeOut, 10000)  // milliseconds
  Q7_HTTP_SETTING(kelp::sLONG, BodyReadTimeOut, 60000)    // milliseconds
  Q7_HTTP_SETTING(kelp::sLONG, MaxConnections, 256)
  Q7_HTTP_SETTING(kelp::sLONG, ThreadCount, 4)
  Q7_HTTP_SETTING(bool, EnableTRACE, false)
  Q7_HTTP_SETTING(kelp::VString, WebFolderPath, kelp::VString())
  Q7_HTTP_SETTING(kelp::VString, IndexPageName, kelp::VString("index.html"))
  Q7_HTTP_SETTING(kelp::VString, LogFolderPath, kelp::VString())
  Q7_HTTP_SETTING(kelp::VString, LogFileName, kelp::VString())
  Q7_HTTP_SETTING(kelp::sLONG, LogFormat, 0)               // 0 none, 1 CLF, 2 DLF, 3 ELF, 4 WLF
  Q7_HTTP_SETTING(HTTPLogTokenList, LogTokens, HTTPLogTokenList())  // fields of ELF and WLF lines
  Q7_HTTP_SETTING(kelp::sLONG, LogBackupMode, 0)  // 0 never, 1 size, 2 hourly, 3 daily, 4 weekly, 5 monthly
  Q7_HTTP_SETTING(kelp::sLONG, LogBackupMaxSize, 1024)  // kilobytes
  Q7_HTTP_SETTING(kelp::sLONG, LogBackupFrequency, 0)
  Q7_HTTP_SETTING(kelp::sLONG, LogBackupStartingTime, 0)
  Q7_HTTP_SETTING(HTTPLogDaysHoursMap, LogBackupDaysHoursMap, HTTPLogDaysHoursMap())
  Q7_HTTP_SETTING(kelp::sLONG, LogMaxNumberToKeep, 0)  // rotated files kept; 0 keeps all
  Q7_HTTP_SETTING(kelp::sLONG, CompressionLevel, -1)   // zlib level, -1 its default
  Q7_HTTP_SETTING(kelp::VString, AuthenticationRealm, kelp::VString())
  Q7_HTTP_SETTING(kelp::sLONG, AuthenticationMethod, AUTH_NONE)
  Q7_HTTP_SETTING(kelp::sLONG, DebugLogOptions, 0)
  Q7_HTTP_SETTING(kelp::VString, SessionCookieName, kelp::VString("Q7SID"))  // its value never logged
#undef Q7_HTTP_SETTING

 private:
  mutable std::mutex fMutex;

 protected:
  ~IHTTPServerProjectSettings() override = default;
};

// The HTTP server of one database.
class IHTTPServerProject : public kelp::IRefCountable {
 public:
  IHTTPServerProject();

  IHTTPServerProjectSettings* GetSettings() const { return fSettings.Get(); }
  // Settings back to their defaults (with true; false keeps them); handlers and managers stay.
  void ResetSettings(bool toDefaults);
  // Stops listening and forgets the handlers, the authentication manager and the error handler.
  void Reset();

  // Retained by the project; offered requests in the order they were added.
  void AddRequestHandler(IHTTPRequestHandler* handler);
  void RemoveRequestHandler(IHTTPRequestHandler* handler);
  // Serves the files of the web folder; offered the requests no other handler took.
  IHTTPRequestHandler* GetDefaultRequestHandler() const;
  IVirtualHost* GetVirtualHost() const;
  // The page cache the project's virtual host uses (the component's).
  static IHTTPCacheManager* GetSharedCacheManager();
  void SetAuthenticationManager(IAuthenticationManager* manager);
  void SetErrorProcessingHandler(IErrorProcessingHandler* handler);
  // An already bound socket for the HTTP (HTTPS) port, taken over at the next StartListening.
  void SetHTTPSocketDescriptor(int descriptor);
  void SetHTTPSSocketDescriptor(int descriptor);

  // 0 when listening, else VE_HTTP_CANNOT_LISTEN with its reason in outMessage.
  kelp::VError StartListening(std::string* outMessage = nullptr);
  kelp::VError StopListening();
  bool IsListening() const;
  bool IsProcessing() const { return IsListening(); }
  // The ports open (the system's choice when the setting is 0); 0 when closed.
  kelp::uWORD GetListeningPort() const;
  kelp::uWORD GetListeningSSLPort() const;

  kelp::sLONG8 GetHitsCount() const;
  kelp::VTime GetStartingTime() const;
  kelp::VSignalT<IHTTPServerProject*>& GetSignal_DidStart() { return fDidStart; }
  kelp::VSignalT<IHTTPServerProject*>& GetSignal_DidStop() { return fDidStop; }
  // Why TLS is off although the settings asked for it (a certificate or key that does not load);
  // empty when it is on or was not asked for.
  std::string GetTLSFailureReason() const;

  // The Digest nonces this project issued (challenges) and checks (credentials).
  VDigestNonces& GetDigestNonces() { return *fDigestNonces; }

  // Serves one raw request (the server calls this on its threads; tests may too).
  void HandleRequest(const kelp::VHTTPServerRequest& raw, IHTTPResponse*& outResponse);

 protected:
  ~IHTTPServerProject() override;

 private:
  struct Runtime;
  kelp::VRefPtr<IHTTPServerProjectSettings> fSettings;
  mutable std::mutex fMutex;
  std::vector<kelp::VRefPtr<IHTTPRequestHandler>> fHandlers;
  kelp::VRefPtr<IAuthenticationManager> fAuthenticationManager;
  kelp::VRefPtr<IErrorProcessingHandler> fErrorHandler;
  int fHTTPDescriptor = -1;
  int fHTTPSDescriptor = -1;
  std::unique_ptr<Runtime> fRuntime;
  std::unique_ptr<VDigestNonces> fDigestNonces;
  kelp::VRefPtr<IVirtualHost> fVirtualHost;
  kelp::VRefPtr<IHTTPRequestHandler> fDefaultHandler;
  kelp::VSignalT<IHTTPServerProject*> fDidStart;
  kelp::VSignalT<IHTTPServerProject*> fDidStop;
};

// The component: the projects of the program and what they share.
class CHTTPServerComponent : public kelp::CComponent {
 public:
  CHTTPServerComponent() : CComponent(kCOMPONENT_HTTP) {}

  // A new project (one reference for the caller), not yet known to the component.
  IHTTPServerProject* NewHTTPServerProject() const { return new IHTTPServerProject(); }
  void AddHTTPServerProject(IHTTPServerProject* project);
  void RemoveHTTPServerProject(IHTTPServerProject* project);
  std::vector<kelp::VRefPtr<IHTTPServerProject>> GetHTTPServerProjects() const;

  // "product/version", sent as the Server header of every answer of every project.
  void SetServerSignature(const kelp::VString& product, const kelp::VString& version);
  kelp::VString GetServerSignature() const;
  // The current time as an RFC 1123 text (Date and Expires headers).
  static kelp::VString GetCurrentDateText();
  // The media type of a file extension ("application/octet-stream" when unknown); outParsable tells
  // whether the tag processor reads files of that type.
  static kelp::VString GetMIMETypeFromExtension(const kelp::VString& extension, bool* outParsable = nullptr);
  static bool IsMIMETypeCompressible(const kelp::VString& mimeType);
  static bool IsMIMETypeParsable(const kelp::VString& mimeType);

  // The page cache shared by every project.
  IHTTPCacheManager* GetCacheManager() const { return IHTTPServerProject::GetSharedCacheManager(); }
  kelp::VError ClearCache() {
    GetCacheManager()->ClearCache();
    return 0;
  }
  kelp::VError AbortTask(kelp::sLONG8 taskID);
  kelp::VError GetComponentSetting(const kelp::VString& name, kelp::VString& outValue) const;
  kelp::VError SetComponentSetting(const kelp::VString& name, const kelp::VString& value);

  // Registers the component's maker with the component manager under 'HTTP'.
  static void RegisterComponent();

 protected:
  ~CHTTPServerComponent() override = default;

 private:
  mutable std::mutex fMutex;
  std::vector<kelp::VRefPtr<IHTTPServerProject>> fProjects;
};
