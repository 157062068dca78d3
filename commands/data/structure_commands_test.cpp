// The structure and SQL export commands through method text: the structure's XML text checked by
// xmllint against the shipped DTD and read back into an empty database, the refusals of the import,
// and the SQL files read back by the sqlite3 tool.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/structure_definition.h"
#include "core/value/conversions.h"
#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vprocess.h"
#include "platform/basalt/vstring.h"
#include "structure/structure_xml.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/platform/basalt/shell_test_support.h"
#include "testing/support/structure/structure_test_support.h"
#include "ui/file_dialogs.h"

namespace {

using structure_test::TableDescription;

kelp::VRefPtr<kelp::VValueBag> Index(const char* name, std::vector<std::pair<const char*, const char*>> fields) {
  auto index = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  index->SetAttribute("name", name);
  for (const auto& [table, field] : fields) index->AddElement("field_ref", structure_test::MakeFieldRef(table, field).Get());
  return index;
}

// People (Name covered by two indexes), Cities related from People, and "(Old)", a table named in
// parentheses, with an index of its own.
kelp::VRefPtr<kelp::VValueBag> SampleStructure() {
  std::vector<TableDescription> tables = {
      {"People", {{"Name", kStrataField_String, 40}, {"Rank", kStrataField_Long}, {"City", kStrataField_String, 40},
                  {"Price", kStrataField_Real}, {"Notes", kStrataField_Text}}},
      {"Cities", {{"Name", kStrataField_String, 40}}},
      {"(Old)", {{"Code", kStrataField_Long}}},
  };
  kelp::VRefPtr<kelp::VValueBag> base = structure_test::MakeStructureBag(tables);
  base->AddElement("relation", structure_test::MakeRelation("People", "City", "Cities", "Name").Get());
  base->AddElement("index", Index("by name", {{"People", "Name"}}).Get());
  base->AddElement("index", Index("by name and rank", {{"People", "Name"}, {"People", "Rank"}}).Get());
  base->AddElement("index", Index("old codes", {{"(Old)", "Code"}}).Get());
  return base;
}

// A database and the language harness on it (the application database while it lives).
struct Session {
  explicit Session(const kelp::VRefPtr<kelp::VValueBag>& structure) : fDb(structure, true) {
    if (!fDb.IsReady()) return;
    fDb.Database()->SynchronizeFromStrataStructure(true);
    fHarness = std::make_unique<VLanguageHarness>(fDb.Database());
  }
  bool IsReady() const { return fHarness && fHarness->Problems().empty(); }
  // "<$0 described> | <error codes, or none>".
  std::string Run(const std::string& text, const std::vector<ChampVar>& parameters = {}) {
    std::string name = "Structure_" + std::to_string(++fMethods);
    if (!fHarness->AddMethod(name, text)) return "not added: " + text;
    fHarness->Run(name, parameters);
    std::string errors;
    for (const auto& error : fHarness->Errors()) errors += (errors.empty() ? "" : ",") + std::to_string(error.code);
    return fHarness->Result() + " | " + (errors.empty() ? "none" : errors);
  }
  // The structure's XML text as 1311 gives it.
  std::string ExportText() {
    std::string described = Run("Export structure to XML($0)");
    kelp::VString text;
    if (described.substr(described.size() - 6) != "| none" || !CVToString(fHarness->ResultValue(), text)) return described;
    return text.ToUTF8();
  }
  std::string Import(const std::string& xml) {
    ChampVar text = test_cells::Text(xml.c_str());
    std::string answer = Run("OK:=1\nImport structure from XML($1)\n$0:=OK", {text});
    effcv(text);
    return answer;
  }
  void Flush() {
    auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    if (manager) manager->FlushCache(true, false, 206);
  }

  structure_test::TestDatabase fDb;
  std::unique_ptr<VLanguageHarness> fHarness;
  int fMethods = 0;
};

// What command prints on both its streams; a failing status fails the calling test.
std::string Shell(const std::string& command) { return basalt_test::RunShell(command + " 2>&1"); }

// The program's resources: Q7_RESOURCES, else those of the source tree the tests were built from.
std::string ResourcesFolder() {
  if (const char* resources = std::getenv("Q7_RESOURCES")) return resources;
  const char* source = std::getenv("Q7_SOURCE_DIR");
  return std::string(source ? source : ".") + "/resources";
}

// The text without what belongs to the base itself (its identity and its properties, which change as
// methods are added), so that two databases' tables, relations and indexes compare.
std::string WithoutBaseProperties(std::string text) {
  size_t base = text.find("<base ");
  if (base != std::string::npos) text.replace(base, text.find('>', base) - base + 1, "<base>");
  size_t extra = text.find("<base_extra");
  if (extra != std::string::npos) {
    size_t open = text.find('>', extra);
    size_t end = text[open - 1] == '/' ? open + 1 : text.find("</base_extra>", extra) + 13;
    text.erase(extra, end - extra);
  }
  return text;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

class StructureCommands : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    // The program's resources folder, as the application sets it: the definitions' document type is
    // read from its DTD folder.
    if (!kelp::VProcess::Get()) fProcess = std::make_unique<kelp::VProcess>();
    kelp::VProcess::Get()->SetFolder(kelp::MakeOsType("RSRC"),
                                     kelp::VString(std::filesystem::absolute(ResourcesFolder()).string() + "/"));
    fFolder = std::filesystem::temp_directory_path() / ("q7_structure_commands_" + std::to_string(::getpid()));
    std::filesystem::remove_all(fFolder);
    std::filesystem::create_directories(fFolder);
    VFileDialog::ClearScriptedAnswers();
  }
  void TearDown() override {
    VFileDialog::ClearScriptedAnswers();
    std::filesystem::remove_all(fFolder);
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (fFolder / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::unique_ptr<kelp::VProcess> fProcess;
  std::filesystem::path fFolder;
};

// The text: declaration and document type, no table named in parentheses nor its index, two
// index references on a field two indexes cover; valid against the shipped DTD; read into an empty
// database it gives the same tables, relations and indexes.
TEST_F(StructureCommands, TheStructureTextIsValidAndReadsBackIntoAnEmptyDatabase) {
  std::string first;
  {
    Session session(SampleStructure());
    ASSERT_TRUE(session.IsReady());
    first = session.ExportText();
  }
  ASSERT_EQ(first.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE base SYSTEM "
                        "\"http://www.q7.example/dtd/2007/base.dtd\" >\n<base ", 0), 0u) << first;
  EXPECT_EQ(first.find("(Old)"), std::string::npos) << first;
  EXPECT_EQ(first.find("old codes"), std::string::npos) << first;
  EXPECT_NE(first.find("by name and rank"), std::string::npos) << first;
  size_t name = first.find("<field name=\"Name\"");
  ASSERT_NE(name, std::string::npos) << first;
  std::string nameField = first.substr(name, first.find("</field>", name) - name);
  EXPECT_EQ(Count(nameField, "<index_ref "), 2u) << nameField;
  // Tables, then relations, then indexes.
  EXPECT_LT(first.rfind("<table "), first.find("<relation "));
  EXPECT_LT(first.rfind("<relation "), first.find("<index "));

  // xmllint reads the document type the text names through a catalog that maps it to the shipped DTD.
  std::string file = Write("structure.xml", first);
  std::string catalog = Write("catalog.xml",
      "<?xml version=\"1.0\"?><catalog xmlns=\"urn:oasis:names:tc:entity:xmlns:xml:catalog\">"
      "<system systemId=\"http://www.q7.example/dtd/2007/base.dtd\" uri=\"file://" +
          std::filesystem::absolute(ResourcesFolder()).string() + "/DTD/base.dtd\"/></catalog>");
  EXPECT_EQ(Shell("XML_CATALOG_FILES='" + catalog + "' xmllint --noout --nonet --valid '" + file + "'"), "");

  // Into an empty database: the same text again, but for the new base's own identity.
  auto withoutBase = [](const std::string& text) { return WithoutBaseProperties(text); };
  Session empty(structure_test::MakeStructureBag({}));
  ASSERT_TRUE(empty.IsReady());
  EXPECT_EQ(empty.Import(first), "1 | none");
  EXPECT_EQ(withoutBase(empty.ExportText()), withoutBase(first));
  EXPECT_NE(empty.fDb.Table("People"), nullptr);

  // As the definition file of a new structure (what a shortcut asks for): the same tables again.
  auto definition = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(kelp::VString(file))));
  std::string madePath = (fFolder / "made.q7b").string();
  auto made = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(kelp::VString(madePath))));
  ASSERT_TRUE(CreateDatabaseStructureFromDefinition(made.Get(), definition.Get(), nullptr, true));
  auto engine = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  kelp::VError error = kelp::VE_OK;
  CStrataBase* base = engine->OpenBase(made.Get(), 0, &error, false);
  ASSERT_NE(base, nullptr);
  auto bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(base->RetainStructureDefinition(true, true, true));
  AddIndexesReferencesToFieldsInBag(base, bag.Get());
  SortStructureDefinition(*bag);
  std::string again =
      BagToXMLDocument(*bag, kelp::VString("base"), kelp::VString(kStructureDTDURL), false, false, kelp::VString())
          .ToUTF8();
  base->CloseAndRelease(true);
  EXPECT_EQ(WithoutBaseProperties(again), WithoutBaseProperties(first));
}

// A database without an engine base has no definition: the text is empty.
TEST_F(StructureCommands, NoDefinitionGivesAnEmptyText) {
  auto database = kelp::VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  VQ7Database::SetApplicationDatabase(database.Get());
  VLanguageHarness harness(database.Get());
  ASSERT_TRUE(harness.Problems().empty());
  ASSERT_TRUE(harness.AddMethod("NoBase", "$0:=\"x\"\nExport structure to XML($0)"));
  harness.Run("NoBase");
  EXPECT_EQ(harness.Result(), "''");
  EXPECT_EQ(harness.ErrorsText(), "none");
  VQ7Database::SetApplicationDatabase(nullptr);
}

// Texts the engine or the parser refuses raise their error (the error method sees it), set OK to 0
// and create nothing.
TEST_F(StructureCommands, RefusedTextsRaiseTheirErrorAndCreateNothing) {
  Session session(structure_test::MakeStructureBag({{"People", {{"Name", kStrataField_String, 40}}}}));
  ASSERT_TRUE(session.IsReady());
  std::string before = session.ExportText();
  std::string passwd = Write("secret.txt", "secret");
  const std::string table = "<table name=\"T\"><field name=\"F\" type=\"10\" limiting_length=\"10\"/></table>";
  const struct {
    const char* what;
    std::string xml;
  } cases[] = {
      {"not XML", "this is no XML"},
      {"another root", "<nobase>" + table + "</nobase>"},
      {"an external entity", "<!DOCTYPE base [<!ENTITY e SYSTEM \"file://" + passwd + "\">]><base>" +
                                 "<table name=\"&e;\"/></base>"},
      {"an existing table", "<base><table name=\"People\"><field name=\"F\" type=\"10\"/></table></base>"},
      {"two tables of one name", "<base>" + table + table + "</base>"},
      {"an unknown field kind", "<base><table name=\"U\"><field name=\"F\" type=\"999\"/></table></base>"},
      {"an unknown element", "<base><view name=\"V\"/></base>"},
  };
  for (const auto& each : cases) {
    std::string answer = session.Import(each.xml);
    EXPECT_EQ(answer.substr(0, 4), "0 | ") << each.what;
    EXPECT_NE(answer.substr(4), "none") << each.what;
    EXPECT_EQ(WithoutBaseProperties(session.ExportText()), WithoutBaseProperties(before)) << each.what;
  }
  // The error method catches it: the method goes on after the command.
  EXPECT_EQ(session.Run("Import structure from XML(\"<nope\")\n$0:=\"after\"").substr(0, 8), "'after' ");
}

// The whole data as SQL files: read back by the sqlite3 tool they hold the database's rows; the
// default options put 200 records in an INSERT; Document names the folder; an empty path opens the
// folder dialog (cancelled: OK 0, chosen: that folder).
TEST_F(StructureCommands, TheSQLExportOfTheDataReadsBackWithTheSameRows) {
  Session session(SampleStructure());
  ASSERT_TRUE(session.IsReady());
  std::string make =
      "For($i;1;250)\nCreate new record([People])\n[People]Name:=\"p\"+Value to text($i)+\" 'é\"\n[People]Rank:=$i\n"
      "[People]Price:=$i/4\nSave current record([People])\nEnd for\n"
      "Create new record([Cities])\n[Cities]Name:=\"Lyon\"\nSave current record([Cities])";
  ASSERT_EQ(session.Run(make), "undefined | none");
  session.Flush();
  std::string folder = (fFolder / "all").string();
  std::filesystem::create_directories(folder);
  // Document holds the folder's path in the language's form.
  std::string answer = session.Run("OK:=0\nExport database as SQL(\"" + folder + "/\")\n$0:=Value to text(OK)+\" \"+Document");
  EXPECT_EQ(answer.substr(0, 3), "'1 ");
  EXPECT_EQ(answer.substr(answer.size() - 13), ":all:' | none") << answer;
  std::string copy = (fFolder / "copy.sqlite").string();
  std::string load = "sqlite3 '" + copy + "' < '" + folder + "/schema.sql'";
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename() != "schema.sql") load += " && sqlite3 '" + copy + "' < '" + entry.path().string() + "'";
  ASSERT_EQ(Shell(load), "");
  const char* people = "SELECT Name||'|'||Rank||'|'||Price FROM %s ORDER BY Rank;";
  auto query = [](const char* format, const char* table) {
    char sql[256];
    std::snprintf(sql, sizeof sql, format, table);
    return std::string(sql);
  };
  std::string original = strata_test::RunSQLite(session.fDb.DataPath(), query(people, "v_People"));
  EXPECT_EQ(strata_test::RunSQLite(copy, query(people, "\\\"People\\\"")), original);
  EXPECT_NE(original.find("p250 'é|250|62.5"), std::string::npos) << original.substr(0, 200);
  EXPECT_EQ(strata_test::RunSQLite(copy, "SELECT Name FROM Cities;"), "Lyon\n");
  std::ifstream data(folder + "/People.sql");
  std::stringstream bytes;
  bytes << data.rdbuf();
  EXPECT_EQ(Count(bytes.str(), "INSERT INTO"), 2u);

  // The options given: 10 records a statement.
  std::string ten = (fFolder / "ten").string();
  std::filesystem::create_directories(ten);
  EXPECT_EQ(session.Run("Export database as SQL(\"" + ten + "/\";10)\n$0:=OK"), "1 | none");
  std::ifstream tenData(ten + "/People.sql");
  std::stringstream tenBytes;
  tenBytes << tenData.rdbuf();
  EXPECT_EQ(Count(tenBytes.str(), "INSERT INTO"), 25u);

  // The folder dialog: cancelled, then chosen.
  int32_t runs = VFileDialog::GetRunCount();
  EXPECT_EQ(session.Run("OK:=1\nExport database as SQL(\"\")\n$0:=OK"), "0 | none");
  EXPECT_EQ(VFileDialog::GetRunCount(), runs + 1);
  std::string chosen = (fFolder / "chosen").string();
  std::filesystem::create_directories(chosen);
  VFileDialog::ScriptNextAnswer(kelp::VFilePath(kelp::VString(chosen + "/")));
  answer = session.Run("Export database as SQL(\"\")\n$0:=Value to text(OK)+\" \"+Document");
  EXPECT_EQ(answer.substr(answer.size() - 16), ":chosen:' | none") << answer;
  EXPECT_TRUE(std::filesystem::exists(chosen + "/People.sql"));
}

// The current selection alone; the folders an export cannot use answer OK 0 with the error on the
// stack, and leave no file of theirs behind.
TEST_F(StructureCommands, SelectionExportAndRefusedFolders) {
  Session session(SampleStructure());
  ASSERT_TRUE(session.IsReady());
  ASSERT_EQ(session.Run("For($i;1;5)\nCreate new record([People])\n[People]Rank:=$i\nSave current record([People])\n"
                        "End for"),
            "undefined | none");
  std::string some = (fFolder / "some").string();
  std::filesystem::create_directories(some);
  EXPECT_EQ(session.Run("Search records([People];[People]Rank;>;3)\nExport selection as SQL([People];\"" + some +
                        "\")\n$0:=OK"),
            "1 | none");
  std::string copy = (fFolder / "some.sqlite").string();
  ASSERT_EQ(Shell("sqlite3 '" + copy + "' < '" + some + "/schema.sql' && sqlite3 '" + copy + "' < '" + some +
                  "/People.sql'"),
            "");
  EXPECT_EQ(strata_test::RunSQLite(copy, "SELECT Rank FROM People ORDER BY Rank;"), "4\n5\n");
  // An empty selection writes the table's schema and no row.
  std::string none = (fFolder / "none").string();
  std::filesystem::create_directories(none);
  EXPECT_EQ(session.Run("Search records([People];[People]Rank;>;100)\nExport selection as SQL([People];\"" + none +
                        "\")\n$0:=OK"),
            "1 | none");

  // A file in place of the folder, a missing folder, a folder holding the files already.
  std::string file = Write("plain.txt", "x");
  for (const std::string& path : {file, (fFolder / "missing").string() + "/", some + "/"}) {
    std::string answer = session.Run("OK:=1\nExport database as SQL(\"" + path + "\")\n$0:=OK");
    EXPECT_EQ(answer.substr(0, 4), "0 | ") << path;
    EXPECT_NE(answer.substr(4), "none") << path;
  }
  EXPECT_EQ(std::filesystem::file_size(file), 1u);
  EXPECT_EQ(strata_test::RunSQLite(copy, "SELECT count(*) FROM People;"), "2\n");
  if (::geteuid() != 0) {
    std::string locked = (fFolder / "locked").string();
    std::filesystem::create_directories(locked);
    ::chmod(locked.c_str(), 0500);
    std::string answer = session.Run("OK:=1\nExport database as SQL(\"" + locked + "/\")\n$0:=OK");
    EXPECT_EQ(answer.substr(0, 4), "0 | ") << answer;
    EXPECT_TRUE(std::filesystem::is_empty(locked));
    ::chmod(locked.c_str(), 0700);
  }
}

}  // namespace
