/*
 * Keeps a regular file's bytes from construction and can write them back later. The constructor
 * reads the whole file only when it is a regular file of at most 64 MB with no non-empty "-wal"
 * file beside it. Restore does nothing when nothing was kept or the content still matches.
 * Otherwise it takes a non-blocking exclusive flock, checks again that no log waits, writes the
 * bytes to a temporary sibling with the file's mode, fsyncs it and renames it over the file.
 */
#include "app/shell/structure_keeper.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/basalt/vfile.h"

namespace {

constexpr off_t kLargestKeptStructure = 64 * 1024 * 1024;

// Whether SQLite's write-ahead log beside the file holds anything.
bool HasWaitingLog(const std::string& path) {
  struct stat info;
  return stat((path + "-wal").c_str(), &info) == 0 && info.st_size > 0;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
    // A zero or negative write ends the attempt instead of looping.
    if (written <= 0) return false;
    done += size_t(written);
  }
  return fsync(fd) == 0;
}

}  // namespace

VStructureKeeper::VStructureKeeper(const kelp::VFilePath& structure) {
  if (!structure.IsValid() || !structure.IsFile()) return;
  fPath = structure.GetPath().ToUTF8();
  struct stat info;
  if (stat(fPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kLargestKeptStructure) return;
  if (HasWaitingLog(fPath)) return;
  fKept = kelp::ReadWholeFile(fPath, fBytes);
}

bool VStructureKeeper::Restore() {
  if (!fKept) return true;
  std::string now;
  if (kelp::ReadWholeFile(fPath, now) && now == fBytes) return true;
  // Whoever still holds the file (the engine's flock) would be writing into what is put back.
  int fd = open(fPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool restored = false;
  struct stat info;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &info) == 0 && !HasWaitingLog(fPath)) {
    std::string temporary = fPath + ".restoring-XXXXXX";
    int out = mkstemp(temporary.data());
    if (out >= 0) {
      bool written = fchmod(out, info.st_mode & 07777) == 0 && WriteAll(out, fBytes);
      close(out);
      restored = written && rename(temporary.c_str(), fPath.c_str()) == 0;
      if (!restored) unlink(temporary.c_str());
    }
  }
  close(fd);  // the lock goes with it
  // Once put back, later calls answer true without reading the file.
  if (restored) fKept = false;
  return restored;
}
