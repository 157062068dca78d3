// VQ7FileManager: the table of open documents; VQ7DocumentFile, a document on a disk file.
#include "commands/file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "language/runtime/language_context.h"

namespace {

kelp::VError ErrorFromErrno(int code) {
  switch (code) {
    case ENOENT: return kelp::VE_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return kelp::VE_FILE_ACCESS_DENIED;
    case EROFS: return kelp::VE_FILE_LOCKED;
    case ENOSPC: return kelp::VE_DISK_FULL;
    default: return kelp::VE_FILE_IO;
  }
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Documents on disk files

VQ7DocumentFile* VQ7DocumentFile::Open(const std::string& path, bool truncate, kelp::VError* error) {
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int descriptor = ::open(path.c_str(), flags, 0644);
  if (descriptor < 0) {
    if (error) *error = ErrorFromErrno(errno);
    return nullptr;
  }
  if (error) *error = kelp::VE_OK;
  return new VQ7DocumentFile(descriptor);
}

VQ7DocumentFile::~VQ7DocumentFile() { ::close(fDescriptor); }

int64_t VQ7DocumentFile::GetSize() const {
  struct stat info;
  return ::fstat(fDescriptor, &info) == 0 ? int64_t(info.st_size) : -1;
}

kelp::VError VQ7DocumentFile::Read(void* buffer, int64_t count, int64_t* read) {
  *read = 0;
  auto* out = static_cast<char*>(buffer);
  while (*read < count) {
    ssize_t got = ::pread(fDescriptor, out + *read, size_t(count - *read), off_t(fPosition));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ErrorFromErrno(errno);
    if (got == 0) break;
    *read += got;
    fPosition += got;
  }
  return kelp::VE_OK;
}

kelp::VError VQ7DocumentFile::Write(const void* bytes, int64_t count) {
  const auto* in = static_cast<const char*>(bytes);
  int64_t written = 0;
  while (written < count) {
    ssize_t put = ::pwrite(fDescriptor, in + written, size_t(count - written), off_t(fPosition));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return ErrorFromErrno(put < 0 ? errno : ENOSPC);
    written += put;
    fPosition += put;
  }
  return kelp::VE_OK;
}

// ------------------------------------------------------------------------------------------------
// The table of documents

VQ7FileManager::VQ7FileManager() = default;

VQ7FileManager::~VQ7FileManager() {
  for (auto& [id, file] : fFiles) file->Release();
}

int32_t VQ7FileManager::AddFile(VQ7OpenDocument* document) {
  if (!document) return 0;
  document->Retain();
  std::lock_guard<std::mutex> lock(fLock);
  int32_t id = ++fLastID;
  fFiles[id] = document;
  return id;
}

bool VQ7FileManager::RemoveFileByID(int32_t id) {
  kelp::IRefCountable* file = nullptr;
  {
    std::lock_guard<std::mutex> lock(fLock);
    auto found = fFiles.find(id);
    if (found == fFiles.end()) return false;
    file = found->second;
    fFiles.erase(found);
  }
  file->Release();
  return true;
}

VQ7OpenDocument* VQ7FileManager::GetFileByID(int32_t id) {
  std::lock_guard<std::mutex> lock(fLock);
  auto found = fFiles.find(id);
  return found == fFiles.end() ? nullptr : dynamic_cast<VQ7OpenDocument*>(found->second);
}

void CloseOpenedFile(VDBLanguageContext* context) {
  int32_t document = context->GetChannelDocument();
  if (document == 0) return;
  if (VQ7FileManager* manager = context->GetChannelFileManager()) manager->RemoveFileByID(document);
  context->SetChannelDocument(0);
}
