// What the URL handler and the authentication manager claim: the URL handler's patterns (the
// synchronisation URLs only with cooperative web processes), and the paths that need authentication.
#include "web/url_handler.h"

#include <gtest/gtest.h>

#include "platform/basalt/vregex_matcher.h"
#include "web/authentication_manager.h"
#include "web/web_settings.h"

using kelp::VString;

namespace {

// True when any of the patterns matches the path. Each pattern is compiled afresh, and a pattern
// that fails to compile is skipped.
bool Claims(const std::vector<VString>& patterns, const char* path) {
  for (const VString& pattern : patterns) {
    auto matcher = kelp::VRefPtr<kelp::VRegexMatcher>::Adopt(kelp::VRegexMatcher::Create(pattern));
    if (matcher && matcher->Find(VString(path), 1, true)) return true;
  }
  return false;
}

}  // namespace

TEST(URLHandler, ClaimsTheReservedURLsAndSemiDynamicPages) {
  auto handler = kelp::VRefPtr<VQ7URLHTTPRequestHandler>::Adopt(new VQ7URLHTTPRequestHandler());
  // The setting is shared by the whole process, so it is set before GetPatterns and restored to
  // false at the end of the test.
  VWebSettings::Get().SetUsePreemptiveQ7Processes(false);
  std::vector<VString> patterns = handler->GetPatterns();
  for (const char* path : {"/Q7ACTION/Hello", "/q7action/", "/q7cgi/x", "/q7script/a", "/q7sync/x", "/q7sqlauth/x",
                           "/q7webtest", "/Q7Stats", "/q7htmlstats", "/q7cacheclear", "/q7blank", "/a/b.SHTML",
                           "/page.shtm", "/Q7Img/0123", "/q7/web_stats_to_html.xsl"})
    EXPECT_TRUE(Claims(patterns, path)) << path;
  // These are near misses: a suffix after a whole name, a longer prefix word, a suffix after
  // ".shtml", an ordinary page, a reserved word deeper in the path, and a trailing slash on
  // "/q7blank".
  for (const char* path : {"/q7statsx", "/q7actionx/a", "/page.shtmlx", "/index.html", "/x/q7action/a", "/q7blank/"})
    EXPECT_FALSE(Claims(patterns, path)) << path;
  // With preemptive web processes the synchronisation URLs are not the handler's.
  VWebSettings::Get().SetUsePreemptiveQ7Processes(true);
  patterns = handler->GetPatterns();
  EXPECT_FALSE(Claims(patterns, "/q7sync/x"));
  EXPECT_FALSE(Claims(patterns, "/q7sqlauth/x"));
  EXPECT_TRUE(Claims(patterns, "/q7action/x"));
  VWebSettings::Get().SetUsePreemptiveQ7Processes(false);
}

// The manager is built with no owner; only NeedsAuthentication is exercised, on paths alone.
TEST(AuthenticationManager, GuardsOnlyTheServersOwnPages) {
  auto manager = kelp::VRefPtr<VQ7AuthenticationManager>::Adopt(new VQ7AuthenticationManager(nullptr));
  for (const char* path : {"/q7stats", "/Q7STATS", "/q7webtest", "/q7blank", "/q7htmlstats", "/q7cacheclear",
                           "/q7sync/a", "/Q7SQLAUTH/b"})
    EXPECT_TRUE(manager->NeedsAuthentication(VString(path))) << path;
  // Actions, CGI and semi-dynamic pages are left to the application's own methods. "/q7sync"
  // without its slash and the root are not guarded.
  for (const char* path : {"/q7statsx", "/q7action/Hello", "/q7cgi/x", "/page.shtm", "/q7sync", "/"})
    EXPECT_FALSE(manager->NeedsAuthentication(VString(path))) << path;
}
