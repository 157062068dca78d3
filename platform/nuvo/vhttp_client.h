// VHTTPClient: the HTTP client of the network framework, one per language context that uses the HTTP
// client commands (owned, not reference counted). So far the context makes, keeps and deletes it; the
// requests come with the commands that send them.
#pragma once

namespace kelp {

class VHTTPClient {
 public:
  VHTTPClient() = default;
  VHTTPClient(const VHTTPClient&) = delete;
  VHTTPClient& operator=(const VHTTPClient&) = delete;
  virtual ~VHTTPClient() = default;
};

}  // namespace kelp
