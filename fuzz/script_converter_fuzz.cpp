// Fuzzes the script converters of the Roman and the Japanese script in both directions, with output
// buffers too small as often as not, and the conversions and comparison built on them: nothing is
// written past an output, every cursor stays in its input, and bytes that the converters wrote read
// back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/text/mac_text.h"
#include "core/text/text_compare.h"
#include "core/text/uni_to_mac_converter.h"
#include "platform/basalt/vstring.h"

namespace {

VUniToMacConverter* gConverters[2];

void Check(bool condition) {
  if (!condition) std::abort();
}

// Script bytes to units through an output of capacity units at a time, then all at once.
std::u16string ToUnicode(const VUniToMacConverter& c, const std::string& bytes, size_t capacity) {
  std::u16string out;
  const char* src = bytes.data();
  const char* stop = bytes.data() + bytes.size();
  std::vector<char16_t> chunk(capacity);
  while (src < stop) {
    char16_t* dst = chunk.data();
    bool all = c.Mac2Uni(src, dst, chunk.data() + capacity, kelp::sLONG(stop - src));
    Check(src <= stop && dst <= chunk.data() + capacity && dst > chunk.data());
    out.append(chunk.data(), dst);
    Check(all == (src == stop));
  }
  Check(out.size() <= bytes.size());
  return out;
}

// Units to script bytes through an output of capacity bytes at a time (at least 2, the widest code).
std::string FromUnicode(const VUniToMacConverter& c, const std::u16string& text, size_t capacity) {
  std::string out;
  const char16_t* src = text.data();
  const char16_t* stop = text.data() + text.size();
  std::vector<char> chunk(capacity);
  while (src < stop) {
    char* dst = chunk.data();
    bool all = c.Uni2Mac(src, dst, chunk.data() + capacity, kelp::sLONG(stop - src));
    Check(src <= stop && dst <= chunk.data() + capacity && dst > chunk.data());
    out.append(chunk.data(), dst);
    Check(all == (src == stop));
  }
  Check(out.size() <= 2 * text.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The data files of the source tree, unless the environment names others.
  if (!std::getenv("Q7_RESOURCES")) {
    std::string source = __FILE__;
    source = source.substr(0, source.rfind('/'));
    source = source.substr(0, source.rfind('/'));
    setenv("Q7_RESOURCES", (source + "/resources").c_str(), 1);
  }
  gConverters[0] = GetUniToMacConverter(kScriptRoman);
  gConverters[1] = GetUniToMacConverter(kScriptJapanese);
  if (!gConverters[0] || !gConverters[1]) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t control = data[0];
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const VUniToMacConverter& c = *gConverters[control & 1];
  size_t capacity = 1 + (control >> 4);

  // Bytes to units and back: what the converter wrote reads back to itself.
  std::u16string text = ToUnicode(c, bytes, capacity);
  std::string encoded = FromUnicode(c, text, capacity + 1);
  Check(FromUnicode(c, ToUnicode(c, encoded, 64), 64) == encoded);

  // The same bytes taken as UTF-16 units, lone surrogates and all.
  std::u16string units(bytes.size() / 2, u'\0');
  std::memcpy(units.data(), bytes.data(), units.size() * 2);
  std::string fromUnits = FromUnicode(c, units, capacity + 1);
  Check(FromUnicode(c, ToUnicode(c, fromUnits, 64), 64) == fromUnits);

  // The legacy borders and the comparison in the application's script.
  SetApplicationScript(c.GetScript());
  kelp::VString s;
  Check(MacStringToVString(bytes.data(), int64_t(bytes.size()), s));
  unsigned char pstring[256];
  kelp::sLONG pcapacity = 1 + kelp::sLONG(control >> 2) % 256;
  VStringToMacPString(s, pstring, pcapacity);
  Check(pstring[0] < pcapacity);
  _truncate(pstring, pstring[0] / 2);
  firstAsciiDoubleByteValue(bytes.data(), kelp::sLONG(bytes.size()));
  size_t half = bytes.size() / 2;
  if (bytes.size() <= 2048)
    CompareStringQ7(bytes.data(), bytes.data() + half, kelp::sLONG(half), kelp::sLONG(bytes.size() - half),
                    (control & 2) != 0);
  return 0;
}
