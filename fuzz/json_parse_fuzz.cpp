// Fuzzes the JSON importer: any text is read without fault, and a value it reads, written as text
// (compact, indented, and exact with dates) and in the binary form, reads back equal.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_binary.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"

using namespace kelp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StErrorContextInstaller errors(false);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  struct Round {
    sLONG importOptions, writeOptions;
  } rounds[] = {{0, 0}, {1, JSON_WRITER_INDENT}, {131, 769}, {131, 769 | JSON_WRITER_INDENT}};
  for (const Round& round : rounds) {
    VJSONValue value;
    if (VJSONImporter::ParseUTF8(text, value, round.importOptions) != VE_OK) {
      if (!value.IsUndefined()) std::abort();  // a failed parse leaves nothing behind
      return 0;
    }
    VString written;
    VError err = value.Stringify(written, round.writeOptions);
    // The exact form refuses what would not read back (such as -0.0): the binary form is for it.
    if (err == VE_JSON_BINARY_CONTENT && (round.writeOptions & JSON_WRITER_EXACT)) continue;
    if (err != VE_OK) std::abort();
    VJSONValue again;
    if (VJSONImporter::ParseString(written, again, round.importOptions) != VE_OK) std::abort();
    if (!(again == value)) std::abort();

    std::vector<uBYTE> bytes;
    if (VJSONBinaryWriter().WriteValue(value, bytes) != VE_OK) std::abort();
    VJSONValue fromBytes;
    if (VJSONBinaryImporter(bytes.data(), bytes.size()).ImportValue(fromBytes) != VE_OK) std::abort();
    if (!(fromBytes == value)) std::abort();
  }
  return 0;
}
