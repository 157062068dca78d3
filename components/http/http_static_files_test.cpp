// The files of a project's web folder against curl and raw requests on loopback: media types,
// compression, If-Modified-Since, ranges, the page cache, and paths that try to leave the folder.
#include "components/http/http_static_files.h"
#include "testing/support/components/http/http_test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

using namespace kelp;

namespace {

using namespace http_test;

// Creates the parent folders first, so nested paths such as sub/page.htm can be written; binary
// mode keeps bytes like \r\n in the picture as they are.
void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Each test gets a fresh tree: the web folder www, files beside it that must never be served, and
// links that lead out of it or stay inside it. The project listens on loopback with compression on
// above 1024 bytes.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart; TearDown removes the tree, so tests in
    // one process can reuse the name.
    fRoot = std::filesystem::temp_directory_path() / ("q7_static_" + std::to_string(getpid()));
    fWeb = fRoot / "www";
    fPage = "<html><body>";
    // 200 lines put the page well above the 1024-byte compression threshold, while style.css at 21
    // bytes stays below it.
    for (int i = 0; i < 200; ++i) fPage += "<p>line " + std::to_string(i) + " of the page</p>\n";
    fPage += "</body></html>\n";
    WriteFile(fWeb / "index.html", fPage);
    WriteFile(fWeb / "style.css", "body { color: red; }\n");
    WriteFile(fWeb / "data.json", "{\"a\":1}");
    WriteFile(fWeb / "sub" / "page.htm", "<p>sub</p>");
    WriteFile(fWeb / "sub" / "index.html", "<p>sub index</p>");
    WriteFile(fWeb / "noext", "plain bytes");
    // A fixed seed makes the picture the same bytes on every run.
    std::mt19937 random(7);
    fPicture = "\x89PNG\r\n\x1a\n";
    for (int i = 0; i < 4000; ++i) fPicture.push_back(char(random()));
    WriteFile(fWeb / "image.png", fPicture);
    // Both files outside www hold TOPSECRET, so a leak shows up in any answer body.
    WriteFile(fRoot / "secret.txt", "TOPSECRET");
    WriteFile(fRoot / "www2" / "x.txt", "TOPSECRET sibling");
    // escape links to a file outside the folder, and outdir links to the whole tree, so
    // /outdir/secret.txt would reach outside through a name inside.
    std::filesystem::create_symlink(fRoot / "secret.txt", fWeb / "escape");
    std::filesystem::create_directory_symlink(fRoot, fWeb / "outdir");
    std::filesystem::create_symlink(fWeb / "style.css", fWeb / "inside.css");  // a link that stays inside

    fProject = VRefPtr<IHTTPServerProject>::Adopt(new IHTTPServerProject());
    IHTTPServerProjectSettings* settings = fProject->GetSettings();
    settings->SetListeningAddress("127.0.0.1");
    // Port 0 lets the system pick a free port; Start reads the real one back.
    settings->SetListeningPort(0);
    settings->SetWebFolderPath(VString(fWeb.string()));
    settings->SetAllowCompression(true);
    settings->SetCompressionMinThreshold(1024);
    // The cache manager is shared and outlives each test, so it is emptied and switched on here to
    // keep one test's entries from another.
    IHTTPServerProject::GetSharedCacheManager()->ClearCache();
    IHTTPServerProject::GetSharedCacheManager()->SetEnableCache(true);
  }
  void TearDown() override {
    // Stops the server even when a test already stopped and restarted it.
    fProject->StopListening();
    std::filesystem::remove_all(fRoot);
  }
  // Can be called again after StopListening and a settings change; it reads the new port and
  // rebuilds fBase.
  void Start() {
    std::string message;
    ASSERT_EQ(fProject->StartListening(&message), 0) << message;
    fPort = fProject->GetListeningPort();
    fBase = "http://127.0.0.1:" + std::to_string(fPort);
  }
  // "status content-type content-encoding size"
  std::string Fetch(const std::string& path, const std::string& options = "") {
    // With no Content-Encoding header the encoding field is empty, which gives two spaces, as in
    // "200 text/css  21". size_download counts the bytes received on the wire.
    return Shell("curl -s -o /dev/null " + options + " -w '%{http_code} %{content_type} %header{content-encoding} %{size_download}' '" +
                 fBase + path + "'");
  }

  std::filesystem::path fRoot, fWeb;
  std::string fPage, fPicture;
  VRefPtr<IHTTPServerProject> fProject;
  uint16_t fPort = 0;
  std::string fBase;
};

}  // namespace

TEST_F(StaticFilesTest, ServesFilesWithTheirMediaTypes) {
  Start();
  struct Case {
    const char* path;
    std::string expected;
  };
  // "/", "/sub/" and "/sub" resolve to an index.html, and a file with no extension is served as
  // application/octet-stream. The 404 answer is a 14-byte plain text body.
  const Case cases[] = {
      {"/", "200 text/html  " + std::to_string(fPage.size())},
      {"/index.html", "200 text/html  " + std::to_string(fPage.size())},
      {"/style.css", "200 text/css  21"},
      {"/data.json", "200 application/json  7"},
      {"/image.png", "200 image/png  " + std::to_string(fPicture.size())},
      {"/sub/", "200 text/html  16"},
      {"/sub", "200 text/html  16"},
      {"/sub/page.htm", "200 text/html  10"},
      {"/noext", "200 application/octet-stream  11"},
      {"/inside.css", "200 text/css  21"},
      {"/missing.html", "404 text/plain; charset=UTF-8  14"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fetch(c.path), c.expected) << c.path;
  // The bytes are the file's.
  EXPECT_EQ(Shell("curl -s '" + fBase + "/image.png'"), fPicture);
  // HEAD gets the headers only; other methods are not allowed on a file.
  EXPECT_EQ(Shell("curl -s -I -o /dev/null -w '%{http_code}' '" + fBase + "/style.css'"), "200");
  // -i keeps the headers in the output, so both the status and the Allow header can be checked.
  std::string post = Shell("curl -s -i -X POST -d x=1 '" + fBase + "/style.css'");
  EXPECT_EQ(StatusOf(post), 405) << post;
  EXPECT_NE(post.find("Allow: GET, HEAD"), std::string::npos) << post;
}

TEST_F(StaticFilesTest, CompressesTextAndNotPictures) {
  Start();
  std::string compressed = Fetch("/index.html", "--compressed -H 'Accept-Encoding: gzip'");
  EXPECT_TRUE(compressed.starts_with("200 text/html gzip ")) << compressed;
  // The last field is the downloaded size. Being below fPage.size() shows the body arrived
  // compressed.
  EXPECT_LT(std::stoul(compressed.substr(compressed.rfind(' ') + 1)), fPage.size());
  EXPECT_EQ(Shell("curl -s --compressed '" + fBase + "/index.html'"), fPage);  // curl inflates it back
  EXPECT_EQ(Fetch("/index.html", "-H 'Accept-Encoding: deflate'").substr(0, 22), "200 text/html deflate ");
  // q=0 refuses gzip, so the full uncompressed size comes back.
  EXPECT_EQ(Fetch("/index.html", "-H 'Accept-Encoding: gzip;q=0'"), "200 text/html  " + std::to_string(fPage.size()));
  // The picture is over the threshold yet still sent as it is, so the media type decides as well
  // as the size.
  EXPECT_EQ(Fetch("/image.png", "--compressed"), "200 image/png  " + std::to_string(fPicture.size()));
  EXPECT_EQ(Fetch("/style.css", "--compressed"), "200 text/css  21");  // below the threshold
  fProject->StopListening();
  // Changed while stopped; the restart then runs with compression off.
  fProject->GetSettings()->SetAllowCompression(false);
  Start();
  EXPECT_EQ(Fetch("/index.html", "--compressed"), "200 text/html  " + std::to_string(fPage.size()));
}

TEST_F(StaticFilesTest, ConditionalAndRangeRequests) {
  Start();
  std::string headers = Shell("curl -s -D - -o /dev/null '" + fBase + "/style.css'");
  size_t at = headers.find("Last-Modified: ");
  ASSERT_NE(at, std::string::npos) << headers;
  // 15 is the length of "Last-Modified: ", and the value runs up to the \r.
  std::string modified = headers.substr(at + 15, headers.find('\r', at) - at - 15);
  // A 304 answer has no content type, no encoding and no body, hence "304   0".
  EXPECT_EQ(Fetch("/style.css", "-H 'If-Modified-Since: " + modified + "'"), "304   0");
  // A date in 2001 is older than the file, and an unparsable date is ignored; both give the full
  // 200.
  EXPECT_EQ(Fetch("/style.css", "-H 'If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT'"), "200 text/css  21");
  EXPECT_EQ(Fetch("/style.css", "-H 'If-Modified-Since: not a date'"), "200 text/css  21");

  // -r 0-3 gives the first four bytes and -r -2 the last two. 5- gives 21 - 5 = 16 bytes with
  // status 206.
  EXPECT_EQ(Shell("curl -s -r 0-3 '" + fBase + "/style.css'"), "body");
  EXPECT_EQ(Shell("curl -s -r -2 '" + fBase + "/style.css'"), "}\n");
  EXPECT_EQ(Fetch("/style.css", "-r 5-"), "206 text/css  16");
  // Offset 500 lies past the 21-byte file, so the answer is 416 and names the full length.
  std::string unsatisfiable = Shell("curl -s -i -r 500- '" + fBase + "/style.css'");
  EXPECT_EQ(StatusOf(unsatisfiable), 416) << unsatisfiable;
  EXPECT_NE(unsatisfiable.find("Content-Range: bytes */21"), std::string::npos) << unsatisfiable;
}

TEST_F(StaticFilesTest, PathsOutOfTheWebFolderAreNotFound) {
  Start();
  // Written raw so that no client normalises them first.
  const char* paths[] = {
      "/../secret.txt",          "/%2e%2e/secret.txt",       "/%2E%2E%2Fsecret.txt",
      "/sub/..%2f..%2fsecret.txt", "/sub/%2e%2e/%2e%2e/secret.txt", "/..%5csecret.txt",
      "/%5c..%5csecret.txt",     "/..\\secret.txt",          "/style.css%00.png",
      "/escape",                 "/outdir/secret.txt",       "/outdir/www2/x.txt",
      "/../www2/x.txt",          "/./../secret.txt",         "//../secret.txt",
      "/sub/../../secret.txt",   "/%252e%252e/secret.txt",   "/.%2e/secret.txt",
  };
  // RawExchange sends each path byte for byte. That covers encoded dots and slashes, double
  // encoding (%252e), backslashes, a NUL, and the escaping links.
  for (const char* path : paths) {
    std::string answer = RawExchange(fPort, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(StatusOf(answer) == 404 || StatusOf(answer) == 400) << path << "\n" << answer;
    EXPECT_EQ(answer.find("TOPSECRET"), std::string::npos) << path;
  }
  // The folder itself behind a sibling name that begins like it.
  fProject->StopListening();
  // As text, "ww" is a prefix of "www", so /../www/style.css would pass a plain prefix check on
  // the root. It must still be 404.
  fProject->GetSettings()->SetWebFolderPath(VString((fRoot / "ww").string()));
  std::filesystem::create_directories(fRoot / "ww");
  Start();
  EXPECT_EQ(StatusOf(RawExchange(fPort, "GET /../www/style.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 404);
}

TEST_F(StaticFilesTest, AWebFolderThatDoesNotExistIsMade) {
  std::filesystem::path folder = fRoot / "new" / "site";
  fProject->GetSettings()->SetWebFolderPath(VString(folder.string()));
  Start();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // The newly made folder is empty, so even "/" finds no index page.
  EXPECT_EQ(Fetch("/"), "404 text/plain; charset=UTF-8  14");
}

TEST_F(StaticFilesTest, PageCacheKeepsFilesAndCountsHits) {
  Start();
  IHTTPCacheManager* cache = IHTTPServerProject::GetSharedCacheManager();
  // The host's key keeps this project's entries apart in the shared cache.
  VString key = fProject->GetVirtualHost()->GetCacheKey();
  EXPECT_EQ(Shell("curl -s '" + fBase + "/style.css'"), "body { color: red; }\n");
  EXPECT_TRUE(cache->IsFileCached(VString("/style.css"), key));
  EXPECT_FALSE(cache->IsFileCached(VString("/index.html"), key));  // not asked for yet
  // The fetch that filled the cache is not a hit, so these two make hits[0] equal to 2.
  Shell("curl -s '" + fBase + "/style.css'");
  Shell("curl -s '" + fBase + "/style.css'");
  std::vector<VString> names;
  std::vector<sLONG> hits;
  sLONG usage = -1;
  cache->GetStatistics(names, hits, usage);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].ToUTF8(), "/style.css");
  EXPECT_EQ(hits[0], 2);
  EXPECT_EQ(usage, 0);  // 21 bytes of 512 MB
  EXPECT_NE(cache->GetStatisticsXML().ToUTF8().find("<page url=\"/style.css\" hits=\"2\" size=\"21\"/>"), std::string::npos);
  EXPECT_NE(cache->GetStatisticsJSON().ToUTF8().find("{\"url\":\"/style.css\",\"hits\":2,\"size\":21}"), std::string::npos);

  // A changed file is served as it is now, never the stale copy.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The wait before the rewrite gives the new file a different modification time from the cached
  // copy.
  WriteFile(fWeb / "style.css", "body { color: blue; }\n");
  EXPECT_EQ(Shell("curl -s '" + fBase + "/style.css'"), "body { color: blue; }\n");

  // Content, sizes and the switch.
  cache->SetCacheMaxSize(100);
  // With objects capped at 50 bytes, the 60-byte entry is refused.
  cache->SetCachedObjectMaxSize(50);
  std::string big(60, 'x');
  EXPECT_EQ(cache->AddContentToCache(VString("/big"), key, big.data(), big.size(), VString("text/plain")), VE_HTTP_NOT_CACHED);
  // Five entries of 30 bytes against a 100-byte limit: the fourth and fifth adds each push out the
  // oldest, which leaves /c2, /c3 and /c4.
  for (int i = 0; i < 5; ++i) {
    std::string small(30, char('a' + i));
    ASSERT_EQ(cache->AddContentToCache(VString("/c" + std::to_string(i)), key, small.data(), small.size(),
                                       VString("text/plain")), 0);
  }
  // 100 bytes hold three entries of 30: the least recently used went first.
  EXPECT_FALSE(cache->IsFileCached(VString("/c1"), key));
  EXPECT_TRUE(cache->IsFileCached(VString("/c4"), key));
  cache->GetStatistics(names, hits, usage);
  // usage is a percentage: 90 bytes of a 100-byte limit gives 90.
  EXPECT_EQ(usage, 90);
  cache->ClearCache();
  cache->GetStatistics(names, hits, usage);
  EXPECT_TRUE(names.empty());
  cache->SetEnableCache(false);
  // A disabled cache refuses even a 1-byte entry.
  EXPECT_EQ(cache->AddContentToCache(VString("/c"), key, "x", 1, VString("text/plain")), VE_HTTP_NOT_CACHED);
  cache->SetEnableCache(true);
  // Restores 512 MB and 512 KB, because the shared manager carries these limits into later tests.
  cache->SetCacheMaxSize(VSize(524288) * 1024);
  cache->SetCachedObjectMaxSize(512 * 1024);
}

TEST(ContentCoding, ChoosesWhatTheClientAccepts) {
  // gzip wins over deflate and "*", q=0 refuses a coding even with spaces around ";", names match
  // in any case, and br or identity give no coding.
  const std::pair<const char*, const char*> cases[] = {
      {"gzip, deflate", "gzip"}, {"deflate", "deflate"}, {"br", ""}, {"gzip;q=0, deflate;q=0.5", "deflate"},
      {"*", "gzip"}, {"GZIP", "gzip"}, {"", ""}, {"identity", ""}, {"gzip ; q=0.0", ""}};
  for (const auto& [accept, expected] : cases) EXPECT_EQ(ChooseContentCoding(accept), expected) << accept;
}
