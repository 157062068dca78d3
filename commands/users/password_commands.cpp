// The password and login commands: the users editor, the current user's password, the change of
// current user, password checks and their brake, bcrypt password hashes and the client's single
// sign-on identity.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "commands/users/user_command_support.h"
#include "commands/users/user_commands.h"
#include "components/http/http_server_component.h"
#include "core/value/champvar.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vpassword_hash.h"
#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtask.h"
#include "process/method_executor.h"
#include "structure/q7_database.h"
#include "structure/security_items.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

constexpr int16_t kLoginCancelled = -128;
constexpr int16_t kLoginRefused = -9978;
constexpr int32_t kActionChange = 106;
// The database method that authenticates SQL logins may change the user while it answers a request.
constexpr int16_t kOnSQLAuthenticationMethod = 12;

std::atomic<ChangeUserDialog> sChangeUserDialog{nullptr};

// The brake's state: failures counted and the tick of the first one, for every process.
std::mutex sTempoMutex;
int32_t sCount = 0;
kelp::sLONG8 sFirstFailTime = 0;
std::atomic<int32_t> sTempoDelay{10000};
constexpr kelp::sLONG8 kQuickFailureTicks = 600;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The brake

void VChangePasswordTempo::Failed(bool fromInternalDialog) {
  if (fromInternalDialog) return;
  bool pause = false;
  {
    std::lock_guard<std::mutex> lock(sTempoMutex);
    const kelp::sLONG8 now = kelp::VSystem::GetCurrentTicks();
    if (sCount == 0) sFirstFailTime = now;
    if (++sCount < 3) return;
    pause = std::llabs(now - sFirstFailTime) <= kQuickFailureTicks;
    sCount = 0;
  }
  // Only the calling process waits: other processes run meanwhile.
  if (pause) kelp::VTask::Sleep(sTempoDelay.load());
}

void VChangePasswordTempo::SetDelay(int32_t milliseconds) { sTempoDelay.store(milliseconds < 0 ? 0 : milliseconds); }

void VChangePasswordTempo::Reset() {
  std::lock_guard<std::mutex> lock(sTempoMutex);
  sCount = 0;
  sFirstFailTime = 0;
}

void SetChangeUserDialog(ChangeUserDialog dialog) { sChangeUserDialog.store(dialog); }

// ---------------------------------------------------------------------------------------------
// The users editor and the current user's password

void do_changepass(runtimeq7Link* link) {
  if (!CheckForbiddenCommandFromComponent(link)) return;
  // The users editor belongs to the design tools' windows, which no display shows here.
  std::fprintf(stderr, "Q7: the users and groups editor is not available without a display\n");
  SetOKVariable(link, true);
}

void do_savepass(runtimeq7Link* link) {
  if (!CheckForbiddenCommandFromComponent(link)) return SetOKVariable(link, false);
  VSecurityManager* security = ApplicationSecurity(link);
  StUsersAndGroupsLock lock(link, security);
  if (!lock.IsHeld()) return SetOKVariable(link, false);
  VString password;
  GetStringParam(link, 1, password);
  VRefPtr<VSecurityToken> token = CurrentProcessToken();
  if (!token || token->IsDetached()) return SetOKVariable(link, false);
  SetOKVariable(link, security->ChangeUserPassword(token->GetUserID(), password));
  password.Clear();
}

// ---------------------------------------------------------------------------------------------
// The change of current user

namespace {

// Whether the process may change its user: a process answering an HTTP request may only for the
// synchronisation URLs, or while the SQL authentication method runs.
bool MayChangeUser(VDBLanguageContext* context) {
  if (!context) return true;
  auto response = VRefPtr<IHTTPResponse>::Adopt(context->RetainHTTPResponse());
  if (!response) return true;
  if (response->GetRequestURL().ToLowerCase().BeginsWith(VString("/q7sync/"))) return true;
  return context->GetCurrentlyExecutingDatabaseMethodIndex() == kOnSQLAuthenticationMethod;
}

// Logs the process in as the user of parameter 1 (an id or a name) with the password of parameter
// 2: 0 or kLoginRefused.
int16_t ChangeUserByPassword(runtimeq7Link* link, VSecurityManager* security) {
  VString password;
  GetStringParam(link, 2, password);
  VRefPtr<VSecurityToken> token;
  const uint8_t kind = GetParamKind(link, 1);
  if (security && IsNumericalKind(kind)) {
    token = VRefPtr<VSecurityToken>::Adopt(security->RetainToken(GetLongParam(link, 1), password, false));
  } else if (security && IsAlphaKind(kind)) {
    VString name;
    GetStringParam(link, 1, name);
    token = VRefPtr<VSecurityToken>::Adopt(security->RetainToken(name, password, false, nullptr));
  }
  const bool loggedIn = token && security->Login(token.Get(), 1, false, &password);
  password.Clear();
  if (loggedIn) return 0;
  VChangePasswordTempo::Failed(link->IsDialQ7());
  return kLoginRefused;
}

}  // namespace

void do_changepriv(runtimeq7Link* link) {
  // One change of user at a time, across the processes.
  static kelp::VCriticalSection sChangeUserLock;
  kelp::StLocker<kelp::VCriticalSection> serialized(sChangeUserLock);
  // Whether this change succeeded, for the SQL login that the SQL authentication method makes.
  SetProcessAuthentication(false);
  if (!MayChangeUser(GetLinkContext(link))) return SetOKVariable(link, false);
  VSecurityManager* security = ApplicationSecurity(link);
  if (security) security->Sync();
  int16_t code = kLoginCancelled;
  if (link->fParameterCount == 2) {
    code = ChangeUserByPassword(link, security);
  } else if (ChangeUserDialog dialog = sChangeUserDialog.load()) {
    VQ7Database* database = link->GetHostDatabase();
    code = dialog(database ? database : VQ7Database::GetApplicationDatabase());
  }
  if (code == kLoginCancelled) return SetOKVariable(link, false);
  if (code != 0) {
    procerr7(link->fBlock, kActionChange, code);
    return SetOKVariable(link, false);
  }
  SetProcessAuthentication(true);
  SetOKVariable(link, true);
}

// ---------------------------------------------------------------------------------------------
// Password checks and hashes

void do_validatepassword(runtimeq7Link* link) {
  VSecurityManager* security = ApplicationSecurity(link);
  if (security) security->Sync();
  int32_t id = 0;
  if (IsAlphaKind(GetParamKind(link, 1))) {
    VString name;
    GetStringParam(link, 1, name);
    if (security)
      if (auto user = VRefPtr<VUser>::Adopt(security->FindUserByName(name))) id = user->GetID();
  } else {
    id = GetLongParam(link, 1);
  }
  VString password;
  GetStringParam(link, 2, password);
  bool isDigest = false;
  if (link->fParameterCount >= 3) isDigest = GetBoolParam(link, 3);
  // The stored forms are salted hashes: the password is checked against the user's own. A digest
  // given in place of the password is never accepted.
  const bool good = id != 0 && security && security->ValidateUserPassword(id, false, password, isDigest);
  password.Clear();
  if (!good) VChangePasswordTempo::Failed(link->IsDialQ7());
  returnBool(link, good);
}

void do_PasswordHashGenerate(runtimeq7Link* link) {
  VRefPtr<kelp::VJSONObject> options;
  bool produce = true;
  if (link->fParameterCount >= 2) {
    // Options that are no object give no hash (and no error).
    if (GetParamKind(link, 2) == kCV_Object)
      options = VRefPtr<kelp::VJSONObject>::Adopt(RetainJSONObjectParam(link, 2, true));
    produce = options != nullptr;
  }
  if (!options) options = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  // The defaults are written into the caller's options, where the method can read them back.
  const VString algorithmKey("algorithm"), costKey("cost");
  if (options->GetProperty(algorithmKey).IsUndefined())
    options->SetProperty(algorithmKey, kelp::VJSONValue(VString("bcrypt")));
  VString algorithm;
  options->GetProperty(algorithmKey).GetString(algorithm);
  if (algorithm == VString("bcrypt") && !options->GetProperty(costKey).IsNumber())
    options->SetProperty(costKey, kelp::VJSONValue(kelp::Real(kelp::kDefaultHashCost)));
  VString hash;
  if (produce && IsParamPassed(link, 1)) {
    VString password;
    if (GetStringParam(link, 1, password)) kelp::HashGenerate(*options, password, hash);
    password.Clear();
  }
  returnString(link, hash);
}

void do_PasswordHashVerify(runtimeq7Link* link) {
  VString password, hash;
  const bool read = GetStringParam(link, 1, password) && GetStringParam(link, 2, hash);
  const bool good = read && kelp::HashVerify(password, hash);
  password.Clear();
  returnBool(link, good);
}

// ---------------------------------------------------------------------------------------------
// Single sign-on

void do_CurrentClientAuthentication(runtimeq7Link* link) {
  // The login, domain and protocol come from the server a client database is connected to, after a
  // single sign-on through a directory service. A local database, and every database here (no
  // client connection, no directory service), has none: all three are empty.
  VString login, domain, protocol;
  if (link->fParameterCount >= 1) SetStringParam(link, 1, domain);
  if (link->fParameterCount >= 2) SetStringParam(link, 2, protocol);
  returnString(link, login);
}
