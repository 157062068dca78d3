// Starting an outside program with posix_spawn; feeding and draining its pipes in one poll loop;
// watching and ending it through waitpid, signals and process handles (pidfd).
#include "platform/quor/vprocess_launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtask.h"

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

// A pause between the rounds of a wait: short enough that output and the child's end are seen at
// once, long enough that a waiting fiber costs nothing.
constexpr int kRoundMs = 10;

int StatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// The ends of the children given up by Detach, kept until WaitForProcess asks (at most a few hundred:
// the oldest go first), and the children a reaper waits for: between the reaper's collection and its
// record, the process is already gone but has not ended unknown. Made once and never destroyed: a
// reaper thread may record its child while the program's static objects are being destroyed at exit.
struct ReapedChildren {
  std::mutex fMutex;
  std::map<int, int> fReaped;
  std::vector<int> fOrder;
  std::set<int> fDetached;
};
constexpr size_t kReapedKept = 256;

ReapedChildren& Reaped() {
  static ReapedChildren* const children = new ReapedChildren;
  return *children;
}

void RecordDetached(int pid) {
  ReapedChildren& children = Reaped();
  std::lock_guard lock(children.fMutex);
  children.fDetached.insert(pid);
}

void RecordReaped(int pid, int status) {
  ReapedChildren& children = Reaped();
  std::lock_guard lock(children.fMutex);
  children.fDetached.erase(pid);
  children.fReaped[pid] = status;
  children.fOrder.push_back(pid);
  if (children.fOrder.size() > kReapedKept) {
    children.fReaped.erase(children.fOrder.front());
    children.fOrder.erase(children.fOrder.begin());
  }
}

bool WasReaped(int pid, bool orBeingReaped = false) {
  ReapedChildren& children = Reaped();
  std::lock_guard lock(children.fMutex);
  return children.fReaped.count(pid) != 0 || (orBeingReaped && children.fDetached.count(pid) != 0);
}

// One round of waiting on fds (none: just the pause): a fiber looks without waiting and then sleeps,
// which lets the other tasks of its thread run; a thread waits in poll. Answers poll's count, or 0.
int PollRound(pollfd* fds, nfds_t count, sLONG remainingMs) {
  int pause = remainingMs == kWaitForever ? kRoundMs : int(std::min<sLONG>(remainingMs, kRoundMs));
  if (VTask::GetCurrent()->IsFiber()) {
    int ready = count ? poll(fds, count, 0) : 0;
    if (ready > 0) return ready;
    VTask::Sleep(pause);
    return 0;
  }
  if (!count) {
    VTask::Sleep(pause);
    return 0;
  }
  int ready = poll(fds, count, pause);
  return ready > 0 ? ready : 0;
}

// Writes to a pipe whose reader may have gone without the broken-pipe signal ending the program:
// the signal is blocked for the call and a pending one it raised is taken away.
ssize_t WriteToPipe(int fd, const char* bytes, size_t size) {
  sigset_t pipeOnly, previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  ssize_t written = write(fd, bytes, size);
  int savedErrno = errno;
  if (written < 0 && errno == EPIPE && !wasPending) {
    timespec none{0, 0};
    sigtimedwait(&pipeOnly, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = savedErrno;
  return written;
}

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

VProcessLauncher::~VProcessLauncher() { _CloseParentEnds(); }

bool VProcessLauncher::SplitCommandLine(const std::string& line, std::vector<std::string>& outWords) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) return false;
      word.append(line, i + 1, end - i - 1);
      i = end;
      inWord = true;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size() && (line[j + 1] == '"' || line[j + 1] == '\\')) ++j;
        word.push_back(line[j]);
      }
      if (j >= line.size()) return false;
      i = j;
      inWord = true;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return false;
      word.push_back(line[++i]);
      inWord = true;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  outWords = std::move(words);
  return true;
}

bool VProcessLauncher::CreateArgumentsFromFullCommandLine(const VString& commandLine) {
  std::vector<std::string> words;
  if (!SplitCommandLine(commandLine.ToUTF8(), words) || words.empty() || words[0].empty()) return false;
  fPath = words[0];
  fArguments.assign(words.begin() + 1, words.end());
  return true;
}

std::string VProcessLauncher::_ResolvedPath() const {
  if (fPath.find('/') != std::string::npos) return fPath;
  auto own = fEnvironment.find("PATH");
  const char* inherited = getenv("PATH");
  std::string searched = own != fEnvironment.end() ? own->second : inherited ? inherited : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = searched.find(':', start);
    std::string folder = searched.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry is the working folder, as the shells take it.
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + fPath;
    if (folder.empty() && !fDirectory.empty()) candidate = fDirectory + "/" + fPath;
    if (IsExecutableFile(candidate)) return candidate;
    if (end == std::string::npos) return std::string();
    start = end + 1;
  }
}

void VProcessLauncher::_CloseParentEnds() {
  for (int* fd : {&fInput, &fOutput, &fError}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void VProcessLauncher::_Collected(int status) {
  fCollected = true;
  fExitStatus = StatusOf(status);
}

void VProcessLauncher::SetEnvironmentVariables(const std::map<VString, VString>& variables) {
  fEnvironment.clear();
  for (const auto& [name, value] : variables) {
    std::string key = name.ToUTF8();
    // A name with "=" would split differently in the child: such a variable cannot be passed.
    if (!key.empty() && key.find('=') == std::string::npos) fEnvironment[key] = value.ToUTF8();
  }
}

bool VProcessLauncher::Start() {
  _CloseParentEnds();
  if (fPath.empty()) return false;
  std::string program = _ResolvedPath();
  if (program.empty()) return false;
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

  // Every pipe end is closed on exec; the child's ends are duplicated onto 0, 1 and 2, which clears
  // that flag for them alone.
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  bool wanted[3] = {fRedirectInput, fRedirectOutput, fRedirectError};
  auto closeAll = [&pipes] {
    for (auto& pair : pipes)
      for (int fd : pair)
        if (fd >= 0) close(fd);
  };
  for (int stream = 0; stream < 3; ++stream) {
    if (wanted[stream] && pipe2(pipes[stream], O_CLOEXEC) != 0) {
      closeAll();
      return false;
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (wanted[0]) posix_spawn_file_actions_adddup2(&actions, pipes[0][0], 0);
  if (wanted[1]) posix_spawn_file_actions_adddup2(&actions, pipes[1][1], 1);
  if (wanted[2]) posix_spawn_file_actions_adddup2(&actions, pipes[2][1], 2);
  if (!fDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, fDirectory.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // The child starts with no signal blocked and the broken pipe at its default, whatever this
  // process does with them.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (fTreeKill) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  int failed = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends belong to the child alone.
  if (wanted[0]) close(pipes[0][0]);
  if (wanted[1]) close(pipes[1][1]);
  if (wanted[2]) close(pipes[2][1]);
  if (failed != 0) {
    if (wanted[0]) close(pipes[0][1]);
    if (wanted[1]) close(pipes[1][0]);
    if (wanted[2]) close(pipes[2][0]);
    return false;
  }
  fInput = wanted[0] ? pipes[0][1] : -1;
  fOutput = wanted[1] ? pipes[1][0] : -1;
  fError = wanted[2] ? pipes[2][0] : -1;
  for (int fd : {fInput, fOutput, fError})
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fPid = int(pid);
  fCollected = false;
  fExitStatus = -1;
  return true;
}

bool VProcessLauncher::IsRunning() {
  if (fPid <= 0 || fCollected) return false;
  int status = 0;
  pid_t done = waitpid(fPid, &status, WNOHANG);
  if (done == fPid) {
    _Collected(status);
    return false;
  }
  if (done < 0 && errno == ECHILD && kill(fPid, 0) != 0) {
    fCollected = true;
    return false;
  }
  return true;
}

VProcessLauncher::ECommunicate VProcessLauncher::Communicate(const std::string& input, std::string* outOutput,
                                                             std::string* outError, sLONG timeoutMs) {
  sLONG8 deadline = timeoutMs == kWaitForever ? 0 : VSystem::GetCurrentTime() + timeoutMs;
  size_t written = 0;
  if (fInput >= 0 && input.empty()) {
    close(fInput);
    fInput = -1;
  }
  // On the heap: a fiber's stack is small.
  std::vector<char> chunk(fOutput >= 0 || fError >= 0 ? 65536 : 0);
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    if (fInput >= 0) fds[count++] = {fInput, POLLOUT, 0};
    if (fOutput >= 0) fds[count++] = {fOutput, POLLIN, 0};
    if (fError >= 0) fds[count++] = {fError, POLLIN, 0};
    // Once the streams are done, only the child's end is waited for.
    if (count == 0 && !IsRunning()) return ECommunicate::kEnded;
    if (VTask::GetCurrent()->IsDying()) return ECommunicate::kDying;
    sLONG remaining = kWaitForever;
    bool lastRound = false;
    if (deadline) {
      remaining = sLONG(std::max<sLONG8>(0, deadline - VSystem::GetCurrentTime()));
      // Once the time is up, one more look without waiting serves what is ready.
      lastRound = remaining == 0;
    }
    int ready = PollRound(fds, count, remaining);
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == fInput) {
        ssize_t sent = WriteToPipe(fd, input.data() + written, input.size() - written);
        if (sent > 0) written += size_t(sent);
        // A child that stopped reading takes no more; what it did not read is lost to it alone.
        if ((sent < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) {
          close(fInput);
          fInput = -1;
        }
        continue;
      }
      std::string* target = fd == fOutput ? outOutput : outError;
      ssize_t got = read(fd, chunk.data(), chunk.size());
      if (got > 0) {
        if (target) target->append(chunk.data(), size_t(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(fd);
        (fd == fOutput ? fOutput : fError) = -1;
      }
    }
    if (lastRound) return ECommunicate::kTimedOut;
  }
}

bool VProcessLauncher::WaitForExit(sLONG timeoutMs) {
  // Without pipes the loop is the wait alone.
  int input = fInput, output = fOutput, error = fError;
  fInput = fOutput = fError = -1;
  ECommunicate how = Communicate(std::string(), nullptr, nullptr, timeoutMs);
  fInput = input;
  fOutput = output;
  fError = error;
  return how == ECommunicate::kEnded;
}

sLONG VProcessLauncher::ReadFromChild(char* buffer, size_t size) {
  if (fOutput < 0) return -1;
  if (size == 0) return 0;
  for (;;) {
    ssize_t count = read(fOutput, buffer, size);
    if (count > 0) return sLONG(count);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    // The end of the stream, or a pipe that cannot be read any more.
    close(fOutput);
    fOutput = -1;
    return 0;
  }
}

void VProcessLauncher::Detach() {
  _CloseParentEnds();
  if (fPid <= 0 || !IsRunning()) return;
  int pid = fPid;
  fPid = -1;
  fCollected = true;
  RecordDetached(pid);
  std::thread([pid] {
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    RecordReaped(pid, done == pid ? StatusOf(status) : -1);
  }).detach();
}

VProcessLauncher::EWait VProcessLauncher::WaitForProcess(int pid, sLONG ms) {
  if (pid <= 0) return EWait::kNoProcess;
  if (WasReaped(pid)) return EWait::kEnded;
  int pidfd = PidOpen(pid);
  if (pidfd < 0) {
    int reason = errno;
    // The reaper may have collected it just now.
    if (WasReaped(pid, true)) return EWait::kEnded;
    return reason == ESRCH ? EWait::kNoProcess : EWait::kFailed;
  }
  sLONG8 deadline = VSystem::GetCurrentTime() + std::max<sLONG>(ms, 0);
  bool ended = false;
  for (;;) {
    pollfd entry{pidfd, POLLIN, 0};
    ended = poll(&entry, 1, 0) > 0;
    sLONG remaining = sLONG(std::max<sLONG8>(0, deadline - VSystem::GetCurrentTime()));
    if (ended || remaining == 0 || VTask::GetCurrent()->IsDying()) break;
    PollRound(nullptr, 0, remaining);
  }
  close(pidfd);
  return ended ? EWait::kEnded : EWait::kRunning;
}

void VProcessLauncher::Shutdown(bool killIt, bool wait) {
  _CloseParentEnds();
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
    pid_t done;
    while ((done = waitpid(fPid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done == fPid) _Collected(status);
    else fCollected = true;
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
