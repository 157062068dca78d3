// Starting an outside program with posix_spawn; watching and ending it through waitpid, signals and
// process handles (pidfd).
#include "platform/quor/vprocess_launcher.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace kelp {

namespace {

constexpr int kGraceMs = 2000;

int PidOpen(int pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

bool PidSignal(int pidfd, int signal) { return syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0; }

// Waits at most ms for the process behind pidfd to end; true when it has.
bool PidWaitEnd(int pidfd, int ms) {
  pollfd entry{pidfd, POLLIN, 0};
  for (;;) {
    int ready = poll(&entry, 1, ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

}  // namespace

void VProcessLauncher::SetEnvironmentVariables(const std::map<VString, VString>& variables) {
  fEnvironment.clear();
  for (const auto& [name, value] : variables) {
    std::string key = name.ToUTF8();
    // A name with "=" would split differently in the child: such a variable cannot be passed.
    if (!key.empty() && key.find('=') == std::string::npos) fEnvironment[key] = value.ToUTF8();
  }
}

bool VProcessLauncher::Start() {
  if (fPath.empty()) return false;
  std::vector<char*> argv;
  argv.push_back(fPath.data());
  for (std::string& argument : fArguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> entries;
  for (char** each = environ; each && *each; ++each) {
    const char* equal = std::strchr(*each, '=');
    std::string name = equal ? std::string(*each, size_t(equal - *each)) : std::string(*each);
    if (!fEnvironment.count(name)) entries.emplace_back(*each);
  }
  for (const auto& [name, value] : fEnvironment) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (fTreeKill) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  int failed = posix_spawn(&pid, fPath.c_str(), nullptr, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return false;
  fPid = int(pid);
  fCollected = false;
  return true;
}

bool VProcessLauncher::IsRunning() {
  if (fPid <= 0 || fCollected) return false;
  int status = 0;
  pid_t done = waitpid(fPid, &status, WNOHANG);
  if (done == fPid || (done < 0 && errno == ECHILD && kill(fPid, 0) != 0)) {
    fCollected = true;
    return false;
  }
  return true;
}

void VProcessLauncher::Shutdown(bool killIt, bool wait) {
  if (!IsRunning()) return;
  if (killIt) {
    // The group exists as long as one of its processes does; its id is the child's.
    auto signalAll = [this](int signal) {
      if (!fTreeKill || ::kill(-fPid, signal) != 0) ::kill(fPid, signal);
    };
    signalAll(SIGTERM);
    timespec pause{0, 10 * 1000 * 1000};
    for (int waited = 0; waited < kGraceMs && IsRunning(); waited += 10) nanosleep(&pause, nullptr);
    if (IsRunning()) signalAll(SIGKILL);
    else if (fTreeKill) ::kill(-fPid, SIGKILL);  // what the group left behind
  }
  if (wait && !fCollected) {
    int status = 0;
    while (waitpid(fPid, &status, 0) < 0 && errno == EINTR) {
    }
    fCollected = true;
  }
}

std::string VProcessLauncher::GetProcessPath(int pid) {
  if (pid <= 0) return std::string();
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[PATH_MAX + 1];
  ssize_t length = readlink(link.c_str(), target, PATH_MAX);
  if (length <= 0) return std::string();
  return std::string(target, size_t(length));
}

bool VProcessLauncher::KillProcess(int pid, const std::string& expectedExecutable) {
  if (pid <= 0) return false;
  int pidfd = PidOpen(pid);
  if (pidfd < 0) return false;
  // From here the handle names this very process: if it ends and its id is reused, the signals fail
  // rather than reach the newcomer. The executable is read after the handle was taken for that reason.
  if (!expectedExecutable.empty() && GetProcessPath(pid) != expectedExecutable) {
    close(pidfd);
    return false;
  }
  bool signalled = PidSignal(pidfd, SIGTERM);
  if (signalled && !PidWaitEnd(pidfd, kGraceMs)) PidSignal(pidfd, SIGKILL);
  if (signalled) PidWaitEnd(pidfd, kGraceMs);
  close(pidfd);
  return signalled;
}

}  // namespace kelp
