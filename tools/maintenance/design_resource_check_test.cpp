// The verification and repair of design resources on a structure fixture that holds one of each
// fault: two methods sharing code, a method in the trash whose code is missing, a sound method,
// orphan code whose project method name is taken, a choice list missing from the index, menu items of
// standard actions 41 and 40, an explorer folder naming a missing table and itself, two help tips of
// one number, and a database method without code. A verification reports each and leaves the
// structure file byte for byte as it was; a repair makes and stores the changes; a second
// verification finds none of them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/text/legacy_handles.h"
#include "design/explorer/design_resource_repairs.h"
#include "language/syntax/tokens/method_tokens.h"
#include "structure/enum_manager.h"
#include "structure/method_list.h"
#include "structure/pseudo_res_strata.h"
#include "structure/q7_database.h"
#include "testing/harness/record_test_database.h"
#include "testing/support/core/file_test_support.h"
#include "tools/maintenance/data_tools.h"
#include "tools/maintenance/design_resource_check.h"

namespace {

namespace fs = std::filesystem;
using namespace kelp;

constexpr uint32_t kListType = 0x4C697374;  // 'List'

using test_files::ReadFile;

std::string Sha256(const std::string& path) {
  std::string out;
  if (FILE* pipe = popen(("sha256sum '" + path + "' 2>&1").c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out.substr(0, 64);
}

std::string XmlLint(const std::string& path) {
  std::string out;
  if (FILE* pipe = popen(("xmllint --noout '" + path + "' 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// One menu bar "Main" whose menu "File" has "Quit" (standard action 41) and "Open" (40); what is
// saved is what a reload gives.
class MenuServices : public IDesignResourceCheckServices {
 public:
  MenuServices() {
    Menu file;
    file.fName = VString("File");
    MenuItem quit;
    quit.fTitle = VString("Quit");
    quit.fStandardAction = 41;
    MenuItem open;
    open.fTitle = VString("Open");
    open.fStandardAction = 40;
    file.fItems = {quit, open};
    fStored = {file};
    fMenus = fStored;
  }
  bool GetMenus(VQ7Database*, std::vector<MenuBar>& bars, std::vector<Menu>& menus) override {
    fMenus = fStored;
    MenuBar bar;
    bar.fName = VString("Main");
    bars = {bar};
    menus = fMenus;
    return true;
  }
  bool SetMenuItemStandardAction(VQ7Database*, int32_t menu, int32_t item, int32_t action) override {
    fMenus.at(size_t(menu - 1)).fItems.at(size_t(item - 1)).fStandardAction = action;
    return true;
  }
  bool SaveMenus(VQ7Database*) override {
    fStored = fMenus;
    ++fSaves;
    return true;
  }
  void GetLibraryPictures(VQ7Database*, std::vector<LibraryPicture>&) override {}

  std::vector<Menu> fStored, fMenus;
  int fSaves = 0;
};

// Runs the design-resource repair of the open database inside a tool run, with its log.
class RepairTool : public GenericDataTools {
 public:
  RepairTool() : GenericDataTools(nullptr, nullptr, nullptr) {
    fOpenRawBase = false;
    fStructureOnly = true;
  }
  const char* GetJobName() const override { return "Repair"; }
  int32_t GetLogKind() const override { return kQ7LogKind_Repair; }
  VError DoJob() override {
    VerifyDesignResources(true);
    return VE_OK;
  }
};

// Verifies the design resources of the open database as a compiled structure: no method code.
class CompiledCheckTool : public GenericDataTools {
 public:
  CompiledCheckTool() : GenericDataTools(nullptr, nullptr, nullptr) { fOpenRawBase = false; }
  const char* GetJobName() const override { return "Verify"; }
  int32_t GetLogKind() const override { return kQ7LogKind_Verify; }
  VError DoJob() override {
    VPseudoResourceVerifyAndFixManager manager(GetDatabase(), this);
    manager.fCheckMethods = false;
    manager.Verify();
    fOwners = manager.fMethodOwners.size();
    return VE_OK;
  }
  size_t fOwners = 99;
};

class DesignResourceCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
    fFolder = fs::path(fData->Db().DataPath()).parent_path().string();
    SetDesignResourceCheckServices(&fMenus);
    ASSERT_TRUE(fData->Db().Resources());
    VQ7Database* database = Database();
    ASSERT_TRUE(fData->Harness().AddMethods("=== Good\n$a:=1\n$b:=2\n=== First\n$x:=1\n=== ___Orphan___900\n$y:=2"));
    VMethodList_resource* list = database->GetMethodList();
    fFirst = list->GetMethodIDFromName(VString("First"));
    ASSERT_GT(fFirst, 0);
    procrec record;
    std::memset(&record, 0, sizeof record);
    SetProcrecName(record, VString("Second"));
    ASSERT_TRUE(list->AddMethodWithLegacyInfo(fFirst, record, nullptr));  // the code of First
    SetProcrecName(record, VString("(Old)"));
    record.trashed = 1;
    ASSERT_TRUE(list->AddMethodWithLegacyInfo(777, record, nullptr));  // no code 777
    ASSERT_EQ(WriteRepairTokens(database, 900, nullptr), 0);           // code of no method
    ASSERT_TRUE(database->RepairDatabaseMethodID(1, 555));              // no code 555
    ASSERT_EQ(fData->Db().AddResource(kListType, 7, "list"), 0);
    // Folder 3: table 1 (kept), table 99 (missing), folder 3 (itself).
    std::string folder(4, '\0');
    int16_t version = kExplorerFolderVersion;
    std::memcpy(folder.data(), &version, 2);
    for (int32_t value : {1, 1, 1, 99, 23, 3, -1, 0}) folder.append(reinterpret_cast<const char*>(&value), 4);
    folder.resize(folder.size() - 4);
    ASSERT_EQ(fData->Db().AddResource(kExplorerFolderResType, 3, folder, "Tables"), 0);
    // Two tips numbered 5: the second is the duplicate.
    std::string tips;
    for (const char* name : {"Hint", "Again"}) {
      std::string entry(18, '\0');
      entry[0] = char(std::strlen(name));
      std::memcpy(entry.data() + 1, name, std::strlen(name));
      int16_t number = 5;
      std::memcpy(entry.data() + 16, &number, 2);
      tips += entry;
    }
    ASSERT_EQ(fData->Db().AddResource(kHelpTipsIndexResType, 0, tips), 0);
  }
  void TearDown() override {
    SetDesignResourceCheckServices(nullptr);
    fData.reset();
  }
  VQ7Database* Database() { return fData->Harness().GetDatabase(); }
  std::string Structure() const { return fFolder + "/test.q7b"; }
  std::string Log(const char* kind) const { return fFolder + "/Logs/test_" + kind + "_Log.xml"; }
  // The structure as stored: the file and its write-ahead log, once what the fixture made is written.
  std::string StructureDigest() {
    Database()->FlushStructure(true);
    std::string wal = Structure() + "-wal";
    return Sha256(Structure()) + (fs::exists(wal) ? Sha256(wal) : std::string());
  }
  // The structure-alone verification (the command's tool, without running method text, which would
  // store a method of its own).
  std::string Verify() {
    auto file = VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(Structure()))));
    VerifyDataTools tool(file.Get(), nullptr);
    tool.fStructureOnly = true;
    EXPECT_EQ(tool.Start(nullptr), VE_OK);
    EXPECT_EQ(XmlLint(Log("Verify")), "");
    return ReadFile(Log("Verify"));
  }

  std::unique_ptr<record_test::RecordTestDatabase> fData;
  std::string fFolder;
  MenuServices fMenus;
  int32_t fFirst = 0;
};

TEST_F(DesignResourceCheck, VerificationReportsEachFaultAndChangesNothing) {
  std::string before = StructureDigest();
  std::string log = Verify();
  EXPECT_EQ(StructureDigest(), before) << "a verification wrote into the structure";

  EXPECT_TRUE(Has(log, "The method \"Second\" uses the code of the method \"First\".")) << log;
  EXPECT_TRUE(Has(log, "The code of the method \"(Old)\" is missing or cannot be loaded.")) << log;
  EXPECT_TRUE(Has(log, "The method code 900 belongs to no method.")) << log;
  EXPECT_TRUE(Has(log, "The code of the method \"On Startup\" is missing or cannot be loaded.")) << log;
  EXPECT_TRUE(Has(log, "The choice list 7 is missing from the index of choice lists.")) << log;
  EXPECT_TRUE(Has(log, "The item \"Quit\" of the menu \"File\" has an unknown standard action.")) << log;
  EXPECT_FALSE(Has(log, "\"Open\"")) << log;
  EXPECT_TRUE(Has(log, "An explorer folder names the table 99, which does not exist.")) << log;
  EXPECT_TRUE(Has(log, "The explorer folder 3 contains itself.")) << log;
  EXPECT_FALSE(Has(log, "names the table 1,")) << log;
  EXPECT_TRUE(Has(log, "The help tip \"Again\" uses the number 5")) << log;
  // A sound method gives exactly one line: its name and its count of lines.
  EXPECT_TRUE(Has(log, "<info>Good : 2 lines</info>")) << log;
  size_t good = 0;
  for (size_t at = log.find("Good :"); at != std::string::npos; at = log.find("Good :", at + 1)) ++good;
  EXPECT_EQ(good, 1u);
  EXPECT_TRUE(Has(log, "project methods</info>")) << log;
  EXPECT_TRUE(Has(log, "damaged project methods</info>")) << log;
  // Nothing was repaired in memory either.
  EXPECT_EQ(fMenus.fSaves, 0);
  EXPECT_EQ(fMenus.fStored[0].fItems[0].fStandardAction, 41);
  VString name;
  EXPECT_FALSE(Database()->GetEnumManager()->FindByID(7, name));
  EXPECT_EQ(Database()->GetMethodList()->GetMethodIDFromName(VString("___Orphan___900_1")), 0);
}

TEST_F(DesignResourceCheck, RepairStoresEveryChangeAndASecondVerificationIsClean) {
  std::string before = StructureDigest();
  RepairTool tool;
  ASSERT_EQ(tool.Start(nullptr), VE_OK);
  EXPECT_EQ(XmlLint(Log("Repair")), "");
  EXPECT_NE(StructureDigest(), before);

  VQ7Database* database = Database();
  VMethodList_resource* list = database->GetMethodList();
  // The second owner of shared code has code of its own holding the repair's comment.
  int32_t second = list->GetMethodIDFromName(VString("Second"));
  EXPECT_NE(second, fFirst);
  ASSERT_GT(second, 0);
  CPseudoResContainer* container = database->GetResourceManager()->GetDBResFile();
  ASSERT_TRUE(container);
  int16_t error = 0;
  char** code = container->GetRes(kMethodTokensResType, second, &error);
  ASSERT_TRUE(code);
  EXPECT_TRUE(Has(std::string(*code, size_t(gethsize(code))), "automatically repaired method"));
  // The method in the trash without code is gone; the orphan code is a project method.
  EXPECT_EQ(list->GetMethodIDFromName(VString("(Old)")), 0);
  // The database method without code has none any more.
  EXPECT_FALSE(database->IsDatabaseMethodDefined(1));
  EXPECT_EQ(list->GetMethodIDFromName(VString("___Orphan___900_1")), 900);
  VString name;
  EXPECT_TRUE(database->GetEnumManager()->FindByID(7, name));
  EXPECT_EQ(name.ToUTF8(), "__recovered_7");
  // The menu item is stored with action 0; action 40 is left as it was.
  EXPECT_EQ(fMenus.fSaves, 1);
  EXPECT_EQ(fMenus.fStored[0].fItems[0].fStandardAction, 0);
  EXPECT_EQ(fMenus.fStored[0].fItems[1].fStandardAction, 40);
  // The folder keeps its one sound entry; the tips index its first tip.
  EXPECT_EQ(container->GetResSize(kExplorerFolderResType, 3), 4 + 8 + 4);
  EXPECT_EQ(container->GetResSize(kHelpTipsIndexResType, 0), 18);

  std::string log = Verify();
  for (const char* finding : {"uses the code of the method", "is missing or cannot be loaded", "belongs to no method",
                              "missing from the index of choice lists", "unknown standard action",
                              "which does not exist", "contains itself", "which an earlier tip already has"})
    EXPECT_FALSE(Has(log, finding)) << finding << "\n" << log;
  EXPECT_FALSE(Has(log, "damaged project methods")) << log;
}

TEST_F(DesignResourceCheck, CompiledStructureHasNoMethodChecked) {
  CompiledCheckTool tool;
  ASSERT_EQ(tool.Start(nullptr), VE_OK);
  EXPECT_EQ(tool.fOwners, 0u);
  std::string log = ReadFile(Log("Verify"));
  for (const char* skipped : {"Database methods", "Project methods", "Triggers", "Method code without owner",
                              "uses the code of the method", "belongs to no method", "Good :"})
    EXPECT_FALSE(Has(log, skipped)) << skipped << "\n" << log;
  // The other checks run.
  EXPECT_TRUE(Has(log, "The choice list 7 is missing from the index of choice lists.")) << log;
  EXPECT_TRUE(Has(log, "has an unknown standard action.")) << log;
}

}  // namespace
