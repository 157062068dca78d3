/*
 * Tests the clipboard on local VScrap instances rather than the public one. Text and picture are
 * held and replaced separately, and ClearAllData empties both. Each line-end mode is applied to
 * one mixed text, and GetPublicScrap gives the same instance on every call.
 */
#include "platform/vistra/vscrap.h"

#include <gtest/gtest.h>

using namespace kelp;

TEST(Scrap, TextAndPictureSideBySide) {
  VScrap scrap;
  VString text;
  VPicture picture;
  EXPECT_FALSE(scrap.GetText(text));
  EXPECT_FALSE(scrap.GetPicture(picture));
  scrap.PutText(VString("one"));
  scrap.PutPicture(VPicture("\x89PNG"));
  ASSERT_TRUE(scrap.GetText(text));
  EXPECT_EQ(text.ToUTF8(), "one");
  ASSERT_TRUE(scrap.GetPicture(picture));
  EXPECT_EQ(picture.GetBytes(), "\x89PNG");
  scrap.PutText(VString("two"));  // replaces the text, keeps the picture
  EXPECT_TRUE(scrap.GetText(text) && text.ToUTF8() == "two");
  EXPECT_TRUE(scrap.HasPicture());
  scrap.ClearAllData();
  EXPECT_FALSE(scrap.HasText());
  EXPECT_FALSE(scrap.HasPicture());
}

TEST(Scrap, LineEndModes) {
  struct Case {
    ECarriageReturnMode mode;
    const char* stored;
  } cases[] = {
      {eCRM_NONE, "a\rb\nc\r\nd"}, {eCRM_CR, "a\rb\rc\rd"}, {eCRM_CRLF, "a\r\nb\r\nc\r\nd"}, {eCRM_NATIVE, "a\nb\nc\nd"},
      {eCRM_LF, "a\nb\nc\nd"},
  };
  VScrap scrap;
  for (const auto& c : cases) {
    // The same text, with a CR, an LF and a CR LF, is put in every mode; each put replaces the
    // previous text.
    scrap.PutText(VString("a\rb\nc\r\nd"), c.mode);
    VString text;
    ASSERT_TRUE(scrap.GetText(text));
    EXPECT_EQ(text.ToUTF8(), c.stored) << c.mode;
  }
}

TEST(Scrap, OnePublicClipboard) {
  EXPECT_EQ(VScrap::GetPublicScrap(), VScrap::GetPublicScrap());
}
