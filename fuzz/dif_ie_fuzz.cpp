// Fuzzes the DIF reader: header chunks, the two counts and the tuples.
#include "fuzz/ie_reader_fuzz.h"
#include "tools/importexport/dif_ie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzImportReader<DIF_IE>(data, size, "IBM437");
}
