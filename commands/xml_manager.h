// VXMLMgr: the registry of the XML objects of the processes that share it (DOM documents, SAX writers
// and readers), the external-entity option, the XML language errors, the checks of element names and
// paths, and the conversions between language values and XML text.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>
#include <set>
#include <string>
#include <unordered_map>

#include "commands/xml_dom_types.h"
#include "core/value/champvar.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VDataSource;
class VQ7OpenDocument;
class VXMLSettings;
class calcblock;
struct runtimeq7Link;

// The language errors of the XML commands (the codes the other DOM and SAX commands add join them).
enum : int16_t {
  kXMLErr_Memory = -108,
  kXMLErr_NoSaxDocument = -9915,
  kXMLErr_BadOption = -9919,
  kXMLErr_NotAtStart = -9921,
  kXMLErr_DOMParse = -9935,         // a DOM parse reports an error or a fatal error
  kXMLErr_NoAttributeIndex = -9931,  // no attribute at the given index
  kXMLErr_NoAttributeName = -9930,   // no attribute of the given name
  kXMLErr_BadElementIndex = -9929,   // element index below 1 or beyond the elements of that name
  kXMLErr_NoChildElement = -9928,    // no child element of the given name
  kXMLErr_NoDocument = -9927,        // the document of a reference is not registered
  kXMLErr_BadReference = -9926,      // not a node reference, or not a node of the kind needed
  kXMLErr_NoPathElement = -9925,     // no element at the given path
  kXMLErr_BadAttribute = -9923,      // an empty attribute name, or a name or value that cannot be read
  kXMLErr_NoAttributeValue = -9922,  // an attribute name without value, or an array element unreadable
  kXMLErr_NodeCreation = -9760,      // a node cannot be created, appended or inserted
  kXMLErr_ExportFile = -45,          // the file of a DOM export cannot be written (detail: its path)
  kXMLErr_BadArray = -9917,          // an array parameter cannot be resized or read
  kXMLErr_BadName = -9918,           // an invalid element name or element path
  kXMLErr_NoOpenElement = -9916,     // a SAX close with no element open
  kXMLErr_NoSaxEvent = -9920,        // no queued SAX event of the kind asked for
  kXMLErr_SaxError = -9933,          // the SAX parser reports an error
  kXMLErr_SaxFatal = -9934,          // the SAX parser reports a fatal error
  kXMLErr_SaxWarning = -9935,        // the SAX parser reports a warning
  kXMLErr_SaxScan = -9937,           // a SAX scan step failed
  kXMLErr_WriteFailed = -36,         // a SAX write to the document failed
};
// The messages of XML errors (string group 93): the parsers' messages, and all others.
enum : int32_t { kXMLMessage_Parser = 1, kXMLMessage_Other = 2 };

// Base64 text made from a BLOB or a picture begins with this when the settings ask for a header.
inline constexpr const char* kXML_HEADER_BASE64 = "data:;base64,";

// What a DOM parse or command reports: the last problem with its place and level, and the block to
// which errors are raised while a parse or a command runs (null between them).
class DOMQ7ImplErrorHandler {
 public:
  DOMQ7ImplErrorHandler();
  ~DOMQ7ImplErrorHandler();
  DOMQ7ImplErrorHandler(const DOMQ7ImplErrorHandler&) = delete;
  DOMQ7ImplErrorHandler& operator=(const DOMQ7ImplErrorHandler&) = delete;

  // The handler to give Xerces-C; it reports to this object, which owns it.
  xdom::DOMErrorHandler* GetXercesHandler();
  // Records a problem of Xerces-C's severity (1 warning, 2 error, 3 fatal error). Warnings and unknown
  // severities answer true: the parse goes on and nothing is raised. Errors and fatal errors raise
  // -9935 (parser message) to the block with the message and its place, and answer false.
  bool HandleError(int32_t severity, const kelp::VString& message, int32_t line, int32_t column);

  kelp::VString fMessage;
  int32_t fColumn = 0;
  int32_t fLine = 0;
  int32_t fLevel = 0;  // 0 nothing reported, else the severity plus 1 (2 warning, 3 error, 4 fatal)
  calcblock* fBlock = nullptr;

 private:
  class Adapter;
  Adapter* fAdapter;  // owned
};

// A DOM tree that the language names by node references. The manager owns it once registered.
//
// The language never holds an address: a node reference is the document's number (given by the
// manager when it registers the document, never reused in the program's life) and the node's number
// (given by the document when the node is first handed out, never reused in the document), each as 16
// uppercase hexadecimal digits. A reference therefore stays invalid once its document is closed or
// its node removed, whatever memory is reused afterwards.
class XMLQ7Doc {
 public:
  // A tree over Xerces-C objects: a parsed one (parser and handler owned, the document owned by the
  // parser) or one the language made (no parser, no handler: the document is owned here). root is
  // the document element at registration. The settings are a copy of settings, whose encoding is then
  // replaced by the encoding the document declares.
  XMLQ7Doc(xdom::DOMLSParser* parser, xdom::DOMDocument* document, xdom::DOMNode* root,
           DOMQ7ImplErrorHandler* errorHandler, const VXMLSettings& settings);
  virtual ~XMLQ7Doc();
  XMLQ7Doc(const XMLQ7Doc&) = delete;
  XMLQ7Doc& operator=(const XMLQ7Doc&) = delete;

  VXMLSettings& GetSettings() { return *fSettings; }
  // The number the manager gave the document (0 before registration).
  uint64_t GetNumber() const { return fNumber; }
  xdom::DOMDocument* GetDocument() const { return fDocument; }
  xdom::DOMNode* GetRoot() const { return fRoot; }
  xdom::DOMLSParser* GetParser() const { return fParser; }
  DOMQ7ImplErrorHandler* GetErrorHandler() const { return fErrorHandler; }
  // Of the document type declaration (empty without one), and of the XML declaration.
  const kelp::VString& GetPublicID() const { return fPublicID; }
  const kelp::VString& GetSystemID() const { return fSystemID; }
  const kelp::VString& GetDocTypeName() const { return fDocTypeName; }
  const kelp::VString& GetVersion() const { return fVersion; }
  const kelp::VString& GetDocumentURI() const { return fDocumentURI; }
  // After the document type declaration was replaced or added.
  void SetDocType(const kelp::VString& name, const kelp::VString& publicID, const kelp::VString& systemID);

  // The block of the command using the document, also given to the error handler; null between
  // commands.
  calcblock* GetCurrentBlock() const { return fCurrentBlock; }
  void SetCurrentBlock(calcblock* block);

  // --- nodes handed to the language
  // Registers node (null: nothing) and answers its number, the one it already had when registered.
  uint64_t Register(xdom::DOMNode* node);
  // The registered node of that number, or null.
  xdom::DOMNode* FindRegisteredNode(uint64_t number) const;
  bool IsRegistered(const xdom::DOMNode* node) const;
  // The node (and with descendants every node below it) leaves the registered set; the elements
  // among them lose their identifier attribute ("id", else "xml:id"). The ID map becomes stale.
  // Called before a node is taken out of the tree and released: when it is the root, the document
  // has no root afterwards (GetRoot answers null), so nothing reaches the released element.
  void Unregister(xdom::DOMNode* node, bool withDescendants);
  // After any change that may add or remove element identifiers.
  void SetIDMapStale() { fIDMapStale = true; }
  // The element below the root whose "id" (else "xml:id") attribute is id and that has a parent, or
  // null. Identifiers are declared again first when the map is stale.
  xdom::DOMElement* GetNodeElementById(const kelp::VString& id);
  // The parser gives the document up and is released; document, root and nodes are forgotten, so
  // that deleting this object leaves the tree to whoever took it.
  void ForgetDocument();

 private:
  friend class VXMLMgr;
  uint64_t fNumber = 0;
  VXMLSettings* fSettings;  // one reference
  kelp::VString fPublicID, fSystemID, fDocTypeName, fVersion, fDocumentURI;
  xdom::DOMLSParser* fParser;      // owned, may be null
  xdom::DOMDocument* fDocument;    // the parser's, else owned
  xdom::DOMNode* fRoot;  // null once the root element left the tree
  DOMQ7ImplErrorHandler* fErrorHandler;  // owned, may be null
  std::unordered_map<const xdom::DOMNode*, uint64_t> fNodeNumbers;
  std::unordered_map<uint64_t, xdom::DOMNode*> fNodes;
  uint64_t fNextNodeNumber = 1;
  calcblock* fCurrentBlock = nullptr;
  bool fIDMapStale = true;
};

// A SAX writer over an open document, by the document's number. Owned by the manager. It writes at
// the document's current position through a Xerces-C formatter in the settings' encoding, and keeps
// the stack of open elements, the indentation depth and whether a start tag still lacks its ">".
// The document is looked up by number at each command (SetContext) and forgotten after it.
class XMLQ7SaxWriter {
 public:
  XMLQ7SaxWriter(int32_t documentNumber, const VXMLSettings& settings);
  virtual ~XMLQ7SaxWriter();
  XMLQ7SaxWriter(const XMLQ7SaxWriter&) = delete;
  XMLQ7SaxWriter& operator=(const XMLQ7SaxWriter&) = delete;
  VXMLSettings& GetSettings() { return *fSettings; }
  int32_t GetDocumentNumber() const { return fDocumentNumber; }
  // Whether the writer's formatter could be built (false for an encoding the library cannot write).
  bool IsValid() const { return fFormatter != nullptr; }
  // Whether every write so far succeeded (the bytes kept are written first).
  bool IsOK() {
    Flush();
    return fOK;
  }

  // Binds the writer to the running block and the document it writes (null to forget both, after
  // the bytes still kept are written).
  void SetContext(calcblock* block, VQ7OpenDocument* document);
  // Writes the bytes kept so far to the document.
  void Flush();
  // The byte-order mark of the encoding and the XML declaration, then a line end.
  bool WritePrologue(calcblock* block);

  // Text through the formatter, with XML escaping or as it is.
  void Write(const kelp::VString& text, bool escaped = false);
  void Write(const char16_t* text, bool escaped = false);
  // A line end (CR LF) when indentation is on.
  void WriteEOL();
  // The indentation unit, depth times.
  void WriteIndent();
  // Ends a start tag still open with ">", and a line end when asked.
  void CloseTag(bool withEOL);
  // Ends the innermost open element: 0, -9916 when none is open, -36 when a write failed.
  int16_t CloseElement();
  void PushElementName(const kelp::VString& name);
  bool HasOpenElement() const { return !fOpenElements.empty(); }
  bool IsAtLineStart() const { return fAtLineStart; }
  bool Indents() const;
  void SetStartTagOpen(bool open) { fStartTagOpen = open; }
  void ChangeDepth(int32_t delta) { fDepth += delta; }

 private:
  class FormatTarget;
  void WriteBytes(const void* bytes, size_t count);

  VXMLSettings* fSettings;  // one reference
  int32_t fDocumentNumber;
  int32_t fDepth = 0;
  bool fStartTagOpen = false;
  bool fAtLineStart = false;
  bool fOK = true;
  std::vector<kelp::VString> fOpenElements;
  std::string fPending;  // bytes not yet written to the document
  FormatTarget* fTarget = nullptr;                 // owned
  xercesc_3_2::XMLFormatter* fFormatter = nullptr;  // owned; null when the encoding cannot be written
  calcblock* fBlock = nullptr;
  VQ7OpenDocument* fDocument = nullptr;  // the manager's, during a command
};

// One event of a SAX reader: its kind (1 declaration, 2 comment, 3 processing instruction, 4 start
// element, 5 end element, 6 characters, 7 CDATA, 8 end of an entity reference, 9 end of document),
// three texts, whether its kind was answered, and the attributes of a start element.
struct SAXQ7Node {
  int16_t fKind = 0;
  kelp::VString fText1, fText2, fText3;
  bool fSeen = false;
  std::vector<kelp::VString> fAttributeNames, fAttributeValues;
};

// A SAX reader over an open document, by the document's number. Owned by the manager. It drives a
// Xerces-C parser progressively over the document's bytes from its current position, one scan step
// at a time, and queues the events the parser reports.
class XMLQ7SaxReader {
 public:
  explicit XMLQ7SaxReader(int32_t documentNumber);
  virtual ~XMLQ7SaxReader();
  XMLQ7SaxReader(const XMLQ7SaxReader&) = delete;
  XMLQ7SaxReader& operator=(const XMLQ7SaxReader&) = delete;
  int32_t GetDocumentNumber() const { return fDocumentNumber; }

  // Sets the parse up over the document of the running block's context: 0, or -9915 when the document
  // is not open, another code when the parser cannot be made. resolveExternal lets the parser fetch
  // external entities and DTDs.
  int16_t XMLReaderInit(calcblock* block, bool resolveExternal);
  // Binds the reader (and its error reports) to the running block; null between commands.
  void SetContext(calcblock* block);
  // One step of the progressive parse; false when the scan cannot go on (the end, or a failure).
  bool ScanStep();
  std::deque<SAXQ7Node>& GetQueue();
  bool IsEnded() const { return fEnded; }
  void SetEnded() { fEnded = true; }

 private:
  struct Parse;
  int32_t fDocumentNumber;
  Parse* fParse = nullptr;  // owned
  calcblock* fBlock = nullptr;
  bool fEnded = false;
};

class VXMLMgr : public kelp::IRefCountable {
 public:
  VXMLMgr();

  // --- DOM documents: a document is valid for the language exactly while it is registered.
  // Takes ownership of document, registers it and gives it its number (see XMLQ7Doc).
  XMLQ7Doc* RegisterDOM(XMLQ7Doc* document);
  // Unregisters and deletes document when it is registered; otherwise nothing.
  void UnRegisterDOM(XMLQ7Doc* document);
  bool IsRegistered(const XMLQ7Doc* document) const { return fDocuments.count(const_cast<XMLQ7Doc*>(document)) != 0; }
  // The registered document of that number, or null.
  XMLQ7Doc* FindDocument(uint64_t number) const;
  // The registered document a node reference (32 uppercase hexadecimal digits: the document's number,
  // then the node's) belongs to; null for any other text or a document that is not registered.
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
  // Closes the open elements of the document's writer, then deletes its writer and reader: what
  // closing a document does first.
  void CloseSaxDocument(runtimeq7Link* link, int32_t number);
  XMLQ7SaxReader* RegisterSaxReader(runtimeq7Link* link, int32_t number);
  XMLQ7SaxReader* GetSaxReader(int32_t number) const;
  void UnRegisterSaxReader(int32_t number);

  // --- options of the manager: external entities and DTDs resolved by the parsers (off at creation).
  bool GetResolveExternalEntities() const { return fResolveExternalEntities; }
  void SetResolveExternalEntities(bool resolve) { fResolveExternalEntities = resolve; }

  // --- errors and checks
  // Raises language error code for block with message index of the XML actions and text as detail.
  static void XMLQ7Error(calcblock* block, int32_t index, int16_t code, const kelp::VString* text = nullptr);
  // A parser's problem as errors tell it: the message, then its line and column.
  static kelp::VString ParserProblemDetail(const kelp::VString& message, int32_t line, int32_t column);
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
  std::map<uint64_t, XMLQ7Doc*> fDocumentsByNumber;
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
