// VProcessLauncher: starts an outside program with arguments and an environment, without waiting for
// it; can watch it, and end it with the processes it started.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/basalt/vstring.h"

namespace kelp {

class VProcessLauncher {
 public:
  VProcessLauncher() = default;
  VProcessLauncher(const VProcessLauncher&) = delete;
  VProcessLauncher& operator=(const VProcessLauncher&) = delete;
  // A started program is left running: only Shutdown ends it.
  virtual ~VProcessLauncher() = default;

  // The program to run (an absolute path; no search of PATH, no shell).
  void SetPath(const VString& path) { fPath = path.ToUTF8(); }
  void AddArgument(const VString& argument) { fArguments.push_back(argument.ToUTF8()); }
  void ClearArguments() { fArguments.clear(); }
  // Variables added to (or replacing those of) the environment of this process for the child.
  void SetEnvironmentVariables(const std::map<VString, VString>& variables);
  // The child starts a process group of its own, and Shutdown ends the whole group: the processes the
  // child started go with it.
  void EnableProcessTreeKill(bool enable) { fTreeKill = enable; }

  // Starts the program; false when it could not be started. The started program is not waited for.
  bool Start();
  // The process id of the last start, or -1.
  int GetPid() const { return fPid; }
  // True while the last started child has not ended (an ended child is collected).
  bool IsRunning();
  // Ends the child (its process group with tree kill): SIGTERM, then SIGKILL when it has not ended
  // after a grace period of two seconds; with wait, returns once it has ended and was collected.
  void Shutdown(bool kill, bool wait);

  // Ends process pid (SIGTERM, then SIGKILL after the grace period), but only while its executable
  // is expectedExecutable (empty: whatever it runs). The check and the signal are made on one
  // process handle, so a process id reused in between is never hit. True when it was signalled.
  static bool KillProcess(int pid, const std::string& expectedExecutable = std::string());
  // The full path of the executable process pid runs (what "/proc/<pid>/exe" names); empty when the
  // process does not exist or is not ours to inspect.
  static std::string GetProcessPath(int pid);

 private:
  std::string fPath;
  std::vector<std::string> fArguments;
  std::map<std::string, std::string> fEnvironment;
  bool fTreeKill = false;
  int fPid = -1;
  bool fCollected = true;
};

}  // namespace kelp
