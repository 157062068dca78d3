// The one-pass XML writer: what it writes reads back through the locked-down reader with the same
// names, attribute values and texts, whatever characters they hold, and a document left with open
// elements is closed by EndDocument.
#include "platform/marlo/vsax_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/basalt/vstream.h"
#include "platform/marlo/vxml_tree.h"

using namespace kelp;

namespace {

std::string Written(VMemoryStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.GetDataPtr()), stream.GetDataSize());
}

TEST(SaxWriter, WhatItWritesReadsBackAsGiven) {
  VMemoryStream stream;
  ASSERT_EQ(stream.OpenWriting(), VE_OK);
  std::unique_ptr<VSaxWriter> writer(VSaxWriter::CreateSaxWriterFromStream(&stream));
  const VString value("a \"quoted\" <b> & 'c'\ttab\nline\rreturn"), text("x < y & z > \"w\" \x01" "bell \xEF\xBF\xBF" "\xEF\xBF\xBE" "\xEF\xBF\xBD" "\xF0\x9F\x98\x80");
  writer->WriteDeclaration();
  writer->StartElement(VString("root"));
  writer->AddAttribute(VString("value"), value);
  writer->AddLineBreak();
  writer->AddTabs(1);
  writer->StartElement(VString("item"));
  writer->AddText(text);
  writer->EndElement();
  writer->StartElement(VString("empty"));
  writer->StartElement(VString("inner"));  // left open: EndDocument closes both
  EXPECT_EQ(writer->GetDepth(), 3u);
  writer->EndDocument();
  EXPECT_EQ(writer->GetDepth(), 0u);
  ASSERT_EQ(writer->Flush(), VE_OK);
  std::string xml = Written(stream);
  EXPECT_NE(xml.find("<empty><inner/></empty></root>"), std::string::npos) << xml;
  VXMLElement root;
  ASSERT_EQ(ReadXMLTree(xml, VString("written"), root), VE_OK) << xml;
  EXPECT_EQ(root.fName, VString("root"));
  ASSERT_EQ(root.fAttributes.size(), 1u);
  EXPECT_EQ(root.fAttributes[0].second, value);
  ASSERT_EQ(root.fChildren.size(), 2u);
  // The characters XML 1.0 does not allow (a control character, U+FFFF, U+FFFE) are left out;
  // U+FFFD and a character beyond the first plane stay.
  EXPECT_EQ(root.fChildren[0].fText, VString("x < y & z > \"w\" bell \xEF\xBF\xBD" "\xF0\x9F\x98\x80"));
}

TEST(SaxWriter, AStreamErrorIsKeptAndAnswered) {
  const char bytes[] = "read only";
  VConstPtrStream stream(bytes, sizeof bytes);
  std::unique_ptr<VSaxWriter> writer(VSaxWriter::CreateSaxWriterFromStream(&stream));
  writer->StartElement(VString("a"));
  writer->EndElement();
  EXPECT_NE(writer->Flush(), VE_OK);
  EXPECT_NE(writer->GetError(), VE_OK);
  EXPECT_EQ(VSaxWriter::CreateSaxWriterFromStream(nullptr), nullptr);
}

}  // namespace
