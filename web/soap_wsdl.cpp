// The WSDL 1.1 descriptions of the published methods: document/literal ("/q7wsdl/doc") and
// RPC/encoded ("/q7wsdl"), built from the prototypes in one buffer per request.
#include <algorithm>
#include <string>
#include <vector>

#include "components/http/http_server_component.h"
#include "platform/basalt/vtext_converters.h"
#include "platform/basalt/vtime.h"
#include "web/proc_info_manager.h"
#include "web/soap_context.h"
#include "web/soap_server.h"
#include "web/soap_values.h"
#include "web/string_buffer.h"
#include "web/web_server.h"
#include "web/web_services.h"
#include "web/web_settings.h"

using kelp::VString;

namespace {

// Namespace URIs of WSDL 1.1, its HTTP and SOAP bindings, SOAP 1.1 encoding and XML Schema 2001,
// written verbatim into the definitions and schema attributes.
constexpr char kWSDL[] = "http://schemas.xmlsoap.org/wsdl/";
constexpr char kWSDLHTTP[] = "http://schemas.xmlsoap.org/wsdl/http/";
constexpr char kWSDLSOAP[] = "http://schemas.xmlsoap.org/wsdl/soap/";
constexpr char kSOAP11Encoding[] = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr char kSOAPOverHTTP[] = "http://schemas.xmlsoap.org/soap/http";
constexpr char kXSD2001[] = "http://www.w3.org/2001/XMLSchema";
constexpr char kXSI2001[] = "http://www.w3.org/2001/XMLSchema-instance";

// The item types of the array types. Reals are doubles, as in the replies.
constexpr char CONST_STRING_FLOAT_KIND[] = "double";
// Kinds 15 and 16 both map to "int", here and in SOAP_AppendArrayName, so the two kinds share one
// ArrayOfint type.
constexpr char CONST_STRING_INT_KIND[] = "int";
constexpr char CONST_STRING_DATE_KIND[] = "date";
constexpr char CONST_STRING_STRING_KIND[] = "string";
constexpr char CONST_STRING_BOOLEAN_KIND[] = "boolean";

// What one description keeps while it is written (never shared between requests).
struct VWsdlWriter {
  // Not owned: the writer only appends to the caller's buffer, which must outlive it.
  StStringBuffer& buffer;
  // True for document/literal and false for RPC/encoded; it decides the message parts and the use
  // written into soap:body.
  bool document;
  // Appended with AppendString rather than AppendXMLString because the caller stores it already
  // escaped; escaping it again would double the entities.
  VString name;       // the service name, escaped
  VString nameSpace;  // the target namespace, escaped
  // Set by the first OpenSchema; the caller reads it to know whether a closing schema and types
  // tag is owed.
  bool schemaOpen = false;

  // Opens the types section once; separator comes before each attribute after targetNamespace.
  void OpenSchema(const char* separator, bool qualified) {
    // Array types and document elements both call this, so only the first caller's separator and
    // qualified flag take effect.
    if (schemaOpen) return;
    schemaOpen = true;
    buffer.AppendCString("<types><schema targetNamespace=\"").AppendString(nameSpace).AppendCString("\"");
    // The separator is whitespace only; qualified is true for document style, so the child
    // elements of each element are namespace-qualified.
    if (qualified) buffer.AppendCString(separator).AppendCString("elementFormDefault=\"qualified\"");
    buffer.AppendCString(separator).AppendCString("xmlns=\"").AppendCString(kXSD2001).AppendCString("\"");
    buffer.AppendCString(separator).AppendCString("xmlns:SOAP-ENC=\"").AppendCString(kSOAP11Encoding);
    buffer.AppendCString("\">\n");
  }

  // "tns:ArrayOf..." for the array kinds, else "xsd:" and the type name.
  void AppendTypeName(uint8_t kind) {
    // Kind 14 gives "tns:ArrayOfdouble", the name of the complexType written for that kind in the
    // types section.
    if (SOAP_IsArray(kind)) {
      buffer.AppendCString("tns:");
      SOAP_AppendArrayName(kind, buffer);
    } else {
      // A kind with no known type name falls back to "xsd:string".
      const char* type = SOAP_LookupTypeName(kind, 0);
      buffer.AppendCString("xsd:").AppendCString(type ? type : "string");
    }
  }

  // The element of a method's inputs (or outputs, named with "Response") in document style.
  void AppendElement(const VString& method, const VProcInfoCell& cell, bool outputs) {
    bool any = false;
    // fOutput 0 marks an input, 1 an output and anything else both: outputs take every argument
    // but 0 and inputs every argument but 1, so fOutput 2 lands in both the element and its
    // Response element.
    for (const auto& argument : cell.GetArguments()) any = any || (outputs ? argument->fOutput != 0 : argument->fOutput != 1);
    // A method with no argument on this side gets no element, and AppendMessage then writes no
    // part that would refer to it.
    if (!any) return;
    const char* separator = " \t\t\t\t\t\t\t   ";
    OpenSchema(separator, true);
    // Inputs are named after the method and outputs get "Response" appended, e.g. "Add" and
    // "AddResponse", the names the message parts reference with tns:.
    buffer.AppendCString("<element name=\"").AppendXMLString(method).AppendCString(outputs ? "Response\">" : "\">");
    buffer.AppendCString(separator).AppendCString("<complexType>").AppendCString(separator).AppendCString("<sequence>");
    for (const auto& argument : cell.GetArguments()) {
      // Same filter as above, so the sequence holds exactly the arguments that made any true.
      if (outputs ? argument->fOutput == 0 : argument->fOutput == 1) continue;
      // Each argument is declared as required exactly once in the sequence.
      buffer.AppendCString("<element minOccurs=\"1\" maxOccurs=\"1\" name=\"").AppendXMLString(argument->getSoapName());
      buffer.AppendCString("\" type=\"");
      AppendTypeName(argument->GetKind());
      buffer.AppendCString("\"/>\n");
    }
    buffer.AppendCString("</sequence></complexType></element>\n");
  }

  // The request (or response) message of a method.
  void AppendMessage(const VString& method, const VProcInfoCell& cell, bool outputs) {
    // Messages are named method plus "Request" or "Response", the names the portType operations
    // reference.
    buffer.AppendCString("\t<message name=\"").AppendXMLString(method).AppendCString(outputs ? "Response" : "Request");
    buffer.AppendCString("\">\n");
    bool any = false;
    for (const auto& argument : cell.GetArguments()) {
      if (outputs ? argument->fOutput == 0 : argument->fOutput == 1) continue;
      any = true;
      // Document style lists no per-argument parts; it only records that this side has arguments,
      // for the single element part below.
      if (document) continue;
      buffer.AppendCString("\t\t<part name=\"").AppendXMLString(argument->getSoapName()).AppendCString("\" type=\"");
      AppendTypeName(argument->GetKind());
      buffer.AppendCString("\"/>\n");
    }
    // One part pointing at the element AppendElement wrote; with no arguments the message stays
    // empty, matching the missing element.
    if (document && any) {
      buffer.AppendCString(outputs ? "\t\t<part name=\"Qseven_ArgOut\" element=\"tns:" : "\t\t<part name=\"Qseven_ArgIn\" element=\"tns:");
      buffer.AppendXMLString(method).AppendCString(outputs ? "Response\"/>\n" : "\"/>\n");
    }
    buffer.AppendCString("\t</message>\n");
  }

  void AppendBody() {
    if (document) {
      // Called twice per operation, for input and output; nameSpace is already escaped.
      buffer.AppendCString("\t\t\t\t<soap:body use=\"literal\" namespace=\"").AppendString(nameSpace).AppendCString("\"/>\n");
    } else {
      buffer.AppendCString("\t\t\t\t<soap:body use=\"encoded\" namespace=\"").AppendString(nameSpace);
      buffer.AppendCString("\" encodingStyle=\"").AppendCString(kSOAP11Encoding).AppendCString("\"/>\n");
    }
  }
};

// Compares only the first prefix.size() units, ignoring ASCII case, so "/Q7WSDL/DOC" and
// "/q7wsdl/doc/x" both match "/q7wsdl/doc"; a shorter text never matches.
bool BeginsWithASCIINoCase(const VString& text, std::u16string_view prefix) {
  if (size_t(text.GetLength()) < prefix.size()) return false;
  return kelp::EqualASCIINoCase(text.View().substr(0, prefix.size()), prefix);
}

// A text made safe for an XML comment ("--" may not appear in one).
VString ForComment(const VString& text) {
  std::string bytes = text.ToUTF8();
  // Each "--" becomes "- " and the search resumes at the replaced position, e.g. "a---b" turns
  // into "a- -b", which holds no "--".
  for (size_t at = bytes.find("--"); at != std::string::npos; at = bytes.find("--", at)) bytes.replace(at, 2, "- ");
  return VString(bytes);
}

}  // namespace

// Must give the same names that step 5 of SOAP_GenerateWSDL writes as complexTypes; kinds 18, 21
// and 34 fall to the default and give ArrayOfstring.
void SOAP_AppendArrayName(uint8_t kind, StStringBuffer& buffer) {
  switch (kind) {
    case 14: buffer.AppendCString("ArrayOf").AppendCString(CONST_STRING_FLOAT_KIND); break;
    case 15:
    case 16: buffer.AppendCString("ArrayOf").AppendCString(CONST_STRING_INT_KIND); break;
    case 17: buffer.AppendCString("ArrayOf").AppendCString(CONST_STRING_DATE_KIND); break;
    case 22: buffer.AppendCString("ArrayOf").AppendCString(CONST_STRING_BOOLEAN_KIND); break;
    default: buffer.AppendCString("ArrayOf").AppendCString(CONST_STRING_STRING_KIND); break;
  }
}

// The second parameter is unused. Document style describes an unbounded sequence of nillable
// "item" elements; RPC style restricts SOAP-ENC:Array and declares the item type through
// wsdl:arrayType, e.g. itemType "int" gives "xsd:int[]".
void SOAP_AddWsdlArrayInfo(StStringBuffer& buffer, const VString&, const VString& itemType, bool document) {
  const char* separator = "\t\t   ";
  buffer.AppendCString("<complexType name=\"ArrayOf").AppendXMLString(itemType).AppendCString("\"");
  if (document) {
    buffer.AppendCString(">").AppendCString(separator).AppendCString("<sequence>").AppendCString(separator);
    buffer.AppendCString("<element minOccurs=\"0\" maxOccurs=\"unbounded\" name=\"item\" nillable=\"true\" type=\"");
    buffer.AppendXMLString(itemType).AppendCString("\"/></sequence></complexType>\n");
  } else {
    buffer.AppendCString(" xmlns:wsdl=\"").AppendCString(kWSDL).AppendCString("\">").AppendCString(separator);
    buffer.AppendCString("<complexContent>").AppendCString(separator).AppendCString("<restriction base=\"SOAP-ENC:Array\">");
    buffer.AppendCString(separator).AppendCString("<attribute ref=\"SOAP-ENC:arrayType\" wsdl:arrayType=\"xsd:");
    buffer.AppendXMLString(itemType).AppendCString("[]\"/></restriction></complexContent></complexType>\n");
  }
}

kelp::VError SOAP_GenerateWSDL(IHTTPResponse* response) {
  // Without a response and its request there is nowhere to write, so an error code is returned
  // instead of a reply.
  if (!response || !response->GetRequest()) return VE_SOAP_NO_EXCHANGE;
  // With the SOAP server disabled the client gets a SOAP fault with status 503 instead of a
  // description.
  if (!GetAllowSoapServer())
    return SOAP_ReplyWithFault(nullptr, kSOAPFault_Server, VString(CONST_STRING_SOAP_NOT_ENABLED), response, 503);
  IHTTPRequest* request = response->GetRequest();
  // The path prefix alone picks the style; every other path that reaches this function gets the
  // RPC/encoded description.
  bool document = BeginsWithASCIINoCase(request->GetURLPath(), u"/q7wsdl/doc");
  StStringBuffer buffer(kelp::CharSet::UTF8);
  // Name and namespace start empty and are filled just below, before any writer method runs.
  VWsdlWriter writer{buffer, document, VString(), VString()};
  StStringBuffer escaped(kelp::CharSet::UTF8);
  escaped.AppendXMLString(GetSoapServiceName());
  // The escaped UTF-8 bytes are kept, so the name can go into attributes unchanged.
  writer.name = VString(std::string_view(escaped.GetBytes()));
  // FromCString with an empty string empties the scratch buffer before it is reused for the
  // namespace.
  escaped.FromCString("", 0).AppendXMLString(GetSoapNamespace());
  writer.nameSpace = VString(std::string_view(escaped.GetBytes()));
  // References into the writer, so the remaining steps and the writer's own methods use the same
  // escaped text.
  const VString& name = writer.name;
  const VString& nameSpace = writer.nameSpace;

  // 1-3. Declaration, comment, definitions.
  buffer.AppendCString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  VString server;
  MakeServerString(server, true);
  // ForComment keeps a "--" inside the server string from ending the comment early.
  buffer.AppendCString("<!-- This WSDL file was automatically generated by ").AppendString(ForComment(server));
  buffer.AppendCString(" on ").AppendDateTime(kelp::VTime::Now(), true).AppendCString("-->\n");
  buffer.AppendCString("<definitions name=\"").AppendString(name).AppendCString("\" targetNamespace=\"").AppendString(nameSpace);
  buffer.AppendCString("\" xmlns=\"").AppendCString(kWSDL).AppendCString("\" xmlns:http=\"").AppendCString(kWSDLHTTP);
  buffer.AppendCString("\" xmlns:SOAP-ENC=\"").AppendCString(kSOAP11Encoding).AppendCString("\" xmlns:soap=\"").AppendCString(kWSDLSOAP);
  // tns is bound to the target namespace, the prefix under which array types, elements, messages
  // and the portType are referenced.
  buffer.AppendCString("\" xmlns:tns=\"").AppendString(nameSpace).AppendCString("\" xmlns:xsd=\"").AppendCString(kXSD2001);
  buffer.AppendCString("\" xmlns:xsi=\"").AppendCString(kXSI2001).AppendCString("\">\n");

  // 4. Methods whose names cannot be element names.
  VProcInfoManager* manager = VProcInfoManager::Get();
  std::vector<uint8_t> kinds;
  VString errors;
  // The kinds filled here feed the array loop below; the error text goes into an XML comment
  // instead of failing the request.
  if (manager && manager->FindErrors(kinds, errors)) {
    buffer.AppendCString("<!--\nSome errors were encountered when generating the WSDL:\n").AppendString(ForComment(errors));
    buffer.AppendCString("-->\n");
  }
  std::vector<VProcInfoManager::VPublishedMethod> methods;
  // Without a manager the list stays empty and only the "no methods" comment is written.
  if (manager) methods = manager->GetWsdlMethods();

  // 5. Array types, once per type name.
  std::vector<std::string> written;
  for (uint8_t kind : kinds) {
    const char* item = nullptr;
    switch (kind) {
      case 14: item = CONST_STRING_FLOAT_KIND; break;
      case 15: case 16: item = CONST_STRING_INT_KIND; break;
      case 17: item = CONST_STRING_DATE_KIND; break;
      case 18: case 21: case 34: item = CONST_STRING_STRING_KIND; break;
      case 22: item = CONST_STRING_BOOLEAN_KIND; break;
      default: break;
    }
    // Kinds outside the switch write no type.
    if (!item || std::find(written.begin(), written.end(), item) != written.end()) continue;
    written.emplace_back(item);
    // Document style opens a qualified schema and RPC an unqualified one; whichever call runs
    // first fixes the schema for the elements as well.
    if (document) writer.OpenSchema(" \t\t\t   ", true);
    else writer.OpenSchema("\t\t\t   ", false);
    SOAP_AddWsdlArrayInfo(buffer, nameSpace, VString(item), document);
  }
  // 6. Elements of the document style.
  if (document) {
    // All input elements come before all Response elements; methods without a cell are skipped
    // here, as in every later step.
    for (bool outputs : {false, true})
      for (const auto& method : methods)
        if (method.cell) writer.AppendElement(method.name, *method.cell, outputs);
  }
  // 7.
  if (writer.schemaOpen) buffer.AppendCString("</schema>\t\t   </types>\n");
  // 8. Messages.
  for (bool outputs : {false, true})
    for (const auto& method : methods)
      if (method.cell) writer.AppendMessage(method.name, *method.cell, outputs);
  // With no published method, no portType, binding or service is written, and the definitions hold
  // at most the types and this comment.
  if (methods.empty()) {
    // 9.
    buffer.AppendCString("<!-- Sorry, no methods have been published on this server -->\n");
  } else {
    // 10. Port type.
    const char* style = document ? "Document" : "RPC";
    // The portType name is the service name plus the style, e.g. "Calc" gives "CalcRPC" or
    // "CalcDocument"; the binding's type attribute below must name the same string.
    buffer.AppendCString("\t<portType name=\"").AppendString(name).AppendCString(style).AppendCString("\">\n");
    for (const auto& method : methods) {
      if (!method.cell) continue;
      buffer.AppendCString("\t\t<operation name=\"").AppendXMLString(method.name).AppendCString("\">\n");
      buffer.AppendCString("\t\t\t<input message=\"tns:").AppendXMLString(method.name).AppendCString("Request\"/>\n");
      buffer.AppendCString("\t\t\t<output message=\"tns:").AppendXMLString(method.name).AppendCString("Response\"/>\n");
      buffer.AppendCString("\t\t</operation>\n");
    }
    buffer.AppendCString("\t</portType>\n");
    // 11. Binding.
    buffer.AppendCString("\t<binding name=\"").AppendString(name).AppendCString("Binding\" type=\"tns:").AppendString(name);
    buffer.AppendCString(style).AppendCString("\">\n");
    // The transport is SOAP over HTTP, and the style follows the request path.
    buffer.AppendCString("\t<soap:binding transport=\"").AppendCString(kSOAPOverHTTP).AppendCString("\" style=\"");
    buffer.AppendCString(document ? "document" : "rpc").AppendCString("\" />\n");
    for (const auto& method : methods) {
      if (!method.cell) continue;
      buffer.AppendCString("\t\t<operation name=\"").AppendXMLString(method.name).AppendCString("\">\n");
      VString comments = method.cell->getComments();
      buffer.AppendCString("\t\t\t<documentation>");
      // Empty comments get a fixed text, so the documentation element is never empty.
      if (comments.IsEmpty()) buffer.AppendCString("no documentation is available");
      else buffer.AppendXMLString(comments);
      buffer.AppendCString("</documentation>\n");
      // The soapAction is the service name, "#" and the method name, e.g. "Calc#Add".
      buffer.AppendCString("\t\t\t<soap:operation soapAction=\"").AppendString(name).AppendCString("#").AppendXMLString(method.name);
      buffer.AppendCString(document ? "\" style=\"document\"/>\n" : "\"/>\n");
      buffer.AppendCString("\t\t\t<input>\n");
      writer.AppendBody();
      buffer.AppendCString("\t\t\t</input>\n\t\t\t<output>\n");
      writer.AppendBody();
      buffer.AppendCString("\t\t\t</output>\n\t\t</operation>\n");
    }
    buffer.AppendCString("\t</binding>\n");
    // 12. Service, at the address the client used.
    buffer.AppendCString("\t<service name=\"").AppendString(name).AppendCString("\">\n\t\t<documentation></documentation>\n");
    buffer.AppendCString("\t\t<port name=\"").AppendString(name).AppendCString("Port\" binding=\"tns:").AppendString(name);
    buffer.AppendCString("Binding\">\n\t\t\t<soap:address location=\"");
    // The scheme follows the connection the request came on, not the configured ports.
    bool tls = response->IsSSL();
    buffer.AppendCString(tls ? "https://" : "http://");
    const VString& host = request->GetHost();
    // Without a Host header the location holds a scheme and a path but no host.
    if (!host.IsEmpty()) {
      // The Host header is the client's: escaped, it stays inside the attribute.
      buffer.AppendXMLString(host);
      kelp::sLONG port = VWebSettings::Get().GetListeningPortNumber();
      if (port != 80 && port != 443 && host.FindUniChar(u':') < 0 && !tls) buffer.AppendCString(":").AppendLong(port);
    }
    // Document clients are pointed at "/Q7SOAP/DOC" and RPC clients at "/Q7SOAP/".
    buffer.AppendCString(document ? "/Q7SOAP/DOC" : "/Q7SOAP/").AppendCString("\"/>\n");
    buffer.AppendCString("\t\t</port>\n\t</service>\n");
  }
  // 13.
  buffer.AppendCString("</definitions>\n");

  // Compression is decided from the response before its headers are set.
  bool compress = SOAP_UseHTTPCompression(response);
  response->SetResponseStatusCode(200);
  // The reply uses HTTP/1.1 only when the request did; any other version is answered as 1.0.
  response->SetHTTPVersion(request->GetHTTPVersion() == VERSION_1_1 ? VERSION_1_1 : VERSION_1_0);
  // No expiry and no-cache, because the description reflects the methods and the time of this
  // request.
  response->SetExpiresHeader(nullptr);
  response->AddResponseHeader(kelp::HEADER_PRAGMA, VString("no-cache"), true);
  response->SetContentTypeHeader(VString("text/xml"), kelp::VTC_UTF_8);
  response->AllowCompression(compress, -1, -1);
  // The length is the byte count of the finished UTF-8 buffer, set before the body.
  response->SetContentLengthHeader(kelp::VSize(buffer.GetLength()));
  response->SetResponseBody(buffer.GetBytes());
  return kelp::VE_OK;
}
