// Fuzzes the reader of the keyboard mapping file: any bytes are read without fault, a refused document
// describes the default mapping, and every kept entry has a dialect.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shell/keyboard_mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VQ7KeyboardMapping mapping;
  bool parsed = ParseKeyboardMapping(std::string_view(reinterpret_cast<const char*>(data), size),
                                     kelp::VString("fuzz"), mapping);
  if (!parsed && (!mapping.fKeyboards.empty() || mapping.fHasSwitchingSetting)) std::abort();
  for (const XMacKeyboardInfo& info : mapping.fKeyboards) {
    if (info.fMappingMode < 0 || info.fMappingMode > 2) std::abort();
  }
  return 0;
}
