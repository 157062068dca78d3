// Fuzzes what a web request hands to the database's web methods: any request the HTTP reader accepts
// gives a request text within the request line, the header block and 32,000 bytes of body, and only
// plain identifiers among its form field names may name a process variable.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "components/http/http_server_component.h"
#include "platform/nuvo/vhttp_server.h"
#include "platform/nuvo/vmime_message.h"
#include "web/web_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kelp::VHTTPServerSettings settings;
  settings.maxHeaderBytes = 4096;
  settings.maxHeaderCount = 32;
  settings.maxBodyBytes = 64 * 1024;
  kelp::VHTTPServerRequest raw;
  if (kelp::ParseHTTPRequest(input, settings, raw) != 0) return 0;
  auto request = kelp::VRefPtr<IHTTPRequest>::Adopt(new IHTTPRequest(raw));
  request->SetMaxFormParts(50);
  kelp::VString text = WebMethodRequestText(request.Get());
  // Every character of the text comes from the request's bytes (the body at most 32,000 of them).
  if (text.GetLength() > raw.requestLine.size() + settings.maxHeaderBytes + kWebMethodBodyMaxBytes + 16) std::abort();
  if (const kelp::VMIMEMessage* form = request->GetHTMLForm()) {
    for (const auto& part : form->GetMIMEParts()) {
      std::string name = part.GetName().ToUTF8();
      if (!IsFormVariableName(name)) continue;
      for (char c : name)
        if (c == '<' || c == '>' || c == '$' || c == '{' || c == '(' || c == '[' || c == ' ' || c == ':') std::abort();
    }
  }
  return 0;
}
