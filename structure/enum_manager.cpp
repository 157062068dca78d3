// The choice lists of a database, by id.
#include "structure/enum_manager.h"

bool VEnumManager::FindByID(int32_t id, kelp::VString& name) const {
  // Cleared before the lock is taken, so a miss leaves name empty.
  name.Clear();
  std::lock_guard<std::mutex> lock(fLock);
  auto found = fNames.find(id);
  if (found == fNames.end()) return false;
  name = found->second;
  return true;
}

void VEnumManager::Register(int32_t id, const kelp::VString& name) {
  std::lock_guard<std::mutex> lock(fLock);
  // operator[] inserts a new id or overwrites the name of an existing one.
  fNames[id] = name;
}

bool VEnumManager::Remove(int32_t id) {
  std::lock_guard<std::mutex> lock(fLock);
  return fNames.erase(id) != 0;
}
