// The default design resources of a new structure.
#include "app/new_structure.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/text/legacy_handles.h"
#include "structure/method_list.h"
#include "structure/pseudo_resources.h"
#include "structure/security_manager.h"

namespace {

constexpr uint32_t kParameterRecordType = 0x50525137;  // 'PRQ7'
constexpr uint32_t kLibraryType = 0x4C494241;          // 'LIBA'
constexpr uint32_t kGlobalsType = 0x56474C4F;          // 'VGLO'
constexpr uint32_t kHelpType = 0x4C694865;             // 'LiHe'

// Builds the 94-byte default parameters record, zero-filled except for the fields written here.
// Each value is copied with memcpy in the machine's own byte order: 16-bit values at offsets 0 and
// 60, 32-bit values at offsets 4 and 8, and the byte 1 at seven single offsets.
std::vector<uint8_t> NewParameterRecord() {
  std::vector<uint8_t> record(94, 0);
  auto put16 = [&](size_t at, int16_t value) { std::memcpy(record.data() + at, &value, 2); };
  auto put32 = [&](size_t at, int32_t value) { std::memcpy(record.data() + at, &value, 4); };
  put16(0, 4444);  // the signature of a valid record
  put32(4, 22);    // the structure format version
  put32(8, 22);
  put16(60, 8080);
  for (size_t at : {64, 65, 78, 79, 80, 81, 87}) record[at] = 1;
  return record;
}

}  // namespace

// A null container gives false, and nothing is added. The lambda turns AddResData's 0 result into
// true. The && chain stops at the first failure, so later resources are not added and earlier ones
// stay in the container.
bool SetNewBasePrefs(CPseudoResContainer* container) {
  if (!container) return false;
  auto add = [container](const void* data, size_t size, uint32_t type) {
    return container->AddResData(data, int32_t(size), type, 0, nullptr, nullptr, true) == 0;
  };
  std::vector<uint8_t> parameters = NewParameterRecord();
  const uint8_t zeros[4] = {};
  char** methods = VMethodList_resource::CreateNewMethodListResourceHandle();
  // The default users and groups are written by a security manager made on the container.
  auto usersAndGroups = [container]() {
    // The manager is adopted by a ref pointer, so the lambda's reference ends on return. The
    // result is Validate's answer, which the chain treats like a failed add when false.
    auto security = kelp::VRefPtr<VSecurityManager>::Adopt(new VSecurityManager(container));
    security->InitAsDefaults();
    return security->Validate();
  };
  bool added = add(parameters.data(), parameters.size(), kParameterRecordType) && usersAndGroups() &&
               add(zeros, 4, kLibraryType) &&
               add(zeros, 3, kGlobalsType) && methods &&
               add(*methods, size_t(gethsize(methods)), VMethodList_resource::kResType) && add(zeros, 1, kHelpType);
  // Only a handle that was created is freed, and that holds whether or not it was added.
  if (methods) effhandle(methods);
  return added;
}
