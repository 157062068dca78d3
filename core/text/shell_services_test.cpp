/*
 * Tests the URL and file openers against stub shell scripts placed first on the PATH in a fresh
 * temporary folder. Each stub appends its tag, its argument count and each argument on its own
 * line to the file named by Q7_STUB_OUT, then exits with Q7_STUB_STATUS. A test can therefore read
 * back exactly what the launcher was handed, or see that it was never started. Tests that call
 * VShellServices::Get end with DeInit so that the instance does not outlive them.
 */
#include "core/text/shell_services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/basalt/vfile.h"

namespace fs = std::filesystem;
using kelp::VString;

namespace {

// A stub opener first on the PATH: "xdg-open" (and a named application) that write the arguments they
// receive, one per line, to a file, and end with the status the test asks.
class ShellServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so pattern names the created folder afterwards.
    std::string pattern = (fs::temp_directory_path() / "q7-shell-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fFolder = pattern;
    WriteStub("xdg-open", "opener");
    WriteStub("viewer", "viewer");
    const char* path = std::getenv("PATH");
    fOldPath = path ? path : "";
    // Putting the folder in front lets the stubs win over any installed xdg-open or viewer,
    // because PATH is searched in order.
    setenv("PATH", (fFolder.string() + ":" + fOldPath).c_str(), 1);
    setenv("Q7_STUB_OUT", (fFolder / "received").c_str(), 1);
    setenv("Q7_STUB_STATUS", "0", 1);
  }
  void TearDown() override {
    setenv("PATH", fOldPath.c_str(), 1);
    unsetenv("Q7_STUB_OUT");
    unsetenv("Q7_STUB_STATUS");
    fs::remove_all(fFolder);
  }

  void WriteStub(const std::string& name, const std::string& tag) {
    fs::path stub = fFolder / name;
    // printf '%s\n' writes each argument verbatim on its own line. The "$#" line lets a test check
    // that the URL arrived as one argument rather than split by a shell.
    std::ofstream(stub) << "#!/bin/sh\necho " << tag << " >> \"$Q7_STUB_OUT\"\necho \"$#\" >> \"$Q7_STUB_OUT\"\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$Q7_STUB_OUT\"; done\n"
                        << "exit \"$Q7_STUB_STATUS\"\n";
    // owner_all sets the execute bit, which FindApplicationProgram checks with access(X_OK) before
    // it picks a program.
    fs::permissions(stub, fs::perms::owner_all);
  }

  // What the stubs received: program tag, argument count, arguments, for each run.
  std::vector<std::string> Received() const {
    // When no stub ran, the file does not exist and no lines are read, so an empty vector means
    // the opener was never reached.
    std::ifstream in(fFolder / "received");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path fFolder;
  std::string fOldPath;
};

TEST_F(ShellServicesTest, TheOpenerGetsExactlyTheURLAsOneArgument) {
  struct Case {
    const char* text;
    bool encode;
    const char* expected;
  };
  const Case cases[] = {
      {"https://example.com/a?b=1&c=2", false, "https://example.com/a?b=1&c=2"},
      {"www.example.com/path", false, "http://www.example.com/path"},
      {"localhost:8080/x", false, "http://localhost:8080/x"},
      {"mailto:someone@example.com", false, "mailto:someone@example.com"},
      {"HTTP://Example.com", false, "HTTP://Example.com"},
      {"example.com/a b\"<é>", true, "http://example.com/a%20b%22%3C%C3%A9%3E"},
      {"example.com/100%25", true, "http://example.com/100%25"},
  };
  for (const Case& c : cases) {
    // Stubs append to the file, so removing it keeps Received to this case only.
    fs::remove(fFolder / "received");
    EXPECT_EQ(DoOpenURL(VString(c.text), c.encode, nullptr), kShellOpened) << c.text;
    EXPECT_EQ(Received(), (std::vector<std::string>{"opener", "1", c.expected})) << c.text;
  }
}

TEST_F(ShellServicesTest, ShellMetacharactersRunNothingElse) {
  fs::path marker = fFolder / "pwned";
  // A shell would run touch through ';', $() or backticks. Because the URL is a single argument,
  // the marker must never appear.
  std::string text = "http://example.com/;touch " + marker.string() + ";$(touch " + marker.string() + ")`touch " +
                     marker.string() + "`|x&y";
  EXPECT_EQ(DoOpenURL(VString(text), false, nullptr), kShellOpened);
  EXPECT_EQ(Received(), (std::vector<std::string>{"opener", "1", text}));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ShellServicesTest, RefusedURLsNeverReachTheOpener) {
  const std::string tooLong = "http://example.com/" + std::string(kShellMaxURLLength, 'a');
  const std::string refused[] = {"javascript:alert(1)", "ftp://example.com/", "tel:123", "smb://host/share",
                                 "http://a/\nb", tooLong, ""};
  for (const std::string& text : refused) EXPECT_EQ(DoOpenURL(VString(text), false, nullptr), kShellBadURL) << text;
  EXPECT_TRUE(Received().empty());
}

TEST_F(ShellServicesTest, LauncherFailureAndMissingLauncherAnswerMinus43) {
  setenv("Q7_STUB_STATUS", "3", 1);
  EXPECT_EQ(DoOpenURL("http://example.com", false, nullptr), kShellLauncherFailed);
  EXPECT_FALSE(VShellServices::Get()->OpenURL("http://example.com", false));
  // With PATH holding only the temporary folder and its xdg-open removed, the launch cannot
  // succeed, which gives kShellLauncherFailed.
  setenv("PATH", fFolder.c_str(), 1);
  fs::remove(fFolder / "xdg-open");
  EXPECT_EQ(OpenWithLaunchServices("http://example.com", nullptr), kShellLauncherFailed);
  VShellServices::DeInit();
}

TEST_F(ShellServicesTest, NamedApplicationIsUsedWhenFoundElseTheDefault) {
  EXPECT_EQ(MakeLaunchApplicationName("viewer"), VString("viewer.app"));
  EXPECT_EQ(MakeLaunchApplicationName("viewer.app"), VString("viewer.app"));
  // "nosuchviewer" is on no PATH folder and "/bin/sh" contains a slash, so both fall back to the
  // stub tagged "opener".
  VString viewer("viewer"), viewerApp("viewer.app"), missing("nosuchviewer"), path("/bin/sh");
  EXPECT_EQ(DoOpenURL("http://a", false, &viewer), kShellOpened);
  EXPECT_EQ(DoOpenURL("http://b", false, &viewerApp), kShellOpened);
  EXPECT_EQ(DoOpenURL("http://c", false, &missing), kShellOpened);
  EXPECT_EQ(DoOpenURL("http://d", false, &path), kShellOpened);
  EXPECT_EQ(Received(), (std::vector<std::string>{"viewer", "1", "http://a", "viewer", "1", "http://b", "opener",
                                                  "1", "http://c", "opener", "1", "http://d"}));
}

TEST_F(ShellServicesTest, FilesOpenThroughTheirFileURL) {
  auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString((fFolder / "a b.txt").string()))));
  EXPECT_EQ(DoOpenFileInBrowser(file.Get(), nullptr), kShellOpened);
  EXPECT_EQ(DoOpenFileInBrowser(nullptr, nullptr), kShellBadURL);
  std::vector<std::string> got = Received();
  ASSERT_EQ(got.size(), 3u);
  // MakeFileURL percent-encodes the blank. There are only three lines because the null file is
  // refused before any launch.
  EXPECT_EQ(got[2], "file://" + (fFolder / "a%20b.txt").string());
  EXPECT_EQ(VShellServices::Get()->OpenFileInBrowser(file.Get()), kShellOpened);
  VShellServices::DeInit();
}

TEST(ShellServices, PictureProxyKindFollowsTheVendorDomain) {
  // The vendor prefix is not shown, so only the suffix and a non-empty prefix are checked.
  EXPECT_TRUE(SCRAP_KIND_VPICTURE_PROXY.ToUTF8().ends_with(".private.pictureproxy"));
  EXPECT_GT(SCRAP_KIND_VPICTURE_PROXY.GetLength(), VString(".private.pictureproxy").GetLength());
}

}  // namespace
