// Tests of locating the resources folder.
#include "core/text/resources_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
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

}  // namespace
