/*
 * Tests VXmlPrefs and VXmlPrefsFile end to end. The first test writes values by path, serializes
 * them, parses them back into a fresh document and compares. The second parses hand-written XML
 * with namespace prefixes and bad texts, and checks that a failed read answers false and leaves
 * the caller's value as it was. The third works on a real file in a temporary folder. It uses
 * modification times to show that the file is rewritten only when its bytes change, and deleted
 * when the document is empty.
 */
#include "platform/marlo/vxml_prefs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/basalt/verror.h"
#include "platform/basalt/vtime.h"

using namespace kelp;
namespace fs = std::filesystem;

namespace {

TEST(XmlPrefs, ValuesByPath) {
  VXmlPrefs prefs(VString("urn:test"));
  // The text holds each character the writer escapes or writes as a reference, plus a bare line
  // feed, so the round trip below checks every one of them.
  EXPECT_TRUE(prefs.SetNodeText(VString("/Root/A/Text"), VString("a & <b> \"c\"\r\n\td")));
  EXPECT_TRUE(prefs.SetNodeBool(VString("/Root/A/Flag"), true));
  EXPECT_TRUE(prefs.SetNodeLong(VString("/Root/B/Number"), -42));
  EXPECT_TRUE(prefs.SetNodeHour(VString("/Root/B/Hour"), TimeOfDay(7, 8, 9)));
  EXPECT_TRUE(prefs.SetNodeArrayText(VString("/Root/List"), {VString("x"), VString("y"), VString("z")}));
  // The document's root is already Root, so a path starting at Other is refused and creates
  // nothing.
  EXPECT_FALSE(prefs.SetNodeText(VString("/Other/A"), VString("one root"))) << "one document, one root";

  VXmlPrefs read;
  VString error;
  // When the round trip fails, the parser's message is printed with the failure.
  ASSERT_EQ(read.Parse(prefs.Serialize(), VString("t"), error), VE_OK) << error.ToUTF8();
  VString text;
  EXPECT_TRUE(read.GetNodeText(VString("/Root/A/Text"), text));
  EXPECT_EQ(text.ToUTF8(), "a & <b> \"c\"\r\n\td");
  bool flag = false;
  EXPECT_TRUE(read.GetNodeBool(VString("/Root/A/Flag"), flag));
  EXPECT_TRUE(flag);
  sLONG number = 0;
  EXPECT_TRUE(read.GetNodeLong(VString("/Root/B/Number"), number));
  EXPECT_EQ(number, -42);
  VTime hour;
  EXPECT_TRUE(read.GetNodeHour(VString("/Root/B/Hour"), hour));
  EXPECT_EQ(SecondsOfTimeOfDay(hour), 7 * 3600 + 8 * 60 + 9);
  std::vector<VString> items;
  EXPECT_TRUE(read.GetNodeArrayText(VString("/Root/List"), items));
  EXPECT_EQ(items.size(), 3u);

  // A shorter array drops the items beyond it.
  read.SetNodeArrayText(VString("/Root/List"), {VString("only")});
  // Item2 and Item3 are removed from the tree, not just left beyond the new count.
  EXPECT_EQ(read.Serialize().find("Item2"), std::string::npos);
  EXPECT_FALSE(read.GetNodeText(VString("/Root/Missing"), text));
  EXPECT_TRUE(text.IsEmpty());
}

TEST(XmlPrefs, ReadingLeavesValuesAloneOnBadText) {
  VXmlPrefs read;
  VString error;
  // The elements carry the r: prefix, but the paths below name them without it.
  ASSERT_EQ(read.Parse("<r:Root xmlns:r='urn:x'><r:Flag>yes</r:Flag><r:N>12abc</r:N><r:Big>99999999999</r:Big>"
                       "<r:H>1904-01-01T23:59:30Z</r:H><r:BadH>25:00:00</r:BadH>"
                       "<r:L><r:ItemsCount>2</r:ItemsCount><r:Item1>a</r:Item1></r:L></r:Root>",
                       VString("t"), error),
            VE_OK);
  bool flag = true;
  EXPECT_FALSE(read.GetNodeBool(VString("/Root/Flag"), flag));
  EXPECT_TRUE(flag);
  sLONG number = 5;
  EXPECT_FALSE(read.GetNodeLong(VString("/Root/N"), number));
  EXPECT_EQ(number, 5);
  EXPECT_TRUE(read.GetNodeLong(VString("/Root/Big"), number));
  // 99999999999 does not fit in 32 bits and saturates to 2147483647.
  EXPECT_EQ(number, 2147483647);
  VTime hour = TimeOfDay(1, 0, 0);
  // Only the time part of the date-time is kept: 23:59:30 on the layer's own date.
  EXPECT_TRUE(read.GetNodeHour(VString("/Root/H"), hour));
  EXPECT_EQ(SecondsOfTimeOfDay(hour), 23 * 3600 + 59 * 60 + 30);
  EXPECT_FALSE(read.GetNodeHour(VString("/Root/BadH"), hour));
  std::vector<VString> items;
  // ItemsCount says 2 but only Item1 exists, so the read fails after one item.
  EXPECT_FALSE(read.GetNodeArrayText(VString("/Root/L"), items)) << "an item is missing";
  EXPECT_EQ(items.size(), 1u);

  EXPECT_NE(read.Parse("<Root><Open></Root>", VString("t"), error), VE_OK);
  EXPECT_FALSE(error.IsEmpty());
  EXPECT_TRUE(read.IsEmpty());
}

TEST(XmlPrefs, FileIsRewrittenOnlyWhenItChanges) {
  char pattern[] = "/tmp/q7-xml-prefs-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string root = pattern;
  VFilePath path(VString(root + "/prefs.xml"));
  {
    VXmlPrefsFile missing(path, VString());
    EXPECT_TRUE(missing.InitFromXmlFile());
    EXPECT_TRUE(missing.IsEmpty());
    missing.SetNodeLong(VString("/Root/N"), 1);
    ASSERT_EQ(missing.SaveOnDisk(), VE_OK);
  }
  auto first = fs::last_write_time(root + "/prefs.xml");
  // The time is set an hour back so that a rewrite, even one within the same second, shows as a
  // change.
  fs::last_write_time(root + "/prefs.xml", first - std::chrono::hours(1));
  auto aged = fs::last_write_time(root + "/prefs.xml");
  VXmlPrefsFile again(path, VString());
  ASSERT_TRUE(again.InitFromXmlFile());
  ASSERT_EQ(again.SaveOnDisk(), VE_OK);
  EXPECT_EQ(fs::last_write_time(root + "/prefs.xml"), aged) << "same bytes: untouched";
  again.SetNodeLong(VString("/Root/N"), 2);
  ASSERT_EQ(again.SaveOnDisk(), VE_OK);
  EXPECT_NE(fs::last_write_time(root + "/prefs.xml"), aged);
  again.Clear();
  ASSERT_EQ(again.SaveOnDisk(), VE_OK);
  // Clear empties the document, and saving an empty document removes the file.
  EXPECT_FALSE(fs::exists(root + "/prefs.xml")) << "an empty document deletes its file";

  std::ofstream(root + "/prefs.xml") << "  \n";
  EXPECT_TRUE(again.InitFromXmlFile()) << "an empty file is an empty document";
  // An unclosed root is a parse error, and it leaves a message in GetErrorText.
  std::ofstream(root + "/prefs.xml") << "<Root>";
  EXPECT_FALSE(again.InitFromXmlFile());
  EXPECT_FALSE(again.GetErrorText().IsEmpty());
  fs::remove_all(root);
}

}  // namespace
