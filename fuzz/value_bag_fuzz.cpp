// Fuzzes the value-bag stream reader: any bytes read without fault, and a bag that reads back writes
// and reads again to an equal bag.
#include <cstdint>
#include <cstdlib>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_bag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelp::StErrorContextInstaller errors(false);
  kelp::VConstPtrStream input(data, size);
  input.OpenReading();
  auto bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  kelp::VError err = bag->ReadFromStream(&input);
  input.CloseReading();
  if (err != kelp::VE_OK) {
    if (!bag->IsEmpty()) std::abort();  // a failed read leaves the bag empty
    return 0;
  }
  kelp::VMemoryStream output;
  output.OpenWriting();
  if (bag->WriteToStream(&output) != kelp::VE_OK) std::abort();
  output.CloseWriting();
  output.OpenReading();
  auto again = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  if (again->ReadFromStream(&output) != kelp::VE_OK) std::abort();
  if (!again->Equals(*bag)) std::abort();
  return 0;
}
