// Fuzzes the database shortcut reader: any bytes are read without fault, a failure leaves an empty
// bag, and parameters loaded from a document save to a bag that loads back to the same bag.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shell/startup_parameters.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vxml_bag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelp::StErrorContextInstaller errors(false);
  auto bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  kelp::VError err = kelp::LoadBagFromXML(std::string_view(reinterpret_cast<const char*>(data), size),
                                          kelp::VString("fuzz"), kelp::VString(kDatabaseShortcutElement), *bag);
  if (err != kelp::VE_OK) {
    if (!bag->IsEmpty()) std::abort();
    return 0;
  }
  auto parameters = kelp::VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
  parameters->LoadFromBag(*bag);
  auto saved = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  parameters->SaveToBag(*saved);
  auto again = kelp::VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
  again->LoadFromBag(*saved);
  auto savedAgain = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  again->SaveToBag(*savedAgain);
  if (!saved->Equals(*savedAgain)) std::abort();
  return 0;
}
