// VEnvironmentVariables: the environment given to the processes a program launches, by name. A
// language context keeps one per process for the launch commands.
#pragma once

#include <map>

#include "platform/basalt/vstring.h"

namespace kelp {

class VEnvironmentVariables {
 public:
  VEnvironmentVariables() = default;

  // Sets a variable; an empty value removes it.
  void Set(const VString& name, const VString& value);
  // The variable's value; false (value cleared) when it is not set.
  bool Get(const VString& name, VString& value) const;
  size_t Count() const { return fVariables.size(); }
  // Every variable, by name.
  const std::map<VString, VString>& GetAll() const { return fVariables; }
  void Clear() { fVariables.clear(); }

 private:
  std::map<VString, VString> fVariables;
};

}  // namespace kelp
