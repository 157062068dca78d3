// The XML tree reader: the tree it builds and the documents it refuses.
#include "platform/marlo/vxml_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/basalt/verror.h"
#include "platform/marlo/vxliff_reader.h"

namespace kelp {
namespace {

TEST(XMLTree, ElementsAttributesAndText) {
  VXMLElement root;
  ASSERT_EQ(ReadXMLTree("<a x='1' p:y=\"&lt;2\">one<b/>two<c z=''><d/></c></a>", VString("t"), root), VE_OK);
  EXPECT_EQ(root.fName.ToUTF8(), "a");
  ASSERT_EQ(root.fAttributes.size(), 2u);
  EXPECT_EQ(root.GetAttribute("p:y")->ToUTF8(), "<2");
  EXPECT_EQ(root.GetAttribute("z"), nullptr);
  EXPECT_EQ(root.fText.ToUTF8(), "onetwo");
  ASSERT_EQ(root.fChildren.size(), 2u);
  EXPECT_FALSE(root.fChildren[0].HasAttributes());
  EXPECT_TRUE(root.fChildren[1].HasAttributes());
  EXPECT_EQ(root.fChildren[1].fChildren[0].fName.ToUTF8(), "d");
}

TEST(XMLTree, RefusedDocumentsLeaveNoTree) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<e>";
  for (int i = 0; i < 300; ++i) deep += "</e>";
  for (const std::string& text : {std::string("<a><b></a>"), std::string(""), deep}) {
    VXMLElement root;
    root.fName = VString("left over");
    GetCurrentErrorContext().Clear();
    EXPECT_EQ(ReadXMLTree(text, VString("doc"), root), VE_XML_PARSING_FAILED) << text.substr(0, 20);
    EXPECT_TRUE(root.fName.IsEmpty());
    EXPECT_EQ(GetCurrentErrorContext().GetLastError(), VE_XML_PARSING_FAILED);
  }
  GetCurrentErrorContext().Clear();
}

}  // namespace
}  // namespace kelp
