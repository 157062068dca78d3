// Fuzzes the stream form of a design resource's descriptor (a name and a time, each a value with
// its kind) as it arrives from a peer: any bytes read without fault, a failed read changes nothing,
// and a descriptor read back writes and reads again to the same one.
#include <cstdint>
#include <cstdlib>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "structure/pseudo_resources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelp::StErrorContextInstaller errors(false);
  kelp::VConstPtrStream input(data, size);
  input.OpenReading();
  if (size > 0 && (data[0] & 1)) input.SetNeedSwap(true);
  kelp::VTime before;
  before.FromUnixMilliseconds(123456789);
  VResourceInfo info(kelp::VString("before"), before);
  kelp::VError err = info.ReadFromStream(&input);
  input.CloseReading();
  if (err != kelp::VE_OK) {
    if (info.GetName() != kelp::VString("before") || !(info.GetModificationTime() == before)) std::abort();
    return 0;
  }
  kelp::VMemoryStream output;
  output.OpenWriting();
  if (info.WriteToStream(&output) != kelp::VE_OK) std::abort();
  output.CloseWriting();
  output.OpenReading();
  VResourceInfo again;
  if (again.ReadFromStream(&output) != kelp::VE_OK) std::abort();
  if (again.GetName() != info.GetName() || !(again.GetModificationTime() == info.GetModificationTime())) std::abort();
  return 0;
}
