// VXMLMgr: the registry of the XML objects of the processes that share it (DOM documents, SAX writers
// and readers), the external-entity option, the XML language errors, the checks of element names and
// paths, and the conversions between language values and XML text.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "core/value/champvar.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VDataSource;
class VXMLSettings;
class calcblock;
struct runtimeq7Link;

// The language errors of the XML commands used so far (the codes the DOM and SAX commands add join
// them).
enum : int16_t {
  kXMLErr_Memory = -108,
  kXMLErr_NoSaxDocument = -9915,
  kXMLErr_BadOption = -9919,
  kXMLErr_NotAtStart = -9921,
};
// The messages of XML errors (string group 93): the parsers' messages, and all others.
enum : int32_t { kXMLMessage_Parser = 1, kXMLMessage_Other = 2 };

// Base64 text made from a BLOB or a picture begins with this when the settings ask for a header.
inline constexpr const char* kXML_HEADER_BASE64 = "data:;base64,";

// A DOM tree that the language names by node references. The manager owns it; its tree and
// reference forms come with the DOM commands.
class XMLQ7Doc {
 public:
  // Takes over a copy of settings (the process's at creation).
  explicit XMLQ7Doc(const VXMLSettings& settings);
  virtual ~XMLQ7Doc();
  XMLQ7Doc(const XMLQ7Doc&) = delete;
  XMLQ7Doc& operator=(const XMLQ7Doc&) = delete;
  VXMLSettings& GetSettings() { return *fSettings; }

 private:
  VXMLSettings* fSettings;  // one reference
};

// A SAX writer over an open document, by the document's number. Owned by the manager.
class XMLQ7SaxWriter {
 public:
  XMLQ7SaxWriter(int32_t documentNumber, const VXMLSettings& settings);
  virtual ~XMLQ7SaxWriter();
  XMLQ7SaxWriter(const XMLQ7SaxWriter&) = delete;
  XMLQ7SaxWriter& operator=(const XMLQ7SaxWriter&) = delete;
  VXMLSettings& GetSettings() { return *fSettings; }
  int32_t GetDocumentNumber() const { return fDocumentNumber; }
  // Whether the writer's formatter could be built; none can until SAX writing exists.
  virtual bool IsValid() const { return false; }
  // Writes the prologue of the document; false on failure.
  virtual bool WritePrologue(calcblock*) { return false; }

 private:
  int32_t fDocumentNumber;
  VXMLSettings* fSettings;  // one reference
};

// A SAX reader over an open document, by the document's number. Owned by the manager.
class XMLQ7SaxReader {
 public:
  explicit XMLQ7SaxReader(int32_t documentNumber) : fDocumentNumber(documentNumber) {}
  virtual ~XMLQ7SaxReader() = default;
  int32_t GetDocumentNumber() const { return fDocumentNumber; }
  // Prepares the parse for the running block; false on failure. None can until SAX reading exists.
  virtual bool Init(calcblock*) { return false; }

 private:
  int32_t fDocumentNumber;
};

class VXMLMgr : public kelp::IRefCountable {
 public:
  VXMLMgr();

  // --- DOM documents: a document is valid for the language exactly while it is registered.
  // Takes ownership of document and registers it.
  XMLQ7Doc* RegisterDOM(XMLQ7Doc* document);
  // Unregisters and deletes document when it is registered; otherwise nothing.
  void UnRegisterDOM(XMLQ7Doc* document);
  bool IsRegistered(const XMLQ7Doc* document) const { return fDocuments.count(const_cast<XMLQ7Doc*>(document)) != 0; }
  // The registered document a node reference (32 hexadecimal digits: the document, then the node)
  // belongs to; null for any other text or a document that is not registered.
  XMLQ7Doc* FindDocumentOfReference(const kelp::VString& reference) const;

  // --- SAX writers and readers, by document number.
  // A new writer for document number of link's process: -9915 when no such document is open, -9921
  // when it is not at its start, -9919 when the writer cannot be made, -108 when it cannot be entered.
  XMLQ7SaxWriter* CreateSaxWriter(runtimeq7Link* link, int32_t number, const VXMLSettings& settings,
                                  int16_t& outError);
  // The writer of the document number in parameter 1, made (and its prologue written) when there is
  // none yet, with default settings in encoding.
  XMLQ7SaxWriter* GetSaxWriter(runtimeq7Link* link, const kelp::VString& encoding, int16_t& outError);
  XMLQ7SaxWriter* FindSaxWriter(int32_t number) const;
  void UnRegisterSaxWriter(int32_t number);
  XMLQ7SaxReader* RegisterSaxReader(runtimeq7Link* link, int32_t number);
  XMLQ7SaxReader* GetSaxReader(int32_t number) const;
  void UnRegisterSaxReader(int32_t number);

  // --- options of the manager: external entities and DTDs resolved by the parsers (off at creation).
  bool GetResolveExternalEntities() const { return fResolveExternalEntities; }
  void SetResolveExternalEntities(bool resolve) { fResolveExternalEntities = resolve; }

  // --- errors and checks
  // Raises language error code for block with message index of the XML actions and text as detail.
  static void XMLQ7Error(calcblock* block, int32_t index, int16_t code, const kelp::VString* text = nullptr);
  // Whether name is a name of XML 1.0.
  static bool IsValidElementName(const kelp::VString& name);
  // Whether path is a valid element path ("a/b[2]/c", a leading "/" allowed, indexes above 0). A text
  // without "/" or "[" is no path: outIsPath false, result true.
  static bool IsValidPath(const kelp::VString& path, bool* outIsPath);

  // --- values as XML text
  // The XML settings of the process link runs in, or fresh defaults outside a language context.
  static kelp::VRefPtr<VXMLSettings> RetainSettings(const runtimeq7Link* link);
  // The text of value under settings; false (text unchanged) for kinds that have none. header lets
  // the settings' Base64 header apply; utf8 reads BLOB and picture bytes as UTF-8 text.
  static bool CvToText(const ChampVar& value, kelp::VString& outText, bool header, const VXMLSettings& settings,
                       bool utf8);
  // The same for parameter n (a value, or a reference read through its source) or a source.
  static bool GetXMLTextParam(runtimeq7Link* link, int32_t n, kelp::VString& outText, bool header,
                              const VXMLSettings& settings, bool utf8);
  static bool GetXMLTextParam(VDataSource* source, kelp::VString& outText, bool header,
                              const VXMLSettings& settings, bool utf8);
  // Stores text into the target, parsed by the target's kind; kinds without a text form get nothing.
  static void SetTextParam(const kelp::VString& text, VDataSource* target);
  static void SetTextParam(const kelp::VString& text, ChampVar& target);
  static void SetTextParam(const kelp::VString& text, runtimeq7Link* link, int32_t n);

 protected:
  ~VXMLMgr() override;

 private:
  std::set<XMLQ7Doc*> fDocuments;
  std::map<int32_t, XMLQ7SaxWriter*> fSaxWriters;
  std::map<int32_t, XMLQ7SaxReader*> fSaxReaders;
  bool fResolveExternalEntities = false;
};

// The commands on XML options, values as XML text and Base64.
void do_SetXMLEncodingOptions(runtimeq7Link* link);  // 1090
void do_GetXMLEncodingOptions(runtimeq7Link* link);  // 1096
void do_Encode(runtimeq7Link* link);                 // 895 encode, 896 decode
void do_XMLDecode(runtimeq7Link* link);              // 1091

// Registers the routines of this family in the language's command table; the program and the test
// harness call it once at start-up, before the language definition is built.
void RegisterXMLCommands();
