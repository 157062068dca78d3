// The web server's authentication manager: the server's own pages guarded, untrustworthy credentials
// refused on every URL, and the challenges of refused requests.
#include "web/authentication_manager.h"

#include "components/http/http_digest.h"
#include "structure/q7_database.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"
#include "structure/security_items.h"
#include "web/url_handler.h"
#include "web/web_messages.h"
#include "web/web_settings.h"

using kelp::VError;
using kelp::VString;

namespace {

VString RealmOf(IHTTPResponse* response) {
  IHTTPServerProject* project = response->GetProject();
  VString realm = project ? project->GetSettings()->GetAuthenticationRealm() : VString();
  if (realm.IsEmpty()) {
    if (VQ7Database* database = VQ7Database::GetApplicationDatabase()) database->GetName(realm, false);
  }
  return realm;
}

}  // namespace

VQ7AuthenticationManager::VQ7AuthenticationManager(VSecurityManager* security) : fSecurity(security) {
  for (const char* pattern : {"(?i)^/q7(webtest|blank|stats|htmlstats|cacheclear)$", "(?i)^/q7(sync|sqlauth)/.*"}) {
    if (kelp::VRegexMatcher* matcher = kelp::VRegexMatcher::Create(VString(pattern)))
      fPatterns.push_back(kelp::VRefPtr<kelp::VRegexMatcher>::Adopt(matcher));
  }
}

VQ7AuthenticationManager::~VQ7AuthenticationManager() = default;

bool VQ7AuthenticationManager::NeedsAuthentication(const VString& path) {
  // Every protected path begins with "/q7": the others never wait for the lock.
  std::u16string_view text = path.View();
  if (text.size() < 3 || text[0] != u'/' || (text[1] != u'q' && text[1] != u'Q') || text[2] != u'7') return false;
  std::lock_guard lock(fLock);
  for (const auto& matcher : fPatterns)
    if (matcher->Find(path, 1, true)) return true;
  return false;
}

VError VQ7AuthenticationManager::CheckAndValidateAuthentication(IHTTPResponse* response) {
  if (!response || !response->GetRequest()) return kelp::_ThrowError(kelp::MakeVError(kelp::kCOMPONENT_KELP, 3));
  IHTTPRequest* request = response->GetRequest();
  VWebSettings& settings = VWebSettings::Get();
  EWebAuthentificationMethod method = settings.GetAuthentificationMethod();
  const IAuthenticationInfos& credentials = request->GetAuthenticationInfos();

  // Credentials any URL may carry, refused before anything reads them.
  if (method != eWebAuthNone) {
    if (credentials.GetAuthenticationMethod() == AUTH_BASIC && !request->IsSecured() && !settings.GetAllowBasicWithoutTLS()) {
      response->ReplyWithStatusCode(403);
      return MakeHTTPStatusError(403);
    }
    if (credentials.GetAuthenticationMethod() == AUTH_DIGEST) {
      IHTTPServerProject* project = response->GetProject();
      EDigestCheck check = project ? project->GetDigestNonces().Check(credentials, RealmOf(response), request->GetURL())
                                   : EDigestCheck::kUnknown;
      if (check != EDigestCheck::kValid) {
        // A stale nonce is challenged again at once, with the mark that lets the client answer it
        // without asking its user again.
        if (check == EDigestCheck::kStale) response->SetAuthenticationChallenge(AUTH_DIGEST, RealmOf(response), request->GetURLPath(), 2, true);
        return MakeHTTPStatusError(401);
      }
    }
  }

  // 1. to 3.
  if (!NeedsAuthentication(request->GetURLPath())) return 0;
  if (method == eWebAuthNone) return 0;  // the URL handler answers 404 for these pages then
  // 4. to 6.
  if (!fSecurity) return MakeHTTPStatusError(1002);
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  bool defined = database && database->IsDatabaseMethodDefined(kDBMethod_OnWebAuthentication);
  bool checkPasswords = settings.GetUseQ7Passwords() && !fSecurity->IsFreeAccess() &&
                        credentials.GetAuthenticationMethod() != AUTH_DIGEST;
  const VString& user = credentials.GetUserName();
  // 7. (Digest without a user name never got here.)
  if (!defined && user.IsEmpty())
    return settings.GetUseQ7Passwords() && !checkPasswords ? 0 : MakeHTTPStatusError(401);
  // 8. and 9.
  bool valid = false;
  if (checkPasswords) {
    VSecurityManager::ETokenError why = VSecurityManager::kTokenOK;
    auto token = kelp::VRefPtr<VSecurityToken>::Adopt(fSecurity->RetainToken(user, credentials.GetPassword(), false, &why));
    valid = token != nullptr;
    if (!valid && kelp::VRefPtr<VUser>::Adopt(fSecurity->FindUserByName(user))) return MakeHTTPStatusError(401);
  }
  if (!valid && !defined) return MakeHTTPStatusError(401);
  // 10. and 11.
  if (defined) return VQ7URLHTTPRequestHandler::CallOnWebAuthenticationMethod(response);
  return 0;
}

VError VQ7AuthenticationManager::SetAuthorizationHeader(IHTTPResponse* response) {
  if (!response || !response->GetRequest()) return kelp::_ThrowError(kelp::MakeVError(kelp::kCOMPONENT_KELP, 3));
  if (response->IsResponseHeaderSet(kelp::HEADER_WWW_AUTHENTICATE)) return 0;
  VWebSettings& settings = VWebSettings::Get();
  const VString& path = response->GetRequest()->GetURLPath();
  if (settings.GetAuthentificationMethod() == eWebAuthBasic) {
    // Basic is never offered where the password would travel in the clear.
    if (!response->IsSecured() && !settings.GetAllowBasicWithoutTLS()) {
      // The refusal may already be written: it becomes a 403 without a challenge.
      response->SetResponseStatusCode(403);
      response->SetResponseBody(std::string("403 Forbidden\n"));
      return 0;
    }
    response->SetAuthenticationChallenge(AUTH_BASIC, RealmOf(response), path, 0);
  } else {
    response->SetAuthenticationChallenge(AUTH_DIGEST, RealmOf(response), path, 2);
  }
  response->SetForceCloseConnection(true);
  return 0;
}
