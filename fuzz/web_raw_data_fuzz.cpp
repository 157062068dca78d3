// Fuzzes raw data a method answers with: a status line, a header block and a body taken apart. Whatever
// the bytes, the answer's headers never hold a line break or NUL, and the body is a tail of the data.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "components/http/http_server_component.h"
#include "platform/nuvo/vhttp_server.h"
#include "web/web_answer_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelp::VHTTPServerRequest raw;
  raw.method = "GET";
  raw.target = "/";
  auto request = kelp::VRefPtr<IHTTPRequest>::Adopt(new IHTTPRequest(raw));
  auto response = kelp::VRefPtr<IHTTPResponse>::Adopt(new IHTTPResponse(request.Get()));
  _HTTPAwareSendData(response.Get(), data, size, false);
  for (const auto& [name, value] : response->GetResponseHeader().GetHeadersList()) {
    std::string text = name.ToUTF8() + value.ToUTF8();
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) std::abort();
  }
  const std::string& body = response->GetResponseBody();
  std::string whole(reinterpret_cast<const char*>(data), size);
  if (body.size() > size || whole.compare(size - body.size(), body.size(), body) != 0) std::abort();
  return 0;
}
