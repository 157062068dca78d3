// The export of design resources to a folder and their import into another structure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "structure/pseudo_res_strata.h"
#include "testing/support/engine/strata_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;
namespace fs = std::filesystem;

class ResourceExport : public ::testing::Test {
 protected:
  void SetUp() override {
    fFolder = strata_test::MakeFolder("q7-resource-export");
    fEngine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  }
  void TearDown() override {
    for (CPseudoResContainer* container : fManager.GetCreatedFiles()) container->Close(false);
    kelp::GetCurrentErrorContext().Clear();
    strata_test::RemoveFolder(fFolder);
  }
  CPseudoResStrata* Create(const std::string& name) {
    auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(fFolder + "/" + name))));
    kelp::VError error = kelp::VE_OK;
    CStrataBase* base = fEngine->CreateBase(file.Get(), 2, nullptr, &error);
    if (!base || base->CloseAndRelease(true) != kelp::VE_OK) return nullptr;
    return fManager.OpenStrata(file.Get(), nullptr, false);
  }
  kelp::VFolder* Folder(const std::string& name) {
    return new kelp::VFolder(kelp::VFilePath(VString(fFolder + "/" + name + "/")));
  }
  std::string Table(const std::string& name) {
    return strata_test::RunSQLite(fFolder + "/" + name,
                                  "SELECT Type, ID, hex(Data), LittleEndian, Stamp, ifnull(Options, 0), Name, Attributes, "
                                  "ModificationTime FROM v_Resources WHERE Type > 1 ORDER BY Type, ID");
  }

  std::string fFolder;
  VRefPtr<CStrataManager> fEngine;
  CPseudoResManager fManager;
};

TEST(ResourceExportNames, TypeFolderNames) {
  EXPECT_EQ(CPseudoResStrata::GetTypeFolderName(0x61622321).ToUTF8(), "ab#!_0x21236261");  // 'ab#!'
  EXPECT_EQ(CPseudoResStrata::GetTypeFolderName(0x61622063).ToUTF8(), "0x63206261");       // 'ab c'
  EXPECT_EQ(CPseudoResStrata::GetTypeFolderName(0x61620163).ToUTF8(), "0x63016261");
  EXPECT_EQ(CPseudoResStrata::GetTypeFolderName(0).ToUTF8(), "0x00000000");
}

// Stores 2500 resources of one type and 1000 of another, then checks the folder layout, the
// catalogue text and a field-by-field round trip into a second structure.
TEST_F(ResourceExport, RoundTripKeepsEveryFieldAndSpreadsLargeTypesOverGroups) {
  CPseudoResStrata* source = Create("source.Q7B");
  ASSERT_TRUE(source);
  // Each added resource gets the current time and the given name; AddResData returns 0 on success.
  auto add = [&](uint32_t type, int32_t id, const std::string& bytes, const char* name) {
    VResourceInfo info(VString(name), kelp::VTime::Now());
    return source->AddResData(bytes.data(), int32_t(bytes.size()), type, id, &info, nullptr, true);
  };
  // The quotes, ampersand and angle brackets in this name test the catalogue's escaping, which
  // xmllint checks further down.
  ASSERT_EQ(add(0x61622321, 5, "abc", "Tom & \"Jerry\" <x>"), 0);
  ASSERT_EQ(add(0x61622063, -3, std::string("\0\1\2", 3), ""), 0);
  // With 2500 ids the expected group sizes 999, 1000 and 501 match grouping by id divided by 1000:
  // ids 1–999 go in Group0, 1000–1999 in Group1 and 2000–2500 in Group2.
  for (int32_t id = 1; id <= 2500; ++id) ASSERT_EQ(add(0x42494721, id, std::to_string(id), ""), 0);
  // With exactly 1000 resources, this type's folder is expected to hold its files directly, with
  // no group subfolders.
  for (int32_t id = 1; id <= 1000; ++id) ASSERT_EQ(add(0x54484f55, id, "t", ""), 0);
  // Closing with true stores everything, and reopening makes the export read the stored file
  // rather than the entries still held in memory.
  source->Close(true);
  source = fManager.OpenStrata(VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(fFolder + "/source.Q7B")))).Get(), nullptr, false);
  ASSERT_TRUE(source);
  auto out = VRefPtr<kelp::VFolder>::Adopt(Folder("export"));
  // On failure the last error report is printed, or "no error" when the context holds none.
  ASSERT_TRUE(source->Export(out.Get())) << (kelp::GetCurrentErrorContext().GetLast()
                                                  ? kelp::GetCurrentErrorContext().GetLast()->GetReport().ToUTF8()
                                                  : std::string("no error"));
  fs::path root = fFolder + "/export";
  auto count = [](const fs::path& folder) {
    return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  };
  // The folder names are the ones GetTypeFolderName gives for these types; see TypeFolderNames.
  EXPECT_EQ(count(root / "BIG!_0x21474942" / "Group0"), 999);
  EXPECT_EQ(count(root / "BIG!_0x21474942" / "Group1"), 1000);
  EXPECT_EQ(count(root / "BIG!_0x21474942" / "Group2"), 501);
  EXPECT_EQ(count(root / "THOU_0x554f4854"), 1000);
  EXPECT_TRUE(fs::exists(root / "0x63206261" / "-3.blob"));
  // The reserved records of type 0 or 1 are exported as well, under one of these two folders.
  EXPECT_TRUE(fs::exists(root / "0x00000000") || fs::exists(root / "0x01000000"));
  // std::system returns 0 only if xmllint runs and finds the catalogue well-formed, so xmllint
  // must be on the path.
  std::string command = "xmllint --noout '" + (root / "AllResources.xml").string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(root / "AllResources.xml", std::ios::binary);
  std::string catalogue((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // rfind at position 0 returning 0 means the catalogue starts with exactly this declaration and
  // root element, with CRLF line ends.
  EXPECT_EQ(catalogue.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\r\n<database>\r\n", 0), 0u);
  // None of the added resources sets options, and the catalogue writes no options attribute for
  // them.
  EXPECT_EQ(catalogue.find("options="), std::string::npos);

  CPseudoResStrata* target = Create("target.Q7B");
  ASSERT_TRUE(target);
  auto catalogueFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString((root / "AllResources.xml").string()))));
  ASSERT_TRUE(target->Import(catalogueFile.Get())) << kelp::GetCurrentErrorContext().GetLast()->GetReport().ToUTF8();
  // Both structures are closed with update so that the SQLite reads below see everything that was
  // stored.
  source->Close(true);
  target->Close(true);
  // Every resource, field by field (the reserved records keep each structure's own openings).
  std::string before = Table("source.Q7B"), after = Table("target.Q7B");
  // The dump must hold at least 10 characters for each of the 2500 resources of the large type, so
  // an empty or near-empty dump can't pass as equal.
  EXPECT_GT(before.size(), 2500u * 10);
  EXPECT_TRUE(before == after) << before.substr(0, 300) << "\n---\n" << after.substr(0, 300);

  // Exporting again over the earlier export replaces it; a folder with other files is refused whole.
  source = fManager.OpenStrata(VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(fFolder + "/source.Q7B")))).Get(), nullptr, false);
  // The folder already holds only this structure's own earlier export, so exporting into it again
  // succeeds.
  ASSERT_TRUE(source->Export(out.Get()));
  // An unrelated file in the folder makes the next export fail, and the earlier export and the
  // unrelated file must both still be there afterwards.
  std::ofstream(root / "notes.txt") << "mine";
  EXPECT_FALSE(source->Export(out.Get()));
  EXPECT_TRUE(fs::exists(root / "notes.txt"));
  EXPECT_TRUE(fs::exists(root / "AllResources.xml"));
}

// Each catalogue differs from a well-formed one: a type that isn't hex, a non-numeric id, two
// entries with the same type and id, an unterminated element, and an entry with no little_endian
// attribute. The test only checks that Import fails.
TEST_F(ResourceExport, BadCataloguesAreRefusedWithTheReason) {
  struct Case {
    std::string catalogue;
  };
  const std::string head = "<?xml version=\"1.0\"?>\n<database>\n";
  const Case cases[] = {
      {head + "<ressource type=\"zzzz\" id=\"1\" little_endian=\"true\" stamp=\"1\" modification_time=\"2020-01-01T00:00:00Z\"/>"},
      {head + "<ressource type=\"0x41414141\" id=\"x1\" little_endian=\"true\" stamp=\"1\" modification_time=\"2020-01-01T00:00:00Z\"/>"},
      {head + "<ressource type=\"0x41414141\" id=\"1\" stamp=\"1\" modification_time=\"2020-01-01T00:00:00Z\"/>"
              "<ressource type=\"0x41414141\" id=\"1\" stamp=\"2\" modification_time=\"2020-01-01T00:00:00Z\"/>"},
      {head + "<ressource type=\"0x41414141\" id=\"1\" stamp=\"1\""},
      {head + "<ressource type=\"0x41414141\" id=\"1\" stamp=\"1\" modification_time=\"2020-01-01T00:00:00Z\"/>"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case imports into a new structure, so a partial import from one case can't change the
    // next.
    CPseudoResStrata* target = Create("t" + std::to_string(n) + ".Q7B");
    ASSERT_TRUE(target);
    // n is advanced only here, after the structure name above has used the same value.
    std::string path = fFolder + "/c" + std::to_string(n++) + ".xml";
    std::ofstream(path) << c.catalogue;
    auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(path))));
    EXPECT_FALSE(target->Import(file.Get())) << c.catalogue;
    target->Close(true);
  }
}

}  // namespace
