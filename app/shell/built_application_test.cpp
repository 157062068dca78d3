// A built application's layout made here (its program's path, "Contents/Database", the information
// file, "Default Data"): the data file each lookup finds, the mapping of last data files and the
// database kept outside the package.
#include "app/shell/built_application.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vtime.h"
#include "platform/marlo/vxml_bag.h"

using kelp::VError;
using kelp::VFile;
using kelp::VFilePath;
using kelp::VRefPtr;
using kelp::VString;

namespace fs = std::filesystem;

namespace {

class BuiltApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/q7_built_XXXXXX";
    fRoot = mkdtemp(pattern);
    const char* old = std::getenv("XDG_CONFIG_HOME");
    fOldConfig = old ? old : "";
    setenv("XDG_CONFIG_HOME", (fRoot + "/config").c_str(), 1);
    fContext.fExecutable = Path("App/Contents/Linux/Shop");
  }
  void TearDown() override {
    if (fOldConfig.empty()) unsetenv("XDG_CONFIG_HOME");
    else setenv("XDG_CONFIG_HOME", fOldConfig.c_str(), 1);
    fs::remove_all(fRoot);
  }

  VFilePath Path(const std::string& relative) const { return VFilePath(VString((fRoot + "/" + relative).c_str())); }
  VRefPtr<VFile> File(const std::string& relative) const { return VRefPtr<VFile>::Adopt(new VFile(Path(relative))); }
  void Write(const std::string& relative, const std::string& content) const {
    fs::create_directories(fs::path(fRoot + "/" + relative).parent_path());
    std::ofstream(fRoot + "/" + relative) << content;
  }
  void Plist(const std::string& body) const {
    Write("App/Contents/Info.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>");
  }
  // A structure made by the engine storing link (when not empty) as its data path; with data (a
  // relative path), a data file of it too.
  void MakeStructure(const std::string& relative, const std::string& link, const std::string& data = "") const {
    fs::create_directories(fs::path(fRoot + "/" + relative).parent_path());
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    VError error = kelp::VE_OK;
    CStrataBase* base = manager->CreateBase(File(relative).Get(), 2, nullptr, &error);
    ASSERT_NE(base, nullptr) << error;
    if (!link.empty()) {
      auto bag = VRefPtr<kelp::VValueBag>::Adopt(base->RetainExtraProperties());
      bag->SetAttribute(VString("data_file_path"), VString(link.c_str()));
      ASSERT_EQ(base->SetExtraProperties(bag.Get()), kelp::VE_OK);
    }
    if (!data.empty()) {
      fs::create_directories(fs::path(fRoot + "/" + data).parent_path());
      ASSERT_TRUE(base->CreateData(File(data).Get(), 2, nullptr, 0, &error, true, 0)) << error;
    }
    base->CloseAndRelease(true);
  }
  void MakeBuiltStructure(const std::string& link = "") { MakeStructure("App/Contents/Database/Shop.Q7C", link); }
  void AddData(const std::string& relative) {
    // A data file of the built structure, made and closed by the engine.
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    VError error = kelp::VE_OK;
    CStrataBase* base = manager->OpenBase(File("App/Contents/Database/Shop.Q7C").Get(), 0, &error, true);
    ASSERT_NE(base, nullptr) << error;
    fs::create_directories(fs::path(fRoot + "/" + relative).parent_path());
    ASSERT_TRUE(base->CreateData(File(relative).Get(), 2, nullptr, 0, &error, true, 0)) << error;
    base->CloseAndRelease(true);
  }
  std::string Found() {
    auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
    if (!GetEngineDataBase(fContext, parameters.Get())) return "(none)";
    std::string data = parameters->GetDataFile() ? parameters->GetDataFile()->GetPath().GetPath().ToUTF8() : "";
    if (data.rfind(fRoot, 0) == 0) data.erase(0, fRoot.size() + 1);
    EXPECT_FALSE(parameters->GetCreateDataFile());
    return data;
  }
  std::string MappingText() const {
    std::ifstream in(fRoot + "/config/Q7/lastDataPath.xml");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Entry(std::string& xml, const std::string& executable, const std::string& data, const std::string& time) {
    xml += "<DataPathEntry executablePath=\"" + executable + "\" dataFilePath=\"" + fRoot + "/" + data +
           "\" lastOpened=\"" + time + "\"/>";
  }
  void WriteMapping(const std::string& entries) {
    Write("config/Q7/lastDataPath.xml", "<?xml version=\"1.0\"?><DataPathMapping>" + entries + "</DataPathMapping>");
  }

  std::string fRoot;
  std::string fOldConfig;
  VBuiltApplicationContext fContext;
};

}  // namespace

TEST_F(BuiltApplicationTest, TheStructureAndDataFileOfTheLayout) {
  EXPECT_EQ(GetBuiltStructurePath(fContext.fExecutable).GetPath().ToUTF8(), fRoot + "/App/Contents/Database/Shop.Q7C");
  EXPECT_EQ(Found(), "(none)");  // no built structure: not a built application
  MakeBuiltStructure();
  EXPECT_EQ(Found(), "");  // nothing yet: the open sequence asks
  AddData("App/Contents/Database/Default Data/Default.Q7D");
  EXPECT_EQ(Found(), "App/Contents/Database/Default Data/Default.Q7D");
  AddData("App/Contents/Database/Shop.Q7D");
  EXPECT_EQ(Found(), "App/Contents/Database/Default Data/Default.Q7D");  // the provisioned one first
  fs::remove_all(fRoot + "/App/Contents/Database/Default Data");
  EXPECT_EQ(Found(), "App/Contents/Database/Shop.Q7D");
}

TEST_F(BuiltApplicationTest, TheStructuresLinkAndTheCommandLine) {
  MakeBuiltStructure(fRoot + "/Elsewhere/Mine.Q7D");
  AddData("Elsewhere/Mine.Q7D");
  AddData("App/Contents/Database/Shop.Q7D");
  AddData("Given.Q7D");
  EXPECT_EQ(Found(), "Elsewhere/Mine.Q7D");
  // A data file given on the command line gives way to the linked one.
  auto* options = new kelp::VJSONObject();
  options->SetProperty(VString("data"), kelp::VJSONValue(VString((fRoot + "/Given.Q7D").c_str())));
  fContext.fStartOptions = options;
  EXPECT_EQ(Found(), "Elsewhere/Mine.Q7D");
  // Linked to a folder that moved: the file of the same name beside the structure.
  fs::rename(fRoot + "/Elsewhere/Mine.Q7D", fRoot + "/App/Contents/Database/Mine.Q7D");
  EXPECT_EQ(Found(), "App/Contents/Database/Mine.Q7D");
  fs::remove(fRoot + "/App/Contents/Database/Mine.Q7D");
  // Nothing linked exists: the command line's file stands.
  EXPECT_EQ(Found(), "Given.Q7D");
  fContext.fStartOptions = nullptr;
  options->Release();
  EXPECT_EQ(Found(), "App/Contents/Database/Shop.Q7D");
}

TEST_F(BuiltApplicationTest, TheMappingByNameAndByPath) {
  MakeBuiltStructure();
  AddData("A.Q7D");
  AddData("B.Q7D");
  AddData("App/Contents/Database/Shop.Q7D");
  MakeStructure("Other/Other.Q7B", "", "Other/Other.Q7D");  // a data file of another structure
  std::string self = fContext.fExecutable.GetPath().ToUTF8();
  struct Case {
    int32_t mode;
    std::vector<std::array<std::string, 3>> entries;  // executable, data, time
    const char* expected;
  } cases[] = {
      // By name: the latest entry, whichever program wrote it.
      {1, {{"/x/Other", "A.Q7D", "2024-01-02T00:00:00Z"}, {self, "B.Q7D", "2024-01-01T00:00:00Z"}}, "A.Q7D"},
      {1, {{"/x/Other", "A.Q7D", "not a time"}, {self, "B.Q7D", "2024-01-01T00:00:00Z"}}, "B.Q7D"},
      // Equal times: the one met first from the end.
      {1, {{"/x/One", "A.Q7D", "2024-01-01T00:00:00Z"}, {"/x/Two", "B.Q7D", "2024-01-01T00:00:00Z"}}, "B.Q7D"},
      // By path: this program's entry, the later of two.
      {2, {{self, "A.Q7D", "2024-01-02T00:00:00Z"}, {"/x/Other", "B.Q7D", "2024-01-03T00:00:00Z"}}, "A.Q7D"},
      {2, {{self, "B.Q7D", "2024-01-02T00:00:00Z"}, {self, "A.Q7D", "2024-01-01T00:00:00Z"}}, "A.Q7D"},
      // A missing or foreign data file is passed over: the usual search follows.
      {2, {{self, "Gone.Q7D", "2024-01-01T00:00:00Z"}}, "App/Contents/Database/Shop.Q7D"},
      {1, {{self, "Other/Other.Q7D", "2024-01-01T00:00:00Z"}}, "App/Contents/Database/Shop.Q7D"},
      // Mode 0 never reads the mapping.
      {0, {{self, "A.Q7D", "2024-01-01T00:00:00Z"}}, "App/Contents/Database/Shop.Q7D"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string xml;
    for (const auto& e : c.entries) Entry(xml, e[0], e[1], e[2]);
    WriteMapping(xml);
    fContext.fLookupMode = c.mode;
    EXPECT_EQ(Found(), c.expected) << "case " << n;
    ++n;
  }
  // A built client never uses it.
  fContext.fLookupMode = 1;
  fContext.fBuildHardLink = true;
  EXPECT_FALSE(UsesDataPathMapping(fContext));
  EXPECT_EQ(Found(), "(none)");
  EXPECT_FALSE(fContext.fFailure.IsEmpty());
}

TEST_F(BuiltApplicationTest, SavingTheMappingKeepsOneEntryPerProgram) {
  VFilePath data = Path("A.Q7D");
  EXPECT_FALSE(SaveDataFilePathMapping(fContext, fContext.fExecutable, data));  // mode 0
  EXPECT_FALSE(fs::exists(fRoot + "/config/Q7/lastDataPath.xml"));
  fContext.fLookupMode = 2;
  ASSERT_TRUE(SaveDataFilePathMapping(fContext, fContext.fExecutable, data));
  ASSERT_TRUE(SaveDataFilePathMapping(fContext, Path("Other/Prog"), Path("B.Q7D")));
  ASSERT_TRUE(SaveDataFilePathMapping(fContext, fContext.fExecutable, Path("C.Q7D")));
  auto mapping = VRefPtr<kelp::VValueBag>::Adopt(LoadDataPathMapping(fContext));
  ASSERT_NE(mapping, nullptr);
  const kelp::VBagArray* entries = mapping->GetElements(DataPathMapping::DataPathEntry);
  ASSERT_NE(entries, nullptr);
  ASSERT_EQ(entries->size(), 2u);
  VString path, opened;
  DataPathMapping::dataFilePath.Get((*entries)[0].Get(), path);
  EXPECT_EQ(path.ToUTF8(), fRoot + "/C.Q7D");
  ASSERT_TRUE(DataPathMapping::lastOpened.Get((*entries)[0].Get(), opened));
  kelp::VTime time;
  EXPECT_TRUE(time.FromXMLString(opened)) << opened.ToUTF8();
  // A damaged mapping is read as none and replaced by a sound one.
  WriteMapping("<DataPathEntry executablePath=\"/x\"");
  EXPECT_EQ(LoadDataPathMapping(fContext), nullptr);
  ASSERT_TRUE(SaveDataFilePathMapping(fContext, fContext.fExecutable, data));
  EXPECT_NE(MappingText().find("A.Q7D"), std::string::npos);
  EXPECT_EQ(MappingText().find("/x\""), std::string::npos);
  // One too large to be ours is not read.
  Write("config/Q7/lastDataPath.xml", "<DataPathMapping>" + std::string(kDataPathMappingMaxSize, ' ') + "</DataPathMapping>");
  EXPECT_EQ(LoadDataPathMapping(fContext), nullptr);
  // No temporary file is left beside it.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fRoot + "/config/Q7")) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(BuiltApplicationTest, TheDataConversionModeOfTheBuildSettings) {
  for (auto [text, mode] : std::vector<std::pair<std::string, int32_t>>{
           {"1", 1}, {"2", 2}, {"3", 0}, {"x", 0}, {"", 0}}) {
    Plist(text.empty() ? "" : "<key>DataFileConversionMode</key><string>" + text + "</string>");
    EXPECT_EQ(GetApplicationDataFileConversionMode(fContext.fExecutable), mode) << text;
  }
  fs::remove(fRoot + "/App/Contents/Info.plist");
  EXPECT_EQ(GetApplicationDataFileConversionMode(fContext.fExecutable), 0);
  Plist("<key>DataFileConversionMode</key><string>2</string>");
  MakeBuiltStructure();
  auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
  ASSERT_TRUE(GetEngineDataBase(fContext, parameters.Get()));
  EXPECT_EQ(parameters->GetDataConversionMode(), 2);
}

TEST_F(BuiltApplicationTest, TheDatabaseOutsideThePackage) {
  VFilePath plist = Path("App/Contents/Info.plist");
  VOutsidePackageState state;
  Plist("<key>CFBundleName</key><string>Shop</string><key>CFBundleShortVersionString</key><string>1.0</string>");
  InitDatabaseOutsidePackage(plist, state);
  EXPECT_FALSE(state.fEnabled);
  Plist("<key>CFBundleName</key><string>Shop</string><key>CFBundleShortVersionString</key><string>1.0</string>"
        "<key>DatabaseOutsidePackage</key><true/>");
  InitDatabaseOutsidePackage(plist, state);
  ASSERT_TRUE(state.fEnabled);
  EXPECT_EQ(state.fBundleVersion.ToUTF8(), "1.0");
  MakeStructure("App/Contents/Database/Shop.Q7C", "", "App/Contents/UserData/Shop.Q7D");
  VFilePath base = Path("support/");
  PrepareDatabaseOutsidePackage(plist, base, state);
  std::string link = fRoot + "/support/Shop/startup.q7link";
  EXPECT_EQ(state.fStartupLinkPath.GetPath().ToUTF8(), link);
  EXPECT_EQ(state.fOutsideStructurePath.GetPath().ToUTF8(), fRoot + "/support/Shop/1.0/Database/Shop.Q7C");
  EXPECT_EQ(state.fOutsideDataPath.GetPath().ToUTF8(), fRoot + "/support/Shop/UserData/Shop.Q7D");
  ASSERT_TRUE(fs::exists(link));
  // The next run of the same version reads the link; the package's copy is not taken again.
  fs::remove(fRoot + "/App/Contents/UserData/Shop.Q7D");
  VOutsidePackageState next;
  InitDatabaseOutsidePackage(plist, next);
  PrepareDatabaseOutsidePackage(plist, base, next);
  EXPECT_EQ(next.fOutsideStructurePath.GetPath().ToUTF8(), state.fOutsideStructurePath.GetPath().ToUTF8());
  EXPECT_EQ(next.fOutsideDataPath.GetPath().ToUTF8(), state.fOutsideDataPath.GetPath().ToUTF8());
  // A data file opened later is recorded in the link.
  UpdateDatabaseOutsidePackageq7Link(next, Path("Chosen.Q7D"), false);
  VOutsidePackageState third;
  InitDatabaseOutsidePackage(plist, third);
  PrepareDatabaseOutsidePackage(plist, base, third);
  EXPECT_EQ(third.fOutsideDataPath.GetPath().ToUTF8(), fRoot + "/Chosen.Q7D");
  // The lookup opens the copy.
  fContext.fDatabaseOutsidePackage = true;
  fContext.fOutsideStructurePath = state.fOutsideStructurePath;
  fContext.fOutsideDataPath = state.fOutsideDataPath;
  EXPECT_EQ(Found(), "support/Shop/UserData/Shop.Q7D");
  // A link that does not parse gives nothing to open, and says so.
  std::ofstream(link) << "<database_shortcut";
  VOutsidePackageState damaged;
  InitDatabaseOutsidePackage(plist, damaged);
  testing::internal::CaptureStderr();
  PrepareDatabaseOutsidePackage(plist, base, damaged);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be read"), std::string::npos);
  EXPECT_TRUE(damaged.fOutsideStructurePath.IsEmpty());
  fContext.fOutsideStructurePath = damaged.fOutsideStructurePath;
  EXPECT_EQ(Found(), "(none)");
  // A name that would lead out of the per-user folder is refused.
  Plist("<key>CFBundleName</key><string>..</string><key>CFBundleShortVersionString</key><string>1.0</string>"
        "<key>DatabaseOutsidePackage</key><true/>");
  VOutsidePackageState escaping;
  InitDatabaseOutsidePackage(plist, escaping);
  testing::internal::CaptureStderr();
  PrepareDatabaseOutsidePackage(plist, base, escaping);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(escaping.fStartupLinkPath.IsEmpty());
}
