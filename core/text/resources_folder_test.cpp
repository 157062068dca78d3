// Tests of locating the resources folder.
#include "core/text/resources_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

// Sets Q7_RESOURCES for one test and puts the previous value back.
class ResourcesFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("Q7_RESOURCES")) fOld = v;
  }
  void TearDown() override {
    if (fOld) setenv("Q7_RESOURCES", fOld->c_str(), 1);
    else unsetenv("Q7_RESOURCES");
  }
  std::optional<std::string> fOld;
};

TEST_F(ResourcesFolder, TheEnvironmentWins) {
  setenv("Q7_RESOURCES", "/opt/q7/res//", 1);
  EXPECT_EQ(GetResourcesFolder().GetPath().ToUTF8(), "/opt/q7/res/");

  // A relative value is taken from the current folder.
  char* cwd = getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  std::string current = cwd;
  std::free(cwd);
  setenv("Q7_RESOURCES", "some/res", 1);
  EXPECT_EQ(GetResourcesFolder().GetPath().ToUTF8(), (current == "/" ? "" : current) + "/some/res/");
}

TEST_F(ResourcesFolder, OtherwiseTheFolderBesideOrAboveTheExecutable) {
  unsetenv("Q7_RESOURCES");
  const char* source = std::getenv("Q7_SOURCE_DIR");
  char executable[4096] = {};
  if (!source || readlink("/proc/self/exe", executable, sizeof executable - 1) <= 0 ||
      std::string(executable).rfind(std::string(source) + "/", 0) != 0)
    GTEST_SKIP() << "the test executable is not inside the source tree";
  kelp::VFilePath expected(kelp::VString(std::string(source) + "/resources/"));
  EXPECT_EQ(GetResourcesFolder().GetPath().ToUTF8(), expected.GetPath().ToUTF8());
}

// Data files are looked up in the resources folder first, then in the extensions folder beside the
// executable's folder.
TEST_F(ResourcesFolder, DataFilesInTheResourcesThenTheExtensionsFolder) {
  namespace fs = std::filesystem;
  char executable[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", executable, sizeof executable - 1), 0);
  fs::path extensions = fs::path(executable).parent_path().parent_path() / "Q7 Extensions";
  EXPECT_EQ(GetExtensionsFolder().GetPath().ToUTF8(), extensions.string() + "/");

  // Names of this process only: other tests may use the extensions folder at the same time. (The
  // folder itself stays; removing it could pull it from under them.)
  std::string tag = std::to_string(getpid());
  fs::path resources = fs::temp_directory_path() / ("q7-resources-" + tag);
  fs::create_directories(resources);
  fs::create_directories(extensions);
  setenv("Q7_RESOURCES", resources.c_str(), 1);
  const std::string both = "both-" + tag, resourcesOnly = "resources-" + tag, extensionsOnly = "extensions-" + tag,
                    folderName = "folder-" + tag;
  for (const fs::path& file : {resources / both, extensions / both, resources / resourcesOnly, extensions / extensionsOnly})
    std::ofstream(file) << "x";
  fs::create_directories(extensions / folderName);

  auto found = [](const std::string& name) { return FindResourceFile(kelp::VString(name)).GetPath().ToUTF8(); };
  EXPECT_EQ(found(both), (resources / both).string());
  EXPECT_EQ(found(resourcesOnly), (resources / resourcesOnly).string());
  EXPECT_EQ(found(extensionsOnly), (extensions / extensionsOnly).string());
  EXPECT_EQ(found("missing-" + tag), "");
  EXPECT_EQ(found(folderName), "");  // a folder is no file

  fs::remove_all(resources);
  for (const std::string& name : {both, extensionsOnly, folderName}) fs::remove_all(extensions / name);
}

}  // namespace
