// VSaxWriter: an XML document written element by element onto a stream, in one pass and without
// keeping the document: start tags with their attributes, text, raw layout (line breaks, tabs) and
// end tags. What it writes is always well-formed for what it was asked: markup characters are
// escaped, characters that XML 1.0 does not allow are left out of texts and written as character
// references in attributes when they are layout (tab, line feed, carriage return), and EndDocument
// closes every element still open, so that a run stopped half-way still leaves a document that reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VStream;

class VSaxWriter {
 public:
  // A writer onto stream (open for writing, not owned; it must outlive the writer). Null stream:
  // null writer.
  static VSaxWriter* CreateSaxWriterFromStream(VStream* stream);
  ~VSaxWriter();
  VSaxWriter(const VSaxWriter&) = delete;
  VSaxWriter& operator=(const VSaxWriter&) = delete;

  // Writes the XML declaration (UTF-8); call first, once.
  void WriteDeclaration();
  // Begins an element; its start tag stays open for attributes until content or its end comes.
  void StartElement(const VString& name);
  void AddAttribute(const VString& name, const VString& value);
  // Ends the open start tag, for an element whose content follows.
  void EndStartTag();
  // Escaped character data.
  void AddText(const VString& text);
  // A line break, or count tab characters, as layout between elements.
  void AddLineBreak();
  void AddTabs(int count);
  // Ends the innermost element: "/>" when it got no content, else its end tag.
  void EndElement();
  // Ends every element still open.
  void EndDocument();
  // The elements open now.
  size_t GetDepth() const { return fOpen.size(); }

  // Writes what is buffered onto the stream; the first error of the stream is kept and answered
  // from then on (nothing more is written).
  VError Flush();
  VError GetError() const { return fError; }

 private:
  explicit VSaxWriter(VStream* stream) : fStream(stream) {}
  void CloseStartTag();

  VStream* fStream;
  std::string fBuffer;
  std::vector<std::string> fOpen;  // names of the open elements
  bool fStartTagOpen = false;
  VError fError = VE_OK;
};

// The text escaped for XML character data (attribute false) or an attribute value in double quotes
// (attribute true), as UTF-8.
std::string EscapeXMLText(std::string_view utf8, bool attribute);

}  // namespace kelp
