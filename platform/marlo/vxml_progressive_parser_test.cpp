// The step-by-step parser of import files: events and problems with their line and column, what it
// refuses to load (outside entities, DTDs by URL or absolute path, DTDs outside the document's folder,
// entity expansion past the limit), and the text formatter's escapes and character references.
#include "platform/marlo/vxml_progressive_parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

// Xerces-C 3.2.4 loses three small blocks of every document type declaration that names an outside
// DTD (whether or not the DTD is then read); the leak checker is told to pass over them.
extern "C" const char* __lsan_default_suppressions() { return "leak:xercesc_3_2::IGXMLScanner::scanDocTypeDecl\nleak:xercesc_3_2::XMLScanner::scanProlog\n"; }

namespace {

using kelp::EXMLProblemLevel;
using kelp::VString;

// Records every event as a line.
class Recorder : public kelp::IXMLDocumentEvents, public kelp::IXMLProblemEvents {
 public:
  void XMLDecl(const VString& version, const VString& encoding, const VString&, const VString&) override {
    fEvents += "decl " + version.ToUTF8() + " " + encoding.ToUTF8() + "\n";
  }
  void StartElement(const VString& name) override { fEvents += "<" + name.ToUTF8() + ">"; }
  void EndElement(const VString& name) override { fEvents += "</" + name.ToUTF8() + ">"; }
  void Characters(std::u16string_view text) override { fEvents += VString(text).ToUTF8(); }
  void XMLProblem(EXMLProblemLevel level, const VString& message, kelp::sLONG8 line, kelp::sLONG8 column) override {
    ++fProblems;
    if (level == EXMLProblemLevel::kFatal) ++fFatal;
    fLastMessage = message.ToUTF8();
    fLine = line;
    fColumn = column;
  }

  std::string fEvents;
  int fProblems = 0;
  int fFatal = 0;
  std::string fLastMessage;
  kelp::sLONG8 fLine = 0, fColumn = 0;
};

class ProgressiveParser : public testing::Test {
 protected:
  void SetUp() override {
    fFolder = std::filesystem::temp_directory_path() / ("q7_xml_progressive_" + std::to_string(::getpid()));
    std::filesystem::remove_all(fFolder);
    std::filesystem::create_directories(fFolder / "docs");
    fParser.SetDocumentEvents(&fRecorder);
    fParser.SetProblemEvents(&fRecorder);
  }
  void TearDown() override { std::filesystem::remove_all(fFolder); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (fFolder / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Parses the whole file; whether it was read to its end without a problem.
  bool ParseAll(const std::string& path) { return fParser.Parse(VString(path)) && fRecorder.fProblems == 0; }

  std::filesystem::path fFolder;
  kelp::VXMLProgressiveParser fParser;
  Recorder fRecorder;
};

TEST_F(ProgressiveParser, StepsThroughTheDocumentAndStartsAgain) {
  std::string path = Write("a.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r><a>1 &amp; 2</a><b>x</b></r>");
  ASSERT_TRUE(fParser.ParseFirst(VString(path)));
  EXPECT_EQ(fRecorder.fEvents, "decl 1.0 UTF-8\n");
  int steps = 0;
  while (fParser.ParseNext()) ++steps;
  EXPECT_TRUE(fParser.Ended());
  EXPECT_GT(steps, 3);  // more than one step: the parse really advances piece by piece
  EXPECT_EQ(fRecorder.fEvents, "decl 1.0 UTF-8\n<r><a>1 & 2</a><b>x</b></r>");
  // A reset and a new begin read the document from the start again.
  fRecorder.fEvents.clear();
  fParser.ParseReset();
  ASSERT_TRUE(fParser.ParseFirst(VString(path)));
  ASSERT_TRUE(fParser.ParseNext());
  EXPECT_EQ(fRecorder.fEvents, "decl 1.0 UTF-8\n<r>");
  EXPECT_EQ(fRecorder.fProblems, 0);
}

TEST_F(ProgressiveParser, AWellFormednessErrorIsReportedWithItsLineAndColumn) {
  std::string path = Write("bad.xml", "<?xml version=\"1.0\"?>\n<r>\n<a>1</a>\n<b>2</b>\n<c>3</d>\n</r>\n");
  EXPECT_FALSE(ParseAll(path));
  EXPECT_EQ(fRecorder.fFatal, 1);
  EXPECT_EQ(fRecorder.fLine, 5);
  EXPECT_EQ(fRecorder.fColumn, 7);  // where the parser stands: on the misnamed end tag
  EXPECT_FALSE(fRecorder.fLastMessage.empty());
}

// Documents that ask for outside content: the parse fails with a message, or the content stays empty;
// never a file's or a server's content.
TEST_F(ProgressiveParser, NoOutsideEntityOrDTDIsLoaded) {
  std::string secret = Write("secret.txt", "TOP-SECRET");
  std::string secretDTD = Write("secret.dtd", "<!ELEMENT r (#PCDATA)><!ENTITY leak \"TOP-SECRET\">");
  struct Case {
    const char* name;
    std::string text;
    bool validate;
  };
  const Case cases[] = {
      {"external entity", "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret +
                              "\">]><r>&x;</r>", false},
      {"external entity, validating", "<?xml version=\"1.0\"?><!DOCTYPE r [<!ELEMENT r (#PCDATA)><!ENTITY x SYSTEM \"" +
                                          secret + "\">]><r>&x;</r>", true},
      {"parameter entity", "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY % p SYSTEM \"" + secretDTD + "\"> %p;]><r>&leak;</r>",
       false},
      {"DTD by absolute path", "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"" + secretDTD + "\"><r>&leak;</r>", true},
      {"DTD by URL", "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"http://127.0.0.1:9/x.dtd\"><r>&leak;</r>", true},
      {"DTD by file URL", "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"file://" + secretDTD + "\"><r>&leak;</r>", true},
      {"DTD above the folder", "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"../secret.dtd\"><r>&leak;</r>", true},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    kelp::VXMLProgressiveParser parser;
    parser.SetDocumentEvents(&recorder);
    parser.SetProblemEvents(&recorder);
    parser.SetValidation(c.validate);
    std::string path = Write("docs/x.xml", c.text);
    bool whole = parser.Parse(VString(path)) && recorder.fProblems == 0;
    EXPECT_FALSE(whole) << c.name;
    EXPECT_GT(recorder.fProblems, 0) << c.name;
    EXPECT_EQ(recorder.fEvents.find("TOP-SECRET"), std::string::npos) << c.name << ": " << recorder.fEvents;
  }
}

TEST_F(ProgressiveParser, ValidationReadsTheDTDBesideTheDocumentOrTheAlternateOne) {
  Write("docs/r.dtd", "<!ELEMENT r (a*)><!ELEMENT a (#PCDATA)>");
  std::string valid = Write("docs/ok.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE r SYSTEM \"r.dtd\">\n<r><a>1</a></r>");
  std::string invalid = Write("docs/no.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE r SYSTEM \"r.dtd\">\n<r>\n<b/></r>");
  fParser.SetValidation(true);
  EXPECT_TRUE(ParseAll(valid)) << fRecorder.fLastMessage;
  EXPECT_FALSE(ParseAll(invalid));
  EXPECT_EQ(fRecorder.fLine, 4);
  EXPECT_GT(fRecorder.fColumn, 0);
  // The alternate DTD takes the place of the named one, wherever the settings keep it.
  std::string alternate = Write("alt.dtd", "<!ELEMENT r (b*)><!ELEMENT b EMPTY>");
  fParser.SetAlternateDTD(VString(alternate));
  fRecorder = Recorder();
  EXPECT_TRUE(ParseAll(invalid)) << fRecorder.fLastMessage;
  fRecorder = Recorder();
  EXPECT_FALSE(ParseAll(valid));
  // Without validation no DTD is read at all: an unknown element is no problem.
  fParser.SetValidation(false);
  fRecorder = Recorder();
  EXPECT_TRUE(ParseAll(invalid));
}

TEST_F(ProgressiveParser, EntityExpansionIsRefused) {
  std::string text = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY l0 \"ha\">";
  for (int k = 1; k <= 10; ++k) {
    std::string refs;
    for (int n = 0; n < 10; ++n) refs += "&l" + std::to_string(k - 1) + ";";
    text += "<!ENTITY l" + std::to_string(k) + " \"" + refs + "\">";
  }
  text += "]><r>&l10;</r>";
  std::string path = Write("laughs.xml", text);
  EXPECT_FALSE(ParseAll(path));
  EXPECT_NE(fRecorder.fLastMessage.find("xpansion"), std::string::npos) << fRecorder.fLastMessage;
  EXPECT_LT(fRecorder.fEvents.size(), 10000u);
}

TEST(XMLTextFormatter, EscapesAndCharacterReferences) {
  std::u16string text = u"a<b&c>\"d'\u00e9\U0001F600";
  kelp::VXMLTextFormatter latin(VString("ISO-8859-1"), true);
  ASSERT_TRUE(latin.IsValid());
  std::string out;
  ASSERT_TRUE(latin.Format(text, out));
  EXPECT_EQ(out, "a&lt;b&amp;c&gt;&quot;d&apos;\xE9&#x1F600;");
  kelp::VXMLTextFormatter plain(VString("UTF-8"), false);
  out.clear();
  ASSERT_TRUE(plain.Format(u"<a>\u00e9", out));
  EXPECT_EQ(out, "<a>\xC3\xA9");
  EXPECT_FALSE(kelp::VXMLTextFormatter(VString("no-such-encoding"), true).IsValid());
}

}  // namespace
