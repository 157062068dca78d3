// The choice of the database: package folders, structures made by the engine, shortcut files, URLs,
// the command line's options, the client folder.
#include "app/shell/startup_choice.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vvalue_bag.h"

using kelp::VError;
using kelp::VFile;
using kelp::VFilePath;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// Each test runs in a fresh folder under /tmp that SetUp creates and TearDown removes with all its
// contents, so no files pass from one test to another. The helpers take paths relative to that
// folder.
class StartupChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in this writable array in place and creates the folder; fRoot keeps
    // a copy of the result.
    char pattern[] = "/tmp/q7_choice_XXXXXX";
    fRoot = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(fRoot); }

  // Joins fRoot and relative with "/"; a trailing "/" in relative is kept, and that is how the
  // tests name folders.
  VFilePath Path(const std::string& relative) const { return VFilePath(VString((fRoot + "/" + relative).c_str())); }
  // Adopt takes over the new file's reference, so the file is released once, together with the
  // pointer.
  VRefPtr<VFile> File(const std::string& relative) const { return VRefPtr<VFile>::Adopt(new VFile(Path(relative))); }
  // Parent folders are made first so a nested path can be written directly; the default content
  // "x" makes the file non-empty.
  void Touch(const std::string& relative, const std::string& content = "x") const {
    std::filesystem::create_directories(std::filesystem::path(fRoot + "/" + relative).parent_path());
    std::ofstream(fRoot + "/" + relative) << content;
  }
  // A structure made by the engine, storing link as its data path when not empty.
  void MakeStructure(const std::string& relative, const std::string& link) const {
    std::filesystem::create_directories(std::filesystem::path(fRoot + "/" + relative).parent_path());
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    VError error = kelp::VE_OK;
    // The structure is created through the engine's manager at the given file; if creation fails,
    // the assertion prints the engine's error and stops this helper.
    CStrataBase* base = manager->CreateBase(File(relative).Get(), 2, nullptr, &error);
    ASSERT_NE(base, nullptr) << error;
    // An empty link stores no data_file_path, which gives a structure that names no data file.
    if (!link.empty()) {
      auto bag = VRefPtr<kelp::VValueBag>::Adopt(base->RetainExtraProperties());
      bag->SetAttribute(VString("data_file_path"), VString(link.c_str()));
      ASSERT_EQ(base->SetExtraProperties(bag.Get()), kelp::VE_OK);
    }
    // Closing writes the structure to disk, which is the form the functions under test read.
    base->CloseAndRelease(true);
  }
  // A fresh object for each call, so no setting from an earlier check carries over.
  static VRefPtr<VDatabaseStartupParameters> New() {
    return VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
  }

  std::string fRoot;
};

// Null gives empty text, so a single EXPECT_EQ on text covers both a missing file and a wrong
// path.
std::string PathText(const VFile* file) { return file ? file->GetPath().GetPath().ToUTF8() : ""; }

}  // namespace

// Checks which file is picked inside a package: a structure named like the package comes first,
// then any source structure, then a compiled-only one. Dotted names are handled; a package with no
// structure, or a folder not named as a package, gives null.
TEST_F(StartupChoiceTest, PackageFolders) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    const char* expected;  // file name found, or null
  } cases[] = {
      {"Base.q7base", {"Base.Q7B", "Other.Q7B", "Base.Q7C"}, "Base.Q7B"},
      {"Base.q7base", {"Other.Q7B", "Base.Q7C"}, "Other.Q7B"},
      {"Base.q7base", {"Other.Q7C", "notes.txt"}, "Other.Q7C"},  // only a compiled structure
      {"My.Base.v2.q7base", {"My.Base.v2.Q7B"}, "My.Base.v2.Q7B"},
      {"Base.q7base", {"notes.txt"}, nullptr},
      {"Base.folder", {"Base.Q7B"}, nullptr},
  };
  // n gives each case its own parent folder pN, so files touched for one case stay out of the next
  // even when the package names repeat.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folderName = "p" + std::to_string(n++) + "/" + c.name;
    for (const std::string& file : c.files) Touch(folderName + "/" + file);
    // The trailing "/" makes this a folder path.
    auto folder = VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(Path(folderName + "/")));
    auto found = VRefPtr<VFile>::Adopt(RetainStructureFileFromPackageFolder(folder.Get()));
    if (c.expected) {
      EXPECT_EQ(PathText(found.Get()), fRoot + "/" + folderName + "/" + c.expected);
    } else {
      EXPECT_EQ(found.Get(), nullptr);
    }
  }
  EXPECT_EQ(RetainStructureFileFromPackageFolder(nullptr), nullptr);
}

TEST_F(StartupChoiceTest, StructureMadeByTheEngineGivesItsStoredDataPath) {
  Touch("db/Base.Q7D");
  MakeStructure("db/Base.Q7B", fRoot + "/db/Base.Q7D");
  // cleared starts as "x" and type as 3 so the checks show that GetDatabaseInfos overwrites both;
  // version starts at 0 and must come back non-zero.
  VString stored, resolved, cleared("x");
  SDBType type = 3;
  uint64_t version = 0;
  ASSERT_EQ(GetDatabaseInfos(File("db/Base.Q7B").Get(), stored, resolved, cleared, type, nullptr, &version), kelp::VE_OK);
  EXPECT_EQ(stored.ToUTF8(), fRoot + "/db/Base.Q7D");
  EXPECT_EQ(resolved.ToUTF8(), fRoot + "/db/Base.Q7D");
  EXPECT_TRUE(cleared.IsEmpty());
  EXPECT_EQ(type, 0);
  EXPECT_NE(version, 0u);

  auto parameters = New();
  ASSERT_TRUE(GetStartupParametersForFilePath(Path("db/Base.Q7B"), parameters.Get()));
  EXPECT_EQ(PathText(parameters->GetStructureFile()), fRoot + "/db/Base.Q7B");
  EXPECT_EQ(PathText(parameters->GetDataFile()), fRoot + "/db/Base.Q7D");
  // A structure opened from a file path is expected to carry opening mode 1 and the version read
  // from the file.
  EXPECT_EQ(parameters->GetStructureOpeningMode(), 1);
  EXPECT_EQ(parameters->GetStructureFormatVersion(), version);

  // No link stored: a read that succeeds with no data file.
  MakeStructure("plain/Plain.Q7B", "");
  parameters = New();
  ASSERT_TRUE(GetStartupParametersForFilePath(Path("plain/Plain.Q7B"), parameters.Get()));
  EXPECT_EQ(parameters->GetDataFile(), nullptr);

  // A package holding the structure.
  MakeStructure("Pkg.q7base/Pkg.Q7B", "");
  parameters = New();
  EXPECT_TRUE(GetStartupParametersForFilePath(Path("Pkg.q7base/"), parameters.Get()));
  EXPECT_EQ(PathText(parameters->GetStructureFile()), fRoot + "/Pkg.q7base/Pkg.Q7B");

  // Not usable: a text file named like a structure, a missing file, another kind of file.
  VString failure;
  Touch("text.Q7B", "hello");
  // Each name must fail with a reason and leave no structure file set. The empty package folder is
  // created only in its own loop turn.
  for (const char* name : {"text.Q7B", "missing.Q7B", "notes.txt", "Empty.q7base/"}) {
    SCOPED_TRACE(name);
    if (std::string(name) == "Empty.q7base/") std::filesystem::create_directories(fRoot + "/Empty.q7base");
    parameters = New();
    EXPECT_FALSE(GetStartupParametersForFilePath(Path(name), parameters.Get(), &failure));
    EXPECT_FALSE(failure.IsEmpty());
    EXPECT_EQ(parameters->GetStructureFile(), nullptr);
  }
}

TEST_F(StartupChoiceTest, StoredLinks) {
  Touch("app/db/data.Q7D");
  struct Case {
    const char* link;
    const char* expected;  // relative to fRoot, or null
  } cases[] = {
      {":db:data.Q7D", "app/db/data.Q7D"},
      {"\\db\\data.Q7D", "app/db/data.Q7D"},
      {":db/data.Q7D", "app/db/data.Q7D"},
      {"", nullptr},
      {":", nullptr},
  };
  // The ":" and "\" forms, with either separator, resolve below app; an empty link or a lone ":"
  // names nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto file = VRefPtr<VFile>::Adopt(ResolveStoredRelativPath(Path("app/"), VString(c.link)));
    if (c.expected) {
      EXPECT_EQ(PathText(file.Get()), fRoot + "/" + c.expected);
    } else {
      EXPECT_EQ(file.Get(), nullptr);
    }
  }
  auto full = VRefPtr<VFile>::Adopt(ResolveStoredRelativPath(Path("app/"), VString((fRoot + "/x.Q7D").c_str())));
  EXPECT_EQ(PathText(full.Get()), fRoot + "/x.Q7D");
  // The link made for a data file resolves back to it: ":" below the folder, else the full path.
  for (const char* data : {"app/data/x.Q7D", "app/x.Q7D", "apps/x.Q7D", "other/x.Q7D"}) {
    SCOPED_TRACE(data);
    VString link = MakeStoredDataFileLink(Path("app/"), Path(data));
    // below tests for "app/" with its slash, so "apps/x.Q7D" counts as outside and keeps its full
    // path; data + 4 skips "app/", so "app/data/x.Q7D" gives ":data/x.Q7D".
    bool below = std::string(data).rfind("app/", 0) == 0;
    EXPECT_EQ(link.ToUTF8(), below ? std::string(":") + (data + 4) : fRoot + "/" + data);
    auto back = VRefPtr<VFile>::Adopt(ResolveStoredRelativPath(Path("app/"), link));
    EXPECT_EQ(PathText(back.Get()), fRoot + "/" + data);
  }
  VFilePath defaultPath;
  // Only the path is computed, so the structure file does not need to exist.
  GetDefaultReadOnlyDataFilePath(File("db/Base.Q7B").Get(), defaultPath);
  EXPECT_EQ(defaultPath.GetPath().ToUTF8(), fRoot + "/db/Default Data/Default.Q7D");
}

TEST_F(StartupChoiceTest, CommandLineShortcutsAndURLs) {
  MakeStructure("db/Base.Q7B", "");
  Touch("db/Other.Q7D");
  auto options = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  options->SetProperty(VString("structure"), kelp::VJSONValue(VString((fRoot + "/db/Base.Q7B").c_str())));
  options->SetProperty(VString("data"), kelp::VJSONValue(VString((fRoot + "/db/Other.Q7D").c_str())));
  auto parameters = New();
  VString failure;
  // A structure and a data file named on the command line give a data file to open, not one to
  // create, and an empty failure text.
  ASSERT_TRUE(GetSystemStartupDatabase(options.Get(), parameters.Get(), &failure));
  EXPECT_TRUE(failure.IsEmpty());
  EXPECT_EQ(PathText(parameters->GetDataFile()), fRoot + "/db/Other.Q7D");
  EXPECT_FALSE(parameters->GetCreateDataFile());

  // A shortcut file naming the structure.
  auto shortcut = File("db/Base.Q7Link");
  // The saved shortcut is read back through the file path entry point, which must return the same
  // structure file.
  ASSERT_EQ(parameters->SaveToFile(*shortcut), kelp::VE_OK);
  auto fromShortcut = New();
  ASSERT_TRUE(GetStartupParametersForFilePath(shortcut->GetPath(), fromShortcut.Get()));
  EXPECT_EQ(PathText(fromShortcut->GetStructureFile()), fRoot + "/db/Base.Q7B");
  // Cut-off XML must be rejected as a shortcut.
  Touch("db/bad.Q7Link", "<database_shortcut");
  EXPECT_FALSE(GetStartupParametersForFilePath(Path("db/bad.Q7Link"), New().Get(), &failure));

  // A structure named on the command line that does not exist: nothing opens, and why is told.
  options->SetProperty(VString("structure"), kelp::VJSONValue(VString((fRoot + "/none.Q7B").c_str())));
  parameters = New();
  EXPECT_FALSE(GetSystemStartupDatabase(options.Get(), parameters.Get(), &failure));
  EXPECT_NE(failure.ToUTF8().find("none.Q7B"), std::string::npos);
  // With no options nothing is named, so the result is false and the failure text is emptied.
  EXPECT_FALSE(GetSystemStartupDatabase(nullptr, parameters.Get(), &failure));
  EXPECT_TRUE(failure.IsEmpty());

  // URLs: "file" opens the path; "q7" names a server and keeps neither port nor credentials.
  parameters = New();
  std::string url = "file://" + fRoot + "/db/Base.Q7B";
  EXPECT_TRUE(GetStartupParametersForURL(VString(url.c_str()), parameters.Get()));
  EXPECT_EQ(PathText(parameters->GetStructureFile()), fRoot + "/db/Base.Q7B");
  parameters = New();
  // Only the host survives as both server name and path; the user, password and port are dropped.
  ASSERT_TRUE(GetStartupParametersForURL(VString("q7://ann:secret@db.example.com:19814/x"), parameters.Get()));
  VString name, user, password, digest;
  parameters->GetServerName(name);
  EXPECT_EQ(name, VString("db.example.com"));
  EXPECT_EQ(parameters->GetServerPath(), VString("db.example.com"));
  parameters->GetLoginUser(user, password, digest);
  EXPECT_TRUE(user.IsEmpty() && password.IsEmpty() && digest.IsEmpty());
  EXPECT_FALSE(GetStartupParametersForURL(VString("http://example.com/"), New().Get()));
  // A "q7" URL with no host names no server and is refused.
  EXPECT_FALSE(GetStartupParametersForURL(VString("q7://"), New().Get()));
  EXPECT_FALSE(SelectDatabase_remote(parameters.Get(), false));
}

TEST_F(StartupChoiceTest, ClientFolder) {
  // Points the client caches at the test folder so the expected path falls under fRoot; the last
  // argument 1 replaces any value already set.
  setenv("XDG_CACHE_HOME", (fRoot + "/cache").c_str(), 1);
  auto parameters = New();
  parameters->SetServerToConnect(VString("Sales"), VString("db.example.com:19813"), nullptr);
  auto folder = VRefPtr<kelp::VFolder>::Adopt(CreateClientVFolder(VString("Sales"), parameters.Get()));
  ASSERT_NE(folder.Get(), nullptr);
  // The expected name is the database name, an underscore, and the server text with its dots and
  // colon turned into underscores.
  EXPECT_EQ(folder->GetPath().GetPath().ToUTF8(), fRoot + "/cache/Q7/Sales_db_example_com_19813/");
  EXPECT_FALSE(folder->Exists());  // made by the caller
  // A cache folder name set on the parameters replaces the derived name.
  parameters->SetCacheFolderName(VString("Mine"));
  folder = VRefPtr<kelp::VFolder>::Adopt(CreateClientVFolder(VString("Sales"), parameters.Get()));
  EXPECT_EQ(folder->GetPath().GetPath().ToUTF8(), fRoot + "/cache/Q7/Mine/");
}
