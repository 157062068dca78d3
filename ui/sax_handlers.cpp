// The element-handler stack of the XML readers.
#include "ui/sax_handlers.h"

SAX_Handlers::SAX_Handlers(XML_Handlers* bottom) {
  fStack.emplace_back(bottom ? bottom : new XML_Handlers);
}

SAX_Handlers::~SAX_Handlers() {
  // Handlers above the bottom one may refer to it: they go first, innermost first.
  resetDocument();
}

void SAX_Handlers::startElement(const kelp::VString& name) {
  XML_Handlers* child = fStack.back()->GetNewHandler(name);
  fStack.emplace_back(child ? child : new XML_Handlers);
}

void SAX_Handlers::endElement(const kelp::VString& /*name*/) {
  if (fStack.size() <= 1) return;
  fStack.back()->elementEnded();
  fStack.pop_back();
}

void SAX_Handlers::characters(std::u16string_view text) { fStack.back()->characters(text); }

void SAX_Handlers::resetDocument() {
  while (fStack.size() > 1) fStack.pop_back();
}
