// Fuzzes the open-request messages a running program reads from its local channel: any bytes, given
// whole or in two parts, are decoded without fault; what is taken is one URL within the size limit,
// without control characters, and a message that was taken decodes again to the same URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/shell/open_request_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string url, why;
  EOpenRequestDecode whole = DecodeOpenRequest(data, size, url, &why);
  if (whole == EOpenRequestDecode::kComplete) {
    if (url.empty() || url.size() > kMaxOpenRequestSize) std::abort();
    for (unsigned char c : url)
      if (c < 0x20 || c == 0x7F) std::abort();
    std::string again = EncodeOpenRequest(url), url2;
    if (again.size() != size ||
        DecodeOpenRequest(reinterpret_cast<const uint8_t*>(again.data()), again.size(), url2, nullptr) !=
            EOpenRequestDecode::kComplete ||
        url2 != url)
      std::abort();
  }
  // A beginning of bytes that decode whole is never refused.
  if (size > 0 && whole != EOpenRequestDecode::kRefused) {
    std::string part;
    if (DecodeOpenRequest(data, size / 2, part, nullptr) == EOpenRequestDecode::kRefused) std::abort();
  }
  return 0;
}
