// Fuzzes the dBASE reader: the header's plausibility check, the walk over the field descriptors, the
// lengths the header gives, and records with their deletion flags.
#include "fuzz/ie_reader_fuzz.h"
#include "tools/importexport/dbf_ie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzImportReader<DBF_IE>(data, size, "IBM437");
}
