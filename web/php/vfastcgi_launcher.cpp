// The interpreter launcher: the start with its checks, the PID files and the ending of interpreters
// left behind.
#include "web/php/vfastcgi_launcher.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vsystem.h"
#include "platform/nuvo/vtcp_endpoint.h"
#include "structure/q7_database.h"
#include "structure/q7_folders.h"

using kelp::VFilePath;
using kelp::VRefPtr;
using kelp::VString;

namespace {

constexpr int kStartPollMs = 5;
constexpr int kStartWaitMs = 10000;
constexpr int kSettleMs = 250;

void SleepMs(int ms) {
  timespec pause{ms / 1000, long(ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return std::string();
  std::string out(resolved);
  free(resolved);
  return out;
}

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The folder "php/" of the database's own folder (kind 5), made when missing.
VRefPtr<kelp::VFolder> RetainPIDFolder(const VQ7Database* database, bool create) {
  auto base = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_DatabasePreferences, create, database));
  if (!base) return nullptr;
  VFilePath path = base->GetPath();
  if (!path.ToSubFolder(VString("php"))) return nullptr;
  auto folder = VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(path));
  if (!folder->Exists() && (!create || folder->CreateRecursive() != kelp::VE_OK)) return nullptr;
  return folder;
}

// A folder only this user may enter: made with mode 0700 when missing; an existing one must be a real
// folder (no link) of this user, and loses any right of group and others.
bool MakePrivateFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) return false;
  if ((info.st_mode & 0077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

// What the interpreter is asked to bind with "-b": a socket path, or a loopback host with its port. A
// port alone would have it listen on every interface.
bool IsAllowedBindAddress(const std::string& address) {
  if (address.empty()) return false;
  if (address[0] == '/') return true;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  return kelp::NuvoTools::IsLoopBack(VString(address.substr(0, colon).c_str()));
}

VString NewSecret() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof(bytes)) {
    ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return VString();
    filled += size_t(got);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  return VString(text.c_str());
}

// The interpreters a PID file may name: the one this program launches, resolved as the system reports
// a running executable.
std::vector<std::string> KnownInterpreters() {
  std::vector<std::string> known;
  for (const std::string& path : {VFastCGILauncher::GetInterpreterPath().GetPath().ToUTF8(),
                                  std::string(kSystemPHPInterpreter)}) {
    std::string resolved = RealPath(path);
    if (!resolved.empty()) known.push_back(resolved);
  }
  return known;
}

}  // namespace

VFastCGILauncher::VFastCGILauncher(VQ7Database* database) : fDatabase(database) {
  if (fDatabase) fDatabase->Retain();
}

VFastCGILauncher::~VFastCGILauncher() {
  Stop();
  if (fDatabase) fDatabase->Release();
}

VFilePath VFastCGILauncher::GetInterpreterPath() {
  auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_PHP, false, nullptr));
  if (folder) {
    VFilePath shipped = folder->GetPath();
    if (shipped.ToSubFile(VString(kPHPInterpreterName)) && IsExecutableFile(shipped.GetPath().ToUTF8())) return shipped;
  }
  return VFilePath(VString(kSystemPHPInterpreter));
}

bool VFastCGILauncher::MakePrivateSocketPath(kelp::uWORD port, VString& outPath) {
  std::string folder;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/' && MakePrivateFolder(std::string(runtime) + "/Q7")) {
    folder = std::string(runtime) + "/Q7";
  } else {
    auto cache = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_ClientCaches, true, nullptr));
    if (!cache) return false;
    folder = cache->GetPath().GetPath().ToUTF8() + "run";
    if (!MakePrivateFolder(folder)) return false;
  }
  // The program's process id keeps two programs serving the same port apart.
  std::string path = folder + "/php-" + std::to_string(getpid()) + "-" + std::to_string(port) + ".sock";
  if (path.size() >= 108) return false;  // longer than a socket address holds
  outPath = VString(path.c_str());
  return true;
}

VFilePath VFastCGILauncher::_PIDFilePath(int pid, bool create) const {
  VRefPtr<kelp::VFolder> folder = RetainPIDFolder(fDatabase, create);
  if (!folder || pid <= 0) return VFilePath();
  VFilePath path = folder->GetPath();
  if (!path.ToSubFile(VString(("m" + std::to_string(pid) + ".pid").c_str()))) return VFilePath();
  return path;
}

bool VFastCGILauncher::Start(const std::map<VString, VString>* environment, const std::vector<VString>* arguments) {
  EnableProcessTreeKill(true);
  if (environment) fEnvironment = *environment;
  if (arguments) fArguments = *arguments;
  return _DoStart();
}

bool VFastCGILauncher::_DoStart() {
  if (fRunning) {
    if (IsRunning()) return true;
    Stop();  // it ended on its own: its PID file goes, and it is started again
  }
  std::string executable = fExecutable.GetPath().ToUTF8();
  if (!fExecutable.IsFile() || !IsExecutableFile(executable)) return false;

  std::vector<std::string> arguments;
  ClearArguments();
  for (const VString& argument : fArguments) {
    if (argument.IsEmpty()) continue;
    AddArgument(argument);
    arguments.push_back(argument.ToUTF8());
  }
  std::string bindAddress;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "-b" && i + 1 < arguments.size()) bindAddress = arguments[i + 1];
    if (arguments[i].rfind("--bindpath=", 0) == 0) bindAddress = arguments[i].substr(11);
  }
  if (!bindAddress.empty() && !IsAllowedBindAddress(bindAddress)) return false;

  std::map<VString, VString> environment = fEnvironment;
  fSecret = NewSecret();
  if (fSecret.IsEmpty()) return false;
  environment[VString(kFastCGISecretEnvironment)] = fSecret;
  fSocketPath.clear();
  if (!bindAddress.empty() && bindAddress[0] == '/') {
    // A socket left by an interpreter that did not end cleanly would keep the new one from binding.
    struct stat info {};
    if (lstat(bindAddress.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) unlink(bindAddress.c_str());
    fSocketPath = bindAddress;
  } else if (!bindAddress.empty()) {
    // On TCP the interpreter takes connections from these addresses only.
    environment[VString("FCGI_WEB_SERVER_ADDRS")] = VString("127.0.0.1,::1");
  }
  SetEnvironmentVariables(environment);
  SetPath(fExecutable.GetPath());
  if (!VProcessLauncher::Start()) return false;

  int pid = GetPid();
  VFilePath pidFile = _PIDFilePath(pid, true);
  if (pidFile.IsValid()) {
    std::string running = GetProcessPath(pid);
    if (running.size() > 2048) running.resize(2048);
    VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(pidFile))->SetContent(running);  // without it the child runs all the same
  }

  // Running, and, when it binds an address, answering there.
  kelp::sLONG8 start = kelp::VSystem::GetCurrentTime();
  for (;;) {
    SleepMs(kStartPollMs);
    fRunning = IsRunning();
    if (!fRunning) break;  // it ended already: it will not come up
    bool answering = true;
    if (!bindAddress.empty()) {
      VString host = VString(bindAddress.c_str());
      kelp::uWORD port = 0;
      if (bindAddress[0] != '/') {
        size_t colon = bindAddress.rfind(':');
        host = VString(bindAddress.substr(0, colon).c_str());
        port = kelp::uWORD(atoi(bindAddress.c_str() + colon + 1));
      }
      kelp::VError ignored = kelp::VE_OK;
      kelp::VTCPEndPoint* probe = kelp::VTCPEndPointFactory::CreateClientConnection(host, port, false, true, 1000, ignored);
      answering = probe != nullptr;
      if (probe) probe->Release();
    }
    if (answering || kelp::VSystem::GetCurrentTime() - start >= kStartWaitMs) break;
  }
  SleepMs(kSettleMs);
  if (!fRunning) {
    if (pidFile.IsValid()) VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(pidFile))->Delete();
    Shutdown(true, true);
  }
  return fRunning;
}

void VFastCGILauncher::Stop() {
  if (GetPid() > 0) {
    VFilePath pidFile = _PIDFilePath(GetPid(), false);
    if (pidFile.IsValid()) VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(pidFile))->Delete();
  }
  if (fRunning) {
    Shutdown(true, true);
    fRunning = false;
  }
  if (!fSocketPath.empty()) {
    struct stat info {};
    if (lstat(fSocketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) unlink(fSocketPath.c_str());
    fSocketPath.clear();
  }
}

void VFastCGILauncher::KillGhostProcesses(VQ7Database* database) {
  VRefPtr<kelp::VFolder> folder = RetainPIDFolder(database, true);
  if (!folder) return;
  std::vector<VRefPtr<kelp::VFile>> files;
  if (folder->GetContents(&files, nullptr) != kelp::VE_OK) return;
  std::vector<std::string> interpreters = KnownInterpreters();
  for (const VRefPtr<kelp::VFile>& file : files) {
    if (!file->MatchExtension(VString("pid"))) continue;
    VString name;
    file->GetName(name);
    std::string text = name.ToUTF8();
    long pid = 0;
    if (text.size() >= 3 && text[0] == 'm') {
      // The digits after "m", up to the first other character; the name's last character is never one.
      for (size_t i = 1; i + 1 < text.size() && text[i] >= '0' && text[i] <= '9' && pid < 4194304; ++i)
        pid = pid * 10 + (text[i] - '0');
    }
    if (pid > 0 && pid < 4194304 && pid != getpid()) {
      std::string running = kelp::VProcessLauncher::GetProcessPath(int(pid));
      if (running.size() > 2048) running.resize(2048);
      std::string recorded;
      bool isInterpreter = false;
      for (const std::string& known : interpreters) isInterpreter = isInterpreter || running == known;
      struct stat owner {};
      bool ours = stat(("/proc/" + std::to_string(pid)).c_str(), &owner) == 0 && owner.st_uid == geteuid();
      if (!running.empty() && isInterpreter && ours && file->GetContent(recorded) == kelp::VE_OK && recorded == running)
        kelp::VProcessLauncher::KillProcess(int(pid), running);
    }
    file->Delete();
  }
}
