// File URLs of paths and back.
#include "platform/basalt/vurl.h"

#include <gtest/gtest.h>

using namespace kelp;

// Each case parses a URL with FileURLToPath; a case with a path must succeed and give exactly that
// path, and a case with a null path must be refused.
TEST(URL, FileURLsBothWays) {
  struct Case {
    const char* url;
    const char* path;  // null: not a file URL
  } cases[] = {
      {"file:///a/b.Q7B", "/a/b.Q7B"},
      {"file://localhost/a%20b/c%C3%A9.Q7B", "/a b/cé.Q7B"},
      {"FILE:///a", "/a"},
      {"file://host/a", nullptr},
      {"file:///a/", nullptr},  // a folder
      {"file:///a%2", nullptr},
      {"file:///a%00b", nullptr},
      {"/a/b", nullptr},
      {"C:\\a\\b", nullptr},
      {"Disk:a:b", nullptr},
      {"http://x/a", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    VFilePath path;
    bool ok = VURL::FileURLToPath(VString(c.url), path);
    EXPECT_EQ(ok, c.path != nullptr);
    // The round trip feeds the parsed path to MakeFileURL and parses the result again. For
    // example, "/a b/cé.Q7B" must come back as an equal VFilePath, which checks that the encoding
    // and decoding match.
    if (c.path && ok) {
      EXPECT_EQ(path.GetPath(), VString(c.path));
      VFilePath back;
      EXPECT_TRUE(VURL::FileURLToPath(VURL::MakeFileURL(path), back));
      EXPECT_EQ(back, path);
    }
  }
}
