// Fuzzes the settings block handed to the import and export commands: the settings XML or the binary
// record of older versions, read without fault and without reading past the block.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vvalue_bag.h"
#include "tools/importexport/ie_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelp::StErrorContextInstaller errors(false);
  // A copy of exactly the block's size, so that a read past its end is a fault the sanitizer sees.
  std::vector<uint8_t> block(data, data + size);
  bool whole = false;
  kelp::VValueBag* bag = IE_Settings::CreateBagFromSettingsBuffer(nullptr, block.data(), block.size(), &whole);
  if (bag) bag->Release();
  return 0;
}
