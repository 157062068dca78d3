// Fuzzes the readers of outside text among the byte-string functions: Base64 text decodes or is
// refused without reading or writing out of bounds, and what decodes encodes and decodes back to the
// same bytes; the document text form, the integer reader, the ASCII search and the bitmap free-run
// search take any input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/text/byte_strings.h"
#include "core/text/legacy_handles.h"
#include "platform/basalt/vstring.h"

namespace {

char** HandleOf(const uint8_t* data, size_t size) {
  char** h = nouvhandle(int64_t(size));
  if (h && size > 0) std::memcpy(*h, data, size);
  return h;
}

std::string BytesOf(char** h) { return h ? std::string(*h, size_t(gethsize(h))) : std::string(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char** text = HandleOf(data, size);
  char** decoded = Base64Decode(text);
  if (decoded) {
    char** again = Base64Encode(decoded, false);
    if (!again) std::abort();
    char** back = Base64Decode(again);
    if (!back || BytesOf(back) != BytesOf(decoded)) std::abort();
    effhandle(back);
    effhandle(again);
    effhandle(decoded);
  }
  effhandle(text);

  // Two characters per byte, read back from whatever text there is.
  std::vector<uint8_t> bytes(size / 2);
  xdetranstab(reinterpret_cast<const char*>(data), int32_t(size / 2), bytes.data());

  unsigned char pstring[256];
  pstring[0] = uint8_t(std::min<size_t>(size, 255));
  std::memcpy(pstring + 1, data, pstring[0]);
  (void)evalint(pstring);

  // The first half searched for in the second, as UTF-16 units and as bytes.
  std::string first(reinterpret_cast<const char*>(data), size / 2);
  std::string second(reinterpret_cast<const char*>(data) + size / 2, size - size / 2);
  kelp::VString wide;
  wide.FromBytes(second.data(), second.size(), kelp::CharSet::ISO8859_1);
  int32_t found = FindASCIIString(wide, first.c_str());
  if (found < 0 || found > wide.GetLength() + 1) std::abort();

  // A page of bitmap made of the input, with the run carried from a first word of it.
  uint8_t page[kBitmapPageBytes] = {};
  std::memcpy(page, data, std::min<size_t>(size, sizeof page));
  int32_t run = size >= 2 ? data[0] : 0;
  int32_t needed = size >= 2 ? data[1] + 1 : 1;
  int32_t start = findplace_findbitrange(page, &run, needed);
  if (start < -1 || start > kBitmapPageBytes * 8 || run < 0) std::abort();
  return 0;
}
