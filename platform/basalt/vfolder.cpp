// VFolder: folder operations over POSIX calls and std::filesystem, and the process-wide folders.
#include "platform/basalt/vfolder.h"

#include <mntent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vtime.h"

namespace kelp {

namespace fs = std::filesystem;

namespace {

// Every VFolder this file returns inside a VRefPtr is built here.
VRefPtr<VFolder> NewFolder(const VFilePath& path) { return VRefPtr<VFolder>::Adopt(new VFolder(path)); }

// The folder at a system path, as a new reference; null (error pushed) when it is not an absolute path.
VFolder* RetainFolderAt(const std::string& systemPath) {
  VFilePath path;
  // The appended "/" is what makes FromFullPath produce a folder path; for example, "/tmp" becomes
  // "/tmp/".
  if (systemPath.empty() || !path.FromFullPath(VString(systemPath + "/"))) {
    ThrowFileError(VE_FOLDER_NOT_FOUND, VFilePath());
    return nullptr;
  }
  return new VFolder(path);
}

bool IsFolderAt(const std::string& systemPath) {
  struct stat info;
  // stat follows links, so a link to a folder counts as a folder.
  return stat(systemPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The new path of a folder sent into destinationFolder; false when either path does not fit.
bool DestinationOf(const VFilePath& folder, const VFilePath& destinationFolder, VFilePath& outPath) {
  VString name;
  // For "/a/src/" sent into "/b/", the name src gives "/b/src/".
  folder.GetName(name);
  outPath = destinationFolder;
  // Both paths must be folder paths, and ToSubFolder can still refuse the name.
  return folder.IsFolder() && destinationFolder.IsFolder() && outPath.ToSubFolder(name);
}

// Copies the folder at from into the new folder at to (which must not exist); 0 or an errno value.
// A partial copy is removed.
int CopyTree(const std::string& from, const std::string& to) {
  // Creating the target first makes an existing target fail with EEXIST, instead of the copy
  // merging into it.
  if (mkdir(to.c_str(), 0777) != 0) return errno;
  std::error_code ec;
  // copy_symlinks copies links as links, not the files they point to.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (!ec) {
    // mkdir applied the umask to the new folder, so the source's permissions are set on it
    // afterwards.
    fs::perms permissions = fs::status(from, ec).permissions();
    if (!ec) fs::permissions(to, permissions, ec);
  }
  if (!ec) return 0;
  // A flagged error whose value is 0 is reported as EIO, so the caller always gets a nonzero
  // result on failure.
  int error = ec.value() ? ec.value() : EIO;
  // remove_all reuses ec, which is why the error was saved first.
  fs::remove_all(to, ec);
  return error;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle

bool VFolder::Exists() const { return fPath.IsFolder() && IsFolderAt(GetSystemPath(fPath)); }

VError VFolder::Create() const {
  // A file path is refused before any system call is made.
  if (!fPath.IsFolder()) return ThrowFileError(VE_INVALID_PATH, fPath);
  if (mkdir(GetSystemPath(fPath).c_str(), 0777) != 0)
    return ThrowSystemFileError(errno, VE_FOLDER_CANNOT_CREATE, fPath, true);
  return VE_OK;
}

VError VFolder::CreateRecursive() const {
  if (!fPath.IsFolder()) return ThrowFileError(VE_INVALID_PATH, fPath);
  std::error_code ec;
  // Folders that already exist are not an error here, so repeating the call succeeds.
  fs::create_directories(GetSystemPath(fPath), ec);
  if (!ec) return VE_OK;
  // A file in the way is not a missing folder.
  if (ec.value() == ENOTDIR || ec.value() == EEXIST) return ThrowFileError(VE_FOLDER_CANNOT_CREATE, fPath, ec.value());
  return ThrowSystemFileError(ec.value(), VE_FOLDER_CANNOT_CREATE, fPath, true);
}

VError VFolder::Delete(bool recursive) const {
  if (!fPath.IsFolder()) return ThrowFileError(VE_INVALID_PATH, fPath);
  // A one-character folder path is the root "/", which is never removed.
  if (fPath.GetPath().GetLength() == 1) return ThrowFileError(VE_FILE_ACCESS_DENIED, fPath);
  std::string path = GetSystemPath(fPath);
  if (!recursive) {
    if (rmdir(path.c_str()) == 0) return VE_OK;
    int error = errno;
    if (error == EEXIST) error = ENOTEMPTY;  // POSIX lets rmdir say either
    return ThrowSystemFileError(error, VE_FILE_CANNOT_DELETE, fPath, true);
  }
  // This check comes first because remove_all reports no error for a missing path, so deleting a
  // missing folder would otherwise succeed.
  if (!IsFolderAt(path)) return ThrowFileError(VE_FOLDER_NOT_FOUND, fPath);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return ThrowSystemFileError(ec.value(), VE_FILE_CANNOT_DELETE, fPath, true);
  return VE_OK;
}

VError VFolder::DeleteContents() const {
  if (!fPath.IsFolder()) return ThrowFileError(VE_INVALID_PATH, fPath);
  std::error_code ec;
  // The error_code overloads here keep failures as codes instead of exceptions.
  fs::directory_iterator it(GetSystemPath(fPath), ec);
  if (ec) return ThrowSystemFileError(ec.value(), VE_FILE_CANNOT_DELETE, fPath, true);
  // Collect first: removing entries while iterating is unspecified.
  std::vector<fs::path> entries;
  // An error from increment is left in ec and checked after the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec) return ThrowSystemFileError(ec.value(), VE_FILE_IO, fPath, true);
  for (const fs::path& entry : entries) {
    fs::remove_all(entry, ec);
    if (ec) {
      VFilePath failed;
      failed.FromFullPath(VString(entry.string()));
      // The error names the entry that failed rather than the folder, and entries removed before
      // it stay removed.
      return ThrowSystemFileError(ec.value(), VE_FILE_CANNOT_DELETE, failed);
    }
  }
  return VE_OK;
}

VError VFolder::Rename(const VString& newName, VRefPtr<VFolder>* outRenamed) const {
  VFilePath target = fPath;
  // ToSubFolder checks newName, so a name that does not form a direct child of the parent is
  // refused.
  if (!fPath.IsFolder() || !target.ToParent() || !target.ToSubFolder(newName)) {
    StThrowError err(VE_INVALID_PATH);
    // Both the current path and the requested name go with the error.
    err.SetParameter("path", fPath.GetPath()).SetParameter("name", newName);
    return err.GetError();
  }
  if (target == fPath) {  // the same name: nothing to do, and nothing to refuse
    if (outRenamed) *outRenamed = NewFolder(target);
    return VE_OK;
  }
  int error = RenameNoReplace(GetSystemPath(fPath), GetSystemPath(target));
  // A nonzero result is an errno value. EEXIST means the target is taken, so the error names the
  // target; any other error names the source.
  if (error != 0)
    return ThrowSystemFileError(error, VE_FILE_CANNOT_RENAME, error == EEXIST ? target : fPath, true);
  if (outRenamed) *outRenamed = NewFolder(target);
  return VE_OK;
}

VError VFolder::MoveTo(const VFilePath& destinationFolder, VRefPtr<VFolder>* outMoved) const {
  VFilePath target;
  // A destination inside the folder is refused. For example, moving "/a/src/" into "/a/src/inner/"
  // gives "/a/src/inner/src/", a child of the source.
  if (!DestinationOf(fPath, destinationFolder, target) || target.IsChildOf(fPath))
    return ThrowFileError(VE_INVALID_PATH, fPath.IsFolder() ? destinationFolder : fPath);
  // Moving a folder into its own parent lands on the same path, so nothing is done.
  if (target == fPath) {
    if (outMoved) *outMoved = NewFolder(target);
    return VE_OK;
  }
  std::string from = GetSystemPath(fPath);
  std::string to = GetSystemPath(target);
  int error = RenameNoReplace(from, to);
  // EXDEV means the two paths lie on different file systems, where rename cannot work.
  if (error == EXDEV) {
    // Another file system: copy everything, then remove the original.
    error = CopyTree(from, to);
    if (error == 0) {
      std::error_code ec;
      fs::remove_all(from, ec);
      // A removal that stops halfway has already lost part of the original: the complete copy
      // stays, and the error says the move did not finish.
      if (ec) error = ec.value();
    }
  }
  if (error != 0)
    return ThrowSystemFileError(error, VE_FILE_CANNOT_RENAME, error == EEXIST ? target : fPath, true);
  if (outMoved) *outMoved = NewFolder(target);
  return VE_OK;
}

VError VFolder::CopyTo(const VFilePath& destinationFolder, VRefPtr<VFolder>* outCopy) const {
  VFilePath target;
  if (!DestinationOf(fPath, destinationFolder, target) || target.IsChildOf(fPath))
    return ThrowFileError(VE_INVALID_PATH, fPath.IsFolder() ? destinationFolder : fPath);
  std::string from = GetSystemPath(fPath);
  // A missing source gets VE_FOLDER_NOT_FOUND here, instead of whatever error the copy would hit
  // after making the target.
  if (!IsFolderAt(from)) return ThrowFileError(VE_FOLDER_NOT_FOUND, fPath);
  int error = CopyTree(from, GetSystemPath(target));
  if (error != 0) return ThrowSystemFileError(error, VE_FILE_IO, error == EEXIST ? target : fPath, true);
  if (outCopy) *outCopy = NewFolder(target);
  return VE_OK;
}

// ---------------------------------------------------------------------------------------------
// Attributes and content

VError VFolder::GetTimeAttributes(VTime& outModification) const {
  if (!fPath.IsFolder()) return ThrowFileError(VE_INVALID_PATH, fPath);
  struct stat info;
  // stat follows links, and a path that is not a folder is refused on the next line.
  if (stat(GetSystemPath(fPath).c_str(), &info) != 0) return ThrowSystemFileError(errno, VE_FILE_IO, fPath, true);
  if (!S_ISDIR(info.st_mode)) return ThrowFileError(VE_FOLDER_NOT_FOUND, fPath);
  VTime modification;
  // Seconds and nanoseconds are combined into milliseconds; for example, 1700000000 s and
  // 250000000 ns give 1700000000250.
  if (!modification.FromUnixMilliseconds(sLONG8(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000))
    return ThrowFileError(VE_FILE_IO, fPath);
  outModification = modification;
  return VE_OK;
}

VError VFolder::GetContents(std::vector<VRefPtr<VFile>>* outFiles,
                            std::vector<VRefPtr<VFolder>>* outFolders) const {
  if (!fPath.IsFolder()) return ThrowFileError(VE_INVALID_PATH, fPath);
  std::error_code ec;
  fs::directory_iterator it(GetSystemPath(fPath), ec);
  if (ec) return ThrowSystemFileError(ec.value(), VE_FILE_IO, fPath, true);
  std::vector<VString> fileNames, folderNames;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kindError;
    // is_directory follows links. On failure, as for a dangling link, it gives false and the entry
    // counts as a file, and kindError keeps that failure from ending the loop.
    bool isFolder = it->is_directory(kindError);
    (isFolder ? folderNames : fileNames).emplace_back(it->path().filename().string());
  }
  if (ec) return ThrowSystemFileError(ec.value(), VE_FILE_IO, fPath, true);
  // Sorting makes the order independent of the order in which the directory stores its entries.
  std::sort(fileNames.begin(), fileNames.end());
  std::sort(folderNames.begin(), folderNames.end());

  if (outFiles) {
    // The vectors are cleared only once listing has succeeded, so a failure leaves them as the
    // caller gave them.
    outFiles->clear();
    for (const VString& name : fileNames) {
      VFilePath path = fPath;
      // A name that ToSubFile refuses is dropped from the result.
      if (path.ToSubFile(name)) outFiles->push_back(VRefPtr<VFile>::Adopt(new VFile(path)));
    }
  }
  if (outFolders) {
    outFolders->clear();
    for (const VString& name : folderNames) {
      VFilePath path = fPath;
      if (path.ToSubFolder(name)) outFolders->push_back(NewFolder(path));
    }
  }
  return VE_OK;
}

VRefPtr<VFolder> VFolder::GetParent() const {
  VFilePath parent = fPath;
  // The root has no parent, so the result is null.
  if (!parent.ToParent()) return nullptr;
  return NewFolder(parent);
}

// ---------------------------------------------------------------------------------------------
// Process-wide folders

VFolder* VFolder::RetainCurrentFolder() {
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  if (ec) {
    // The error carries an empty path, since no folder path is known.
    ThrowFileError(VE_FOLDER_NOT_FOUND, VFilePath(), ec.value());
    return nullptr;
  }
  return RetainFolderAt(current.string());
}

VFolder* VFolder::RetainUserHomeFolder() {
  const char* home = std::getenv("HOME");
  // Only an absolute $HOME is used, and a relative or empty one falls through to the user
  // database.
  if (home && home[0] == '/') return RetainFolderAt(home);
  // No usable $HOME (a service, a cleaned environment): ask the user database.
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r writes the entry's strings into buffer; if they do not fit, the call fails and
  // control falls through to the error below.
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
    return RetainFolderAt(found->pw_dir);
  ThrowFileError(VE_FOLDER_NOT_FOUND, VFilePath());
  return nullptr;
}

VFolder* VFolder::RetainTemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR must be absolute and name an existing folder; otherwise /tmp is used.
  if (tmp && tmp[0] == '/' && IsFolderAt(tmp)) return RetainFolderAt(tmp);
  return RetainFolderAt("/tmp");
}

std::vector<VFilePath> VFolder::GetVolumeMountPoints() {
  std::vector<VFilePath> points;
  FILE* table = setmntent("/proc/self/mounts", "r");
  // An unreadable mount table gives an empty list, and no error is pushed.
  if (!table) return points;
  struct mntent entry;
  char buffer[4096];
  // getmntent_r writes the entry's strings into buffer, so they are valid only until the next
  // call, which is why mnt_dir is copied at once.
  while (getmntent_r(table, &entry, buffer, sizeof buffer)) {
    std::string system = entry.mnt_dir;
    VString text;
    VFilePath path;
    // A trailing "/" is added unless the mount point already ends with one, as "/" does.
    if (!text.FromUTF8(system.back() == '/' ? system : system + "/") || !path.FromFullPath(text)) continue;
    // Mount points that are not folders right now are skipped, and so are repeats of a path
    // already listed.
    if (!IsFolderAt(system) || std::find(points.begin(), points.end(), path) != points.end()) continue;
    points.push_back(path);
  }
  endmntent(table);
  return points;
}

}  // namespace kelp
