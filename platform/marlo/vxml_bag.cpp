/*
 * Loads an XML document into a VValueBag through ReadXMLTree and writes a bag back out as XML.
 * Loading parses into a VXMLElement tree, checks the root element's name, then copies the tree
 * into the bag; the bag is cleared before parsing, so after any failure it stays empty.
 */
#include "platform/marlo/vxml_bag.h"

#include "platform/basalt/verror.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vxliff_reader.h"
#include "platform/marlo/vxml_tree.h"

namespace kelp {

namespace {

// Attributes become bag attributes; each child element becomes a new bag added under the child's
// name, recursively, so repeated names give several elements; the element's fText is not read.
void FillBag(const VXMLElement& element, VValueBag& bag) {
  for (const auto& attribute : element.fAttributes) bag.SetAttribute(attribute.first, attribute.second);
  for (const VXMLElement& child : element.fChildren) {
    auto childBag = VRefPtr<VValueBag>::Adopt(new VValueBag());
    FillBag(child, *childBag);
    bag.AddElement(child.fName, childBag.Get());
  }
}

VError FillBagFromTree(VError error, const VXMLElement& root, const VString& documentName,
                       const VString& elementName, VValueBag& outBag) {
  // A failed read is passed on unchanged, without a second error.
  if (error != VE_OK) return error;
  // A well-formed document with another root fails with the same code as bad XML; for example
  // "<plist/>" loaded for "xliff" gives the reason "the document element is not xliff".
  if (root.fName != elementName) {
    VString reason("the document element is not ");
    reason.AppendString(elementName);
    StThrowError failure(VE_XML_PARSING_FAILED);
    failure.SetParameter(VString("path"), documentName).SetParameter(VString("reason"), reason);
    return VE_XML_PARSING_FAILED;
  }
  FillBag(root, outBag);
  return VE_OK;
}

}  // namespace

VError LoadBagFromXML(std::string_view bytes, const VString& documentName, const VString& elementName,
                      VValueBag& outBag) {
  outBag.Clear();
  VXMLElement root;
  VError error = ReadXMLTree(bytes, documentName, root);
  return FillBagFromTree(error, root, documentName, elementName, outBag);
}

VError LoadBagFromXML(std::string_view bytes, const VString& documentName, const VString& elementName,
                      VValueBag& outBag, const VXMLLocalEntities& entities) {
  outBag.Clear();
  VXMLElement root;
  VError error = ReadXMLTree(bytes, documentName, root, entities);
  return FillBagFromTree(error, root, documentName, elementName, outBag);
}

std::string WriteBagToXML(const VValueBag& bag, const VString& elementName) {
  VString body;
  bag.DumpXML(body, elementName, true);
  // The declaration is put ahead of the bag's DumpXML output, which is converted to UTF-8.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body.ToUTF8();
}

}  // namespace kelp
