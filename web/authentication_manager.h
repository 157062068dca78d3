// The web server's authentication manager: asked by the HTTP server before any handler, it guards
// the server's own pages ("/q7webtest", "/q7blank", "/q7stats", "/q7htmlstats", "/q7cacheclear",
// "/q7sync/", "/q7sqlauth/") with the database's passwords or On Web Authentication, and refuses on
// every URL credentials that cannot be trusted: Basic over plain HTTP (unless the settings allow it),
// Digest without a user name or not answering a fresh challenge of this server (stale or replayed).
// The other URLs are authenticated later, in the web process, by On Web Authentication.
#pragma once

#include <mutex>
#include <vector>

#include "components/http/http_server_component.h"
#include "platform/basalt/vregex_matcher.h"

class VSecurityManager;

class VQ7AuthenticationManager : public IAuthenticationManager {
 public:
  // security: the open database's (kept for the manager's life), null when there is none.
  explicit VQ7AuthenticationManager(VSecurityManager* security);

  kelp::VError CheckAuthentication(IHTTPResponse* response) override { return CheckAndValidateAuthentication(response); }
  // 0 lets the request pass; ('HTTP', 401) refuses it (a challenge follows), ('HTTP', 403) refuses
  // Basic credentials over plain HTTP, ('HTTP', 1002) without a security manager.
  kelp::VError CheckAndValidateAuthentication(IHTTPResponse* response);
  // The challenge of the settings' method for a refused request: Basic (only over TLS, unless the
  // settings allow plain HTTP; otherwise the refusal becomes a 403 without challenge) or Digest.
  kelp::VError SetAuthorizationHeader(IHTTPResponse* response) override;

  // True when path (decoded) is one of the server's own pages.
  bool NeedsAuthentication(const kelp::VString& path);

 protected:
  ~VQ7AuthenticationManager() override;

 private:
  std::mutex fLock;
  std::vector<kelp::VRefPtr<kelp::VRegexMatcher>> fPatterns;  // guarded by fLock
  kelp::VRefPtr<VSecurityManager> fSecurity;
};
