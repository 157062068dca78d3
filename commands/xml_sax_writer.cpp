// XMLQ7SaxWriter: XML written element by element into an open document, through a Xerces-C
// formatter that transcodes to the document's encoding (characters the encoding cannot hold become
// character references) and escapes markup when asked.
#include <xercesc/framework/XMLFormatter.hpp>
#include <xercesc/util/XMLException.hpp>

#include <bit>
#include <cstring>
#include <type_traits>

#include "commands/file_manager.h"
#include "commands/xml_manager.h"
#include "commands/xml_settings.h"
#include "platform/marlo/xerces_support.h"

using kelp::VString;
using namespace xercesc;

static_assert(std::is_same_v<xercesc_3_2::XMLFormatter, XERCES_CPP_NAMESPACE::XMLFormatter>,
              "the forward declaration of XMLFormatter names the library's class");

namespace {

// One indentation level, written fDepth times at the start of a line.
constexpr char16_t kIndentUnit[] = u"   ";
// Bytes kept before they go to the document: what one command writes goes in one write, at the
// latest when the command ends.
constexpr size_t kFlushSize = 65536;
// Written only by WriteEOL, and only while indentation is on.
constexpr char16_t kLineEnd[] = u"\r\n";

}  // namespace

// Hands each chunk the formatter made to the writer's document.
class XMLQ7SaxWriter::FormatTarget : public XMLFormatTarget {
 public:
  // This target keeps a plain pointer to the writer, which deletes the target in its destructor.
  explicit FormatTarget(XMLQ7SaxWriter* writer) : fWriter(writer) {}
  void writeChars(const XMLByte* const bytes, const XMLSize_t count, XMLFormatter* const) override {
    fWriter->WriteBytes(bytes, count);
  }

 private:
  XMLQ7SaxWriter* fWriter;
};

// The settings are copied, so later changes to the caller's settings leave this writer unchanged.
// If Xerces cannot start, the constructor returns before making a formatter; an exception while
// the formatter is made for fEncoding leaves it null.
XMLQ7SaxWriter::XMLQ7SaxWriter(int32_t documentNumber, const VXMLSettings& settings)
    : fSettings(new VXMLSettings(settings)), fDocumentNumber(documentNumber), fTarget(new FormatTarget(this)) {
  if (!kelp::marlo::EnsureXercesStarted()) return;
  try {
    fFormatter = new XMLFormatter(reinterpret_cast<const XMLCh*>(fSettings->fEncoding.GetCPointer()), u"1.0", fTarget,
                                  XMLFormatter::NoEscapes, XMLFormatter::UnRep_CharRef);
  } catch (...) {
    fFormatter = nullptr;
  }
}

XMLQ7SaxWriter::~XMLQ7SaxWriter() {
  // Pending bytes go out while the document is still attached. The formatter is deleted before the
  // target it writes through.
  Flush();
  delete fFormatter;
  delete fTarget;
  fSettings->Release();
}

// Detaching the document flushes first, because bytes pending with no document could never be
// written.
void XMLQ7SaxWriter::SetContext(calcblock* block, VQ7OpenDocument* document) {
  if (!document) Flush();
  fBlock = block;
  fDocument = document;
}

void XMLQ7SaxWriter::Flush() {
  if (fPending.empty()) return;
  // The buffer is emptied even when the write fails or there is no document. Failed bytes are
  // dropped, and fOK stays false from then on.
  if (fOK && (!fDocument || fDocument->Write(fPending.data(), int64_t(fPending.size())) != kelp::VE_OK)) fOK = false;
  fPending.clear();
}

bool XMLQ7SaxWriter::Indents() const { return fSettings->fIndentation; }

// With 65530 bytes pending, a 10-byte chunk makes 65540 and triggers a flush; smaller totals wait
// for Flush.
void XMLQ7SaxWriter::WriteBytes(const void* bytes, size_t count) {
  if (!fOK) return;
  if (!fDocument) {
    fOK = false;
    return;
  }
  fPending.append(static_cast<const char*>(bytes), count);
  if (fPending.size() >= kFlushSize) Flush();
}

bool XMLQ7SaxWriter::WritePrologue(calcblock* block) {
  (void)block;
  if (!fFormatter) return false;
  // The byte-order mark, in the machine's byte order as the transcoder writes the text.
  const VString& encoding = fSettings->fEncoding;
  auto is = [&](const char* name) { return encoding.EqualTo(VString(name), kelp::CompareOptions::Insensitive); };
  // UTF-16 and UTF-32 marks are written as native integers, so a little-endian machine writes FF
  // FE for UTF-16. Other encodings get no mark.
  if (is("UTF-8")) {
    const unsigned char mark[] = {0xEF, 0xBB, 0xBF};
    WriteBytes(mark, sizeof mark);
  } else if (is("UTF-16")) {
    uint16_t mark = 0xFEFF;
    WriteBytes(&mark, sizeof mark);
  } else if (is("UTF-32") || is("UCS4") || is("UCS-4") || is("UCS_4")) {
    uint32_t mark = 0xFEFF;
    WriteBytes(&mark, sizeof mark);
  }
  // With UTF-8 and standalone off, this builds <?xml version="1.0" encoding="UTF-8"?>, which is
  // written unescaped.
  VString declaration("<?xml version=\"1.0\" encoding=\"");
  declaration.AppendString(encoding);
  declaration.AppendString(VString(fSettings->fStandalone ? "\" standalone=\"yes\"?>" : "\"?>"));
  Write(declaration);
  WriteEOL();
  return IsOK();
}

// Every write clears fAtLineStart. Once fOK is false nothing more is formatted, so the first
// failure is kept.
void XMLQ7SaxWriter::Write(const VString& text, bool escaped) {
  fAtLineStart = false;
  if (!fFormatter || !fOK) {
    fOK = false;
    return;
  }
  try {
    // StdEscapes makes the formatter replace markup characters such as < and & with entity
    // references.
    fFormatter->formatBuf(reinterpret_cast<const XMLCh*>(text.GetCPointer()), XMLSize_t(text.GetLength()),
                          escaped ? XMLFormatter::StdEscapes : XMLFormatter::NoEscapes);
  } catch (...) {
    fOK = false;
  }
}

void XMLQ7SaxWriter::Write(const char16_t* text, bool escaped) { Write(VString(text), escaped); }

void XMLQ7SaxWriter::WriteEOL() {
  if (!Indents()) return;
  Write(kLineEnd);
  fAtLineStart = true;
}

void XMLQ7SaxWriter::WriteIndent() {
  if (!Indents()) return;
  // Depth 2 gives six spaces.
  for (int32_t i = 0; i < fDepth; ++i) Write(kIndentUnit);
}

// Finishes a start tag left open for attributes; it does nothing when none is open.
void XMLQ7SaxWriter::CloseTag(bool withEOL) {
  if (!fStartTagOpen) return;
  Write(u">");
  fStartTagOpen = false;
  if (withEOL) WriteEOL();
}

void XMLQ7SaxWriter::PushElementName(const VString& name) { fOpenElements.push_back(name); }

// Returns kXMLErr_NoOpenElement when nothing is open, kXMLErr_WriteFailed when any write so far
// has failed, and 0 otherwise.
int16_t XMLQ7SaxWriter::CloseElement() {
  if (fOpenElements.empty()) return kXMLErr_NoOpenElement;
  VString name = std::move(fOpenElements.back());
  fOpenElements.pop_back();
  // fDepth changes only while indenting.
  if (Indents()) --fDepth;
  // A start tag that is still open means the element got no content, so it closes as <name/> with
  // no end tag.
  if (fStartTagOpen) {
    Write(u"/>");
    fStartTagOpen = false;
  } else {
    if (fAtLineStart) WriteIndent();
    Write(u"</");
    Write(name);
    Write(u">");
  }
  WriteEOL();
  return IsOK() ? 0 : kXMLErr_WriteFailed;
}
