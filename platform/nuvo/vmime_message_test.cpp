// Form parsing: multipart bodies are delivered whole or not at all, within the part limit.
#include "platform/nuvo/vmime_message.h"

#include <gtest/gtest.h>

#include "platform/nuvo/vhttp_header.h"

namespace kelp {
namespace {

// Builds one multipart section for boundary "B": the dash-prefixed boundary line, the headers, a
// blank line, the data and a closing CRLF. The final "--B--" marker is left for each case to
// append, so cases can omit or cut it.
std::string Part(const std::string& headers, const std::string& data) { return "--B\r\n" + headers + "\r\n\r\n" + data + "\r\n"; }

// Every case loads with a limit of 3 parts and checks that a failed load leaves no parts at all. A
// body is accepted whole or not at all.
TEST(VMIMEMessage, MultipartBodies) {
  const std::string field = "Content-Disposition: form-data; name=\"a\"";
  // The filename carries backslash-escaped quotes, and the check further down expects them
  // unescaped as x "y".png.
  const std::string file = "Content-Disposition: form-data; name=\"f\"; filename=\"x \\\"y\\\".png\"\r\nContent-Type: image/png";
  // One body to load, whether LoadMultipart should accept it, and how many parts must be present
  // afterwards.
  struct Case {
    const char* what;
    std::string body;
    bool ok;
    size_t parts;
  } cases[] = {
      {"field and file", Part(field, "1") + Part(file, std::string("\0\r\n--C\r\n", 8)) + "--B--\r\n", true, 2},
      {"preamble and epilogue", "ignored\r\n" + Part(field, "1") + "--B--\r\nignored", true, 1},
      {"no end boundary", Part(field, "1") + Part(field, "2"), false, 0},
      {"end boundary cut", Part(field, "1") + "--B-", false, 0},
      {"no boundary at all", "a=1", false, 0},
      {"part without header end", "--B\r\n" + field + "\r\n1\r\n--B--", false, 0},
      {"one part too many", Part(field, "1") + Part(field, "2") + Part(field, "3") + Part(field, "4") + "--B--", false, 0},
      {"empty form", "--B--\r\n", true, 0},
  };
  // In "field and file" the data holds a NUL and a "--C" line, which must stay data because only
  // "--B" delimits. "one part too many" has four parts against the limit of 3.
  for (const Case& c : cases) {
    VMIMEMessage message;
    EXPECT_EQ(message.LoadMultipart("B", c.body, 3), c.ok) << c.what;
    EXPECT_EQ(message.GetMIMEParts().size(), c.parts) << c.what;
  }
  // A fresh message reloads the first body without a limit argument, then inspects the file part,
  // which is second because the field comes first.
  VMIMEMessage message;
  ASSERT_TRUE(message.LoadMultipart("B", cases[0].body));
  const VMIMEMessagePart& upload = message.GetMIMEParts()[1];
  EXPECT_EQ(upload.GetName().ToUTF8(), "f");
  EXPECT_EQ(upload.GetFileName().ToUTF8(), "x \"y\".png");
  EXPECT_EQ(upload.GetMediaType().ToUTF8(), "image/png");
  EXPECT_EQ(upload.GetMediaTypeKind(), 3);
  // The expected bytes are built with an explicit length of 8, because the leading NUL would
  // otherwise end the literal at once.
  EXPECT_EQ(upload.GetData(), std::string("\0\r\n--C\r\n", 8));
}

// The query is loaded before the body. A bad escape such as %zz stays literal, "+" becomes a
// space, and a key with no "=" gets an empty value.
TEST(VMIMEMessage, LoadKeepsQueryThenBodyAndRefusesWhole) {
  VMIMEMessage message;
  ASSERT_TRUE(message.Load("application/x-www-form-urlencoded; charset=utf-8", "q=%C3%A9&bad=%zz", "b=1+2&c"));
  std::vector<std::string> seen;
  for (const auto& part : message.GetMIMEParts()) seen.push_back(part.GetName().ToUTF8() + "=" + part.GetData());
  EXPECT_EQ(seen, (std::vector<std::string>{"q=\xC3\xA9", "bad=%zz", "b=1 2", "c="}));
  // The body has no end boundary, so the load fails. The empty list then shows that the first
  // load's parts are gone and that the query "q=1" is not kept either.
  EXPECT_FALSE(message.Load("multipart/form-data; boundary=\"B\"", "q=1", Part("Content-Disposition: form-data; name=\"a\"", "1")));
  EXPECT_TRUE(message.GetMIMEParts().empty());
}

TEST(VHTTPHeader, RefusesWhatWouldSplitALine) {
  VHTTPHeader header;
  // Each refused call would let a name or value carry a line break or space into the header text.
  // A single bad line in FromString refuses the whole text.
  EXPECT_FALSE(header.SetHeaderValue(VString("X-A"), VString("1\r\nX-B: 2")));
  EXPECT_FALSE(header.SetHeaderValue(VString("X-A\nX-B"), VString("1")));
  EXPECT_FALSE(header.SetHeaderValue(VString("X A"), VString("1")));
  EXPECT_FALSE(header.FromString(VString("X-A: 1\r\nno colon\r\n")));
  EXPECT_TRUE(header.IsEmpty());
  EXPECT_TRUE(header.SetHeaderValue(HEADER_PRAGMA, VString("no-cache")));
  EXPECT_TRUE(header.SetHeaderValue(VString("pragma"), VString("x")));
  EXPECT_EQ(header.GetHeadersList().size(), 1u);
  EXPECT_EQ(header.ToString().ToUTF8(), "Pragma: x\r\n");
  VString value;
  std::vector<std::pair<VString, VString>> parameters;
  // A quoted parameter value keeps its semicolon and loses its quotes, and an unquoted value is
  // accepted as it stands.
  EXPECT_TRUE(VHTTPHeader::SplitParameters(VString("form-data; name=\"a;b\"; filename=c.txt"), value, parameters));
  EXPECT_EQ(value.ToUTF8(), "form-data");
  ASSERT_EQ(parameters.size(), 2u);
  EXPECT_EQ(parameters[0].second.ToUTF8(), "a;b");
  EXPECT_EQ(parameters[1].second.ToUTF8(), "c.txt");
}

}  // namespace
}  // namespace kelp
