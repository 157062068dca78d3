// The web messages run in web processes, the web database methods and the form variables.
#include "web/web_messages.h"

#include <cstdlib>
#include <string>

#include "core/value/champvar.h"
#include "language/runtime/database_language.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "language/runtime/parameter_list.h"
#include "language/runtime/variables.h"
#include "platform/basalt/vtext_converters.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/method_list.h"
#include "structure/q7_database.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"
#include "web/action_calls.h"
#include "web/tags_parser.h"
#include "web/url_handler.h"
#include "web/web_settings.h"

namespace {

// Runs web requests inside the application database's process language context. Each message's
// DoExecute takes that context, hands it the working response through StResponseInContext for the
// length of the work, and runs the language side: compiler_web and the form variables where the
// message needs them, then the On Web Authentication database method and the requested method. A
// non-zero language result turns into an HTTP 500 error held in fError. WebMethodRequestText
// builds the request text passed as $2 to the web database methods. SendWebMessageToSession
// retains a session for the response, delivers a message to it, and releases it again.
constexpr kelp::VError VE_KELP_INVALID_PARAMETER = kelp::MakeVError(kelp::kCOMPONENT_KELP, 3);

// Null when no application database is open; every DoExecute then returns without touching fError.
VDBLanguageContext* CurrentLanguageContext() {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  return database ? GetProcessLanguageContext(database) : nullptr;
}

VQ7Database* DatabaseOf(VDBLanguageContext* context) {
  VDBLanguageRoot* root = context ? context->GetRoot() : nullptr;
  return root ? root->GetDatabase() : nullptr;
}

// Hands the message's response to the language context for the time of the work.
class StResponseInContext {
 public:
  // The destructor sets the response back to null, not to whatever response the context held
  // before.
  StResponseInContext(VDBLanguageContext* context, IHTTPResponse* response) : fContext(context) {
    if (fContext) fContext->SetHTTPResponse(response);
  }
  ~StResponseInContext() {
    if (fContext) fContext->SetHTTPResponse(nullptr);
  }

 private:
  VDBLanguageContext* fContext;
};

// $1 to $4 of the web database methods: the URL, the request text, the client's and the server's
// addresses.
void FillWebMethodParameters(VLanguageParameterList& parameters, const kelp::VString& url, IHTTPRequest* request) {
  parameters.SetText(1, url);
  parameters.SetText(2, WebMethodRequestText(request));
  parameters.SetText(3, _BeautifyIPString(request->GetPeerIP()));
  parameters.SetText(4, _BeautifyIPString(request->GetLocalIP()));
}

}  // namespace

// The request line and the header text each end with CRLF. The body is appended only when it is
// non-empty and the content type's media kind is 2. The charset comes from the header's charset
// parameter, else the server default, else UTF-8.
kelp::VString WebMethodRequestText(IHTTPRequest* request) {
  std::string text = request->GetRequestLine().ToUTF8() + "\r\n" + request->GetHTTPHeaders().ToString().ToUTF8() + "\r\n";
  kelp::VString result(text);
  const std::string& body = request->GetRequestBody();
  kelp::VString contentType;
  if (!body.empty() && request->GetContentTypeHeader(contentType) && kelp::GetMediaTypeKindOf(contentType) == 2) {
    kelp::VString type, charsetName;
    kelp::sLONG charset = 0;
    std::string header = contentType.ToUTF8();
    // The search is case-sensitive. For example, from "text/plain; charset=\"ISO-8859-1\"; x" it
    // takes "\"ISO-8859-1\"; x", cuts at the ';' and drops the first and last characters, leaving
    // ISO-8859-1.
    size_t at = header.find("charset=");
    if (at != std::string::npos) {
      std::string name = header.substr(at + 8);
      size_t end = name.find_first_of("; ");
      if (end != std::string::npos) name = name.substr(0, end);
      if (!name.empty() && name.front() == '"') name = name.substr(1, name.size() >= 2 ? name.size() - 2 : 0);
      charset = kelp::VTextConverters::GetCharSetFromName(kelp::VString(name));
    }
    if (charset <= 0) charset = VWebSettings::Get().GetDefaultCharSet();
    if (charset <= 0) charset = kelp::VTextConverters::GetCharSetFromName(kelp::VString("UTF-8"));
    // At most kWebMethodBodyMaxBytes of the body are decoded. When no trim of 0 to 3 bytes
    // decodes, the body is left out and only the request line and headers are returned.
    size_t size = std::min(body.size(), kWebMethodBodyMaxBytes);
    kelp::VString decoded;
    // The cut may fall inside a character of a multi-byte set: a few bytes fewer then decode.
    for (size_t trim = 0; trim < 4 && trim < size; ++trim) {
      if (kelp::VTextConverters::ConvertToVString(charset, body.data(), size - trim, decoded)) {
        result += decoded;
        break;
      }
    }
  }
  return result;
}

// Accepts 1 to 255 bytes that do not start with a digit. Every byte must be an ASCII letter, a
// digit, '_' or a byte of 0x80 or more, so the non-ASCII letters of UTF-8 pass.
bool IsFormVariableName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  if (name[0] >= '0' && name[0] <= '9') return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
    if (!ok) return false;
  }
  return true;
}


// ------------------------------------------------------------------------------------------------
// compiler_web, the web database methods, the form variables

void _CallCompilerWeb(VDBLanguageContext* context) {
  // Returns silently when there is no database or no method named compiler_web. It clears any
  // abort left by the method so that the steps after it still run.
  VQ7Database* database = DatabaseOf(context);
  if (!database) return;
  auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(database->RetainMethodInfo(kelp::VString("compiler_web")));
  if (!method) return;
  context->ExecuteProjectMethod(method.Get(), 0, nullptr, nullptr, nullptr, 0, 0);
  context->CancelAbort();
}

// Returns a 401 status error when authentication refuses. Any other method number runs only if
// that database method is defined, and an undefined one gives VE_OK.
kelp::VError _CallQ7DBMethod(IHTTPResponse* response, VDBLanguageContext* context, int16_t number) {
  if (!response || !context || !response->GetRequest()) return kelp::_ThrowError(VE_KELP_INVALID_PARAMETER);
  IHTTPRequest* request = response->GetRequest();
  VQ7Database* database = DatabaseOf(context);
  if (!database) return kelp::_ThrowError(VE_KELP_INVALID_PARAMETER);
  VSecurityManager* security = database->GetSecurityManager();
  VWebSettings& settings = VWebSettings::Get();
  const IAuthenticationInfos& credentials = request->GetAuthenticationInfos();
  kelp::VString user = credentials.GetUserName();
  kelp::VString password = credentials.GetPassword();
  kelp::VError error = kelp::VE_OK;
  bool defined = database->IsDatabaseMethodDefined(number);
  kelp::VString url = response->GetRequestedURL();
  // With RemoveSlash set, "/a/b" is passed as "a/b".
  if (settings.GetRemoveSlash() && url.ToUTF8().rfind('/', 0) == 0) url = kelp::VString(url.ToUTF8().substr(1));

  // This branch runs whether or not the method is defined. CallWebAuthentification decides
  // acceptance, and a returned token is logged into the security manager.
  if (number == kDBMethod_OnWebAuthentication) {
    VLanguageParameterList parameters(7, kCV_Boolean);
    FillWebMethodParameters(parameters, url, request);
    int32_t count = 6;
    VSecurityToken* given = nullptr;
    bool accepted = CallWebAuthentification(context, user, password, parameters, count, &given);
    auto token = kelp::VRefPtr<VSecurityToken>::Adopt(given);
    if (!accepted) return MakeHTTPStatusError(401);
    if (token && security) security->Login(token.Get(), 0, true);
    return kelp::VE_OK;
  }

  if (defined) {
    // $5 and $6 are the credentials taken from the request's authentication infos.
    VLanguageParameterList parameters(7, kCV_Undefined);
    FillWebMethodParameters(parameters, url, request);
    parameters.SetText(5, user);
    parameters.SetText(6, password);
    int16_t result = ExecuteDatabaseMethod(database, context, number, 6, parameters.GetCells());
    error = result != 0 ? MakeHTTPStatusError(500) : kelp::VE_OK;
    context->HideDebugWindow();
    context->CancelAbort();
  }
  return error;
}

// Does nothing unless the settings fill variables automatically and the request carries an HTML
// form.
void _SetFormVariables(IHTTPResponse* response, VDBLanguageContext* context) {
  if (!response || !context || !response->GetRequest()) return;
  VWebSettings& settings = VWebSettings::Get();
  if (!settings.GetAutomaticallyFillVariables()) return;
  const kelp::VMIMEMessage* form = response->GetRequest()->GetHTMLForm();
  if (!form) return;
  constexpr uint8_t kProcessScope = 1;
  for (const kelp::VMIMEMessagePart& part : form->GetMIMEParts()) {
    std::string name = part.GetName().ToUTF8();
    // The field name only ever names a process variable: it is never tokenized nor evaluated, so
    // no interprocess variable, array element, field or method call can be reached through it.
    if (!IsFormVariableName(name)) continue;
    kelp::VString variable(name);
    VLanguageParameterList value(2, kCV_Undefined);
    // A part named "OK", in any case, sets the OK variable to whether its data is non-empty. It is
    // never assigned as an ordinary variable.
    if (kelp::EqualASCIINoCase(part.GetName().View(), u"OK")) {
      context->SetOKVariable(!part.GetData().empty());
      continue;
    }
    // Only process variables that already exist are assigned. Arrays, pointers, objects,
    // collections, pictures and undefined variables are left alone.
    ChampVar* existing = context->GetVariableValue(kProcessScope, variable, 0);
    if (!existing) continue;
    uint8_t kind = existing->kind;
    if (IsArrayKind(kind) || kind == kCV_Undefined || kind == kCV_Pointer || kind == kCV_Object ||
        kind == kCV_Collection || kind == kCV_Picture)
      continue;
    if (kind == kCV_Blob) {
      // For a file "a.txt" of type text/plain holding "hi", the BLOB becomes
      // ;filename="a.txt"\r\nContent-Type: text/plain\r\n\r\nhi.
      std::string bytes = ";filename=\"" + part.GetFileName().ToUTF8() + "\"\r\nContent-Type: " +
                          part.GetMediaType().ToUTF8() + "\r\n\r\n" + part.GetData();
      value.SetVValue(1, kelp::VBlobWithPtr(bytes.data(), bytes.size()));
      context->SetVariable(kProcessScope, variable, 0, value.GetElement(1), kSetValueConvert);
      continue;
    }
    // The charset is the part's own, else the server default, else UTF-8. A part that does not
    // decode is skipped.
    kelp::sLONG charset = part.GetMediaTypeCharSet();
    if (charset <= 0) charset = settings.GetDefaultCharSet();
    if (charset <= 0) charset = kelp::VTextConverters::GetCharSetFromName(kelp::VString("UTF-8"));
    kelp::VString text;
    if (!kelp::VTextConverters::ConvertToVString(charset, part.GetData().data(), part.GetData().size(), text)) continue;
    std::string utf8 = text.ToUTF8();
    switch (kind) {
      // The numeric conversions read a leading number: "12abc" gives 12 and "abc" gives 0. A
      // Boolean is false only for "0" or "false" in any case, so an empty value gives true. Kind
      // 25 takes a 64-bit strtoll value.
      case kCV_Real: value.SetVValue(1, kelp::VReal(std::strtod(utf8.c_str(), nullptr))); break;
      case kCV_Boolean:
        value.SetBool(1, !(utf8 == "0" || kelp::EqualASCIINoCase(text.View(), u"false")));
        break;
      case kCV_Integer:
      case kCV_Longint: value.SetLong(1, int32_t(std::strtol(utf8.c_str(), nullptr, 10))); break;
      case 25: value.SetVValue(1, kelp::VLong8(std::strtoll(utf8.c_str(), nullptr, 10))); break;
      default: value.SetText(1, text); break;
    }
    context->SetVariable(kProcessScope, variable, 0, value.GetElement(1), kSetValueConvert);
  }
}

// ------------------------------------------------------------------------------------------------
// The messages

VWebMessage_CallQ7Method::VWebMessage_CallQ7Method(IHTTPResponse* response, const kelp::VString& methodName,
                                                   const kelp::VString& parameter)
    : VWebMessage(response), fMethodName(methodName), fParameter(parameter) {}

// A missing method, or one not published for the web, sets 404 before the response is handed to
// the context. The order is compiler_web, form variables, authentication, then the method with
// fParameter as $1.
void VWebMessage_CallQ7Method::DoExecute() {
  VDBLanguageContext* context = CurrentLanguageContext();
  if (!context) return;
  IHTTPResponse* response = GetWorkingResponse();
  VQ7Database* database = DatabaseOf(context);
  auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(database ? database->RetainRunnableMethodInfo(fMethodName) : nullptr);
  if (!method || !method->GetPublishedWeb()) {
    fError = MakeHTTPStatusError(404);
    return;
  }
  StResponseInContext hold(context, response);
  _CallCompilerWeb(context);
  _SetFormVariables(response, context);
  fError = _CallQ7DBMethod(response, context, kDBMethod_OnWebAuthentication);
  if (fError == kelp::VE_OK) {
    VLanguageParameterList parameters(2, kCV_Undefined);
    parameters.SetText(1, fParameter);
    int16_t result = context->ExecuteProjectMethod(method.Get(), 1, parameters.GetCells(), nullptr, nullptr, 0, 0);
    fError = result != 0 ? MakeHTTPStatusError(500) : kelp::VE_OK;
  }
  context->HideDebugWindow();
  context->CancelAbort();
}

// The connection method runs only after authentication succeeds.
void VWebMessage_CallQ7CGI::DoExecute() {
  VDBLanguageContext* context = CurrentLanguageContext();
  if (!context) return;
  IHTTPResponse* response = GetWorkingResponse();
  StResponseInContext hold(context, response);
  _CallCompilerWeb(context);
  _SetFormVariables(response, context);
  fError = _CallQ7DBMethod(response, context, kDBMethod_OnWebAuthentication);
  if (fError == kelp::VE_OK) {
    fError = _CallQ7DBMethod(response, context, kDBMethod_OnWebConnection);
    kelp::sLONG status = response->GetResponseStatusCode();
    // A connection method that answered nothing leaves the server's 404 page; a redirection stays.
    if (status != 200 && !response->IsResponseSent() && !(status >= 300 && status <= 399)) {
      response->SetResponseStatusCode(404);
      fError = kelp::VE_OK;
    }
  }
  context->HideDebugWindow();
}

void VWebMessage_CallQ7DBMethod::DoExecute() {
  VDBLanguageContext* context = CurrentLanguageContext();
  if (!context) return;
  StResponseInContext hold(context, GetWorkingResponse());
  // Only the numbered database method runs, with no compiler_web and no form variables.
  fError = _CallQ7DBMethod(GetWorkingResponse(), context, fMethodNumber);
}

void VWebMessage_CallQ7TagsParser::DoExecute() {
  VDBLanguageContext* context = CurrentLanguageContext();
  if (!context) return;
  IHTTPResponse* response = GetWorkingResponse();
  StResponseInContext hold(context, response);
  fError = _CallQ7DBMethod(response, context, kDBMethod_OnWebAuthentication);
  if (fError != kelp::VE_OK) return;
  // The language error is cleared whatever the parser returns. A parser error becomes 500 only
  // here, since authentication failure has already returned.
  kelp::VError error = VQ7URLHTTPRequestHandler::CallVQ7TagsParser(context, response, nullptr, false, true);
  context->SetError(0);
  context->HideDebugWindow();
  context->CancelAbort();
  if (error != kelp::VE_OK) fError = MakeHTTPStatusError(500);
}

void VWebMessage_CallCooperativeAction::DoExecute() {
  // Starts at 1, so with no context, or with no registered action, the result is 500 when fError
  // is still OK.
  int16_t languageResult = 1;
  VDBLanguageContext* context = CurrentLanguageContext();
  if (context) {
    StResponseInContext hold(context, GetWorkingResponse());
    // Synchronisation authenticates first. SQL authentication calls its action without the web
    // authentication method.
    if (fType == kSynchronisation) {
      fError = _CallQ7DBMethod(GetWorkingResponse(), context, kDBMethod_OnWebAuthentication);
      auto synchronise = VQ7URLHTTPRequestHandler::GetSynchronisationAction();
      if (fError == kelp::VE_OK && synchronise) languageResult = synchronise(context);
    } else if (fType == kSQLAuthentication) {
      if (auto authenticate = VQ7URLHTTPRequestHandler::GetSQLAuthenticationAction()) languageResult = authenticate(context);
    }
  }
  if (fError == kelp::VE_OK) fError = languageResult != 0 ? MakeHTTPStatusError(500) : kelp::VE_OK;
}

// ------------------------------------------------------------------------------------------------

kelp::VError SendWebMessageToSession(IHTTPResponse* response, VWebMessage* message) {
  // When no session can be retained, the manager's error is returned and the message is never
  // sent.
  VQ7WebSessionManager* manager = VQ7WebSessionManager::Get();
  kelp::VError error = kelp::VE_OK;
  VQ7WebSession* session = manager->RetainSession(response, &error);
  if (!session) return error;
  error = session->DoSendMessage(message);
  // The status the request ends with decides whether a session refused at once is kept.
  if (error != kelp::VE_OK && kelp::ComponentOfError(error) == kCOMPONENT_HTTP && kelp::NumberOfError(error) >= 400)
    response->SetResponseStatusCode(kelp::sLONG(kelp::NumberOfError(error)));
  // The retained session is released on every path after a successful retain.
  manager->ReleaseSession(session);
  return error;
}
