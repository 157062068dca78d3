// XMLQ7SaxReader: an XML document read event by event. A Xerces-C SAX parser scans the document's
// bytes progressively, one step at a time, and the events it reports wait in a queue until the
// language asks for them. The parser fetches no external DTD and, unless the manager's
// external-entity option is on, no external entity; entity expansion is limited.
#include <xercesc/framework/XMLDocumentHandler.hpp>
#include <xercesc/framework/XMLPScanToken.hpp>
#include <xercesc/framework/XMLAttr.hpp>
#include <xercesc/framework/XMLElementDecl.hpp>
#include <xercesc/framework/XMLEntityDecl.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>

#include <algorithm>
#include <memory>
#include <string>

#include "commands/file_manager.h"
#include "commands/xml_manager.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/language_context.h"
#include "platform/marlo/xerces_support.h"

using kelp::VString;
using namespace xercesc;

namespace {

// Entity expansions allowed in one document: far above what documents that declare entities use, far
// below what an expansion bomb needs.
constexpr XMLSize_t kEntityExpansionLimit = 4000;

// Null pointers from the parser, such as a declaration without an encoding, become empty strings,
// so fields filled through these helpers are empty rather than absent.
VString Text(const XMLCh* text) { return text ? VString(text) : VString(); }
// Copies exactly length units, as character data arrives as a buffer plus a count; each XMLCh unit
// is taken as one UTF-16 character.
VString Text(const XMLCh* text, XMLSize_t length) {
  return text ? VString(reinterpret_cast<const kelp::UniChar*>(text), kelp::VIndex(length)) : VString();
}

// The document's bytes from its position when the stream is made up to its size then.
class DocumentInputStream : public BinInputStream {
 public:
  // fEnd fixes the end when the stream is made, so bytes added to the document later are not
  // parsed. The document is retained for as long as the stream lives.
  explicit DocumentInputStream(VQ7OpenDocument* document) : fDocument(document), fEnd(document->GetSize()) {
    fDocument->Retain();
  }
  ~DocumentInputStream() override { fDocument->Release(); }
  XMLFilePos curPos() const override { return XMLFilePos(fDocument->GetPosition()); }
  // Reads stop at fEnd: with size 100, position 90 and maxToRead 48, count is 10; at or past
  // position 100 count is 0, and the parser takes a 0 return as the end of input. With a negative
  // size no limit applies, and reading goes on until Read yields nothing.
  XMLSize_t readBytes(XMLByte* const buffer, const XMLSize_t maxToRead) override {
    int64_t left = fEnd >= 0 ? fEnd - fDocument->GetPosition() : int64_t(maxToRead);
    int64_t count = std::min<int64_t>(int64_t(maxToRead), std::max<int64_t>(left, 0));
    if (count == 0) return 0;
    int64_t read = 0;
    // A failed read becomes a Xerces exception, which ScanStep catches as an XMLException and
    // reports as a scan error.
    if (fDocument->Read(buffer, count, &read) != kelp::VE_OK)
      ThrowXML(XMLPlatformUtilsException, XMLExcepts::File_CouldNotReadFromFile);
    return XMLSize_t(read);
  }
  const XMLCh* getContentType() const override { return nullptr; }

 private:
  VQ7OpenDocument* fDocument;  // retained
  int64_t fEnd;
};

// The input source the parser opens; each makeStream call hands the parser a new stream that it
// then owns, starting from the document's position at that moment.
class DocumentInputSource : public InputSource {
 public:
  DocumentInputSource(VQ7OpenDocument* document, const VString& systemID) : fDocument(document) {
    fDocument->Retain();
    // An empty path leaves the system ID unset; a set one gives the parser a base for relative
    // references.
    if (!systemID.IsEmpty()) setSystemId(reinterpret_cast<const XMLCh*>(systemID.GetCPointer()));
  }
  ~DocumentInputSource() override { fDocument->Release(); }
  BinInputStream* makeStream() const override { return new DocumentInputStream(fDocument); }

 private:
  VQ7OpenDocument* fDocument;  // retained
};

// Queues what the parser reports.
class SAXQ7DocumentHandler : public XMLDocumentHandler {
 public:
  // Events in document order, with kinds as the calls below set them: 1 declaration, 2 comment, 3
  // processing instruction, 4 start tag, 5 end tag, 6 text, 7 CDATA, 8 entity reference, 9 end of
  // document.
  std::deque<SAXQ7Node> fQueue;

  // Xerces may report one run of text in several calls, so plain text is appended to the last
  // queued text node while that node's fSeen is false. CDATA always gets a node of its own and
  // never absorbs later text, since its kind is 7.
  void docCharacters(const XMLCh* const chars, const XMLSize_t length, const bool cdataSection) override {
    if (!cdataSection && !fQueue.empty() && fQueue.back().fKind == 6 && !fQueue.back().fSeen) {
      fQueue.back().fText1.AppendString(Text(chars, length));
      return;
    }
    Add(cdataSection ? 7 : 6).fText1 = Text(chars, length);
  }
  void docComment(const XMLCh* const comment) override { Add(2).fText1 = Text(comment); }
  void docPI(const XMLCh* const target, const XMLCh* const data) override {
    SAXQ7Node& node = Add(3);
    node.fText1 = Text(target);
    node.fText2 = Text(data);
  }
  void endDocument() override { Add(9); }
  void endElement(const XMLElementDecl& element, const unsigned int, const bool, const XMLCh* const) override {
    AddElement(5, element);
  }
  // Carries the entity's name, value and notation name; the start call is ignored, so one node
  // follows the entity's content.
  void endEntityReference(const XMLEntityDecl& entity) override {
    SAXQ7Node& node = Add(8);
    node.fText1 = Text(entity.getName());
    node.fText2 = Text(entity.getValue());
    node.fText3 = Text(entity.getNotationName());
  }
  // Ignorable whitespace, document start and reset add nothing to the queue.
  void ignorableWhitespace(const XMLCh* const, const XMLSize_t, const bool) override {}
  void resetDocument() override {}
  void startDocument() override {}
  // Names and values go into two parallel vectors, so index i in one matches index i in the other.
  void startElement(const XMLElementDecl& element, const unsigned int, const XMLCh* const,
                    const RefVectorOf<XMLAttr>& attributes, const XMLSize_t count, const bool isEmpty,
                    const bool) override {
    SAXQ7Node& node = AddElement(4, element);
    for (XMLSize_t i = 0; i < count; ++i) {
      const XMLAttr* attribute = attributes.elementAt(i);
      node.fAttributeNames.push_back(Text(attribute->getName()));
      node.fAttributeValues.push_back(Text(attribute->getValue()));
    }
    // An empty element is queued as a start followed by an end, so to consumers it looks like
    // <br></br>.
    if (isEmpty) AddElement(5, element);
  }
  void startEntityReference(const XMLEntityDecl&) override {}
  // Fields are filled in the order encoding, version, standalone; whatever the declaration leaves
  // out stays empty.
  void XMLDecl(const XMLCh* const version, const XMLCh* const encoding, const XMLCh* const standalone,
               const XMLCh* const) override {
    SAXQ7Node& node = Add(1);
    node.fText1 = Text(encoding);
    node.fText2 = Text(version);
    node.fText3 = Text(standalone);
  }

 private:
  // The reference stays valid as more nodes are added, since adding at a deque's end moves no
  // element.
  SAXQ7Node& Add(int16_t kind) {
    fQueue.emplace_back();
    fQueue.back().fKind = kind;
    return fQueue.back();
  }
  // Without a QName, the base name serves as the local name and the prefix stays empty.
  SAXQ7Node& AddElement(int16_t kind, const XMLElementDecl& element) {
    SAXQ7Node& node = Add(kind);
    const QName* name = element.getElementName();
    node.fText1 = Text(name ? name->getLocalPart() : element.getBaseName());
    node.fText2 = Text(name ? name->getPrefix() : nullptr);
    return node;
  }
};

// Raises the parser's warnings, errors and fatal errors to the running block.
class SAXQ7Handlers : public HandlerBase {
 public:
  // Set through SetContext; while it is null, parser problems are dropped instead of raised.
  calcblock* fBlock = nullptr;

  void warning(const SAXParseException& problem) override { Raise(problem, kXMLErr_SaxWarning); }
  void error(const SAXParseException& problem) override { Raise(problem, kXMLErr_SaxError); }
  void fatalError(const SAXParseException& problem) override { Raise(problem, kXMLErr_SaxFatal); }

 private:
  // The detail joins the parser's message with its line and column; nothing is thrown from here.
  void Raise(const SAXParseException& problem, int16_t code) {
    if (!fBlock) return;
    VString detail = VXMLMgr::ParserProblemDetail(Text(problem.getMessage()), int32_t(problem.getLineNumber()),
                                                  int32_t(problem.getColumnNumber()));
    VXMLMgr::XMLQ7Error(fBlock, kXMLMessage_Parser, code, &detail);
  }
};

// One security manager, made on the first call and shared by every reader's parser. The static's
// initializer runs once and the object is never deleted, so any parser may keep its address.
SecurityManager& ReaderSecurity() {
  static SecurityManager* sSecurity = [] {
    auto* security = new SecurityManager();
    security->setEntityExpansionLimit(kEntityExpansionLimit);
    return security;
  }();
  return *sSecurity;
}

}  // namespace

// Everything one parse needs, created together by XMLReaderInit. The parser keeps pointers to
// fEvents and fHandlers, so they live in the same object.
struct XMLQ7SaxReader::Parse {
  SAXQ7DocumentHandler fEvents;
  SAXQ7Handlers fHandlers;
  std::unique_ptr<DocumentInputSource> fSource;
  std::unique_ptr<SAXParser> fParser;
  std::unique_ptr<XMLPScanToken> fToken;  // null until the first step
};

XMLQ7SaxReader::XMLQ7SaxReader(int32_t documentNumber) : fDocumentNumber(documentNumber) {}

XMLQ7SaxReader::~XMLQ7SaxReader() {
  if (fParse) {
    // The parser goes before the handlers it reports to.
    fParse->fParser.reset();
    delete fParse;
  }
}

// Any missing link from the block to the open document gives kXMLErr_NoSaxDocument. Xerces failing
// to start, or any exception while the parser is built, gives kXMLErr_SaxScan; success gives 0.
int16_t XMLQ7SaxReader::XMLReaderInit(calcblock* block, bool resolveExternal) {
  VDBLanguageContext* context = block ? block->GetLanguageContext() : nullptr;
  VQ7FileManager* files = context ? context->GetQ7FileManager() : nullptr;
  VQ7OpenDocument* document = files ? files->GetFileByID(fDocumentNumber) : nullptr;
  if (!document) return kXMLErr_NoSaxDocument;
  if (!kelp::marlo::EnsureXercesStarted()) return kXMLErr_SaxScan;
  try {
    // The pieces stay in a unique_ptr until configuration is done, so an exception frees them and
    // leaves fParse as it was.
    auto parse = std::make_unique<Parse>();
    VString systemID;
    if (auto* file = dynamic_cast<VQ7DocumentFile*>(document)) systemID = VString(file->GetPath());
    parse->fSource = std::make_unique<DocumentInputSource>(document, systemID);
    parse->fParser = std::make_unique<SAXParser>();
    parse->fParser->installAdvDocHandler(&parse->fEvents);
    parse->fParser->setErrorHandler(&parse->fHandlers);
    // No validation and no external DTD. External entities are resolved only when resolveExternal
    // is true, and the shared security manager caps entity expansions.
    parse->fParser->setValidationScheme(SAXParser::Val_Never);
    parse->fParser->setLoadExternalDTD(false);
    parse->fParser->setDisableDefaultEntityResolution(!resolveExternal);
    parse->fParser->setSecurityManager(&ReaderSecurity());
    fParse = parse.release();
  } catch (...) {
    return kXMLErr_SaxScan;
  }
  // The block is set only after fParse exists, so the handlers receive it too.
  SetContext(block);
  return 0;
}

// Keeps the reader's block and the handlers' block the same; before a parse exists only the
// reader's is set.
void XMLQ7SaxReader::SetContext(calcblock* block) {
  fBlock = block;
  if (fParse) fParse->fHandlers.fBlock = block;
}

// With no parse, a shared empty queue is returned, so callers always get a reference and simply
// find no events.
std::deque<SAXQ7Node>& XMLQ7SaxReader::GetQueue() {
  static std::deque<SAXQ7Node> sNone;
  return fParse ? fParse->fEvents.fQueue : sNone;
}

// The first step creates the token and starts the progressive parse from the source; later steps
// continue with the same token. The result is true while there is more to scan and false at the
// end, after an error, or on any exception.
bool XMLQ7SaxReader::ScanStep() {
  if (!fParse || fEnded) return false;
  try {
    if (!fParse->fToken) {
      fParse->fToken = std::make_unique<XMLPScanToken>();
      return fParse->fParser->parseFirst(*fParse->fSource, *fParse->fToken);
    }
    return fParse->fParser->parseNext(*fParse->fToken);
  } catch (const XMLException& problem) {
    // Xerces exceptions are raised on the block with the library's message; with no block they are
    // dropped.
    if (fBlock) {
      VString detail = Text(problem.getMessage());
      VXMLMgr::XMLQ7Error(fBlock, kXMLMessage_Parser, kXMLErr_SaxScan, &detail);
    }
  } catch (const SAXParseException&) {
    // Already reported through the handlers.
  } catch (...) {
    // Any other exception is raised with no detail.
    if (fBlock) VXMLMgr::XMLQ7Error(fBlock, kXMLMessage_Parser, kXMLErr_SaxScan);
  }
  return false;
}
