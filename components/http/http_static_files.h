// Inside the HTTP server component: the virtual host of a project (the files of its web folder), the
// request handler that serves them, and the compression of answers.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "components/http/http_server_component.h"

// The files of one project's web folder, as its settings name it when asked.
class VVirtualHost : public IVirtualHost {
 public:
  explicit VVirtualHost(IHTTPServerProject* project) : fProject(project) {}

  IHTTPServerProject* GetProject() const override { return fProject; }
  kelp::VString GetCacheKey() const override;
  kelp::VError ResolveURLPath(const kelp::VString& urlPath, kelp::VString& outFilePath) const override;
  kelp::VError LoadFileIntoResponse(const kelp::VString& filePath, IHTTPResponse* response) override;

 private:
  // The real path of the web folder the settings name, resolved once per setting (not per request);
  // empty while the folder does not exist.
  std::string _RealRoot() const;

  IHTTPServerProject* fProject;  // the project owns the host
  mutable std::mutex fRootMutex;
  mutable std::string fRootSetting, fRootReal;  // guarded by fRootMutex
};

// Answers GET and HEAD requests with the files of the project's web folder.
class VStaticFilesHandler : public IHTTPRequestHandler {
 public:
  explicit VStaticFilesHandler(IVirtualHost* host) : fHost(host) {}
  std::vector<kelp::VString> GetPatterns() const override { return {kelp::VString(".*")}; }
  kelp::VError HandleRequest(IHTTPResponse* response) override;

 private:
  IVirtualHost* fHost;  // the project owns the host and the handler
};

// The coding of acceptEncoding (an Accept-Encoding value) the server uses: "gzip", "deflate" or
// empty when the client accepts neither.
std::string ChooseContentCoding(std::string_view acceptEncoding);
// Compresses data with coding ("gzip" or "deflate", the zlib format) at level (-1 zlib's default);
// false when zlib fails.
bool CompressBody(std::string_view data, const std::string& coding, int level, std::string& out);
