// The DOM editing and whole-tree commands run from method text: editing steps checked against the
// saved text (well-formed for xmllint, and equal to the expected document once both are made
// canonical by xmllint), values of every kind read back, references to removed nodes refused, and
// saving over files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "commands/xml_manager.h"
#include "core/text/legacy_handles.h"
#include "language/runtime/language_context.h"
#include "platform/pigmo/vpicture.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"

namespace {

namespace fs = std::filesystem;

// mkdtemp fills in the XXXXXX of the buffer in place, so on success the pattern string itself
// holds the new folder's path; on failure the empty string is returned, which SetUp asserts
// against.
std::string MakeTempFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

// Binary mode keeps the text byte for byte with no newline translation. The temporary stream is
// flushed and closed at the end of the statement, and write failures go unreported.
void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Reads the whole file as raw bytes, so a byte-order mark or trailing newline is kept for exact
// comparison.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only the exit status of the shell command counts. Every xmllint check below is skipped when this
// is false.
bool HaveXmllint() { return std::system("xmllint --version >/dev/null 2>&1") == 0; }

// What a command prints on its standard output, and whether it succeeded.
std::string Output(const std::string& command, bool* outOK = nullptr) {
  // If popen fails, the pipe is null, the read loop never runs, and the status becomes -1, so
  // outOK reports failure with an empty output.
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  std::array<char, 512> buffer;
  size_t got = 0;
  while (pipe && (got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), got);
  // pclose gives the command's wait status, which is zero only when the command exited with status
  // 0.
  int status = pipe ? pclose(pipe) : -1;
  if (outOK) *outOK = status == 0;
  return out;
}

// The harness shows a text value wrapped in single quotes, so expected texts are wrapped the same
// way before comparing with Var.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

class XMLDOMEditing : public ::testing::Test {
 protected:
  // The language must load before any method text is added. Each test gets its own temporary
  // folder, removed again in TearDown.
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = MakeTempFolder("q7-xml-edit");
    ASSERT_FALSE(fFolder.empty());
  }
  void TearDown() override {
    std::error_code error;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(fFolder, error);
  }
  void SetText(const std::string& name, const std::string& text) {
    // The local cell is disposed right after being handed to the harness, as every cell built in
    // this file is.
    ChampVar cell = test_cells::Text(text.c_str());
    fHarness.SetVar(name, cell);
    DisposeCV(cell);
  }
  // The text of a text variable ("'...'" as the harness shows it).
  std::string Text(const std::string& name) {
    std::string shown = fHarness.Var(name);
    // Drops the first and last characters, which are taken to be the quotes, so "'abc'" becomes
    // "abc". A shown value shorter than two characters is returned unchanged.
    return shown.size() >= 2 ? shown.substr(1, shown.size() - 2) : shown;
  }
  // The canonical form of an XML text (xmllint --c14n), and whether xmllint found it well-formed.
  std::string Canonical(const std::string& text, bool* outWellFormed) {
    // Every call writes the same canonical.xml in the test folder and overwrites the previous
    // text, so the two calls for one case must not overlap.
    fs::path file = fs::path(fFolder) / "canonical.xml";
    WriteFile(file, text);
    bool ok = false;
    // The first pass only checks well-formedness through the exit status. --nonet keeps xmllint
    // from fetching external resources such as a DTD.
    Output("xmllint --nonet --noout '" + file.string() + "' 2>/dev/null", &ok);
    *outWellFormed = ok;
    // The second pass prints the canonical form, which is empty for a text that is not
    // well-formed. Two bad texts would therefore compare equal, which is why callers check the
    // flag as well.
    return Output("xmllint --nonet --c14n '" + file.string() + "' 2>/dev/null");
  }
  void ExpectErrors(const std::string& method, const std::vector<int32_t>& codes) {
    // The count is asserted first so the loop below only indexes errors that exist. The codes must
    // appear in the order the commands raised them.
    ASSERT_EQ(fHarness.Errors().size(), codes.size()) << method << ": " << fHarness.ErrorsText();
    for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(fHarness.Errors()[i].code, codes[i]) << method;
  }

  std::string fFolder;
  VLanguageHarness fHarness;
};

// Each case starts from a new tree <Root/> (r), not indented, and ends saved into the text out.
TEST_F(XMLDOMEditing, EditingStepsGiveTheExpectedDocument) {
  // One editing scenario: its section name, the method lines that run after the fresh tree is set
  // up, and the document the saved text must match.
  struct Case {
    const char* name;
    const char* steps;
    const char* expected;
  };
  // Expected documents use single quotes and self-closing tags, because only canonical forms are
  // compared: <Root a='1.5' b='two'/> matches the saved text with double quotes. In Attributes,
  // "a" is given twice and the later 1.5 replaces the earlier 1.
  const Case cases[] = {
      {"Attributes", "XML set attributes(r; \"a\"; 1; \"b\"; \"two\"; \"a\"; 1.5)\n",
       "<Root a='1.5' b='two'/>"},
      {"ElementsByPath",
       "e:=XML add element(r; \"Root/Items/Item\"; \"n\"; 1)\n"
       "e:=XML add element(r; \"Root/Items/Item\"; \"n\"; 2)\n"
       "e:=XML add element(r; \"Plain\")\n",
       "<Root><Items><Item n='1'/><Item n='2'/></Items><Plain/></Root>"},
      {"AttributeOnAPath",
       "e:=XML add element(r; \"Root/Items/Item\")\n"
       "e:=XML add element(r; \"Root/Items/Item\")\n"
       "XML set attributes(r; \"top\"; \"t\"; \"Items/Item[2]/x\"; \"y\"; \"z\"; \"w\")\n",
       "<Root top='t'><Items><Item/><Item x='y' z='w'/></Items></Root>"},
      {"ValueReplacedCDATAKept",
       "XML set element value(r; \"one\")\n"
       "XML set element value(r; \"two\")\n"
       "XML set element value(r; \"c<d\"; *)\n"
       "XML set element value(r; \"three\")\n",
       "<Root><![CDATA[c<d]]>three</Root>"},
      {"EmptyValueRemovesText",
       "XML set element value(r; \"text\")\n"
       "XML set element value(r; \"\")\n",
       "<Root/>"},
      {"ValueByPathCreatesTheElements",
       "XML set element value(r; \"Root/A/B[2]\"; \"deep\")\n"
       "XML set element value(r; \"Root/A/B[2]\"; \"deeper\")\n",
       "<Root><A><B/><B>deeper</B></A></Root>"},
      {"RemoveAttributeAndRename",
       "XML set attributes(r; \"a\"; 1; \"b\"; 2)\n"
       "XML remove attribute(r; \"a\")\n"
       "XML set element name(r; \"Renamed\")\n",
       "<Renamed b='2'/>"},
      {"RemoveElement",
       "e:=XML add element(r; \"A\")\n"
       "f:=XML add element(r; \"B\")\n"
       "XML remove element(e)\n",
       "<Root><B/></Root>"},
      {"ChildNodesOfEveryKind",
       "doc:=XML document node(r)\n"
       "n:=XML add child node(doc; 2; \"before root\")\n"
       "n:=XML add child node(doc; 3; \"style href='s.css'\")\n"
       "n:=XML add child node(r; 6; \"text\")\n"
       "n:=XML add child node(r; 7; \"a<b\")\n"
       "n:=XML add child node(r; 11; \"Child\")\n"
       "n:=XML add child node(r; 11; \"<X a='1'/><Y/>\")\n"
       "n:=XML add child node(r; 2; \"inside\")\n",
       "<!--before root--><?style href='s.css'?><Root>text<![CDATA[a<b]]><Child/><X a='1'/><Y/><!--inside--></Root>"},
      {"CopyInsertAndMove",
       "a:=XML add element(r; \"A\")\n"
       "b:=XML add element(r; \"B\")\n"
       "c:=XML add element(a; \"C\")\n"
       "copy:=XML append element copy(b; a)\n"
       "first:=XML insert element copy(r; c; 0)\n"
       "beyond:=XML insert element copy(r; b; 99; 0)\n"
       "second:=XML insert element copy(r; c; 2; 1)\n",
       "<Root><B><A><C/></A></B><C/><C/><A/><B><A><C/></A></B></Root>"},
      {"RawTextInsertsMarkup",
       "XML set element value(r; \"kept\")\n"
       "XML set encoding options(r; 1; 2)\n"
       "XML set element value(r; \"<M>m</M>\")\n"
       "XML set element value(r; \"a & b\")\n",
       "<Root>kept<M>m</M><![CDATA[a & b]]></Root>"},
      {"ArraysOfAttributes",
       "names{1}:=\"x\"\n"
       "names{2}:=\"y\"\n"
       "numbers{1}:=10\n"
       "numbers{2}:=20\n"
       "e:=XML add element from arrays(r; \"Root/E\"; names; numbers)\n",
       "<Root><E x='10' y='20'/></Root>"},
  };
  // All cases are joined into one method text. Each section is headed "=== name", and Run takes
  // that name to run just that section.
  std::string methods;
  for (const Case& c : cases) {
    methods += std::string("=== ") + c.name + "\n";
    methods += "r:=XML new tree(\"Root\")\n";
    methods += "XML set tree options(r; \"UTF-8\"; False; False)\n";
    methods += c.steps;
    // Saving into out is each section's last step; that text is the only thing compared.
    methods += "XML save tree to variable(r; out)\n";
  }
  ASSERT_TRUE(fHarness.AddMethods(methods));
  // The arrays are defined after the methods are added and before any run. Only ArraysOfAttributes
  // reads them, and their size of 2 matches its two assignments to each.
  fHarness.DefineArray("names", kCV_TextArray, 2);
  fHarness.DefineArray("numbers", kCV_LongintArray, 2);
  bool lint = HaveXmllint();
  for (const Case& c : cases) {
    // out is emptied before each run, so a case that fails before saving cannot be judged on the
    // previous case's document.
    SetText("out", "");
    fHarness.Run(c.name);
    EXPECT_EQ(fHarness.ErrorsText(), "none") << c.name;
    std::string saved = Text("out");
    // The declaration check runs even without xmllint, so every case still checks something.
    EXPECT_NE(saved.find("<?xml version=\"1.0\" encoding=\"UTF-8\""), std::string::npos) << c.name << ": " << saved;
    if (!lint) continue;
    bool savedWellFormed = false, expectedWellFormed = false;
    std::string canonicalSaved = Canonical(saved, &savedWellFormed);
    std::string canonicalExpected = Canonical(c.expected, &expectedWellFormed);
    EXPECT_TRUE(savedWellFormed) << c.name << ": " << saved;
    // A malformed expectation is an error in the table itself, so the test stops instead of
    // comparing empty canonical forms.
    ASSERT_TRUE(expectedWellFormed) << c.name;
    EXPECT_EQ(canonicalSaved, canonicalExpected) << c.name << ": " << saved;
  }
  // The skip comes after the loop, so the checks that need no xmllint have already run.
  if (!lint) GTEST_SKIP() << "xmllint is not installed";
}

TEST_F(XMLDOMEditing, ValuesOfEveryKindReadBackEqual) {
  // A small PNG's bytes (header, IHDR and IEND are enough for the picture stand-in).
  static const unsigned char kPNG[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                       0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0, 0x1f, 0x15, 0xc4, 0x89};
  // The picture cell is built empty and then given a VPicture made from the PNG bytes as its
  // payload.
  ChampVar picture = test_cells::Empty(kCV_Picture);
  CVSet<kelp::VPicture*>(picture, kCVOff_Payload,
                         new kelp::VPicture(std::string_view(reinterpret_cast<const char*>(kPNG), sizeof kPNG)));
  fHarness.SetVar("pic", picture);
  DisposeCV(picture);
  // In Kinds, the tree is created with name/value pairs after the root name and an empty second
  // argument. Each attribute is read back into a variable first set to a different value of its
  // type, so a read that changes nothing fails the comparison.
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Kinds\n"
      "r:=XML new tree(\"V\"; \"\"; \"d\"; !2024-03-05!; \"t\"; ?12:34:56?; \"x\"; 1.25; \"b\"; True; \"l\"; 42)\n"
      "e:=XML add element(r; \"Blob\")\n"
      "XML set element value(e; blob)\n"
      "p:=XML add element(r; \"Pic\")\n"
      "XML set element value(p; pic)\n"
      "c:=XML add element(r; \"CData\")\n"
      "XML set element value(c; !2001-02-03!; *)\n"
      "d:=!1900-01-01!\n"
      "XML get attribute value(r; \"d\"; d)\n"
      "t:=?00:00:00?\n"
      "XML get attribute value(r; \"t\"; t)\n"
      "x:=0.0\n"
      "XML get attribute value(r; \"x\"; x)\n"
      "b:=False\n"
      "XML get attribute value(r; \"b\"; b)\n"
      "l:=0\n"
      "XML get attribute value(r; \"l\"; l)\n"
      "sameD:=(d=!2024-03-05!)\n"
      "sameT:=(t=?12:34:56?)\n"
      "XML get element value(e; blob2)\n"
      "Encode Base64(blob; b64)\n"
      "Encode Base64(blob2; b64back)\n"
      "sameBlob:=(b64=b64back)\n"
      "XML get element value(p; pic2)\n"
      "Encode Base64(pic; p64)\n"
      "Encode Base64(pic2; p64back)\n"
      "samePic:=(p64=p64back)\n"
      "cd:=!1900-01-01!\n"
      "XML get element value(c; nothing; cd)\n"
      "sameCData:=(cd=!2001-02-03!)\n"
      "=== Options\n"
      "r:=XML new tree(\"V\")\n"
      "XML set encoding options(r; 2; 5; 3; 4; 5; 2)\n"
      "XML set attributes(r; \"d\"; !2024-03-05!; \"t\"; ?01:30:00?; \"blob\"; blob)\n"
      "XML get attribute value(r; \"d\"; dText)\n"
      "XML get attribute value(r; \"t\"; tText)\n"
      "XML get attribute value(r; \"blob\"; bText)\n"));
  // blob2 receives the still empty blob cell before the same cell is filled, so it starts empty
  // and gets its three bytes only from the read-back.
  ChampVar blob;
  BuildEmptyCV(kCV_Blob, 0, blob);
  fHarness.SetVar("blob2", blob);
  // The payload holds the byte count first, then the handle four bytes further on. The bytes 0x00,
  // 0xFF, 0x3C give the Base64 text AP88 checked in Options.
  CVSet<int32_t>(blob, kCVOff_Payload, 3);
  char** bytes = nouvhandle(3, 0);
  (*bytes)[0] = 0;
  (*bytes)[1] = char(255);
  (*bytes)[2] = 60;
  CVSet<char**>(blob, kCVOff_Payload + 4, bytes);
  fHarness.SetVar("blob", blob);
  DisposeCV(blob);
  // The Base64 outputs start empty, so each comparison sees only what Encode Base64 wrote.
  for (const char* text : {"b64", "b64back", "p64", "p64back"}) SetText(text, "");
  // pic2 starts as an empty picture, so samePic can be true only if the element's value was read
  // back into it.
  ChampVar emptyPicture = test_cells::Empty(kCV_Picture);
  fHarness.SetVar("pic2", emptyPicture);
  DisposeCV(emptyPicture);
  ASSERT_EQ(fHarness.Run("Kinds"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  for (const char* same : {"sameD", "sameT", "sameBlob", "samePic", "sameCData"})
    EXPECT_EQ(fHarness.Var(same), "true") << same;
  // The harness shows a real with an "r" suffix, a longint with "L" and a blob as "blob" with its
  // size.
  EXPECT_EQ(fHarness.Var("x"), "1.25r");
  EXPECT_EQ(fHarness.Var("b"), "true");
  EXPECT_EQ(fHarness.Var("l"), "42L");
  EXPECT_EQ(fHarness.Var("blob2"), "blob 3");

  // The document's own options: dates in UTC, times as durations, Base64 with its header.
  ASSERT_EQ(fHarness.Run("Options"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  // The encoding options of Options make attribute values come out as text: the date at midnight
  // UTC, 1:30:00 as the duration PT1H30M, and the blob as a data URL.
  EXPECT_EQ(fHarness.Var("dText"), Quoted("2024-03-05T00:00:00Z"));
  EXPECT_EQ(fHarness.Var("tText"), Quoted("PT1H30M"));
  EXPECT_EQ(fHarness.Var("bText"), Quoted("data:;base64,AP88"));
}

TEST_F(XMLDOMEditing, RemovedNodesAreRefused) {
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Build\n"
      "r:=XML new tree(\"Root\")\n"
      "doc:=XML document node(r)\n"
      "e:=XML add element(r; \"E\")\n"
      "inner:=XML add element(e; \"Inner\")\n"
      "text:=XML add child node(e; 6; \"old\")\n"
      "cdata:=XML add child node(e; 7; \"old\")\n"
      "type:=XML add child node(doc; 10; \"Root SYSTEM \\\"a.dtd\\\"\")\n"
      "XML set element value(e; \"new\")\n"
      "XML set element value(e; \"new\"; *)\n"
      "type2:=XML add child node(doc; 10; \"Root PUBLIC \\\"-//Q7//x\\\" \\\"b.dtd\\\"\")\n"
      "public:=XML tree information(r; 1)\n"
      "system:=XML tree information(r; 2)\n"
      "=== UseText\n"
      "p:=XML parent element(text)\n"
      "ok:=OK\n"
      "=== UseCDATA\n"
      "p:=XML parent element(cdata)\n"
      "ok:=OK\n"
      "=== UseType\n"
      "p:=XML parent element(type)\n"
      "ok:=OK\n"
      "=== RemoveE\n"
      "XML remove element(e)\n"
      "=== UseInner\n"
      "XML get element name(inner; n)\n"
      "ok:=OK\n"
      "=== RemoveRoot\n"
      "XML remove element(r)\n"
      "ok:=OK\n"
      "=== UseRoot\n"
      "XML get element name(r; n)\n"
      "ok:=OK\n"
      "=== RootOfDocument\n"
      "x:=XML root element(doc)\n"
      "ok:=OK\n"
      "=== Close\n"
      "XML close tree(doc)\n"
      "ok:=OK\n"));
  // Build replaces the text and CDATA children through set element value and adds a second
  // doctype, leaving the earlier references (text, cdata, type) stale.
  ASSERT_EQ(fHarness.Run("Build"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  // Both identifiers come from the second declaration, so adding it replaced the first, which is
  // why UseType is refused.
  EXPECT_EQ(fHarness.Var("public"), Quoted("-//Q7//x"));
  EXPECT_EQ(fHarness.Var("system"), Quoted("b.dtd"));
  // The order matters. e is removed just before UseInner, so the earlier cases see it intact, and
  // the root is removed just before UseRoot, so RootOfDocument finds no root.
  for (const char* method : {"UseText", "UseCDATA", "UseType", "UseInner", "UseRoot", "RootOfDocument"}) {
    if (std::string(method) == "UseInner") {
      ASSERT_EQ(fHarness.Run("RemoveE"), 0);
    }
    if (std::string(method) == "UseRoot") {
      // Removing the root element itself succeeds, as the OK of 1 shows. Only later uses of r are
      // refused.
      fHarness.Run("RemoveRoot");
      EXPECT_EQ(fHarness.Var("ok"), "1");
    }
    fHarness.Run(method);
    // Each refused use leaves OK at 0 and raises exactly one error with the same code.
    EXPECT_EQ(fHarness.Var("ok"), "0") << method;
    ExpectErrors(method, {-9926});
  }
  // The tree without root element is still closed by its document reference.
  fHarness.Run("Close");
  EXPECT_EQ(fHarness.Var("ok"), "1");
  EXPECT_EQ(fHarness.ErrorsText(), "none");
}

TEST_F(XMLDOMEditing, MovingBetweenTreesImportsAndInvalidatesTheSource) {
  // The Leaf added through the path "A/M/Leaf" is the reference moved. The first append without a
  // third argument copies M, and the second with 1 moves it, so b gets two M elements and a is
  // left empty.
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Run\n"
      "a:=XML new tree(\"A\")\n"
      "XML set tree options(a; \"UTF-8\"; False; False)\n"
      "b:=XML new tree(\"B\")\n"
      "XML set tree options(b; \"UTF-8\"; False; False)\n"
      "moved:=XML add element(a; \"A/M/Leaf\"; \"k\"; \"v\")\n"
      "m:=XML find element(a; \"A/M\")\n"
      "copy:=XML append element copy(b; m)\n"
      "there:=XML append element copy(b; m; 1)\n"
      "okMove:=OK\n"
      "XML get element name(there; name)\n"
      "XML save tree to variable(a; outA)\n"
      "XML save tree to variable(b; outB)\n"
      "=== UseOld\n"
      "XML get element name(moved; n)\n"
      "ok:=OK\n"
      "=== IntoItself\n"
      "r:=XML new tree(\"R\")\n"
      "x:=XML add element(r; \"X\")\n"
      "y:=XML add element(x; \"Y\")\n"
      "z:=XML append element copy(y; x; 1)\n"
      "ok:=OK\n"));
  ASSERT_EQ(fHarness.Run("Run"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("okMove"), "1");
  EXPECT_EQ(fHarness.Var("name"), Quoted("M"));
  // <A/> in a's saved text shows that the move took M out of the source tree.
  EXPECT_NE(Text("outA").find("<A/>"), std::string::npos) << Text("outA");
  EXPECT_NE(Text("outB").find("<B><M><Leaf k=\"v\"/></M><M><Leaf k=\"v\"/></M></B>"), std::string::npos) << Text("outB");
  // The old reference to Leaf is refused after the move, even though an equal element now lives in
  // b.
  fHarness.Run("UseOld");
  EXPECT_EQ(fHarness.Var("ok"), "0");
  ExpectErrors("UseOld", {-9926});
  // Moving x under its own child y is refused, and z is never assigned.
  fHarness.Run("IntoItself");
  EXPECT_EQ(fHarness.Var("ok"), "0");
  ExpectErrors("IntoItself", {-9760});
}

// A command that raises an error leaves its result unassigned; OK tells what it did.
TEST_F(XMLDOMEditing, BadInputGivesItsError) {
  // ok is the text the harness must show for OK after the section. For MissingAttribute the error
  // is raised yet OK still reads 1.
  struct Case {
    const char* name;
    const char* steps;
    int32_t error;
    const char* ok;
  };
  const Case cases[] = {
      {"BadName", "x:=XML add element(r; \"a b\")\n", -9918, "0"},
      {"BadPath", "x:=XML add element(r; \"Root/b[0]\")\n", -9918, "0"},
      {"BadRoot", "x:=XML new tree(\"1st\")\n", -9918, "0"},
      {"BadAttributeName", "XML set attributes(r; \"a\"; 1; \"no good\"; 2)\n", -9918, "0"},
      {"EmptyAttributeName", "XML set attributes(r; \"a\"; 1; \"\"; 2)\n", -9923, "0"},
      {"BadNewName", "XML set element name(r; \"<x>\")\n", -9918, "0"},
      {"MissingAttribute", "XML remove attribute(r; \"none\")\n", -9930, "1"},
      {"NoPathElement", "XML set element value(r; \"Other/A\"; 1)\n", -9925, "0"},
      {"InstructionWithoutData", "x:=XML add child node(r; 3; \"target\")\n", -9760, "0"},
      {"TextOnDocument", "d:=XML document node(r)\nx:=XML add child node(d; 6; \"t\")\n", -9760, "0"},
      {"UnknownKind", "x:=XML add child node(r; 4; \"t\")\n", -9760, "0"},
      {"EmptyValue", "x:=XML add child node(r; 2; \"\")\n", -9760, "0"},
      {"BadDocType", "d:=XML document node(r)\nx:=XML add child node(d; 10; \"r PUBLIC x\")\n", -9760, "0"},
      // XML has no public identifier without a system one: such a declaration would not read back.
      {"PublicIdWithoutSystemId", "d:=XML document node(r)\nx:=XML add child node(d; 10; \"r PUBLIC \\\"-//Q7//x\\\"\")\n", -9760, "0"},
      {"ArraysOfDifferentSizes", "x:=XML add element from arrays(r; \"E\"; n; v)\n", -9922, "0"},
      {"CloseWithAnElement", "e:=XML add element(r; \"E\")\nXML close tree(e)\n", -9926, "0"},
  };
  std::string methods;
  for (const Case& c : cases) {
    methods += std::string("=== ") + c.name + "\n";
    methods += "r:=XML new tree(\"Root\")\n";
    methods += c.steps;
    methods += "ok:=OK\n";
  }
  // EarlierPairsKept: the pair before the empty attribute name is still set, so "a" reads back as
  // "1" and the element ends with one attribute.
  methods +=
      "=== EarlierPairsKept\n"
      "r:=XML new tree(\"Root\")\n"
      "XML set attributes(r; \"a\"; 1; \"\"; 2)\n"
      "XML get attribute value(r; \"a\"; a)\n"
      "count:=XML count attributes(r)\n";
  ASSERT_TRUE(fHarness.AddMethods(methods));
  // n has two elements and v one, so ArraysOfDifferentSizes passes arrays of unequal length.
  fHarness.DefineArray("n", kCV_TextArray, 2);
  fHarness.DefineArray("v", kCV_TextArray, 1);
  // Each section starts a new tree, so a failing case cannot affect the next.
  for (const Case& c : cases) {
    fHarness.Run(c.name);
    ExpectErrors(c.name, {c.error});
    EXPECT_EQ(fHarness.Var("ok"), c.ok) << c.name;
  }
  fHarness.Run("EarlierPairsKept");
  EXPECT_EQ(fHarness.Var("a"), Quoted("1"));
  EXPECT_EQ(fHarness.Var("count"), "1");
}

TEST_F(XMLDOMEditing, SavingReplacesFilesWhole) {
  fs::path file = fs::path(fFolder) / "saved.xml";
  // The old file is much longer than the new document, so any tail left from it would break the
  // exact comparison below.
  WriteFile(file, "<?xml version='1.0'?><Long>" + std::string(4000, 'x') + "</Long>\n");
  SetText("path", file.string());
  // The parent folder of missingPath does not exist, so saving there must fail without creating
  // it.
  SetText("missingPath", (fs::path(fFolder) / "no such folder" / "saved.xml").string());
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Save\n"
      "r:=XML new tree(\"r\")\n"
      "XML set attributes(r; \"a\"; \"1\")\n"
      "XML save tree to file(r; path)\n"
      "ok:=OK\n"
      "XML save tree to variable(r; blob)\n"
      "=== Missing\n"
      "r:=XML new tree(\"r\")\n"
      "XML save tree to file(r; missingPath)\n"
      "ok:=OK\n"));
  // blob starts empty, so its size afterwards is the size of what save tree to variable wrote.
  ChampVar blob;
  BuildEmptyCV(kCV_Blob, 0, blob);
  fHarness.SetVar("blob", blob);
  DisposeCV(blob);
  ASSERT_EQ(fHarness.Run("Save"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("ok"), "1");
  std::string saved = ReadFile(file);
  // Exactly the short text: the byte-order mark, the declaration, the root, nothing of the old file.
  const std::string expected =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n<r a=\"1\"/>\n";
  EXPECT_EQ(saved, expected);
  // The saved variable holds the same bytes as the file, so its size equals the expected text's
  // length.
  EXPECT_EQ(fHarness.Var("blob"), "blob " + std::to_string(expected.size()));
  if (HaveXmllint()) {
    bool ok = false;
    Output("xmllint --nonet --noout '" + file.string() + "' 2>/dev/null", &ok);
    EXPECT_TRUE(ok);
  }

  fHarness.Run("Missing");
  EXPECT_EQ(fHarness.Var("ok"), "0");
  ExpectErrors("Missing", {-45});
  // The failed save did not create the missing folder.
  EXPECT_FALSE(fs::exists(fs::path(fFolder) / "no such folder"));
  // Nothing half-written is left beside the saved file.
  int entries = 0;
  // canonical.xml, the file Canonical writes, is left out of the count. saved.xml should be the
  // only other entry.
  for (const auto& entry : fs::directory_iterator(fFolder)) entries += entry.path().filename() != "canonical.xml";
  EXPECT_EQ(entries, 1);
}

TEST_F(XMLDOMEditing, WholeTreeCommands) {
  // The source declares ISO-8859-1 and a doctype with a system identifier. Its Item value,
  // "UTF-16", must not be mistaken for an encoding.
  SetText("xml", "<?xml version='1.0' encoding='ISO-8859-1'?><!DOCTYPE Root SYSTEM 'r.dtd'><Root><Item>UTF-16</Item></Root>");
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Run\n"
      "r:=XML parse text(xml)\n"
      "name:=XML tree information(r; 3)\n"
      "system:=XML tree information(r; 2)\n"
      "encoding:=XML tree information(r; 4)\n"
      "version:=XML tree information(r; 5)\n"
      "other:=XML tree information(r; 9)\n"
      "XML last parse error(r; message; line; column)\n"
      "okError:=OK\n"
      "XML set tree options(r; \"ISO-8859-1\"; False; False)\n"
      "XML save tree to variable(r; whole)\n"
      "item:=XML first child element(r)\n"
      "XML save tree to variable(item; part)\n"
      "doc:=XML document node(item)\n"
      "root:=XML root element(doc)\n"
      "sameRoot:=(root=r)\n"
      "XML set tree options(r; \"no such encoding\")\n"
      "kept:=XML tree information(r; 4)\n"
      "XML set tree options(r; \"UTF-8\"; True; True)\n"
      "XML save tree to variable(r; pretty)\n"
      "n:=XML new tree(\"x:Root\"; \"urn:q7\")\n"
      "XML last parse error(n; newMessage; newLine)\n"
      "c:=XML add element(n; \"x:Child\")\n"
      "XML set tree options(n; \"UTF-8\"; False; False)\n"
      "XML save tree to variable(n; spaced)\n"
      "XML close tree(r)\n"
      "okClose:=OK\n"
      "=== Closed\n"
      "XML last parse error(r; message)\n"
      "ok:=OK\n"));
  // One run covers parsing, tree information, saving a whole tree and an element alone, changing
  // options, a namespaced new tree and closing.
  ASSERT_EQ(fHarness.Run("Run"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("name"), Quoted("Root"));
  EXPECT_EQ(fHarness.Var("system"), Quoted("r.dtd"));
  EXPECT_EQ(fHarness.Var("encoding"), Quoted("ISO-8859-1"));
  EXPECT_EQ(fHarness.Var("version"), Quoted("1.0"));
  // Selector 9 gives an empty text rather than an error.
  EXPECT_EQ(fHarness.Var("other"), Quoted(""));
  // After a parse with no error, the message is empty, the line is 0 and OK stays 1.
  EXPECT_EQ(fHarness.Var("message"), Quoted(""));
  EXPECT_EQ(fHarness.Var("line"), "0");
  EXPECT_EQ(fHarness.Var("okError"), "1");
  // Unicode text whose declaration names the one-byte encoding; the value "UTF-16" is left alone.
  EXPECT_EQ(Text("whole").rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"", 0), 0u) << Text("whole");
  EXPECT_NE(Text("whole").find("<!DOCTYPE Root SYSTEM \"r.dtd\">"), std::string::npos) << Text("whole");
  // Saving an element on its own gives just its markup, with no declaration.
  EXPECT_EQ(Text("part"), "<Item>UTF-16</Item>");
  EXPECT_EQ(fHarness.Var("sameRoot"), "true");
  // An unknown encoding name leaves the tree's earlier encoding in place.
  EXPECT_EQ(fHarness.Var("kept"), Quoted("ISO-8859-1"));
  EXPECT_NE(Text("pretty").find("standalone=\"yes\""), std::string::npos) << Text("pretty");
  // With the last two options true, the declaration says standalone and child elements are
  // indented by two spaces on their own lines.
  EXPECT_NE(Text("pretty").find("\n  <Item>UTF-16</Item>\n"), std::string::npos) << Text("pretty");
  EXPECT_EQ(fHarness.Var("newMessage"), Quoted(""));
  EXPECT_EQ(fHarness.Var("newLine"), "0");
  // The namespace from the new tree is declared once on the root. The child added with the same
  // prefix needs no declaration of its own.
  EXPECT_NE(Text("spaced").find("<x:Root xmlns:x=\"urn:q7\"><x:Child/></x:Root>"), std::string::npos)
      << Text("spaced");
  EXPECT_EQ(fHarness.Var("okClose"), "1");
  // After XML close tree, any use of the tree reference is refused, OK reads 0 and one error is
  // raised.
  fHarness.Run("Closed");
  EXPECT_EQ(fHarness.Var("ok"), "0");
  ExpectErrors("Closed", {-9927});
}

}  // namespace
