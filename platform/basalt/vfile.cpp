// VFile: file operations over POSIX calls and std::filesystem, and the error helpers of the file classes.
#include "platform/basalt/vfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vtime.h"

namespace kelp {

// ---------------------------------------------------------------------------------------------
// Shared helpers

std::string GetSystemPath(const VFilePath& path) {
  std::string text = path.GetPath().ToUTF8();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

VError ThrowFileError(VError code, const VFilePath& path, int systemError) {
  // The system's own error goes first, under it, so that readers of the stack can tell the cause.
  if (systemError != 0) _ThrowError(MakeVError(kCOMPONENT_POSIX, uLONG(systemError)));
  StThrowError err(code);
  err.SetParameter("path", path.GetPath());
  if (systemError != 0) {
    char buffer[256];
    err.SetParameter("reason", VString(strerror_r(systemError, buffer, sizeof buffer)));
  }
  return code;
}

VError ThrowSystemFileError(int systemError, VError fallback, const VFilePath& path, bool isFolder) {
  VError code = fallback;
  switch (systemError) {
    case ENOENT:
    case ENOTDIR:
      code = isFolder ? VE_FOLDER_NOT_FOUND : VE_FILE_NOT_FOUND;
      break;
    case EISDIR:  // a folder where a file was expected: there is no such file
      code = VE_FILE_NOT_FOUND;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      code = VE_FILE_ACCESS_DENIED;
      break;
    case EEXIST:
      code = VE_FILE_ALREADY_EXISTS;
      break;
    case ENOTEMPTY:
      code = VE_FOLDER_NOT_EMPTY;
      break;
    case ENOMEM:
      code = VE_MEMORY_FULL;
      break;
    case ENOSPC:
    case EDQUOT:
      code = VE_DISK_FULL;
      break;
    case EBUSY:
    case ETXTBSY:
      code = VE_FILE_BUSY;
      break;
    case ENAMETOOLONG:
    case ELOOP:
      code = VE_INVALID_PATH;
      break;
    default:
      break;
  }
  return ThrowFileError(code, path, systemError);
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  struct stat info;
  if (lstat(to.c_str(), &info) == 0) return EEXIST;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

namespace {

// The new path of a file sent to destination: into it when it is a folder, to it when it is a file.
bool DestinationOf(const VFilePath& file, const VFilePath& destination, VFilePath& outPath) {
  VString name;
  file.GetName(name);
  outPath = destination;
  if (destination.IsFolder()) return outPath.ToSubFile(name);
  return destination.IsFile();
}

// Writes all size bytes, retrying after signals and short writes; 0 or an errno value.
int WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= size_t(n);
  }
  return 0;
}

// Copies a file to a path where nothing exists; 0 or an errno value. A partial copy is removed.
int CopyFileContent(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, ec);
  if (!ec) return 0;
  int error = ec.value() ? ec.value() : EIO;
  if (error != EEXIST) std::filesystem::remove(to, ec);
  return error;
}

VRefPtr<VFile> NewFile(const VFilePath& path) { return VRefPtr<VFile>::Adopt(new VFile(path)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle

bool VFile::Exists() const {
  struct stat info;
  return fPath.IsFile() && stat(GetSystemPath(fPath).c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

VError VFile::Create() const {
  if (!fPath.IsFile()) return ThrowFileError(VE_INVALID_PATH, fPath);
  int fd = open(GetSystemPath(fPath).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  // ENOENT here means the folder that should hold the file is missing.
  if (fd < 0) return ThrowSystemFileError(errno, VE_FILE_CANNOT_CREATE, fPath, true);
  close(fd);
  return VE_OK;
}

VError VFile::Delete() const {
  if (!fPath.IsFile()) return ThrowFileError(VE_INVALID_PATH, fPath);
  if (unlink(GetSystemPath(fPath).c_str()) != 0)
    return ThrowSystemFileError(errno, VE_FILE_CANNOT_DELETE, fPath);
  return VE_OK;
}

VError VFile::Rename(const VString& newName, VRefPtr<VFile>* outRenamed) const {
  VFilePath target = fPath;
  if (!fPath.IsFile() || !target.ToParent() || !target.ToSubFile(newName)) {
    StThrowError err(VE_INVALID_PATH);
    err.SetParameter("path", fPath.GetPath()).SetParameter("name", newName);
    return err.GetError();
  }
  if (target == fPath) {  // the same name: nothing to do, and nothing to refuse
    if (outRenamed) *outRenamed = NewFile(target);
    return VE_OK;
  }
  int error = RenameNoReplace(GetSystemPath(fPath), GetSystemPath(target));
  if (error != 0) return ThrowSystemFileError(error, VE_FILE_CANNOT_RENAME, error == EEXIST ? target : fPath);
  if (outRenamed) *outRenamed = NewFile(target);
  return VE_OK;
}

VError VFile::MoveTo(const VFilePath& destination, VRefPtr<VFile>* outMoved) const {
  VFilePath target;
  if (!fPath.IsFile() || !DestinationOf(fPath, destination, target))
    return ThrowFileError(VE_INVALID_PATH, fPath.IsFile() ? destination : fPath);
  std::string from = GetSystemPath(fPath);
  std::string to = GetSystemPath(target);
  int error = RenameNoReplace(from, to);
  if (error == EXDEV) {
    // Another file system: copy, then remove the original; keep the original if that fails.
    error = CopyFileContent(from, to);
    if (error == 0 && unlink(from.c_str()) != 0) {
      error = errno;
      unlink(to.c_str());
    }
  }
  if (error != 0) return ThrowSystemFileError(error, VE_FILE_CANNOT_RENAME, error == EEXIST ? target : fPath);
  if (outMoved) *outMoved = NewFile(target);
  return VE_OK;
}

VError VFile::CopyTo(const VFilePath& destination, VRefPtr<VFile>* outCopy) const {
  VFilePath target;
  if (!fPath.IsFile() || !DestinationOf(fPath, destination, target))
    return ThrowFileError(VE_INVALID_PATH, fPath.IsFile() ? destination : fPath);
  std::string to = GetSystemPath(target);
  struct stat info;
  if (lstat(to.c_str(), &info) == 0) return ThrowFileError(VE_FILE_ALREADY_EXISTS, target);
  int error = CopyFileContent(GetSystemPath(fPath), to);
  if (error != 0) return ThrowSystemFileError(error, VE_FILE_IO, error == EEXIST ? target : fPath);
  if (outCopy) *outCopy = NewFile(target);
  return VE_OK;
}

// ---------------------------------------------------------------------------------------------
// Attributes

VError VFile::GetSize(sLONG8& outSize) const {
  if (!fPath.IsFile()) return ThrowFileError(VE_INVALID_PATH, fPath);
  struct stat info;
  if (stat(GetSystemPath(fPath).c_str(), &info) != 0) return ThrowSystemFileError(errno, VE_FILE_IO, fPath);
  if (S_ISDIR(info.st_mode)) return ThrowFileError(VE_FILE_NOT_FOUND, fPath);
  outSize = sLONG8(info.st_size);
  return VE_OK;
}

VError VFile::GetTimeAttributes(VTime& outModification) const {
  if (!fPath.IsFile()) return ThrowFileError(VE_INVALID_PATH, fPath);
  struct stat info;
  if (stat(GetSystemPath(fPath).c_str(), &info) != 0) return ThrowSystemFileError(errno, VE_FILE_IO, fPath);
  if (S_ISDIR(info.st_mode)) return ThrowFileError(VE_FILE_NOT_FOUND, fPath);
  VTime modification;
  if (!modification.FromUnixMilliseconds(sLONG8(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000))
    return ThrowFileError(VE_FILE_IO, fPath);  // a date beyond year 9999
  outModification = modification;
  return VE_OK;
}

// ---------------------------------------------------------------------------------------------
// Content

VError VFile::GetContent(std::string& outContent) const {
  if (!fPath.IsFile()) return ThrowFileError(VE_INVALID_PATH, fPath);
  int fd = open(GetSystemPath(fPath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ThrowSystemFileError(errno, VE_FILE_CANNOT_OPEN, fPath);
  int error = ReadDescriptor(fd, outContent);
  close(fd);
  if (error != 0) return ThrowSystemFileError(error, VE_FILE_IO, fPath);
  return VE_OK;
}

int ReadDescriptor(int fd, std::string& outContent) {
  std::string content;
  int error = 0;
  try {
    // The size is only a hint: files under /proc and growing files may say otherwise.
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) content.reserve(size_t(info.st_size));
    char buffer[65536];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        break;
      }
      if (n == 0) break;
      content.append(buffer, size_t(n));
    }
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  } catch (const std::length_error&) {
    error = ENOMEM;
  }
  if (error == 0) outContent.swap(content);
  return error;
}

bool ReadWholeFile(const std::string& systemPath, std::string& outContent) {
  int fd = open(systemPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int error = ReadDescriptor(fd, outContent);
  close(fd);
  return error == 0;
}

VError VFile::SetContent(std::string_view content) const {
  if (!fPath.IsFile()) return ThrowFileError(VE_INVALID_PATH, fPath);
  std::string target = GetSystemPath(fPath);
  // Through a symbolic link, the content of the file it designates is replaced, not the link.
  struct stat info;
  if (lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    if (char* real = realpath(target.c_str(), nullptr)) {
      target = real;
      free(real);
    }
  }
  std::string folder = target.substr(0, target.rfind('/'));
  if (folder.empty()) folder = "/";

  // A fresh temporary name in the same folder (rename only replaces atomically within a file system).
  static std::atomic<uLONG> sCounter{0};
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "/.~content-%ld-%u.tmp", long(getpid()), unsigned(++sCounter));
    temporary = (folder == "/" ? std::string() : folder) + name;
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return ThrowSystemFileError(errno, VE_FILE_CANNOT_CREATE, fPath, true);

  int error = 0;
  if (stat(target.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode))
      error = EISDIR;
    else
      fchmod(fd, info.st_mode & 07777);  // best effort: keep the file's permissions
  }
  if (error == 0) error = WriteAll(fd, content.data(), content.size());
  // The data must be on disk before the rename makes it the file's content.
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    return ThrowSystemFileError(error, VE_FILE_IO, fPath);
  }
  // Make the rename itself durable; failing here loses nothing that was promised.
  int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    fsync(folderFd);
    close(folderFd);
  }
  return VE_OK;
}

VRefPtr<VFolder> VFile::GetParent() const {
  VFilePath parent = fPath;
  if (!parent.ToParent()) return nullptr;
  return VRefPtr<VFolder>::Adopt(new VFolder(parent));
}

}  // namespace kelp
