// VProcess: the toolbox process a program is made of (its product name, exit status, logger and the
// process loop Run: command line, DoRun, DoQuit), and VApplication, the process of a program with a
// user interface (initialisation, the quit request, background state). VSysLogOutput sends the
// logger's messages to the system log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VFolder;
class VLocalizationManager;

// Levels of logged messages. A level filter is a mask of (1 << level): 224 (0xE0) keeps warnings,
// errors and fatal errors.
enum EMessageLevel : uLONG {
  kMessageTrace = 0,
  kMessageDebug = 1,
  kMessageInfo = 2,
  kMessageWarning = 5,
  kMessageError = 6,
  kMessageFatal = 7,
};

// A destination of the process logger.
class ILogOutput {
 public:
  virtual ~ILogOutput() = default;
  virtual void Put(EMessageLevel level, const VString& message) = 0;
};

// The system log (syslog(3)) under an identifier; messages whose level the filter drops are not sent.
class VSysLogOutput : public ILogOutput {
 public:
  explicit VSysLogOutput(const VString& identifier);
  ~VSysLogOutput() override;
  void SetLevelFilter(uLONG mask) { fFilter = mask; }
  uLONG GetLevelFilter() const { return fFilter; }
  bool Accepts(EMessageLevel level) const { return level < 32 && (fFilter & (1u << level)) != 0; }
  void Put(EMessageLevel level, const VString& message) override;

 private:
  std::string fIdentifier;  // syslog keeps the pointer: it lives as long as the output
  uLONG fFilter = ~0u;
};

// The process logger: hands each message to every attached output. Any thread may log.
class VLogger {
 public:
  // Attaches output (owned from now on).
  void AddOutput(std::unique_ptr<ILogOutput> output);
  void RemoveAllOutputs();
  void Log(EMessageLevel level, const VString& message);
  size_t CountOutputs() const;

 private:
  mutable std::mutex fMutex;
  std::vector<std::unique_ptr<ILogOutput>> fOutputs;
};

class VProcess : public VObject {
 public:
  // The single process object, or null before it is made and after it is destroyed.
  static VProcess* Get() { return sInstance; }

  VProcess();
  ~VProcess() override;
  VProcess(const VProcess&) = delete;
  VProcess& operator=(const VProcess&) = delete;

  // The process loop: parses the command line (DoParseCommandLine); when it lets the program go on,
  // calls DoRun; then DoQuit in every case. A command line that does not let the program go on sets
  // the exit status to what DoParseCommandLine answered (0 after the version or the help).
  void Run();

  // Results of DoParseCommandLine.
  static constexpr int kCommandLineGoOn = -1;
  virtual int DoParseCommandLine() { return kCommandLineGoOn; }
  virtual void DoRun() {}
  virtual bool DoQuit() { return true; }

  void SetExitStatus(int status) { fExitStatus = status; }
  int GetExitStatus() const { return fExitStatus; }

  // The product name; both texts are set together.
  void SetProductName(const VString& name);
  const VString& GetProductName() const { return fProductName; }
  const VString& GetProductNameForFolders() const { return fProductNameForFolders; }

  VLogger* GetLogger() { return &fLogger; }

  // The toolbox localization manager of the process (borrowed; the application keeps it alive).
  void SetLocalizationManager(VLocalizationManager* manager) { fLocalizationManager = manager; }
  VLocalizationManager* GetLocalizationManager() const { return fLocalizationManager; }

  // A folder of the process by kind, retained, or null: 'EXEC' the executable's folder; any other
  // kind the folder set for it (SetFolder), null when none was set or the folder does not exist.
  virtual VFolder* RetainFolder(OsType kind);
  void SetFolder(OsType kind, const VString& path);

 private:
  static VProcess* sInstance;
  int fExitStatus = 0;
  VString fProductName;
  VString fProductNameForFolders;
  VLogger fLogger;
  VLocalizationManager* fLocalizationManager = nullptr;
  std::vector<std::pair<OsType, VString>> fFolders;  // kinds set by SetFolder
};

class VApplication : public VProcess {
 public:
  // Prepares the toolbox for the application; value is the toolbox's initialisation level. False
  // when the application cannot run.
  virtual bool Init(uLONG value);
  // Asks the process loop to end; returns at once.
  virtual void QuitAsynchronously(const VString* message) { (void)message; }
  virtual bool IsInBackground() { return false; }
  virtual void DoInBackgroundChanged() {}
  virtual bool DoCheckSystemVersion() { return true; }
  // Whether the toolbox's Unicode library answers (collation and case mapping load).
  static bool IsUnicodeLibraryUsable();

 private:
  bool fInitialized = false;
};

}  // namespace kelp
