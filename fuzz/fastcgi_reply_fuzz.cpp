// Fuzzes the reading of a FastCGI responder's reply: any bytes give either records or an error, never
// a fault, and what is read does not depend on how the connection cut the bytes into reads.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/php/vfastcgi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // The request id the reply is read for, and the size of the reads it arrives in.
  kelp::uWORD id = kelp::uWORD(data[0] << 8 | data[1]);
  size_t chunk = size_t(data[2]) + 1;
  std::string bytes(reinterpret_cast<const char*>(data) + 3, size - 3);

  VFastCGIReplyReader whole(id);
  std::string pending = bytes;
  kelp::VError wholeError = whole.Consume(pending);

  VFastCGIReplyReader chunked(id);
  std::string arriving;
  kelp::VError chunkedError = kelp::VE_OK;
  for (size_t start = 0; start < bytes.size() && chunkedError == kelp::VE_OK && !chunked.IsComplete(); start += chunk) {
    arriving.append(bytes, start, chunk);
    chunkedError = chunked.Consume(arriving);
  }
  if (wholeError != chunkedError || whole.IsComplete() != chunked.IsComplete() ||
      whole.GetStdOut() != chunked.GetStdOut() || whole.GetStdErr() != chunked.GetStdErr() ||
      whole.GetApplicationStatus() != chunked.GetApplicationStatus())
    std::abort();
  if (whole.GetStdOut().size() + whole.GetStdErr().size() > bytes.size()) std::abort();
  return 0;
}
