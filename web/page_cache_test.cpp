// The page cache helpers: pictures cached byte for byte under their URL (a second push reads
// nothing), pictures that would need encoding refused, style sheets from the web folder or the
// program's localization files, and the style-sheet instruction placed after the XML declaration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "components/http/http_server_component.h"
#include "platform/basalt/vstring.h"
#include "platform/pigmo/vpicture.h"
#include "testing/support/engine/strata_test_support.h"
#include "web/page_cache.h"

namespace {

using kelp::VString;

std::string Cached(const char* url, const char* key, std::string* type = nullptr) {
  std::string body;
  VString contentType;
  kelp::sLONG8 modified = 0;
  if (!IHTTPServerProject::GetSharedCacheManager()->GetCachedContent(VString(url), VString(key), body, contentType,
                                                                      modified))
    return "none";
  if (type) *type = contentType.ToUTF8();
  return body;
}

TEST(PageCache, PicturesAreCachedAsTheyAre) {
  IHTTPServerProject::GetSharedCacheManager()->SetEnableCache(true);
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the picture";
  kelp::VPicture picture(png);
  EXPECT_TRUE(PushPictureContentInCache(VString("Q7Img/one"), VString("host-a"), &picture));
  std::string type;
  EXPECT_EQ(Cached("/Q7Img/one", "host-a", &type), png);
  EXPECT_EQ(type, "image/png");
  EXPECT_EQ(Cached("/Q7Img/one", "host-b"), "none");  // filed by host
  // A second push of the same URL answers at once, whatever it is given.
  kelp::VPicture other(std::string("\xFF\xD8\xFF", 3) + "jpeg");
  EXPECT_TRUE(PushPictureContentInCache(VString("/Q7Img/one"), VString("host-a"), &other));
  EXPECT_EQ(Cached("/Q7Img/one", "host-a"), png);
  EXPECT_TRUE(PushPictureContentInCache(VString("/Q7Img/two"), VString("host-a"), &other));
  EXPECT_EQ(Cached("/Q7Img/two", "host-a", &type).substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(type, "image/jpeg");
  // Nothing to serve as it is: no picture, an empty one, unknown bytes, a transformed one.
  EXPECT_FALSE(PushPictureContentInCache(VString("/Q7Img/3"), VString("host-a"), nullptr));
  kelp::VPicture empty;
  EXPECT_FALSE(PushPictureContentInCache(VString("/Q7Img/4"), VString("host-a"), &empty));
  kelp::VPicture unknown(std::string("BM bitmap"));
  EXPECT_FALSE(PushPictureContentInCache(VString("/Q7Img/5"), VString("host-a"), &unknown));
  kelp::VPicture rotated(png);
  rotated.SetTransform(kelp::VAffineTransform::Scaling(2, 2));
  EXPECT_FALSE(PushPictureContentInCache(VString("/Q7Img/6"), VString("host-a"), &rotated));
  EXPECT_EQ(Cached("/Q7Img/6", "host-a"), "none");
}

TEST(PageCache, StyleSheetsComeFromTheWebFolder) {
  IHTTPServerProject::GetSharedCacheManager()->SetEnableCache(true);
  std::string folder = strata_test::MakeFolder("q7-page-cache");
  std::filesystem::create_directories(folder + "/q7");
  std::ofstream(folder + "/q7/mine.xsl") << "<xsl/>";
  EXPECT_TRUE(PushXSLFileInCache(VString("mine.xsl"), VString("host-x"), VString(folder)));
  EXPECT_EQ(Cached("/q7/mine.xsl", "host-x"), "<xsl/>");
  // Neither in the folder nor among the program's files; a name that climbs out is no name.
  EXPECT_FALSE(PushXSLFileInCache(VString("missing.xsl"), VString("host-x"), VString(folder)));
  EXPECT_FALSE(PushXSLFileInCache(VString("../q7/mine.xsl"), VString("host-y"), VString(folder)));
  strata_test::RemoveFolder(folder);
}

TEST(PageCache, StyleSheetInstructionFollowsTheDeclaration) {
  struct Case {
    const char* xml;
    const char* expected;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<a/>",
       "<?xml version=\"1.0\"?>\r\n<?xml-stylesheet type=\"text/xsl\" href=\"/q7/s.xsl\"?>\r\n\r\n<a/>"},
      {"<a/>", "\r\n<?xml-stylesheet type=\"text/xsl\" href=\"/q7/s.xsl\"?>\r\n<a/>"},
      {"<?XML version=\"1.0\"", "\r\n<?xml-stylesheet type=\"text/xsl\" href=\"/q7/s.xsl\"?>\r\n<?XML version=\"1.0\""},
  };
  for (const Case& test : cases) {
    VString text(test.xml);
    AppendXSLReferenceInXMLString(text, VString("s.xsl"));
    EXPECT_EQ(text.ToUTF8(), test.expected) << test.xml;
  }
}

}  // namespace
