// The SOAP client of a process: the envelope of a call (RPC or document, SOAP 1.1 or 1.2, headers
// by DOM reference), the exchange over the network framework's HTTP client (credentials, the
// authentication dialog, deflate, a kept connection), the reading of the reply through VSOAPContext,
// and results and faults into language variables.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "components/zip/zip_component.h"
#include "core/text/byte_strings.h"
#include "core/text/legacy_handles.h"
#include "core/text/localization_manager.h"
#include "core/text/mac_handle_values.h"
#include "core/value/array_elements.h"
#include "core/value/champvar.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/language_root.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "platform/marlo/vxml_untrusted.h"
#include "platform/nuvo/vhttp_client.h"
#include "platform/os/handles.h"
#include "structure/q7_database.h"
#include "web/http_client_services.h"
#include "web/soap_context.h"
#include "web/soap_server.h"
#include "web/soap_values.h"
#include "web/string_buffer.h"
#include "web/web_settings.h"

using kelp::VString;

namespace {

// The envelope and encoding namespaces of SOAP 1.1 and SOAP 1.2, and the XML Schema ones.
// _CreateSoapRequest declares them on the envelope. VBodyWriter matches the reply's Body against
// the envelope namespace of the client's version.
constexpr char kEnvelope11[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char kEncoding11[] = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr char kEnvelope12[] = "http://www.w3.org/2003/05/soap-envelope";
constexpr char kEncoding12[] = "http://www.w3.org/2003/05/soap-encoding";
constexpr char kXSD[] = "http://www.w3.org/2001/XMLSchema";
constexpr char kXSI[] = "http://www.w3.org/2001/XMLSchema-instance";

// Types of the errors' texts (string group 94).
enum : int32_t {
  // Each value picks a text of string group 94 through gs in MakeError. That text is the error's
  // action and opens fErrorText, except for kTypeRedirected, whose detail (the location) is the
  // whole text.
  kTypeArrayIntoParameter = 1,
  kTypeConversion = 2,
  kTypeNoSuchResult = 3,
  kTypeRequestFailed = 5,
  kTypeRedirected = 6,
  kTypeUnusable = 7,
  kTypeFault = 8,
  kTypeNotParsed = 9,
  kTypeUnreachable = 10,
  kTypeNoSOAPType = 11,
};

// The database whose Unicode setting texts follow.
VQ7Database* DatabaseOf(runtimeq7Link* link) {
  // Any missing link in the chain (no context, no root) gives null, and the null database is
  // passed on to TextToCv as it stands.
  VDBLanguageContext* context = GetLinkContext(link);
  VDBLanguageRoot* root = context ? context->GetRoot() : nullptr;
  return root ? root->GetDatabase() : nullptr;
}

// True for the kinds from kCV_2DArray through kCV_BooleanArray and for kCV_UnicodeArray. AddParam
// sends such a value as the items of an array element instead of as one text.
bool IsSOAPArrayParameterKind(uint8_t kind) { return (kind >= kCV_2DArray && kind <= kCV_BooleanArray) || kind == kCV_UnicodeArray; }

bool ContainsASCIINoCase(const VString& text, const char* needle) {
  // Lowers ASCII letters byte by byte in the UTF-8 text, so needle must be given in lowercase
  // ASCII; e.g. a typeName "xsd:anyType" contains "anytype".
  std::string lower = text.ToUTF8();
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(needle) != std::string::npos;
}

// The host and port of an http or https URL (port 80 or 443 when none is written).
void ParseURL(const VString& url, std::string& host, int32_t& port) {
  std::string text = url.ToUTF8();
  size_t scheme = text.find("://");
  // The scheme is matched as "https" or "HTTPS" only; any other spelling, or no scheme at all,
  // takes the http default port 80.
  bool secure = scheme != std::string::npos && (text.compare(0, scheme, "https") == 0 || text.compare(0, scheme, "HTTPS") == 0);
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = text.find_first_of("/?#", start);
  std::string authority = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  port = secure ? 443 : 80;
  // A colon separates a port only when it comes after the last ']', so "[::1]" keeps its colons
  // and port 80. "[::1]:81" gives port 81 with the host "[::1]", brackets kept.
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    // atoi gives 0 for an empty or non-numeric port, so "host:" yields port 0.
    port = std::atoi(authority.c_str() + colon + 1);
    authority.erase(colon);
  }
  host = authority;
}

// The byte after the XML declaration that opens bytes ("<?xml" ... ">"), or 0 without one.
size_t FindXmlFirstLine(const std::string& bytes) {
  // The declaration is searched anywhere in the bytes, not only at the start, and the result is
  // the byte after the first '>' that follows it. Callers use it to drop a fragment's declaration
  // before putting the fragment inside the envelope.
  size_t declaration = bytes.find("<?xml");
  if (declaration == std::string::npos) return 0;
  size_t end = bytes.find('>', declaration);
  return end == std::string::npos ? 0 : end + 1;
}

// Removes an XML declaration ("<?xml" up to the next "?>") from text.
void RemoveDeclaration(std::string& text) {
  size_t start = text.find("<?xml");
  if (start == std::string::npos) return;
  // Without a closing "?>" the text is left as it is.
  size_t end = text.find("?>", start);
  if (end != std::string::npos) text.erase(start, end + 2 - start);
}

std::string Quoted(const VString& text) { return "\"" + text.ToUTF8() + "\""; }

// Escapes text for XML character data and attribute values.
std::string Escaped(const VString& text) {
  // AppendXMLString does the escaping; the result is the buffer's bytes.
  StStringBuffer buffer;
  buffer.AppendXMLString(text);
  return buffer.GetBytes();
}

// Writes the Body's content of a reply back as XML: its one element child (the response), or the
// Body itself when it holds several, with the namespace declarations in scope put on the element
// written first, so that the text stands alone.
class VBodyWriter : public kelp::IXMLSaxHandler {
 public:
  // A soapVersion of 1 selects the SOAP 1.2 envelope namespace; any other value selects SOAP 1.1.
  // Only a Body in that namespace is written back.
  explicit VBodyWriter(int32_t soapVersion) : fEnvelope(soapVersion == 1 ? kEnvelope12 : kEnvelope11) {}

  // First pass: count the Body's element children.
  bool fCounting = true;
  int32_t fChildren = 0;
  // The text written during the second pass; SerializeXML copies it into fReplyXML.
  std::string fOut;

  void StartElement(std::u16string_view uri, std::u16string_view localName, std::u16string_view qname,
                    const std::vector<kelp::VXMLSaxAttribute>& attributes) override {
    // Every element pushes its own xmlns declarations onto fScopes, outside the Body as well. Open
    // can then restate the ancestors' declarations on the outermost written element. EndElement
    // pops in step.
    ++fDepth;
    std::vector<std::pair<std::u16string, std::u16string>> declared;
    for (const auto& attribute : attributes)
      if (attribute.fQName == u"xmlns" || attribute.fQName.starts_with(u"xmlns:"))
        declared.emplace_back(attribute.fQName, attribute.fValue);
    fScopes.push_back(declared);
    // fBodyDepth is 0 before the Body is met, the Body's depth while inside it, and -1 after it
    // ends. Only the first Body in the envelope namespace is used.
    if (fBodyDepth == 0) {
      if (localName == u"Body" && VString(uri).ToUTF8() == fEnvelope) {
        fBodyDepth = fDepth;
        // With several children, the Body element itself is written, so the output has one root
        // that wraps all of them.
        if (!fCounting && fChildren > 1) {
          fWriteDepth = fDepth;
          Open(qname, attributes, true);
        }
      }
      return;
    }
    if (fBodyDepth < 0) return;
    if (fCounting) {
      // Only direct children of the Body count: <Body><r><x/></r></Body> counts 1.
      if (fDepth == fBodyDepth + 1) ++fChildren;
      return;
    }
    // With exactly one child, that child is the outermost written element and carries the scope
    // declarations. Its descendants go through the next branch.
    if (fWriteDepth == 0 && fDepth == fBodyDepth + 1 && fChildren == 1) {
      fWriteDepth = fDepth;
      Open(qname, attributes, true);
    } else if (fWriteDepth > 0 && fDepth > fWriteDepth) {
      Open(qname, attributes, false);
    }
  }
  void EndElement(std::u16string_view, std::u16string_view, std::u16string_view qname) override {
    // Closes every written element. When the outermost one closes, fWriteDepth becomes -1, so
    // nothing after it is written.
    if (fWriteDepth > 0 && fDepth >= fWriteDepth) {
      fOut += "</" + VString(qname).ToUTF8() + ">";
      if (fDepth == fWriteDepth) fWriteDepth = -1;
    }
    // Leaving the Body sets fBodyDepth to -1, which stops counting and writing for the rest of the
    // document.
    if (fDepth == fBodyDepth) fBodyDepth = -1;
    fScopes.pop_back();
    --fDepth;
  }
  void Characters(std::u16string_view text) override {
    // The parser hands text over unescaped, so it is escaped again before being written.
    if (fWriteDepth > 0 && fDepth >= fWriteDepth) fOut += Escaped(VString(text));
  }
  // Records a fatal parse error, which Failed() reports.
  void FatalError(kelp::sLONG8, kelp::sLONG8, const VString&) override { fFailed = true; }

  // Prepares the second pass.
  void Rewind() {
    // fChildren is kept for the second pass; the depths and scopes start again from the document's
    // root.
    fCounting = false;
    fDepth = fBodyDepth = fWriteDepth = 0;
    fScopes.clear();
  }
  bool Failed() const { return fFailed; }

 private:
  // Writes the start tag with the element's own attributes as given. The outermost element also
  // receives the declarations still in scope from its ancestors.
  void Open(std::u16string_view qname, const std::vector<kelp::VXMLSaxAttribute>& attributes, bool outermost) {
    fOut += "<" + VString(qname).ToUTF8();
    std::vector<std::u16string> written;
    for (const auto& attribute : attributes) {
      fOut += " " + VString(attribute.fQName).ToUTF8() + "=\"" + Escaped(VString(attribute.fValue)) + "\"";
      written.emplace_back(attribute.fQName);
    }
    if (outermost) {
      // The declarations of the ancestors, innermost first, unless redeclared.
      for (auto scope = fScopes.rbegin(); scope != fScopes.rend(); ++scope)
        for (const auto& [name, value] : *scope) {
          if (std::find(written.begin(), written.end(), name) != written.end()) continue;
          written.push_back(name);
          fOut += " " + VString(name).ToUTF8() + "=\"" + Escaped(VString(value)) + "\"";
        }
    }
    fOut += ">";
  }

  std::string fEnvelope;
  int32_t fDepth = 0, fBodyDepth = 0, fWriteDepth = 0;
  bool fFailed = false;
  std::vector<std::vector<std::pair<std::u16string, std::u16string>>> fScopes;
};

}  // namespace

// ------------------------------------------------------------------------------------------------
// Life

VSOAPClient::VSOAPClient()
    : fServerAuthentication(new kelp::VAuthInfos), fProxyAuthentication(new kelp::VAuthInfos),
      fSavedServerAuthentication(new kelp::VAuthInfos), fSavedProxyAuthentication(new kelp::VAuthInfos) {}

VSOAPClient::~VSOAPClient() = default;

// ------------------------------------------------------------------------------------------------
// Errors

void VSOAPClient::MakeError(int16_t code, int32_t type, const VString& detail) {
  // fErrorText reads "<action> : <detail>", e.g. the text of kTypeUnreachable followed by the
  // host. fOK and fLastError are set before the error is thrown.
  VString action;
  gs(action, 94, type);
  fOK = false;
  fLastError = code;
  if (type == kTypeRedirected) {
    fErrorText = detail;
  } else {
    fErrorText = action;
    fErrorText.AppendUTF8(" : ").AppendString(detail);
  }
  ThrowErrorAndReleaseNoDisplay(new VErrorQ7_generic(code, action, fErrorText));
}

// Clears the fault and the reply's arguments but not fReplyXML, which CallWebService and ReadReply
// clear themselves.
void VSOAPClient::FreeReply() {
  fReplyFaultKind = 0;
  fReplyFaultString.Clear();
  fHasReplyFault = false;
  fReplyArguments.clear();
}

// Clears both the current and the saved credentials of server and proxy. It runs when a kept
// connection moves to another host or port, and after each call when fResetAuthenticationAfterCall
// is set.
void VSOAPClient::ResetAuthorizationSettings() {
  fServerAuthentication->Clear();
  fProxyAuthentication->Clear();
  fSavedServerAuthentication->Clear();
  fSavedProxyAuthentication->Clear();
}

// ------------------------------------------------------------------------------------------------
// Parameters, options and credentials

int32_t VSOAPClient::AddParam(runtimeq7Link* link, const VString& name, int32_t n, const VString* typeName) {
  // Each AddParam starts from a cleared error state, so only the last call's error remains
  // visible.
  fOK = true;
  fLastError = 0;
  fErrorText.Clear();
  // Only a variable or a method parameter can be sent: a value written in the call is refused.
  auto source = kelp::VRefPtr<VDataSource>::Adopt(CreateDataSource(link, n, false));
  // Returns 1 when parameter n cannot be a data source (a value written in the call), and 0 once
  // the parameter is queued.
  if (!source) return 1;
  ChampVar value;
  GetParamCV(link, n, &value);
  soap_rpc_arg argument;
  argument.name = name;
  argument.kind = value.kind;
  if (typeName) argument.typeName = *typeName;
  if (IsSOAPArrayParameterKind(value.kind)) {
    argument.isArray = true;
    // Elements are read from 1 to count as texts; element 0 is not sent.
    int32_t count = CVArrayCount(value);
    for (int32_t i = 1; i <= count; ++i) {
      auto item = kelp::VRefPtr<VStringOrBlob>::Adopt(new VStringOrBlob);
      SOAP_GetTabElem(value, i, *item);
      VString text;
      item->GetString(text);
      argument.items.push_back(text);
    }
  } else {
    argument.value = kelp::VRefPtr<VStringOrBlob>::Adopt(new VStringOrBlob);
    CVtoText(value, *argument.value);
  }
  // Frees the value read by GetParamCV once its text or items have been taken.
  effcv(value);
  // Parameters accumulate in call order until CallWebService clears them after the exchange,
  // whatever its outcome.
  fParameters.push_back(std::move(argument));
  return 0;
}

// Credentials go to the proxy record when proxy is true, else to the server record.
void VSOAPClient::AuthorizationSettings(const VString& user, const VString& password, int32_t method, bool proxy) {
  (proxy ? fProxyAuthentication : fServerAuthentication)->Set(user, password, method);
}

// References accumulate until the end of the next CallWebService.
void VSOAPClient::setSoapHeaderXmlRef(const VString& reference) { fSoapHeaders.push_back(reference); }

bool VSOAPClient::AppendXMLOfReference(const VString& reference, std::string& out) const {
  // A DOM reference is 32 hexadecimal digits; anything else is no header.
  if (reference.GetLength() != 32) return false;
  std::string xml;
  if (!SOAP_SerializeDomReference(reference, xml)) return false;
  // The XML declaration is dropped because the fragment goes inside the envelope.
  out.append(xml, FindXmlFirstLine(xml), std::string::npos);
  return true;
}

// ------------------------------------------------------------------------------------------------
// The envelope

std::string VSOAPClient::_CreateSoapRequest(runtimeq7Link* link, const VString& methodName,
                                            const VString& methodNamespace) {
  (void)link;
  // A non-zero fSoapVersion selects SOAP 1.2 throughout. SOAP 1.1 puts encodingStyle on the
  // Envelope, while 1.2 puts it on the method element.
  bool soap12 = fSoapVersion != 0;
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<SOAP-ENV:Envelope";
  if (!soap12) out += std::string(" SOAP-ENV:encodingStyle=\"") + kEncoding11 + "\"";
  out += std::string(" xmlns:SOAP-ENV=\"") + (soap12 ? kEnvelope12 : kEnvelope11) + "\"";
  out += std::string(" xmlns:SOAP-ENC=\"") + (soap12 ? kEncoding12 : kEncoding11) + "\"";
  out += std::string(" xmlns:xsd=\"") + kXSD + "\" xmlns:xsi=\"" + kXSI + "\">\n";
  if (!fSoapHeaders.empty()) {
    out += "<SOAP-ENV:Header>\n";
    // A reference that does not resolve is skipped; the Header is still written, possibly empty.
    for (const VString& reference : fSoapHeaders) AppendXMLOfReference(reference, out);
    out += "</SOAP-ENV:Header>\n";
  }
  out += "<SOAP-ENV:Body>\n";
  // With bit 1 of fResultMode clear, the request is RPC style: a method element in the "mns"
  // namespace wraps typed parameters. With it set (modes 1 and 3), the request is document style.
  if ((fResultMode & 1) == 0) {
    // The method's name and namespace come from the caller: escaped, so that they cannot end the
    // element or the attribute.
    std::string method = Escaped(methodName);
    out += "<mns:" + method;
    if (soap12) out += std::string(" SOAP-ENV:encodingStyle=\"") + kEncoding12 + "\"";
    out += " xmlns:mns=\"" + Escaped(methodNamespace) + "\">\n";
    for (const soap_rpc_arg& parameter : fParameters) {
      std::string name = Escaped(parameter.name);
      std::string type = parameter.typeName.ToUTF8();
      // Without an explicit type, the type is looked up from the value's kind, or from its element
      // kind for arrays. If no type is found, MakeError is called and the element gets an empty
      // type, e.g. xsi:type="xsd:".
      if (type.empty()) {
        const char* known = SOAP_LookupTypeName(parameter.isArray ? SOAP_LookupArrayType(parameter.kind) : parameter.kind, 1);
        if (!known) MakeError(kErrorConversion, kTypeNoSOAPType, parameter.name);
        type = known ? known : "";
      }
      out += "<" + name;
      if (parameter.isArray) {
        std::string count = std::to_string(parameter.items.size());
        // SOAP 1.2 gives the item type and size as two attributes and names every item <item>.
        // SOAP 1.1 writes arrayType="xsd:string[3]" and numbers the items <item1> to <item3>.
        if (soap12) out += " SOAP-ENC:itemType=\"xsd:" + type + "\" SOAP-ENC:arraySize=\"" + count + "\">\n";
        else out += " SOAP-ENC:arrayType=\"xsd:" + type + "[" + count + "]\">\n";
        for (size_t i = 0; i < parameter.items.size(); ++i) {
          std::string number = soap12 ? std::string() : std::to_string(i + 1);
          out += "\t<item" + number + ">" + Escaped(parameter.items[i]) + "</item" + number + ">\n";
        }
      } else {
        out += " xsi:type=\"xsd:" + type + "\">";
        // A BLOB value is sent as the Base64 of its whole handle; a missing or empty handle leaves
        // the element empty.
        if (parameter.value && parameter.value->IsBlob()) {
          char** handle = nullptr;
          parameter.value->GetBlob(&handle);
          if (handle && *handle) {
            StStringBuffer encoded;
            encoded.Base64EncodeAndAppendData(*handle, os::GetHandleSize(handle));
            out += encoded.GetBytes();
          }
        } else if (parameter.value) {
          VString text;
          parameter.value->GetString(text);
          // Text typed anyType is inserted as raw XML (declaration removed) so it can carry
          // elements; any other text is escaped.
          if (ContainsASCIINoCase(parameter.typeName, "anytype")) {
            std::string raw = text.ToUTF8();
            RemoveDeclaration(raw);
            out += raw;
          } else {
            out += Escaped(text);
          }
        }
      }
      out += "</" + name + ">\n";
    }
    out += "</mns:" + method + ">\n";
  } else {
    // A document request: each parameter is XML of the Body, as written or by DOM reference.
    for (const soap_rpc_arg& parameter : fParameters) {
      if (!parameter.value) continue;
      if (parameter.value->IsBlob()) {
        char** handle = nullptr;
        parameter.value->GetBlob(&handle);
        if (!handle || !*handle) continue;
        std::string bytes(*handle, size_t(os::GetHandleSize(handle)));
        // A 32-byte value is first tried as a DOM reference; otherwise its bytes are inserted as
        // XML without their declaration. Text values are inserted as written, unescaped.
        if (bytes.size() == 32 && AppendXMLOfReference(VString(std::string_view(bytes)), out)) continue;
        out.append(bytes, FindXmlFirstLine(bytes), std::string::npos);
        continue;
      }
      VString text;
      parameter.value->GetString(text);
      if (text.GetLength() == 32 && AppendXMLOfReference(text, out)) continue;
      out += text.ToUTF8();
    }
  }
  out += "</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>";
  return out;
}

// ------------------------------------------------------------------------------------------------
// The call

int32_t VSOAPClient::CallWebService(runtimeq7Link* link, const VString& url, const VString& soapAction,
                                    const VString& methodName, const VString& methodNamespace, int32_t mode,
                                    bool keepAlive) {
  // Modes outside 1 to 3 become 0. Bit 1 selects a document request; bit 2 asks for the reply's
  // XML in ReadReply and GetResult.
  fResultMode = (mode >= 1 && mode <= 3) ? mode : 0;
  fHTTPStatus = 0;
  fOK = true;
  fLastError = 0;
  fErrorText.Clear();
  fReplyXML.clear();
  FreeReply();

  bool soap12 = fSoapVersion != 0;
  // SOAP 1.2 carries the action in the content type, SOAP 1.1 in a SoapAction header. For example,
  // SOAP 1.2 with action "urn:a" gives application/soap+xml; action="urn:a"; charset=UTF-8.
  std::string contentType = soap12 ? "application/soap+xml" : "text/xml";
  if (soap12 && !soapAction.IsEmpty()) contentType += "; action=" + Quoted(soapAction);
  contentType += "; charset=UTF-8";

  VWebSettings& settings = VWebSettings::Get();
  // The setting is written and then read back, so the value in effect is the setting's. A failed
  // exchange turns it off for later calls.
  settings.SetSOAPClientUseKeepAlive(keepAlive);
  keepAlive = settings.GetSOAPClientUseKeepAlive();
  std::string host;
  int32_t port = 0;
  ParseURL(url, host, port);
  // A kept client serves one host and port, with the host compared ignoring ASCII case. Another
  // endpoint drops the client together with every credential.
  if (keepAlive && fKeptClient && (!kelp::EqualASCIINoCase(VString(host).View(), VString(fKeptHost).View()) || port != fKeptPort)) {
    fKeptClient.reset();
    ResetAuthorizationSettings();
  }
  if (keepAlive && !fKeptClient) {
    fKeptClient = std::make_unique<kelp::VHTTPClient>();
    fKeptHost = host;
    fKeptPort = port;
  }
  // Without a kept client, a client is made for this call only and released at its end.
  std::unique_ptr<kelp::VHTTPClient> ownClient;
  kelp::VHTTPClient* client = fKeptClient.get();
  if (!client) {
    ownClient = std::make_unique<kelp::VHTTPClient>();
    client = ownClient.get();
  }

  std::string envelope = _CreateSoapRequest(link, methodName, methodNamespace);

  // Unless credentials are reset after each call, those saved when the previous exchange ended
  // replace the current ones, when present.
  if (!fResetAuthenticationAfterCall) {
    if (fSavedServerAuthentication->HasCredentials()) *fServerAuthentication = *fSavedServerAuthentication;
    if (fSavedProxyAuthentication->HasCredentials()) *fProxyAuthentication = *fSavedProxyAuthentication;
  }
  // The dialog is offered only when the option is on and server or proxy credentials are missing.
  // credentials tells Init that authentication may take place.
  bool dialog = fShowAuthenticationDialog &&
                (!fServerAuthentication->HasCredentials() || !fProxyAuthentication->HasCredentials());
  bool credentials = dialog || fServerAuthentication->HasCredentials() || fProxyAuthentication->HasCredentials();
  int32_t result = 0;
  kelp::sLONG sent = 0;
  // sent holds Send's result, or kHTTPClientNoExchange when Init or the SoapAction header fails. A
  // failed header keeps the rest of the setup but skips Send.
  if (!client->Init(url, VString(contentType), true, keepAlive, true, credentials)) {
    sent = kelp::kHTTPClientNoExchange;
  } else {
    if (!soap12 && !client->AddHeader(VString("SoapAction"), VString(Quoted(soapAction)))) sent = kelp::kHTTPClientNoExchange;
    if (dialog) {
      client->SetAuthenticationCallback(
          [](kelp::VAuthInfos& record, bool) { VQ7HTTPRequestAuthenticationDialogCallBack(record, nullptr); });
    } else {
      client->SetAuthenticationCallback(nullptr);
    }
    if (fServerAuthentication->HasCredentials())
      client->SetAuthenticationValues(fServerAuthentication->GetUser(), fServerAuthentication->GetPassword(),
                                      fServerAuthentication->GetMethod(), false);
    if (fProxyAuthentication->HasCredentials())
      client->SetAuthenticationValues(fProxyAuthentication->GetUser(), fProxyAuthentication->GetPassword(),
                                      fProxyAuthentication->GetMethod(), true);
    // The server is verified as the HTTP client commands verify it: the system's store and the
    // certificates folder's "ca.pem"; only the client's option turns that off.
    client->SetVerifyServer(fVerifyServer);
    client->SetClientCertificate(settings.GetClientKeyPEM(), settings.GetClientCertificatePEM());
    VString folder = settings.RetainCertificatesFolder();
    // "ca.pem" is joined to the folder's text with no separator added. The file is passed only
    // when it is a regular file; otherwise an empty CA file is set.
    std::string caFile = folder.IsEmpty() ? std::string() : folder.ToUTF8() + "ca.pem";
    std::error_code error;
    client->SetCAFile(!caFile.empty() && std::filesystem::is_regular_file(caFile, error) ? caFile : std::string());
    // A redirection is the caller's to follow: it is reported with its location.
    client->SetFollowRedirect(false);
    client->SetMaxResponseSize(fMaxReplySize);
    client->SetUseCompression(fCompress);
    // Long exchanges give the thread to the other processes; a process being ended stops its call.
    client->SetProgressCallback([] {
      kelp::VTaskMgr::YieldNow();
      return !kelp::VTask::GetCurrent()->IsDying();
    });
    std::string body = envelope;
    // The body is deflated only when compression is on, the envelope is larger than the threshold,
    // the content type is text, and the zip component exists. If deflating fails, the plain
    // envelope goes out without Content-Encoding.
    if (fCompress && int64_t(envelope.size()) > settings.GetHTTPCompressionMinThreshold() &&
        GetMimeTypeKind(VString(contentType)) == MIMETYPE_TEXT && GetZipComponent()) {
      std::string deflated;
      if (GetZipComponent()->DeflateBytes(envelope.data(), int64_t(envelope.size()),
                                          int32_t(settings.GetHTTPCompressionLevel()), deflated) == kelp::VE_OK) {
        body.swap(deflated);
        client->AddHeader(VString("Content-Encoding"), VString("deflate"));
      }
    }
    client->SetRequestBody(body.data(), body.size());
    client->SetConnectionTimeout(fTimeout);
    client->SetReceiveTimeout(fTimeout);
    if (sent == 0) sent = client->Send(kelp::HTTP_POST);
  }

  // A result of 0 or 400 to 599 counts as an answer whose status and body are read. A cancel
  // returns kHTTPClientCancelled with no error. Anything else is a connection error: keep-alive is
  // turned off and the host is named, as kTypeUnreachable when nothing was exchanged.
  bool answered = sent == 0 || (sent >= 400 && sent <= 599);
  if (sent == kelp::kHTTPClientCancelled) {
    result = kelp::kHTTPClientCancelled;
  } else if (!answered) {
    settings.SetSOAPClientUseKeepAlive(false);
    MakeError(kErrorConnection, sent == kelp::kHTTPClientNoExchange ? kTypeUnreachable : kTypeRequestFailed,
              VString(host));
    result = 1;
  } else {
    fHTTPStatus = client->GetResponseStatusCode();
    const std::string& reply = client->GetResponseBody();
    // Bodies of 200 and 500 are read. An empty 200 returns 0 with no results, and an empty 500 is
    // an error. A 3xx without a Location returns 1 with no error set.
    if (fHTTPStatus == 200 || fHTTPStatus == 500) {
      if (!reply.empty()) {
        result = ReadReply(fHTTPStatus, reply, fResultMode);
      } else if (fHTTPStatus == 500) {
        // A failure without a body says nothing the caller could use: it is an error all the same.
        MakeError(kErrorParse, kTypeNotParsed, client->GetResponseStatusLine());
        result = 1;
      }
    } else if (fHTTPStatus >= 301 && fHTTPStatus <= 399) {
      VString location;
      if (client->GetResponseHeaderValue(VString("Location"), location) && !location.IsEmpty())
        MakeError(kErrorUnusable, kTypeRedirected, location);
      result = 1;
    } else {
      MakeError(kErrorUnusable, kTypeUnusable, client->GetResponseStatusLine());
      result = 1;
    }
  }

  // While the kept client stays in effect, it is cleared for reuse and its credentials stay.
  // Otherwise credentials are reset, or saved from the client when present, and both clients are
  // released.
  if (fKeptClient && settings.GetSOAPClientUseKeepAlive()) {
    client->Clear();
  } else {
    if (fResetAuthenticationAfterCall) {
      ResetAuthorizationSettings();
    } else {
      if (client->GetAuthenticationInfos().HasCredentials()) *fSavedServerAuthentication = client->GetAuthenticationInfos();
      if (client->GetProxyAuthenticationInfos().HasCredentials())
        *fSavedProxyAuthentication = client->GetProxyAuthenticationInfos();
    }
    fKeptClient.reset();
    ownClient.reset();
  }
  // Headers and parameters belong to one call and are cleared on every path.
  fSoapHeaders.clear();
  fParameters.clear();
  return result;
}

int32_t VSOAPClient::ReadReply(int32_t status, const std::string& body, int32_t mode) {
  // Also usable alone with a status and a body. The previous reply, its XML and any fault are
  // dropped first.
  fResultMode = mode;
  fReplyXML.clear();
  FreeReply();
  kelp::VXMLUntrustedLimits limits;
  // The parser's limit is the larger of fMaxReplySize and the body's size, so a body the client
  // already accepted is not refused for its size.
  limits.fMaxBytes = size_t(std::max<uint64_t>(fMaxReplySize, body.size()));
  auto context = kelp::VRefPtr<VSOAPContext>::Adopt(SOAP_ParseXML(body.data(), body.size(), &limits));
  if (!context) {
    MakeError(kErrorParse, kTypeNotParsed, VString());
    return 1;
  }
  // When the first parse met anyType arguments without error, the body is parsed again into the
  // same context.
  if (context->GetErrorState() == 0 && !context->GetAnyTypeArguments().empty())
    SOAP_ParseXML(context.Get(), body.data(), body.size(), nullptr, nullptr);
  const VSOAPParsingResult& parsed = context->GetParsingResult();
  VString bodyText(std::string_view(body.data(), body.size()));
  // A status of 500 or any fault always returns 1. A fault whose text was read is kept and
  // reported as kErrorFault. Otherwise the whole body becomes the kTypeUnusable error's detail.
  if (status == 500 || parsed.faultKind != 0) {
    // A fault whose code and text were read is reported as such, even when what follows them (a SOAP
    // 1.2 Detail, read as an argument) was more than the parser takes.
    bool readFault = parsed.faultKind != 0 && !parsed.faultString.IsEmpty();
    if (context->GetErrorState() != 0 && !readFault) {
      MakeError(kErrorUnusable, kTypeUnusable, bodyText);
    } else if (parsed.faultKind != 0) {
      // With bit 2 of the mode, the Body's XML is kept for a fault as well.
      if (fResultMode & 2) SerializeXML(body);
      if (!parsed.faultString.IsEmpty()) {
        fReplyFaultKind = parsed.faultKind;
        fReplyFaultString = parsed.faultString;
        fHasReplyFault = true;
        MakeError(kErrorFault, kTypeFault, parsed.faultString);
      } else {
        MakeError(kErrorUnusable, kTypeUnusable, bodyText);
      }
    } else {
      MakeError(kErrorUnusable, kTypeUnusable, bodyText);
    }
    return 1;
  }
  // A body that is not well formed is refused before the XML mode is checked. Other error states
  // still let the XML be taken, but no argument is read.
  if (context->GetErrorState() == VSOAPContext::kNotWellFormed) {
    MakeError(kErrorParse, kTypeNotParsed, VString(std::string_view(context->GetErrorText())));
    return 1;
  }
  if (fResultMode & 2) {
    SerializeXML(body);
    return 0;
  }
  if (context->GetErrorState() != 0) {
    MakeError(kErrorParse, kTypeNotParsed, VString(std::string_view(context->GetErrorText())));
    return 1;
  }
  // At most kSOAPMaxArguments are copied, and copying stops at the first missing argument.
  int32_t count = std::min(context->GetArgumentCount(), kSOAPMaxArguments);
  for (int32_t i = 0; i < count; ++i) {
    const VSOAPArgument* argument = context->getArg(i);
    if (!argument) break;
    soap_rpc_arg copy;
    copy.name = argument->name;
    copy.kind = argument->kind;
    copy.isArray = argument->isArray;
    if (argument->items) copy.items = *argument->items;
    copy.value = argument->value;
    fReplyArguments.push_back(std::move(copy));
  }
  return 0;
}

void VSOAPClient::SerializeXML(const std::string& body) {
  VBodyWriter writer(fSoapVersion);
  kelp::VXMLUntrustedLimits limits;
  limits.fMaxBytes = size_t(std::max<uint64_t>(fMaxReplySize, body.size()));
  // The first pass counts the Body's children. A parse failure, or no child, leaves fReplyXML
  // empty.
  if (!kelp::ParseUntrustedXML(body, writer, limits) || writer.fChildren == 0) return;
  writer.Rewind();
  if (!kelp::ParseUntrustedXML(body, writer, limits)) return;
  fReplyXML = writer.fOut;
}

// ------------------------------------------------------------------------------------------------
// Results

bool VSOAPClient::PopulateReturnValue(runtimeq7Link* link, int32_t n, uint8_t kind, const VStringOrBlob* value,
                                      bool base64) {
  // Returns false without an error when n cannot receive a value.
  auto source = kelp::VRefPtr<VDataSource>::Adopt(CreateDataSource(link, n, false));
  if (!source) return false;
  uint8_t target = GetParamKind(link, n);
  // An untyped or any-number target takes the reply's kind, with every text kind mapped to
  // Unicode. An xsd:string into an untyped variable therefore becomes Unicode.
  if (target == kCV_Undefined || target == kCV_AnyNumber)
    target = (kind == kCV_String || kind == kCV_Text || kind == kSOAPKind_AnyTypeText || kind == kSOAPKind_AnyTypeDOM ||
              kind == kCV_Undefined)
                 ? uint8_t(kCV_Unicode)
                 : kind;
  VString text;
  if (value) value->GetString(text);
  ChampVar cell;
  BuildEmptyCV(target, 0, cell);
  // Base64 text is decoded through a handle, and the bytes are stored only when the target is a
  // BLOB. Empty text stores the target's empty value. A decode failure reports kTypeConversion
  // with the text.
  if (base64) {
    if (!text.IsEmpty()) {
      std::string encoded = text.ToUTF8();
      char** source64 = nouvhandle(int64_t(encoded.size()));
      if (source64) std::memcpy(*source64, encoded.data(), encoded.size());
      char** bytes = source64 ? Base64Decode(source64) : nullptr;
      if (source64) effhandle(&source64);
      if (!bytes) {
        effcv(cell);
        MakeError(kErrorConversion, kTypeConversion, text);
        return false;
      }
      if (target == kCV_Blob) BufferToCv(*bytes, int32_t(os::GetHandleSize(bytes)), cell);
      effhandle(&bytes);
    }
  } else {
    TextToCv(DatabaseOf(link), text, cell);
  }
  // The cell is freed whether or not it was stored; a refused store reports kTypeConversion with
  // the text.
  bool stored = SetParamCV(link, n, cell);
  effcv(cell);
  if (!stored) MakeError(kErrorConversion, kTypeConversion, text);
  return stored;
}

void VSOAPClient::GetResult(runtimeq7Link* link, int32_t n, const VString* name, bool freeReply) {
  fOK = true;
  fLastError = 0;
  fErrorText.Clear();
  // A fault outside XML mode sets only fLastError to kErrorFault and leaves n untouched. fOK stays
  // true; GetFaultInfo gives the details.
  if (fHasReplyFault && (fResultMode & 2) == 0) {
    fLastError = kErrorFault;
  } else if (fResultMode & 2) {
    auto holder = kelp::VRefPtr<VStringOrBlob>::Adopt(new VStringOrBlob);
    holder->SetString(VString(std::string_view(fReplyXML)));
    PopulateReturnValue(link, n, kCV_Blob, holder.Get(), false);
  } else {
    const soap_rpc_arg* found = nullptr;
    for (const soap_rpc_arg& argument : fReplyArguments) {
      // No name, or an empty one, takes the first argument. Otherwise the first argument whose
      // name matches, ignoring ASCII case, is taken.
      if (!name || name->IsEmpty() || kelp::EqualASCIINoCase(argument.name.View(), name->View())) {
        found = &argument;
        break;
      }
    }
    if (!found) {
      MakeError(kErrorConversion, kTypeNoSuchResult, name ? *name : VString());
    } else if (!found->isArray) {
      auto empty = kelp::VRefPtr<VStringOrBlob>::Adopt(new VStringOrBlob);
      // A document/literal reply types nothing: an untyped result read into a BLOB is Base64 as well.
      bool base64 = found->kind == kCV_Blob || (found->kind == kCV_Undefined && GetParamKind(link, n) == kCV_Blob);
      PopulateReturnValue(link, n, found->kind, found->value ? found->value.Get() : empty.Get(), base64);
    } else {
      uint8_t target = GetParamKind(link, n);
      if (!IsArrayKind(target)) {
        MakeError(kErrorConversion, kTypeArrayIntoParameter, found->name);
      } else {
        VQ7Database* database = DatabaseOf(link);
        ChampVar array;
        BuildEmptyCV(target, 0, array);
        // Text and string arrays take the element kind of a Unicode array. A failed append reports
        // an error and goes on with the next item.
        uint8_t elementKind = SOAP_LookupArrayType(target == kCV_TextArray || target == kCV_StringArray ? uint8_t(kCV_UnicodeArray) : target);
        for (const VString& item : found->items) {
          ChampVar element;
          BuildEmptyCV(elementKind, 0, element);
          TextToCv(database, item, element);
          if (AddCVToArray(array, element) < 0) MakeError(kErrorConversion, kTypeConversion, item);
          effcv(element);
        }
        if (!SetParamCV(link, n, array)) MakeError(kErrorConversion, kTypeConversion, found->name);
        effcv(array);
      }
    }
  }
  // Once the reply is freed, a later GetResult finds no argument (kTypeNoSuchResult), but
  // fReplyXML stays.
  if (freeReply) FreeReply();
}

VString VSOAPClient::GetFaultInfo(int32_t detail) const {
  // Detail 0 is the error code, 1 the fault string or error text, and 2 the HTTP status. Detail 3
  // names the fault kind after a fault, by version: kind 3 is "Sender Fault" in 1.2 and "Client
  // Fault" in 1.1.
  switch (detail) {
    case 0: return VString(std::to_string(fLastError));
    case 1: return fLastError == kErrorFault ? fReplyFaultString : fErrorText;
    case 2: return VString(std::to_string(fHTTPStatus));
    case 3: {
      if (fLastError != kErrorFault) return VString();
      bool soap12 = fSoapVersion != 0;
      switch (fReplyFaultKind) {
        case 1: return VString("Version Mismatch");
        case 2: return VString("Must Understand");
        case 3: return VString(soap12 ? "Sender Fault" : "Client Fault");
        case 4: return VString(soap12 ? "Receiver Fault" : "Server Fault");
        case 5: return VString("Unknown Encoding");
        default: return VString();
      }
    }
    default: return VString();
  }
}
