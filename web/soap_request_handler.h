// VSOAPRequestHandler: the web server's handler of "/q7soap..." calls and "/q7wsdl..." descriptions.
// It parses nothing itself: each request is carried by a message into a pooled web process ("SOAP
// Process") that runs the SOAP server there; no process, or none answering in time, gives the busy
// fault.
#pragma once

#include "components/http/http_server_component.h"
#include "data/web_session_manager.h"

class VSOAPRequestHandler final : public IHTTPRequestHandler {
 public:
  VSOAPRequestHandler() = default;

  // The one pattern: "/q7soap" or "/q7wsdl", alone or followed by "/", "/doc" or "/rpc" (case ignored).
  std::vector<kelp::VString> GetPatterns() const override;
  // 0 or a toolbox error code; ('HTTP', 404) for a path that starts with neither prefix.
  kelp::VError HandleRequest(IHTTPResponse* response) override;

 private:
  kelp::VError _HandleSOAPRequest(IHTTPResponse* response, bool isDescription);
};

// The work carried into the web process: a description, or a call.
class VSOAPMessage_GenerateWSDL : public VWebMessage {
 public:
  explicit VSOAPMessage_GenerateWSDL(IHTTPResponse* response) : VWebMessage(response) {}

 protected:
  void DoExecute() override;
};

class VSOAPMessage_CallSOAPMethod : public VWebMessage {
 public:
  explicit VSOAPMessage_CallSOAPMethod(IHTTPResponse* response) : VWebMessage(response) {}

 protected:
  void DoExecute() override;
};
