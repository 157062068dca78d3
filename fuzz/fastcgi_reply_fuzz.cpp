// Fuzzes the reading of a FastCGI responder's reply: any bytes give either records or an error, never
// a fault, and what is read does not depend on how the connection cut the bytes into reads.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/php/vfastcgi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // The request id the reply is read for, and the size of the pieces it arrives in.
  kelp::uWORD id = kelp::uWORD(data[0] << 8 | data[1]);
  size_t piece = size_t(data[2]) + 1;
  std::string bytes(reinterpret_cast<const char*>(data) + 3, size - 3);

  VFastCGIReplyReader whole(id);
  std::string pending = bytes;
  kelp::VError wholeError = whole.Consume(pending);

  VFastCGIReplyReader pieces(id);
  std::string arriving;
  kelp::VError piecesError = kelp::VE_OK;
  for (size_t start = 0; start < bytes.size() && piecesError == kelp::VE_OK && !pieces.IsComplete(); start += piece) {
    arriving.append(bytes, start, piece);
    piecesError = pieces.Consume(arriving);
  }
  if (wholeError != piecesError || whole.IsComplete() != pieces.IsComplete() ||
      whole.GetStdOut() != pieces.GetStdOut() || whole.GetStdErr() != pieces.GetStdErr() ||
      whole.GetApplicationStatus() != pieces.GetApplicationStatus())
    std::abort();
  if (whole.GetStdOut().size() + whole.GetStdErr().size() > bytes.size()) std::abort();
  return 0;
}
