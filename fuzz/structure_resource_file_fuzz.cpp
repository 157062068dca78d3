// Fuzzes resource files of the program's own layout on random files: the opening (header, page table
// and map checked against the file), every read of every type and resource by index, id and name,
// then, opened for writing, one resource written again larger, one named, one removed, a new one
// added and the file updated; whatever the file said, a successful update leaves a file that opens
// again with the added resource in its map. (The data of entries whose places a damaged map makes
// overlap may overwrite one another; the file's own bookkeeping is never overwritten.)
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "platform/basalt/vfile.h"
#include "structure/pseudo_res_file.h"

namespace {

std::string sPath;
constexpr uint32_t kAdded = 0x41444444;  // 'ADDD'

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (sPath.empty()) {
    int fd = memfd_create("structure_resource_file_fuzz", 0);
    if (fd < 0) std::abort();
    sPath = "/proc/self/fd/" + std::to_string(fd);
  }
  int fd = std::stoi(sPath.substr(14));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) std::abort();
  auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(kelp::VString(sPath.c_str()))));
  CPseudoResManager manager;

  auto* reader = new CPseudoResFile(file.Get(), true, &manager);
  if (reader->Init(true, false) != 0) {
    reader->Close(false);
    return 0;
  }
  for (int16_t t = 0; t <= reader->CompteTypes() + 1 && t < 32; ++t) {
    const uint32_t type = reader->GetIndTyp(t);
    std::vector<int32_t> ids;
    reader->GetResIDList(type, ids);
    for (int32_t n = 1; n <= int32_t(ids.size()) && n < 64; ++n) {
      char** byIndex = reader->GetIndRes(type, n);
      int16_t error = 0;
      char** byId = reader->GetRes(type, ids[size_t(n - 1)], &error);
      if (byIndex && gethsize(byIndex) != reader->GetResSize(type, ids[size_t(n - 1)]) && byId == byIndex) std::abort();
      kelp::VString name;
      reader->GetResName(type, ids[size_t(n - 1)], name);
      if (!name.IsEmpty()) reader->GetResID(type, name);
      int32_t id = 0;
      reader->GetIndResAttributes(type, n, &id);
    }
    effhandle(reader->GetResNameList(type));
  }
  effhandle(reader->GetResList());
  reader->LibereRes(1 << 20, 1023);
  reader->Close(false);

  auto* writer = new CPseudoResFile(file.Get(), false, &manager);
  if (writer->Init(false, false) != 0) std::abort();
  if (writer->CompteTypes() > 0) {
    const uint32_t type = writer->GetIndTyp(1);
    int16_t error = 0;
    std::vector<int32_t> ids;
    writer->GetResIDList(type, ids);
    if (!ids.empty()) {
      if (char** handle = writer->GetRes(type, ids[0], &error)) {
        if (sethsize(handle, gethsize(handle) + 100) == 0) writer->WriteResource(handle);
      }
      writer->SetResName(type, ids[0], kelp::VString("renamed"));
      if (ids.size() > 1) writer->RemoveResource(type, ids[1]);
    }
  }
  const char added[] = "added by the fuzzer";
  if (writer->AddResData(added, int32_t(sizeof added), kAdded, 7, nullptr, nullptr, false) != 0) {
    writer->Close(false);
    return 0;
  }
  const bool updated = writer->UpdateRes();
  writer->Close(false);
  if (!updated) return 0;

  auto* again = new CPseudoResFile(file.Get(), true, &manager);
  if (again->Init(false, false) != 0) std::abort();
  if (again->GetResSize(kAdded, 7) != int32_t(sizeof added)) std::abort();
  again->Close(false);
  return 0;
}
