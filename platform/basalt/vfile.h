// VFile: a file on disk named by a VFilePath, with its life-cycle operations and whole-content access.
#pragma once

#include <string>
#include <string_view>

#include "platform/basalt/types.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VFolder;
class VTime;

// A file designated by its path; the file need not exist. The object is immutable: operations that
// give the file another path (Rename, MoveTo, CopyTo) hand back a new VFile for it.
//
// Failures push an error whose "path" parameter is the file's path (and "reason" the system's
// message when there is one), and return its code: VE_INVALID_PATH when the path is not a file path,
// VE_FILE_NOT_FOUND, VE_FOLDER_NOT_FOUND (a missing parent), VE_FILE_ACCESS_DENIED,
// VE_FILE_ALREADY_EXISTS, or the operation's own code (VE_FILE_CANNOT_CREATE...). A failed operation
// leaves the disk as it was.
class VFile : public IRefCountable {
 public:
  explicit VFile(const VFilePath& path) : fPath(path) {}

  const VFilePath& GetPath() const { return fPath; }
  void GetName(VString& outName) const { fPath.GetName(outName); }
  // The path's extension match, letter case ignored.
  bool MatchExtension(const VString& extension) const { return fPath.MatchExtension(extension, false); }

  // True when something that is not a folder exists at the path (symbolic links are followed).
  bool Exists() const;
  // Creates an empty file; VE_FILE_ALREADY_EXISTS when there is one.
  VError Create() const;
  VError Delete() const;
  // Gives the file a new name in the same folder (a valid single name); never replaces another file.
  VError Rename(const VString& newName, VRefPtr<VFile>* outRenamed = nullptr) const;
  // Moves the file to destination: into it, keeping its name, when destination is a folder path; to
  // that very path when it is a file path. Never replaces another file. Works across file systems.
  VError MoveTo(const VFilePath& destination, VRefPtr<VFile>* outMoved = nullptr) const;
  // Copies the file the same way; never replaces another file.
  VError CopyTo(const VFilePath& destination, VRefPtr<VFile>* outCopy = nullptr) const;

  VError GetSize(sLONG8& outSize) const;
  // The time of the last modification of the content.
  VError GetTimeAttributes(VTime& outModification) const;

  // Reads the whole file; outContent is only replaced on success.
  VError GetContent(std::string& outContent) const;
  // Replaces the whole content, creating the file when needed. The bytes go to a temporary file in
  // the same folder, which then replaces the file in one rename: a crash leaves either the old
  // content or the new, never a mix. An existing file keeps its permission bits.
  VError SetContent(std::string_view content) const;

  // The folder that holds the file; null for an invalid path.
  VRefPtr<VFolder> GetParent() const;

 protected:
  ~VFile() override = default;

 private:
  VFilePath fPath;
};

// --- shared by the file classes (VFile, VFolder, VFileStream)

// The path as the system wants it: UTF-8, without the trailing "/" of a folder (except the root).
std::string GetSystemPath(const VFilePath& path);
// Pushes code with path as its "path" parameter and, when systemError is not 0, the system's message
// as "reason", after (above) an error of component 'POSX' whose number is systemError; returns code.
VError ThrowFileError(VError code, const VFilePath& path, int systemError = 0);
// Pushes the error that fits the errno value systemError (VE_FILE_NOT_FOUND for ENOENT...), or
// fallback when none does; a missing path is VE_FOLDER_NOT_FOUND when isFolder. Returns it.
VError ThrowSystemFileError(int systemError, VError fallback, const VFilePath& path, bool isFolder = false);
// Renames from to to unless something exists at to; returns 0 or the errno value (EEXIST when to
// exists). Where the file system cannot refuse by itself, it checks first (a short race).
int RenameNoReplace(const std::string& from, const std::string& to);

// Reads what is left of the open descriptor fd, pushing no error: 0 and outContent replaced, or the
// system's error number and outContent unchanged.
int ReadDescriptor(int fd, std::string& outContent);
// Reads the whole file at a system path, pushing no error: false, outContent unchanged, when it cannot
// be opened or read.
bool ReadWholeFile(const std::string& systemPath, std::string& outContent);

}  // namespace kelp
