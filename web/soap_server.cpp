// The SOAP server in a web process: the request checked and parsed, the published method called
// through the action calls, its reply or a fault written.
#include "web/soap_server.h"

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "components/http/http_server_component.h"
#include "core/text/localization_manager.h"
#include "core/text/mac_handle_values.h"
#include "core/value/array_elements.h"
#include "language/runtime/database_language.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "platform/basalt/vprocess.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtext_converters.h"
#include "platform/marlo/vxml_untrusted.h"
#include "platform/os/handles.h"
#include "process/q7_task.h"
#include "structure/method_list.h"
#include "structure/q7_database.h"
#include "web/action_calls.h"
#include "web/proc_info_manager.h"
#include "web/soap_context.h"
#include "web/soap_values.h"
#include "web/string_buffer.h"
#include "web/web_services.h"
#include "web/web_settings.h"

using kelp::VString;

// The header's extern declarations are seen before these definitions, so these namespace-scope
// const arrays get external linkage instead of the internal linkage a const would otherwise have.
// SOAP_HandleSoapRequest and SOAP_CallQ7Method pass them as the fault descriptions, which also go
// into the log as they are.
const char CONST_STRING_REQUEST_TOO_BIG[] = "Request too big. Processing denied.";
const char CONST_STRING_NO_XML_PROVIDED[] = "No XML was provided.";
const char CONST_STRING_OUT_OF_MEMORY[] = "Out Of Memory.";
const char CONST_STRING_SOAP_NOT_ENABLED[] = "SOAP is not activated on this Server.";
const char CONST_STRING_BAD_URL[] = "Bad Url.";
const char CONST_STRING_URL_MUST_START_WITH_SOAP[] = "SOAP Urls must start with /Q7SOAP";
const char CONST_STRING_BAD_REQUEST[] = "Bad Request.";
const char CONST_STRING_NO_SUCH_FONCTION_PUBLISHED[] = "No such function is published on this server.";
const char CONST_STRING_ERROR_WHILE_CALLING_REMOTE_METHOD[] = "A problem occurred while calling the remote method.";
const char CONST_STRING_ERROR_WHILE_EXECUTING_REMOTE_METHOD[] =
    "A problem occurred while executing the web service method.";
const char CONST_STRING_SOAP_SERVER_TOO_BUSY[] = "SOAP Server is too busy.";

namespace {

constexpr char kSOAP11Envelope[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char kSOAP11Encoding[] = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr char kSOAP12Envelope[] = "http://www.w3.org/2003/05/soap-envelope";
constexpr char kSOAP12Encoding[] = "http://www.w3.org/2003/05/soap-encoding";
constexpr char kSOAP12RPC[] = "http://www.w3.org/2003/05/soap-rpc";
constexpr char kXSD2001[] = "http://www.w3.org/2001/XMLSchema";
constexpr char kXSI2001[] = "http://www.w3.org/2001/XMLSchema-instance";

// Holds the DOM serializer installed through SetSOAPDomReferenceSerializer and is null until one
// is installed. Being atomic, a store and the loads made while requests run on other threads do
// not form a data race.
std::atomic<SOAPDomReferenceSerializer> sDomSerializer{nullptr};

// The length is checked first so that substr never comes up short. Only the first prefix.size()
// UTF-16 units are compared, ignoring ASCII case; e.g. "/Q7SOAP/DOC" begins with u"/q7soap".
bool BeginsWithASCIINoCase(const VString& text, std::u16string_view prefix) {
  if (size_t(text.GetLength()) < prefix.size()) return false;
  return kelp::EqualASCIINoCase(text.View().substr(0, prefix.size()), prefix);
}

// The envelope's opening in the version (1: SOAP 1.2), shared by the replies and the faults.
void AppendEnvelopeOpening(StStringBuffer& buffer, int32_t version) {
  // The declaration names UTF-8, which matches the UTF-8 StStringBuffer that both callers create.
  buffer.AppendCString("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n");
  // SOAP 1.2 puts no encodingStyle on the Envelope, while SOAP 1.1 puts it there. For 1.2 replies,
  // SOAP_MakeSOAPResult adds it to the response element instead.
  if (version == 1) {
    buffer.AppendCString("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"").AppendCString(kSOAP12Envelope);
    buffer.AppendCString("\" xmlns:SOAP-ENC=\"").AppendCString(kSOAP12Encoding);
  } else {
    buffer.AppendCString("<SOAP-ENV:Envelope SOAP-ENV:encodingStyle=\"").AppendCString(kSOAP11Encoding);
    buffer.AppendCString("\" xmlns:SOAP-ENV=\"").AppendCString(kSOAP11Envelope);
    buffer.AppendCString("\" xmlns:SOAP-ENC=\"").AppendCString(kSOAP11Encoding);
  }
  // Both versions declare the xsd and xsi prefixes that the xsi:type attributes of replies rely
  // on. The leading quote closes whichever attribute the version branch left open.
  buffer.AppendCString("\" xmlns:xsd=\"").AppendCString(kXSD2001);
  buffer.AppendCString("\" xmlns:xsi=\"").AppendCString(kXSI2001).AppendCString("\">\n");
}

void SetSOAPContentType(IHTTPResponse* response, int32_t version) {
  // The type is application/soap+xml for SOAP 1.2 and text/xml for 1.1. Both are declared UTF-8,
  // the set the buffers write.
  response->SetContentTypeHeader(VString(version == 1 ? "application/soap+xml" : "text/xml"), kelp::VTC_UTF_8);
}

// A line of the log of component 'SOAP': the fault, the task, the status as given and the peer.
void LogFault(const VString& kindText, const VString& text, IHTTPResponse* response, int32_t status) {
  kelp::VProcess* process = kelp::VProcess::Get();
  // Without a process object there is no logger, so the fault goes unlogged; the caller still
  // writes the reply.
  if (!process) return;
  // The status is logged as passed, before SOAP_ReplyWithFault turns 0 into 500. A logged 0
  // therefore means the default status.
  std::string line = "[SOAP] task " + std::to_string(kelp::VTask::GetCurrentID()) + ", error_code " +
                     std::to_string(status);
  // The peer address is added only when the response still carries its request.
  if (response && response->GetRequest()) line += ", peer_addr " + response->GetRequest()->GetPeerIP().ToUTF8();
  line += ": Fault Kind: " + kindText.ToUTF8() + ", Description: " + text.ToUTF8();
  process->GetLogger()->Log(kelp::kMessageError, VString(line));
}

// The language context of the running process for the application database.
VDBLanguageContext* CurrentLanguageContext() {
  // The running task's own context takes precedence over the process context of the application
  // database. The result is null when neither exists, and SOAP_CallQ7Method then runs nothing.
  if (VQ7TaskConcrete* process = GetCurrentQ7Task())
    if (VDBLanguageContext* context = process->GetLanguageContext()) return context;
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  return database ? GetProcessLanguageContext(database) : nullptr;
}

// The value cell of the variable a prototype names ("<>name" for an interprocess variable); null when
// there is none.
ChampVar* FindVariable(VDBLanguageContext* context, const VString& written) {
  // An empty name returns null here before written[0] is read.
  if (!context || written.IsEmpty()) return nullptr;
  // A "<>" prefix selects lookup 2 with the prefix stripped (e.g. "<>vCount" looks up "vCount");
  // other names go to lookup 1 unchanged.
  if (BeginsWithASCIINoCase(written, u"<>"))
    return context->GetVariableValue(2, written.SubString(2, written.GetLength() - 2), 0);
  // Names starting with '$' never resolve, so an output named that way gets no value from a
  // variable.
  if (written[0] == u'$') return nullptr;
  return context->GetVariableValue(1, written, 0);
}

// The character set an "encoding=" of XML bytes names (the first one after the first byte), else def.
kelp::sLONG DeclaredEncoding(const std::string& bytes, kelp::sLONG def) {
  // The search starts at byte 1. The name is the text after "encoding=": up to the matching quote
  // when quoted, else up to a space, newline, '?' or '>'. E.g. `<?xml version="1.0"
  // encoding="UTF-16"?>` gives UTF-16.
  size_t at = bytes.find("encoding=", 1);
  if (at == std::string::npos) return def;
  size_t start = at + 9;
  std::string name;
  if (start < bytes.size() && (bytes[start] == '"' || bytes[start] == '\'')) {
    char quote = bytes[start];
    size_t end = bytes.find(quote, start + 1);
    // Without a closing quote, the name runs to the end of the bytes.
    name = bytes.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
  } else {
    size_t end = bytes.find_first_of(" \n?>", start);
    name = bytes.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  kelp::sLONG code = kelp::VTextConverters::GetCharSetFromName(VString(name));
  // Names the converters do not know give a code of 0 or less, and def is kept.
  return code > 0 ? code : def;
}

// Removes an XML declaration (from "<?xml" to the first "?>").
void RemoveXMLDeclaration(std::string& xml) {
  // Only the first "<?xml" and the first "?>" count. If that "?>" comes before the "<?xml", the
  // text is left whole.
  size_t open = xml.find("<?xml");
  size_t close = xml.find("?>");
  if (open == std::string::npos || close == std::string::npos || close < open) return;
  // The erase includes the two characters of "?>". The loop then drops line breaks at the start,
  // so the element comes first.
  xml.erase(open, close + 2 - open);
  while (!xml.empty() && (xml.front() == '\n' || xml.front() == '\r')) xml.erase(0, 1);
}

// The method an action names ("Service#Method", quotes around it allowed), from the SOAPAction
// header or the "action" parameter of the content type; empty when there is none.
VString MethodOfAction(IHTTPRequest* request) {
  VString action;
  // The SoapAction header is preferred. Only when it is absent is the content type's "action"
  // parameter read, and if several appear the last one wins.
  if (!request->GetHTTPHeaders().GetHeaderValue(VString("SoapAction"), action)) {
    VString contentType, type;
    std::vector<std::pair<VString, VString>> parameters;
    if (request->GetContentTypeHeader(contentType)) kelp::VHTTPHeader::SplitParameters(contentType, type, parameters);
    for (const auto& [parameterName, value] : parameters)
      if (kelp::EqualASCIINoCase(parameterName.View(), u"action")) action = value;
  }
  std::string text = action.ToUTF8();
  // Surrounding quotes are dropped and the text after the last '#' is the method. E.g.
  // "\"urn:Svc#GetTotal\"" gives "GetTotal". An action without '#' gives an empty name, which
  // SOAP_CallQ7Method answers with Bad Request.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  size_t hash = text.rfind('#');
  return hash == std::string::npos ? VString() : VString(text.substr(hash + 1));
}

// A reader that only learns whether the document is well formed, and why not.
class VWellFormedCheck : public kelp::IXMLSaxHandler {
 public:
  // The element and text callbacks ignore content; only the parse result and FatalError matter to
  // OutputXML.
  void StartElement(std::u16string_view, std::u16string_view, std::u16string_view,
                    const std::vector<kelp::VXMLSaxAttribute>&) override {}
  void EndElement(std::u16string_view, std::u16string_view, std::u16string_view) override {}
  void Characters(std::u16string_view) override {}
  void FatalError(kelp::sLONG8 line, kelp::sLONG8 column, const VString& message) override {
    // Each fatal error overwrites the message, so the last one reported is kept. OutputXML uses it
    // as the fault text and falls back to a generic text when it is empty.
    fMessage = "error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + message.ToUTF8();
  }
  std::string fMessage;
};

}  // namespace

// Replaces any earlier serializer. Storing null removes it, after which DOM outputs come out
// empty.
void SetSOAPDomReferenceSerializer(SOAPDomReferenceSerializer serializer) { sDomSerializer.store(serializer); }

bool SOAP_SerializeDomReference(const VString& reference, std::string& outXML) {
  // Loaded once, so the pointer tested is the same one that is called even if another thread
  // replaces it meanwhile.
  SOAPDomReferenceSerializer serializer = sDomSerializer.load();
  return serializer && serializer(reference, outXML);
}

bool GetXMLContent(const void* bytes, size_t length, kelp::sLONG defaultCharSet, VString& out) {
  // out is cleared first so that a false return leaves it empty.
  out.Clear();
  if (!bytes || length == 0) return false;
  kelp::VSize mark = 0;
  kelp::sLONG charSet = defaultCharSet;
  kelp::sLONG guessed = 0;
  // A byte-order mark overrides defaultCharSet and is skipped through mark. Without one, every
  // byte is converted in the default set.
  if (kelp::VTextConverters::ParseBOM(bytes, kelp::VSize(length), mark, guessed)) charSet = guessed;
  // Bytes that are not valid in the set come out as replacement characters.
  kelp::VTextConverters::ConvertToVString(charSet, static_cast<const char*>(bytes) + mark, kelp::VSize(length) - mark,
                                          out);
  // True only when the conversion produced text; bytes that convert to nothing count as a failure.
  return !out.IsEmpty();
}

// ------------------------------------------------------------------------------------------------
// Faults

kelp::VError SOAP_ReplyWithFault(VSOAPContext* context, int32_t faultKind, const VString& text, IHTTPResponse* response,
                                 int32_t status) {
  VString kindText;
  // Without a context, the kind is named for version 0, the SOAP 1.1 form.
  VSOAPContext::getFaultKindString(faultKind, context ? context->GetSoapVersion() : 0, kindText);
  return SOAP_ReplyWithFault(context, kindText, text, response, status);
}

kelp::VError SOAP_ReplyWithFault(VSOAPContext* context, const VString& faultKindText, const VString& text,
                                 IHTTPResponse* response, int32_t status) {
  // With no response, nothing is logged and nothing is written.
  if (!response) return VE_SOAP_NO_EXCHANGE;
  // Logging comes before the already-sent check, so a second fault for the same exchange still
  // reaches the log even though it is not sent.
  LogFault(faultKindText, text, response, status);
  // A status of 0 means the default. SOAP_CallQ7Method passes 0 when relaying a fault the method
  // itself set.
  if (status == 0) status = 500;
  // An answer already given (a fault, a refusal) stays the only one: the client reads one envelope.
  if (response->IsResponseSent()) return MakeHTTPStatusError(kelp::uLONG(status));
  int32_t version = context ? context->GetSoapVersion() : 0;
  VString description = text.IsEmpty() ? VString("Undefined error.") : text;
  StStringBuffer buffer(kelp::CharSet::UTF8);
  AppendEnvelopeOpening(buffer, version);
  buffer.AppendCString("<SOAP-ENV:Body>\n\t<SOAP-ENV:Fault>\n");
  // The code and the text may carry what the request or the method wrote: they are escaped.
  if (version == 1) {
    // SOAP 1.2 nests the code under Code/Value and the text under Reason. SOAP 1.1 uses the
    // unqualified faultcode and faultstring elements.
    buffer.AppendCString("\t\t<SOAP-ENV:Code>\n\t\t\t<SOAP-ENV:Value>").AppendXMLString(faultKindText);
    buffer.AppendCString("</SOAP-ENV:Value>\n\t\t</SOAP-ENV:Code>\n");
    buffer.AppendCString("\t\t<SOAP-ENV:Reason>").AppendXMLString(description).AppendCString("</SOAP-ENV:Reason>\n");
  } else {
    buffer.AppendCString("\t\t<faultcode>").AppendXMLString(faultKindText).AppendCString("</faultcode>\n");
    buffer.AppendCString("\t\t<faultstring>").AppendXMLString(description).AppendCString("</faultstring>\n");
  }
  buffer.AppendCString("\t</SOAP-ENV:Fault>\n</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>");
  SetSOAPContentType(response, version);
  response->SetResponseStatusCode(status);
  response->SetResponseBody(buffer.GetBytes());
  // The length is the buffer's byte length, which equals the UTF-8 body set just above.
  response->SetContentLengthHeader(kelp::VSize(buffer.GetLength()));
  // Marks the exchange answered, so later faults write nothing more and SOAP_MakeSOAPResult
  // returns early.
  response->SetResponseSent();
  // Even after writing the fault, an error built from the HTTP status is returned so the caller
  // sees the failure.
  return MakeHTTPStatusError(kelp::uLONG(status));
}

// ------------------------------------------------------------------------------------------------
// Requests

kelp::VError SOAP_HandleSoapRequest(IHTTPResponse* response) {
  if (!response || !response->GetRequest()) return VE_SOAP_NO_EXCHANGE;
  IHTTPRequest* request = response->GetRequest();
  const std::string& body = request->GetRequestBody();
  const VString& url = response->GetRequestURL();
  kelp::uLONG8 maximum = VWebSettings::Get().GetMaxIncomingDataSize();
  // The size check comes before any parsing, and a body exactly as large as the maximum is refused
  // too. E.g. with a maximum of 1000, a 1000-byte body gets the too-big fault.
  if (kelp::uLONG8(body.size()) >= maximum)
    return SOAP_ReplyWithFault(nullptr, kSOAPFault_Client, VString(CONST_STRING_REQUEST_TOO_BIG), response, 500);
  if (body.empty())
    return SOAP_ReplyWithFault(nullptr, kSOAPFault_Client, VString(CONST_STRING_NO_XML_PROVIDED), response, 500);

  kelp::VXMLUntrustedLimits limits;
  // The same maximum bounds the untrusted XML parser.
  limits.fMaxBytes = size_t(maximum);
  // Adopt takes over the reference SOAP_ParseXML returns. A null context is answered as out of
  // memory.
  auto context = kelp::VRefPtr<VSOAPContext>::Adopt(SOAP_ParseXML(body.data(), body.size(), &limits));
  if (!context)
    return SOAP_ReplyWithFault(nullptr, kSOAPFault_Server, VString(CONST_STRING_OUT_OF_MEMORY), response, 500);

  VString value;
  // Switching to SOAP 1.2 happens only when there is no SoapAction header, the content type is
  // application/soap+xml and it has an action parameter. Every later fault and the reply then use
  // version 1.
  if (!request->GetHTTPHeaders().GetHeaderValue(VString("SoapAction"), value) &&
      request->GetContentTypeHeader(value)) {
    VString type;
    std::vector<std::pair<VString, VString>> parameters;
    kelp::VHTTPHeader::SplitParameters(value, type, parameters);
    bool action = false;
    for (const auto& [name, parameter] : parameters) action = action || kelp::EqualASCIINoCase(name.View(), u"action");
    if (action && kelp::EqualASCIINoCase(type.View(), u"application/soap+xml")) context->SetSoapVersion(1);
  }

  // What the parse refused: the envelope of another version, too many arguments, XML that is not well
  // formed or not allowed (a document type).
  auto parseFault = [&]() -> bool { return !context->GetFaultCode().IsEmpty() || context->GetErrorState() != 0; };
  auto replyParseFault = [&]() {
    // A fault code the parse set goes out with its text in the context's version. A bare error
    // text becomes a client fault with no context, and so uses the SOAP 1.1 form.
    if (!context->GetFaultCode().IsEmpty())
      return SOAP_ReplyWithFault(context.Get(), context->GetFaultCode(), context->GetFaultString(), response, 500);
    return SOAP_ReplyWithFault(nullptr, kSOAPFault_Client, VString(std::string_view(context->GetErrorText())), response,
                               500);
  };
  if (parseFault()) return replyParseFault();
  // Arguments of any type need a second parse that uses the language context's calc block. It runs
  // only when the first pass found such arguments, and its faults are checked again.
  if (!context->GetAnyTypeArguments().empty()) {
    VDBLanguageContext* language = CurrentLanguageContext();
    SOAP_ParseXML(context.Get(), body.data(), body.size(), language ? language->GetCalcBlock() : nullptr, response);
    if (parseFault()) return replyParseFault();
  }

  // The enablement and URL checks come after parsing, so their faults already use the version the
  // request chose.
  if (!GetAllowSoapServer())
    return SOAP_ReplyWithFault(context.Get(), kSOAPFault_Server, VString(CONST_STRING_SOAP_NOT_ENABLED), response, 500);
  if (url.IsEmpty())
    return SOAP_ReplyWithFault(context.Get(), kSOAPFault_Client, VString(CONST_STRING_BAD_URL), response, 500);
  // E.g. "/Q7SOAP/DOC" passes this check while "/soap" gets the fault.
  if (!BeginsWithASCIINoCase(url, u"/q7soap"))
    return SOAP_ReplyWithFault(context.Get(), kSOAPFault_Client, VString(CONST_STRING_URL_MUST_START_WITH_SOAP),
                               response, 500);
  // OK is returned whatever the call produced; its faults are written into the response, not
  // returned.
  SOAP_CallQ7Method(context.Get(), response);
  return kelp::VE_OK;
}

void SOAP_CallQ7Method(VSOAPContext* context, IHTTPResponse* response) {
  if (!context || !response) return;
  VString name = context->GetMethodName();
  // A document/literal call of a method without inputs has an empty Body: its action names it.
  if (name.IsEmpty()) name = MethodOfAction(response->GetRequest());
  if (name.IsEmpty()) {
    SOAP_ReplyWithFault(context, kSOAPFault_Client, VString(CONST_STRING_BAD_REQUEST), response, 500);
    return;
  }
  VDBLanguageContext* language = CurrentLanguageContext();
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  // A component's method runs in the process's context of the component's database.
  if (application) {
    // The adopted method info is released at scope end. The context is switched only when the
    // method's database differs from the language root's; without a root or method info, it stays.
    auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(application->RetainRunnableMethodInfo(name));
    VDBLanguageRoot* root = language ? language->GetRoot() : nullptr;
    if (method && method->GetDatabase() && root && method->GetDatabase() != root->GetDatabase())
      language = GetProcessLanguageContext(method->GetDatabase());
  }
  VProcInfoManager* manager = VProcInfoManager::Get();
  // Only a method with a published prototype can be called. The prototype is stored in the context
  // so that SOAP_MakeSOAPResult can walk its outputs.
  VProcInfoCellRef prototype = manager ? manager->findPrototypeByName(name) : nullptr;
  if (!prototype) {
    SOAP_ReplyWithFault(context, kSOAPFault_Client, VString(CONST_STRING_NO_SUCH_FONCTION_PUBLISHED), response, 500);
    return;
  }
  context->SetPrototype(prototype);

  VQ7TaskConcrete* process = GetCurrentQ7Task();
  kelp::VRefPtr<VStringOrBlob> result;
  // resultKind starts at 5 and CallQ7Action may overwrite it. SOAP_MakeSOAPResult writes no $0
  // value from result while it stays 5.
  uint8_t resultKind = 5;
  VString text;
  int16_t code = 0;
  if (language) {
    // The response and SOAP context are attached only for this call and are detached at the end
    // whichever branch answered. The action path is "/Q7SOAP/" plus the name.
    language->SetHTTPResponse(response);
    language->SetSOAPContext(context);
    code = CallQ7Action(language, VString("/Q7SOAP/") + name, &result, &resultKind, &text, process);
  }
  const IAuthenticationInfos& credentials = response->GetRequest()->GetAuthenticationInfos();
  int16_t languageError = language ? language->GetError() : 0;
  // A refused web authentication takes precedence over any result: 403 when both a user name and a
  // password were sent, 401 otherwise. E.g. a name without a password gets 401.
  if (process && process->GetWebAuthenticationRefused() != 0) {
    bool withCredentials = !credentials.GetUserName().IsEmpty() && !credentials.GetPassword().IsEmpty();
    response->ReplyWithStatusCode(withCredentials ? 403 : 401);
  } else if (!result) {
    SOAP_ReplyWithFault(context, kSOAPFault_Server, VString(CONST_STRING_ERROR_WHILE_CALLING_REMOTE_METHOD), response,
                        500);
  } else if (code != 0 || languageError != 0) {
    VString message;
    // A positive language error takes its text from resource group 29, with "Error" as fallback. A
    // negative one gets the text of group 90, item 1, followed by the number, e.g. "Error -5" with
    // the fallback.
    if (languageError != 0) {
      if (languageError >= 1) GetApplicationResourceString(29, languageError, message, "Error");
      else {
        GetApplicationResourceString(90, 1, message, "Error ");
        message.AppendLong(languageError);
      }
    } else {
      message = CONST_STRING_ERROR_WHILE_EXECUTING_REMOTE_METHOD;
    }
    SOAP_ReplyWithFault(context, kSOAPFault_Server, message, response, 500);
  } else if (context->GetFaultCode().IsEmpty()) {
    SOAP_MakeSOAPResult(language, context, resultKind, result.Get(), response);
  } else {
    SOAP_ReplyWithFault(context, context->GetFaultCode(), context->GetFaultString(), response, 0);
  }
  if (language) {
    // Cleared so that the next use of this language context starts with no error and no stale
    // response or SOAP context.
    language->SetError(0);
    language->SetHTTPResponse(nullptr);
    language->SetSOAPContext(nullptr);
  }
}

// ------------------------------------------------------------------------------------------------
// Replies

void SOAP_ArrayToText(VSOAPContext* context, const ChampVar& array, StStringBuffer& buffer, bool document) {
  int32_t count = CVArrayCount(array);
  bool soap12 = context && context->GetSoapVersion() == 1;
  // Items are numbered from 1 to count inclusive.
  for (int32_t i = 1; i <= count; ++i) {
    // For arrays of more than 100 items, the task yields once per item so that other tasks run
    // during a long serialization.
    if (count > 100) kelp::VTask::Yield();
    // The document style writes <ns1:item>. SOAP 1.1 RPC writes numbered elements, e.g. the third
    // item as <item3>…</item3>. SOAP 1.2 RPC writes <item xsi:type="xsd:…"> typed by the array's
    // kind.
    if (document) {
      buffer.AppendCString("<ns1:item");
    } else if (!soap12) {
      buffer.AppendCString("<item").AppendLong(i);
    } else {
      buffer.AppendCString("<item xsi:type=\"xsd:").AppendCString(SOAP_LookupTypeName(array.kind, 0)).AppendCString("\"");
    }
    buffer.AppendCString(">");
    auto item = kelp::VRefPtr<VStringOrBlob>::Adopt(new VStringOrBlob);
    SOAP_GetTabElem(array, i, *item);
    VString text;
    // Text is escaped, and a blob is Base64 encoded. An empty blob leaves the element empty.
    if (item->GetString(text)) {
      buffer.AppendXMLString(text);
    } else {
      char** handle = nullptr;
      item->GetBlob(&handle);
      if (handle && *handle) buffer.Base64EncodeAndAppendData(*handle, os::GetHandleSize(handle));
    }
    if (document) buffer.AppendCString("</ns1:item");
    else if (!soap12) buffer.AppendCString("</item").AppendLong(i);
    else buffer.AppendCString("</item");
    buffer.AppendCString(">\n");
  }
}

namespace {

// The XML text of an output declared as XML (kind 36 text, kind 37 DOM reference): the element's XML
// without declaration. False with why when it is not well formed XML.
bool OutputXML(uint8_t declaredKind, VStringOrBlob& value, std::string& outXML, std::string& why) {
  outXML.clear();
  VString text;
  // A blob is decoded as UTF-8 unless it is of the text kind and at least 9 bytes long (the length
  // of "encoding="); then its own encoding declaration may choose the set.
  if (!value.GetString(text)) {
    char** handle = nullptr;
    value.GetBlob(&handle);
    if (handle && *handle) {
      std::string bytes(*handle, size_t(os::GetHandleSize(handle)));
      kelp::sLONG charSet = kelp::VTC_UTF_8;
      if (declaredKind == kSOAPKind_AnyTypeText && bytes.size() >= 9) charSet = DeclaredEncoding(bytes, charSet);
      GetXMLContent(bytes.data(), bytes.size(), charSet, text);
    }
  }
  // For the DOM kind, the serializer's text is returned without the well-formedness check. With no
  // serializer or an empty reference the output stays empty, and the result is still true.
  if (declaredKind == kSOAPKind_AnyTypeDOM) {
    SOAPDomReferenceSerializer serializer = sDomSerializer.load();
    if (serializer && !text.IsEmpty()) serializer(text, outXML);
    return true;
  }
  // Empty text gives an empty element rather than a fault.
  if (text.IsEmpty()) return true;
  outXML = text.ToUTF8();
  RemoveXMLDeclaration(outXML);
  // Written as it is into the reply: it must be well formed, and the reader allows no document type.
  VWellFormedCheck check;
  // On failure, outXML is cleared so that nothing partial is written, and why carries the parser's
  // message.
  if (!kelp::ParseUntrustedXML(outXML, check)) {
    why = check.fMessage.empty() ? std::string("The XML output is not well formed.") : check.fMessage;
    outXML.clear();
    return false;
  }
  return true;
}

}  // namespace

void SOAP_MakeSOAPResult(VDBLanguageContext* languageContext, VSOAPContext* context, uint8_t resultKind,
                         VStringOrBlob* result, IHTTPResponse* response) {
  if (!context || !response || !response->GetRequest()) return;
  // The method answered by itself (or a fault was given): nothing is added.
  if (!response->GetResponseBody().empty() || response->IsResponseSent()) return;
  const VProcInfoCell* prototype = context->GetPrototype();
  int32_t version = context->GetSoapVersion();
  // The URL path alone picks the style for the whole reply. E.g. "/Q7SOAP/DOC/x" is answered in
  // document style, and "/Q7SOAP/" in RPC style.
  bool document = BeginsWithASCIINoCase(response->GetRequest()->GetURLPath(), u"/q7soap/doc");
  // arrays collects the RPC SOAP-ENC:Array blocks. They are appended after the response element,
  // so each href points to a block later in the Body.
  StStringBuffer buffer(kelp::CharSet::UTF8), arrays(kelp::CharSet::UTF8);
  // The document style writes its elements with the prefix ns1: a request without a method element
  // (a method without inputs) or in no namespace gets the service's own, the one the WSDL gives.
  VString replyNamespace = context->GetMethodNamespace();
  // Only the document style falls back to the service namespace; an RPC request without one gets
  // an unprefixed response element.
  if (document && replyNamespace.IsEmpty()) replyNamespace = GetSoapNamespace();
  bool withNamespace = !replyNamespace.IsEmpty();
  // The reply element is the prototype's name followed by "Response", e.g. GetTotal gives
  // <ns1:GetTotalResponse> when a namespace is set.
  VString name = prototype ? prototype->GetName() : context->GetMethodName();

  AppendEnvelopeOpening(buffer, version);
  buffer.AppendCString("<SOAP-ENV:Body>\n");
  buffer.AppendCString(withNamespace ? "<ns1:" : "<").AppendXMLString(name).AppendCString("Response");
  // The namespace comes from the request: escaped, it cannot close the attribute.
  if (withNamespace) buffer.AppendCString(" xmlns:ns1=\"").AppendXMLString(replyNamespace).AppendCString("\"");
  // SOAP 1.2 carries encodingStyle on the response element, because its envelope does not.
  if (version == 1) buffer.AppendCString(" SOAP-ENV:encodingStyle=\"").AppendCString(kSOAP12Encoding).AppendCString("\"");
  buffer.AppendCString(">\n");

  bool hasResultArgument = false;
  // Records whether the prototype declares $0 as an output, which decides where the single
  // rpc:result goes.
  if (prototype)
    for (const auto& argument : prototype->GetArguments())
      if (argument->fOutput == 1 && argument->fNumber == 0) hasResultArgument = true;
  bool rpcResultWritten = false;
  // references numbers the RPC array blocks from 1. previousKind carries the last real value kind,
  // so that an output without a value reuses it for xsi:type.
  int32_t references = 0;
  uint8_t previousKind = 0;
  if (prototype) {
    for (const auto& argument : prototype->GetArguments()) {
      // Only outputs are written, in prototype order.
      if (argument->fOutput != 1) continue;
      VString element = argument->getSoapName();
      // An output without a SOAP name is written as "res1".
      if (element.IsEmpty()) element = "res1";
      uint8_t declared = argument->GetKind();
      // The value: a variable's, the pointed variable's, or $0's text.
      ChampVar* variable = nullptr;
      auto holder = kelp::VRefPtr<VStringOrBlob>::Adopt(new VStringOrBlob);
      bool hasValue = false;
      uint8_t valueKind = previousKind;
      // A numbered output reads the variable of its prototype name. $0 with a pointer result reads
      // the variable the result names. Otherwise $0's text or blob is copied into holder, and it
      // counts as a value only when resultKind is not 5.
      if (argument->fNumber != 0) {
        variable = FindVariable(languageContext, argument->getq7Name());
      } else if (resultKind == kCV_Pointer || resultKind == kCV_LegacyPointer) {
        VString pointed;
        if (result) result->GetString(pointed);
        variable = FindVariable(languageContext, pointed);
      } else if (result) {
        VString text;
        if (result->GetString(text)) holder->SetString(text);
        else {
          char** handle = nullptr;
          result->GetBlob(&handle);
          if (handle) holder->SetBlob(handle);
        }
        hasValue = resultKind != 5;
        valueKind = resultKind;
      }
      // Array variables skip the scalar path. The document style writes the items inline. RPC
      // writes a placeholder and a block, e.g. a second array of three items gives href="#ref-2"
      // and id="ref-2" with arrayType "xsd:…[3]".
      if (variable && SOAP_IsArray(variable->kind)) {
        ++references;
        if (document) {
          buffer.AppendCString("\t<ns1:").AppendXMLString(element).AppendCString(">");
          SOAP_ArrayToText(context, *variable, buffer, true);
          buffer.AppendCString("\t</ns1:").AppendXMLString(element).AppendCString(">");
        } else {
          buffer.AppendCString("\t<").AppendXMLString(element).AppendCString(" href=\"#ref-").AppendLong(references);
          buffer.AppendCString("\"/>");
          arrays.AppendCString("<SOAP-ENC:Array id=\"ref-").AppendLong(references);
          arrays.AppendCString("\" SOAP-ENC:arrayType=\"xsd:").AppendCString(SOAP_LookupTypeName(variable->kind, 0));
          arrays.AppendCString("[").AppendLong(CVArrayCount(*variable)).AppendCString("]\">");
          SOAP_ArrayToText(context, *variable, arrays, false);
          arrays.AppendCString("</SOAP-ENC:Array>");
        }
        continue;
      }
      // A variable of any defined kind is converted through CVtoText. An undefined variable leaves
      // hasValue false and the element empty.
      if (variable && variable->kind != kCV_Undefined) {
        VSOAPClient::CVtoText(*variable, *holder);
        hasValue = true;
        valueKind = variable->kind;
      }
      if (hasValue) previousKind = valueKind;
      // The XML kinds keep their declared kind for the type; every other output is typed by its
      // value's kind.
      uint8_t typeKind = (declared == kSOAPKind_AnyTypeText || declared == kSOAPKind_AnyTypeDOM) ? declared : valueKind;
      // Only one rpc:result is written: before the $0 output when one is declared, else before the
      // first output. E.g. with outputs $1 then $0, it goes just before $0's element.
      if (version == 1 && !document && !rpcResultWritten && (argument->fNumber == 0 || !hasResultArgument)) {
        rpcResultWritten = true;
        buffer.AppendCString("\t<rpc:result xmlns:rpc=\"").AppendCString(kSOAP12RPC).AppendCString("\">");
        buffer.AppendXMLString(element).AppendCString("</rpc:result>\n");
      }
      buffer.AppendCString(document ? "\t<ns1:" : "\t<").AppendXMLString(element);
      if (!document) {
        const char* type = SOAP_LookupTypeName(typeKind, declared);
        // Kinds without a type name are written as xsd:string.
        buffer.AppendCString(" xsi:type=\"xsd:").AppendCString(type ? type : "string").AppendCString("\"");
      }
      buffer.AppendCString(">");
      if (hasValue) {
        char** handle = nullptr;
        holder->GetBlob(&handle);
        // Blobs are Base64 encoded unless the output is declared as text. The XML kinds go in raw
        // on a new line, and anything else is escaped text.
        if (typeKind == kCV_Blob && declared != kCV_Text) {
          if (handle && *handle) buffer.Base64EncodeAndAppendData(*handle, os::GetHandleSize(handle));
        } else if (declared == kSOAPKind_AnyTypeText || declared == kSOAPKind_AnyTypeDOM) {
          std::string xml, why;
          if (!OutputXML(declared, *holder, xml, why)) {
            // The reply is this one fault; nothing of the result follows it.
            SOAP_ReplyWithFault(context, kSOAPFault_Client, VString(why), response, 500);
            return;
          }
          // Appended raw because OutputXML already required the text kind to parse as well-formed
          // XML.
          buffer.AppendCString("\n").AppendRawData(xml.data(), int64_t(xml.size()));
        } else {
          VString text;
          // A blob that is written as text is converted from UTF-8, or from the set its byte-order
          // mark names.
          if (!holder->GetString(text) && handle && *handle) {
            std::string bytes(*handle, size_t(os::GetHandleSize(handle)));
            GetXMLContent(bytes.data(), bytes.size(), kelp::VTC_UTF_8, text);
          }
          buffer.AppendXMLString(text);
        }
      }
      buffer.AppendCString(document ? "</ns1:" : "</").AppendXMLString(element).AppendCString(">\n");
    }
  }
  buffer.AppendCString(withNamespace ? "</ns1:" : "</").AppendXMLString(name).AppendCString("Response>\n");
  // The array blocks follow the closed response element inside the Body.
  if (arrays.GetLength() > 0) buffer.AppendStringBuffer(arrays);
  buffer.AppendCString("</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>");

  bool compress = SOAP_UseHTTPCompression(response);
  // Unlike SOAP_ReplyWithFault, this does not mark the response sent. The now non-empty body is
  // what a later call of this function checks.
  response->SetResponseStatusCode(200);
  response->AllowCompression(compress, -1, -1);
  SetSOAPContentType(response, version);
  response->SetResponseBody(buffer.GetBytes());
  response->SetContentLengthHeader(kelp::VSize(buffer.GetLength()));
}
