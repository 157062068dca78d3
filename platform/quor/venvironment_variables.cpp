// VEnvironmentVariables: the environment of launched processes.
#include "platform/quor/venvironment_variables.h"

namespace kelp {

// An empty value erases, so no variable can be set to the empty string.
void VEnvironmentVariables::Set(const VString& name, const VString& value) {
  if (value.IsEmpty()) {
    fVariables.erase(name);
  } else {
    fVariables[name] = value;
  }
}

// On a miss the output is cleared, never left holding an older value.
bool VEnvironmentVariables::Get(const VString& name, VString& value) const {
  auto it = fVariables.find(name);
  if (it == fVariables.end()) {
    value.Clear();
    return false;
  }
  value = it->second;
  return true;
}

}  // namespace kelp
