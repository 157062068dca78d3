// Saved query files of any bytes: the binary forms in either byte order, the older layout and JSON
// texts read into the query editor's description. Nothing may crash or read outside the bytes; a
// damaged file is refused whole.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "data/query_file.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelp::VJSONValue out;
  kelp::VString problem;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The main table number comes from the first byte so that lines of table 0 vary too.
  const int16_t mainTable = size > 0 ? int16_t(data[0] % 4) : 1;
  bool read = ReadQueryDescription(bytes, mainTable, out, &problem);
  if (read != problem.IsEmpty()) __builtin_trap();
  if (read && !out.IsObject()) __builtin_trap();
  return 0;
}
