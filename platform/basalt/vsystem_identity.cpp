// Who and where the program runs: the login user's name and the machine's host name.
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/basalt/vstring.h"
#include "platform/basalt/vsystem.h"

namespace kelp {

void VSystem::GetLoginUserName(VString& outName) {
  outName.Clear();
  char buffer[4096];
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name) {
    outName = VString(found->pw_name);
    return;
  }
  if (const char* user = std::getenv("USER")) outName = VString(user);
}

void VSystem::GetHostName(VString& outName) {
  outName.Clear();
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) == 0) outName = VString(buffer);
}

}  // namespace kelp
