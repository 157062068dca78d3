// Reading an open file through its descriptor.
#include "platform/basalt/vfile_desc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"

namespace kelp {

VFileDesc::VFileDesc(int fd, const VFilePath& path, IRefCountable* owner) : fFD(fd), fPath(path), fOwner(owner) {}

VFileDesc::~VFileDesc() {
  // A descriptor of an owner stays open: closing any descriptor on a file drops the process's
  // POSIX locks on it, which the owner relies on.
  if (!fOwner && fFD >= 0) close(fFD);
}

VError VFileDesc::GetSize(sLONG8& outSize) const {
  struct stat info;
  outSize = 0;
  if (fstat(fFD, &info) != 0) {
    StThrowError error(VE_FILE_IO);
    error.SetParameter("path", fPath.GetPath());
    return VE_FILE_IO;
  }
  outSize = sLONG8(info.st_size);
  return VE_OK;
}

VError VFileDesc::GetData(void* buffer, VSize size, sLONG8 offset, VSize* outRead) const {
  auto* at = static_cast<char*>(buffer);
  VSize done = 0;
  while (done < size) {
    ssize_t n = pread(fFD, at + done, size - done, off_t(offset + sLONG8(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (outRead) *outRead = done;
      StThrowError error(VE_FILE_IO);
      error.SetParameter("path", fPath.GetPath());
      error.SetParameter("reason", VString(std::strerror(errno)));
      return VE_FILE_IO;
    }
    if (n == 0) break;
    done += VSize(n);
  }
  if (outRead) *outRead = done;
  return VE_OK;
}

bool VFileDesc::IsSameFile(const VFile* file) const {
  struct stat mine, theirs;
  return file && fstat(fFD, &mine) == 0 && stat(GetSystemPath(file->GetPath()).c_str(), &theirs) == 0 &&
         mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

}  // namespace kelp
