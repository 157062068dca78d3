// The toolbox process, its logger and the system-log output.
#include "platform/basalt/vprocess.h"

#include <syslog.h>
#include <unistd.h>

#include <climits>

#include "platform/basalt/vcollator.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vfolder.h"

namespace kelp {

// ---------------------------------------------------------------------------------------------
// System log

VSysLogOutput::VSysLogOutput(const VString& identifier) : fIdentifier(identifier.ToUTF8()) {
  // LOG_PID puts the process id on each line; messages go under the user facility.
  openlog(fIdentifier.c_str(), LOG_PID, LOG_USER);
}

VSysLogOutput::~VSysLogOutput() { closelog(); }

void VSysLogOutput::Put(EMessageLevel level, const VString& message) {
  // Filtered levels return before any conversion; with filter 0xE0, info (bit 2) is dropped and
  // warning (bit 5) kept.
  if (!Accepts(level)) return;
  int priority = LOG_INFO;
  // Trace and debug share LOG_DEBUG; a level outside the enumerators keeps LOG_INFO.
  switch (level) {
    case kMessageTrace:
    case kMessageDebug: priority = LOG_DEBUG; break;
    case kMessageInfo: priority = LOG_INFO; break;
    case kMessageWarning: priority = LOG_WARNING; break;
    case kMessageError: priority = LOG_ERR; break;
    case kMessageFatal: priority = LOG_CRIT; break;
  }
  // The message is data, never a format.
  syslog(priority, "%s", message.ToUTF8().c_str());
}

void VLogger::AddOutput(std::unique_ptr<ILogOutput> output) {
  if (!output) return;
  // Every logger method takes the same mutex, so adding or clearing outputs never overlaps a Log
  // in progress.
  std::lock_guard lock(fMutex);
  fOutputs.push_back(std::move(output));
}

void VLogger::RemoveAllOutputs() {
  std::lock_guard lock(fMutex);
  fOutputs.clear();
}

void VLogger::Log(EMessageLevel level, const VString& message) {
  std::lock_guard lock(fMutex);
  // The lock is held while every output's Put runs, so an output must not log back through this
  // logger.
  for (auto& output : fOutputs) output->Put(level, message);
}

size_t VLogger::CountOutputs() const {
  std::lock_guard lock(fMutex);
  return fOutputs.size();
}

// ---------------------------------------------------------------------------------------------
// Process

VProcess* VProcess::sInstance = nullptr;

// The latest constructed process becomes the instance; the destructor clears it only when it is
// still this object.
VProcess::VProcess() { sInstance = this; }

VProcess::~VProcess() {
  if (sInstance == this) sInstance = nullptr;
}

void VProcess::Run() {
  // Any answer other than kCommandLineGoOn becomes the exit status and skips DoRun; DoQuit runs on
  // both paths and its result is ignored.
  int parsed = DoParseCommandLine();
  if (parsed == kCommandLineGoOn) {
    DoRun();
  } else {
    SetExitStatus(parsed);
  }
  DoQuit();
}

void VProcess::SetProductName(const VString& name) {
  fProductName = name;
  fProductNameForFolders = name;
}

// An existing kind is overwritten in place, so each kind appears once in the list.
void VProcess::SetFolder(OsType kind, const VString& path) {
  for (auto& entry : fFolders) {
    if (entry.first == kind) {
      entry.second = path;
      return;
    }
  }
  fFolders.emplace_back(kind, path);
}

VFolder* VProcess::RetainFolder(OsType kind) {
  VString path;
  // 'EXEC' ignores the set folders: /proc/self/exe links to the running executable, and its parent
  // folder is taken.
  if (kind == MakeOsType("EXEC")) {
    char buffer[PATH_MAX];
    // readlink writes no ending zero, so its returned length builds the text; one byte of the
    // buffer is kept back.
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return nullptr;
    VFilePath file(VString(std::string(buffer, size_t(length))));
    if (!file.ToParent()) return nullptr;
    path = file.GetPath();
  } else {
    for (const auto& entry : fFolders) {
      if (entry.first == kind) path = entry.second;
    }
  }
  if (path.IsEmpty()) return nullptr;
  auto* folder = new VFolder(VFilePath(path));
  // A missing folder drops the only reference before answering null; a returned folder's reference
  // belongs to the caller.
  if (!folder->Exists()) {
    folder->Release();
    return nullptr;
  }
  return folder;
}

// ---------------------------------------------------------------------------------------------
// Application

bool VApplication::Init(uLONG value) {
  (void)value;  // the toolbox has one level of initialisation
  // The level is ignored and every call succeeds.
  fInitialized = true;
  return true;
}

bool VApplication::IsUnicodeLibraryUsable() {
  // Comparing two texts loads the collation data; without them the library answers nothing usable.
  VCollator* collator = VCollator::Create("");
  if (!collator) return false;
  // Usable only when "a" compares below "b"; the collator is released on both outcomes.
  bool usable = collator->CompareString(VString("a"), VString("b"), false) < 0;
  collator->Release();
  return usable;
}

}  // namespace kelp
