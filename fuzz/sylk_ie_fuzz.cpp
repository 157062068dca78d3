// Fuzzes the SYLK reader: the ID and E lines, cell parts, rows and columns, escapes and numbers.
#include "fuzz/ie_reader_fuzz.h"
#include "tools/importexport/sylk_ie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzImportReader<SYLK_IE>(data, size, "UTF-8");
}
