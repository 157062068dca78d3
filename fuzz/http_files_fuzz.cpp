// Fuzzes the answers built from a request's path and headers: the file answers of a web folder (path
// resolution, If-Modified-Since, ranges, compression) and the access log's lines. Whatever the bytes,
// no file outside the folder is ever served, and no log line holds a line break.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "components/http/http_server_component.h"
#include "components/http/http_server_log.h"
#include "platform/nuvo/vhttp_server.h"

namespace {

// A web folder with one file inside, and a file and a link that lead outside it.
struct Folder {
  std::filesystem::path root;
  kelp::VRefPtr<IHTTPServerProject> project;
  Folder() {
    root = std::filesystem::temp_directory_path() / ("q7_files_fuzz_" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "www" / "sub");
    std::ofstream(root / "www" / "index.html") << "<p>inside</p>";
    std::ofstream(root / "www" / "sub" / "a.txt") << "inside too";
    std::ofstream(root / "secret.txt") << "OUTSIDE";
    std::error_code ignored;
    std::filesystem::create_symlink(root / "secret.txt", root / "www" / "link", ignored);
    project = kelp::VRefPtr<IHTTPServerProject>::Adopt(new IHTTPServerProject());
    project->GetSettings()->SetWebFolderPath(kelp::VString((root / "www").string()));
    project->GetSettings()->SetAllowCompression(true);
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folder folder;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kelp::VHTTPServerSettings settings;
  kelp::VHTTPServerRequest raw;
  if (kelp::ParseHTTPRequest(input, settings, raw) != 0) return 0;
  IHTTPResponse* response = nullptr;
  folder.project->HandleRequest(raw, response);
  auto held = kelp::VRefPtr<IHTTPResponse>::Adopt(response);
  if (response->GetResponseBody().find("OUTSIDE") != std::string::npos) std::abort();

  VHTTPLogSettings log;
  for (kelp::sLONG token = 0; token < 27; ++token) log.tokens.push_back(token);
  VHTTPLogRecord record;
  record.request = response->GetRequest();
  record.status = response->GetResponseStatusCode();
  for (kelp::sLONG format = 1; format <= 4; ++format) {
    log.format = format;
    std::string line = VHTTPServerLog::FormatLine(log, record);
    if (line.find_first_of("\r\n") != std::string::npos) std::abort();
  }
  return 0;
}
