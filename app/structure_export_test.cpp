// The design menu's structure exports and the value-bag XML files: what each export writes (checked
// with xmllint against the shipped DTD), where it stops, the structure opener's data file link, and
// the default settings file and scheduler values.
#include "app/structure_export.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "app/bag_xml_files.h"
#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vprocess.h"
#include "platform/basalt/vvalue_bag.h"
#include "process/q7_scheduler.h"
#include "structure/headless_dialogs.h"
#include "structure/q7_database.h"
#include "testing/support/platform/basalt/shell_test_support.h"
#include "testing/support/structure/structure_test_support.h"
#include "ui/file_dialogs.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;
namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// What command prints on both its streams; a failing status fails the calling test.
std::string Shell(const std::string& command) { return basalt_test::RunShell(command + " 2>&1"); }

// The program's resources: Q7_RESOURCES, else those of the source tree the tests were built from.
std::string Resources() {
  if (const char* resources = std::getenv("Q7_RESOURCES")) return resources;
  const char* source = std::getenv("Q7_SOURCE_DIR");
  return std::string(source ? source : ".") + "/resources";
}

// xmllint reads the document type the file names through a catalog that maps it to the shipped DTD
// (in a folder whose path has no space: the catalog variable is a list).
std::string ValidAgainstTheDTD(const fs::path& file) {
  fs::path catalog = fs::temp_directory_path() / ("q7_base_catalog_" + std::to_string(::getpid()) + ".xml");
  std::ofstream(catalog) << "<?xml version=\"1.0\"?><catalog xmlns=\"urn:oasis:names:tc:entity:xmlns:xml:catalog\">"
                            "<system systemId=\"http://www.q7.example/dtd/2007/base.dtd\" uri=\"file://"
                         << fs::absolute(Resources()).string() << "/DTD/base.dtd\"/></catalog>";
  std::string answer =
      Shell("XML_CATALOG_FILES='" + catalog.string() + "' xmllint --noout --nonet --valid '" + file.string() + "'");
  fs::remove(catalog);
  return answer;
}

kelp::VRefPtr<kelp::VValueBag> Structure() {
  auto base = structure_test::MakeStructureBag(
      {{"People", {{"Name", kStrataField_String, 40}, {"Rank", kStrataField_Long}}}, {"Cities", {{"Name", kStrataField_String, 40}}}});
  auto index = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  index->SetAttribute("name", "by name");
  index->AddElement("field_ref", structure_test::MakeFieldRef("People", "Name").Get());
  base->AddElement("index", index.Get());
  return base;
}

class StructureExport : public testing::Test {
 protected:
  void SetUp() override {
    // The program's resources folder, as the application sets it.
    if (!kelp::VProcess::Get()) fProcess = std::make_unique<kelp::VProcess>();
    kelp::VProcess::Get()->SetFolder(kelp::MakeOsType("RSRC"), VString(fs::absolute(Resources()).string() + "/"));
    fDb = std::make_unique<structure_test::TestDatabase>(Structure(), true);
    ASSERT_TRUE(fDb->IsReady());
    ASSERT_NE(fDb->Resources(), nullptr);
    fDb->Database()->OpenSecurityManager();
    fDb->Database()->SetName(VString("test.Q7B"));
    fFolder = fs::path(fDb->DataPath()).parent_path();
    kelp::GetCurrentErrorContext().Clear();
    VFileDialog::ClearScriptedAnswers();
    SetHeadlessDialogsOutput(&fShown);
  }
  void TearDown() override {
    SetHeadlessDialogsOutput(nullptr);
    VFileDialog::ClearScriptedAnswers();
    kelp::GetCurrentErrorContext().Clear();
    fDb.reset();
  }
  void Answer(const fs::path& path, bool folder) {
    VFileDialog::ScriptNextAnswer(kelp::VFilePath(VString(path.string() + (folder ? "/" : ""))));
  }

  std::unique_ptr<kelp::VProcess> fProcess;
  std::unique_ptr<structure_test::TestDatabase> fDb;
  fs::path fFolder;
  VString fShown;
};

// The browser export: the XML with its style sheet line, the style sheet and the images in a new
// folder; a second export into the same folder stops at once and says why.
TEST_F(StructureExport, TheHTMLExportWritesItsFolderOnceAndStopsOnAnExistingOne) {
  fs::copy_file(Resources() + "/en.lproj/structure_to_html.xsl", fFolder / "structure_to_html.xsl");
  fs::path target = fFolder / "out";
  fs::create_directories(target);
  Answer(target, true);
  ExportDBStructureToHTMLFile();
  fs::path made = target / "test Structure Export";
  std::string xml = Read(made / "test.xml");
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE base SYSTEM "
                      "\"http://www.q7.example/dtd/2007/base.dtd\" >\n"
                      "<?xml-stylesheet type=\"text/xsl\" href=\"structure_to_html.xsl\"?>\n<base ", 0), 0u)
      << xml;
  EXPECT_NE(xml.find("<index_ref uuid="), std::string::npos);
  EXPECT_EQ(ValidAgainstTheDTD(made / "test.xml"), "");
  EXPECT_TRUE(fs::exists(made / "structure_to_html.xsl"));
  EXPECT_TRUE(fs::exists(made / "images" / "table.svg"));
  EXPECT_NE(fShown.ToUTF8().find("web browser"), std::string::npos) << fShown.ToUTF8();

  // Again: the folder exists, nothing is written, the error is told.
  fs::remove(made / "test.xml");
  fShown = VString();
  Answer(target, true);
  ExportDBStructureToHTMLFile();
  EXPECT_FALSE(fs::exists(made / "test.xml"));
  EXPECT_NE(fShown.ToUTF8().find("test Structure Export"), std::string::npos) << fShown.ToUTF8();
  EXPECT_NE(kelp::GetCurrentErrorContext().GetLast(), nullptr);
}

// Without a style sheet the definition goes to the file of the save dialog; a cancelled dialog
// writes nothing; a database without a security manager exports nothing and shows no dialog.
TEST_F(StructureExport, ThePlainXMLExportAndWhoMayExport) {
  Answer(fFolder / "plain.xml", false);
  ExportDBStructureToXSLTransformedFile(nullptr);
  std::string xml = Read(fFolder / "plain.xml");
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE base ", 0), 0u) << xml;
  EXPECT_NE(xml.find("\n\t<table "), std::string::npos);
  EXPECT_EQ(ValidAgainstTheDTD(fFolder / "plain.xml"), "");

  // No style sheet beside the structure nor among the localized files: the plain export again.
  Answer(fFolder / "fallback.xml", false);
  ExportDBStructureToHTMLFile();
  EXPECT_EQ(Read(fFolder / "fallback.xml"), xml);

  int32_t runs = VFileDialog::GetRunCount();
  ExportDBStructureToXMLFile();
  EXPECT_EQ(VFileDialog::GetRunCount(), runs + 1);
  EXPECT_EQ(fShown.ToUTF8(), "");

  structure_test::TestDatabase other(Structure(), true);
  ASSERT_TRUE(other.IsReady());
  runs = VFileDialog::GetRunCount();
  ExportDBStructureToXMLFile();
  ExportStructurePseudoResources();
  EXPECT_EQ(VFileDialog::GetRunCount(), runs);
}

// The design export: the resources' catalogue and the sorted, indented definition, into a folder
// made for it.
TEST_F(StructureExport, TheDesignExportWritesTheResourcesAndTheDefinition) {
  fs::path target = fFolder / "design";
  Answer(target, true);
  ExportStructurePseudoResources();
  EXPECT_TRUE(fs::exists(target / "AllResources.xml"));
  std::string xml = Read(target / "StructureDefinition.xml");
  EXPECT_EQ(xml.find("index_ref"), std::string::npos);
  EXPECT_LT(xml.rfind("<table "), xml.find("<index "));
  EXPECT_EQ(ValidAgainstTheDTD(target / "StructureDefinition.xml"), "");
  EXPECT_EQ(fShown.ToUTF8(), "");
}

// The opener lies beside the structure: its data file is the structure, by a path relative to it,
// and the engine takes the structure as its data.
TEST_F(StructureExport, TheOpenerNamesTheStructureAsItsDataRelatively) {
  Answer(fFolder / "test_opener", false);
  CreateStructureOpenerDatabase(fDb->Database());
  fs::path opener = fFolder / "test_opener.Q7B";
  ASSERT_TRUE(fs::exists(opener)) << fShown.ToUTF8();
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto openerFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(opener.string()))));
  kelp::VError error = kelp::VE_OK;
  auto properties =
      VRefPtr<kelp::VValueBag>::Adopt(engine->RetainDataFileExtraProperties(openerFile.Get(), nullptr, nullptr, &error));
  ASSERT_NE(properties, nullptr);
  VString dataPath;
  properties->GetString(VString("data_file_path"), dataPath);
  EXPECT_EQ(dataPath.ToUTF8(), ":test.q7b");
  bool isOpener = false;
  EXPECT_TRUE(properties->GetBool(VString("structure_opener"), isOpener) && isOpener);
  EXPECT_NE(fShown.ToUTF8().find("open now the structure opener"), std::string::npos) << fShown.ToUTF8();
  // A second opener of the same name is refused, and the first stays as it was.
  auto before = fs::last_write_time(opener);
  Answer(fFolder / "test_opener.Q7B", false);
  CreateStructureOpenerDatabase(fDb->Database());
  EXPECT_EQ(fs::last_write_time(opener), before);
  // Once the database is closed, the engine takes the structure as the opener's data.
  fs::path keep = fFolder.parent_path() / (fFolder.filename().string() + "-kept");
  fs::create_directories(keep);
  fs::copy(fFolder, keep, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fDb.reset();
  auto keptOpener = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString((keep / "test_opener.Q7B").string()))));
  auto structure = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString((keep / "test.q7b").string()))));
  EXPECT_EQ(engine->CheckDataFileOfStructure(keptOpener.Get(), structure.Get(), false), kelp::VE_OK);
  fs::remove_all(keep);
}

// Value bags as XML files, the default settings file and the scheduler values of the settings.
TEST_F(StructureExport, BagFilesDefaultSettingsAndSchedulerValues) {
  auto bag = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  bag->SetAttribute("a", "1");
  auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString((fFolder / "bag.xml").string()))));
  EXPECT_TRUE(SaveBagToXMLFile(bag.Get(), VString("root"), VString(), file.Get()));
  EXPECT_EQ(Read(fFolder / "bag.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root a=\"1\"/>\n");
  EXPECT_FALSE(SaveBagToXMLFile(bag.Get(), VString("root"), VString("x.dtd"), VString("name")));  // cancelled
  Answer(fFolder / "chosen.xml", false);
  EXPECT_TRUE(SaveBagToXMLFile(bag.Get(), VString("root"), VString("x.dtd"), VString("name")));
  EXPECT_NE(Read(fFolder / "chosen.xml").find("<!DOCTYPE root SYSTEM \"x.dtd\" >\n"), std::string::npos);
  // A folder in the way: false, the error on the stack, nothing else touched.
  fs::create_directories(fFolder / "dir.xml");
  auto blocked = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString((fFolder / "dir.xml").string()))));
  EXPECT_FALSE(SaveBagToXSLTransformedFile(bag.Get(), VString("root"), VString(), nullptr, blocked.Get()));
  EXPECT_TRUE(fs::is_directory(fFolder / "dir.xml"));

  auto first = VRefPtr<kelp::VFile>::Adopt(RetainDefaultDBSettingsFile());
  auto second = VRefPtr<kelp::VFile>::Adopt(RetainDefaultDBSettingsFile());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first.Get(), second.Get());
  EXPECT_EQ(first->GetPath().GetPath().ToUTF8(), Resources() + "/default.Q7Settings");

  int16_t a = 0, b = 0, c = 0, sa = 0, sb = 0, sc = 0;
  VQ7Scheduler::GetStdSchedulerValues(1, &sa, &sb, &sc);
  auto settings = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  LoadSchedulerValues(2, &a, &b, &c, settings.Get());
  EXPECT_EQ(std::tie(a, b, c), std::tie(sa, sb, sc));
  SaveSchedulerValues(2, 5, 0, 256, settings.Get());
  kelp::sLONG stored = 0;
  ASSERT_TRUE(settings->GetUniqueElement(VString("database"))->GetUniqueElement(VString("cpu_priority"))
                  ->GetLong(VString("for_server"), stored));
  EXPECT_EQ(stored, VQ7Scheduler::ConvertSchedulerValuesToSetting(5, 0, 256));
  // -1 is the application database's mode: local here, so the server's value is not read.
  LoadSchedulerValues(-1, &a, &b, &c, settings.Get());
  EXPECT_EQ(std::tie(a, b, c), std::tie(sa, sb, sc));
  // No server connection: the request answers 0.
  EXPECT_EQ(SendGetSetDBParamRequest(9, 1, true, 0), 0);
}

}  // namespace
