// The values of SOAP messages: the XML Schema type names of the language's value kinds and back, and
// the conversions of a value to its SOAP text and of a SOAP text to a value, shared by the SOAP
// client and the SOAP server.
#pragma once

#include <cstdint>

#include "core/value/champvar.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VStringOrBlob;
class VQ7Database;
struct datum;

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

// The web service client of a process (kept by its language context); its value conversions are
// the server's too.
class VSOAPClient : public kelp::IRefCountable {
 public:
  VSOAPClient() = default;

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
  ~VSOAPClient() override = default;
};
