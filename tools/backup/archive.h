// The backup archive: a catalogue of files and their data, written into a stream (normally the stack
// of archive layers) and read back into a destination folder.
//
// Extraction never trusts the archive: a stored path is split into its components and refused when
// one is empty, "." or "..", or when it is not relative; folders are walked and created without
// following links, files are written under a temporary name and renamed into place only when their
// data read without error, symbolic links are made after every file and kept only when they resolve
// inside the destination, and modes are restored masked to 0755. A refused entry is error 207 for that
// entry; the others go on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VFile;
class VFileDesc;
class VFolder;
class VStream;
}  // namespace kelp
class VArchiveCutter;

enum eCallBackAction : int32_t {
  eCallBackDataBegins = 0,  // the data phase begins: (0, total)
  eCallBackBegins = 1,      // the run begins: (0, 0)
  eCallBackProgress = 2,    // (done, total), or (0, 0) while the catalogue is built
  eCallBackPhaseEnded = 3,
};
// Set stop to true to cancel the run (it answers kArchiveErrStopped).
using VArchiveProgressCallBack = std::function<void(eCallBackAction action, uint64_t done, uint64_t total, bool& stop)>;

// The option of AddFile that stores a file as its parent folder's name and its own.
inline constexpr const char* PRESERVE_PARENT_OPTION = "preserve_parent";

constexpr uint32_t kTagFPBK = 0x4650424B;
constexpr uint32_t kTagLIST = 0x4C495354;
constexpr uint32_t kTagFile = 0x66696C65;
constexpr uint32_t kTagFdat = 0x46646174;
constexpr uint32_t kTagFrez = 0x4672657A;

// One entry of a reader's catalogue.
class VArchiveCatalog : public kelp::VObject {
 public:
  enum eLinkKind : int32_t { eNoLink = 0, eAlias = 1, eSymLink = 2, eWinShortcut = 3 };

  // The target in the destination; empty when the stored path was refused.
  const kelp::VFilePath& GetFile() const { return fFile; }
  const kelp::VString& GetStoredPath() const { return fStoredPath; }
  const kelp::VString& GetExtra() const { return fExtra; }
  void SetExtractFlag(bool extract) { fExtract = extract; }
  bool GetExtractFlag() const { return fExtract; }
  kelp::sLONG8 GetDataForkSize() const { return fDataSize; }
  kelp::sLONG8 GetResourceForkSize() const { return fResourceSize; }
  eLinkKind GetLinkKind() const { return fLinkKind; }
  const kelp::VString& GetLinkText() const { return fLinkText; }
  // The stored POSIX mode, -1 when the entry has none.
  int32_t GetMode() const { return fMode; }

 private:
  friend class VArchiveUnStream;
  kelp::VFilePath fFile;
  std::vector<std::string> fComponents;  // of the stored path, checked; empty when refused
  kelp::sLONG8 fDataSize = 0;
  kelp::sLONG8 fResourceSize = 0;
  kelp::VString fStoredPath;
  kelp::VString fExtra;
  bool fExtract = true;
  uint32_t fType = 0;
  uint32_t fCreator = 0;
  eLinkKind fLinkKind = eNoLink;
  kelp::VString fLinkText;
  int32_t fMode = -1;
};

// What happened to one entry of a run: its file and its error (VE_OK when it went well).
struct VArchiveEntryResult {
  kelp::VFilePath path;
  kelp::VString storedPath;
  kelp::VError error = 0;
};

class VArchiveStream : public kelp::VObject {
 public:
  VArchiveStream();
  ~VArchiveStream() override;

  void SetDestinationFile(kelp::VFile* file);
  // The root folder of the following adds: stored paths are relative to it.
  void SetRelativeFolderSource(const kelp::VFilePath& folder) { fRoot = folder; }
  void SetStreamer(kelp::VStream* stream) { fStream = stream; }
  void SetProgressCallBack(VArchiveProgressCallBack callBack) { fCallBack = std::move(callBack); }

  // 0, VE_FILE_NOT_FOUND (600) when the file does not exist, 3 when the root is empty or the file is
  // not under it. A file already added is passed over with 0.
  kelp::VError AddFile(kelp::VFile* file, const kelp::VString& extra);
  kelp::VError AddFile(kelp::VFile* file, bool preserveParent);
  // A file the caller holds open until Proceed returns; passed over when null or already added.
  kelp::VError AddFileDesc(kelp::VFileDesc* desc, const kelp::VString& extra);
  // Every file under the folder, walked when Proceed runs. Without a root the folder's parent becomes
  // the root.
  kelp::VError AddFolder(kelp::VFolder* folder, const kelp::VString& extra);
  // 205 when the folder does not exist.
  kelp::VError AddFolder(kelp::VFolder* folder);
  kelp::VError AddFolder(const kelp::VFilePath& path);
  bool ContainsFile(kelp::VFile* file) const;

  // Writes the archive: 0, the first error of the stream, or 206 when the callback stopped it. A file
  // that cannot be read is an error of its entry (GetEntryResults), stored empty; the run goes on.
  virtual kelp::VError Proceed();

  // The entries in catalogue order, after Proceed.
  const std::vector<VArchiveEntryResult>& GetEntryResults() const { return fResults; }
  // The first entry's error, or 0.
  kelp::VError GetFirstEntryError() const;

 protected:
  struct Entry;
  virtual kelp::VError _WriteCatalog(Entry& entry);
  virtual kelp::VError _WriteFile(Entry& entry, std::vector<uint8_t>& buffer, uint64_t& done, uint64_t total);

  kelp::VFile* GetDestinationFile() const;

 private:
  kelp::VError AddOneFile(const kelp::VFilePath& path, kelp::VFile* file, const kelp::VString& extra, bool preserveParent);
  kelp::VError WalkFolder(const kelp::VFilePath& folder, const kelp::VString& extra, const kelp::VFilePath& root);
  bool Call(eCallBackAction action, uint64_t done, uint64_t total);

  kelp::VRefPtr<kelp::VFile> fDestination;
  kelp::VFilePath fRoot;
  std::vector<std::unique_ptr<Entry>> fDescEntries;
  std::vector<std::unique_ptr<Entry>> fFileEntries;
  struct Folder {
    kelp::VFilePath path;
    kelp::VString extra;
    kelp::VFilePath root;
  };
  std::vector<Folder> fFolders;
  std::set<kelp::VString> fAdded;
  kelp::VStream* fStream = nullptr;
  VArchiveProgressCallBack fCallBack;
  bool fStopped = false;
  std::vector<VArchiveEntryResult> fResults;
};

class VArchiveUnStream : public kelp::VObject {
 public:
  VArchiveUnStream();
  ~VArchiveUnStream() override;

  virtual void SetSourceFile(kelp::VFile* file);
  virtual void SetDestinationFolder(kelp::VFolder* folder);
  virtual void SetDestinationFolder(const kelp::VFilePath& folder) { fDestination = folder; }
  virtual void SetStreamer(kelp::VStream* stream) { fStream = stream; }
  virtual void SetProgressCallBack(VArchiveProgressCallBack callBack) { fCallBack = std::move(callBack); }

  // Opens the stream, reads the catalogue, extracts, closes the stream.
  virtual kelp::VError Proceed();
  // Reads the catalogue from the open stream: 0 or 207 for a damaged catalogue.
  virtual kelp::VError ProceedCatalog();
  // Extracts the entries whose extract flag is set into the destination folder. Structural damage
  // stops at once; an entry that cannot be extracted safely is an error of that entry and the others
  // go on; the answer is then the first entry's error.
  virtual kelp::VError ProceedFile();
  std::vector<std::unique_ptr<VArchiveCatalog>>& GetCatalog() { return fCatalog; }
  const std::vector<VArchiveEntryResult>& GetEntryResults() const { return fResults; }

 protected:
  // Reads count bytes of the stream and writes them to fd (when fd >= 0). Answers the stream's error;
  // a write error goes to outWriteError and the bytes are still read through.
  virtual kelp::VError _ExtractFile(int fd, kelp::sLONG8 count, std::vector<uint8_t>& buffer, uint64_t& done,
                                    kelp::VError& outWriteError);

  kelp::VFile* GetSourceFile() const;
  void ClearCatalog() { fCatalog.clear(); }

 private:
  kelp::VError ReadEntry(VArchiveCatalog& entry);
  kelp::VError MakeLinks(int destination, const std::vector<size_t>& links);
  bool Call(eCallBackAction action, uint64_t done, uint64_t total);

  kelp::VRefPtr<kelp::VFile> fSource;
  uint64_t fTotal = 0;
  std::vector<std::unique_ptr<VArchiveCatalog>> fCatalog;
  kelp::VFilePath fDestination;
  kelp::VStream* fStream = nullptr;
  VArchiveProgressCallBack fCallBack;
  bool fStopped = false;
  std::vector<VArchiveEntryResult> fResults;
};

// The writer over the archive layers of the destination file.
class VArchiveStreamWrapper : public VArchiveStream {
 public:
  VArchiveStreamWrapper();
  ~VArchiveStreamWrapper() override;

  void SetCompressionMode(int32_t mode) { fMode = mode; }
  void SetRedundancy(uint32_t n) { fN = n; }
  void SetInterlacing(uint32_t f) { fF = f; }
  void SetSegmentSize(uint64_t size) { fSegmentSize = size; }

  // Builds the layers, writes, and renames the segments into place when the write succeeded (removes
  // them otherwise). Answers the writer's error, else the first entry's error.
  kelp::VError Proceed() override;

 private:
  int32_t fMode = 0;
  uint32_t fN = 0;
  uint32_t fF = 0;
  uint64_t fSegmentSize = 0;
  std::vector<std::unique_ptr<kelp::VStream>> fLayers;  // bottom (the cutter) first
};

// The reader over the archive layers of the source file.
class VArchiveUnStreamWrapper : public VArchiveUnStream {
 public:
  VArchiveUnStreamWrapper();
  ~VArchiveUnStreamWrapper() override;

  kelp::VError Proceed() override;
  kelp::VError ProceedCatalog() override;
  kelp::VError ProceedFile() override;

 private:
  kelp::VError BuildLayers();
  kelp::VError WithPath(kelp::VError err);

  std::vector<std::unique_ptr<kelp::VStream>> fLayers;  // bottom (the cutter) first
};
