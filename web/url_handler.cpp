// The URL handler: the reserved URLs and semi-dynamic pages, their dispatch to the web process of the
// request's session, the small pages answered on the server's thread, the rendering of a page's tags
// in a response, and the error handler that gives unserved requests to On Web Connection.
#include "web/url_handler.h"

#include <atomic>
#include <cctype>
#include <string>

#include "data/web_session_manager.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vpassword_hash.h"
#include "platform/basalt/vtext_converters.h"
#include "platform/basalt/vtime.h"
#include "process/q7_task.h"
#include "structure/q7_database.h"
#include "web/page_cache.h"
#include "web/page_charset.h"
#include "web/tags_parser.h"
#include "web/web_messages.h"
#include "web/web_server.h"
#include "web/web_settings.h"

using kelp::sLONG;
using kelp::VError;
using kelp::VString;

namespace {

constexpr VError VE_KELP_INVALID_PARAMETER = kelp::MakeVError(kelp::kCOMPONENT_KELP, 3);
constexpr char kBlankPage[] = "<html><head><title></title></head><body></body></html>";
constexpr char kStatsStyleSheet[] = "web_stats_to_html.xsl";
// The longest method name an action URL may carry.
constexpr size_t kMaxActionMethodName = 255;

std::atomic<VQ7URLHTTPRequestHandler::CooperativeAction> gSynchronise{nullptr};
std::atomic<VQ7URLHTTPRequestHandler::CooperativeAction> gAuthenticate{nullptr};

std::string LowerASCII(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "%XX" sequences decoded; false for a malformed one.
bool DecodePercents(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return false;
    out.push_back(char(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
    i += 2;
  }
  return true;
}

// The path of the URL as received: without the query or fragment, and without scheme and host.
std::string RawPath(const IHTTPRequest& request) {
  std::string url = request.GetURL().ToUTF8();
  if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) {
    size_t slash = url.find('/', url.find("//") + 2);
    url = slash == std::string::npos ? std::string("/") : url.substr(slash);
  }
  return url.substr(0, url.find_first_of("?#"));
}

// What a dynamic answer carries: the server keeps no copy, and it is already stale.
void MarkDynamic(IHTTPResponse* response) {
  sLONG status = response->GetResponseStatusCode();
  if (status >= 300 && status <= 399) return;
  response->AllowServerCaching(false);
  if (!response->IsResponseHeaderSet(kelp::HEADER_EXPIRES)) response->SetHeader45Default();
}

void AnswerSmallPage(IHTTPResponse* response, const std::string& body, const char* type) {
  response->SetResponseStatusCode(200);
  response->SetResponseBody(body);
  response->SetHeader45Default();
  response->AddResponseHeader(kelp::HEADER_CACHE_CONTROL, VString("no-cache"));
  response->SetContentTypeHeader(VString(type), kelp::VTC_UTF_8);
  response->SetContentLengthHeader(kelp::VSize(body.size()));
}

bool DefinesWebMethods() {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  return database && (database->IsDatabaseMethodDefined(kDBMethod_OnWebAuthentication) ||
                      database->IsDatabaseMethodDefined(kDBMethod_OnWebConnection));
}

// "/q7action/<method>/<rest>": the name and the rest are split in the URL as received, so that an
// encoded "/" or NUL stays inside the name (and refuses it).
VError HandleQ7ACTION(IHTTPResponse* response) {
  // The request is needed twice: its path names the method, and its query and form go with the
  // call.
  IHTTPRequest* request = response->GetRequest();
  std::string path = RawPath(*request);
  // Skips the ten characters of "/q7action/". For "/q7action/Hello/a%20b", rest is "Hello/a%20b",
  // name is "Hello" and parameter is "/a b". The slash stays on the parameter. With no slash, the
  // whole rest is the name and the parameter starts empty.
  std::string rest = path.size() > 10 ? path.substr(10) : std::string();
  size_t slash = rest.find('/');
  std::string name, parameter;
  // Stays 404 when the percent decoding fails or the name breaks a rule below: empty, longer than
  // kMaxActionMethodName, holding '@' or '/', or holding a control character below 0x20.
  VError error = MakeHTTPStatusError(404);
  bool valid = DecodePercents(rest.substr(0, slash), name) &&
               (slash == std::string::npos || DecodePercents(rest.substr(slash), parameter));
  valid = valid && !name.empty() && name.size() <= kMaxActionMethodName && name.find('@') == std::string::npos &&
          name.find('/') == std::string::npos &&
          std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (valid) {
    VString query = request->GetURLQuery();
    // The raw query follows the parameter after a '?', so "/q7action/M/p?x=1" passes "/p?x=1" to
    // method M.
    if (!query.IsEmpty()) parameter += "?" + query.ToUTF8();
    // Called only to load the request's form before the message is sent; its result is not used
    // here.
    request->GetHTMLForm();
    auto message = kelp::VRefPtr<VWebMessage_CallQ7Method>::Adopt(
        new VWebMessage_CallQ7Method(response, VString(name), VString(parameter)));
    // The result of the session's process becomes the handler's result. A 400 for a refused
    // session cookie is turned into a reply by HandleRequest.
    error = SendWebMessageToSession(response, message.Get());
  }
  // Runs whether or not the message was sent, so even the 404 of a refused name is kept out of the
  // server's cache.
  MarkDynamic(response);
  return error;
}

VError HandleQ7CGI(IHTTPResponse* response) {
  // Without either web database method nothing could answer "/q7cgi/", so the URL is a plain 404.
  if (!DefinesWebMethods()) return MakeHTTPStatusError(404);
  response->GetRequest()->GetHTMLForm();
  auto message = kelp::VRefPtr<VWebMessage_CallQ7CGI>::Adopt(new VWebMessage_CallQ7CGI(response));
  VError error = SendWebMessageToSession(response, message.Get());
  MarkDynamic(response);
  return error;
}

VError HandleQ7WEBTEST(IHTTPResponse* response) {
  IHTTPRequest* request = response->GetRequest();
  VString agent;
  request->GetHTTPHeaders().GetHeaderValue(kelp::HEADER_USER_AGENT, agent);
  CHTTPServerComponent* component = VWebServer::Get().GetComponent();
  // Three text lines follow. The first is the date. The second is the server signature, empty when
  // there is no component. The third is the user agent, then " @ " and the peer address in
  // _BeautifyIPString form.
  std::string body = "Date: " + CHTTPServerComponent::GetCurrentDateText().ToUTF8() + "\n" +
                     "Server: " + (component ? component->GetServerSignature().ToUTF8() : std::string()) + "\n" +
                     "User-Agent: " + agent.ToUTF8() + " @ " + _BeautifyIPString(request->GetPeerIP()).ToUTF8();
  AnswerSmallPage(response, body, "text/plain");
  return 0;
}

VError HandleQ7STATS(IHTTPResponse* response, bool clearCache, bool asHTML) {
  CHTTPServerComponent* component = VWebServer::Get().GetComponent();
  IHTTPCacheManager* cache = component ? component->GetCacheManager() : nullptr;
  // The statistics come from the server's cache manager; without a component or cache the pages
  // answer 500.
  if (!cache) return MakeHTTPStatusError(500);
  // For "/q7cacheclear" the cache is emptied first, and the answer is then the statistics of the
  // emptied cache.
  if (clearCache) cache->ClearCache();
  VString text = cache->GetStatisticsXML();
  IVirtualHost* host = response->GetVirtualHost();
  // The style sheet reference is added only for "/q7htmlstats", and only once the sheet was pushed
  // into the host's cache. Otherwise the plain XML is answered. The pushed sheet is then served at
  // "/q7/web_stats_to_html.xsl" by HandleCachedContent.
  if (asHTML && host && host->GetProject() &&
      PushXSLFileInCache(VString(kStatsStyleSheet), host->GetCacheKey(), host->GetProject()->GetSettings()->GetWebFolderPath()))
    AppendXSLReferenceInXMLString(text, VString(kStatsStyleSheet));
  AnswerSmallPage(response, text.ToUTF8(), "application/xml");
  // Unlike the other small pages, the statistics answer may be compressed.
  response->AllowCompression(true, -1, -1);
  return 0;
}

// "/q7sync/" and "/q7sqlauth/": in a pooled web process of their own, never kept.
VError HandleCooperativeAction(IHTTPResponse* response, VWebMessage_CallCooperativeAction::CooperativeActionType type) {
  // GetPatterns already leaves these URLs out with preemptive processes; this check also covers a
  // direct call.
  if (VWebSettings::Get().GetUsePreemptiveQ7Processes()) return MakeHTTPStatusError(404);
  // Both actions must be installed before either URL answers; one alone is not enough.
  if (!VQ7URLHTTPRequestHandler::GetSynchronisationAction() || !VQ7URLHTTPRequestHandler::GetSQLAuthenticationAction())
    return MakeHTTPStatusError(404);
  // Passwords, tickets and records travel here: never over plain HTTP.
  if (!response->IsSecured()) return MakeHTTPStatusError(403);
  VQ7WebSessionManager* manager = VQ7WebSessionManager::Get();
  // The process is retained for this one request only. It is released right after the send,
  // whatever the send returned.
  VQ7WebProcess* process = manager->RetainWebProcess(0, VString(), response->GetRequest()->GetConnectionUUID(), false);
  // No web process could be had: 503.
  if (!process) return MakeHTTPStatusError(503);
  auto message = kelp::VRefPtr<VWebMessage_CallCooperativeAction>::Adopt(new VWebMessage_CallCooperativeAction(response, type));
  VError error = process->DoSendMessage(message.Get());
  manager->ReleaseWebProcess(process);
  return error;
}

// A ".shtm" or ".shtml" page: the web folder's file, as the default handler answers it (never a 304
// or a part: the rendering changes although the file does not), rendered in the session's process.
VError HandleSemiDynamicPage(IHTTPResponse* response) {
  IVirtualHost* host = response->GetVirtualHost();
  IHTTPServerProject* project = host ? host->GetProject() : nullptr;
  // Each step may be missing: no host, no project or no default handler all end in the 500 below.
  IHTTPRequestHandler* handler = project ? project->GetDefaultRequestHandler() : nullptr;
  if (!handler) {
    kelp::StThrowError error(MakeHTTPStatusError(500));
    error.SetParameter(VString("reason"), VString("No Default Request Handler"));
    return error.GetError();
  }
  response->SetConditionalAnswersAllowed(false);
  // The default handler loads the web folder's file into the body, or fails with its own error,
  // such as 404 for a missing page.
  VError error = handler->HandleRequest(response);
  VString now;
  kelp::VTime::Now().GetRfc822String(now);
  response->AllowServerCaching(false);
  // Both Expires and Last-Modified are set to the moment of the answer, so each rendering looks
  // new to the browser.
  if (!response->IsResponseHeaderSet(kelp::HEADER_EXPIRES)) response->AddResponseHeader(kelp::HEADER_EXPIRES, now);
  response->AddResponseHeader(kelp::HEADER_LAST_MODIFIED, now);
  // The body is rendered only when the file was loaded; otherwise the default handler's error goes
  // back unchanged.
  if (error == 0) {
    auto message = kelp::VRefPtr<VWebMessage_CallQ7TagsParser>::Adopt(new VWebMessage_CallQ7TagsParser(response));
    error = SendWebMessageToSession(response, message.Get());
  }
  return error;
}

// "/Q7Img/<id>" and "/q7/<name>": what the program put into the page cache for the host (pictures
// of rendered pages, the statistics' style sheet); otherwise the web folder's file.
VError HandleCachedContent(IHTTPResponse* response) {
  IVirtualHost* host = response->GetVirtualHost();
  IHTTPCacheManager* cache = IHTTPServerProject::GetSharedCacheManager();
  std::string body;
  VString type;
  kelp::sLONG8 modified = 0;
  // Entries are looked up by request URL and the host's cache key, so each host sees only what was
  // cached for it.
  if (host && cache && cache->GetCachedContent(response->GetRequestURL(), host->GetCacheKey(), body, type, modified)) {
    response->SetResponseStatusCode(200);
    response->AddResponseHeader(kelp::HEADER_CONTENT_TYPE, type);
    response->SetResponseBody(std::move(body));
    return 0;
  }
  IHTTPRequestHandler* handler = host && host->GetProject() ? host->GetProject()->GetDefaultRequestHandler() : nullptr;
  // With no cached entry, the web folder's file answers; with no host or handler the answer is
  // 404.
  return handler ? handler->HandleRequest(response) : MakeHTTPStatusError(404);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// VQ7URLHTTPRequestHandler

std::vector<VString> VQ7URLHTTPRequestHandler::GetPatterns() const {
  bool preemptive = VWebSettings::Get().GetUsePreemptiveQ7Processes();
  // Every pattern is case-insensitive. The first pattern matches whole names only, so "/q7statsx"
  // and "/q7blank/" are not claimed. "sync" and "sqlauth" are added to the second pattern only
  // with cooperative processes.
  return {VString("(?i)^/q7(webtest|blank|stats|htmlstats|cacheclear)$"),
          VString(std::string("(?i)^/q7(action") + (preemptive ? "" : "|sync|sqlauth") + "|cgi|script)/.*"),
          VString("(?i).*.shtm(|l)$"), VString("(?i)^/q7(img)?/")};
}

VError VQ7URLHTTPRequestHandler::HandleRequest(IHTTPResponse* response) {
  if (!response || !response->GetRequest()) return kelp::_ThrowError(VE_KELP_INVALID_PARAMETER);
  VWebSettings& settings = VWebSettings::Get();
  std::string url = response->GetRequestURL().ToUTF8();
  // A URL ending in '/' gets the index page name. With an index page named "index.shtml", "/dir/"
  // becomes "/dir/index.shtml" and is rendered as a semi-dynamic page.
  if (!url.empty() && url.back() == '/') url += settings.GetIndexPageName().ToUTF8();
  std::string lower = LowerASCII(url);
  auto begins = [&](const char* prefix) { return lower.rfind(prefix, 0) == 0; };
  // The server's own pages exist only once an authentication method guards them.
  bool guarded = settings.GetAuthentificationMethod() != eWebAuthNone;

  // Anything not matched below ends as 404. So does a server page that is matched while no
  // authentication method is set.
  VError error = MakeHTTPStatusError(404);
  // The tests run in this order: "/q7action/x.shtml" is an action, not a semi-dynamic page.
  if (begins("/q7action/")) {
    error = HandleQ7ACTION(response);
  } else if (lower == "/q7webtest") {
    if (guarded) error = HandleQ7WEBTEST(response);
  } else if (lower == "/q7blank") {
    if (guarded) {
      AnswerSmallPage(response, kBlankPage, "text/html");
      error = 0;
    }
  } else if (begins("/q7sync/") && settings.GetAllowQ7SyncURLs()) {
    if (guarded) error = HandleCooperativeAction(response, VWebMessage_CallCooperativeAction::kSynchronisation);
  } else if (begins("/q7sqlauth/")) {
    if (guarded) error = HandleCooperativeAction(response, VWebMessage_CallCooperativeAction::kSQLAuthentication);
  } else if (lower == "/q7stats" || lower == "/q7htmlstats" || lower == "/q7cacheclear") {
    if (guarded) error = HandleQ7STATS(response, lower == "/q7cacheclear", lower == "/q7htmlstats");
  } else if (begins("/q7cgi/")) {
    error = HandleQ7CGI(response);
  } else if (lower.find(".shtm") != std::string::npos) {
    error = HandleSemiDynamicPage(response);
  } else if (begins("/q7img/") || begins("/q7/")) {
    error = HandleCachedContent(response);
  }
  // Only the HTTP component's 400 is turned into a reply; every other error goes back to the
  // server as it is.
  if (error != 0 && kelp::ComponentOfError(error) == kCOMPONENT_HTTP && kelp::NumberOfError(error) == 400) {
    // A refused session cookie: the answer deletes it, so the browser starts a new session.
    response->ReplyWithStatusCode(400);
    return 0;
  }
  return error;
}

// Runs On Web Authentication by sending a database-method message to the session's web process;
// that process's answer is the result.
VError VQ7URLHTTPRequestHandler::CallOnWebAuthenticationMethod(IHTTPResponse* response) {
  if (!response) return kelp::_ThrowError(VE_KELP_INVALID_PARAMETER);
  auto message = kelp::VRefPtr<VWebMessage_CallQ7DBMethod>::Adopt(
      new VWebMessage_CallQ7DBMethod(response, kDBMethod_OnWebAuthentication));
  return SendWebMessageToSession(response, message.Get());
}

VError VQ7URLHTTPRequestHandler::CallVQ7TagsParser(VDBLanguageContext* context, IHTTPResponse* response,
                                                   const VString* pagePath, bool fullPath, bool dollarForms) {
  if (!response) return kelp::_ThrowError(VE_KELP_INVALID_PARAMETER);
  // Without pagePath, the requested URL names the page.
  VString page = pagePath ? *pagePath : response->GetRequestURL();
  VString type;
  sLONG charset = 0;
  response->GetResponseContentType(type, &charset);
  // Only parsable MIME types are rendered. Any other type leaves the response untouched and
  // returns 0 without setting caching headers.
  if (!CHTTPServerComponent::IsMIMETypeParsable(type)) return 0;
  // A missing or invalid charset is taken as UTF-8 for decoding and for re-encoding the rendering.
  if (charset <= 0) charset = kelp::VTC_UTF_8;

  VError result = 0;
  VString text;
  DecodePageBytes(response->GetResponseBody(), charset, text);
  // An empty or undecodable body returns 0 before the caching headers are set.
  if (text.IsEmpty()) return 0;
  VString filePath;
  // With fullPath, page is already a disk path. Otherwise the host resolves the URL, and a failed
  // resolution leaves the parser without a file path.
  if (fullPath) {
    filePath = page;
  } else if (IVirtualHost* host = response->GetVirtualHost()) {
    if (host->ResolveURLPath(page, filePath) != 0) filePath.Clear();
  }
  // Without a language context nothing is rendered, but the caching headers below are still
  // applied.
  if (context) {
    kelp::VFilePath path(filePath);
    VQ7TagsParser parser(context, filePath.IsEmpty() ? nullptr : &path, false, GetCurrentQ7Task());
    parser.SetDollarForms(dollarForms);
    VString output;
    result = parser.Parse(text, output);
    std::string bytes;
    if (result != 0) {
      // The page's own text (its code) is never sent in place of the rendering.
      response->SetResponseBody(std::string());
      response->SetContentLengthHeader(0);
    } else if (!output.IsEmpty() && kelp::VTextConverters::ConvertFromVString(charset, output, bytes)) {
      response->SetContentLengthHeader(kelp::VSize(bytes.size()));
      response->SetResponseBody(std::move(bytes));
      response->SetContentTypeHeader(type, charset);
    }
  }
  VString now;
  kelp::VTime::Now().GetRfc822String(now);
  response->AllowServerCaching(false);
  response->AllowCompression(true, -1, -1);
  if (!response->IsResponseHeaderSet(kelp::HEADER_EXPIRES)) response->AddResponseHeaderByName(VString("Expires"), now);
  if (!response->IsResponseHeaderSet(kelp::HEADER_LAST_MODIFIED))
    response->AddResponseHeaderByName(VString("Last-Modified"), now);
  VString agent, expires;
  // When the user agent contains "msie" and no ETag is set, an ETag is made from the Expires
  // value. The 16 MD5 bytes are written as 32 lowercase hex digits, two per byte, so 0x3f gives
  // "3f". The tag changes whenever Expires does.
  if (response->GetRequestHeader().GetHeaderValue(kelp::HEADER_USER_AGENT, agent) &&
      LowerASCII(agent.ToUTF8()).find("msie") != std::string::npos && !response->IsResponseHeaderSet(kelp::HEADER_ETAG) &&
      response->GetResponseHeader().GetHeaderValue(kelp::HEADER_EXPIRES, expires)) {
    std::string value = expires.ToUTF8();
    uint8_t digest[16];
    kelp::ComputeMD5(value.data(), kelp::VSize(value.size()), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : digest) hex += {kHex[b >> 4], kHex[b & 15]};
    response->AddResponseHeaderByName(VString("ETag"), VString(hex));
  }
  return result;
}

void VQ7URLHTTPRequestHandler::SetCooperativeActions(CooperativeAction synchronise, CooperativeAction authenticate) {
  // Stored in atomics, so installing the actions and reading them on the server's threads do not
  // race.
  gSynchronise = synchronise;
  gAuthenticate = authenticate;
}
VQ7URLHTTPRequestHandler::CooperativeAction VQ7URLHTTPRequestHandler::GetSynchronisationAction() { return gSynchronise; }
VQ7URLHTTPRequestHandler::CooperativeAction VQ7URLHTTPRequestHandler::GetSQLAuthenticationAction() { return gAuthenticate; }

VString _BeautifyIPString(const VString& address) {
  std::string text = address.ToUTF8();
  // An address starting with "::ffff:" and holding a '.' keeps only the dotted IPv4 part; an IPv6
  // address without a dot is returned unchanged.
  if (text.rfind("::ffff:", 0) == 0 && text.find('.') != std::string::npos) text = text.substr(7);
  return VString(text);
}

// ---------------------------------------------------------------------------------------------------
// VQ7ErrorProcessingHandler

VError VQ7ErrorProcessingHandler::ProcessError(IHTTPResponse* response, VError error) {
  // Only HTTP errors are considered; any other error passes through untouched.
  if (!response || kelp::ComponentOfError(error) != kCOMPONENT_HTTP) return error;
  auto code = kelp::NumberOfError(error);
  // Only 404 and 405, and only when the database defines a web method; otherwise the server's own
  // error answer stands.
  if ((code != 404 && code != 405) || !DefinesWebMethods()) return error;
  // On Web Connection answers instead: what the server put on its refusal goes.
  if (code == 405) response->GetResponseHeader().RemoveHeader(kelp::HEADER_ALLOW);
  // The status the request ends with unless the method answers: the session of a browser whose
  // first request fails this way does not stay.
  response->SetResponseStatusCode(sLONG(code));
  // The form is loaded before On Web Connection runs, as for "/q7cgi/".
  response->GetRequest()->GetHTMLForm();
  auto message = kelp::VRefPtr<VWebMessage_CallQ7CGI>::Adopt(new VWebMessage_CallQ7CGI(response));
  VError result = SendWebMessageToSession(response, message.Get());
  // A failure to reach the session replaces the original error.
  if (result != 0) return result;
  sLONG status = response->GetResponseStatusCode();
  // A page, a redirection, or an answer already sent by the method stands as it is.
  if (!response->GetResponseBody().empty() || (status >= 300 && status <= 399) || response->IsResponseSent()) return 0;
  // A 405 that the method left unanswered becomes a 200 with an empty body.
  if (code == 405) {
    response->SetResponseStatusCode(200);
    return 0;
  }
  // A 404 the method did not answer stays a 404 for the server to report.
  return MakeHTTPStatusError(404);
}
