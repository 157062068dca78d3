// Locating the resources folder (the Q7_RESOURCES override, else a "resources" folder beside or above
// the executable), the extensions folder, and a data file in the one or the other.
#include "core/text/resources_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

bool IsFolderAt(const std::string& systemPath) {
  struct stat info;
  return stat(systemPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsFileAt(const std::string& systemPath) {
  struct stat info;
  return stat(systemPath.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The name of the extensions folder. (The application's folder list may later name it in the user's
// language; this is the name it falls back on.)
constexpr const char* kExtensionsFolderName = "Q7 Extensions";

// The folder path of a system path; empty when it cannot be one.
kelp::VFilePath FolderPathOf(std::string systemPath) {
  if (systemPath.empty()) return {};
  if (systemPath.front() != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return {};
    systemPath = std::string(cwd) + "/" + systemPath;
    std::free(cwd);
  }
  kelp::VFilePath path;
  if (!path.FromFullPath(kelp::VString(systemPath + "/"))) return {};
  return path;
}

// The executable's own path through /proc, so that a program started from anywhere (or through a
// symbolic link) still finds the resources installed with it.
std::string ExecutablePath() {
  std::string buffer(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || size_t(n) >= buffer.size()) return {};
  buffer.resize(size_t(n));
  return buffer;
}

}  // namespace

kelp::VFilePath GetResourcesFolder() {
  if (const char* fromEnvironment = std::getenv("Q7_RESOURCES"); fromEnvironment && *fromEnvironment)
    return FolderPathOf(fromEnvironment);

  std::string executable = ExecutablePath();
  if (executable.empty()) return {};
  kelp::VFilePath folder{kelp::VString(executable)};
  if (!folder.ToParent()) return {};
  // Climbs from the executable's folder up to the root: a build folder sits below the source tree.
  do {
    kelp::VFilePath candidate = folder;
    if (candidate.ToSubFolder(kelp::VString("resources")) && IsFolderAt(candidate.GetPath().ToUTF8()))
      return candidate;
  } while (folder.ToParent());
  return {};
}

kelp::VFilePath GetExtensionsFolder() {
  std::string executable = ExecutablePath();
  if (executable.empty()) return {};
  kelp::VFilePath folder{kelp::VString(executable)};
  // The executable's folder, then the one that holds it.
  if (!folder.ToParent() || !folder.ToParent()) return {};
  if (!folder.ToSubFolder(kelp::VString(kExtensionsFolderName))) return {};
  return folder;
}

kelp::VFilePath FindResourceFile(const kelp::VString& name) {
  for (kelp::VFilePath folder : {GetResourcesFolder(), GetExtensionsFolder()}) {
    if (folder.IsValid() && folder.ToSubFile(name) && IsFileAt(folder.GetPath().ToUTF8())) return folder;
  }
  return {};
}
