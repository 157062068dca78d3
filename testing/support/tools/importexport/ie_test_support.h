// What the import and export tests share: whole files read and written, a shell command's output,
// and a test on the record test database with an empty temporary folder of its own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "process/q7_scheduler.h"
#include "testing/harness/record_test_database.h"
#include "testing/support/core/file_test_support.h"

namespace ie_test {

using test_files::ReadFile;

using test_files::WriteFile;

// What command prints, whatever its exit status.
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The record test database and the folder "<prefix><process id>" in the temporary folder, made
// empty for each test and removed after it; the interrupt flag cleared around the test.
class RecordFolderTest : public testing::Test {
 protected:
  explicit RecordFolderTest(const char* prefix) : fPrefix(prefix) {}
  void SetUp() override {
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
    fFolder = std::filesystem::temp_directory_path() / (fPrefix + std::to_string(::getpid()));
    std::filesystem::remove_all(fFolder);
    std::filesystem::create_directories(fFolder);
    escape = 0;
  }
  void TearDown() override {
    escape = 0;
    fData.reset();
    std::filesystem::remove_all(fFolder);
  }
  std::string Path(const std::string& name) const { return (fFolder / name).string(); }

  std::unique_ptr<record_test::RecordTestDatabase> fData;
  std::filesystem::path fFolder;

 private:
  std::string fPrefix;
};

}  // namespace ie_test
