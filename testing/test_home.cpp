// Every test executable runs with its own per-user folders: settings, preferences and caches that the
// program keeps for the user go into a fresh temporary folder, removed when the executable ends, never
// into the home folder of whoever runs the tests.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class TestHome {
 public:
  TestHome() {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / "q7-test-home-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    fRoot = pattern;
    Point("XDG_CONFIG_HOME", "config");
    Point("XDG_DATA_HOME", "data");
    Point("XDG_CACHE_HOME", "cache");
  }

  ~TestHome() {
    if (fRoot.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(fRoot, ignored);
  }

  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

 private:
  void Point(const char* variable, const char* folder) const {
    setenv(variable, (fRoot / folder).c_str(), 1);
  }

  std::filesystem::path fRoot;
};

const TestHome gTestHome;

}  // namespace
