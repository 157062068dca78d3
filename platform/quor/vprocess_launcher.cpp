// Starting an outside program with posix_spawn.
#include "platform/quor/vprocess_launcher.h"

#include <spawn.h>

extern char** environ;

namespace kelp {

bool VProcessLauncher::Start() {
  if (fPath.empty()) return false;
  std::vector<char*> argv;
  argv.push_back(fPath.data());
  for (std::string& argument : fArguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, fPath.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  fPid = int(pid);
  return true;
}

}  // namespace kelp
