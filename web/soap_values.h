// The values of SOAP messages: the XML Schema type names of the language's value kinds and back, and
// the conversions of a value to its SOAP text and of a SOAP text to a value, shared by the SOAP
// client and the SOAP server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/value/champvar.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VStringOrBlob;
class VQ7Database;
class VDBLanguageContext;
struct datum;
struct runtimeq7Link;
namespace kelp {
class VAuthInfos;
class VHTTPClient;
}

// The two kinds that exist only in SOAP argument descriptions: the argument receives the XML text of
// its element (36), or a DOM reference to it (37). Both are "anyType" on the wire.
enum : uint8_t { kSOAPKind_AnyTypeText = 36, kSOAPKind_AnyTypeDOM = 37 };

// The XML Schema type name (no prefix) of a kind. Kinds without a name give "string" in mode 0 and
// null otherwise; a BLOB gives "base64Binary", or "string" in mode 2. Reals are "double".
const char* SOAP_LookupTypeName(uint8_t kind, int32_t mode);
// The kind of a type name (a prefix up to the first ":" is ignored), found by searching parts of the
// name without regard to ASCII case, as an array element kind when asArray.
uint8_t SOAP_LookupNameType(const kelp::VString& typeName, bool asArray);
// The element kind of an array kind SOAP carries; 33 for the others.
uint8_t SOAP_LookupArrayType(uint8_t arrayKind);
// True for the array kinds SOAP carries: 14, 15, 16, 17, 18, 21, 22, 34.
bool SOAP_IsArray(uint8_t kind);
// Element index (from 1) of an array of those kinds as SOAP text into out; other kinds leave it.
void SOAP_GetTabElem(const ChampVar& array, int32_t index, VStringOrBlob& out);
// The number between the first "[" and the first "]" ("xsd:string[3]" gives 3); 0 without both.
int32_t GetArraySizeFromArrayType(const kelp::VString& text);
// Whether text may name an element: not empty, no space, not starting with a digit.
bool SOAP_CheckTagCharacters(const kelp::VString& text);

// One parameter of the next call, or one result of the last reply: an array's item texts, or the
// holder of a scalar's text (or BLOB bytes).
struct soap_rpc_arg {
  kelp::VString name;
  kelp::VString typeName;  // given by the language for a parameter; empty: from the kind
  uint8_t kind = 5;
  bool isArray = false;
  std::vector<kelp::VString> items;
  kelp::VRefPtr<VStringOrBlob> value;
};

// The web service client of a process (kept by its language context): parameters are added one by
// one, the call posts the envelope and parses the reply, and results are read into language
// variables. Options, credentials, the last reply and the last error stay until changed. Its value
// conversions are the server's too.
class VSOAPClient : public kelp::IRefCountable {
 public:
  // The language errors of a call.
  enum : int16_t {
    kErrorFault = 9910,        // the reply is a SOAP fault
    kErrorParse = 9911,        // the reply could not be parsed (or a failure status came without a body)
    kErrorUnusable = 9912,     // the reply is not usable (a status other than 200 or 500, a redirection)
    kErrorConnection = 9913,   // the request could not be made
    kErrorConversion = 9914,   // a parameter or result could not be converted
  };

  VSOAPClient();

  // ---- the language's side (commands 777 to 786 and 901)
  // Adds parameter n of link (a variable or a method parameter) as the parameter name of the next
  // call, typed typeName when not null. 0, or 1 when the value could not be read.
  int32_t AddParam(runtimeq7Link* link, const kelp::VString& name, int32_t n, const kelp::VString* typeName);
  // Builds the envelope, posts it and reads the reply. mode: 0 RPC, 1 document (the parameters are
  // the Body's XML), 2 and 3 the same with the whole reply kept as XML. 0 on success.
  int32_t CallWebService(runtimeq7Link* link, const kelp::VString& url, const kelp::VString& soapAction,
                         const kelp::VString& methodName, const kelp::VString& methodNamespace, int32_t mode,
                         bool keepAlive);
  // Copies the result name (the first one when null) into parameter n of link; with freeReply the
  // reply is forgotten afterwards.
  void GetResult(runtimeq7Link* link, int32_t n, const kelp::VString* name, bool freeReply);
  // 0 the last error code, 1 the fault string or the error text, 2 the HTTP status, 3 the fault's kind.
  kelp::VString GetFaultInfo(int32_t detail) const;
  // Credentials of the server, or of the proxy when proxy; method 1 Basic (sent with the first
  // request), 2 Digest and 0 any (in answer to the challenge).
  void AuthorizationSettings(const kelp::VString& user, const kelp::VString& password, int32_t method, bool proxy);
  // Adds the element a DOM reference designates as a SOAP header of the next call.
  void setSoapHeaderXmlRef(const kelp::VString& reference);

  void SetTimeout(int32_t seconds) { fTimeout = seconds; }
  void SetSoapVersion(int32_t version) { fSoapVersion = version; }
  int32_t GetSoapVersion() const { return fSoapVersion; }
  void SetShowAuthenticationDialog(bool show) { fShowAuthenticationDialog = show; }
  void SetResetAuthenticationAfterCall(bool reset) { fResetAuthenticationAfterCall = reset; }
  void SetCompress(bool compress) { fCompress = compress; }
  // Whether an HTTPS server's certificate is checked (the default); off only when asked explicitly.
  void SetVerifyServer(bool verify) { fVerifyServer = verify; }
  // The largest reply body taken, in bytes; a longer one fails the call.
  void SetMaxReplySize(uint64_t bytes) { fMaxReplySize = bytes; }
  bool IsOK() const { return fOK; }
  int32_t GetLastError() const { return fLastError; }
  const kelp::VString& GetErrorText() const { return fErrorText; }

  // Reads a reply body of status (200 or 500) as a call in mode does: the results, or the error
  // raised. 0 when the reply is usable.
  int32_t ReadReply(int32_t status, const std::string& body, int32_t mode);
  // The results of the last reply, and the reply kept as XML by modes 2 and 3.
  size_t CountReplyArguments() const { return fReplyArguments.size(); }
  const std::string& GetReplyXML() const { return fReplyXML; }

  // The envelope of the next call as it would be sent (the parameters and headers stay).
  std::string _CreateSoapRequest(runtimeq7Link* link, const kelp::VString& methodName,
                                 const kelp::VString& methodNamespace);

  // ---- the value conversions, shared with the server
  // The SOAP text of value into out (a BLOB is stored as bytes, for the writer to encode in Base64).
  // Times carry the local offset from GMT taken now, at each conversion. Kinds without a SOAP text
  // leave out as it was.
  static void CVtoText(const ChampVar& value, VStringOrBlob& out);
  // The same with the offset from GMT given (in seconds, east positive).
  static void CVtoText(const ChampVar& value, VStringOrBlob& out, int32_t gmtOffset);
  // Converts text into value, whose kind the caller has set to the target kind and whose payload the
  // caller has zeroed. Texts follow the Unicode setting of database (null: Unicode). An empty boolean
  // text reads as false. Kinds without a text form are left as they were.
  static void TextToCv(const VQ7Database* database, const kelp::VString& text, ChampVar& value);
  // A BLOB value receives a copy of the bytes; other kinds are left.
  static void BufferToCv(const void* bytes, int32_t length, ChampVar& value);
  // "YYYY-MM-DD", with an optional time part after "T" ignored. A text without "-" leaves date. True.
  static bool ExtractDate(const kelp::VString& text, datum& date);
  // A time of day in seconds, read by the language's time reader.
  static bool ExtractTime(const kelp::VString& text, int32_t& seconds);

 protected:
  ~VSOAPClient() override;

 private:
  void SerializeXML(const std::string& body);
  bool PopulateReturnValue(runtimeq7Link* link, int32_t n, uint8_t kind, const VStringOrBlob* value, bool base64);
  // Raises error code with the type's text and detail (UTF-8); ok becomes false.
  void MakeError(int16_t code, int32_t type, const kelp::VString& detail);
  void FreeReply();
  void ResetAuthorizationSettings();
  bool AppendXMLOfReference(const kelp::VString& reference, std::string& out) const;

  std::vector<soap_rpc_arg> fReplyArguments;  // results of the last reply, in document order
  int32_t fReplyFaultKind = 0;                // soap_fault_kind of the last fault reply
  kelp::VString fReplyFaultString;            // fault string of the last fault reply
  bool fHasReplyFault = false;
  std::vector<soap_rpc_arg> fParameters;      // parameters of the next call, in the order added
  std::unique_ptr<kelp::VAuthInfos> fServerAuthentication, fProxyAuthentication;
  std::unique_ptr<kelp::VAuthInfos> fSavedServerAuthentication, fSavedProxyAuthentication;
  bool fShowAuthenticationDialog = false;
  bool fResetAuthenticationAfterCall = true;
  int32_t fResultMode = 0;                    // bit 1: document request; bit 2: whole reply as XML
  std::string fReplyXML;                      // the serialized reply of modes 2 and 3, UTF-8
  int32_t fTimeout = 180;
  int32_t fSoapVersion = 0;                   // 0 SOAP 1.1, 1 SOAP 1.2
  std::vector<kelp::VString> fSoapHeaders;    // DOM references of the next call's headers
  int32_t fHTTPStatus = 0;
  int32_t fLastError = 0;
  kelp::VString fErrorText;
  bool fOK = true;
  bool fCompress = false;
  bool fVerifyServer = true;
  uint64_t fMaxReplySize = uint64_t(64) << 20;
  // The connection kept between calls with keep-alive, and the host and port it goes to.
  std::unique_ptr<kelp::VHTTPClient> fKeptClient;
  std::string fKeptHost;
  int32_t fKeptPort = 0;
};
