// The machine's figures: read from fixture process file systems (missing files and odd lines give
// unknown figures), and compared with what free, df, nproc and the process file system say at the
// same moment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vsystem.h"
#include "testing/support/platform/basalt/shell_test_support.h"

using kelp::VSystem;

namespace {

using basalt_test::RunShell;

// The words of the first line of output that starts with prefix.
std::vector<std::string> LineWords(const std::string& output, const std::string& prefix) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::istringstream words(line);
    std::vector<std::string> out;
    for (std::string word; words >> word;) out.push_back(word);
    return out;
  }
  return {};
}

// A process file system of fixture files, the root of VSystem's readings while it lives.
class FixtureProc {
 public:
  FixtureProc() {
    fRoot = std::filesystem::temp_directory_path() / ("q7-proc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(fRoot / "self");
    std::filesystem::create_directories(fRoot / "net");
    VSystem::SetProcFileSystemRoot(fRoot.string());
  }
  ~FixtureProc() {
    VSystem::SetProcFileSystemRoot("");
    std::filesystem::remove_all(fRoot);
  }
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(fRoot / name, std::ios::trunc) << content;
  }

 private:
  std::filesystem::path fRoot;
};

}  // namespace

TEST(MachineFigures, FixtureFilesGiveTheirFigures) {
  FixtureProc proc;
  proc.Write("meminfo", "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    8000000 kB\n");
  proc.Write("self/status", "Name:\tq7\nVmSize:\t  300000 kB\nVmRSS:\t   20000 kB\n");
  proc.Write("cpuinfo", "processor\t: 0\nvendor_id\t: Test\nmodel name\t: Test CPU 3000\n");
  EXPECT_EQ(VSystem::GetPhysicalMemSize(), 16000000LL * 1024);
  EXPECT_EQ(VSystem::GetPhysicalFreeMemSize(), 8000000LL * 1024);
  EXPECT_EQ(VSystem::GetApplicationPhysicalMemSize(), 20000LL * 1024);
  EXPECT_EQ(VSystem::VirtualMemoryUsedSize(), 300000LL * 1024);
  kelp::VString processor;
  VSystem::GetProcessorTypeString(processor, false);
  EXPECT_EQ(processor.ToUTF8(), "Test CPU 3000");

  // Kernels without MemAvailable: the free memory.
  proc.Write("meminfo", "MemTotal:       16000000 kB\nMemFree:         1000000 kB\n");
  EXPECT_EQ(VSystem::GetPhysicalFreeMemSize(), 1000000LL * 1024);

  // The share of busy time between two readings: 300 of 1000 jiffies (idle and iowait are not busy).
  proc.Write("stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 1 1 1\n");
  double use = -1;
  ASSERT_TRUE(VSystem::GetProcessorsPercentageUse(use));
  EXPECT_DOUBLE_EQ(use, 200.0 / 1000.0);
  proc.Write("stat", "cpu  300 0 200 1300 200 0 0 0 0 0\n");
  ASSERT_TRUE(VSystem::GetProcessorsPercentageUse(use));
  EXPECT_DOUBLE_EQ(use, 300.0 / 1000.0);
  // No time passed: no figure.
  EXPECT_FALSE(VSystem::GetProcessorsPercentageUse(use));

  // Traffic of every interface but the loopback; a line that does not read counts for nothing.
  proc.Write("net/dev",
             "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n"
             "    lo: 5000 1 0 0 0 0 0 0 5000 1 0 0 0 0 0 0\n"
             "  eth0: 1000 1 0 0 0 0 0 0 200 1 0 0 0 0 0 0\n"
             "  eth1: 3000 1 0 0 0 0 0 0 400 1 0 0 0 0 0 0\n"
             "  odd0: x y z\n");
  kelp::sLONG8 in = 0, out = 0;
  ASSERT_TRUE(VSystem::GetNetworkByteCounters(in, out));
  EXPECT_EQ(in, 4000);
  EXPECT_EQ(out, 600);
  double inRate = -1, outRate = -1;
  ASSERT_TRUE(VSystem::GetInOutNetworkStats(inRate, outRate));
  EXPECT_EQ(inRate, 0);  // the first reading has no interval
  auto before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  proc.Write("net/dev", "h\nh\n  eth0: 101000 1 0 0 0 0 0 0 10200 1 0 0 0 0 0 0\n  eth1: 3000 1 0 0 0 0 0 0 400 1 0 0 0 0 0 0\n");
  ASSERT_TRUE(VSystem::GetInOutNetworkStats(inRate, outRate));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  // 100,000 bytes in and 10,000 out over at least 0.2 s and at most the time measured here.
  EXPECT_LE(inRate, 100000 / 0.2);
  EXPECT_GE(inRate, 100000 / seconds * 0.99);
  EXPECT_LE(outRate, 10000 / 0.2);
  EXPECT_GE(outRate, 10000 / seconds * 0.99);
}

TEST(MachineFigures, MissingFilesAndOddLinesGiveUnknownFigures) {
  FixtureProc proc;
  // Nothing there at all.
  double use = 0;
  kelp::sLONG8 in = 0, out = 0;
  EXPECT_EQ(VSystem::GetPhysicalMemSize(), 0);
  EXPECT_EQ(VSystem::GetPhysicalFreeMemSize(), 0);
  EXPECT_EQ(VSystem::GetApplicationPhysicalMemSize(), 0);
  EXPECT_EQ(VSystem::VirtualMemoryUsedSize(), 0);
  EXPECT_FALSE(VSystem::GetProcessorsPercentageUse(use));
  EXPECT_FALSE(VSystem::GetNetworkByteCounters(in, out));
  kelp::VString processor;
  VSystem::GetProcessorTypeString(processor, true);
  EXPECT_NE(processor.ToUTF8().find("Unknown processor"), std::string::npos);

  // Lines that do not read.
  const char* oddMeminfo[] = {
      "MemTotal: abc kB\n",
      "MemTotal:\n",
      "MemTotal: 99999999999999999999999 kB\n",
      "MemTotal: 18014398509481984 kB\n",  // past what bytes can hold
      "MemTotalX: 5 kB\nMemTota: 5 kB\n",
      "",
  };
  for (const char* text : oddMeminfo) {
    proc.Write("meminfo", text);
    EXPECT_EQ(VSystem::GetPhysicalMemSize(), 0) << text;
  }
  const char* oddStat[] = {"cpu 1 2\n", "cpux 1 2 3 4 5\n", "cpu  1 2 x 4 5\n", "cpu  -1 2 3 4\n", "\n"};
  for (const char* text : oddStat) {
    proc.Write("stat", text);
    EXPECT_FALSE(VSystem::GetProcessorsPercentageUse(use)) << text;
  }
  // Counters that go backwards start the measure afresh instead of giving a negative share.
  proc.Write("stat", "cpu  900 0 0 100\n");
  ASSERT_TRUE(VSystem::GetProcessorsPercentageUse(use));
  proc.Write("stat", "cpu  10 0 0 90\n");
  ASSERT_TRUE(VSystem::GetProcessorsPercentageUse(use));
  EXPECT_DOUBLE_EQ(use, 0.1);
  proc.Write("net/dev", "h\nh\n  eth0 no colon here\n  eth1: 18446744073709551615 0 0 0 0 0 0 0 1 0\n");
  ASSERT_TRUE(VSystem::GetNetworkByteCounters(in, out));
  EXPECT_EQ(in, 0);
  EXPECT_EQ(out, 0);
}

// Compared with the tools of the system, read at the same moment. Memory that is free or in use moves
// while other programs run: those figures are compared within 5% of the machine's memory.
TEST(MachineFigures, AgreeWithFreeDfAndNproc) {
  std::vector<std::string> memory = LineWords(RunShell("free -b"), "Mem:");
  ASSERT_GE(memory.size(), 7u);
  const long long total = std::stoll(memory[1]);
  const long long available = std::stoll(memory[6]);
  EXPECT_EQ(VSystem::GetPhysicalMemSize(), total);
  EXPECT_NEAR(double(VSystem::GetPhysicalFreeMemSize()), double(available), total * 0.05);

  EXPECT_EQ(VSystem::GetNumberOfProcessors(), std::stoi(RunShell("nproc")));
  kelp::VString processor;
  VSystem::GetProcessorTypeString(processor, true);
  EXPECT_EQ(processor.ToUTF8().rfind(RunShell("nproc").substr(0, RunShell("nproc").find('\n')) + " x ", 0), 0u);

  // Our own figures against our own status file: resident within 16 MB (the reading allocates).
  std::vector<std::string> rss = LineWords(RunShell("cat /proc/" + std::to_string(::getpid()) + "/status"), "VmRSS:");
  ASSERT_GE(rss.size(), 2u);
  EXPECT_NEAR(double(VSystem::GetApplicationPhysicalMemSize()), std::stod(rss[1]) * 1024, 16.0 * 1024 * 1024);

  // The volume of the temporary folder: total exact, free within 1 GB (other programs write).
  std::string folder = std::filesystem::temp_directory_path().string();
  std::vector<std::string> disk = LineWords(RunShell("df -B1 --output=source,size,avail " + folder + " | tail -1"), "");
  ASSERT_GE(disk.size(), 3u);
  kelp::sLONG8 free = 0, size = 0;
  ASSERT_EQ(VSystem::GetVolumeFreeSpace(kelp::VFilePath(kelp::VString(folder + "/")), &free, &size, true), kelp::VE_OK);
  EXPECT_EQ(size, std::stoll(disk[1]));
  EXPECT_NEAR(double(free), std::stod(disk[2]), 1024.0 * 1024 * 1024);
  kelp::StErrorContextInstaller quiet(false);
  EXPECT_NE(VSystem::GetVolumeFreeSpace(kelp::VFilePath(kelp::VString(folder + "/q7-no-such-folder-here/")), &free,
                                        &size, true),
            kelp::VE_OK);
  // A file's path names its folder's volume.
  kelp::sLONG8 fileSize = 0;
  ASSERT_EQ(VSystem::GetVolumeFreeSpace(kelp::VFilePath(kelp::VString(folder + "/any-file.txt")), nullptr, &fileSize),
            kelp::VE_OK);
  EXPECT_EQ(fileSize, size);

  // Network counters against the kernel's, loopback left out; traffic meanwhile within 64 MB.
  std::istringstream dev(RunShell("cat /proc/net/dev"));
  std::string line;
  double in = 0, out = 0;
  while (std::getline(dev, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name == "lo") continue;
    std::istringstream fields(line.substr(colon + 1));
    std::vector<double> values;
    for (double v; fields >> v;) values.push_back(v);
    in += values.at(0);
    out += values.at(8);
  }
  kelp::sLONG8 ourIn = 0, ourOut = 0;
  ASSERT_TRUE(VSystem::GetNetworkByteCounters(ourIn, ourOut));
  EXPECT_NEAR(double(ourIn), in, 64.0 * 1024 * 1024);
  EXPECT_NEAR(double(ourOut), out, 64.0 * 1024 * 1024);
}

// A thread kept busy for half a second shows in the program's share, against half a second without.
TEST(MachineFigures, ABusyThreadRaisesTheProcessorShares) {
  double total = 0, idle = 0, busyShare = 0;
  VSystem::GetProcessorsPercentageUse(total);
  VSystem::GetApplicationProcessorsPercentageUse(idle);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(VSystem::GetApplicationProcessorsPercentageUse(idle));
  std::atomic<bool> stop{false};
  std::thread busy([&stop] {
    volatile uint64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) n = n + 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  busy.join();
  ASSERT_TRUE(VSystem::GetApplicationProcessorsPercentageUse(busyShare));
  ASSERT_TRUE(VSystem::GetProcessorsPercentageUse(total));
  const double oneProcessor = 1.0 / VSystem::GetNumberOfProcessors();
  // One processor of n, less what a loaded machine takes away from the thread.
  EXPECT_GT(busyShare, idle + oneProcessor * 0.2);
  EXPECT_LE(busyShare, oneProcessor * 1.5);
  EXPECT_GT(total, 0.0);
  EXPECT_GT(VSystem::GetCurrentThreadCPUTime(), 0);
}
