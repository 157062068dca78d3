// The DOM commands run from method text: parsing texts, BLOBs and files (with DTD and schema
// validation, cross-checked with xmllint), node references and their errors, the reading commands,
// and what parsing may reach outside the document.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/shell/application_database.h"
#include "commands/xml/dom_parse.h"
#include "commands/xml/dom_references.h"
#include "core/text/legacy_handles.h"
#include "commands/xml_manager.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/q7_database.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"

// The installed Xerces-C (3.2.4) loses one small input-source wrapper each time a parse reads an
// external DTD through a resource resolver; it is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:xercesc_3_2::XMLScanner::scanProlog\n"; }

namespace {

namespace fs = std::filesystem;
using kelp::VString;

// `mkdtemp` overwrites the six X's in the pattern's own buffer, so on success the pattern is the
// created folder's path; on failure the empty string is answered, which each `SetUp` asserts
// against.
std::string MakeTempFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

// Binary mode writes the bytes as given, such as the ISO-8859-1 byte used below, with no line-end
// translation; the temporary stream is flushed and closed at the end of the statement.
void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// `system` answers 0 only when `xmllint --version` exits successfully, so this is false when the
// tool is absent; its output is discarded.
bool HaveXmllint() { return std::system("xmllint --version >/dev/null 2>&1") == 0; }

// What xmllint prints for an XPath expression on a file (the last line break dropped).
std::string XPath(const fs::path& file, const std::string& expression) {
  // The expression and the path are each put in single quotes for the shell; `--nonet` keeps
  // xmllint off the network, and stderr is dropped so a failing query reads as empty output.
  std::string command = "xmllint --nonet --xpath '" + expression + "' '" + file.string() + "' 2>/dev/null";
  // `pclose` as deleter closes the pipe on every way out; a null pipe just leaves the output
  // empty.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 256> buffer;
  while (pipe && fgets(buffer.data(), int(buffer.size()), pipe.get())) out += buffer.data();
  // xmllint ends its answer with a line break; dropping it lets "2\n" compare equal to the
  // harness's "2".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Whether xmllint finds the file valid with those options.
bool XmllintValid(const std::string& options, const fs::path& file) {
  // `--noout` stops xmllint echoing the document, so only the exit status decides.
  std::string command = "xmllint --nonet --noout " + options + " '" + file.string() + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// "'text'" as the harness describes a text variable.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Root has three attributes, a, b and when, and seven child nodes in this order: comment, Item i1,
// Item i2 (text a, CDATA b, text c), Other, processing instruction, the text tail, and Sub with a
// nested Item; the reading test relies on this order, e.g. the last child element is Sub and its
// previous sibling Other.
const char* const kDocument =
    "<Root a='1' b='two' when='2024-03-05'><!--note--><Item id='i1' n='5'>one</Item>"
    "<Item id='i2'>a<![CDATA[b]]>c</Item><Other/><?pi some data?>tail<Sub><Item>deep</Item></Sub></Root>";

class XMLDOMCommands : public ::testing::Test {
 protected:
  // The language must load before methods can be added; the folder made here is removed in
  // `TearDown`.
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = MakeTempFolder("q7-xml-dom");
    ASSERT_FALSE(fFolder.empty());
  }
  void TearDown() override {
    std::error_code error;
    // The `error_code` overload keeps a failed removal from throwing out of `TearDown`.
    fs::remove_all(fFolder, error);
  }
  // The local cell is disposed right after it is handed to `SetVar`.
  void SetText(const std::string& name, const std::string& text) {
    ChampVar cell = test_cells::Text(text.c_str());
    fHarness.SetVar(name, cell);
    DisposeCV(cell);
  }
  // The manager of the harness's context holds the trees the methods parse and maps references to
  // them.
  VXMLMgr* Manager() { return fHarness.GetContext()->GetXMLManager(); }

  std::string fFolder;
  VLanguageHarness fHarness;
};

TEST_F(XMLDOMCommands, ReadingCommandsWalkATreeAsXmllintReadsIt) {
  SetText("xml", kDocument);
  // The arrays start empty; the commands fill them, and refs ends with two elements.
  fHarness.DefineArray("names", kCV_TextArray, 0);
  fHarness.DefineArray("values", kCV_TextArray, 0);
  fHarness.DefineArray("refs", kCV_TextArray, 0);
  fHarness.DefineArray("kinds", kCV_LongintArray, 0);
  fHarness.DefineArray("texts", kCV_TextArray, 0);
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Read\n"
      "root:=XML parse text(xml)\n"
      "okParse:=OK\n"
      "first:=XML first child element(root; n1; v1)\n"
      "second:=XML next sibling element(first; n2; v2)\n"
      "XML get element value(second; val; cdata)\n"
      "last:=XML last child element(root; n3)\n"
      "prev:=XML previous sibling element(last; n4)\n"
      "parent:=XML parent element(first; n5)\n"
      "doc:=XML parent element(root; n6)\n"
      "none:=XML parent element(doc)\n"
      "okNone:=OK\n"
      "countItems:=XML count child elements(root; \"Item\")\n"
      "countAttributes:=XML count attributes(root)\n"
      "number:=0\n"
      "XML get attribute value(first; \"n\"; number)\n"
      "date:=!2000-01-01!\n"
      "XML get attribute value(root; \"when\"; date)\n"
      "sameDate:=(date=!2024-03-05!)\n"
      "XML get attribute at index(root; 2; attributeName; attributeValue)\n"
      "XML get element name(first; name)\n"
      "byName:=XML child element by name(root; \"Item\"; 2; byNameValue; names; values)\n"
      "sameByName:=(byName=second)\n"
      "found:=XML find element(root; \"/Root/Item[2]\")\n"
      "sameFound:=(found=second)\n"
      "notFound:=XML find element(first; \"/Root/Item[2]\")\n"
      "okNotFound:=OK\n"
      "all:=XML find element(root; \"Root/Item\"; refs)\n"
      "sameAll:=(all=first)\n"
            "sameRef2:=(refs{2}=second)\n"
      "byId:=XML find element by ID(root; \"i2\")\n"
      "sameById:=(byId=second)\n"
      "rootById:=XML find element by ID(root; \"nothing\")\n"
      "okById:=OK\n"
      "XML list child nodes(root; kinds; texts)\n"
            "k1:=kinds{1}\n"
      "t1:=texts{1}\n"
      "k5:=kinds{5}\n"
      "t5:=texts{5}\n"
      "k6:=kinds{6}\n"
      "t6:=texts{6}\n"
      "sameChild:=(texts{2}=first)\n"
      "deep:=XML find element(root; \"Root/Sub/Item\")\n"
      "XML get element value(deep; deepValue)\n"
      "docValue:=\"\"\n"
      "XML get element name(doc; docName)\n"));
  // Run answers 0 when the method ran through.
  ASSERT_EQ(fHarness.Run("Read"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("okParse"), "1");
  struct Expectation {
    const char* variable;
    std::string value;
  };
  // v2 and val are "ac": the element value joins the text nodes and leaves the CDATA to the
  // separate cdata parameter, "b". n6 is "#document" because the root's parent is the document
  // node, and asking that node's parent sets OK 0 and gives 32 zeros. number is "5L" because the
  // attribute is read into a longint. Index 2 answers b, the second of a, b, when, so indices
  // start at 1. notFound shows the same absolute path finds nothing when searched from first.
  const Expectation expectations[] = {
      {"n1", Quoted("Item")},       {"v1", Quoted("one")},          {"n2", Quoted("Item")},
      {"v2", Quoted("ac")},         {"val", Quoted("ac")},          {"cdata", Quoted("b")},
      {"n3", Quoted("Sub")},        {"n4", Quoted("Other")},        {"n5", Quoted("Root")},
      {"n6", Quoted("#document")},  {"okNone", "0"},                {"none", Quoted(std::string(32, '0'))},
      {"countItems", "2"},          {"countAttributes", "3"},       {"number", "5L"},
      {"attributeName", Quoted("b")}, {"attributeValue", Quoted("two")}, {"name", Quoted("Item")},
      {"byNameValue", Quoted("ac")}, {"sameByName", "true"},        {"sameFound", "true"},
      {"notFound", Quoted(std::string(32, '0'))}, {"okNotFound", "0"}, {"sameAll", "true"},
      {"sameRef2", "true"},           {"sameById", "true"},
      {"okById", "0"},              {"k1", "2"},
      {"t1", Quoted("note")},       {"k5", "3"},                    {"t5", Quoted("pi some data")},
      {"k6", "6"},                  {"t6", Quoted("tail")},         {"sameChild", "true"},
      {"deepValue", Quoted("deep")}, {"docName", Quoted("Root")},
  };
  // The variable name is streamed so a failure says which expectation broke.
  for (const Expectation& e : expectations) EXPECT_EQ(fHarness.Var(e.variable), e.value) << e.variable;
  EXPECT_EQ(fHarness.Var("sameDate"), "true");
  // "Root/Item" matches the two direct Items only; the Item under Sub is not collected.
  EXPECT_EQ(fHarness.Var("refs"), "array 2");

  // The same document read by xmllint.
  if (!HaveXmllint()) GTEST_SKIP() << "xmllint is not installed";
  fs::path file = fs::path(fFolder) / "read.xml";
  WriteFile(file, kDocument);
  EXPECT_EQ(XPath(file, "count(/Root/Item)"), fHarness.Var("countItems"));
  EXPECT_EQ(XPath(file, "count(/Root/@*)"), fHarness.Var("countAttributes"));
  EXPECT_EQ(Quoted(XPath(file, "string(/Root/Item[1])")), fHarness.Var("v1"));
  // xmllint prints "5" where the harness writes a longint as "5L", hence the appended L.
  EXPECT_EQ(XPath(file, "string(/Root/Item[1]/@n)") + "L", fHarness.Var("number"));
  EXPECT_EQ(Quoted(XPath(file, "string(/Root/@b)")), fHarness.Var("attributeValue"));
  EXPECT_EQ(Quoted(XPath(file, "name(/Root/*[last()])")), fHarness.Var("n3"));
  // Seven nodes: comment, two Items, Other, processing instruction, text and Sub, the same list
  // whose fifth and sixth kinds and texts are checked above.
  EXPECT_EQ(XPath(file, "count(/Root/node())"), "7");
  EXPECT_EQ(Quoted(XPath(file, "string(/Root/Sub/Item)")), fHarness.Var("deepValue"));
  // xmllint's string value holds the CDATA section in its place.
  EXPECT_EQ(XPath(file, "string(/Root/Item[2])"), "abc");
}

// Each method is run on its own; every one must leave OK at 0, and all but Leaf must raise exactly
// one error of the listed code.
TEST_F(XMLDOMCommands, ErrorsOfTheReadingCommands) {
  SetText("xml", kDocument);
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Third\n"
      "root:=XML parse text(xml)\n"
      "r:=XML child element by name(root; \"Item\"; 3)\n"
      "ok:=OK\n"
      "=== Missing\n"
      "root:=XML parse text(xml)\n"
      "r:=XML child element by name(root; \"Nothing\"; 1)\n"
      "ok:=OK\n"
      "=== Zero\n"
      "root:=XML parse text(xml)\n"
      "r:=XML child element by name(root; \"Item\"; 0)\n"
      "ok:=OK\n"
      "=== NoAttribute\n"
      "root:=XML parse text(xml)\n"
      "XML get attribute value(root; \"zz\"; v)\n"
      "ok:=OK\n"
      "=== NoIndex\n"
      "root:=XML parse text(xml)\n"
      "XML get attribute at index(root; 4; n; v)\n"
      "ok:=OK\n"
      "=== BadPath\n"
      "root:=XML parse text(xml)\n"
      "r:=XML find element(root; \"Root/Item[0]\")\n"
      "ok:=OK\n"
      "=== Leaf\n"
      "root:=XML parse text(\"<a>text<!--c--></a>\")\n"
      "r:=XML first child element(root)\n"
      "ok:=OK\n"));
  struct Case {
    const char* method;
    int32_t error;  // 0: none
  };
  // Third (past the two Items) and Zero share a code, so index 0 is refused like an index past the
  // count; Missing, a name with no match, gets its own. NoIndex asks for a fourth of three
  // attributes, BadPath uses a zero position in a path. Leaf, an element with only text and a
  // comment, sets OK 0 with no error.
  const Case cases[] = {{"Third", -9929},       {"Missing", -9928}, {"Zero", -9929}, {"NoAttribute", -9930},
                        {"NoIndex", -9931},     {"BadPath", -9918}, {"Leaf", 0}};
  for (const Case& c : cases) {
    // The run's result is ignored here; the outcome is read from OK and the error list.
    fHarness.Run(c.method);
    EXPECT_EQ(fHarness.Var("ok"), "0") << c.method;
    if (c.error) {
      ASSERT_EQ(fHarness.Errors().size(), 1u) << c.method;
      EXPECT_EQ(fHarness.Errors()[0].code, c.error) << c.method;
    } else {
      EXPECT_EQ(fHarness.ErrorsText(), "none") << c.method;
    }
  }
}

TEST_F(XMLDOMCommands, ReferencesAreCheckedAgainstTheLiveRegistry) {
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Parse\n"
      "root:=XML parse text(\"<a><b/></a>\")\n"
      "child:=XML first child element(root)\n"
      "=== Use\n"
      "XML get element name(ref; name)\n"
      "ok:=OK\n"));
  ASSERT_EQ(fHarness.Run("Parse"), 0);
  std::string root = fHarness.Var("root");
  // A reference is 32 characters, and the harness adds two quotes: 34; the substrings strip them.
  ASSERT_EQ(root.size(), 34u);
  root = root.substr(1, 32);
  std::string child = fHarness.Var("child").substr(1, 32);
  // Digits are uppercase: a lowercase one is no digit.
  std::string lower = root.substr(0, 31) + "a";

  // Too short, one too many, all zeros, half zeros, a lowercase digit and non-digits: each must
  // raise the reference error once.
  const std::string invalid[] = {"", root.substr(0, 31), root + "0", std::string(32, '0'),
                                 root.substr(0, 16) + std::string(16, '0'), lower, std::string(32, 'Z')};
  for (const std::string& reference : invalid) {
    SetText("ref", reference);
    fHarness.Run("Use");
    EXPECT_EQ(fHarness.Var("ok"), "0") << reference;
    ASSERT_EQ(fHarness.Errors().size(), 1u) << reference;
    EXPECT_EQ(fHarness.Errors()[0].code, -9926) << reference;
  }
  // The well-formed child reference still reads its element, so the loop above refused only the
  // malformed ones.
  SetText("ref", child);
  fHarness.Run("Use");
  EXPECT_EQ(fHarness.Var("name"), Quoted("b"));

  // The tree is closed and another one made: the old references are refused.
  VXMLMgr* manager = Manager();
  XMLQ7Doc* document = manager->FindDocumentOfReference(VString(root.c_str()));
  ASSERT_NE(document, nullptr);
  // Unregistering through the manager closes the tree; parsing again makes a new one, and the old
  // strings must not resolve to it.
  manager->UnRegisterDOM(document);
  ASSERT_EQ(fHarness.Run("Parse"), 0);
  for (const std::string& old : {root, child}) {
    SetText("ref", old);
    fHarness.Run("Use");
    EXPECT_EQ(fHarness.Var("ok"), "0");
    ASSERT_EQ(fHarness.Errors().size(), 1u);
    EXPECT_EQ(fHarness.Errors()[0].code, -9926);
  }
}

// A bag read from an element holds its attributes as strings and its child elements as nested
// bags, repeated names counted (two b), down through the tree (d under the first b).
TEST_F(XMLDOMCommands, ValueBagsReadAndWriteElements) {
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Parse\n"
      "root:=XML parse text(\"<a x='1'><b y='2'><d/></b><b/><c>text</c></a>\")\n"
      "child:=XML first child element(root)\n"
      "grandchild:=XML first child element(child)\n"
      "=== Read\n"
      "n:=XML count child elements(child; \"e\")\n"
      "XML get attribute value(child; \"y\"; y)\n"
      "XML get element name(grandchild; name)\n"
      "ok:=OK\n"));
  ASSERT_EQ(fHarness.Run("Parse"), 0);
  VString root(fHarness.Var("root").substr(1, 32).c_str());
  VString child(fHarness.Var("child").substr(1, 32).c_str());
  // `Adopt` takes over the reference the function answers instead of adding one.
  kelp::VRefPtr<kelp::VValueBag> bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(CreateBagFromDOMNode(root, Manager()));
  ASSERT_TRUE(bag);
  VString x;
  EXPECT_TRUE(bag->GetString(VString("x"), x));
  EXPECT_EQ(x.ToUTF8(), "1");
  EXPECT_EQ(bag->GetElementsCount(VString("b")), 2);
  EXPECT_EQ(bag->GetElementsCount(VString("c")), 1);
  ASSERT_NE(bag->GetUniqueElement(VString("c")), nullptr);
  EXPECT_EQ(bag->GetElements(VString("b"))->front()->GetElementsCount(VString("d")), 1);

  // Written into the first b: its children are replaced, and the references below it are dropped.
  kelp::VRefPtr<kelp::VValueBag> written = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  for (int i = 0; i < 3; ++i) {
    kelp::VRefPtr<kelp::VValueBag> e = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
    written->AddElement(VString("e"), e.Get());
  }
  EXPECT_TRUE(WriteBagToDOMNode(child, written.Get(), Manager()));
  // A well-formed but unknown reference is refused, and a malformed one yields no bag.
  EXPECT_FALSE(WriteBagToDOMNode(VString(std::string(32, '0').c_str()), written.Get(), Manager()));
  EXPECT_EQ(CreateBagFromDOMNode(VString("nonsense"), Manager()), nullptr);
  fHarness.Run("Read");
  // b now has three e children, yet its y attribute is still "2" though the written bag named
  // none; d, replaced, is gone, so its reference raises the one reference error and OK is 0.
  EXPECT_EQ(fHarness.Var("n"), "3");
  EXPECT_EQ(fHarness.Var("y"), Quoted("2"));
  EXPECT_EQ(fHarness.Var("ok"), "0");
  ASSERT_EQ(fHarness.Errors().size(), 1u);
  EXPECT_EQ(fHarness.Errors()[0].code, -9926);
}

TEST_F(XMLDOMCommands, BadDocumentsGiveTheParseError) {
  fs::path missing = fs::path(fFolder) / "missing.xml";
  SetText("path", missing.string());
  SetText("xml", "<a><b></a>");
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Text\n"
      "root:=XML parse text(xml)\n"
      "ok:=OK\n"
      "=== File\n"
      "root:=XML parse document(path)\n"
      "ok:=OK\n"
      "=== Empty\n"
      "root:=XML parse text(\"\")\n"
      "ok:=OK\n"));
  // A malformed text, a missing file and an empty text all give the same parse error.
  for (const char* method : {"Text", "File", "Empty"}) {
    fHarness.Run(method);
    EXPECT_EQ(fHarness.Var("ok"), "0") << method;
    ASSERT_EQ(fHarness.Errors().size(), 1u) << method;
    EXPECT_EQ(fHarness.Errors()[0].code, -9935) << method;
  }
}

TEST_F(XMLDOMCommands, ParsesBlobsAndFiles) {
  fs::path file = fs::path(fFolder) / "doc.xml";
  // The declaration names ISO-8859-1, so the single bytes \xE9 must decode to é in the value.
  WriteFile(file, "<?xml version='1.0' encoding='ISO-8859-1'?><r>\xE9t\xE9</r>");
  SetText("path", file.string());
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Run\n"
      "root:=XML parse document(path)\n"
      "okFile:=OK\n"
      "XML get element value(root; fileValue)\n"
      "b{0}:=60\n"
      "b{1}:=120\n"
      "b{2}:=62\n"
      "b{3}:=49\n"
      "b{4}:=60\n"
      "b{5}:=47\n"
      "b{6}:=120\n"
      "b{7}:=62\n"
      "blobRoot:=XML parse text(b)\n"
      "okBlob:=OK\n"
      "XML get element value(blobRoot; blobValue)\n"));
  // The blob is given eight bytes before Run so the method's writes to b{0} to b{7} land inside
  // it; the expected root value of what they form is "1".
  ChampVar blob;
  BuildEmptyCV(kCV_Blob, 0, blob);
  CVSet<int32_t>(blob, kCVOff_Payload, 8);
  CVSet<char**>(blob, kCVOff_Payload + 4, nouvhandle(8, 0));
  fHarness.SetVar("b", blob);
  DisposeCV(blob);
  ASSERT_EQ(fHarness.Run("Run"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("okFile"), "1");
  EXPECT_EQ(fHarness.Var("fileValue"), Quoted("été"));
  EXPECT_EQ(fHarness.Var("okBlob"), "1");
  EXPECT_EQ(fHarness.Var("blobValue"), Quoted("1"));
}

TEST_F(XMLDOMCommands, ValidationAgreesWithXmllint) {
  fs::path folder = fFolder;
  WriteFile(folder / "r.dtd", "<!ELEMENT r (i+)><!ELEMENT i (#PCDATA)><!ATTLIST i n CDATA #REQUIRED>");
  WriteFile(folder / "r.xsd",
            "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'><xs:element name='r'><xs:complexType>"
            "<xs:sequence><xs:element name='i' maxOccurs='unbounded' type='xs:int'/></xs:sequence>"
            "</xs:complexType></xs:element></xs:schema>");
  struct Case {
    const char* name;
    const char* text;
    const char* grammar;  // "r.dtd" or "r.xsd"
  };
  // A case counts as valid only when its name contains "valid.xml"; dtd-empty fails because the
  // DTD asks r for one or more i, xsd-not-int because i must be an int.
  const Case cases[] = {
      {"dtd-valid.xml", "<!DOCTYPE r SYSTEM 'r.dtd'><r><i n='1'>x</i><i n='2'/></r>", "r.dtd"},
      {"dtd-missing-attribute.xml", "<!DOCTYPE r SYSTEM 'r.dtd'><r><i>x</i></r>", "r.dtd"},
      {"dtd-wrong-child.xml", "<!DOCTYPE r SYSTEM 'r.dtd'><r><j n='1'/></r>", "r.dtd"},
      {"dtd-empty.xml", "<!DOCTYPE r SYSTEM 'r.dtd'><r/>", "r.dtd"},
      {"xsd-valid.xml", "<r><i>1</i><i>22</i></r>", "r.xsd"},
      {"xsd-not-int.xml", "<r><i>one</i></r>", "r.xsd"},
      {"xsd-wrong-child.xml", "<r><k>1</k></r>", "r.xsd"},
  };
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Validate\n"
      "root:=XML parse document(path; (1=1); grammar)\n"
      "ok:=OK\n"
      "=== Plain\n"
      "root:=XML parse document(path)\n"
      "ok:=OK\n"));
  bool lint = HaveXmllint();
  for (const Case& c : cases) {
    WriteFile(folder / c.name, c.text);
    SetText("path", (folder / c.name).string());
    SetText("grammar", (folder / c.grammar).string());
    fHarness.Run("Validate");
    bool valid = fHarness.Var("ok") == "1";
    // Errors must be present exactly when OK is 0, and each one is the parse error.
    EXPECT_EQ(fHarness.Errors().empty(), valid) << c.name;
    if (!valid) {
      ASSERT_FALSE(fHarness.Errors().empty()) << c.name;
      EXPECT_EQ(fHarness.Errors()[0].code, -9935) << c.name;
    }
    bool expected = std::string(c.name).find("valid.xml") != std::string::npos;
    EXPECT_EQ(valid, expected) << c.name;
    if (lint) {
      // For a DTD xmllint validates against the DOCTYPE with `--valid`; for a schema it is given
      // the file with `--schema`.
      std::string options = std::string(c.grammar) == "r.dtd" ? "--valid" : "--schema '" + (folder / c.grammar).string() + "'";
      EXPECT_EQ(valid, XmllintValid(options, folder / c.name)) << c.name;
    }
    // Without validation every one of them is well-formed.
    fHarness.Run("Plain");
    // Every case is well-formed, so without validation each parse succeeds.
    EXPECT_EQ(fHarness.Var("ok"), "1") << c.name;
  }
}

// A listening socket on a loopback port, to see whether anything connects to it.
class LoopbackWatch {
 public:
  // The zeroed address leaves port 0, so the system picks a free loopback port, which
  // `getsockname` reads back.
  LoopbackWatch() {
    fSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fSocket, 4);
    socklen_t length = sizeof address;
    getsockname(fSocket, reinterpret_cast<sockaddr*>(&address), &length);
    fPort = ntohs(address.sin_port);
  }
  ~LoopbackWatch() { close(fSocket); }
  int Port() const { return fPort; }
  // A zero timeout makes `poll` answer at once; POLLIN on a listening socket means a connection is
  // waiting. Nothing accepts, so one made at any time before stays visible.
  bool Connected() const {
    pollfd waiting{fSocket, POLLIN, 0};
    return poll(&waiting, 1, 0) > 0;
  }

 private:
  int fSocket = -1;
  int fPort = 0;
};

// The parses of documents that name outside resources, on a database whose Resources folder the
// test fills.
class XMLDOMOutsideResources : public ::testing::Test {
 protected:
  // A database with one table gives the harness a Resources folder at XML.q7base/Resources;
  // outside sits beside the base, and link.txt inside Resources points at the outside secret.
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = MakeTempFolder("q7-xml-resources");
    ASSERT_FALSE(fFolder.empty());
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}}};
    std::string problem;
    kelp::VFilePath structure = database_builder::BuildTestDatabase(description, fFolder, "XML", &problem);
    ASSERT_FALSE(structure.IsEmpty()) << problem;
    fDatabase = kelp::VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(structure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
    fResources = fs::path(fFolder) / "XML.q7base" / "Resources";
    fs::create_directories(fResources);
    fOutside = fs::path(fFolder) / "outside";
    fs::create_directories(fOutside);
    WriteFile(fOutside / "secret.txt", "SECRET");
    WriteFile(fOutside / "secret.dtd", "<!ENTITY y 'SECRET'>");
    WriteFile(fResources / "inside.txt", "INSIDE");
    fs::create_symlink(fOutside / "secret.txt", fResources / "link.txt");
    // Parse reads the root value only when OK is 1; Validate parses with validation; Entities sets
    // the external-entity option from the option variable.
    ASSERT_TRUE(fHarness->AddMethods(
        "=== Parse\n"
        "value:=\"\"\n"
        "root:=XML parse text(xml)\n"
        "ok:=OK\n"
        "If (ok=1)\n"
        "XML get element value(root; value)\n"
        "End if\n"
        "=== Validate\n"
        "value:=\"\"\n"
        "root:=XML parse text(xml; (1=1))\n"
        "ok:=OK\n"
        "=== Entities\n"
        "XML set encoding options(\"\"; 7; option)\n"));
  }
  void TearDown() override {
    // The harness goes before the database, and the application database is cleared when it is
    // this one, so the global no longer points at the database dropped next.
    fHarness.reset();
    if (VQ7Database::GetApplicationDatabase() == fDatabase.Get()) VQ7Database::SetApplicationDatabase(nullptr);
    fDatabase = nullptr;
    std::error_code error;
    fs::remove_all(fFolder, error);
  }
  // Parses text; answers the value of its root element, or "failed".
  std::string Parse(const std::string& text, const char* method = "Parse") {
    ChampVar cell = test_cells::Text(text.c_str());
    fHarness->SetVar("xml", cell);
    DisposeCV(cell);
    fHarness->Run(method);
    // Anything but OK 1 answers "failed"; the method resets value to "" each run, so a value from
    // an earlier parse cannot come back.
    return fHarness->Var("ok") == "1" ? fHarness->Var("value") : std::string("failed");
  }
  void SetExternalEntities(bool on) {
    // 1 turns external entities on, 2 off.
    ChampVar cell = test_cells::Longint(on ? 1 : 2);
    fHarness->SetVar("option", cell);
    ASSERT_EQ(fHarness->Run("Entities"), 0);
  }

  std::string fFolder;
  fs::path fResources, fOutside;
  kelp::VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
};

// With the option off, entities resolve only inside Resources, named relatively or by full path.
TEST_F(XMLDOMOutsideResources, OnlyResourcesFilesAreReadWhileExternalEntitiesAreOff) {
  std::string secret = (fOutside / "secret.txt").string();
  // Read from the Resources folder, relative or by full path.
  EXPECT_EQ(Parse("<!DOCTYPE r [<!ENTITY x SYSTEM 'inside.txt'>]><r>&x;</r>"), Quoted("INSIDE"));
  EXPECT_EQ(Parse("<!DOCTYPE r [<!ENTITY x SYSTEM 'file://" + (fResources / "inside.txt").string() + "'>]><r>&x;</r>"),
            Quoted("INSIDE"));
  // Outside it: by path, by URL, by "..", by a symbolic link; none is read.
  const std::string refused[] = {
      "<!DOCTYPE r [<!ENTITY x SYSTEM '" + secret + "'>]><r>&x;</r>",
      "<!DOCTYPE r [<!ENTITY x SYSTEM 'file://" + secret + "'>]><r>&x;</r>",
      "<!DOCTYPE r [<!ENTITY x SYSTEM '../../outside/secret.txt'>]><r>&x;</r>",
      "<!DOCTYPE r [<!ENTITY x SYSTEM 'link.txt'>]><r>&x;</r>",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM '" + (fOutside / "secret.dtd").string() + "'> %p;]><r>&y;</r>",
  };
  for (const std::string& text : refused) EXPECT_EQ(Parse(text).find("SECRET"), std::string::npos) << text;
  // With the option on, local files are read.
  SetExternalEntities(true);
  // With the option on, the first refused path is read; turned off again it is refused once more.
  EXPECT_EQ(Parse(refused[0]), Quoted("SECRET"));
  SetExternalEntities(false);
  EXPECT_EQ(Parse(refused[0]).find("SECRET"), std::string::npos);
}

TEST_F(XMLDOMOutsideResources, NoConnectionIsEverMade) {
  LoopbackWatch watch;
  std::string url = "http://127.0.0.1:" + std::to_string(watch.Port()) + "/x";
  // Both option settings try four forms: a general entity, a parameter entity, an external DTD and
  // a schema location, the last two with validation.
  for (bool option : {false, true}) {
    SetExternalEntities(option);
    Parse("<!DOCTYPE r [<!ENTITY x SYSTEM '" + url + "'>]><r>&x;</r>");
    Parse("<!DOCTYPE r [<!ENTITY % p SYSTEM '" + url + "'> %p;]><r/>");
    Parse("<!DOCTYPE r SYSTEM '" + url + "'><r/>", "Validate");
    Parse("<r xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' xsi:noNamespaceSchemaLocation='" + url + "'/>",
          "Validate");
  }
  // Checked once at the end: a connection from any of the eight parses would still be pending.
  EXPECT_FALSE(watch.Connected());
}

TEST_F(XMLDOMOutsideResources, EntityExpansionIsLimited) {
  // Each level l1 to l9 holds ten references to the one before, so l9 would expand to 10^9 copies
  // of "lol"; the parse must fail with the parse error instead.
  std::string text = "<!DOCTYPE r [<!ENTITY l0 'lol'>";
  for (int level = 1; level <= 9; ++level) {
    std::string previous = "&l" + std::to_string(level - 1) + ";";
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += previous;
    text += "<!ENTITY l" + std::to_string(level) + " '" + ten + "'>";
  }
  text += "]><r>&l9;</r>";
  EXPECT_EQ(Parse(text), "failed");
  ASSERT_FALSE(fHarness->Errors().empty());
  EXPECT_EQ(fHarness->Errors()[0].code, -9935);
  // A few declared entities are fine.
  EXPECT_EQ(Parse("<!DOCTYPE r [<!ENTITY e 'x'>]><r>&e;&e;&e;</r>"), Quoted("xxx"));
}

// An any-type SOAP argument asked for as a DOM reference becomes a tree of the process that runs the
// method, which the DOM commands read like any other.
TEST_F(XMLDOMCommands, SoapArgumentsBecomeTreesOfTheProcess) {
  // The calcblock stands for a process of the harness's context; the reference it gets names a
  // tree that the DOM commands then read by that reference, and the UTF-8 é must come through
  // unchanged.
  calcblock block(fHarness.GetContext(), nullptr, 0, nullptr);
  VString reference;
  ASSERT_TRUE(MakeSOAPDomReference(&block, "<p lang=\"fr\">caf\xC3\xA9</p>", reference));
  SetText("ref", reference.ToUTF8());
  ASSERT_TRUE(fHarness.AddMethods("=== Soap\nXML get element name(ref; name)\nXML get element value(ref; value)\n"));
  ASSERT_EQ(fHarness.Run("Soap"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("name"), Quoted("p"));
  EXPECT_EQ(fHarness.Var("value"), Quoted("caf\xC3\xA9"));
  // Nothing is made of a text that does not parse, nor outside a process.
  EXPECT_FALSE(MakeSOAPDomReference(&block, "<p>", reference));
  EXPECT_FALSE(MakeSOAPDomReference(nullptr, "<p/>", reference));
}

}  // namespace
