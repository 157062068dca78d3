// The SOAP server's work inside a web process: a request parsed into a SOAP context, the published
// method run through the action calls, its outputs written as a SOAP reply (RPC/encoded on "/Q7SOAP/",
// document/literal on "/Q7SOAP/DOC"), every failure answered with one SOAP fault in the request's
// version; and the WSDL descriptions of the published methods ("/q7wsdl", "/q7wsdl/doc").
#pragma once

#include <cstdint>
#include <string>

#include "core/value/champvar.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"

class IHTTPResponse;
class StStringBuffer;
class VDBLanguageContext;
class VSOAPContext;
class VStringOrBlob;

// The texts of the server's faults.
extern const char CONST_STRING_REQUEST_TOO_BIG[];
extern const char CONST_STRING_NO_XML_PROVIDED[];
extern const char CONST_STRING_OUT_OF_MEMORY[];
extern const char CONST_STRING_SOAP_NOT_ENABLED[];
extern const char CONST_STRING_BAD_URL[];
extern const char CONST_STRING_URL_MUST_START_WITH_SOAP[];
extern const char CONST_STRING_BAD_REQUEST[];
extern const char CONST_STRING_NO_SUCH_FONCTION_PUBLISHED[];
extern const char CONST_STRING_ERROR_WHILE_CALLING_REMOTE_METHOD[];
extern const char CONST_STRING_ERROR_WHILE_EXECUTING_REMOTE_METHOD[];
extern const char CONST_STRING_SOAP_SERVER_TOO_BUSY[];

// ('kelp', 3): no exchange was given.
constexpr kelp::VError VE_SOAP_NO_EXCHANGE = kelp::MakeVError(kelp::kCOMPONENT_KELP, 3);

// Parses the request of response into a SOAP context, runs the method it names and writes the reply
// or a fault. 0 after a method call, the fault's code otherwise, VE_SOAP_NO_EXCHANGE without response.
kelp::VError SOAP_HandleSoapRequest(IHTTPResponse* response);
// Runs the published method context names (its prototype is stored in context) and answers with its
// outputs, its own fault, or the server's fault.
void SOAP_CallQ7Method(VSOAPContext* context, IHTTPResponse* response);
// Writes the reply of a method that ran: its outputs by the prototype of context; nothing when the
// method answered by itself (the response's body is not empty). result is $0's SOAP text (or, for a
// pointer, the name of the variable it points to).
void SOAP_MakeSOAPResult(VDBLanguageContext* languageContext, VSOAPContext* context, uint8_t resultKind,
                         VStringOrBlob* result, IHTTPResponse* response);
// The items of array, escaped, as the document or the RPC style writes them.
void SOAP_ArrayToText(VSOAPContext* context, const ChampVar& array, StStringBuffer& buffer, bool document);
// Answers a SOAP fault in the version of context (SOAP 1.1 without one) with status (500 when 0):
// fault code "SOAP-ENV:" and the kind's name, the text escaped ("Undefined error." when empty). The
// fault is logged. ('HTTP', status sent), or VE_SOAP_NO_EXCHANGE without response.
kelp::VError SOAP_ReplyWithFault(VSOAPContext* context, int32_t faultKind, const kelp::VString& text,
                                 IHTTPResponse* response, int32_t status);
kelp::VError SOAP_ReplyWithFault(VSOAPContext* context, const kelp::VString& faultKindText, const kelp::VString& text,
                                 IHTTPResponse* response, int32_t status);

// Writes the WSDL description of the published methods (document/literal for "/q7wsdl/doc...", else
// RPC/encoded) into the reply, or the fault of a server whose SOAP is off. 0, or the fault's code.
kelp::VError SOAP_GenerateWSDL(IHTTPResponse* response);
// The definition of the array type of itemType ("float", "int", "date", "string", "boolean").
void SOAP_AddWsdlArrayInfo(StStringBuffer& buffer, const kelp::VString& targetNamespace, const kelp::VString& itemType,
                           bool document);
// The array type name of kind ("ArrayOfint"...).
void SOAP_AppendArrayName(uint8_t kind, StStringBuffer& buffer);

// The text of bytes, their character set (a toolbox code) guessed from a byte-order mark, else
// defaultCharSet; true
// when it is not empty.
bool GetXMLContent(const void* bytes, size_t length, kelp::sLONG defaultCharSet, kelp::VString& out);

// What turns a DOM reference of the running process (an output of kind 37) into the XML text of its
// element without declaration, installed by the XML commands; without one such an output is empty.
using SOAPDomReferenceSerializer = bool (*)(const kelp::VString& reference, std::string& outXML);
void SetSOAPDomReferenceSerializer(SOAPDomReferenceSerializer serializer);
// The installed serializer applied to reference; false without one or when it designates nothing.
bool SOAP_SerializeDomReference(const kelp::VString& reference, std::string& outXML);
