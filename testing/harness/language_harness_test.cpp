// The harness itself and every method file beside it.
#include "testing/harness/language_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Lists the ".q7test" files of the method folder, sorted so the tests come in a stable order; an
// unreadable folder sets the error code and gives an empty list.
std::vector<std::string> MethodFiles() {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(VLanguageHarness::MethodFolder(), error)) {
    if (entry.path().extension() == ".q7test") files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class MethodFile : public ::testing::TestWithParam<std::string> {};

TEST_P(MethodFile, MatchesItsExpectations) {
  VLanguageHarness harness;
  // front() is only read when Problems is non-empty, since gtest streams the message only on
  // failure.
  ASSERT_TRUE(harness.Problems().empty()) << harness.Problems().front();
  for (const std::string& difference : harness.RunMethodFile(VLanguageHarness::MethodFolder() + "/" + GetParam()))
    ADD_FAILURE() << difference;
}

INSTANTIATE_TEST_SUITE_P(Methods, MethodFile, ::testing::ValuesIn(MethodFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // "error-method.q7test" becomes "error_method": the name up to its
                           // first dot, other non-alphanumerics turned to '_', as gtest names
                           // need.
                           std::string name = info.param.substr(0, info.param.find('.'));
                           std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return name;
                         });

}  // namespace
