// Fuzzes the reader of the own exchange format: headers, names of both versions, record lengths and
// the value-stream blocks they hold.
#include "fuzz/ie_reader_fuzz.h"
#include "tools/importexport/q7_ie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzImportReader<_Q7_IE>(data, size, "UTF-8");
}
