// Character-set sniffing of page bytes: a table of samples (byte-order marks, meta elements, XML
// declarations, declarations that do not count), each decoded with the set found and checked against
// Python's codecs, which also say which set each byte-order mark announces; and the BODY part of HTML.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/basalt/vtext_converters.h"
#include "testing/support/engine/strata_test_support.h"
#include "web/page_charset.h"
#include "web/tags_parser.h"

namespace {

using kelp::VString;

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Writes each UTF-16 code unit as two bytes in the chosen order, which is enough for samples whose
// characters each fit in one code unit.
std::string Utf16(const std::u16string& text, bool littleEndian) {
  std::string out;
  for (char16_t c : text) {
    char high = char(c >> 8), low = char(c & 0xFF);
    out += littleEndian ? std::string{low, high} : std::string{high, low};
  }
  return out;
}

// The upper-case element and attribute names check that the search ignores ASCII case.
const std::string kLatinMeta = "<META HTTP-EQUIV=\"content-type\" CONTENT=\"text/html; charset=ISO-8859-1\">";

// For each sample the test checks the answer and the set found, whether a byte-order mark supplied
// it, and that the decoded text equals what Python's codec makes of the same bytes.
TEST(PageCharset, SamplesAgreeWithPythonCodecs) {
  const struct {
    const char* name;
    std::string bytes;
    kelp::sLONG expected;  // 0: none found
    bool mark;             // the set comes from a byte-order mark
  } samples[] = {
      {"utf8-bom", "\xEF\xBB\xBF<p>caf\xC3\xA9</p>", kelp::VTC_UTF_8, true},
      {"utf8-meta", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">caf\xC3\xA9",
       kelp::VTC_UTF_8, false},
      {"utf16le-bom", "\xFF\xFE" + Utf16(u"<p>\u00E9\u65E5</p>", true), kelp::VTC_UTF_16_SMALLENDIAN, true},
      {"utf16be-bom", "\xFE\xFF" + Utf16(u"<p>\u00E9\u65E5</p>", false), kelp::VTC_UTF_16_BIGENDIAN, true},
      {"latin1-meta", kLatinMeta + "<body>caf\xE9</body>", kelp::VTC_ISO_8859_1, false},
      {"sjis-xml", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><a>\x93\xFA\x96\x7B</a>", kelp::VTC_SHIFT_JIS, false},
      {"cp1252-xml-quotes", "<?XML version='1.0' encoding='windows-1252'?><a>\x80</a>", kelp::VTC_WIN_CP1252, false},
      // A meta element anywhere comes before an XML declaration.
      {"meta-before-xml", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>" + kLatinMeta + "\xE9", kelp::VTC_ISO_8859_1,
       false},
      // A byte-order mark comes before a meta element that contradicts it.
      {"bom-over-meta", "\xEF\xBB\xBF" + kLatinMeta + "caf\xC3\xA9", kelp::VTC_UTF_8, true},
      // No set: spaces around "=", an unknown name, no declaration at all.
      {"spaced-equals", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset = utf-8\">abc", 0, false},
      {"unknown-name", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=no-such-set\">abc", 0, false},
      {"punctuated-name", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8;x\">abc", 0, false},
      {"plain", "<p>abc</p>", 0, false},
      {"empty", "", 0, false},
  };

  // Each sample decoded here with the set found, and by Python with the codec of that set's name.
  std::string folder = strata_test::MakeFolder("q7-page-charset");
  // The list holds one line per sample that has a set: its name, its bytes in hex and our name for
  // the set. The script reads it line by line.
  std::string list = folder + "/samples.txt", script = folder + "/check.py";
  std::vector<std::string> ours;
  {
    std::ofstream out(list);
    for (const auto& sample : samples) {
      kelp::sLONG found = -1;
      // found starts at -1, so an expected 0 for "none found" shows the function wrote it.
      bool answer = GuessCharsetFromContent(sample.bytes.data(), sample.bytes.size(), found);
      EXPECT_EQ(answer, sample.expected != 0) << sample.name;
      EXPECT_EQ(found, sample.expected) << sample.name;
      // Samples without a set go no further, so neither Python nor ours lists them.
      if (!answer) continue;
      kelp::VSize markSize = 0;
      kelp::sLONG markSet = 0;
      // ParseBOM is asked again to learn both whether the set came from a mark and how many bytes
      // to skip before decoding.
      EXPECT_EQ(kelp::VTextConverters::ParseBOM(sample.bytes.data(), sample.bytes.size(), markSize, markSet), sample.mark)
          << sample.name;
      VString text;
      EXPECT_TRUE(kelp::VTextConverters::ConvertToVString(found, sample.bytes.data() + markSize,
                                                          sample.bytes.size() - markSize, text))
          << sample.name;
      // The set is passed by our own name for it, so a name Python's codecs do not know makes the
      // script fail, and pclose reports that.
      out << sample.name << ' ' << Hex(sample.bytes) << ' ' << kelp::VTextConverters::GetNameFromCharSet(found).ToUTF8()
          << '\n';
      // Each entry must equal Python's printed line exactly: the name, a space, then the hex of
      // the decoded text in UTF-8.
      ours.push_back(std::string(sample.name) + ' ' + Hex(text.ToUTF8()));
    }
  }
  // The script strips the first matching mark. When that mark's codec differs from the set we
  // found, it prints an extra line, which makes the two lists differ.
  std::ofstream(script) << "import codecs, sys\n"
                           "marks = [(codecs.BOM_UTF8, 'utf-8'), (codecs.BOM_UTF16_LE, 'utf-16-le'),\n"
                           "         (codecs.BOM_UTF16_BE, 'utf-16-be')]\n"
                           "for line in open(sys.argv[1]):\n"
                           "    name, data, charset = line.split()\n"
                           "    data = bytes.fromhex(data)\n"
                           "    codec = codecs.lookup(charset).name\n"
                           "    for mark, marked in marks:\n"
                           "        if data.startswith(mark):\n"
                           "            if codecs.lookup(marked).name != codec: print(name, 'mark says', marked)\n"
                           "            data = data[len(mark):]\n"
                           "            break\n"
                           "    print(name, data.decode(codec).encode('utf-8').hex())\n";
  // ASSERT_NE stops the test when no process could be started.
  FILE* pipe = popen(("python3 " + script + " " + list).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string python;
  char buffer[4096];
  while (size_t read = fread(buffer, 1, sizeof(buffer), pipe)) python.append(buffer, read);
  // A nonzero exit, such as no python3 or a failed decode, fails here.
  EXPECT_EQ(pclose(pipe), 0);
  std::istringstream lines(python);
  std::vector<std::string> theirs;
  for (std::string line; std::getline(lines, line);) theirs.push_back(line);
  // The comparison is line for line, so order and count must match as well as content.
  EXPECT_EQ(theirs, ours);
  strata_test::RemoveFolder(folder);
}

// A UTF-8 mark ahead of the Latin-1 meta element still yields ISO-8859-1, and bytes with a mark
// but no declaration yield false. The expectations pin that this function goes by declarations and
// passes over byte-order marks.
TEST(PageCharset, FileCharsetReadsOnlyDeclarations) {
  std::string marked = "\xEF\xBB\xBF" + kLatinMeta;
  kelp::sLONG found = 0;
  EXPECT_TRUE(VQ7TagsParser::GuessFileCharset(marked.data(), marked.size(), found));
  EXPECT_EQ(found, kelp::VTC_ISO_8859_1);
  std::string marksOnly = "\xFF\xFE<\0p\0>\0";
  EXPECT_FALSE(VQ7TagsParser::GuessFileCharset(marksOnly.data(), marksOnly.size(), found));
}

TEST(PageCharset, BodyPartOfHTML) {
  const struct {
    const char* text;
    const char* body;
  } cases[] = {
      {"<html><body>in</body></html>", "in"},
      {"<HTML>\n<Body onload=\"x()\">\nin\n</BODY>\n</HTML>", "\nin\n"},
      {"<body>no end", "no end"},
      {"no body at all", "no body at all"},
      {"<bodyx>a</bodyx>", "<bodyx>a</bodyx>"},
      {"< body >spaced< / body >", "spaced< "},  // the end is counted back from the name
      {"", ""},
  };
  // The text goes through VString into UTF-16, so begin and end are code-unit offsets, and the
  // range is cut with substr(begin, end - begin).
  for (const auto& c : cases) {
    std::u16string text(VString(c.text).View());
    size_t begin = 0, end = 0;
    GetHTMLBodyRange(text, begin, end);
    EXPECT_EQ(VString(std::u16string_view(text).substr(begin, end - begin)).ToUTF8(), c.body) << c.text;
  }
}

}  // namespace
