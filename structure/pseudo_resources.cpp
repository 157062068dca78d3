// Design resource containers: the in-memory container and the resource manager.
#include "structure/pseudo_resources.h"

#include <cstring>
#include <limits>
#include <new>

#include "core/text/legacy_handles.h"

int16_t VMemoryResContainer::AddResData(const void* data, int32_t size, kelp::OsType type, int32_t id,
                                        const CPseudoResInfo*, uint32_t* stamp, bool) {
  if (size < 0 || (size > 0 && !data)) return kResErrMemory;
  try {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> copy(bytes, bytes + size);
    std::lock_guard lock(fMutex);
    Resource& resource = fResources[{type, id}];
    resource.bytes = std::move(copy);
    resource.stamp = ++fLastStamp;
    if (stamp) *stamp = resource.stamp;
  } catch (const std::bad_alloc&) {
    return kResErrMemory;
  }
  return kResErrNone;
}

int32_t VMemoryResContainer::UniqueID32(kelp::OsType type, int16_t* error) {
  std::lock_guard lock(fMutex);
  if (error) *error = kResErrNone;
  // One past the highest number of the type; when that is taken up, the first free number from 1.
  auto next = fResources.lower_bound({type + 1, std::numeric_limits<int32_t>::min()});
  int32_t highest = 0;
  if (next != fResources.begin()) {
    auto last = std::prev(next);
    if (last->first.first == type) highest = last->first.second;
  }
  if (highest < std::numeric_limits<int32_t>::max()) return highest < 1 ? 1 : highest + 1;
  for (int32_t id = 1; id < std::numeric_limits<int32_t>::max(); ++id)
    if (!fResources.count({type, id})) return id;
  if (error) *error = kResErrMemory;
  return 0;
}

char** VMemoryResContainer::GetRes(kelp::OsType type, int32_t id, int16_t* error) {
  std::lock_guard lock(fMutex);
  auto found = fResources.find({type, id});
  if (found == fResources.end()) {
    if (error) *error = kResErrNotFound;
    return nullptr;
  }
  const std::vector<uint8_t>& bytes = found->second.bytes;
  char** handle = nouvhandle(int64_t(bytes.size()));
  if (!handle) {
    if (error) *error = kResErrMemory;
    return nullptr;
  }
  if (!bytes.empty()) std::memcpy(*handle, bytes.data(), bytes.size());
  if (error) *error = kResErrNone;
  return handle;
}

bool VMemoryResContainer::RemoveRes(kelp::OsType type, int32_t id) {
  std::lock_guard lock(fMutex);
  return fResources.erase({type, id}) != 0;
}

int32_t VMemoryResContainer::CountResources(kelp::OsType type) const {
  std::lock_guard lock(fMutex);
  int32_t count = 0;
  for (const auto& entry : fResources)
    if (entry.first.first == type) ++count;
  return count;
}

CPseudoResManager::CPseudoResManager()
    : fCurrent(kelp::VRefPtr<CPseudoResContainer>::Adopt(new VMemoryResContainer())) {}

CPseudoResManager::~CPseudoResManager() = default;

CPseudoResContainer* CPseudoResManager::GetCurrentContainer() const {
  std::lock_guard lock(fMutex);
  return fCurrent.Get();
}

void CPseudoResManager::SetCurrentContainer(CPseudoResContainer* container) {
  if (!container) return;
  std::lock_guard lock(fMutex);
  fCurrent.Set(container);
}

char** CPseudoResManager::GetRes(kelp::OsType type, int32_t id, int16_t* error) const {
  kelp::VRefPtr<CPseudoResContainer> container;
  {
    std::lock_guard lock(fMutex);
    container = fCurrent;
  }
  return container->GetRes(type, id, error);
}
