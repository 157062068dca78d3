// Fuzzes the SOAP client's reading of a reply: any bytes, as a 200 or a 500 answer, in the mode that
// reads results and in the one that keeps the reply as XML, are read without fault; a usable reply
// gives at most 100 results, and the kept XML is well formed whenever it is not empty.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/basalt/vobject.h"
#include "platform/marlo/vxml_untrusted.h"
#include "web/soap_values.h"

namespace {

class VAnyHandler : public kelp::IXMLSaxHandler {
 public:
  void StartElement(std::u16string_view, std::u16string_view, std::u16string_view,
                    const std::vector<kelp::VXMLSaxAttribute>&) override {}
  void EndElement(std::u16string_view, std::u16string_view, std::u16string_view) override {}
  void Characters(std::u16string_view) override {}
  void FatalError(kelp::sLONG8, kelp::sLONG8, const kelp::VString&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto client = kelp::VRefPtr<VSOAPClient>::Adopt(new VSOAPClient);
  client->SetMaxReplySize(1 << 20);
  for (int32_t status : {200, 500}) {
    if (client->ReadReply(status, body, 0) == 0 && client->CountReplyArguments() > 100) std::abort();
    client->ReadReply(status, body, 2);
    VAnyHandler handler;
    if (!client->GetReplyXML().empty() && !kelp::ParseUntrustedXML(client->GetReplyXML(), handler)) std::abort();
  }
  return 0;
}
