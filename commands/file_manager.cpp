// VQ7FileManager: the table of open documents; VQ7DocumentFile, a document on a disk file.
#include "commands/file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "language/runtime/language_context.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vfolder.h"

namespace {

// Maps an errno code to the toolbox error. EACCES and EPERM both become access denied, a read-only
// file system becomes locked, and any code not listed falls back to the generic I/O error.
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
  // O_CREAT makes a missing file with mode 0644, before the umask. O_TRUNC empties an existing
  // file only when truncate is set. O_CLOEXEC keeps the descriptor out of processes started later.
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int descriptor = ::open(path.c_str(), flags, 0644);
  if (descriptor < 0) {
    // errno is read right after the failed open, before any other call can change it.
    if (error) *error = ErrorFromErrno(errno);
    return nullptr;
  }
  if (error) *error = kelp::VE_OK;
  // The new document owns the descriptor and starts at position 0. The caller gets the document's
  // reference.
  return new VQ7DocumentFile(descriptor, path);
}

VQ7DocumentFile* VQ7DocumentFile::OpenExisting(const std::string& path, bool readOnly, kelp::VError* error) {
  // Without O_CREAT, a missing path fails with ENOENT instead of creating a file.
  int descriptor = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  struct stat info;
  // A folder can be opened read-only, so fstat rejects it here. A folder and a failed fstat both
  // end up reported as not found.
  if (descriptor >= 0 && (::fstat(descriptor, &info) != 0 || S_ISDIR(info.st_mode))) {
    ::close(descriptor);
    descriptor = -1;
    errno = ENOENT;
  }
  if (descriptor < 0) {
    // EISDIR comes from opening a folder for writing. It is reported as not found, the same as a
    // folder opened read-only.
    if (error) *error = ErrorFromErrno(errno == EISDIR ? ENOENT : errno);
    return nullptr;
  }
  if (error) *error = kelp::VE_OK;
  return new VQ7DocumentFile(descriptor, path);
}

kelp::VError VQ7DocumentFile::SetSize(int64_t size) {
  // A negative size is refused before ftruncate. A size past the end extends the file, and the
  // added part reads as zero bytes.
  if (size < 0) return kelp::VE_FILE_IO;
  return ::ftruncate(fDescriptor, off_t(size)) == 0 ? kelp::VE_OK : ErrorFromErrno(errno);
}

VQ7DocumentFile::~VQ7DocumentFile() { ::close(fDescriptor); }

int64_t VQ7DocumentFile::GetSize() const {
  struct stat info;
  // -1 on a failed fstat is the same value the base class uses for a size that cannot be told.
  return ::fstat(fDescriptor, &info) == 0 ? int64_t(info.st_size) : -1;
}

kelp::VError VQ7DocumentFile::Read(void* buffer, int64_t count, int64_t* read) {
  *read = 0;
  auto* out = static_cast<char*>(buffer);
  while (*read < count) {
    // pread reads at fPosition without using the descriptor's own offset. Short reads are
    // continued until count is reached. Example: count 100 with 60 bytes left gives 60, then 0, so
    // *read is 60 with VE_OK.
    ssize_t got = ::pread(fDescriptor, out + *read, size_t(count - *read), off_t(fPosition));
    if (got < 0 && errno == EINTR) continue;
    // On a failure, the bytes already read stay counted in *read and in fPosition.
    if (got < 0) return ErrorFromErrno(errno);
    // 0 is the end of the file, not an error, so the result is VE_OK with fewer bytes than asked.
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
    // A write that puts 0 bytes would repeat forever, so it is reported as a full disk.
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
  // Drops the one reference that AddFile took for each document still in the table.
  for (auto& [id, file] : fFiles) file->Release();
}

int32_t VQ7FileManager::AddFile(VQ7OpenDocument* document) {
  if (!document) return 0;
  std::lock_guard<std::mutex> lock(fLock);
  // With numbers 1, 2 and 4 taken, id moves from 1 to 2 to 3, then stays at 3 because 4 does not
  // match, so 3 is given out.
  int32_t id = 1;
  for (auto& [number, file] : fFiles) {
    // The scan runs over the whole table even after a gap, so a document kept under a higher
    // number is still found.
    if (file == document) return number;
    if (number == id) ++id;  // the map is ordered: the first gap is the smallest free number
  }
  // Only a new entry is retained. A document already kept answers its number without another
  // reference.
  document->Retain();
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
  // The reference is released after fLock is let go, so a release that destroys the document and
  // closes its file runs outside the lock.
  file->Release();
  return true;
}

VQ7OpenDocument* VQ7FileManager::GetFileByID(int32_t id) {
  std::lock_guard<std::mutex> lock(fLock);
  auto found = fFiles.find(id);
  // Entries are stored as IRefCountable, and dynamic_cast gives null for one that is not a
  // VQ7OpenDocument. No reference is added, so the pointer lasts only while the entry stays in the
  // table.
  return found == fFiles.end() ? nullptr : dynamic_cast<VQ7OpenDocument*>(found->second);
}

void VQ7FileManager::UpdatePath(int32_t number, const std::string& folderPath) {
  std::lock_guard<std::mutex> lock(fLock);
  fFolders[number] = folderPath;
}

kelp::VFolder* VQ7FileManager::RetainFolderByID(int32_t number) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(fLock);
    auto found = fFolders.find(number);
    if (found == fFolders.end()) return nullptr;
    // The path is copied out under the lock, so the conversion and the folder check run unlocked.
    path = found->second;
  }
  kelp::VString text;
  kelp::VFilePath folder;
  // Null when the text is not valid UTF-8, is not a full path, or does not name a folder.
  if (!text.FromUTF8(path) || !folder.FromFullPath(text) || !folder.IsFolder()) return nullptr;
  return new kelp::VFolder(folder);
}

void CloseOpenedFile(VDBLanguageContext* context) {
  int32_t document = context->GetChannelDocument();
  if (document == 0) return;
  // The channel document is reset to 0 even when there is no manager or the number is no longer in
  // its table.
  if (VQ7FileManager* manager = context->GetChannelFileManager()) manager->RemoveFileByID(document);
  context->SetChannelDocument(0);
}
