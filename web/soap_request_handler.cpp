// The SOAP request handler: dispatch of SOAP calls and WSDL requests to the pooled "SOAP Process".
#include "web/soap_request_handler.h"

#include "web/soap_context.h"
#include "web/soap_server.h"

using kelp::VString;

namespace {

// The pattern ignores case and accepts /q7soap or /q7wsdl, alone or followed by "/", "/doc" or
// "/rpc", with an optional trailing slash.
constexpr char16_t kSOAPPattern[] = u"(?i)^/q7(soap|wsdl)(/?$|/doc/?$|/rpc/?$)";
constexpr char16_t kDescriptionPrefix[] = u"/q7wsdl";
constexpr char16_t kCallPrefix[] = u"/q7soap";
constexpr char16_t kSOAPProcessName[] = u"SOAP Process";

// Text shorter than the prefix cannot begin with it, and this check also keeps the compared views
// the same length.
bool BeginsWithASCIINoCase(const VString& text, std::u16string_view prefix) {
  if (size_t(text.GetLength()) < prefix.size()) return false;
  return kelp::EqualASCIINoCase(text.View().substr(0, prefix.size()), prefix);
}

}  // namespace

std::vector<VString> VSOAPRequestHandler::GetPatterns() const { return {VString(kSOAPPattern)}; }

kelp::VError VSOAPRequestHandler::HandleRequest(IHTTPResponse* response) {
  if (!response || !response->GetRequest()) return kelp::_ThrowError(VE_SOAP_NO_EXCHANGE);
  // The URL as received.
  const VString& url = response->GetRequest()->GetURL();
  // Only the first seven characters are compared here, with case ignored; whatever follows the
  // prefix is not checked in this method.
  if (BeginsWithASCIINoCase(url, kDescriptionPrefix)) return _HandleSOAPRequest(response, true);
  if (BeginsWithASCIINoCase(url, kCallPrefix)) return _HandleSOAPRequest(response, false);
  return MakeHTTPStatusError(404);
}

kelp::VError VSOAPRequestHandler::_HandleSOAPRequest(IHTTPResponse* response, bool isDescription) {
  if (!response) return kelp::_ThrowError(VE_SOAP_NO_EXCHANGE);
  VQ7WebSessionManager* manager = VQ7WebSessionManager::Get();
  const kelp::VUUID& connection = response->GetRequest()->GetConnectionUUID();
  VQ7WebProcess* process = manager->RetainWebProcess(0, VString(kSOAPProcessName), connection, true);
  // The result starts as 503, so having no process gives the busy fault below.
  kelp::VError result = MakeHTTPStatusError(503);
  if (process) {
    kelp::VRefPtr<VWebMessage> message =
        isDescription ? kelp::VRefPtr<VWebMessage>::Adopt(new VSOAPMessage_GenerateWSDL(response))
                      : kelp::VRefPtr<VWebMessage>::Adopt(new VSOAPMessage_CallSOAPMethod(response));
    result = process->DoSendMessage(message.Get());
  }
  manager->ReleaseWebProcess(process);
  // The busy fault is sent both when no process was retained and when sending the message returned
  // 503. It is a SOAP server fault even for a WSDL request.
  if (result == MakeHTTPStatusError(503))
    SOAP_ReplyWithFault(nullptr, kSOAPFault_Server, VString(CONST_STRING_SOAP_SERVER_TOO_BUSY), response, 0);
  return result;
}

// This runs inside the web process, and the description's result is kept in fError.
void VSOAPMessage_GenerateWSDL::DoExecute() { fError = SOAP_GenerateWSDL(GetWorkingResponse()); }

void VSOAPMessage_CallSOAPMethod::DoExecute() { fError = SOAP_HandleSoapRequest(GetWorkingResponse()); }
