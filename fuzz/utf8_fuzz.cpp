// Fuzzes the UTF-8 decoder: any bytes decode without fault, valid input survives a round trip, and
// what the decoder produces always re-encodes as valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/basalt/utf.h"
#include "platform/basalt/vstring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::u16string utf16;
  bool valid = kelp::AppendUTF8AsUTF16(input, utf16);
  if (valid != kelp::IsValidUTF8(input)) std::abort();

  std::string back;
  if (!kelp::AppendUTF16AsUTF8(utf16, back)) std::abort();  // the decoder never yields lone surrogates
  if (!kelp::IsValidUTF8(back)) std::abort();
  if (valid && back != input) std::abort();

  kelp::VString s(input);
  if (s.ToUTF8() != back) std::abort();
  return 0;
}
