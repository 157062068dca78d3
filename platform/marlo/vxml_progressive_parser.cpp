// The step-by-step SAX parser of import files and the XML text formatter, on Xerces-C's SAXParser and
// XMLFormatter.
#include "platform/marlo/vxml_progressive_parser.h"

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/XMLFormatter.hpp>
#include <xercesc/framework/XMLPScanToken.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/DocumentHandler.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>

#include <filesystem>
#include <new>
#include <system_error>

#include "platform/marlo/xerces_reader.h"
#include "platform/marlo/xerces_support.h"

namespace kelp {

using marlo::View;

namespace {

// Thrown by the handlers to end a parse at once (a document nested too deep).
struct StopParse {};

// Whether a path names a file inside folder (both absolute); symbolic links are followed first, so a
// link that leads out of the folder does not count as inside.
bool StaysInside(const std::filesystem::path& folder, const std::filesystem::path& candidate,
                 std::filesystem::path& outResolved) {
  std::error_code error;
  std::filesystem::path root = std::filesystem::weakly_canonical(folder, error);
  if (error) return false;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(candidate, error);
  if (error) return false;
  auto rootIt = root.begin(), it = resolved.begin();
  for (; rootIt != root.end(); ++rootIt, ++it) {
    if (rootIt->empty()) continue;  // a trailing separator
    if (it == resolved.end() || *it != *rootIt) return false;
  }
  if (!std::filesystem::is_regular_file(resolved, error)) return false;
  outResolved = resolved;
  return true;
}

// Whether a system identifier is a plain relative path: no scheme (no ":" at all), not absolute.
bool IsRelativePath(std::u16string_view id) {
  if (id.empty() || id.front() == u'/' || id.front() == u'\\') return false;
  return id.find(u':') == std::u16string_view::npos;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// The parser

class VXMLProgressiveParser::Impl : public xercesc::DocumentHandler,
                                    public xercesc::ErrorHandler,
                                    public xercesc::XMLEntityResolver {
 public:
  // The Xerces parser, which also tells the XML declaration and the document type declaration.
  class Parser : public xercesc::SAXParser {
   public:
    explicit Parser(Impl& owner) : fOwner(owner) {
      // The parser tells the document type declaration only as the scanner's handler of it: the
      // resolver needs the DTD's system identifier to know the DTD from other outside entities.
      const_cast<xercesc::XMLScanner&>(getScanner()).setDocTypeHandler(this);
    }
    void XMLDecl(const XMLCh* const version, const XMLCh* const encoding, const XMLCh* const standalone,
                 const XMLCh* const actual) override {
      xercesc::SAXParser::XMLDecl(version, encoding, standalone, actual);
      if (fOwner.fDocument)
        fOwner.fDocument->XMLDecl(VString(View(version)), VString(View(encoding)), VString(View(standalone)),
                                  VString(View(actual)));
    }
    void doctypeDecl(const xercesc::DTDElementDecl& element, const XMLCh* const publicId, const XMLCh* const systemId,
                     const bool hasIntSubset, const bool hasExtSubset) override {
      fOwner.fDoctypeSystemId = std::u16string(View(systemId));
      fOwner.fDTDLoaded = false;
      xercesc::SAXParser::doctypeDecl(element, publicId, systemId, hasIntSubset, hasExtSubset);
    }

   private:
    Impl& fOwner;
  };

  Impl() {
    fParser = std::make_unique<Parser>(*this);
    fParser->setDoNamespaces(false);
    fParser->setDoSchema(false);
    fParser->setLoadExternalDTD(false);
    fParser->setDisableDefaultEntityResolution(true);
    fSecurity.setEntityExpansionLimit(marlo::kEntityExpansionLimit);
    fParser->setSecurityManager(&fSecurity);
    fParser->setValidationScheme(xercesc::SAXParser::Val_Never);
    fParser->setDocumentHandler(this);
    fParser->setErrorHandler(this);
    fParser->setXMLEntityResolver(this);
  }

  // --- DocumentHandler
  void characters(const XMLCh* const chars, const XMLSize_t length) override {
    if (fDocument) fDocument->Characters(std::u16string_view(chars, length));
  }
  void endDocument() override { fEnded = true; }
  void endElement(const XMLCh* const name) override {
    --fDepth;
    if (fDocument) fDocument->EndElement(VString(View(name)));
  }
  void ignorableWhitespace(const XMLCh* const, const XMLSize_t) override {}
  void processingInstruction(const XMLCh* const, const XMLCh* const) override {}
  void resetDocument() override {
    fDepth = 0;
    fEnded = false;
    fStopped = false;
    fDoctypeSystemId.clear();
    fDTDLoaded = false;
    if (fDocument) fDocument->ResetDocument();
  }
  void setDocumentLocator(const xercesc::Locator* const locator) override { fLocator = locator; }
  void startDocument() override {}
  void startElement(const XMLCh* const name, xercesc::AttributeList&) override {
    if (++fDepth > marlo::kMaxElementDepth) {
      Report(EXMLProblemLevel::kFatal, VString("elements are nested more than 256 levels deep"));
      throw StopParse{};
    }
    if (fDocument) fDocument->StartElement(VString(View(name)));
  }

  // --- ErrorHandler: every problem is reported, none throws (the parser stops after a fatal one).
  void warning(const xercesc::SAXParseException& e) override { ReportException(EXMLProblemLevel::kWarning, e); }
  void error(const xercesc::SAXParseException& e) override { ReportException(EXMLProblemLevel::kError, e); }
  void fatalError(const xercesc::SAXParseException& e) override {
    fStopped = true;
    ReportException(EXMLProblemLevel::kFatal, e);
  }
  void resetErrors() override {}

  // --- XMLEntityResolver: the only outside entity ever read is the DTD, and only while validating.
  xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier* resource) override {
    std::u16string_view systemId = View(resource->getSystemId());
    if (fValidate && !fDTDLoaded && !fDoctypeSystemId.empty() && systemId == fDoctypeSystemId) {
      fDTDLoaded = true;
      if (!fAlternateDTD.IsEmpty()) return new xercesc::LocalFileInputSource(fAlternateDTD.GetCPointer());
      std::filesystem::path resolved;
      if (IsRelativePath(systemId) &&
          StaysInside(fFolder, fFolder / std::filesystem::path(VString(systemId).ToUTF8()), resolved)) {
        VString native(resolved.string());
        return new xercesc::LocalFileInputSource(native.GetCPointer());
      }
      Refuse(VString("The DTD \"").AppendString(VString(systemId))
                 .AppendUTF8("\" is not loaded: only a DTD in the document's own folder is read"));
      return marlo::EmptyEntity();
    }
    Refuse(VString("The outside entity \"").AppendString(VString(systemId)).AppendUTF8("\" is not loaded"));
    return marlo::EmptyEntity();
  }

  // --- running a parse
  void Prepare(const VString& path) {
    fParser->setValidationScheme(fValidate ? xercesc::SAXParser::Val_Always : xercesc::SAXParser::Val_Never);
    std::error_code error;
    std::filesystem::path file(path.ToUTF8());
    fFolder = std::filesystem::absolute(file, error).parent_path();
  }

  // Runs step (a call into Xerces); exceptions become fatal problems (without a place: the scanner may
  // have no reader left to ask), or pass silently when quiet (a reset is only cleaning up). The answer
  // of step, false after an exception.
  template <class F>
  bool Guarded(F step, bool quiet = false) {
    VString message;
    try {
      return step();
    } catch (const StopParse&) {
    } catch (const xercesc::SAXParseException& e) {
      if (!quiet) ReportException(EXMLProblemLevel::kFatal, e);
    } catch (const xercesc::XMLException& e) {
      message = VString(View(e.getMessage()));
    } catch (const xercesc::OutOfMemoryException&) {
      message = VString("out of memory");
    } catch (const std::bad_alloc&) {
      message = VString("out of memory");
    } catch (...) {
      message = VString("the parser stopped");
    }
    if (!quiet && !message.IsEmpty() && fProblems) fProblems->XMLProblem(EXMLProblemLevel::kFatal, message, 0, 0);
    fStopped = true;
    return false;
  }

  void Report(EXMLProblemLevel level, const VString& message) {
    sLONG8 line = fLocator ? sLONG8(fLocator->getLineNumber()) : 0;
    sLONG8 column = fLocator ? sLONG8(fLocator->getColumnNumber()) : 0;
    if (fProblems) fProblems->XMLProblem(level, message, line, column);
  }
  void ReportException(EXMLProblemLevel level, const xercesc::SAXParseException& e) {
    if (fProblems)
      fProblems->XMLProblem(level, VString(View(e.getMessage())), sLONG8(e.getLineNumber()),
                            sLONG8(e.getColumnNumber()));
  }
  void Refuse(const VString& message) {
    fStopped = true;
    Report(EXMLProblemLevel::kFatal, message);
  }

  xercesc::SecurityManager fSecurity;  // the parser's limits; declared first so that it outlives the parser
  std::unique_ptr<Parser> fParser;
  std::unique_ptr<xercesc::XMLPScanToken> fToken;
  std::unique_ptr<xercesc::InputSource> fSource;  // the file of the progressive parse
  IXMLDocumentEvents* fDocument = nullptr;
  IXMLProblemEvents* fProblems = nullptr;
  const xercesc::Locator* fLocator = nullptr;
  bool fValidate = false;
  VString fAlternateDTD;
  std::filesystem::path fFolder;     // the folder of the document being parsed
  std::u16string fDoctypeSystemId;   // the DTD the document names (empty: none)
  bool fDTDLoaded = false;           // the DTD was asked for once already
  bool fEnded = false;               // the parse reached the end of the document
  bool fStopped = false;             // a fatal problem or a refused entity ended the parse
  int fDepth = 0;
};

VXMLProgressiveParser::VXMLProgressiveParser() {
  marlo::EnsureXercesStarted();
  fImpl = std::make_unique<Impl>();
}

VXMLProgressiveParser::~VXMLProgressiveParser() {
  if (fImpl->fToken)
    fImpl->Guarded(
        [&] {
          fImpl->fParser->parseReset(*fImpl->fToken);
          return true;
        },
        true);
}

void VXMLProgressiveParser::SetDocumentEvents(IXMLDocumentEvents* events) { fImpl->fDocument = events; }
void VXMLProgressiveParser::SetProblemEvents(IXMLProblemEvents* events) { fImpl->fProblems = events; }
void VXMLProgressiveParser::SetValidation(bool always) { fImpl->fValidate = always; }
void VXMLProgressiveParser::SetAlternateDTD(const VString& path) { fImpl->fAlternateDTD = path; }

bool VXMLProgressiveParser::ParseFirst(const VString& path) {
  ParseReset();
  fImpl->Prepare(path);
  fImpl->fToken = std::make_unique<xercesc::XMLPScanToken>();
  fImpl->fStopped = false;
  fImpl->fEnded = false;
  bool begun = fImpl->Guarded([&] {
    // The source stays with the parse: the scanner reads through it until the reset.
    fImpl->fSource = std::make_unique<xercesc::LocalFileInputSource>(path.GetCPointer());
    return fImpl->fParser->parseFirst(*fImpl->fSource, *fImpl->fToken);
  });
  return begun && !fImpl->fStopped;
}

bool VXMLProgressiveParser::ParseNext() {
  if (!fImpl->fToken || fImpl->fStopped || fImpl->fEnded) return false;
  bool more = fImpl->Guarded([&] { return fImpl->fParser->parseNext(*fImpl->fToken); });
  return more && !fImpl->fStopped && !fImpl->fEnded;
}

void VXMLProgressiveParser::ParseReset() {
  if (!fImpl->fToken) return;
  fImpl->Guarded(
      [&] {
        fImpl->fParser->parseReset(*fImpl->fToken);
        return true;
      },
      true);
  fImpl->fToken.reset();
  fImpl->fSource.reset();
  fImpl->fStopped = false;
}

bool VXMLProgressiveParser::IsParsing() const { return fImpl->fToken != nullptr; }
bool VXMLProgressiveParser::Ended() const { return fImpl->fEnded; }

bool VXMLProgressiveParser::Parse(const VString& path) {
  ParseReset();
  fImpl->Prepare(path);
  fImpl->fStopped = false;
  fImpl->fEnded = false;
  bool done = fImpl->Guarded([&] {
    xercesc::LocalFileInputSource source(path.GetCPointer());
    fImpl->fParser->parse(source);
    return true;
  });
  return done && !fImpl->fStopped;
}

// ------------------------------------------------------------------------------------------------
// The formatter

class VXMLTextFormatter::Impl : public xercesc::XMLFormatTarget {
 public:
  void writeChars(const XMLByte* const bytes, const XMLSize_t count, xercesc::XMLFormatter* const) override {
    if (fOut) fOut->append(reinterpret_cast<const char*>(bytes), count);
  }

  std::unique_ptr<xercesc::XMLFormatter> fFormatter;
  std::string* fOut = nullptr;  // where the bytes of the current Format go
};

VXMLTextFormatter::VXMLTextFormatter(const VString& encoding, bool escape) {
  // The format target is allocated by the library's memory manager: the library starts first.
  if (!marlo::EnsureXercesStarted()) return;
  fImpl = std::make_unique<Impl>();
  try {
    fImpl->fFormatter = std::make_unique<xercesc::XMLFormatter>(
        encoding.GetCPointer(), u"1.0", fImpl.get(),
        escape ? xercesc::XMLFormatter::StdEscapes : xercesc::XMLFormatter::NoEscapes,
        xercesc::XMLFormatter::UnRep_CharRef);
  } catch (...) {
    // An encoding the transcoders do not know.
    fImpl->fFormatter.reset();
  }
}

VXMLTextFormatter::~VXMLTextFormatter() = default;

bool VXMLTextFormatter::IsValid() const { return fImpl && fImpl->fFormatter != nullptr; }

bool VXMLTextFormatter::Format(std::u16string_view text, std::string& out) {
  if (!IsValid()) return false;
  fImpl->fOut = &out;
  bool ok = true;
  try {
    fImpl->fFormatter->formatBuf(text.data(), text.size());
  } catch (...) {
    ok = false;
  }
  fImpl->fOut = nullptr;
  return ok;
}

}  // namespace kelp
