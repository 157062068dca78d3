// A request made without the HTTP layer, for sending web messages to web processes in tests: the
// response a handler would fill, over a request built from its parts.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "components/http/http_server_component.h"
#include "platform/nuvo/vhttp_server.h"
#include "web/web_messages.h"

namespace web_test {

struct RequestParts {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer = "127.0.0.1";
  uint64_t connection = 1;
};

// A response (one reference) to a request of those parts.
inline IHTTPResponse* NewTestResponse(const RequestParts& parts) {
  kelp::VHTTPServerRequest raw;
  raw.method = parts.method;
  raw.target = parts.target;
  raw.requestLine = parts.method + " " + parts.target + " HTTP/1.1";
  raw.headers = parts.headers;
  raw.body = parts.body;
  raw.peerAddress = parts.peer;
  raw.localAddress = "127.0.0.1";
  raw.connectionID = parts.connection;
  auto request = kelp::VRefPtr<IHTTPRequest>::Adopt(new IHTTPRequest(raw));
  return new IHTTPResponse(request.Get());
}

// Sends message to the session of response's request (found by its cookie, or made) and answers the
// request's result; the response then holds what the language answered and the session cookie.
inline kelp::VError SendToSession(IHTTPResponse* response, VWebMessage* message) {
  return SendWebMessageToSession(response, message);
}

// Sends message straight to process and answers its result.
inline kelp::VError SendToProcess(VQ7WebProcess* process, VWebMessage* message) {
  return process->DoSendMessage(message);
}

}  // namespace web_test
