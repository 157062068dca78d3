// VComponentManager: outside components by four-character identifier. A component is made by a
// factory registered under its type (built-in components) or found in a registered component
// library. Libraries are recorded by path; none is loaded as code yet, so only registered factories
// make components.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vobject.h"

namespace kelp {

// The base of every component.
class CComponent : public IRefCountable {
 public:
  explicit CComponent(OsType type) : fType(type) {}
  OsType GetComponentType() const { return fType; }

 protected:
  ~CComponent() override = default;

 private:
  OsType fType;
};

class VComponentManager {
 public:
  // The family every component of the program belongs to.
  static constexpr OsType kFamilyAny = MakeOsType("BBBB");

  using Factory = std::function<CComponent*()>;

  // A new reference on a component of that type and family, or null when none exists.
  static CComponent* RetainComponent(OsType type, OsType family = kFamilyAny);
  // Registers (or with a null factory removes) the maker of a built-in component type.
  static void RegisterComponent(OsType type, Factory factory);
  // Records a component library (a folder) by path; false when it was recorded before.
  static bool RegisterComponentLibrary(const VFilePath& path);
  // The libraries recorded, in order.
  static std::vector<VFilePath> GetComponentLibraries();
  // Forgets the libraries (the program's quit, tests).
  static void UnregisterComponentLibraries();
};

}  // namespace kelp
