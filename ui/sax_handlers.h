// SAX_Handlers: a reader of XML events that keeps a stack of element handlers. Each element's handler
// is asked for the handler of each child element; character data goes to the innermost element's
// handler. Readers of a document shape subclass XML_Handlers once per kind of element.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/basalt/vstring.h"
#include "platform/marlo/vxml_progressive_parser.h"

// The handler of one element. The defaults answer no child handler and ignore character data, which is
// what a plain handler does: the element and its whole subtree are passed over.
class XML_Handlers {
 public:
  XML_Handlers() = default;
  virtual ~XML_Handlers() = default;
  XML_Handlers(const XML_Handlers&) = delete;
  XML_Handlers& operator=(const XML_Handlers&) = delete;

  // The handler of a child element named name (owned by the caller from then on); null for none.
  virtual XML_Handlers* GetNewHandler(const kelp::VString& /*name*/) { return nullptr; }
  virtual void characters(std::u16string_view /*text*/) {}
  // The element closed (its end tag was read). Not called when a reset abandons the element: work that
  // needs the whole element belongs here, not in the destructor.
  virtual void elementEnded() {}
};

class SAX_Handlers : public kelp::IXMLDocumentEvents, public kelp::IXMLProblemEvents {
 public:
  // bottom: the handler of the document itself (owned, destroyed with this object).
  explicit SAX_Handlers(XML_Handlers* bottom);
  ~SAX_Handlers() override;

  // Pushes the top handler's handler for the element (a plain handler when it answers none).
  void startElement(const kelp::VString& name);
  // Tells the top handler its element ended, then pops and destroys it (never the bottom one).
  void endElement(const kelp::VString& name);
  void characters(std::u16string_view text);
  // Pops and destroys every handler above the bottom one.
  void resetDocument();

  XML_Handlers* GetBottomHandler() const { return fStack.front().get(); }
  size_t GetDepth() const { return fStack.size(); }

  // --- the parser's events
  void StartElement(const kelp::VString& name) override { startElement(name); }
  void EndElement(const kelp::VString& name) override { endElement(name); }
  void Characters(std::u16string_view text) override { characters(text); }
  void ResetDocument() override { resetDocument(); }
  // Problems are ignored unless a subclass says otherwise.
  void XMLProblem(kelp::EXMLProblemLevel /*level*/, const kelp::VString& /*message*/, kelp::sLONG8 /*line*/,
                  kelp::sLONG8 /*column*/) override {}

 private:
  std::vector<std::unique_ptr<XML_Handlers>> fStack;  // the bottom handler first, never empty
};
