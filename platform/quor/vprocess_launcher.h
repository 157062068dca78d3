// VProcessLauncher: starts an outside program with arguments, an environment and a working folder,
// optionally with pipes to its standard input, output and error; feeds and drains them in one loop,
// waits for the program, and can watch it and end it with the processes it started.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VProcessLauncher {
 public:
  // How Communicate ended.
  enum class ECommunicate {
    kEnded,     // both collected streams reached their end and the child ended
    kTimedOut,  // the time ran out first: the child may still run
    kDying,     // the calling task was killed meanwhile
  };
  // How WaitForProcess ended.
  enum class EWait {
    kEnded,      // the process ended (before or during the wait)
    kNoProcess,  // no process has this id (it ended and was collected elsewhere, or never was)
    kRunning,    // the time ran out and the process still runs
    kFailed,     // the system refused to watch it (a process of another user)
  };

  VProcessLauncher() = default;
  VProcessLauncher(const VProcessLauncher&) = delete;
  VProcessLauncher& operator=(const VProcessLauncher&) = delete;
  // A started program is left running: only Shutdown ends it. The pipes still open are closed.
  virtual ~VProcessLauncher();

  // The program to run: a path with a "/" as it stands (relative ones from the working folder), a
  // bare name searched in the PATH the child gets. No shell is involved.
  void SetPath(const VString& path) { fPath = path.ToUTF8(); }
  void AddArgument(const VString& argument) { fArguments.push_back(argument.ToUTF8()); }
  void ClearArguments() { fArguments.clear(); }
  // Splits a full command line into the program and its arguments (SplitCommandLine); false, with
  // nothing changed, when the line holds no program or cannot be split.
  bool CreateArgumentsFromFullCommandLine(const VString& commandLine);
  // The words of a command line: separated by blanks (space, tab, line ends) outside quotes; single
  // quotes keep everything up to the next single quote; double quotes keep everything up to the next
  // unescaped double quote, where a backslash escapes only '"' and '\'; outside quotes a backslash
  // takes the next character as it is. Quoted and unquoted pieces without a blank between them
  // make one word; "" makes an empty word. Nothing is expanded: ';', '|', '$', '*' and '~' are
  // ordinary characters. False for an unclosed quote or a final lone backslash.
  static bool SplitCommandLine(const std::string& line, std::vector<std::string>& outWords);

  // Variables added to (or replacing those of) the environment of this process for the child.
  void SetEnvironmentVariables(const std::map<VString, VString>& variables);
  // The child's working folder (empty: this process's).
  void SetDefaultDirectory(const VString& folder) { fDirectory = folder.ToUTF8(); }
  // Pipes to the child's standard streams (none by default: the child shares this process's).
  void SetRedirectStandardInput(bool redirect) { fRedirectInput = redirect; }
  void SetRedirectStandardOutput(bool redirect) { fRedirectOutput = redirect; }
  void SetRedirectStandardError(bool redirect) { fRedirectError = redirect; }
  // The child starts a process group of its own, and Shutdown ends the whole group: the processes the
  // child started go with it.
  void EnableProcessTreeKill(bool enable) { fTreeKill = enable; }

  // Starts the program; false when it could not be started (no such program, a working folder that
  // does not exist, no pipe). The started program is not waited for.
  bool Start();
  // The process id of the last start, or -1.
  int GetPid() const { return fPid; }
  // True while the last started child has not ended (an ended child is collected).
  bool IsRunning();

  // Writes input to the redirected standard input and closes it (closed at once without input),
  // while reading the redirected output and error into outOutput and outError (appended; either may
  // be null when not redirected) in one poll loop, so that a child filling one pipe while another is
  // being served never stalls. Ends when both streams have ended and the child has ended, or after
  // timeoutMs (kWaitForever: no limit; 0 serves once what the pipes take or hold at once). A fiber yields between its rounds, so that the other tasks
  // of its thread run meanwhile; a thread waits in poll.
  ECommunicate Communicate(const std::string& input, std::string* outOutput, std::string* outError,
                           sLONG timeoutMs);
  // Waits at most timeoutMs (kWaitForever: no limit) for the child to end, the same way; true when
  // it ended.
  bool WaitForExit(sLONG timeoutMs);
  // The exit status of the ended child: its exit code, 128 + the signal that ended it; -1 while it
  // runs or when it was not started.
  int GetExitStatus() const { return fExitStatus; }
  // Reads what the redirected standard output holds at this moment, at most size bytes, without
  // waiting: the count read, 0 when nothing is there yet or the stream has ended (the end closes it),
  // -1 without a redirected output. Input and error are left alone.
  sLONG ReadFromChild(char* buffer, size_t size);
  // Whether the redirected standard output was read to its end (or never redirected).
  bool IsOutputClosed() const { return fOutput < 0; }
  // Gives the running child up: a reaper collects it when it ends (so that no zombie stays behind)
  // and keeps its end for WaitForProcess. The launcher then knows no child.
  void Detach();

  // Ends the child (its process group with tree kill): SIGTERM, then SIGKILL when it has not ended
  // after a grace period of two seconds; with wait, returns once it has ended and was collected.
  void Shutdown(bool kill, bool wait);

  // Waits at most ms for process pid to end (any process the program may watch, a child given up by
  // Detach included).
  static EWait WaitForProcess(int pid, sLONG ms);
  // Ends process pid (SIGTERM, then SIGKILL after the grace period), but only while its executable
  // is expectedExecutable (empty: whatever it runs). The check and the signal are made on one
  // process handle, so a process id reused in between is never hit. True when it was signalled.
  static bool KillProcess(int pid, const std::string& expectedExecutable = std::string());
  // The full path of the executable process pid runs (what "/proc/<pid>/exe" names); empty when the
  // process does not exist or is not ours to inspect.
  static std::string GetProcessPath(int pid);

 private:
  std::string _ResolvedPath() const;
  void _CloseParentEnds();
  void _Collected(int status);

  std::string fPath;
  std::vector<std::string> fArguments;
  std::map<std::string, std::string> fEnvironment;
  std::string fDirectory;
  bool fRedirectInput = false;
  bool fRedirectOutput = false;
  bool fRedirectError = false;
  bool fTreeKill = false;
  int fPid = -1;
  bool fCollected = true;
  int fExitStatus = -1;
  // This process's ends of the pipes (-1: none).
  int fInput = -1;
  int fOutput = -1;
  int fError = -1;
};

}  // namespace kelp
