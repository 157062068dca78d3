// Fuzzes the reader of the binary form of JSON values: any bytes are read without fault, and a
// value read, written again, gives bytes that read and write back identically. Picture objects are
// registered so that their factory is exercised too.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_binary.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"
#include "platform/pigmo/vjson_picture.h"

using namespace kelp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = (VJSONPicture::RegisterFactory(), true);
  (void)registered;
  StErrorContextInstaller errors(false);
  VJSONValue value;
  if (VJSONBinaryImporter(data, size).ImportValue(value) != VE_OK) {
    if (!value.IsUndefined()) std::abort();  // nothing of a malformed form is kept
    return 0;
  }
  // Compared as bytes, not values: a NaN read from the input is unequal to itself.
  std::vector<uBYTE> bytes, again;
  if (VJSONBinaryWriter().WriteValue(value, bytes) != VE_OK) std::abort();
  VJSONValue back;
  if (VJSONBinaryImporter(bytes.data(), bytes.size()).ImportValue(back) != VE_OK) std::abort();
  if (VJSONBinaryWriter().WriteValue(back, again) != VE_OK || again != bytes) std::abort();
  VString text;
  if (value.Stringify(text, JSON_WRITER_INDENT) != VE_OK) std::abort();
  return 0;
}
