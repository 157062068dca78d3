// Fuzzes the read-only resource-file service on random files: opening (the map checked against the
// file), walking every type and resource of the current file by index, id and name, the information
// and attributes of each handle, deferred loading, release and close. A flipper registered for one type
// touches every byte it is given, so data handed on past a block's end shows up.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/os/byte_order_flippers.h"
#include "platform/os/resource_files.h"

namespace {

os::OSErr TouchAll(uint32_t, uint32_t, int16_t, void* data, int32_t size, bool, void*) {
  auto* bytes = static_cast<uint8_t*>(data);
  for (int32_t i = 0; i < size; ++i) bytes[i] ^= 0xFF;
  return os::kFlipNoErr;
}

std::string sPath;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (sPath.empty()) {
    int fd = memfd_create("resource_file_fuzz", 0);
    if (fd < 0) std::abort();
    sPath = "/proc/self/fd/" + std::to_string(fd);
    os::InstallByteOrderFlipper(os::kFlipDomainResources, 0x54455854 /* 'TEXT' */, TouchAll, nullptr);
  }
  int fd = std::stoi(sPath.substr(14));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) std::abort();

  int16_t ref = os::OpenResFile(sPath);
  if (ref < 0) {
    if (os::ResError() == os::noErr) std::abort();
    return 0;
  }
  if (os::CurResFile() != ref) std::abort();
  os::SetResLoad(size % 2 == 0);
  int16_t types = os::Count1Types();
  for (int16_t t = 0; t <= types + 1 && t < 64; ++t) {
    os::ResType type = 0;
    os::Get1IndType(&type, t);
    if ((t >= 1 && t <= types) != (type != 0 || os::ResError() == os::noErr)) std::abort();
    int16_t count = os::Count1Resources(type);
    for (int16_t n = 0; n <= count + 1 && n < 256; ++n) {
      os::Handle h = os::Get1IndResource(type, n);
      if (!h) continue;
      if (n < 1 || n > count) std::abort();
      int16_t id = 0;
      os::ResType gotType = 0;
      uint8_t name[256];
      os::GetResInfo(h, &id, &gotType, name);
      if (os::ResError() != os::noErr || gotType != type) std::abort();
      os::GetResAttrs(h);
      os::SetResLoad(true);
      os::Handle byId = os::Get1Resource(type, id);
      // A resource read by index is found by its id too, unless an earlier one of that id has
      // data outside the file.
      if (!byId && os::ResError() != os::mapReadErr) std::abort();
      if (name[0] > 0) os::Get1NamedResource(type, name);
      os::RemoveResource(h);
      if (os::ResError() != os::wrPermErr) std::abort();
      if (byId && n % 2) os::ReleaseResource(byId);
    }
  }
  os::SetResLoad(true);
  os::CloseResFile(ref);
  if (os::ResError() != os::noErr || os::CurResFile() != 0) std::abort();
  return 0;
}
