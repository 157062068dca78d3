/*
 * Writes and reads a file archive using POSIX calls. VArchiveStream gathers entries: single files,
 * file descriptors, and folders that are walked in name order under a root. Its Proceed then
 * writes a catalogue of stored paths and extra JSON to its streamer, followed by each entry's data
 * in the same order. VArchiveUnStream reads the catalogue back and checks every stored path and
 * link text against the destination folder. It extracts data through temporary files that are
 * renamed into place and makes symbolic links last. The wrapper classes stack the cutter,
 * interlacing, redundancy and compression layers under either side and destroy them after the run.
 */
#include "tools/backup/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_desc.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstream.h"
#include "tools/backup/archive_layers.h"

using kelp::sLONG;
using kelp::sLONG8;
using kelp::VIndex;
using kelp::VError;
using kelp::VE_OK;
using kelp::VFilePath;
using kelp::VRefPtr;
using kelp::VSize;
using kelp::VStream;
using kelp::VString;

namespace {

// The copy buffer size, 1 MiB, used both when writing an entry's data and when reading it back;
// larger entries go through in several rounds.
constexpr size_t kChunk = 1 << 20;
// More entries than any archive written can hold: a count above it is damage, not a reason to loop.
constexpr sLONG8 kMaxEntries = sLONG8(1) << 40;

// True only for a link itself, since lstat does not follow it; when lstat succeeds, info holds its
// answer for the caller to reuse whether the result is true or false.
bool IsSymLink(const std::string& path, struct stat& info) {
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Reads exactly size bytes; a stream that ends first is a damaged archive.
VError ReadExact(VStream* stream, void* data, size_t size, const char* what) {
  // A full read succeeds even if GetData also reports an error such as end of stream; a short read
  // is damage when the stream merely ended, and the stream's own error otherwise.
  VSize got = 0;
  VError err = stream->GetData(data, size, &got);
  if (got == size) return VE_OK;
  if (err == VE_OK || err == kelp::VE_STREAM_EOF) return ThrowArchiveDamage(what);
  return err;
}

// Any value but expected is damage, so a read position that has drifted shows up at the next tag.
VError ReadTag(VStream* stream, uint32_t expected, const char* what) {
  uint32_t tag = 0;
  VError err = ReadExact(stream, &tag, 4, what);
  if (err == VE_OK && tag != expected) err = ThrowArchiveDamage(what);
  return err;
}

// Negative counts are damage, so callers can use a successful result as a size.
VError ReadCount(VStream* stream, sLONG8& count, const char* what) {
  VError err = ReadExact(stream, &count, 8, what);
  if (err == VE_OK && count < 0) err = ThrowArchiveDamage(what);
  return err;
}

// Builds the text of a JSON object holding key with value when key is not empty, and "mode" when
// mode is not negative; with no key and mode 0644 the object's only property is mode with the
// number 420.
VString JsonText(const VString& key, const kelp::VJSONValue& value, int32_t mode) {
  VRefPtr<kelp::VJSONObject> object = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject);
  if (!key.IsEmpty()) object->SetProperty(key, value);
  if (mode >= 0) object->SetProperty(VString("mode"), kelp::VJSONValue(kelp::Real(mode)));
  VString text;
  kelp::VJSONValue(object.Get()).Stringify(text);
  return text;
}

// Throws code with the entry's stored path and a reason as parameters and returns code, so callers
// can record and return it in one statement.
VError EntryError(VError code, const VString& storedPath, const char* reason) {
  kelp::StThrowError err(code);
  err.SetParameter("path", storedPath);
  err.SetParameter("reason", reason);
  return code;
}

// Unique within the process by the counter and across processes by the pid; callers create it with
// O_EXCL, so a leftover file of that name makes the open fail instead of being reused.
std::string UniqueTemporaryName() {
  static std::atomic<uint64_t> counter{0};
  return ".q7-restore-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// Walks from the folder open as base down the first count components, creating the missing folders
// and refusing any component that is a link: outFd is the last folder, open.
VError OpenFolders(int base, const std::vector<std::string>& components, size_t count, const VFilePath& target,
                   int& outFd) {
  // The base descriptor is duplicated so that closing fd at each step never closes the caller's
  // folder.
  int fd = dup(base);
  if (fd < 0) return kelp::ThrowFileError(kelp::VE_FILE_CANNOT_OPEN, target, errno);
  for (size_t i = 0; i < count; ++i) {
    const char* name = components[i].c_str();
    // EEXIST is accepted because the folder may already exist; openat with O_DIRECTORY and
    // O_NOFOLLOW then refuses the component if it is a link or not a folder.
    if (mkdirat(fd, name, 0755) != 0 && errno != EEXIST) {
      int systemError = errno;
      close(fd);
      return kelp::ThrowFileError(kelp::VE_FOLDER_CANNOT_CREATE, target, systemError);
    }
    int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved before close, which may change it.
    int systemError = errno;
    close(fd);
    if (next < 0) return kelp::ThrowFileError(kelp::VE_FOLDER_CANNOT_CREATE, target, systemError);
    fd = next;
  }
  // For components photos, 2024, a.jpg and count 2, outFd is photos/2024; the caller closes it,
  // and every error path has already closed what it opened.
  outFd = fd;
  return VE_OK;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Writer

struct VArchiveStream::Entry {
  // The stored path is this path less root, or the parent's name and the file's name when
  // preserveParent is set.
  VFilePath path;
  // Set only by AddFileDesc: such entries take their size and data from the descriptor, not the
  // file system.
  VRefPtr<kelp::VFileDesc> desc;
  // Written after "::" in the catalogue; when empty, the writer fills in a link text or a mode
  // JSON of its own.
  VString extra;
  // The root current when the entry was added; _WriteCatalog measures the stored path against
  // this, not against fRoot.
  VFilePath root;
  bool preserveParent = false;
  bool link = false;        // stored as a link, without data
  bool followLink = false;  // a link stored as what it leads to
  // The size written in the catalogue; _WriteFile writes the size found when it opens the file,
  // and the reader goes by that later count.
  sLONG8 size = 0;
  // An error on this entry alone; Proceed copies it into the result at the same index, and the
  // archive goes on.
  VError error = VE_OK;
};

VArchiveStream::VArchiveStream() = default;
VArchiveStream::~VArchiveStream() = default;

void VArchiveStream::SetDestinationFile(kelp::VFile* file) { fDestination.Set(file); }

kelp::VFile* VArchiveStream::GetDestinationFile() const { return fDestination.Get(); }

// Hands fStopped to the callback only while not stopped and answers whether the run goes on; once
// fStopped is set, no further calls reach the callback.
bool VArchiveStream::Call(eCallBackAction action, uint64_t done, uint64_t total) {
  if (fCallBack && !fStopped) fCallBack(action, done, total, fStopped);
  return !fStopped;
}

// The path must lie under fRoot, which only AddFolder and WalkFolder set, so files added before
// any folder are refused. lstat looks at a link itself rather than where it leads, and folders are
// refused. A path already added succeeds without a second entry.
VError VArchiveStream::AddOneFile(const VFilePath& path, kelp::VFile*, const VString& extra, bool preserveParent) {
  if (fRoot.IsEmpty() || !path.IsChildOf(fRoot)) {
    kelp::StThrowError err(kArchiveErrNotUnderRoot);
    err.SetParameter("path", path.GetPath());
    return kArchiveErrNotUnderRoot;
  }
  struct stat info {};
  if (!path.IsFile() || lstat(kelp::GetSystemPath(path).c_str(), &info) != 0 || S_ISDIR(info.st_mode))
    return kelp::ThrowFileError(kArchiveErrFileMissing, path);
  if (!fAdded.insert(path.GetPath()).second) return VE_OK;
  auto entry = std::make_unique<Entry>();
  entry->path = path;
  entry->extra = extra;
  entry->root = fRoot;
  entry->preserveParent = preserveParent;
  fFileEntries.push_back(std::move(entry));
  return VE_OK;
}

VError VArchiveStream::AddFile(kelp::VFile* file, const VString& extra) {
  if (file == nullptr) return kelp::_ThrowError(kArchiveErrFileMissing);
  // The PRESERVE_PARENT_OPTION text is taken as a request to store the file under its parent's
  // name, not as an extra string.
  if (extra == VString(PRESERVE_PARENT_OPTION)) return AddOneFile(file->GetPath(), file, VString(), true);
  return AddOneFile(file->GetPath(), file, extra, false);
}

VError VArchiveStream::AddFile(kelp::VFile* file, bool preserveParent) {
  if (file == nullptr) return kelp::_ThrowError(kArchiveErrFileMissing);
  return AddOneFile(file->GetPath(), file, VString(), preserveParent);
}

VError VArchiveStream::AddFileDesc(kelp::VFileDesc* desc, const VString& extra) {
  // A null descriptor or an already added path is accepted without an entry; the root taken below
  // is only checked when the catalogue is written.
  if (desc == nullptr || !fAdded.insert(desc->GetPath().GetPath()).second) return VE_OK;
  auto entry = std::make_unique<Entry>();
  entry->path = desc->GetPath();
  entry->desc.Set(desc);
  entry->extra = extra;
  entry->root = fRoot;
  fDescEntries.push_back(std::move(entry));
  return VE_OK;
}

VError VArchiveStream::AddFolder(kelp::VFolder* folder, const VString& extra) {
  if (folder == nullptr) return kelp::_ThrowError(kArchiveErrFolderMissing);
  // The first folder fixes the root as its parent: adding /data/photos/ stores its files as
  // ./photos/..., and later folders and files are measured from that same root.
  if (fRoot.IsEmpty()) {
    fRoot = folder->GetPath();
    fRoot.ToParent();
  }
  // Folders are only recorded here; their files become entries when Proceed walks them.
  fFolders.push_back({folder->GetPath(), extra, fRoot});
  return VE_OK;
}

VError VArchiveStream::AddFolder(kelp::VFolder* folder) {
  // This overload refuses a missing folder, while the one taking an extra string does not check
  // for one.
  if (folder == nullptr || !folder->Exists()) {
    kelp::StThrowError err(kArchiveErrFolderMissing);
    if (folder != nullptr) err.SetParameter("path", folder->GetPath().GetPath());
    return kArchiveErrFolderMissing;
  }
  return AddFolder(folder, VString());
}

VError VArchiveStream::AddFolder(const VFilePath& path) {
  VRefPtr<kelp::VFolder> folder = VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(path));
  return AddFolder(folder.Get());
}

bool VArchiveStream::ContainsFile(kelp::VFile* file) const {
  // A null file counts as contained.
  return file == nullptr || fAdded.count(file->GetPath().GetPath()) > 0;
}

VError VArchiveStream::GetFirstEntryError() const {
  // Results follow archive order, so this is the earliest failing entry.
  for (const VArchiveEntryResult& result : fResults)
    if (result.error != VE_OK) return result.error;
  return VE_OK;
}

// Adds the folder's regular files and links in name order, then walks its subfolders in name
// order, so the archive order does not depend on readdir. fRoot is switched to root only while the
// files are added, because AddOneFile checks against it, and is restored before recursing.
VError VArchiveStream::WalkFolder(const VFilePath& folder, const VString& extra, const VFilePath& root) {
  std::string system = kelp::GetSystemPath(folder);
  DIR* dir = opendir(system.c_str());
  if (dir == nullptr) return kelp::ThrowSystemFileError(errno, kelp::VE_FILE_CANNOT_OPEN, folder, true);
  std::vector<std::string> files, folders;
  while (dirent* item = readdir(dir)) {
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW makes a link to a folder count as a link, so it is stored as a file
    // entry and never walked; an item that cannot be looked at is skipped.
    if (fstatat(dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Pipes, sockets and devices are no files to back up (reading a pipe would wait forever).
    if (S_ISDIR(info.st_mode)) {
      folders.push_back(name);
    } else if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) {
      files.push_back(name);
    }
  }
  closedir(dir);
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  VFilePath savedRoot = fRoot;
  fRoot = root;
  VError err = VE_OK;
  for (const std::string& name : files) {
    VFilePath path = folder;
    if (!path.ToSubFile(VString(name))) continue;
    err = AddOneFile(path, nullptr, extra, false);
    // The first error, or a stop from the callback, ends this folder's files and, through the loop
    // below, its subfolders.
    if (err != VE_OK || !Call(eCallBackProgress, 0, 0)) break;
  }
  fRoot = savedRoot;
  for (size_t i = 0; err == VE_OK && !fStopped && i < folders.size(); ++i) {
    VFilePath path = folder;
    if (!path.ToSubFolder(VString(folders[i]))) continue;
    err = WalkFolder(path, extra, root);
    if (err == VE_OK) Call(eCallBackProgress, 0, 0);
  }
  return err;
}

VError VArchiveStream::_WriteCatalog(Entry& entry) {
  // Refused before anything is written for the entry: for example, a descriptor entry added while
  // no root was set.
  if (entry.root.IsEmpty() || !entry.path.IsChildOf(entry.root)) {
    kelp::StThrowError err(kArchiveErrNotUnderRoot);
    err.SetParameter("path", entry.path.GetPath());
    return kArchiveErrNotUnderRoot;
  }
  VString stored("./");
  // Only the parent folder's name and the file's name are kept, so /data/photos/a.jpg gives
  // ./photos/a.jpg whatever the root.
  if (entry.preserveParent) {
    VFilePath parent = entry.path;
    parent.ToParent();
    VString parentName, name;
    parent.GetName(parentName);
    entry.path.GetName(name);
    stored += parentName;
    stored += VString("/");
    stored += name;
  } else {
    // The root's path text is cut off the front: root /data/ and file /data/photos/a.jpg give
    // ./photos/a.jpg.
    const VString& full = entry.path.GetPath();
    VIndex rootLength = entry.root.GetPath().GetLength();
    stored += full.SubString(rootLength, full.GetLength() - rootLength);
  }

  std::string system = kelp::GetSystemPath(entry.path);
  struct stat info {};
  int32_t mode = -1;
  VString extra = entry.extra;
  // A descriptor entry takes its size from the descriptor and its mode from the file at that path,
  // when stat finds one.
  if (entry.desc) {
    entry.desc->GetSize(entry.size);
    if (stat(system.c_str(), &info) == 0) mode = int32_t(info.st_mode & 07777);
  } else if (IsSymLink(system, info) && extra.IsEmpty()) {
    entry.link = true;
    // The buffer is lstat's link size plus room, with one byte kept back from readlink; a length
    // of zero or an error leaves extra empty, and mode is still -1, so no JSON is written.
    std::vector<char> text(size_t(std::max<off_t>(info.st_size, 0)) + 256);
    ssize_t length = readlink(system.c_str(), text.data(), text.size() - 1);
    if (length > 0) {
      VString own(std::string_view(text.data(), size_t(length)));
      // The link's own text when it leads to a place inside the root, else where it leads.
      VFilePath linkFolder = entry.path;
      linkFolder.ToParent();
      const VString& folderText = linkFolder.GetPath();
      VIndex rootLength = entry.root.GetPath().GetLength();
      VString relative = folderText.SubString(rootLength, folderText.GetLength() - rootLength);
      relative += own;
      VFilePath inside;
      VString value = own;
      // A link at /data/photos/l with text ../a.jpg under root /data/ gives photos/../a.jpg, which
      // resolves under the root, so the text is kept; a text starting with / or one
      // ResolveRelative cannot place under the root is replaced by the full path it leads to.
      if (own.BeginsWith(VString("/")) || !VFilePath::ResolveRelative(entry.root, relative, inside)) {
        VFilePath target(own.BeginsWith(VString("/")) ? own : folderText + own);
        value = target.GetPath();
      }
      extra = JsonText(VString("symLink"), kelp::VJSONValue(value), -1);
    }
  } else {
    // A link the caller named with an extra string of its own stands for what it leads to.
    entry.followLink = S_ISLNK(info.st_mode);
    if (stat(system.c_str(), &info) == 0) {
      entry.size = info.st_size;
      mode = int32_t(info.st_mode & 07777);
    }
  }
  // Only an entry with no extra of any kind gets the mode JSON; a caller's own extra string is
  // written unchanged, without a mode.
  if (extra.IsEmpty() && mode >= 0) extra = JsonText(VString(), kelp::VJSONValue(), mode);

  VString description = stored;
  description += VString("::");
  description += extra;
  // One result per catalogue record, pushed in entry order; Proceed later finds each entry's
  // result by the same index.
  fResults.push_back({entry.path, stored, VE_OK});
  // Catalogue record: File tag, then "stored::extra", the data size, a zero resource size, and two
  // zero four-byte fields that the reader keeps as type and creator; only the last write's error
  // is answered.
  fStream->PutLong(sLONG(kTagFile));
  fStream->PutString(description);
  fStream->PutLong8(entry.size);
  fStream->PutLong8(0);
  fStream->PutLong(0);
  return fStream->PutLong(0);
}

VError VArchiveStream::_WriteFile(Entry& entry, std::vector<uint8_t>& buffer, uint64_t& done, uint64_t total) {
  // A link entry has no data, just a zero count.
  if (entry.link) return fStream->PutLong8(0);
  int fd = -1;
  sLONG8 size = 0;
  if (entry.desc) {
    entry.desc->GetSize(size);
  } else {
    // Not following a link put in the file's place since it was added; never waiting on a pipe.
    fd = open(kelp::GetSystemPath(entry.path).c_str(),
              O_RDONLY | O_NONBLOCK | O_CLOEXEC | (entry.followLink ? 0 : O_NOFOLLOW));
    // fstat on the open descriptor checks the very file that will be read, and anything but a
    // regular file is refused.
    struct stat info {};
    if (fd < 0) {
      entry.error = kelp::ThrowSystemFileError(errno, kelp::VE_FILE_CANNOT_OPEN, entry.path);
    } else if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      entry.error = kelp::ThrowFileError(kelp::VE_FILE_CANNOT_OPEN, entry.path);
    } else {
      size = info.st_size;
    }
    // A file that cannot be opened still gets a data record with a zero count, so the stream keeps
    // its shape and the archive goes on; the error stays with the entry.
    if (entry.error != VE_OK) {
      if (fd >= 0) close(fd);
      return fStream->PutLong8(0);
    }
  }
  // This count is the size at open time, which may differ from the catalogue's size.
  VError err = fStream->PutLong8(size);
  for (sLONG8 offset = 0; err == VE_OK && offset < size;) {
    size_t want = size_t(std::min<sLONG8>(sLONG8(buffer.size()), size - offset));
    size_t got = 0;
    if (entry.error == VE_OK) {
      if (entry.desc) {
        VSize read = 0;
        if (entry.desc->GetData(buffer.data(), want, offset, &read) != VE_OK) read = 0;
        got = read;
      } else {
        // pread at offset plus got, retried on EINTR, until the chunk is full or the file ends.
        while (got < want) {
          ssize_t n = pread(fd, buffer.data() + got, want - got, offset + sLONG8(got));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          got += size_t(n);
        }
      }
      // The file shrank or could not be read: the count already written is kept with zeros, and the
      // entry says what happened.
      if (got < want) entry.error = kelp::ThrowFileError(kelp::VE_FILE_IO, entry.path, errno);
    }
    // Once the entry has an error, later chunks are not read at all and go out as zeros.
    std::fill(buffer.begin() + long(got), buffer.begin() + long(want), 0);
    err = fStream->PutData(buffer.data(), want);
    offset += sLONG8(want);
    done += want;
    // A stop from the callback cuts this entry's data short and answers kArchiveErrStopped.
    if (err == VE_OK && !Call(eCallBackProgress, done, total)) err = kArchiveErrStopped;
  }
  if (fd >= 0) close(fd);
  return err;
}

VError VArchiveStream::Proceed() {
  // Entries added earlier stay across runs; walking the folders again adds nothing already added,
  // because fAdded refuses repeated paths.
  fStopped = false;
  fResults.clear();
  VError err = VE_OK;
  Call(eCallBackBegins, 0, 0);
  for (size_t i = 0; !fStopped && err == VE_OK && i < fFolders.size(); ++i) {
    Folder folder = fFolders[i];
    err = WalkFolder(folder.path, folder.extra, folder.root);
  }
  // With no streamer, the run only turns folders into entries.
  if (fStream == nullptr) return fStopped ? kArchiveErrStopped : err;

  bool opened = false;
  if (!fStopped && err == VE_OK) {
    // A stream that is already writing is used as it is, and is still closed at the end when the
    // run reaches this point without error.
    err = fStream->IsWriting() ? VE_OK : fStream->OpenWriting();
    opened = err == VE_OK;
  }
  // Descriptor entries come first, then file entries, each in the order added; the catalogue and
  // the data follow this one order.
  std::vector<Entry*> entries;
  for (auto& entry : fDescEntries) entries.push_back(entry.get());
  for (auto& entry : fFileEntries) entries.push_back(entry.get());
  uint64_t total = 0;
  // Header: FPBK tag, a version byte, the entry count, LIST tag, then one catalogue record per
  // entry.
  if (opened) {
    fStream->PutLong(sLONG(kTagFPBK));
    fStream->PutByte(4);
    fStream->PutLong8(sLONG8(entries.size()));
    err = fStream->PutLong(sLONG(kTagLIST));
    for (size_t i = 0; err == VE_OK && i < entries.size(); ++i) {
      err = _WriteCatalog(*entries[i]);
      // total sums the catalogue sizes, counting negative ones as zero, to feed the progress
      // calls.
      total += uint64_t(std::max<sLONG8>(entries[i]->size, 0));
      if (err == VE_OK && !Call(eCallBackProgress, 0, 0)) break;
    }
    Call(eCallBackPhaseEnded, 0, 0);
    Call(eCallBackDataBegins, 0, total);
  }
  if (opened && err == VE_OK && !fStopped) {
    std::vector<uint8_t> buffer(kChunk);
    uint64_t done = 0;
    // Each data record holds the Fdat tag, a count and the bytes, then the Frez tag and a zero
    // resource count.
    for (size_t i = 0; err == VE_OK && !fStopped && i < entries.size(); ++i) {
      fStream->PutLong(sLONG(kTagFdat));
      err = _WriteFile(*entries[i], buffer, done, total);
      // This loop only runs when the catalogue loop went through every entry, so fResults[i]
      // belongs to entries[i].
      fResults[i].error = entries[i]->error;
      if (err == VE_OK) fStream->PutLong(sLONG(kTagFrez));
      if (err == VE_OK) err = fStream->PutLong8(0);
    }
  }
  if (opened) {
    VError closeErr = fStream->CloseWriting();
    if (err == VE_OK) err = closeErr;
  }
  // PhaseEnded is reported even after a failure, and a stop takes precedence over any other error
  // in the answer.
  Call(eCallBackPhaseEnded, 0, 0);
  return fStopped ? kArchiveErrStopped : err;
}

// ------------------------------------------------------------------------------------------------
// Reader

VArchiveUnStream::VArchiveUnStream() = default;
VArchiveUnStream::~VArchiveUnStream() = default;

void VArchiveUnStream::SetSourceFile(kelp::VFile* file) { fSource.Set(file); }

kelp::VFile* VArchiveUnStream::GetSourceFile() const { return fSource.Get(); }

void VArchiveUnStream::SetDestinationFolder(kelp::VFolder* folder) {
  // With a null folder the path is empty, and ReadEntry then gives no entry a place in the
  // destination.
  fDestination = folder ? folder->GetPath() : VFilePath();
}

bool VArchiveUnStream::Call(eCallBackAction action, uint64_t done, uint64_t total) {
  if (fCallBack && !fStopped) fCallBack(action, done, total, fStopped);
  return !fStopped;
}

// Opens the stream if needed, reads the catalogue and then the data in a single pass, and closes
// the stream whatever happened.
VError VArchiveUnStream::Proceed() {
  if (fStream == nullptr) return kelp::_ThrowError(kArchiveErrNoStream);
  VError err = fStream->IsReading() ? VE_OK : fStream->OpenReading();
  if (err == VE_OK) err = ProceedCatalog();
  if (err == VE_OK) err = ProceedFile();
  if (fStream->IsReading()) fStream->CloseReading();
  return err;
}

VError VArchiveUnStream::ReadEntry(VArchiveCatalog& entry) {
  // The record mirrors what _WriteCatalog writes, and any short read is damage.
  VError err = ReadTag(fStream, kTagFile, "a catalogue entry has no file tag");
  VString description;
  if (err == VE_OK) {
    err = fStream->GetString(description);
    if (err == kelp::VE_STREAM_EOF) err = ThrowArchiveDamage("a catalogue entry is cut short");
  }
  if (err == VE_OK) err = ReadExact(fStream, &entry.fDataSize, 8, "a catalogue entry is cut short");
  if (err == VE_OK) err = ReadExact(fStream, &entry.fResourceSize, 8, "a catalogue entry is cut short");
  if (err == VE_OK) err = ReadExact(fStream, &entry.fType, 4, "a catalogue entry is cut short");
  if (err == VE_OK) err = ReadExact(fStream, &entry.fCreator, 4, "a catalogue entry is cut short");
  if (err != VE_OK) return err;

  // The description is split on the first "::", so ./a.txt::{"mode":420} gives the stored path
  // ./a.txt and that extra; with no "::" there is no extra.
  VIndex split = description.Find(VString("::"));
  entry.fStoredPath = split < 0 ? description : description.SubString(0, split);
  entry.fExtra = split < 0 ? VString() : description.SubString(split + 2, description.GetLength() - split - 2);

  // The stored path: "./" then components; each must be a plain name, so that nothing lands outside
  // the destination.
  const VString& stored = entry.fStoredPath;
  // The stored path must start with ./, have something after it and contain no NUL character.
  bool safe = stored.BeginsWith(VString("./")) && stored.GetLength() > 2 && stored.FindUniChar(0) < 0;
  std::vector<std::string> components;
  VFilePath target = fDestination;
  if (safe) {
    std::string rest = stored.SubString(2, stored.GetLength() - 2).ToUTF8();
    // "./photos/a.jpg" gives photos and a.jpg; "./photos//a.jpg", "./../a" and "./photos/" hold an
    // empty, "." or ".." component and are refused.
    size_t start = 0;
    while (safe) {
      size_t end = rest.find('/', start);
      std::string name = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (name.empty() || name == "." || name == "..") safe = false;
      components.push_back(name);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // Every component but the last becomes a folder and the last the file itself; a name that
  // VFilePath refuses also refuses the entry.
  for (size_t i = 0; safe && i < components.size(); ++i) {
    VString name(components[i]);
    safe = i + 1 < components.size() ? target.ToSubFolder(name) : target.ToSubFile(name);
  }
  // Only an entry that passes every check gets fFile and fComponents; ProceedFile treats empty
  // components as refused, and the rest of the record is still read.
  if (safe && !fDestination.IsEmpty() && target.IsChildOf(fDestination)) {
    entry.fFile = target;
    entry.fComponents = std::move(components);
  }

  // Only extra text that looks like a JSON object is parsed, with parse errors kept quiet; any
  // other extra stays as text and gives neither a link nor a mode.
  if (entry.fExtra.BeginsWith(VString("{"))) {
    kelp::StErrorContextInstaller quiet(false);
    kelp::VJSONValue value;
    if (kelp::VJSONImporter::ParseString(entry.fExtra, value) == VE_OK && value.IsObject()) {
      kelp::VJSONObject* object = value.GetObject();
      struct {
        const char* key;
        VArchiveCatalog::eLinkKind kind;
      } const kinds[] = {{"symLink", VArchiveCatalog::eSymLink},
                         {"alias", VArchiveCatalog::eAlias},
                         {"winShortcut", VArchiveCatalog::eWinShortcut}};
      // The first of symLink, alias and winShortcut that holds a string decides the link kind.
      for (const auto& kind : kinds) {
        kelp::VJSONValue link = object->GetProperty(VString(kind.key));
        if (link.IsString()) {
          entry.fLinkKind = kind.kind;
          link.GetString(entry.fLinkText);
          break;
        }
      }
      kelp::VJSONValue mode = object->GetProperty(VString("mode"));
      // A mode outside 0 to 07777 is ignored and fMode keeps its value.
      if (mode.IsNumber() && mode.GetNumber() >= 0 && mode.GetNumber() <= 07777)
        entry.fMode = int32_t(mode.GetNumber());
    }
  }
  // Both sizes are added to fTotal, which stops at the largest uint64_t instead of wrapping;
  // negative sizes add nothing.
  for (sLONG8 size : {entry.fDataSize, entry.fResourceSize})
    if (size > 0) fTotal = uint64_t(size) > ~uint64_t(0) - fTotal ? ~uint64_t(0) : fTotal + uint64_t(size);
  return VE_OK;
}

VError VArchiveUnStream::ProceedCatalog() {
  fCatalog.clear();
  fResults.clear();
  fTotal = 0;
  if (fStream == nullptr) return kelp::_ThrowError(kArchiveErrNoStream);
  uint32_t tag = 0;
  VSize got = 0;
  VError err = fStream->GetData(&tag, 4, &got);
  // An empty stream is an empty catalogue; anything else that is not one is a damaged archive.
  if (got == 0 && (err == VE_OK || err == kelp::VE_STREAM_EOF)) return VE_OK;
  // One to three bytes is a cut catalogue; a real read error is passed on as it is.
  if (got < 4) return err != VE_OK && err != kelp::VE_STREAM_EOF ? err : ThrowArchiveDamage("the catalogue is cut short");
  if (tag != kTagFPBK) return ThrowArchiveDamage("the archive holds no catalogue");
  uint8_t version = 0;
  sLONG8 count = 0;
  err = ReadExact(fStream, &version, 1, "the catalogue is cut short");
  if (err == VE_OK) err = ReadCount(fStream, count, "the catalogue's count is out of range");
  if (err == VE_OK && count > kMaxEntries) err = ThrowArchiveDamage("the catalogue's count is out of range");
  if (err == VE_OK) err = ReadTag(fStream, kTagLIST, "the catalogue has no LIST tag");
  for (sLONG8 i = 0; err == VE_OK && i < count; ++i) {
    auto entry = std::make_unique<VArchiveCatalog>();
    err = ReadEntry(*entry);
    if (err == VE_OK) fCatalog.push_back(std::move(entry));
  }
  // The catalogue is kept whole or not at all.
  if (err != VE_OK) fCatalog.clear();
  return err;
}

// Reads count bytes in buffer-sized chunks and, when fd is open, writes them at the same offsets.
// After a write error the bytes are still read, so the stream stays at the next record. The write
// error goes to outWriteError, and the answer reports only stream errors and a stop.
VError VArchiveUnStream::_ExtractFile(int fd, sLONG8 count, std::vector<uint8_t>& buffer, uint64_t& done,
                                      VError& outWriteError) {
  for (sLONG8 offset = 0; offset < count;) {
    size_t want = size_t(std::min<sLONG8>(sLONG8(buffer.size()), count - offset));
    VError err = ReadExact(fStream, buffer.data(), want, "a file's data is cut short");
    if (err != VE_OK) return err;
    if (fd >= 0 && outWriteError == VE_OK) {
      size_t written = 0;
      while (written < want) {
        ssize_t n = pwrite(fd, buffer.data() + written, want - written, offset + sLONG8(written));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          // A full disk is reported as VE_DISK_FULL, and every other write failure as VE_FILE_IO.
          outWriteError = errno == ENOSPC ? kelp::VE_DISK_FULL : kelp::VE_FILE_IO;
          break;
        }
        written += size_t(n);
      }
    }
    offset += sLONG8(want);
    done += want;
    if (!Call(eCallBackProgress, done, fTotal)) return kelp::_ThrowError(kArchiveErrStopped);
  }
  return VE_OK;
}

VError VArchiveUnStream::ProceedFile() {
  if (fStream == nullptr) return kelp::_ThrowError(kArchiveErrNoStream);
  fStopped = false;
  fResults.clear();
  Call(eCallBackDataBegins, 0, fTotal);
  // An empty catalogue needs no destination folder at all.
  if (fCatalog.empty()) {
    Call(eCallBackPhaseEnded, 0, fTotal);
    return VE_OK;
  }
  // The destination is opened once, and each entry's folders are made and opened relative to this
  // descriptor, never by path.
  int destination = open(kelp::GetSystemPath(fDestination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (destination < 0) return kelp::ThrowSystemFileError(errno, kelp::VE_FOLDER_NOT_FOUND, fDestination, true);
  std::vector<uint8_t> buffer(kChunk);
  std::vector<size_t> links;
  uint64_t done = 0;
  VError err = VE_OK;
  for (size_t i = 0; err == VE_OK && i < fCatalog.size(); ++i) {
    VArchiveCatalog& entry = *fCatalog[i];
    // fResults grows with the loop, so entry i's result is fResults[i], which MakeLinks relies on.
    fResults.push_back({entry.fFile, entry.fStoredPath, VE_OK});
    VArchiveEntryResult& result = fResults.back();
    sLONG8 count = 0;
    // Every entry's data is read through, whether extracted or not, because the records follow one
    // another in the stream with no index.
    err = ReadTag(fStream, kTagFdat, "a file's data has no Fdat tag");
    if (err == VE_OK) err = ReadCount(fStream, count, "a file's data count is out of range");
    // A broken record ends the whole run, since nothing after it can be placed.
    if (err != VE_OK) break;

    bool refused = entry.fComponents.empty();
    // An entry whose fExtract is false is read past without any result error, even when its path
    // was refused.
    if (entry.fExtract && refused)
      result.error = EntryError(kArchiveErrDamaged, entry.fStoredPath, "the stored path leaves the destination");
    // Symbolic links are only noted here; they are made once every file has been read.
    if (entry.fExtract && !refused && entry.fLinkKind == VArchiveCatalog::eSymLink) links.push_back(i);
    // Aliases and shortcuts name places on other systems: they are not recreated.
    bool extract = entry.fExtract && !refused && entry.fLinkKind == VArchiveCatalog::eNoLink;

    int folder = -1, fd = -1;
    std::string temporary;
    if (extract) {
      // Every component except the file name is made or opened as a folder: for ./photos/a.jpg,
      // only photos.
      result.error = OpenFolders(destination, entry.fComponents, entry.fComponents.size() - 1, entry.fFile, folder);
      if (result.error == VE_OK) {
        temporary = UniqueTemporaryName();
        // O_EXCL and O_NOFOLLOW with 0600 mean the temporary name is new, never a link, and
        // readable only by the owner until fchmod.
        fd = openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) result.error = kelp::ThrowSystemFileError(errno, kelp::VE_FILE_CANNOT_CREATE, entry.fFile);
      }
    }
    VError writeError = VE_OK;
    // fd is -1 for a skipped or failed entry, so its bytes are only read past.
    err = _ExtractFile(fd, count, buffer, done, writeError);
    sLONG8 resourceCount = 0;
    if (err == VE_OK) err = ReadTag(fStream, kTagFrez, "a file's data has no Frez tag");
    if (err == VE_OK) err = ReadCount(fStream, resourceCount, "a file's resource count is out of range");
    // There are no resource forks here: their bytes are read through.
    VError ignored = VE_OK;
    if (err == VE_OK) err = _ExtractFile(-1, resourceCount, buffer, done, ignored);

    if (fd >= 0) {
      // A write error counts only when the stream read through, since a stream error already ends
      // the run.
      if (err == VE_OK && writeError != VE_OK) result.error = kelp::ThrowFileError(writeError, entry.fFile);
      // Never setuid, setgid or sticky, never writable by others than the owner.
      mode_t mode = entry.fMode >= 0 ? mode_t(entry.fMode) & 0755 : 0644;
      // A stored 04777 becomes 0755 and 0666 becomes 0644, as does an entry with no mode.
      if (err == VE_OK && result.error == VE_OK && fchmod(fd, mode) != 0)
        result.error = kelp::ThrowFileError(kelp::VE_FILE_IO, entry.fFile, errno);
      close(fd);
      // Only a file whose data read whole takes its name: a damaged archive never leaves a cut file
      // under a real name, nor replaces a good one.
      if (err == VE_OK && result.error == VE_OK &&
          renameat(folder, temporary.c_str(), folder, entry.fComponents.back().c_str()) != 0)
        result.error = kelp::ThrowFileError(kelp::VE_FILE_CANNOT_RENAME, entry.fFile, errno);
      // On any failure the temporary file is removed, so no stray temporary name stays in the
      // folder.
      if (err != VE_OK || result.error != VE_OK) unlinkat(folder, temporary.c_str(), 0);
    }
    if (folder >= 0) close(folder);
  }
  // Links are made only when every record was read whole.
  if (err == VE_OK) err = MakeLinks(destination, links);
  close(destination);
  // A stop wins, then a stream error, then the first entry error in catalogue order.
  Call(eCallBackPhaseEnded, done, fTotal);
  if (fStopped) return kArchiveErrStopped;
  if (err != VE_OK) return err;
  for (const VArchiveEntryResult& result : fResults)
    if (result.error != VE_OK) return result.error;
  return VE_OK;
}

VError VArchiveUnStream::MakeLinks(int destination, const std::vector<size_t>& links) {
  char real[PATH_MAX];
  // The destination's real path, with its own links resolved, is what the second pass compares
  // each link against.
  if (realpath(kelp::GetSystemPath(fDestination).c_str(), real) == nullptr)
    return kelp::ThrowSystemFileError(errno, kelp::VE_FOLDER_NOT_FOUND, fDestination, true);
  std::string root = real;
  std::vector<size_t> made;
  for (size_t index : links) {
    VArchiveCatalog& entry = *fCatalog[index];
    VError& error = fResults[index].error;
    // The link's text, taken from the folder of the link, must name a place inside the destination.
    VFilePath linkFolder = entry.fFile;
    linkFolder.ToParent();
    const VString& folderText = linkFolder.GetPath();
    VIndex destinationLength = fDestination.GetPath().GetLength();
    VString relative = folderText.SubString(destinationLength, folderText.GetLength() - destinationLength);
    relative += entry.fLinkText;
    VFilePath inside;
    // A link at ./photos/l with text ../a.jpg gives photos/../a.jpg, which stays inside; an empty
    // text, an absolute one, one with NUL, or ../../x, which climbs above the destination, is
    // refused.
    if (entry.fLinkText.IsEmpty() || entry.fLinkText.BeginsWith(VString("/")) ||
        entry.fLinkText.FindUniChar(0) >= 0 || !VFilePath::ResolveRelative(fDestination, relative, inside)) {
      error = EntryError(kArchiveErrDamaged, entry.fStoredPath, "the link leads outside the destination");
      continue;
    }
    int folder = -1;
    // The link's folders are made and opened as for files, refusing links among them.
    error = OpenFolders(destination, entry.fComponents, entry.fComponents.size() - 1, entry.fFile, folder);
    if (error != VE_OK) continue;
    std::string temporary = UniqueTemporaryName();
    // The link is made under a temporary name and then renamed over the final name, so anything
    // already there is replaced in one step.
    if (symlinkat(entry.fLinkText.ToUTF8().c_str(), folder, temporary.c_str()) != 0 ||
        renameat(folder, temporary.c_str(), folder, entry.fComponents.back().c_str()) != 0) {
      error = kelp::ThrowFileError(kelp::VE_FILE_CANNOT_CREATE, entry.fFile, errno);
      unlinkat(folder, temporary.c_str(), 0);
    } else {
      made.push_back(index);
    }
    close(folder);
  }
  // A text that stays inside by its letters can still lead out through another link ("a/../.."
  // where a is itself a link): where each link really leads is looked at once all exist.
  for (size_t index : made) {
    std::string path = kelp::GetSystemPath(fCatalog[index]->fFile);
    char target[PATH_MAX];
    if (realpath(path.c_str(), target) == nullptr) continue;  // leads nowhere yet: harmless
    std::string where = target;
    // Inside means the root itself or a path beginning with root plus a slash, so a sibling such
    // as /dest2 does not pass for /dest.
    if (where == root || where.compare(0, root.size() + 1, root + "/") == 0) continue;
    // The link is removed, and its error is recorded in the entry's result.
    unlink(path.c_str());
    fResults[index].error =
        EntryError(kArchiveErrDamaged, fCatalog[index]->fStoredPath, "the link leads outside the destination");
  }
  // Failures on single links are only in fResults; the answer is an error only when the
  // destination cannot be resolved.
  return VE_OK;
}

// ------------------------------------------------------------------------------------------------
// Wrappers

namespace {

// The outermost layer, or null when there are none.
VStream* TopOf(const std::vector<std::unique_ptr<VStream>>& layers) {
  return layers.empty() ? nullptr : layers.back().get();
}

// Each layer is built on the one pushed before it: interlacing over the bottom, redundancy over
// that, compression outermost. A zero f or n, or a mode other than 1 or 2, leaves that layer out.
void StackLayers(std::vector<std::unique_ptr<VStream>>& layers, int32_t mode, uint32_t n, uint32_t f) {
  if (f != 0) layers.push_back(std::make_unique<VInterlacingStream>(TopOf(layers), f));
  if (n != 0) layers.push_back(std::make_unique<VRedundancyStream>(TopOf(layers), n));
  if (mode == 1 || mode == 2)
    layers.push_back(std::make_unique<VCompressStream>(TopOf(layers), false, VCompressStream::eCompressionMode(mode), true));
}

// Pops from the top, so each layer goes before the layer it was built on.
void DestroyLayers(std::vector<std::unique_ptr<VStream>>& layers) {
  while (!layers.empty()) layers.pop_back();
}

// Gives the file's parent folder and name for the cutter; false when there is no file or the path
// has no parent.
bool SplitFile(kelp::VFile* file, VFilePath& folder, VString& name) {
  if (file == nullptr) return false;
  folder = file->GetPath();
  file->GetName(name);
  return folder.ToParent();
}

}  // namespace

VArchiveStreamWrapper::VArchiveStreamWrapper() = default;

VArchiveStreamWrapper::~VArchiveStreamWrapper() {
  // The streamer is cleared first, so it never names a destroyed layer.
  SetStreamer(nullptr);
  DestroyLayers(fLayers);
}

// Builds a cutter at the destination file's folder and name with this wrapper's settings, stacks
// the layers on it and runs the plain Proceed through the top one. On success the cutter commits;
// after any failure or stop it abandons. The layers are gone again on return, and a run with no
// stream error still answers the first entry error.
VError VArchiveStreamWrapper::Proceed() {
  VFilePath folder;
  VString name;
  if (!SplitFile(GetDestinationFile(), folder, name)) return kelp::_ThrowError(kArchiveErrNoStream);
  DestroyLayers(fLayers);
  auto cutter = std::make_unique<VArchiveCutter>(folder, name);
  cutter->SetCompressionMode(fMode);
  cutter->SetRedundancy(fN);
  cutter->SetInterlacing(fF);
  cutter->SetSegmentSize(fSegmentSize);
  VArchiveCutter* bottom = cutter.get();
  fLayers.push_back(std::move(cutter));
  StackLayers(fLayers, fMode, fN, fF);
  SetStreamer(TopOf(fLayers));
  VError err = VArchiveStream::Proceed();
  VStream* top = TopOf(fLayers);
  // Closed here if it is still writing, so the cutter sees a finished stream before Commit or
  // Abandon.
  if (top->IsWriting()) {
    VError closeErr = top->CloseWriting();
    if (err == VE_OK) err = closeErr;
  }
  if (err == VE_OK) {
    err = bottom->Commit();
  } else {
    bottom->Abandon();
  }
  SetStreamer(nullptr);
  DestroyLayers(fLayers);
  return err != VE_OK ? err : GetFirstEntryError();
}

VArchiveUnStreamWrapper::VArchiveUnStreamWrapper() = default;

VArchiveUnStreamWrapper::~VArchiveUnStreamWrapper() {
  SetStreamer(nullptr);
  DestroyLayers(fLayers);
}

// Adds the source file's path as a parameter to a failing error and returns the same code.
VError VArchiveUnStreamWrapper::WithPath(VError err) {
  if (err != VE_OK && GetSourceFile() != nullptr) {
    kelp::StThrowError error(err);
    error.SetParameter("path", GetSourceFile()->GetPath().GetPath());
  }
  return err;
}

// The cutter's file header gives the compression mode, redundancy and interlacing, so the reading
// layers are stacked as the writer stacked them.
VError VArchiveUnStreamWrapper::BuildLayers() {
  SetStreamer(nullptr);
  DestroyLayers(fLayers);
  VFilePath folder;
  VString name;
  if (!SplitFile(GetSourceFile(), folder, name)) return kelp::_ThrowError(kArchiveErrNoStream);
  auto cutter = std::make_unique<VArchiveCutter>(folder, name);
  VError err = cutter->ReadFileHeader();
  if (err != VE_OK) return err;
  int32_t mode = cutter->GetCompressionMode();
  uint32_t n = cutter->GetRedundancy(), f = cutter->GetInterlacing();
  fLayers.push_back(std::move(cutter));
  StackLayers(fLayers, mode, n, f);
  SetStreamer(TopOf(fLayers));
  return VE_OK;
}

// The layers are rebuilt on every call, so the catalogue is always read from the start of the
// archive.
VError VArchiveUnStreamWrapper::ProceedCatalog() {
  VError err = BuildLayers();
  if (err == VE_OK) err = TopOf(fLayers)->OpenReading();
  if (err == VE_OK) err = VArchiveUnStream::ProceedCatalog();
  return WithPath(err);
}

VError VArchiveUnStreamWrapper::ProceedFile() {
  VError err = VE_OK;
  // After a catalogue has been read, the top layer is still reading just past it and is reused;
  // otherwise the catalogue is read first.
  if (fLayers.empty() || !TopOf(fLayers)->IsReading()) err = ProceedCatalog();
  if (err != VE_OK) return err;
  err = VArchiveUnStream::ProceedFile();
  VStream* top = TopOf(fLayers);
  if (top != nullptr && top->IsReading()) top->CloseReading();
  return WithPath(err);
}

// Runs ProceedFile, which reads the catalogue first when needed.
VError VArchiveUnStreamWrapper::Proceed() { return ProceedFile(); }
