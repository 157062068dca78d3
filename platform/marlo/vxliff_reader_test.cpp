/*
 * Checks ReadXLIFF against documents held in memory: which groups and units it keeps and what text
 * each unit gets, how resource types pass down to subgroups, what error and parameters each kind
 * of bad document leaves, where the depth limit falls, and that entities can neither read files
 * nor expand without bound. Every read goes through Read, which installs its own error context so
 * that the errors one read pushes are kept apart and can be inspected.
 */
#include "platform/marlo/vxliff_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/basalt/verror.h"

using namespace kelp;

namespace {

std::string Text(const VString& s) { return s.ToUTF8(); }

// Reads bytes in a fresh error context; returns the result and leaves the errors in *outErrors.
VError Read(const std::string& bytes, VXLIFFDocument& document, VErrorContext* outErrors = nullptr) {
  // Errors pushed by ReadXLIFF land in this installed context while it lives, so they are copied
  // out before it goes out of scope.
  StErrorContextInstaller errors(false);
  VError err = ReadXLIFF(bytes, VString("test.xlf"), document);
  if (outErrors) *outErrors = errors.GetContext();
  return err;
}

TEST(XLIFFReader, GroupsUnitsAndTheirText) {
  const std::string xliff = R"(<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2" xmlns:x="urn:example:other">
 <file original="a" source-language="en" target-language="fr" datatype="plaintext">
  <header><note>headers are skipped</note></header>
  <body>
   <group id="4" restype="x-STR#" resname="Themes">
    <trans-unit id="4.1" resname="1"><source>Arrays</source><target>Tableaux</target></trans-unit>
    <trans-unit id="4.2" resname="2"><source>Untranslated</source></trans-unit>
    <group id="inner" resname="Inner">
     <trans-unit id="k" resname="Key"><source>A <g id="1">bold</g> &amp; <x id="2"/>plain</source>
      <target>Un <g id="1">gras</g> &amp; &#233;tat</target>
      <alt-trans><target>not this one</target></alt-trans>
      <note>nor this</note></trans-unit>
    </group>
   </group>
   <x:extension><trans-unit id="hidden" resname="Hidden"><source>foreign</source></trans-unit></x:extension>
   <trans-unit id="Empty" resname="Empty"><source>Empty</source><target/></trans-unit>
  </body>
 </file>
 <file original="b" source-language="en" datatype="plaintext"><body>
   <trans-unit id="Src" resname="Src"><source>source text</source><target>ignored: no target-language</target></trans-unit>
 </body></file>
</xliff>)";
  VXLIFFDocument doc;
  ASSERT_EQ(Read(xliff, doc), VE_OK);

  // Only the two <group> elements count; file, header, note and body are not recorded as groups.
  ASSERT_EQ(doc.fGroups.size(), 2u);
  EXPECT_EQ(Text(doc.fGroups[0].fID), "4");
  EXPECT_EQ(Text(doc.fGroups[0].fResType), "x-STR#");
  EXPECT_EQ(Text(doc.fGroups[0].fResName), "Themes");
  EXPECT_EQ(doc.fGroups[0].fParent, -1);
  EXPECT_EQ(Text(doc.fGroups[1].fResName), "Inner");
  EXPECT_EQ(doc.fGroups[1].fParent, 0);

  struct Expected {
    const char* id;
    const char* resname;
    const char* text;
    sLONG group;
  };
  // "hidden" is absent because it sits inside the foreign x:extension element; "k" takes its
  // direct target, not the alt-trans one, and loses the inline g and x tags; "Empty" has an empty
  // target, which is used because file "a" has a target-language; "Src" keeps its source because
  // file "b" has none.
  const Expected expected[] = {
      {"4.1", "1", "Tableaux", 0},
      {"4.2", "2", "Untranslated", 0},
      {"k", "Key", "Un gras & \xC3\xA9tat", 1},
      {"Empty", "Empty", "", -1},
      {"Src", "Src", "source text", -1},
  };
  ASSERT_EQ(doc.fUnits.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(Text(doc.fUnits[i].fID), expected[i].id);
    EXPECT_EQ(Text(doc.fUnits[i].fResName), expected[i].resname);
    EXPECT_EQ(Text(doc.fUnits[i].fText), expected[i].text);
    EXPECT_EQ(doc.fUnits[i].fGroup, expected[i].group);
  }
}

TEST(XLIFFReader, ResourceGroupsIncludeTheirSubgroups) {
  VXLIFFDocument doc;
  // Unit a is in a plain group, b in group 3, which has no restype but sits inside an x-Q7K#
  // group, and c in a group whose restype "x-" is too short, since IsResourceType needs more than
  // three characters.
  ASSERT_EQ(Read(R"(<xliff><file><body>
      <group id="1" resname="Plain"><trans-unit id="a"><source>a</source></trans-unit></group>
      <group id="2" restype="x-Q7K#"><group id="3"><trans-unit id="b"><source>b</source></trans-unit></group></group>
      <group id="4" restype="x-"><trans-unit id="c"><source>c</source></trans-unit></group>
    </body></file></xliff>)",
                 doc),
            VE_OK);
  ASSERT_EQ(doc.fUnits.size(), 3u);
  EXPECT_FALSE(doc.IsInResourceGroup(doc.fUnits[0].fGroup));
  EXPECT_TRUE(doc.IsInResourceGroup(doc.fUnits[1].fGroup));
  EXPECT_FALSE(doc.IsInResourceGroup(doc.fUnits[2].fGroup));
  EXPECT_FALSE(doc.IsInResourceGroup(-1));
}

TEST(XLIFFReader, BadDocumentsFailWithTheirErrorAndLeaveNothing) {
  struct Case {
    const char* name;
    std::string bytes;
    VError error;
  };
  // "unbound prefix" uses an undeclared prefix, a namespace error; "other namespace" has the right
  // local name in a foreign namespace, so it is not XLIFF.
  const Case cases[] = {
      {"empty", "", VE_XML_PARSING_FAILED},
      {"not XML", "STR# 4,1", VE_XML_PARSING_FAILED},
      {"unclosed", "<xliff><file><body><trans-unit id=\"a\"><source>a</source>", VE_XML_PARSING_FAILED},
      {"bad encoding", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xliff>\xC3\x28</xliff>", VE_XML_PARSING_FAILED},
      {"unbound prefix", "<xliff><p:file/></xliff>", VE_XML_PARSING_FAILED},
      {"other root", "<plist><dict/></plist>", VE_XLIFF_NOT_XLIFF},
      {"other namespace", "<xliff xmlns=\"urn:example\"/>", VE_XLIFF_NOT_XLIFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VXLIFFDocument doc;
    // A stale unit shows that the reader empties its output even when it fails.
    doc.fUnits.resize(1);  // must be emptied
    VErrorContext errors;
    EXPECT_EQ(Read(c.bytes, doc, &errors), c.error);
    EXPECT_TRUE(doc.fUnits.empty() && doc.fGroups.empty());
    ASSERT_NE(errors.GetLast(), nullptr);
    EXPECT_EQ(errors.GetLastError(), c.error);
    EXPECT_EQ(Text(errors.GetLast()->GetParameter("path")), "test.xlf");
  }

  VErrorContext errors;
  VXLIFFDocument doc;
  ASSERT_EQ(Read("<xliff>\n<file>\n<body></file></xliff>", doc, &errors), VE_XML_PARSING_FAILED);
  EXPECT_EQ(Text(errors.GetLast()->GetParameter("line")), "3");
  EXPECT_FALSE(errors.GetLast()->GetParameter("reason").IsEmpty());
}

// Deep nesting is refused before it costs time; up to the limit, resource groups are inherited.
TEST(XLIFFReader, NestingDepthIsLimited) {
  auto nested = [](int groups, const char* outerType) {
    std::string text = "<xliff><file><body>\n<group id=\"0\" restype=\"" + std::string(outerType) + "\">";
    for (int i = 1; i < groups; ++i) text += "<group id=\"" + std::to_string(i) + "\">";
    text += "<trans-unit id=\"u\" resname=\"K\"><source>deep</source></trans-unit>";
    for (int i = 0; i < groups; ++i) text += "</group>";
    return text + "</body></file></xliff>";
  };
  // xliff, file and body, then the groups, the unit and its source: 250 groups fit.
  VXLIFFDocument doc;
  // Depths run xliff 1, file 2, body 3, groups 4 to 253, trans-unit 254, source 255, within the
  // limit of 256; the unit's group is the innermost, index 249, as groups are recorded in
  // start-tag order.
  ASSERT_EQ(Read(nested(250, "x-STR#"), doc), VE_OK);
  ASSERT_EQ(doc.fUnits.size(), 1u);
  EXPECT_EQ(doc.fUnits[0].fGroup, 249);
  EXPECT_TRUE(doc.IsInResourceGroup(doc.fUnits[0].fGroup));
  // "x-other" lacks the trailing '#', so no group in the chain is a resource group.
  ASSERT_EQ(Read(nested(250, "x-other"), doc), VE_OK);
  EXPECT_FALSE(doc.IsInResourceGroup(doc.fUnits[0].fGroup));

  VErrorContext errors;
  EXPECT_EQ(Read(nested(80000, "x-STR#"), doc, &errors), VE_XML_PARSING_FAILED);
  EXPECT_TRUE(doc.fGroups.empty() && doc.fUnits.empty());
  ASSERT_NE(errors.GetLast(), nullptr);
  EXPECT_NE(Text(errors.GetLast()->GetParameter("reason")).find("nested more than 256 levels"), std::string::npos);
  EXPECT_EQ(Text(errors.GetLast()->GetParameter("line")), "2");
}

// A document must never read a file or a URL it names, nor grow without bound through its entities.
TEST(XLIFFReader, EntitiesAreLockedDown) {
  // mkstemp replaces the XXXXXX in place with a unique name and creates the file; it is then
  // rewritten with a marker that no read may ever surface.
  std::string secretPath = (std::filesystem::temp_directory_path() / "q7-xliff-secret-XXXXXX").string();
  int fd = mkstemp(secretPath.data());
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(secretPath) << "SECRET";
  std::string dtdPath = secretPath + ".dtd";
  std::ofstream(dtdPath) << "<!ENTITY fromdtd \"SECRET\">";

  VXLIFFDocument doc;
  // ext names the secret file and must read as empty; inner is an internal entity and still
  // expands, giving "[][fine]".
  ASSERT_EQ(Read("<!DOCTYPE xliff [<!ENTITY ext SYSTEM \"file://" + secretPath +
                     "\"> <!ENTITY inner \"fine\">]>"
                     "<xliff><file><body><trans-unit id=\"a\"><source>[&ext;][&inner;]</source></trans-unit>"
                     "</body></file></xliff>",
                 doc),
            VE_OK);
  ASSERT_EQ(doc.fUnits.size(), 1u);
  EXPECT_EQ(Text(doc.fUnits[0].fText), "[][fine]");

  // The external DTD is not read, so its entity stays undeclared.
  VXLIFFDocument fromDTD;
  // The result is not checked: with the DTD unread, fromdtd stays undeclared and the read may
  // fail; either way no unit may hold the marker.
  Read("<!DOCTYPE xliff SYSTEM \"file://" + dtdPath +
           "\"><xliff><file><body><trans-unit id=\"a\"><source>&fromdtd;</source></trans-unit></body></file></xliff>",
       fromDTD);
  for (const VXLIFFUnit& unit : fromDTD.fUnits) EXPECT_EQ(Text(unit.fText).find("SECRET"), std::string::npos);

  // l0 is "lol" and each later entity holds ten references to the one before, so l9 would expand
  // to 10^9 copies, 3,000,000,000 characters; the read is expected to fail instead.
  std::string laughs = "<!DOCTYPE xliff [<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 9; ++i)
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
      std::string s;
      for (int k = 0; k < 10; ++k) s += "&l" + std::to_string(i - 1) + ";";
      return s;
    }() + "\">";
  laughs += "]><xliff><file><body><trans-unit id=\"a\"><source>&l9;</source></trans-unit></body></file></xliff>";
  VXLIFFDocument bomb;
  EXPECT_EQ(Read(laughs, bomb), VE_XML_PARSING_FAILED);
  EXPECT_TRUE(bomb.fUnits.empty());

  std::remove(secretPath.c_str());
  std::remove(dtdPath.c_str());
}

TEST(XLIFFReader, PredefinedEntitiesAreNotLimited) {
  std::string source;
  // 5000 rounds of one predefined entity and one character reference give 10000 characters, one
  // per reference; the test expects these not to be refused as entity expansion.
  for (int i = 0; i < 5000; ++i) source += "&amp;&#65;";
  VXLIFFDocument doc;
  ASSERT_EQ(Read("<xliff><file><body><trans-unit id=\"a\"><source>" + source +
                     "</source></trans-unit></body></file></xliff>",
                 doc),
            VE_OK);
  EXPECT_EQ(doc.fUnits[0].fText.GetLength(), 10000);
}

}  // namespace
