// Tests of the cut of text records in a double-byte application script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "core/text/uni_to_mac_converter.h"
#include "core/value/champvar.h"

namespace {

TEST(TextRecordScript, ACutNeverSplitsATwoByteCharacter) {
  if (const char* source = std::getenv("Q7_SOURCE_DIR"))
    setenv("Q7_RESOURCES", (std::string(source) + "/resources").c_str(), 1);
  ASSERT_TRUE(SetApplicationScript(kScriptJapanese));

  // "a" then two-byte characters: byte 32,000 would be the first half of one.
  std::string bytes = "a";
  while (bytes.size() < 32010) bytes += "\x82\xA0";
  char** h = nouvhandle(int64_t(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), *h);
  ccrecord r;
  ccrecord_FromHandle(h, r);
  EXPECT_EQ(r.len, 31999);
  EXPECT_EQ(gethsize(r.h), 31999);
  EXPECT_EQ(std::string(*r.h, 31999), bytes.substr(0, 31999));  // the bytes are kept as they are
  effhandle(r.h);

  // Two-byte characters from the first byte: 32,000 is a boundary.
  h = nouvhandle(40000);
  for (int i = 0; i < 40000; i += 2) (*h)[i] = '\x82', (*h)[i + 1] = '\xA2';
  ccrecord_FromHandle(h, r);
  EXPECT_EQ(r.len, kMaxTextRecordLength);
  effhandle(r.h);

  ASSERT_TRUE(SetApplicationScript(kScriptRoman));
}

}  // namespace
