// The untrusted-XML reader: the layer's locked-down SAX2 reader with namespaces, document type
// declarations disallowed, and the size and depth bounds of the caller.
#include "platform/marlo/vxml_untrusted.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <new>

#include "platform/marlo/vxliff_reader.h"
#include "platform/marlo/xerces_reader.h"
#include "platform/marlo/xerces_support.h"

namespace kelp {

namespace {

using marlo::View;

// Every string handed to the handler goes through here, so a null Xerces pointer reaches it as an
// empty view rather than as a null pointer.
std::u16string_view Safe(const XMLCh* s) { return s ? View(s) : std::u16string_view(); }

// Thrown by the adapter to stop a pass: too deep, or a document type declaration.
struct StopPass {
  // Where the locator stood when the pass stopped, or 0 for both when no locator was set, which is
  // what the handler interface documents for an unknown position.
  sLONG8 fLine, fColumn;
  // Always points at a string literal, so it stays valid after the throw unwinds the adapter.
  const char16_t* fReason;
};

// Registered by ParseUntrustedXML as content, lexical, error and entity handler at once: it
// forwards the Xerces SAX2 events to an IXMLSaxHandler and turns a depth overrun, a document type
// declaration or any parser error into an exception that ParseUntrustedXML catches and reports
// through Fail.
class UntrustedAdapter : public xercesc::DefaultHandler {
 public:
  UntrustedAdapter(IXMLSaxHandler& handler, int maxDepth) : fHandler(handler), fMaxDepth(maxDepth) {}

  void startElement(const XMLCh* uri, const XMLCh* localName, const XMLCh* qname,
                    const xercesc::Attributes& attributes) override {
    // Depth counts the elements open at this point: with fMaxDepth 256 the 257th nested start tag
    // stops the pass before the handler sees it.
    if (++fDepth > fMaxDepth)
      Stop(u"elements are nested too deeply");
    // One vector is reused for every start tag; its views point into Xerces buffers, which is why
    // an attribute is valid only during the StartElement call.
    fAttributes.clear();
    for (XMLSize_t i = 0, n = attributes.getLength(); i < n; ++i)
      fAttributes.push_back({Safe(attributes.getURI(i)), Safe(attributes.getLocalName(i)),
                             Safe(attributes.getQName(i)), Safe(attributes.getValue(i))});
    fHandler.StartElement(Safe(uri), Safe(localName), Safe(qname), fAttributes);
  }
  void endElement(const XMLCh* uri, const XMLCh* localName, const XMLCh* qname) override {
    --fDepth;
    fHandler.EndElement(Safe(uri), Safe(localName), Safe(qname));
  }
  void characters(const XMLCh* chars, const XMLSize_t length) override {
    // SAX may split one run of text over several calls; each piece is passed on as it comes, so a
    // handler must append rather than replace.
    fHandler.Characters(std::u16string_view(chars, length));
  }
  // Kept only so that Stop can say where the pass stood.
  void setDocumentLocator(const xercesc::Locator* locator) override { fLocator = locator; }
  // A document type declaration is where every entity attack starts (external files and URLs,
  // parameter entities, nested expansions): web services never need one, so the pass stops at its
  // start, before its internal subset is read.
  void startDTD(const XMLCh*, const XMLCh*, const XMLCh*) override {
    Stop(u"a document type declaration is not allowed");
  }
  // Rethrowing makes every parser error, even one Xerces would recover from, end the parse;
  // ParseUntrustedXML catches the rethrown copy with its line and column.
  void fatalError(const xercesc::SAXParseException& e) override { throw e; }
  void error(const xercesc::SAXParseException& e) override { throw e; }
  // Never reached with document types disallowed; kept so that nothing is ever fetched regardless.
  xercesc::InputSource* resolveEntity(const XMLCh*, const XMLCh*) override { return marlo::EmptyEntity(); }

 private:
  // Throwing out of the callback is what ends reader->parse; the line and column are those of the
  // event that stopped it.
  [[noreturn]] void Stop(const char16_t* reason) {
    throw StopPass{fLocator ? sLONG8(fLocator->getLineNumber()) : 0,
                   fLocator ? sLONG8(fLocator->getColumnNumber()) : 0, reason};
  }

  IXMLSaxHandler& fHandler;
  int fMaxDepth;
  // Raised by each start tag and lowered by each end tag, so it returns to 0 after a well-formed
  // document.
  int fDepth = 0;
  std::vector<VXMLSaxAttribute> fAttributes;
  const xercesc::Locator* fLocator = nullptr;
};

// Each refusal caught in ParseUntrustedXML goes through here, so a refused pass ends with one
// FatalError call.
void Fail(IXMLSaxHandler& handler, sLONG8 line, sLONG8 column, std::u16string_view message) {
  handler.FatalError(line, column, VString(message));
}

}  // namespace

// StartDocument is called first even for a refused document, so a handler can reset its state
// there before any FatalError.
bool ParseUntrustedXML(std::string_view bytes, IXMLSaxHandler& handler, const VXMLUntrustedLimits& limits) {
  handler.StartDocument();
  // The size check runs before Xerces is started: with the default bound of 8 MiB, a document of
  // 8388609 bytes is refused with line and column 0.
  if (bytes.size() > limits.fMaxBytes) {
    VString message("the document is larger than ");
    message.AppendLong(sLONG8(limits.fMaxBytes)).AppendUTF8(" bytes");
    handler.FatalError(0, 0, message);
    return false;
  }
  std::u16string_view startFailure;
  // A Xerces that could not start is reported like a refused document, with the reason
  // EnsureXercesStarted gave.
  if (!marlo::EnsureXercesStarted(&startFailure)) {
    Fail(handler, 0, 0, startFailure);
    return false;
  }
  try {
    // Declared before the reader so that it is destroyed after it, since the reader keeps using
    // the manager while it exists.
    xercesc::SecurityManager security;
    std::unique_ptr<xercesc::SAX2XMLReader> reader = marlo::CreateLockedDownReader(security, true);
    // With prefixes reported, Xerces passes "xmlns" and "xmlns:p" declarations as attributes,
    // which is what VXMLSaxAttribute promises.
    reader->setFeature(xercesc::XMLUni::fgSAX2CoreNameSpacePrefixes, true);
    UntrustedAdapter adapter(handler, limits.fMaxDepth);
    // The lexical handler is what receives startDTD; without it a document type declaration would
    // not stop the pass.
    reader->setLexicalHandler(&adapter);
    reader->setContentHandler(&adapter);
    reader->setErrorHandler(&adapter);
    // The entity resolver is set as well so that any external entity still resolves to an empty
    // input.
    reader->setEntityResolver(&adapter);
    // The bytes must stay alive until parse returns; the buffer name only labels the source in
    // Xerces messages.
    xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(), "SoapXmlBuf");
    reader->parse(input);
  } catch (const StopPass& e) {
    Fail(handler, e.fLine, e.fColumn, e.fReason);
    return false;
  } catch (const xercesc::SAXParseException& e) {
    Fail(handler, sLONG8(e.getLineNumber()), sLONG8(e.getColumnNumber()), Safe(e.getMessage()));
    return false;
  } catch (const xercesc::SAXException& e) {
    Fail(handler, 0, 0, Safe(e.getMessage()));
    return false;
  } catch (const xercesc::XMLException& e) {
    Fail(handler, sLONG8(e.getSrcLine()), 0, Safe(e.getMessage()));
    return false;
  } catch (const xercesc::OutOfMemoryException&) {
    Fail(handler, 0, 0, u"out of memory");
    return false;
  } catch (const std::bad_alloc&) {
    Fail(handler, 0, 0, u"out of memory");
    return false;
  } catch (...) {
    Fail(handler, 0, 0, u"the document cannot be read");
    return false;
  }
  return true;
}

namespace {

// Escapes after converting to UTF-8 and works byte by byte, which is enough because every byte of
// a multi-byte UTF-8 character is above 0x7F and so never equals one of these ASCII characters.
// Double quotes are escaped only in attributes, which this writer always encloses in double
// quotes; a carriage return becomes a character reference so that a later parse does not turn it
// into a line feed.
void AppendEscaped(std::string& out, std::u16string_view text, bool attribute) {
  std::string utf8 = VString(text).ToUTF8();
  for (char c : utf8) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) out += "&quot;"; else out += c;
        break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
}

// Writes back the first element of a qualified name and everything inside it.
class ElementWriter : public IXMLSaxHandler {
 public:
  // fQName views the caller's string, which must outlive the writer.
  ElementWriter(std::u16string_view qname, std::string& out) : fQName(qname), fOut(out) {}

  void StartElement(std::u16string_view, std::u16string_view, std::u16string_view qname,
                    const std::vector<VXMLSaxAttribute>& attributes) override {
    if (fDone) return;
    // Before the match, start tags with another qualified name are skipped but their content is
    // still walked, so a match nested inside them is found; names compare exactly, prefix
    // included, so "s:Body" does not match "soap:Body".
    if (fDepth == 0 && qname != fQName) return;
    ++fDepth;
    fOut += '<';
    fOut += VString(qname).ToUTF8();
    // Attributes are written with their qualified names, namespace declarations included, but
    // declarations made on ancestors of the match are not copied.
    for (const VXMLSaxAttribute& a : attributes) {
      fOut += ' ';
      fOut += VString(a.fQName).ToUTF8();
      fOut += "=\"";
      AppendEscaped(fOut, a.fValue, true);
      fOut += '"';
    }
    // An empty element comes out as a start and end tag pair: <b/> is written as <b></b>.
    fOut += '>';
  }
  void EndElement(std::u16string_view, std::u16string_view, std::u16string_view qname) override {
    if (fDone || fDepth == 0) return;
    fOut += "</";
    fOut += VString(qname).ToUTF8();
    fOut += '>';
    // Depth back at zero means this end tag closed the first match; every later event is then
    // ignored.
    if (--fDepth == 0) fDone = true;
  }
  void Characters(std::u16string_view text) override {
    if (!fDone && fDepth > 0) AppendEscaped(fOut, text, false);
  }
  // A refusal after the match has closed still makes Found false, matching the false that
  // ParseUntrustedXML returns.
  void FatalError(sLONG8, sLONG8, const VString&) override { fFailed = true; }

  bool Found() const { return fDone && !fFailed; }

 private:
  std::u16string_view fQName;
  std::string& fOut;
  int fDepth = 0;
  bool fDone = false;
  bool fFailed = false;
};

}  // namespace

// The copy is built in a local string and moved into outXML only on success; on any failure outXML
// is cleared, so a caller never sees a partial copy.
bool ExtractUntrustedElement(std::string_view bytes, std::u16string_view qname, std::string& outXML,
                             const VXMLUntrustedLimits& limits) {
  std::string written;
  ElementWriter writer(qname, written);
  if (!ParseUntrustedXML(bytes, writer, limits) || !writer.Found()) {
    outXML.clear();
    return false;
  }
  outXML = std::move(written);
  return true;
}

}  // namespace kelp
