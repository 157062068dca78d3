// Fuzzes the fixed-length text reader: the check of the first lines, the columns found in the first
// record, and lines cut into the columns' widths.
#include "fuzz/ie_reader_fuzz.h"
#include "tools/importexport/fxtext_ie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzImportReader<FxTEXT_IE>(data, size, "UTF-8");
}
