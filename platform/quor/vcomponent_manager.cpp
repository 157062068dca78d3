// The component registry: factories by type and the recorded component libraries.
#include "platform/quor/vcomponent_manager.h"

#include <algorithm>
#include <map>

namespace kelp {

namespace {

// One mutex guards both the factory map and the library list.
struct Registry {
  std::mutex mutex;
  std::map<OsType, VComponentManager::Factory> factories;
  std::vector<VFilePath> libraries;
};

// Made on first use; C++ makes that first initialization thread-safe.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

// Any family but kFamilyAny, or an unregistered type, gives null. The factory is copied so that a
// RegisterComponent made meanwhile cannot replace it while it runs.
CComponent* VComponentManager::RetainComponent(OsType type, OsType family) {
  if (family != kFamilyAny) return nullptr;
  Factory factory;
  {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.factories.find(type);
    if (found == registry.factories.end()) return nullptr;
    factory = found->second;
  }
  // The factory runs outside the lock: a component may retain others while it is made.
  return factory ? factory() : nullptr;
}

// Registering a type again replaces its factory.
void VComponentManager::RegisterComponent(OsType type, Factory factory) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  if (factory) {
    registry.factories[type] = std::move(factory);
  } else {
    registry.factories.erase(type);
  }
}

bool VComponentManager::RegisterComponentLibrary(const VFilePath& path) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  // Repeats are found with VFilePath equality and refused.
  if (std::find(registry.libraries.begin(), registry.libraries.end(), path) != registry.libraries.end()) return false;
  registry.libraries.push_back(path);
  return true;
}

std::vector<VFilePath> VComponentManager::GetComponentLibraries() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  // Returns a copy, so the caller reads it without holding the lock.
  return registry.libraries;
}

void VComponentManager::UnregisterComponentLibraries() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.libraries.clear();
}

}  // namespace kelp
