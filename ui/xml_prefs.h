// VXmlPrefs: an XML preference document held in memory as a tree of elements, read from text with
// the platform's locked-down XML reader. The preference files, windows and dialogs of this folder
// are still to come; what exists is what the language's smart constants read.
#pragma once

#include <cstddef>

#include "platform/basalt/vobject.h"
#include "platform/marlo/vxml_tree.h"

class VXmlPrefs : public kelp::VObject {
 public:
  // Parses length bytes of XML text into the document (replacing what it held); true on success.
  // A document that is not well-formed leaves it empty, pushes the reader's error and answers false.
  // Nothing outside the text is ever read: no DTD, no external entity. flag is kept for the
  // preference files and does not change parsing.
  bool InitFromXml(const char* bytes, size_t length, bool flag);

  // The document element; empty (no name) until a document was read.
  const kelp::VXMLElement& GetDocument() const { return fDocument; }

 private:
  kelp::VXMLElement fDocument;
};
