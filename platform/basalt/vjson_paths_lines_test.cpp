/*
 * Checks the importer's paths-and-lines option, which maps each value's JSON pointer to the line
 * it starts on, in the order values first appear. PathsLines renders that object as "path=line"
 * entries, so one string compare covers a whole text. The cases cover pointer escaping, CR and
 * CRLF line ends, duplicate names and refused texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"

using namespace kelp;

namespace {

// The paths and lines of text as "path=line" entries, or "error".
std::string PathsLines(const std::u16string& text) {
  StErrorContextInstaller errors(false);
  VJSONImporter importer{VString(std::u16string_view(text)), JSON_IMPORT_PATHS_LINES};
  VJSONValue value;
  if (importer.Parse(value) != VE_OK) return "error";
  VJSONObject* lines = importer.GetPathsLines();
  if (!lines) return "none";
  std::string out;
  for (VJSONPropertyConstOrderedIterator it(lines); it.IsValid(); ++it) {
    if (!out.empty()) out += " ";
    out += it.GetName().ToUTF8() + "=" + std::to_string(int(it.GetValue().GetNumber()));
  }
  return out;
}

TEST(VJSONImporterPathsLines, EveryValueWithTheLineItStartsOn) {
  struct Case {
    std::u16string text;
    const char* expected;
  } cases[] = {
      {u"1", "=1"},
      {u"\n\n  \"x\"", "=3"},
      {u"{\n\"a\": 1,\n\"b\": [true,\nnull]\n}", "=1 /a=2 /b=3 /b/0=3 /b/1=4"},
      {u"{\"a/b\": {\"c~d\": 1}}", "=1 /a~1b=1 /a~1b/c~0d=1"},
      {u"{\"a\":\r\n1,\r\"b\":\r2}", "=1 /a=2 /b=4"},
      {u"{\"a\": {\"b\": 1}, \"c\": 0, \"a\": \n2}", "=1 /a=2 /c=1"},
      {u"[[], {}, \"\\u005d\"]", "=1 /0=1 /1=1 /2=1"},
      {u"{\"\\u0061\": 1, \"\": 2}", "=1 /a=1 /=1"},
      {u"[1,", "error"},
      {u"{\"a\" 1}", "error"},
  };
  for (const Case& c : cases) EXPECT_EQ(PathsLines(c.text), c.expected);
}

TEST(VJSONImporterPathsLines, OnlyWhenAskedFor) {
  VJSONImporter importer(VString("{\"a\": 1}"), JSON_IMPORT_BASE);
  VJSONValue value;
  ASSERT_EQ(importer.Parse(value), VE_OK);
  EXPECT_EQ(importer.GetPathsLines(), nullptr);
}

TEST(VJSONImporterPathsLines, DeepTextsNeedNoStack) {
  // These are kJSONMaxDepth nested arrays, the deepest the scanner accepts. Each opening bracket
  // records one pointer ("", "/0", "/0/0" and so on), which gives the count checked below.
  std::u16string text(size_t(kJSONMaxDepth), u'[');
  text += std::u16string(size_t(kJSONMaxDepth), u']');
  VRefPtr<VJSONObject> lines;
  EXPECT_EQ(VJSONImporter::CollectPathsLines(text, lines), VE_OK);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->GetCount(), kJSONMaxDepth);
}

}  // namespace
