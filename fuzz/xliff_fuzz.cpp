// Fuzzes the XLIFF reader: any bytes are read without fault, a failure leaves an empty document, and
// every unit's group index points at a group whose parent comes before it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/basalt/verror.h"
#include "platform/marlo/vxliff_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelp::StErrorContextInstaller errors(false);
  kelp::VXLIFFDocument document;
  kelp::VError err =
      kelp::ReadXLIFF(std::string_view(reinterpret_cast<const char*>(data), size), kelp::VString("fuzz"), document);
  if (err != kelp::VE_OK) {
    if (!document.fUnits.empty() || !document.fGroups.empty()) std::abort();
    return 0;
  }
  for (size_t g = 0; g < document.fGroups.size(); ++g)
    if (document.fGroups[g].fParent >= kelp::sLONG(g)) std::abort();
  for (const kelp::VXLIFFUnit& unit : document.fUnits) {
    if (unit.fGroup < -1 || unit.fGroup >= kelp::sLONG(document.fGroups.size())) std::abort();
    document.IsInResourceGroup(unit.fGroup);
  }
  return 0;
}
