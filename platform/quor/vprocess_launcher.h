// VProcessLauncher: starts an outside program with arguments, without waiting for it.
#pragma once

#include <string>
#include <vector>

#include "platform/basalt/vstring.h"

namespace kelp {

class VProcessLauncher {
 public:
  // The program to run (an absolute path; no search of PATH, no shell).
  void SetPath(const VString& path) { fPath = path.ToUTF8(); }
  void AddArgument(const VString& argument) { fArguments.push_back(argument.ToUTF8()); }
  // Starts the program in the environment of this process; false when it could not be started.
  // The started program is not waited for.
  bool Start();
  // The process id of the last start, or -1.
  int GetPid() const { return fPid; }

 private:
  std::string fPath;
  std::vector<std::string> fArguments;
  int fPid = -1;
};

}  // namespace kelp
