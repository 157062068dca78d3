// The XML format on the data commands' test database (People: 1 Name alpha 40, 2 Active boolean,
// 3 Rank integer, 6 Price real): exports checked byte for byte and by xmllint (well-formed, valid
// against the DTD inside or beside them, values given back as written), imports of hand-made
// documents with the format's edge cases, round trips, validation, and documents that ask for what is
// never loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "language/runtime/language_context.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "testing/harness/record_test_database.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/tools/importexport/ie_test_support.h"
#include "tools/importexport/ie.h"
#include "tools/importexport/ie_entry.h"
#include "tools/importexport/ie_field.h"
#include "tools/importexport/ie_settings.h"
#include "tools/importexport/xml_ie.h"

// Xerces-C 3.2.4 loses three small blocks of every document type declaration that names an outside
// DTD (whether or not the DTD is then read); the leak checker is told to pass over them.
extern "C" const char* __lsan_default_suppressions() { return "leak:xercesc_3_2::IGXMLScanner::scanDocTypeDecl\nleak:xercesc_3_2::XMLScanner::scanProlog\n"; }

namespace {

using kelp::VString;
using kelp::VValueBag;

using ie_test::ReadFile;
using ie_test::Shell;
using ie_test::WriteFile;

// Name, Rank, Price and Active of People.
const char* const kFourFields =
    "<field table_no=\"1\" field_no=\"1\"/><field table_no=\"1\" field_no=\"3\"/>"
    "<field table_no=\"1\" field_no=\"6\"/><field table_no=\"1\" field_no=\"2\"/>";

// xmllint's verdict on a file: its messages and exit status.
std::string Lint(const std::string& options, const std::string& path) {
  // The messages go to stdout with the exit status after them, so a file xmllint accepts without a
  // word answers exactly "rc=0\n"; any warning or error comes before that line and makes the
  // comparison fail.
  return Shell("xmllint " + options + " --noout '" + path + "' 2>&1; echo rc=$?");
}

// Each test works in a folder of its own made by RecordFolderTest under this prefix; fFolder and
// Path name files in it, and fData holds the test database with its harness.
class XMLFormat : public ie_test::RecordFolderTest {
 protected:
  XMLFormat() : RecordFolderTest("q7_xml_ie_") {}

  VDBLanguageContext* Context() { return fData->Harness().GetContext(); }
  std::string Run(const std::string& text) { return fData->Run(text); }
  // The database is flushed first so that records saved through the language are in the data file
  // the outside SQLite query reads.
  std::string SQLite(const std::string& sql) {
    fData->Flush();
    return strata_test::RunSQLite(fData->Db().DataPath(), sql);
  }
  // The top attributes go on the settings-import-export element and body becomes its children; a
  // buffer the settings reader refuses fails the test with the text shown, and the bag is still
  // returned.
  static kelp::VRefPtr<VValueBag> Bag(const std::string& top, const std::string& body) {
    auto bag = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag);
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings-import-export format=\"XML\" " + top +
                       ">" + body + "</settings-import-export>";
    EXPECT_EQ(IE_Settings::CreateBagFromSettingsBuffer(text, *bag), kelp::VE_OK) << text;
    return bag;
  }
  // The context's error is cleared after the call so that an error left by one export does not
  // show in the next Run; the answer is DoExport's own.
  bool Export(const std::string& path, const std::string& top, const std::string& body) {
    auto bag = Bag(top, body);
    auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(path))));
    VString out;
    bool ok = DoExport(true, Context(), file.Get(), 0, bag.Get(), false, out);
    Context()->SetError(0);
    return ok;
  }
  // Import mirrors Export: it builds the same kind of settings bag, keeps DoImport's answer and
  // clears the context's error afterwards.
  bool Import(const std::string& path, const std::string& top, const std::string& body) {
    auto bag = Bag(top, body);
    auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(path))));
    VString out;
    bool ok = DoImport(true, Context(), file.Get(), bag.Get(), false, out);
    Context()->SetError(0);
    return ok;
  }
  // Name and price are language expressions, not texts, so callers pass quoted names; Active is
  // set by the comparison (1=1) or (1=2). "undefined | none" is the answer of a script that leaves
  // no value and no error.
  void AddPeople(const std::string& name, int rank, const std::string& price, bool active) {
    ASSERT_EQ(Run("Create new record([People])\n[People]Name:=" + name + "\n[People]Rank:=" + std::to_string(rank) +
                  "\n[People]Price:=" + price + "\n[People]Active:=(1=" + (active ? "1" : "2") +
                  ")\nSave current record([People])\nSelect all records([People])"),
              "undefined | none");
  }
  // One line per record, sorted by Name; printf('%g') makes 1 and 1.0 print alike, so stored
  // values compare independently of their column's type.
  std::string People() {
    return SQLite("SELECT Name||'|'||printf('%g',Rank)||'|'||printf('%g',Price)||'|'||Active FROM v_People ORDER BY Name;");
  }
};

// The documented example: a table Clients (made here by an import) with the fields Name and City, one
// record, indentation on, Windows line ends, UTF-8, no DTD.
TEST_F(XMLFormat, TheClientsExampleByteForByte) {
  std::string source = Path("source.xml");
  WriteFile(source, "<?xml version=\"1.0\"?>\n<Root><Clients><Name>Smith</Name><City>Paris</City></Clients></Root>\n");
  // The import creates the table from the document, taking its field names from the field
  // elements; it becomes table 4, as the next line checks.
  ASSERT_TRUE(Import(source, "table_no=\"1\" create_table=\"true\" table_name=\"Clients\"", ""));
  ASSERT_EQ(Run("$0:=Table name(4)+\" \"+Field name(4;1)+\" \"+Field name(4;2)"), "'Clients Name City' | none");
  ASSERT_EQ(Run("Select all records([Clients])"), "undefined | none");
  std::string path = Path("clients.xml");
  ASSERT_TRUE(Export(path, "table_no=\"4\" platform=\"win\" encoding=\"UTF-8\"",
                     "<xml_settings export_dtd_mode=\"none\" with_indentation=\"true\"/>"
                     "<field table_no=\"4\" field_no=\"1\"/><field table_no=\"4\" field_no=\"2\"/>"));
  // The platform "win" gives the "\r\n" line ends, with_indentation one tab per level, and
  // export_dtd_mode "none" leaves no DOCTYPE between the declaration and the comment.
  EXPECT_EQ(ReadFile(path),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<!--Records exported from a Q7 database-->\r\n"
            "<Root>\r\n"
            "\t<Clients>\r\n"
            "\t\t<Name>Smith</Name>\r\n"
            "\t\t<City>Paris</City>\r\n"
            "\t</Clients>\r\n"
            "</Root>\r\n");
  EXPECT_EQ(Lint("", path), "rc=0\n");
}

TEST_F(XMLFormat, EveryDTDModeWritesADocumentXmllintAccepts) {
  AddPeople("\"Ann\"", 1, "1.5", true);
  AddPeople("\"Bob\"", 2, "2.25", false);
  // One export per case: mustHold is a piece of text that must appear in the document, and
  // lintOptions, when not empty, a second xmllint run that must also pass.
  struct Case {
    const char* name;
    std::string xmlSettings;
    std::string lintOptions;  // the check that must pass besides plain well-formedness
    std::string mustHold;
  };
  const Case cases[] = {
      {"generate-inside", "export_dtd_mode=\"generate-inside\"", "--valid",
       "<!DOCTYPE Root [\n<!ELEMENT Name (#PCDATA)>\n<!ELEMENT Rank (#PCDATA)>\n<!ELEMENT Price (#PCDATA)>\n"
       "<!ELEMENT Active (#PCDATA)>\n<!ELEMENT People (Name?, Rank?, Price?, Active?)>\n<!ELEMENT Root (People*)>\n]>\n"},
      {"generate-outside", "export_dtd_mode=\"generate-outside\"", "--dtdvalid " + Path("people.dtd"),
       "<!DOCTYPE Root SYSTEM \"people.dtd\">\n"},
      {"reference and style sheet",
       "export_dtd_mode=\"reference\" export_dtd_name=\"ext.dtd\" export_xsl_mode=\"reference\" export_xsl_name=\"s.xsl\"",
       "", "<!DOCTYPE Root SYSTEM \"ext.dtd\">\n<?xml-stylesheet type=\"text/xsl\" href=\"s.xsl\"?>\n<Root>"},
      {"none", "export_dtd_mode=\"none\"", "", "-->\n<Root>\n\t<People>\n\t\t<Name>Ann</Name>"},
      {"one line", "export_dtd_mode=\"generate-inside\" with_indentation=\"false\"", "--valid",
       "<Root><People><Name>Ann</Name><Rank>1</Rank>"},
  };
  // people.dtd is removed before each export so that the exists check at the end of the loop sees
  // only the file that this case wrote.
  for (const Case& c : cases) {
    std::filesystem::remove(Path("people.dtd"));
    std::string path = Path("people.xml");
    ASSERT_TRUE(Export(path, "table_no=\"1\" platform=\"unix\"", "<xml_settings " + c.xmlSettings + "/>" + kFourFields))
        << c.name;
    std::string document = ReadFile(path);
    EXPECT_NE(document.find(c.mustHold), std::string::npos) << c.name << "\n" << document;
    EXPECT_EQ(Lint("", path), "rc=0\n") << c.name;
    if (!c.lintOptions.empty()) {
      EXPECT_EQ(Lint(c.lintOptions, path), "rc=0\n") << c.name;
    }
    EXPECT_EQ(std::filesystem::exists(Path("people.dtd")), std::string(c.name) == "generate-outside") << c.name;
  }
  // After the loop people.xml holds the last case, "one line": without indentation not even the
  // declaration is followed by a line end.
  EXPECT_EQ(ReadFile(Path("people.xml")).find('\n'), std::string::npos) << "one line: no line end at all";
  // Nothing is left behind but the documents.
  for (const auto& entry : std::filesystem::directory_iterator(fFolder))
    EXPECT_EQ(entry.path().filename().string().find(".q7tmp"), std::string::npos) << entry.path();
}

// Markup characters, a control character, a carriage return and characters ISO-8859-1 cannot hold:
// xmllint reads the value back as it was (the control character, which XML cannot carry, left out).
TEST_F(XMLFormat, ValuesComeBackThroughXmllintAsWritten) {
  // The value holds two markup characters, the control character 1, "é" (which ISO-8859-1 holds),
  // an emoji (which it does not) and a carriage return (code 13).
  AddPeople("\"a<b&c\"+Character from code(1)+\"é😀\"+Character from code(13)+\"z\"", 1, "1", true);
  std::string path = Path("latin.xml");
  ASSERT_TRUE(Export(path, "table_no=\"1\" encoding=\"ISO-8859-1\" platform=\"unix\"",
                     "<xml_settings export_dtd_mode=\"generate-inside\"/>" + std::string(kFourFields)));
  std::string document = ReadFile(path);
  EXPECT_EQ(document.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", 0), 0u);
  // "é" is written as the single byte 0xE9 of ISO-8859-1, the emoji as a character reference, the
  // carriage return as "&#13;" so that a parser does not turn it into a line end, and character 1
  // not at all.
  EXPECT_NE(document.find("<Name>a&lt;b&amp;c\xE9&#x1F600;&#13;z</Name>"), std::string::npos) << document;
  EXPECT_EQ(Lint("--valid", path), "rc=0\n");
  // The trailing "\n" is xmllint's own; the "\r" before "z" shows that the carriage return
  // survived the parse.
  EXPECT_EQ(Shell("xmllint --xpath 'string(//Name)' '" + path + "'"), "a<b&cé😀\rz\n");
}

// The engine is made with no language context; CleanXMLName reads only the settings, and the first
// cases show that these settings replace spaces.
TEST(XMLNames, CleanXMLNameMakesNamesOfXML) {
  IE_Settings settings(0, false);
  XML_IE engine(nullptr, &settings);
  struct Case {
    const char* name;
    int32_t number;
    const char* defaultName;
    const char* cleaned;
  };
  // "1abc" cannot start a name, so it becomes "Field_" followed by its number 2; "XML" gets "_" as
  // "xmlTable" does, so the test for "xml" ignores case; "a<b" with number 0 is just "Field_"; the
  // empty name stays empty.
  const Case cases[] = {
      {"First Name", 3, "Field_", "First_Name"}, {"1abc", 2, "Field_", "Field_2"},
      {"xmlTable", 1, "Table_", "_xmlTable"},    {"XML", 1, "Table_", "_XML"},
      {"-dash", 4, "Field_", "Field_4"},         {"élan", 1, "Field_", "élan"},
      {"a<b", 0, "Field_", "Field_"},            {"", 5, "Field_", ""},
  };
  for (const Case& c : cases) {
    VString name(c.name);
    engine.CleanXMLName(name, c.number, VString(c.defaultName));
    EXPECT_EQ(name.ToUTF8(), c.cleaned) << c.name;
  }
  settings.fReplaceSpaces = false;
  VString name("First Name");
  engine.CleanXMLName(name, 1, VString("Field_"));
  EXPECT_EQ(name.ToUTF8(), "First Name");
}

// The import engine on hand-made documents: the stream fields from the first record, values by
// position, long texts, the result-set root, refused documents.
class XMLReader : public testing::Test {
 protected:
  // The folder is named after the process id so that test processes running side by side do not
  // share it, and it is cleared first of anything an earlier run left.
  void SetUp() override {
    fFolder = std::filesystem::temp_directory_path() / ("q7_xml_reader_" + std::to_string(::getpid()));
    std::filesystem::remove_all(fFolder);
    std::filesystem::create_directories(fFolder);
  }
  void TearDown() override { std::filesystem::remove_all(fFolder); }
  // An engine on a file holding text; the answer of its ReadHeader in *header.
  std::unique_ptr<IE_Settings> Reader(const std::string& text, int32_t* header) {
    std::string path = (fFolder / "in.xml").string();
    WriteFile(path, text);
    auto settings = std::make_unique<IE_Settings>(0, true);
    settings->fFilePath = VString(path);
    settings->fReportXMLErrors = false;
    settings->SetIE(new XML_IE(nullptr, settings.get()));
    *header = settings->GetIE()->ReadHeader();
    return settings;
  }
  // Every record's values (texts joined by "|"), after BuildCurrentRecord.
  static std::vector<std::string> Records(IE_Settings& settings) {
    IE* engine = settings.GetIE();
    IE_Item item(nullptr, 0, VString("v"));
    for (IE_Field* field : settings.GetStreamFields()) field->SetLinkItem(&item, true);
    std::vector<std::string> out;
    EXPECT_EQ(engine->InitBaseRecord(), 0);
    engine->fBatchStart = 0;
    for (int32_t k = 0; k < 100; ++k) {
      int32_t result = engine->GetStreamRecord();
      if (result == -1) break;
      // A row is taken only when this call moved fCurrentRecord on to k + 1, that is, when it read
      // a record; a call that reached the end without one adds nothing.
      if (engine->fCurrentRecord == k + 1) {
        std::string row;
        for (size_t f = 0; f < settings.GetStreamFields().size(); ++f) {
          VString value;
          settings.GetStreamFields()[f]->GetFormattedValue(value, k, true, false);
          row += (f ? "|" : "") + value.ToUTF8();
        }
        out.push_back(row);
      }
      if (result != 0) break;
    }
    return out;
  }
  // Each stream field as "name:kind ", in order, which shows both the fields the first record
  // produced and the kind given to each.
  static std::string Fields(const IE_Settings& settings) {
    std::string out;
    for (IE_Field* field : settings.GetStreamFields()) {
      out += field->GetFieldName().ToUTF8() + ":" + std::to_string(field->GetKind()) + " ";
    }
    return out;
  }

  std::filesystem::path fFolder;
};

// The first record fixes the fields a, b, c. In the second, "y" goes to the first field although
// its element is b: values follow position, not name, and a missing third field is empty. In the
// third, text of the nested <i> and the attribute are dropped and the entity and character
// references are decoded.
TEST_F(XMLReader, StreamFieldsComeFromTheFirstRecordAndValuesGoByPosition) {
  std::string longText(300, 'w');
  int32_t header = 0;
  auto settings = Reader("<?xml version=\"1.0\"?>\n<Root>\n <r><a>1</a><b>x</b><c>" + longText +
                             "</c></r>\n <r><b>y</b><a>2</a></r>\n <r><a>3<i>lost</i></a><b attr=\"n\">&lt;&#233;</b></r>\n</Root>",
                         &header);
  ASSERT_EQ(header, 0);
  ASSERT_EQ(settings->GetIE()->BuildCurrentRecord(), 0);
  EXPECT_EQ(Fields(*settings), "a:1 b:0 c:2 ");
  EXPECT_EQ(Records(*settings), (std::vector<std::string>{"1|x|" + longText, "y|2|", "3|<é|"}));
}

// ERRORCODE, DATABASE and META are children of the root but not records; only the ROW elements
// give rows, so META's x never becomes a field.
TEST_F(XMLReader, UnderAResultSetRootOnlyRowsAreRecords) {
  int32_t header = 0;
  auto settings = Reader("<?xml version=\"1.0\"?><FMPDSORESULT><ERRORCODE>0</ERRORCODE><DATABASE>d</DATABASE>"
                         "<ROW><n>1</n></ROW><META><x>no</x></META><ROW><n>2</n></ROW></FMPDSORESULT>",
                         &header);
  ASSERT_EQ(header, 0);
  ASSERT_EQ(settings->GetIE()->BuildCurrentRecord(), 0);
  EXPECT_EQ(Fields(*settings), "n:1 ");
  EXPECT_EQ(Records(*settings), (std::vector<std::string>{"1", "2"}));
}

TEST_F(XMLReader, DocumentsThatAreRefused) {
  const char* const documents[] = {
      "<Root><r><a>1</a></r></Root>",                                      // no declaration
      "<?xml version=\"1.0\"?>\n<Root>\n<r>\n<a>1</a>\n<b>2</c>\n</r></Root>",  // not well formed on line 5
      "a,b,c\n1,2,3\n",                                                     // no XML at all
      "",                                                                   // empty
  };
  for (const char* document : documents) {
    int32_t header = 0;
    auto settings = Reader(document, &header);
    EXPECT_EQ(header, -1) << document;
  }
}

// Round trips: People exported and imported back into the emptied table, and into a new table made
// from the document.
TEST_F(XMLFormat, AnExportImportsBackIntoTheTableAndIntoANewOne) {
  // The names carry "&", "<", ">" and "é" so that escaping is exercised both ways, and the prices
  // include a negative and a zero.
  AddPeople("\"Ann & Co <x>\"", 1, "1.5", true);
  AddPeople("\"Bob é\"", 2, "-2.25", false);
  AddPeople("\"Cid\"", 300, "0", true);
  std::string original = People();
  std::string path = Path("people.xml");
  // generate-outside writes the DTD beside the document, which the validated import further down
  // needs. The first import creates Copy from the document, and only Name, Rank and Price are
  // compared, not Active.
  ASSERT_TRUE(Export(path, "table_no=\"1\"", std::string("<xml_settings export_dtd_mode=\"generate-outside\"/>") + kFourFields));
  ASSERT_TRUE(Import(path, "table_no=\"1\" create_table=\"true\" table_name=\"Copy\"", ""));
  const std::string three = "SELECT Name||'|'||printf('%g',Rank)||'|'||printf('%g',Price) FROM v_";
  EXPECT_EQ(SQLite(three + "Copy ORDER BY Name;"), SQLite(three + "People ORDER BY Name;"));
  EXPECT_NE(SQLite(three + "Copy ORDER BY Name;").find("Ann & Co <x>|1|1.5\n"), std::string::npos);
  ASSERT_EQ(Run("Select all records([People])\nDelete selected records([People])"), "undefined | none");
  // With validation on, the parse reads the DTD that the export wrote beside the document; the
  // refilled People must equal the People read before the export.
  ASSERT_TRUE(Import(path, "table_no=\"1\"", std::string("<xml_settings validate_xml=\"true\"/>") + kFourFields));
  EXPECT_EQ(People(), original);
}

TEST_F(XMLFormat, ValidationWithTheAlternateDTD) {
  std::string dtd = Path("alt.dtd");
  WriteFile(dtd, "<!ELEMENT Root (P*)><!ELEMENT P (Name, Rank)><!ELEMENT Name (#PCDATA)><!ELEMENT Rank (#PCDATA)>");
  std::string valid = Path("valid.xml"), invalid = Path("invalid.xml");
  // The documents name a DTD that does not exist: the alternate one is read in its place.
  WriteFile(valid, "<?xml version=\"1.0\"?>\n<!DOCTYPE Root SYSTEM \"gone.dtd\">\n<Root><P><Name>v</Name><Rank>1</Rank></P></Root>\n");
  WriteFile(invalid, "<?xml version=\"1.0\"?>\n<!DOCTYPE Root SYSTEM \"gone.dtd\">\n<Root><P><Name>a</Name><Rank>1</Rank></P>\n"
                     "<P><Rank>2</Rank></P></Root>\n");
  std::string settings = "<xml_settings validate_xml=\"true\" import_alternate_dtd=\"" + dtd + "\"/>"
                         "<field table_no=\"1\" field_no=\"1\"/><field table_no=\"1\" field_no=\"3\"/>";
  ASSERT_TRUE(Import(valid, "table_no=\"1\"", settings));
  EXPECT_EQ(SQLite("SELECT Name||Rank FROM v_People;"), "v1\n");
  // The invalid one is refused whole, with the parser's line and column (error -9933, validation on).
  std::string answer = Run("Import records(\"" + invalid + "\";\"<?xml version='1.0'?><settings-import-export format='XML' "
                           "table_no='1'><xml_settings validate_xml='true' import_alternate_dtd='" + dtd +
                           "'/><field table_no='1' field_no='1'/><field table_no='1' field_no='3'/>"
                           "</settings-import-export>\")\n$0:=OK");
  // OK is 0 after the refused import, and the table still holds only the valid document's record:
  // nothing of the invalid one was imported, not even its first, valid P.
  EXPECT_EQ(answer.substr(0, 4), "0 | ") << answer;
  EXPECT_NE(answer.find("-9933"), std::string::npos) << answer;
  EXPECT_EQ(SQLite("SELECT Name||Rank FROM v_People;"), "v1\n");
}

// Documents that ask for a local file, a remote DTD or an exploding entity import nothing of them.
TEST_F(XMLFormat, OutsideEntitiesAndExpansionsAreRefused) {
  std::string secret = Path("secret.txt");
  WriteFile(secret, "TOP-SECRET");
  // l0 is "ha" and each following entity is ten references to the one before it, so &l9; would
  // expand to 10^9 copies of "ha", two billion characters.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE Root [<!ENTITY l0 \"ha\">";
  for (int k = 1; k <= 9; ++k) {
    std::string refs;
    for (int n = 0; n < 10; ++n) refs += "&l" + std::to_string(k - 1) + ";";
    laughs += "<!ENTITY l" + std::to_string(k) + " \"" + refs + "\">";
  }
  laughs += "]><Root><P><Name>&l9;</Name></P></Root>";
  const std::string documents[] = {
      "<?xml version=\"1.0\"?>\n<!DOCTYPE Root [<!ENTITY x SYSTEM \"file://" + secret + "\">]>\n<Root><P><Name>&x;</Name></P></Root>",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE Root [<!ENTITY x SYSTEM \"" + secret + "\">]>\n<Root><P><Name>&x;</Name></P></Root>",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE Root SYSTEM \"http://127.0.0.1:9/remote.dtd\">\n<Root><P><Name>r</Name></P></Root>",
      laughs,
  };
  // Each document is imported with validation off and on; the imports' answers are ignored, and
  // only the table matters: no Name may hold the file's text or expanded "ha"s.
  for (const std::string& document : documents) {
    std::string path = Path("hostile.xml");
    WriteFile(path, document);
    for (const char* validate : {"false", "true"})
      Import(path, "table_no=\"1\"", std::string("<xml_settings validate_xml=\"") + validate + "\"/><field table_no=\"1\" field_no=\"1\"/>");
    EXPECT_EQ(SQLite("SELECT count(*) FROM v_People WHERE Name LIKE '%TOP-SECRET%' OR Name LIKE '%hahaha%';"), "0\n")
        << document;
  }
}

}  // namespace
