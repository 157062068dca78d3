// The one-pass XML writer.
#include "platform/marlo/vsax_writer.h"

#include "platform/basalt/vstream.h"

namespace kelp {

// Escapes byte by byte, so UTF-8 sequences pass through unchanged except the two three-byte ones
// caught below; the reserve is only a first guess, as entities lengthen the result.
std::string EscapeXMLText(std::string_view utf8, bool attribute) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    char c = utf8[i];
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) out += "&quot;";
        else out += c;
        break;
      // In text, tab and line feed stay literal; in an attribute they become references, so a
      // reader's attribute-value normalization cannot turn them into spaces.
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      // A carriage return is referenced in both modes, because a reader folds a literal one into a
      // line feed.
      case '\r': out += "&#13;"; break;
      default:
        // The other control characters are not allowed in XML 1.0, even as references; nor are
        // U+FFFE and U+FFFF (EF BF BE, EF BF BF), which a reader refuses.
        if (u == 0xEF && i + 2 < utf8.size() && utf8[i + 1] == '\xBF' &&
            (utf8[i + 2] == '\xBE' || utf8[i + 2] == '\xBF')) {
          // Skips the two continuation bytes; the loop's ++i then steps past them.
          i += 2;
        } else if (u >= 0x20) {
          out += c;
        }
        break;
    }
  }
  return out;
}

// A null stream gives a null writer, which callers must check.
VSaxWriter* VSaxWriter::CreateSaxWriterFromStream(VStream* stream) { return stream ? new VSaxWriter(stream) : nullptr; }

// Buffered output reaches the stream here at the latest; an error from this flush is not reported.
VSaxWriter::~VSaxWriter() { Flush(); }

void VSaxWriter::WriteDeclaration() { fBuffer += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"; }

void VSaxWriter::CloseStartTag() {
  if (!fStartTagOpen) return;
  fBuffer += '>';
  fStartTagOpen = false;
}

void VSaxWriter::StartElement(const VString& name) {
  CloseStartTag();
  std::string text = name.ToUTF8();
  fBuffer += '<';
  fBuffer += text;
  fOpen.push_back(std::move(text));
  fStartTagOpen = true;
}

void VSaxWriter::AddAttribute(const VString& name, const VString& value) {
  // An attribute after content, or before any element, is dropped; the name goes out as given,
  // only the value is escaped.
  if (!fStartTagOpen) return;
  fBuffer += ' ';
  fBuffer += name.ToUTF8();
  fBuffer += "=\"";
  fBuffer += EscapeXMLText(value.ToUTF8(), true);
  fBuffer += '"';
}

void VSaxWriter::EndStartTag() { CloseStartTag(); }

void VSaxWriter::AddText(const VString& text) {
  CloseStartTag();
  fBuffer += EscapeXMLText(text.ToUTF8(), false);
}

void VSaxWriter::AddLineBreak() {
  CloseStartTag();
  fBuffer += '\n';
}

void VSaxWriter::AddTabs(int count) {
  CloseStartTag();
  if (count > 0) fBuffer.append(size_t(count), '\t');
}

void VSaxWriter::EndElement() {
  if (fOpen.empty()) return;
  // Nothing was written since StartElement, so the element closes itself: StartElement("a") then
  // EndElement() writes "<a/>".
  if (fStartTagOpen) {
    fBuffer += "/>";
    fStartTagOpen = false;
  } else {
    fBuffer += "</";
    fBuffer += fOpen.back();
    fBuffer += '>';
  }
  fOpen.pop_back();
}

void VSaxWriter::EndDocument() {
  while (!fOpen.empty()) EndElement();
}

VError VSaxWriter::Flush() {
  // Nothing reaches the stream before Flush; after the first failure the buffer is still cleared,
  // so later output is discarded and that error returned.
  if (fError == VE_OK && !fBuffer.empty()) fError = fStream->PutData(fBuffer.data(), fBuffer.size());
  fBuffer.clear();
  return fError;
}

}  // namespace kelp
