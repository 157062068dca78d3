// The machine's figures for the activity monitor, read from the process file system, uname and the
// CPU clocks, and the space of volumes (statvfs). Every reader is tolerant: a missing file, a short line or a field that is not a number
// makes the figure unknown, never a fault.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vsystem.h"

namespace kelp {

namespace {

std::mutex sMachineMutex;
std::string sProcRoot = "/proc";  // guarded by sMachineMutex

// The previous samples of the rate figures, guarded by sMachineMutex.
struct CpuSample {
  uint64_t fBusy = 0;
  uint64_t fTotal = 0;
};
std::optional<CpuSample> sLastCpu;
std::optional<std::pair<int64_t, std::chrono::steady_clock::time_point>> sLastAppCpu;  // CPU ns, when
struct NetSample {
  int64_t fIn = 0;
  int64_t fOut = 0;
  std::chrono::steady_clock::time_point fWhen;
};
std::optional<NetSample> sLastNet;

std::string ProcPath(const char* relative) {
  std::lock_guard lock(sMachineMutex);
  return sProcRoot + "/" + relative;
}

// A non-negative decimal at the start of text (after blanks); nullopt when there is none or it
// overflows.
std::optional<uint64_t> ParseUnsigned(const std::string& text) {
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string::npos || text[i] < '0' || text[i] > '9') return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t digit = uint64_t(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The value of "key:" in a file of "key: number [kB]" lines (meminfo, status), in bytes; nullopt
// when the file or the line is missing or the number does not read.
std::optional<int64_t> ReadKilobyteField(const std::string& path, const std::string& key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ':') continue;
    std::optional<uint64_t> value = ParseUnsigned(line.substr(key.size() + 1));
    if (!value) return std::nullopt;
    bool kilobytes = line.find("kB") != std::string::npos;
    uint64_t factor = kilobytes ? 1024 : 1;
    if (*value > uint64_t(INT64_MAX) / factor) return std::nullopt;
    return int64_t(*value * factor);
  }
  return std::nullopt;
}

// The busy and total jiffies of the first line of stat ("cpu user nice system idle iowait irq softirq
// steal ..."); idle and iowait are not busy, guest times are already in user and nice.
std::optional<CpuSample> ReadCpuSample() {
  std::ifstream file(ProcPath("stat"));
  std::string line;
  if (!std::getline(file, line) || line.compare(0, 4, "cpu ") != 0) return std::nullopt;
  std::istringstream fields(line.substr(4));
  uint64_t values[8] = {};
  int read = 0;
  std::string word;
  while (read < 8 && fields >> word) {
    std::optional<uint64_t> value = ParseUnsigned(word);
    if (!value || word.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    values[read++] = *value;
  }
  if (read < 4) return std::nullopt;
  CpuSample sample;
  for (int i = 0; i < read; ++i) {
    sample.fTotal += values[i];
    if (i != 3 && i != 4) sample.fBusy += values[i];
  }
  return sample;
}

int64_t ProcessCpuNanoseconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return -1;
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

void VSystem::SetProcFileSystemRoot(const std::string& root) {
  std::lock_guard lock(sMachineMutex);
  sProcRoot = root.empty() ? std::string("/proc") : root;
  sLastCpu.reset();
  sLastAppCpu.reset();
  sLastNet.reset();
}

void VSystem::GetOSVersionString(VString& outText) {
  std::string text;
  std::ifstream release("/etc/os-release");
  std::string line;
  while (std::getline(release, line)) {
    if (line.compare(0, 12, "PRETTY_NAME=") != 0) continue;
    text = line.substr(12);
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
      text = text.substr(1, text.size() - 2);
    }
    break;
  }
  utsname names{};
  if (uname(&names) == 0) {
    if (!text.empty()) text += ", ";
    text += std::string(names.sysname) + " " + names.release + " " + names.machine;
  }
  outText = VString(text);
}

sLONG VSystem::GetNumberOfProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? sLONG(online) : 1;
}

void VSystem::GetProcessorTypeString(VString& outText, bool withCount) {
  std::string model;
  std::ifstream file(ProcPath("cpuinfo"));
  std::string line;
  while (model.empty() && std::getline(file, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    // "model name" on most machines; "Processor", "cpu model" or "cpu" on some others.
    if (key != "model name" && key != "Processor" && key != "cpu model" && key != "cpu") continue;
    size_t start = line.find_first_not_of(" \t", colon + 1);
    if (start != std::string::npos) model = line.substr(start);
  }
  if (model.empty()) model = "Unknown processor";
  if (withCount) model = std::to_string(GetNumberOfProcessors()) + " x " + model;
  outText = VString(model);
}

sLONG8 VSystem::GetPhysicalMemSize() { return ReadKilobyteField(ProcPath("meminfo"), "MemTotal").value_or(0); }

sLONG8 VSystem::GetPhysicalFreeMemSize() {
  std::string path = ProcPath("meminfo");
  if (auto available = ReadKilobyteField(path, "MemAvailable")) return *available;
  return ReadKilobyteField(path, "MemFree").value_or(0);
}

sLONG8 VSystem::GetApplicationPhysicalMemSize() {
  return ReadKilobyteField(ProcPath("self/status"), "VmRSS").value_or(0);
}

sLONG8 VSystem::VirtualMemoryUsedSize() { return ReadKilobyteField(ProcPath("self/status"), "VmSize").value_or(0); }

bool VSystem::GetProcessorsPercentageUse(double& outUse) {
  std::optional<CpuSample> now = ReadCpuSample();
  if (!now) return false;
  std::lock_guard lock(sMachineMutex);
  CpuSample before = sLastCpu.value_or(CpuSample{});
  // Counters that went backwards (a new fixture, a wrapped counter) start the measure afresh.
  if (now->fTotal < before.fTotal || now->fBusy < before.fBusy) before = CpuSample{};
  sLastCpu = now;
  uint64_t total = now->fTotal - before.fTotal;
  if (total == 0) return false;
  outUse = double(now->fBusy - before.fBusy) / double(total);
  return true;
}

bool VSystem::GetApplicationProcessorsPercentageUse(double& outUse) {
  int64_t cpu = ProcessCpuNanoseconds();
  if (cpu < 0) return false;
  auto wall = std::chrono::steady_clock::now();
  std::lock_guard lock(sMachineMutex);
  if (!sLastAppCpu) {
    // Nothing to measure against yet: the next call gives the share since this one.
    sLastAppCpu = {cpu, wall};
    return false;
  }
  auto [beforeCpu, beforeWall] = *sLastAppCpu;
  double elapsed = std::chrono::duration<double, std::nano>(wall - beforeWall).count();
  if (elapsed <= 0) return false;
  sLastAppCpu = {cpu, wall};
  double use = double(cpu - beforeCpu) / (elapsed * double(GetNumberOfProcessors()));
  outUse = use < 0 ? 0 : use;
  return true;
}

bool VSystem::GetNetworkByteCounters(sLONG8& outIn, sLONG8& outOut) {
  std::ifstream file(ProcPath("net/dev"));
  if (!file) return false;
  std::string line;
  int64_t in = 0, out = 0;
  while (std::getline(file, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(" \t"));
    if (name == "lo" || name.empty()) continue;
    // Receive bytes is the first field after the colon, transmit bytes the ninth.
    std::istringstream fields(line.substr(colon + 1));
    std::string field;
    std::optional<uint64_t> received, sent;
    for (int i = 1; i <= 9 && fields >> field; ++i) {
      if (i == 1) received = ParseUnsigned(field);
      if (i == 9) sent = ParseUnsigned(field);
    }
    if (!received || !sent) continue;  // an odd line counts for nothing
    // Counters past what the sum can hold are not counters.
    if (*received > uint64_t(INT64_MAX - in) || *sent > uint64_t(INT64_MAX - out)) continue;
    in += int64_t(*received);
    out += int64_t(*sent);
  }
  outIn = in;
  outOut = out;
  return true;
}

bool VSystem::GetInOutNetworkStats(double& outIn, double& outOut) {
  sLONG8 in = 0, out = 0;
  if (!GetNetworkByteCounters(in, out)) return false;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(sMachineMutex);
  std::optional<NetSample> before = sLastNet;
  sLastNet = NetSample{in, out, now};
  outIn = outOut = 0;
  if (!before) return true;
  double seconds = std::chrono::duration<double>(now - before->fWhen).count();
  // Counters that went backwards (an interface went away) give no rate for this interval.
  if (seconds <= 0 || in < before->fIn || out < before->fOut) return true;
  outIn = double(in - before->fIn) / seconds;
  outOut = double(out - before->fOut) / seconds;
  return true;
}

std::vector<std::string> VSystem::GetHostIPAddresses(bool withLoopback) {
  std::vector<std::string> v4, v6;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return v4;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    std::vector<std::string>* into = nullptr;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const in_addr& address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr;
      if (!withLoopback && (ntohl(address.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &address, text, sizeof text);
      into = &v4;
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& address = reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
      if (!withLoopback && IN6_IS_ADDR_LOOPBACK(&address)) continue;
      inet_ntop(AF_INET6, &address, text, sizeof text);
      into = &v6;
    } else {
      continue;
    }
    if (std::find(into->begin(), into->end(), text) == into->end()) into->emplace_back(text);
  }
  freeifaddrs(list);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

VError VSystem::GetVolumeFreeSpace(const VFilePath& path, sLONG8* outFree, sLONG8* outTotal, bool withQuotas) {
  VFilePath folder = path;
  if (folder.IsFile() && !folder.ToParent()) return ThrowFileError(VE_INVALID_PATH, path);
  auto probe = VRefPtr<VFolder>::Adopt(new VFolder(folder));
  if (!probe->Exists()) return ThrowFileError(VE_FOLDER_NOT_FOUND, folder);
  struct statvfs figures {};
  if (statvfs(GetSystemPath(folder).c_str(), &figures) != 0) {
    return ThrowSystemFileError(errno, VE_FOLDER_NOT_FOUND, folder, true);
  }
  const sLONG8 block = sLONG8(figures.f_frsize ? figures.f_frsize : figures.f_bsize);
  if (outFree) *outFree = sLONG8(withQuotas ? figures.f_bavail : figures.f_bfree) * block;
  if (outTotal) *outTotal = sLONG8(figures.f_blocks) * block;
  return VE_OK;
}

sLONG8 VSystem::GetCurrentThreadCPUTime() {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(pthread_self(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return sLONG8(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace kelp
