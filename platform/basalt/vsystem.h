// VSystem: services of the desktop session the program runs in: notifications shown to the user by
// the desktop's notification service, the clocks, who and where the program runs, and the figures of
// the machine (memory, processors, network) that the activity monitor shows.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/basalt/types.h"

namespace kelp {

class VFilePath;
class VString;

// Options of DisplayNotification.
enum : uLONG {
  kNOTIFICATION_CRITICAL = 512,  // the user should not miss it (an urgent notification)
};

class VSystem {
 public:
  // Shows a notification with a title and a message through the freedesktop notification service
  // of the user's session bus. When no session bus or no notification service answers (a headless
  // server), the notification goes to the log instead. Answers true when the desktop showed it.
  // Blocks for at most a couple of seconds.
  static bool DisplayNotification(const VString& title, const VString& message, uLONG options);

  // Where notifications go when the desktop cannot show them; the default writes one line to the
  // standard error stream. Null restores the default.
  using NotificationLog = std::function<void(const VString& title, const VString& message, bool critical)>;
  static void SetNotificationLog(NotificationLog log);

  // A pseudo-random number from 0 to 2^31 - 1, from a generator of the calling thread seeded from
  // the system's entropy; not for secrets.
  static uLONG Random();
  // The offset of the local time zone from UTC now, in seconds (east positive, daylight saving
  // included).
  static sLONG GetGMTOffset();
  // Milliseconds of a steady clock (never set back, unaffected by changes of the date), counted
  // from an arbitrary start: for measuring time-outs and durations.
  static sLONG8 GetCurrentTime();
  // Ticks (sixtieths of a second) since the system started, time asleep included.
  static sLONG8 GetCurrentTicks();

  // The login name of the user the program runs as (the password database's entry of the real user
  // id; else $USER); empty when neither says.
  static void GetLoginUserName(VString& outName);
  // The machine's host name; empty when the system gives none.
  static void GetHostName(VString& outName);

  // ======== the machine. Figures come from the kernel's process file system (meminfo, stat, net/dev,
  // self/status, cpuinfo), uname and the CPU clocks. A file that is missing or holds lines it does
  // not expect gives an unknown figure (0, or false from the calls that answer a bool), never a
  // fault.

  // The root of the process file system read by these calls, "/proc" by default; tests point it at a
  // folder of fixture files. An empty path restores the default. Forgets the previous samples of the
  // rate figures (processors, network).
  static void SetProcFileSystemRoot(const std::string& root);
  // The system's name and version: the distribution's name when /etc/os-release gives one, then the
  // kernel's name, release and machine ("Debian GNU/Linux 12 (bookworm), Linux 6.1.0 x86_64").
  static void GetOSVersionString(VString& outText);
  // The processor's model; with withCount, preceded by the number of processors the program may run
  // on and " x " ("8 x AMD EPYC"). Empty model: "Unknown processor".
  static void GetProcessorTypeString(VString& outText, bool withCount);
  // The number of processors the program may run on (its affinity mask), at least 1.
  static sLONG GetNumberOfProcessors();
  // Whether the program may read the machine's figures: always on Linux.
  static bool AllowedToGetSystemInfo() { return true; }
  // Bytes: the machine's memory, the memory available for starting new work without swapping (the
  // kernel's MemAvailable, MemFree on kernels without it), the program's resident memory, and the
  // program's virtual size. 0 when unknown.
  static sLONG8 GetPhysicalMemSize();
  static sLONG8 GetPhysicalFreeMemSize();
  static sLONG8 GetApplicationPhysicalMemSize();
  static sLONG8 VirtualMemoryUsedSize();
  // The share of all processors (0 to 1) that was busy since the previous call of the program (since
  // start-up at the first call): every process, then this program alone (its CPU clock; false at
  // its first call). False when the figures cannot be read or no time has passed.
  static bool GetProcessorsPercentageUse(double& outUse);
  static bool GetApplicationProcessorsPercentageUse(double& outUse);
  // Bytes received and sent per second by every interface but the loopback since the previous call
  // (0 at the first call); false when the counters cannot be read.
  static bool GetInOutNetworkStats(double& outIn, double& outOut);
  // The byte counters behind GetInOutNetworkStats: totals since the interfaces came up.
  static bool GetNetworkByteCounters(sLONG8& outIn, sLONG8& outOut);
  // The addresses of the machine's interfaces as text, IPv4 first, each once; the loopback addresses
  // only with withLoopback.
  static std::vector<std::string> GetHostIPAddresses(bool withLoopback);
  // The bytes of the volume that holds path (a folder, or a file's folder): free (what the program's
  // user may still write with withQuotas, every free block without) and total; either may be null.
  // VE_FOLDER_NOT_FOUND when the folder does not exist.
  static VError GetVolumeFreeSpace(const VFilePath& path, sLONG8* outFree, sLONG8* outTotal = nullptr,
                                   bool withQuotas = true);
  // CPU time used by the calling thread so far, in microseconds (its own CPU clock).
  static sLONG8 GetCurrentThreadCPUTime();
};

}  // namespace kelp
