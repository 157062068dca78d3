// Fuzzes the HTTP request reader and the form parsers: any bytes either give a request or a refusal
// status (never a fault), an accepted request builds its request object, and its form (url-encoded or
// multipart) parses or is refused whole, and its Digest credentials are checked (never valid against
// nonces that were not issued) and give a response value. The same bytes are also read as a multipart
// body directly.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "components/http/http_digest.h"
#include "components/http/http_server_component.h"
#include "platform/nuvo/vhttp_server.h"
#include "platform/nuvo/vmime_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kelp::VHTTPServerSettings settings;
  settings.maxHeaderBytes = 4096;
  settings.maxHeaderCount = 32;
  settings.maxBodyBytes = 64 * 1024;
  kelp::VHTTPServerRequest raw;
  int status = kelp::ParseHTTPRequest(input, settings, raw);
  if (status != 0 && status != -1 && (status < 400 || status > 505)) std::abort();
  if (status == 0) {
    if (raw.body.size() > settings.maxBodyBytes) std::abort();
    auto request = kelp::VRefPtr<IHTTPRequest>::Adopt(new IHTTPRequest(raw));
    request->SetMaxFormParts(50);
    if (const kelp::VMIMEMessage* form = request->GetHTMLForm())
      if (form->GetMIMEParts().size() > 50) std::abort();
    const IAuthenticationInfos& credentials = request->GetAuthenticationInfos();
    (void)credentials.GetUserName();
    VDigestNonces nonces;
    if (nonces.Check(credentials, credentials.GetDigestField(kelp::VString("realm")), request->GetURL()) ==
        EDigestCheck::kValid)
      std::abort();
    (void)IsDigestResponseRight(credentials, kelp::VString("pw"), request->GetRequestMethodName());
  }
  kelp::VMIMEMessage multipart;
  if (multipart.LoadMultipart("B", input, 50)) {
    size_t total = 0;
    for (const auto& part : multipart.GetMIMEParts()) total += part.GetData().size();
    if (total > size) std::abort();
  } else if (!multipart.GetMIMEParts().empty()) {
    std::abort();  // a refused body delivers nothing
  }
  return 0;
}
