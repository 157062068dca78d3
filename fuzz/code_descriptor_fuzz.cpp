// Fuzzes the stream form of code descriptors, as read from stored design data and from a server: any
// bytes give a descriptor or an error, never a read past their end; a descriptor read writes a stream
// that reads back as the same code. The first byte chooses the byte order.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "structure/q7_database.h"
#include "language/runtime/code_descriptor.h"
#include "platform/basalt/vstream.h"

namespace {

VQ7Database* Database() {
  static VQ7Database* database = [] {
    auto* made = new VQ7Database();
    VQ7Database::SetApplicationDatabase(made);
    return made;
  }();
  return database;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Database();
  if (size == 0) return 0;
  bool swap = (data[0] & 1) != 0;
  // A copy of the exact size, so that the sanitizer sees any read past it.
  std::vector<uint8_t> bytes(data + 1, data + size);
  kelp::VConstPtrStream stream(bytes.data(), bytes.size());
  stream.SetNeedSwap(swap);
  stream.OpenReading();
  VCodeDescriptor* descriptor = nullptr;
  kelp::VError error = VCodeDescriptor::ReadCodeDescFromStream(&stream, 0, descriptor);
  stream.CloseReading();
  if (error != kelp::VE_OK && descriptor) std::abort();
  if (!descriptor) return 0;

  kelp::VString label;
  descriptor->GetLabelString(label, true);
  descriptor->Validate();
  VMethodPath path;
  descriptor->GetMethodPath(path);

  kelp::VMemoryStream out;
  out.SetNeedSwap(swap);
  out.OpenWriting();
  if (VCodeDescriptor::WriteCodeDescToStream(&out, descriptor) != kelp::VE_OK) std::abort();
  out.CloseWriting(true);
  kelp::VConstPtrStream again(out.GetDataPtr(), out.GetDataSize());
  again.SetNeedSwap(swap);
  again.OpenReading();
  VCodeDescriptor* copy = nullptr;
  if (VCodeDescriptor::ReadCodeDescFromStream(&again, 0, copy) != kelp::VE_OK || !copy) std::abort();
  again.CloseReading();
  if (copy->GetCodeType() != descriptor->GetCodeType() || copy->GetCodeID() != descriptor->GetCodeID() ||
      copy->GetDatabase() != descriptor->GetDatabase()) {
    std::abort();
  }
  copy->Release();
  descriptor->Release();
  return 0;
}
