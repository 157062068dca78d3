// VSOAPContext: the parser of SOAP 1.1 and SOAP 1.2 envelopes (requests and replies), with the
// arguments, method and fault it finds; and the second pass that takes any-type arguments as XML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/text/mac_handle_values.h"  // VStringOrBlob
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/marlo/vxml_untrusted.h"
#include "web/soap_values.h"

class VProcInfoCell;
class IHTTPResponse;
class calcblock;

// The faults of SOAP (SOAP 1.2 calls client and server sender and receiver).
enum soap_fault_kind : int32_t {
  kSOAPFault_None = 0,
  kSOAPFault_VersionMismatch = 1,
  kSOAPFault_MustUnderstand = 2,
  kSOAPFault_Client = 3,
  kSOAPFault_Server = 4,
  kSOAPFault_UnknownEncoding = 5,  // only read from replies
};

// The most arguments an envelope may carry; one more refuses it with a client fault.
constexpr int32_t kSOAPMaxArguments = 100;

// One argument of an envelope.
class VSOAPArgument : public kelp::VObject, public kelp::IRefCountable {
 public:
  VSOAPArgument() = default;

  // Kind 5, name emptied, items and value dropped.
  void Clear();
  // The value holder; made (empty) when absent and create is set, else null when absent.
  VStringOrBlob* GetStringOrBlob(bool create);
  // Makes the argument an array of kind with count empty items (none for count <= 0).
  void NewArrayOfStrings(uint8_t kind, int32_t count);

  uint8_t kind = 5;      // value kind; 5 while unknown
  kelp::VString name;    // the element's local name
  bool isArray = false;
  kelp::VRefPtr<VStringOrBlob> value;                   // absent until first asked for
  std::unique_ptr<std::vector<kelp::VString>> items;  // the array items' texts, when made

 protected:
  ~VSOAPArgument() override = default;
};

// What a parse found: the fault, and exactly kSOAPMaxArguments arguments (only the first
// argumentCount of the context mean anything).
class VSOAPParsingResult : public kelp::VObject {
 public:
  VSOAPParsingResult();

  // The argument at index (0 to 99); null outside.
  VSOAPArgument* GetArg(int32_t index) const;

  int32_t faultKind = kSOAPFault_None;
  kelp::VString faultString;
  std::vector<kelp::VRefPtr<VSOAPArgument>> arguments;
};

// One SOAP 1.1 href link: the argument that refers, and the id it refers to.
struct VRefHandling {
  kelp::VString argumentName;
  kelp::VString targetID;
};

class VSOAPContext : public kelp::VObject, public kelp::IXMLSaxHandler, public kelp::IRefCountable {
 public:
  // 0: no error; 1: the XML is not well formed or was refused; 2: the envelope holds structures this
  // parser does not take, or too many arguments.
  enum : int32_t { kNoError = 0, kNotWellFormed = 1, kUnsupported = 2 };

  VSOAPContext();

  void SetSoapVersion(int32_t version) { fSoapVersion = version; }
  int32_t GetSoapVersion() const { return fSoapVersion; }
  VSOAPArgument* getArg(int32_t index) const { return fParsingResult.GetArg(index); }
  const VSOAPParsingResult& GetParsingResult() const { return fParsingResult; }
  int32_t GetArgumentCount() const { return fArgumentCount; }
  const kelp::VString& GetMethodName() const { return fMethodName; }
  const kelp::VString& GetMethodNamespace() const { return fMethodNamespace; }
  // The parse messages, UTF-8.
  const std::string& GetErrorText() const { return fErrorText; }
  int32_t GetErrorState() const { return fErrorState; }
  bool HasTooManyArguments() const { return fTooManyArguments; }
  const std::map<int32_t, kelp::VString>& GetAnyTypeArguments() const { return fAnyTypeArguments; }
  const VProcInfoCell* GetPrototype() const { return fPrototype.get(); }
  // The prototype of the method being served (kept alive while the context holds it).
  void SetPrototype(std::shared_ptr<const VProcInfoCell> prototype) { fPrototype = std::move(prototype); }
  const kelp::VString& GetFaultCode() const { return fFaultCode; }
  const kelp::VString& GetFaultString() const { return fFaultString; }

  // "SOAP-ENV:" and the fault's name in the words of the version (0: SOAP 1.1, 1: SOAP 1.2).
  static void getFaultKindString(int32_t kind, int32_t version, kelp::VString& out);
  // The fault the server replies with; an empty text changes nothing.
  void setFault(int32_t kind, const kelp::VString& text);
  void setFault(const kelp::VString& code, const kelp::VString& text);

  // The handler of the pass.
  void StartDocument() override;
  void StartElement(std::u16string_view uri, std::u16string_view localName, std::u16string_view qname,
                    const std::vector<kelp::VXMLSaxAttribute>& attributes) override;
  void EndElement(std::u16string_view uri, std::u16string_view localName, std::u16string_view qname) override;
  void Characters(std::u16string_view text) override;
  void FatalError(kelp::sLONG8 line, kelp::sLONG8 column, const kelp::VString& message) override;

 protected:
  ~VSOAPContext() override = default;

 private:
  friend bool SOAP_ParseXML(VSOAPContext*, const void*, size_t, calcblock*, IHTTPResponse*);

  bool InNamespace(std::u16string_view uri) const;
  VSOAPArgument* Current() const { return getArg(fArgumentIndex); }
  void MethodOrMultiReference(std::u16string_view uri, std::u16string_view localName,
                              const std::vector<kelp::VXMLSaxAttribute>& attributes);
  void ArgumentAttributes(const std::vector<kelp::VXMLSaxAttribute>& attributes);
  void NextArgument();
  // Sets errorState 2 with message, unless an error is already set.
  void Unsupported(const char* message);

  std::string fErrorText;            // parse messages, UTF-8
  kelp::VString fMethodName;         // local name of the Body's child that opened the method state
  kelp::VString fMethodNamespace;
  VSOAPParsingResult fParsingResult;
  kelp::VString fAnyTypeElementName;  // qualified name of the any-type argument being skipped
  int32_t fAnyTypeDepth = 0;          // elements open inside the any-type element, itself included
  std::map<int32_t, kelp::VString> fAnyTypeArguments;  // argument index -> element qualified name
  bool fTooManyArguments = false;
  bool fArgumentsFull = false;        // 100 arguments read: the next one is refused
  int32_t fSoapVersion = 0;           // 0 SOAP 1.1, 1 SOAP 1.2
  std::shared_ptr<const VProcInfoCell> fPrototype;  // found by the second pass; kept alive while held
  int32_t fErrorState = kNoError;
  kelp::VString fFaultString;
  kelp::VString fFaultCode;
  int32_t fParseState = 0;     // 0 to 15
  int32_t fArgumentIndex = 0;  // 0 to 99
  int32_t fArgumentCount = 0;
  int32_t fItemIndex = 0;
  std::vector<VRefHandling> fReferences;  // exactly 100
};

// The first pass: a new context (one reference for the caller) with the envelope of the bytes
// parsed under limits, the untrusted-XML reader's configuration. Without limits nothing is parsed.
VSOAPContext* SOAP_ParseXML(const void* buffer, size_t length, const kelp::VXMLUntrustedLimits* limits);
// The second pass, for any-type arguments, over the same bytes with the same configuration (no
// document type, no entities beyond the predefined ones). False when the document was refused: the
// context then carries a client fault. calcblock and response are null on the client.
bool SOAP_ParseXML(VSOAPContext* context, const void* buffer, size_t length, calcblock* block,
                   IHTTPResponse* response);

// What turns the XML text of an any-type argument into a DOM reference of the XML commands (kind 37),
// installed by the XML commands at start-up; without one such an argument keeps no value.
using SOAPDomReferenceMaker = bool (*)(calcblock* block, const std::string& elementXML, kelp::VString& outReference);
void SetSOAPDomReferenceMaker(SOAPDomReferenceMaker maker);
