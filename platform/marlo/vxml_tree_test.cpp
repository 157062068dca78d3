// The XML tree reader: the tree it builds and the documents it refuses.
#include "platform/marlo/vxml_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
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

namespace kelp {
namespace {

// Identifiers under the prefix come from the folder; anything else refuses the document, and nothing
// is ever fetched.
TEST(XMLTree, LocalEntitiesComeOnlyFromTheFolder) {
  std::string folder = ::testing::TempDir() + "xml_local_entities/";
  std::string mkdir = "mkdir -p " + folder;
  ASSERT_EQ(std::system(mkdir.c_str()), 0);
  {
    std::ofstream dtd(folder + "base.dtd");
    dtd << "local";
  }
  VXMLLocalEntities entities{VString("http://docs.example/dtd/2007/"), VString(folder.c_str())};
  struct Case {
    std::string text;
    bool ok;
    std::string who;  // the attribute "x" of the root when read
  };
  const Case cases[] = {
      {"<!DOCTYPE a SYSTEM 'http://docs.example/dtd/2007/base.dtd' [<!ENTITY who SYSTEM "
       "'http://docs.example/dtd/2007/base.dtd'>]><a x='1'><b>&who;</b></a>", true, "1"},
      // Missing below the folder, or climbing out of it: read as empty, the document still reads.
      {"<!DOCTYPE a [<!ENTITY e SYSTEM 'http://docs.example/dtd/2007/none.dtd'>]><a x='y'>&e;</a>", true, "y"},
      {"<!DOCTYPE a [<!ENTITY e SYSTEM 'http://docs.example/dtd/2007/../xml_local_entities/base.dtd'>]>"
       "<a x='y'>&e;</a>", true, "y"},
      {"<!DOCTYPE a SYSTEM 'http://other.example/dtd/2007/base.dtd'><a/>", false, ""},
      {"<!DOCTYPE a SYSTEM 'base.dtd'><a/>", false, ""},
      {"<!DOCTYPE a [<!ENTITY e SYSTEM 'file:///etc/hostname'>]><a x='1'>&e;</a>", false, ""},
      {"<!DOCTYPE a [<!ENTITY % p SYSTEM 'http://other.example/p'> %p;]><a/>", false, ""},
  };
  for (const Case& c : cases) {
    GetCurrentErrorContext().Clear();
    VXMLElement root;
    VError error = ReadXMLTree(c.text, VString("def"), root, entities);
    EXPECT_EQ(error == VE_OK, c.ok) << c.text;
    if (c.ok && error == VE_OK) {
      EXPECT_EQ(root.GetAttribute("x")->ToUTF8(), c.who) << c.text;
      // The entity from the folder is its file's text; one that climbs out reads as nothing.
      std::string text = root.fChildren.empty() ? root.fText.ToUTF8() : root.fChildren[0].fText.ToUTF8();
      EXPECT_EQ(text, c.who == "1" ? "local" : "") << c.text;
    }
  }
  GetCurrentErrorContext().Clear();
  std::string rm = "rm -rf " + folder;
  std::system(rm.c_str());
}

}  // namespace
}  // namespace kelp
