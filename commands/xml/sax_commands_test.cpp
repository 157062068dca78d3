// The SAX commands run from method text on documents the language opens: what the writer writes,
// checked byte for byte and by xmllint (well-formed, and equal after canonicalisation), and the
// events the reader gives, compared with those Python's xml.sax reports for the same files.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "commands/xml_manager.h"
#include "core/value/champvar.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"

namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the trailing XXXXXX of the pattern in place with a unique name and creates the
// folder; on failure the empty string comes back, which SetUp refuses.
std::string MakeTempFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

// Binary mode keeps every byte as written, so the expected texts can hold the byte order mark and
// the \r\n line ends exactly.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary, so the file is flushed and closed at the end of this statement,
// before any later read of it.
void WriteFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The standard output of a shell command, read to its end; pclose is the deleter, so the pipe is
// closed on return, and a command popen cannot start gives the empty string.
std::string Output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  // fgets stops at a line end or after 511 characters, so a longer line arrives in several pieces,
  // appended in order.
  std::array<char, 512> buffer;
  while (pipe && fgets(buffer.data(), int(buffer.size()), pipe.get())) out += buffer.data();
  return out;
}

// Whether the shell finds program on the path (command -v exits with 0); tests use it to skip the
// checks that need xmllint or python3.
bool Have(const char* program) { return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0; }

// Each test loads the language, gets a fresh temporary folder for its documents, and loses the
// folder with everything in it in TearDown, where a failed removal is ignored.
class SAXCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = MakeTempFolder("q7-xml-sax");
    ASSERT_FALSE(fFolder.empty());
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(fFolder, error);
  }
  // Sets the language variable name to a text; the test cell is disposed once SetVar has run.
  void SetText(const std::string& name, const std::string& text) {
    ChampVar cell = test_cells::Text(text.c_str());
    fHarness.SetVar(name, cell);
    DisposeCV(cell);
  }
  // Runs the lines as a method with "path" holding the path of name in the folder.
  void Run(const std::string& name, const std::string& lines) {
    SetText("path", (fs::path(fFolder) / name).string());
    // The counter is shared by every Run in the process, so each method added to a harness gets a
    // name (M1, M2, ...) it has not had before.
    static int count = 0;
    std::string method = "M" + std::to_string(++count);
    ASSERT_TRUE(fHarness.AddMethods("=== " + method + "\n" + lines));
    // A result of 0 is required even when commands raise errors (BadInputIsRefused still passes
    // here); raised errors are checked through ErrorsText instead.
    ASSERT_EQ(fHarness.Run(method), 0);
  }
  fs::path PathOf(const std::string& name) const { return fs::path(fFolder) / name; }

  std::string fFolder;
  VLanguageHarness fHarness;
};

// ------------------------------------------------------------------------------------------------
// Writing

TEST_F(SAXCommands, WritesADocumentWithEveryKindOfMarkup) {
  // A start document with standalone and indentation both true, then one command of each writing
  // kind, and a fifth close element when no element is open, which must answer OK 0.
  Run("a.xml",
      "doc:=Create document(path)\n"
      "SAX start document(doc;\"UTF-8\";True;True)\n"
      "ok1:=OK\n"
      "SAX write doctype(doc;\"Root\")\n"
      "SAX write comment(doc;\"made by a method\")\n"
      "SAX open element(doc;\"Root\";\"id\";\"r&1\";\"n\";42)\n"
      "SAX write processing instruction(doc;\"target some data\")\n"
      "SAX open element(doc;\"Empty\")\n"
      "SAX close element(doc)\n"
      "SAX open element(doc;\"Text\")\n"
      "SAX write characters(doc;\"a<b & c]]>d\")\n"
      "SAX close element(doc)\n"
      "SAX open element(doc;\"Raw\")\n"
      "SAX write CDATA(doc;\"<kept> & as is\")\n"
      "SAX close element(doc)\n"
      "SAX close element(doc)\n"
      "ok2:=OK\n"
      "SAX close element(doc)\n"
      "okNothingOpen:=OK\n"
      "Close document(doc)\n");
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("ok1"), "1");
  EXPECT_EQ(fHarness.Var("ok2"), "1");
  EXPECT_EQ(fHarness.Var("okNothingOpen"), "0");
  // UTF-8 brings the byte order mark and standalone brings standalone="yes"; the comment sits one
  // level deep (three spaces) though at top level, the doctype and processing instruction get no
  // indent, an element with nothing inside is closed as <Empty/>, characters keep their element on
  // one line with &, < and > escaped, and CDATA stays as given.
  std::string expected =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
      "<!DOCTYPE Root>\r\n"
      "   <!--made by a method-->\r\n"
      "<Root id=\"r&amp;1\" n=\"42\">\r\n"
      "<?target some data?>\r\n"
      "   <Empty/>\r\n"
      "   <Text>a&lt;b &amp; c]]&gt;d</Text>\r\n"
      "   <Raw><![CDATA[<kept> & as is]]></Raw>\r\n"
      "</Root>\r\n";
  EXPECT_EQ(ReadFile(PathOf("a.xml")), expected);
  // Only when xmllint is installed: the written file must parse as well-formed.
  if (Have("xmllint")) EXPECT_EQ(std::system(("xmllint --noout '" + PathOf("a.xml").string() + "'").c_str()), 0);
}

// Indentation and standalone false: no line ends, no indents and no standalone attribute; c is
// still open at Close document, so it is written as <c/> followed by </a>.
TEST_F(SAXCommands, WithoutIndentationOnlyMarkupIsWritten) {
  Run("b.xml",
      "doc:=Create document(path)\n"
      "SAX start document(doc;\"UTF-8\";False;False)\n"
      "SAX open element(doc;\"a\")\n"
      "SAX open element(doc;\"b\")\n"
      "SAX write characters(doc;\"x\")\n"
      "SAX close element(doc)\n"
      "SAX open element(doc;\"c\")\n"
      "Close document(doc)\n");  // the document closes the open elements first
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(ReadFile(PathOf("b.xml")), "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><a><b>x</b><c/></a>");
}

// No SAX start document here: the first writing command alone must put the prologue, with UTF-8
// and its byte order mark, at the head of the file.
TEST_F(SAXCommands, TheFirstCommandOnADocumentWritesThePrologue) {
  Run("c.xml",
      "doc:=Create document(path)\n"
      "SAX open element(doc;\"only\")\n"
      "Close document(doc)\n");
  std::string text = ReadFile(PathOf("c.xml"));
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << text;
  EXPECT_NE(text.find("<only/>"), std::string::npos) << text;
}

// The same content in three encodings: each well-formed, each canonicalised to the same text, with
// the characters an encoding cannot hold written as character references.
TEST_F(SAXCommands, EncodingsGiveTheSameCanonicalDocument) {
  if (!Have("xmllint")) GTEST_SKIP() << "xmllint missing";
  std::string canonical;
  // The same method in each encoding; the encoding reaches the method through the variable set
  // just before Run.
  for (const char* encoding : {"UTF-8", "UTF-16", "ISO-8859-1"}) {
    std::string name = std::string("enc-") + encoding + ".xml";
    SetText("encoding", encoding);
    Run(name,
        "doc:=Create document(path)\n"
        "SAX start document(doc;encoding;False;True)\n"
        "SAX open element(doc;\"r\";\"t\";\"€ & é\")\n"
        "SAX write characters(doc;\"été € 日本 <>&\")\n"
        "SAX close element(doc)\n"
        "Close document(doc)\n");
    EXPECT_EQ(fHarness.ErrorsText(), "none") << encoding;
    std::string path = PathOf(name).string();
    EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0) << encoding;
    // Canonical form is UTF-8 whatever the file's encoding, so the three outputs can be compared
    // as they are.
    std::string c14n = Output("xmllint --c14n '" + path + "'");
    // In canonical form the characters come back as text and only <, > and & as references,
    // whichever way the file held them.
    EXPECT_NE(c14n.find("été € 日本 &lt;&gt;&amp;"), std::string::npos) << encoding << ": " << c14n;
    // The first encoding's canonical text becomes the one the others must equal.
    if (canonical.empty()) canonical = c14n;
    EXPECT_EQ(c14n, canonical) << encoding;
  }
  std::string latin = ReadFile(PathOf("enc-ISO-8859-1.xml"));
  EXPECT_NE(latin.find("&#x20AC;"), std::string::npos) << latin;  // the euro sign has no Latin-1 byte
  std::string utf16 = ReadFile(PathOf("enc-UTF-16.xml"));
  EXPECT_EQ(utf16.substr(0, 2), std::string("\xFF\xFE", 2));  // this machine's order: little-endian
}

// Five refused uses: an element name starting with a digit, an attribute name holding a quote, a
// command after Close document, a start document on a document that already holds text, and an
// unknown encoding.
TEST_F(SAXCommands, BadInputIsRefused) {
  Run("d.xml",
      "doc:=Create document(path)\n"
      "SAX open element(doc;\"1bad\")\n"
      "okName:=OK\n"
      "SAX open element(doc;\"r\";\"a\"+Character from code(34)+\"b\";\"v\")\n"
      "okAttribute:=OK\n"
      "Close document(doc)\n"
      "SAX open element(doc;\"late\")\n"
      "okClosed:=OK\n"
      "Write text to document(path+\".2\";\"already\")\n"
      "other:=Append to document(path+\".2\")\n"
      "SAX start document(other;\"UTF-8\")\n"
      "okNotAtStart:=OK\n"
      "Close document(other)\n"
      "third:=Create document(path+\".3\")\n"
      "SAX start document(third;\"no-such-encoding\")\n"
      "okEncoding:=OK\n"
      "Close document(third)\n");
  EXPECT_EQ(fHarness.Var("okName"), "0");
  EXPECT_EQ(fHarness.Var("okAttribute"), "0");
  EXPECT_EQ(fHarness.Var("okClosed"), "0");
  EXPECT_EQ(fHarness.Var("okNotAtStart"), "0");
  EXPECT_EQ(fHarness.Var("okEncoding"), "0");
  std::string errors = fHarness.ErrorsText();
  // Each code must appear in the error text; -9923 is the refused attribute name, which also must
  // leave no part of itself in the file.
  for (const char* code : {"-9918@", "-9923@", "-9915@", "-9921@", "-9919@"})
    EXPECT_NE(errors.find(code), std::string::npos) << code << " in " << errors;
  // The refused attribute name left no markup behind it.
  EXPECT_EQ(ReadFile(PathOf("d.xml")).find("a\"b"), std::string::npos);
}

// ------------------------------------------------------------------------------------------------
// Reading

// The events of the document at path as the reader gives them, one line each.
const char* const kReadAll =
    "doc:=Open document(path;2)\n"
    "events:=\"\"\n"
    "$k:=0\n"
    "While ($k#9)\n"
    "  $k:=0\n"
    "  $k:=SAX next event(doc)\n"
    "  If ($k=0)\n"  // a parser's error interrupted the line
    "    events:=events+\"error \"+Value to text(OK)+Character from code(10)\n"
    "    $k:=SAX next event(doc)\n"
    "  End if\n"
    "  Case of\n"
    "  : ($k=1)\n"
    "    SAX read declaration(doc;$a;$b;$c)\n"
    "    $s:=\"no\"\n"
    "    If ($c)\n"
    "      $s:=\"yes\"\n"
    "    End if\n"
    "    events:=events+\"decl \"+$a+\" \"+$b+\" \"+$s+Character from code(10)\n"
    "  : ($k=2)\n"
    "    SAX read comment(doc;$a)\n"
    "    events:=events+\"comment \"+$a+Character from code(10)\n"
    "  : ($k=3)\n"
    "    SAX read processing instruction(doc;$a;$b)\n"
    "    events:=events+\"pi \"+$a+\" \"+$b+Character from code(10)\n"
    "  : ($k=4)\n"
    "    Make text array($names;0)\n"
    "    Make text array($values;0)\n"
    "    SAX read element(doc;$a;$b;$names;$values)\n"
    "    $attributes:=\"\"\n"
    "    For ($i;1;Array element count($names))\n"
    "      $attributes:=$attributes+\" \"+$names{$i}+\"=\"+$values{$i}\n"
    "    End for\n"
    "    events:=events+\"start \"+$a+$attributes+Character from code(10)\n"
    "  : ($k=5)\n"
    "    SAX read element(doc;$a)\n"
    "    events:=events+\"end \"+$a+Character from code(10)\n"
    "  : ($k=6)\n"
    "    SAX read characters(doc;$a)\n"
    "    events:=events+\"text \"+$a+Character from code(10)\n"
    "  : ($k=7)\n"
    "    SAX read CDATA(doc;$a)\n"
    "    events:=events+\"cdata \"+$a+Character from code(10)\n"
    "  : ($k=9)\n"
    "    events:=events+\"end of document \"+Value to text(OK)+Character from code(10)\n"
    "  End case\n"
    "End while\n"
    "again:=SAX next event(doc)\n"
    "okAgain:=OK\n"
    "Close document(doc)\n";

// What Python's xml.sax reports for the same file, in the same form (characters and CDATA runs
// merged as the reader merges them).
std::string PythonEvents(const fs::path& file) {
  // The handler flushes a pending run before any other event and joins consecutive characters
  // calls of one kind, while the lexical handler marks where CDATA sections begin and end;
  // external general entities are turned off.
  const char* script = R"PY(
import sys, xml.sax, xml.sax.handler
class H(xml.sax.handler.ContentHandler):
    def __init__(self):
        self.out = []; self.text = None; self.cdata = False
    def flush(self):
        if self.text is not None:
            self.out.append(("cdata " if self.cdata else "text ") + self.text)
        self.text = None
    def startElement(self, name, attrs):
        self.flush(); self.out.append("start " + name + "".join(" %s=%s" % (k, attrs[k]) for k in attrs.getNames()))
    def endElement(self, name):
        self.flush(); self.out.append("end " + name)
    def characters(self, data):
        if self.cdata_section != self.cdata or self.text is None:
            self.flush(); self.cdata = self.cdata_section; self.text = ""
        self.text += data
    def processingInstruction(self, target, data):
        self.flush(); self.out.append("pi %s %s" % (target, data))
class L(xml.sax.handler.LexicalHandler if hasattr(xml.sax.handler, "LexicalHandler") else object):
    def __init__(self, h): self.h = h
    def comment(self, content): self.h.flush(); self.h.out.append("comment " + content)
    def startCDATA(self): self.h.flush(); self.h.cdata_section = True
    def endCDATA(self): self.h.flush(); self.h.cdata_section = False
    def startDTD(self, *a): pass
    def endDTD(self): pass
    def startEntity(self, n): pass
    def endEntity(self, n): pass
h = H(); h.cdata_section = False
p = xml.sax.make_parser()
p.setFeature(xml.sax.handler.feature_external_ges, False)
p.setContentHandler(h)
p.setProperty(xml.sax.handler.property_lexical_handler, L(h))
p.parse(sys.argv[1]); h.flush()
print("\n".join(h.out))
)PY";
  // The script is written beside the document, as the document's path with ".py" added.
  WriteFile(file.string() + ".py", script);
  return Output("python3 '" + file.string() + ".py' '" + file.string() + "'");
}

TEST_F(SAXCommands, ReadsTheEventsPythonReports) {
  if (!Have("python3")) GTEST_SKIP() << "python3 missing";
  // The file mixes every event kind with escaped text and a character reference, and ends with a
  // 20000-character run that must still come as one text event, as Python's merged run does.
  WriteFile(PathOf("r.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<!-- a comment -->\n"
            "<?app run now?>\n"
            "<root a=\"1\" b=\"x &amp; y\">text &lt; more<child/>"
            "<![CDATA[<raw> & ]]><e>caf\xC3\xA9 &#x20AC;</e>" +
                std::string(20000, 'w') + "</root>\n");
  Run("r.xml", kReadAll);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  std::string events = fHarness.Var("events");
  ASSERT_GE(events.size(), 2u);
  // The first and last characters are the harness's quotes around the text.
  events = events.substr(1, events.size() - 2);  // the harness quotes texts
  std::string python = PythonEvents(PathOf("r.xml"));
  // The reader also gives the declaration and the end of the document; every other line must agree.
  std::string expected = "decl UTF-8 1.0 yes\n" + python + "end of document 1\n";
  EXPECT_EQ(events, expected);
  // Once the end is reached, asking again answers 9 with OK 1.
  EXPECT_EQ(fHarness.Var("again"), "9");
  EXPECT_EQ(fHarness.Var("okAgain"), "1");
}

TEST_F(SAXCommands, AMalformedDocumentEndsWithTheFatalError) {
  // The closing </b> does not match <a>, a fatal error for the parser.
  WriteFile(PathOf("m.xml"), "<root>\n  <a>text</b>\n</root>\n");
  Run("m.xml", kReadAll);
  std::string events = fHarness.Var("events");
  // The events before the fault, then the fault (the line interrupted, OK 0), then the end.
  EXPECT_EQ(events.rfind("'start root\ntext \n  \nstart a\n", 0), 0u) << events;
  EXPECT_NE(events.find("error 0\n"), std::string::npos) << events;
  EXPECT_NE(events.find("end of document 1\n"), std::string::npos) << events;
  std::string errors = fHarness.ErrorsText();
  EXPECT_NE(errors.find("-9934@"), std::string::npos) << errors;
  EXPECT_EQ(fHarness.Var("okAgain"), "1");
}

TEST_F(SAXCommands, AskingForAnotherKindSkipsTheEventsBefore) {
  // A document without a declaration, so the first event is the start of r.
  WriteFile(PathOf("s.xml"), "<r><x/></r>");
  Run("s.xml",
      "doc:=Open document(path;2)\n"
      "k1:=SAX next event(doc)\n"
      "SAX read comment(doc;c)\n"
      "okComment:=OK\n"
      "k2:=SAX next event(doc)\n"
      "Close document(doc)\n");
  EXPECT_EQ(fHarness.Var("k1"), "4");
  // Asking for a comment drops every queued event until none is left, then raises -9920 with OK 0.
  EXPECT_EQ(fHarness.Var("okComment"), "0");
  EXPECT_NE(fHarness.ErrorsText().find("-9920@"), std::string::npos) << fHarness.ErrorsText();
  EXPECT_EQ(fHarness.Var("k2"), "4");  // the queue was emptied: the next start element (x) comes
}

// An external entity is not fetched unless the manager's option allows it.
TEST_F(SAXCommands, ExternalEntitiesAreNotFetched) {
  // The entity names a file in the same folder; its text must appear in no event.
  WriteFile(PathOf("secret.txt"), "secret");
  WriteFile(PathOf("e.xml"), "<!DOCTYPE r [<!ENTITY x SYSTEM \"secret.txt\">]><r>&x;</r>");
  Run("e.xml", kReadAll);
  EXPECT_EQ(fHarness.Var("events").find("secret"), std::string::npos) << fHarness.Var("events");
}

}  // namespace
