// The commands a method answering a web request reads the request with.
#include "web/web_request_commands.h"

#include "components/http/http_digest.h"
#include "components/http/http_server_component.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/syntax/definition/command_table.h"

void do_ValidateDigestWebPassword(runtimeq7Link* link) {
  kelp::VString user, password;
  GetStringParam(link, 1, user);
  GetStringParam(link, 2, password);
  bool right = false;
  VDBLanguageContext* context = GetLinkContext(link);
  if (IHTTPResponse* response = context ? context->RetainHTTPResponse() : nullptr) {
    IHTTPRequest* request = response->GetRequest();
    // The user the credentials name is the one the password is checked for.
    if (request && request->GetAuthenticationInfos().GetAuthenticationMethod() == AUTH_DIGEST &&
        request->GetAuthenticationInfos().GetUserName() == user)
      right = IsDigestResponseRight(request->GetAuthenticationInfos(), password, request->GetRequestMethodName());
    response->Release();
  }
  returnBool(link, right);
}

void RegisterWebRequestCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_ValidateDigestWebPassword),
  };
  RegisterCommandRoutines(kRoutines);
}
