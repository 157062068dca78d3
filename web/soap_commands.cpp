// The web service commands: the client's (parameters, the call, results, errors, credentials and
// options, through the process's VSOAPClient) and those of a method published as a web service (the
// request's information and its fault, through the VSOAPContext its process serves).
#include "web/soap_commands.h"

#include "components/http/http_server_component.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/runtime_link.h"
#include "language/syntax/definition/command_table.h"
#include "platform/nuvo/vhttp_header.h"
#include "web/soap_context.h"
#include "web/soap_values.h"

using kelp::VString;

// The returned client already carries a reference for the caller. When the context has none yet, a
// new client is stored in it, so every later command of the same process finds that client and
// whatever options were set on it.
VSOAPClient* RetainLanguageContextSOAPClient(VDBLanguageContext* context) {
  if (!context) return nullptr;
  if (VSOAPClient* client = context->RetainSOAPClient()) return client;
  auto* client = new VSOAPClient;
  context->SetSOAPClient(client);
  return client;
}

namespace {

// The client of the calling process (retained), or null.
kelp::VRefPtr<VSOAPClient> ClientOf(runtimeq7Link* link) {
  // Adopt rather than retain: the helper's reference becomes the wrapper's and is released when
  // the command returns.
  return kelp::VRefPtr<VSOAPClient>::Adopt(RetainLanguageContextSOAPClient(GetLinkContext(link)));
}

// The SOAP request the calling process serves (retained), or null.
kelp::VRefPtr<VSOAPContext> RequestOf(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  // A missing language context gives null, so each request command returns without effect.
  return kelp::VRefPtr<VSOAPContext>::Adopt(context ? context->RetainSOAPContext() : nullptr);
}

// The number of parameters passed: the last position that holds one.
int32_t CountParams(const runtimeq7Link* link, int32_t most) {
  // Gaps do not lower the count: with positions 1, 2 and 4 passed and 3 omitted, the result is 4.
  int32_t count = 0;
  for (int32_t n = 1; n <= most; ++n)
    if (IsParamPassed(link, n)) count = n;
  return count;
}

}  // namespace

void do_SoapSetParam(runtimeq7Link* link) {
  auto client = ClientOf(link);
  if (!client) return;
  VString name, type;
  GetStringParam(link, 1, name);
  // A type name is given only when position 3 is passed and reads as a string; otherwise AddParam
  // gets null. Position 2 is handed over by number, so AddParam reads the variable or method
  // parameter itself.
  bool typed = IsParamPassed(link, 3) && GetStringParam(link, 3, type);
  client->AddParam(link, name, 2, typed ? &type : nullptr);
  SetOKVariable(link, client->IsOK());
}

void do_SoapCallWebService(runtimeq7Link* link) {
  auto client = ClientOf(link);
  if (!client) return;
  VString url, action, method, space;
  GetStringParam(link, 1, url);
  GetStringParam(link, 2, action);
  GetStringParam(link, 3, method);
  GetStringParam(link, 4, space);
  int32_t mode = 0;
  bool keepAlive = false;
  bool call = true;
  // With five positions, a star in the fifth means keep-alive and mode stays 0; with six, the
  // fifth is the mode and the sixth the star. Fewer than four positions skip the call altogether.
  switch (CountParams(link, 6)) {
    case 4: break;
    case 5:
      if (IsStarParam(link, 5)) keepAlive = true;
      else if (!GetLongOptParam(link, 5, &mode)) mode = 0;
      break;
    case 6:
      if (!GetLongOptParam(link, 5, &mode)) mode = 0;
      keepAlive = IsStarParam(link, 6);
      break;
    default: call = false; break;
  }
  // CallWebService reports success as 0, which is why OK tests result == 0.
  int32_t result = call ? client->CallWebService(link, url, action, method, space, mode, keepAlive) : 0;
  // Compression holds for one call.
  client->SetCompress(false);
  SetOKVariable(link, result == 0);
}

void do_WebServiceResult(runtimeq7Link* link) {
  auto client = ClientOf(link);
  if (!client) return;
  VString name;
  // A star in position 2 counts as no name. For example, the first result with a star in position
  // 2 reads the first result and forgets the reply, like the one-parameter form.
  if (IsParamPassed(link, 2) && !IsStarParam(link, 2)) {
    GetStringParam(link, 2, name);
    client->GetResult(link, 1, &name, IsStarParam(link, 3));
  } else {
    client->GetResult(link, 1, nullptr, true);
  }
  SetOKVariable(link, client->IsOK());
}

void do_Web_Service_Error_Info(runtimeq7Link* link) {
  auto client = ClientOf(link);
  if (!client) return;
  // The selector goes to the client unchanged, and its text is returned as is.
  returnString(link, client->GetFaultInfo(GetLongParam(link, 1)));
}

void do_send_soap_fault(runtimeq7Link* link) {
  auto request = RequestOf(link);
  if (!request) return;
  VString text;
  GetStringParam(link, 2, text);
  // The parameter's kind picks the form. Any string kind is a fault code used verbatim. A number
  // picks the kind: 1 gives Client, and 2 or any other number gives Server.
  uint8_t kind = GetParamKind(link, 1);
  if (kind == kCV_String || kind == kCV_Text || kind == kCV_FixedString || kind == kCV_Unicode) {
    VString code;
    GetStringParam(link, 1, code);
    // setFault ignores an empty code or text, leaving any earlier fault in place.
    request->setFault(code, text);
  } else {
    request->setFault(GetLongParam(link, 1) == 1 ? kSOAPFault_Client : kSOAPFault_Server, text);
  }
}

void do_send_soap_arg(runtimeq7Link*) {}

// True exactly when the process's language context holds a SOAP context.
void do_is_soap_req(runtimeq7Link* link) { returnBool(link, bool(RequestOf(link))); }

void do_Get_Soap_info(runtimeq7Link* link) {
  auto request = RequestOf(link);
  if (!request) return;
  int32_t selector = GetLongParam(link, 1);
  VDBLanguageContext* context = GetLinkContext(link);
  // The response gives access to the request's headers. Without it, selector 2 returns an empty
  // text and selector 3 returns nothing.
  auto response = kelp::VRefPtr<IHTTPResponse>::Adopt(context ? context->RetainHTTPResponse() : nullptr);
  switch (selector) {
    case 1: returnString(link, request->GetMethodName()); break;
    case 2: {
      VString action;
      if (response) {
        const kelp::VHTTPHeader& headers = response->GetRequestHeader();
        // The SoapAction header comes first; only when it is absent is the action parameter of
        // Content-Type used, the form SOAP 1.2 uses.
        if (!headers.GetHeaderValue(VString("SoapAction"), action)) {
          VString contentType;
          if (headers.GetHeaderValue(VString("Content-Type"), contentType)) {
            VString type;
            std::vector<std::pair<VString, VString>> parameters;
            kelp::VHTTPHeader::SplitParameters(contentType, type, parameters);
            for (const auto& [name, value] : parameters)
              if (kelp::EqualASCIINoCase(name.View(), u"action")) {
                action = value;
                break;
              }
          }
        }
        // One quote is stripped at each end, then everything from the first "#": "\"urn:a#b\""
        // becomes urn:a.
        std::u16string text(action.View());
        if (!text.empty() && text.front() == u'"') text.erase(0, 1);
        if (!text.empty() && text.back() == u'"') text.pop_back();
        if (size_t hash = text.find(u'#'); hash != std::u16string::npos) text.erase(hash);
        action = VString(text);
      }
      returnString(link, action);
      break;
    }
    case 3: {
      VString action;
      if (!response) break;
      // Unlike selector 2, the value is returned with its quotes and any "#" part kept.
      response->GetRequestHeader().GetHeaderValue(VString("SOAPAction"), action);
      returnString(link, action);
      break;
    }
    default: break;
  }
}

void do_SetWebServiceAuthentication(runtimeq7Link* link) {
  auto client = ClientOf(link);
  if (!client) return;
  VString user, password;
  GetStringParam(link, 1, user);
  GetStringParam(link, 2, password);
  int32_t method = 0;
  // The star's position depends on whether a method is given. With (user; password; *), method
  // stays 0 and the credentials are the proxy's. With (user; password; 2; *), Digest is used for
  // the proxy.
  int32_t starAt = 3;
  if (IsParamPassed(link, 3) && !IsStarParam(link, 3)) {
    method = GetLongParam(link, 3);
    starAt = 4;
  }
  bool proxy = IsStarParam(link, starAt);
  // Method 0 for a server login becomes 1, so Basic is used. For a proxy login, 0 is passed on as
  // is.
  if (method == 0 && !proxy) method = 1;
  client->AuthorizationSettings(user, password, method, proxy);
}

void do_SetWebServiceOption(runtimeq7Link* link) {
  auto client = ClientOf(link);
  if (!client) return;
  int32_t option = GetLongParam(link, 1);
  // Option 2 alone takes a text; returning here keeps its reference from being read as a number
  // below.
  if (option == 2) {
    VString reference;
    GetStringParam(link, 2, reference);
    client->setSoapHeaderXmlRef(reference);
    return;
  }
  int32_t value = GetLongParam(link, 2);
  switch (option) {
    case 1: client->SetTimeout(value); break;
    case 3: client->SetSoapVersion(value); break;
    // Options 4 to 6 turn on only for positive values, while option 7 turns off only for 0. A
    // value of -1 therefore disables 4 to 6 but keeps the certificate check.
    case 4: client->SetShowAuthenticationDialog(value > 0); break;
    case 5: client->SetResetAuthenticationAfterCall(value > 0); break;
    case 6: client->SetCompress(value > 0); break;
    case 7: client->SetVerifyServer(value != 0); break;
    default: break;
  }
}

void RegisterWebServiceCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_SoapSetParam),         Q7_ROUTINE(do_SoapCallWebService), Q7_ROUTINE(do_WebServiceResult),
      Q7_ROUTINE(do_Web_Service_Error_Info), Q7_ROUTINE(do_send_soap_fault),  Q7_ROUTINE(do_send_soap_arg),
      Q7_ROUTINE(do_is_soap_req),          Q7_ROUTINE(do_Get_Soap_info),      Q7_ROUTINE(do_SetWebServiceAuthentication),
      Q7_ROUTINE(do_SetWebServiceOption)};
  RegisterCommandRoutines(kRoutines);
}
