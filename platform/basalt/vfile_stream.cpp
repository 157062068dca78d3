// VFileStream: the stream hooks over a file descriptor, reading and writing at the stream's position.
#include "platform/basalt/vfile_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"

namespace kelp {

VFileStream::VFileStream(VFile* file) : fFile(file) {}

VFileStream::~VFileStream() {
  // The base cannot close from its destructor; an open file would otherwise leak its descriptor.
  if (IsReading()) CloseReading();
  if (IsWriting()) CloseWriting();
}

VError VFileStream::Open(int flags) {
  if (!fFile || !fFile->GetPath().IsFile())
    return ThrowFileError(VE_INVALID_PATH, fFile ? fFile->GetPath() : VFilePath());
  const VFilePath& path = fFile->GetPath();
  int fd = open(GetSystemPath(path).c_str(), flags | O_CLOEXEC, 0666);
  // ENOENT when creating means the folder is missing.
  if (fd < 0) return ThrowSystemFileError(errno, VE_FILE_CANNOT_OPEN, path, (flags & O_CREAT) != 0);
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    close(fd);
    return ThrowFileError(VE_FILE_NOT_FOUND, path);
  }
  fDescriptor = fd;
  return VE_OK;
}

VError VFileStream::Close() {
  int fd = fDescriptor;
  fDescriptor = -1;
  if (fd >= 0 && close(fd) != 0) return ThrowSystemFileError(errno, VE_FILE_IO, fFile->GetPath());
  return VE_OK;
}

VError VFileStream::DoOpenReading() { return Open(O_RDONLY); }

VError VFileStream::DoOpenWriting() { return Open(O_RDWR | O_CREAT); }

VError VFileStream::DoCloseReading() { return Close(); }

VError VFileStream::DoCloseWriting(bool) {
  // The file holds no reserve beyond its size, so there is nothing to give back.
  return Close();
}

VError VFileStream::DoPutData(const void* data, VSize size) {
  const char* bytes = static_cast<const char*>(data);
  off_t pos = off_t(GetPos());
  // Writing past the end leaves a hole, which reads as zeros.
  while (size > 0) {
    ssize_t n = pwrite(fDescriptor, bytes, size, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ThrowSystemFileError(errno, VE_STREAM_CANNOT_WRITE, fFile->GetPath());
    }
    bytes += n;
    pos += n;
    size -= VSize(n);
  }
  return VE_OK;
}

VError VFileStream::DoGetData(void* data, VSize& size) {
  char* bytes = static_cast<char*>(data);
  off_t pos = off_t(GetPos());
  VSize delivered = 0;
  while (delivered < size) {
    ssize_t n = pread(fDescriptor, bytes + delivered, size - delivered, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      size = delivered;
      return ThrowSystemFileError(errno, VE_STREAM_CANNOT_READ, fFile->GetPath());
    }
    if (n == 0) break;  // the end: the base reports VE_STREAM_EOF
    delivered += VSize(n);
    pos += n;
  }
  size = delivered;
  return VE_OK;
}

sLONG8 VFileStream::DoGetSize() {
  struct stat info;
  if (fDescriptor >= 0) return fstat(fDescriptor, &info) == 0 ? sLONG8(info.st_size) : 0;
  if (!fFile || !fFile->GetPath().IsFile()) return 0;
  return stat(GetSystemPath(fFile->GetPath()).c_str(), &info) == 0 ? sLONG8(info.st_size) : 0;
}

VError VFileStream::DoSetSize(sLONG8 size) {
  if (ftruncate(fDescriptor, off_t(size)) != 0)
    return ThrowSystemFileError(errno, VE_STREAM_CANNOT_WRITE, fFile->GetPath());
  return VE_OK;
}

}  // namespace kelp
