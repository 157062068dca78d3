// The program's URL handler: the first request handler of the web server. It claims the reserved
// URLs ("/q7action/", "/q7cgi/", the test, blank and statistics pages, "/q7sync/", "/q7sqlauth/") and
// the semi-dynamic pages (".shtm", ".shtml"), answers the small pages on the server's thread and sends
// the rest to the web process of the request's session. The error handler gives On Web Connection the
// requests nothing served (404) and the methods the server refused (405).
#pragma once

#include <vector>

#include "components/http/http_server_component.h"

class VDBLanguageContext;

class VQ7URLHTTPRequestHandler : public IHTTPRequestHandler {
 public:
  std::vector<kelp::VString> GetPatterns() const override;
  kelp::VError HandleRequest(IHTTPResponse* response) override;

  // Runs On Web Authentication for the request in the web process of its session (the
  // authentication manager's road): 0, or the refusal ('HTTP', 401) or another session error.
  static kelp::VError CallOnWebAuthenticationMethod(IHTTPResponse* response);

  // Renders the tags of the page in the response's body with the process's language context (none:
  // only the caching headers), replacing the body, in the character set the page declares or the
  // content type's. pagePath: the page's file (fullPath) or URL, null for the requested URL;
  // dollarForms: the "$Q7..." forms are read. A rendering that fails leaves an empty body, never the
  // page's source: 0 or the tag processor's error.
  static kelp::VError CallVQ7TagsParser(VDBLanguageContext* context, IHTTPResponse* response,
                                        const kelp::VString* pagePath, bool fullPath, bool dollarForms);

  // What serves "/q7sync/" and "/q7sqlauth/" in a web process (the SQL layer installs them); until
  // both are installed those URLs answer 404. Each answers a language error, 0 on success.
  using CooperativeAction = int16_t (*)(VDBLanguageContext* context);
  static void SetCooperativeActions(CooperativeAction synchronise, CooperativeAction authenticate);
  static CooperativeAction GetSynchronisationAction();
  static CooperativeAction GetSQLAuthenticationAction();

 protected:
  ~VQ7URLHTTPRequestHandler() override = default;
};

// An address as the web shows it: an IPv4 address carried in IPv6 loses its "::ffff:" prefix.
kelp::VString _BeautifyIPString(const kelp::VString& address);

class VQ7ErrorProcessingHandler : public IErrorProcessingHandler {
 public:
  kelp::VError ProcessError(IHTTPResponse* response, kelp::VError error) override;

 protected:
  ~VQ7ErrorProcessingHandler() override = default;
};
