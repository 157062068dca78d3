// VFolder: a folder on disk named by a VFilePath: creation, deletion, moves, listing, and the
// process-wide folders.
#pragma once

#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VFile;
class VTime;

// A folder designated by its path; the folder need not exist. Immutable, like VFile: Rename,
// MoveTo and CopyTo hand back a new VFolder. Errors are reported as for VFile, with
// VE_FOLDER_NOT_FOUND for a missing folder.
class VFolder : public IRefCountable {
 public:
  explicit VFolder(const VFilePath& path) : fPath(path) {}

  const VFilePath& GetPath() const { return fPath; }
  void GetName(VString& outName) const { fPath.GetName(outName); }
  // The path's extension match, letter case ignored.
  bool MatchExtension(const VString& extension) const { return fPath.MatchExtension(extension, false); }

  // True when a folder exists at the path (symbolic links are followed).
  bool Exists() const;
  // Creates the folder; its parent must exist. VE_FILE_ALREADY_EXISTS when something is there.
  VError Create() const;
  // Creates the folder and any missing parent; an existing folder is fine.
  VError CreateRecursive() const;
  // Deletes the folder: only when empty (VE_FOLDER_NOT_EMPTY otherwise), or with everything in it
  // when recursive. Symbolic links inside are removed, never followed. The root is never deleted.
  VError Delete(bool recursive = false) const;
  // Deletes everything inside the folder and keeps the folder.
  VError DeleteContents() const;
  // Gives the folder a new name in the same parent; never replaces anything.
  VError Rename(const VString& newName, VRefPtr<VFolder>* outRenamed = nullptr) const;
  // Moves the folder into destinationFolder, keeping its name; never replaces anything, and refuses
  // a destination inside the folder itself (VE_INVALID_PATH). Works across file systems.
  VError MoveTo(const VFilePath& destinationFolder, VRefPtr<VFolder>* outMoved = nullptr) const;
  // Copies the folder and its whole content into destinationFolder the same way.
  VError CopyTo(const VFilePath& destinationFolder, VRefPtr<VFolder>* outCopy = nullptr) const;

  VError GetTimeAttributes(VTime& outModification) const;

  // The files and the sub-folders directly inside, each sorted by name; either list may be null.
  // An entry that is a symbolic link counts as what it points to (a broken link as a file).
  VError GetContents(std::vector<VRefPtr<VFile>>* outFiles, std::vector<VRefPtr<VFolder>>* outFolders) const;

  // The folder that holds this one; null for the root.
  VRefPtr<VFolder> GetParent() const;

  // --- process-wide folders. Each returns a new reference owned by the caller (adopt it), or null
  // with an error pushed.
  static VFolder* RetainCurrentFolder();
  // $HOME, or the user database's home when it is not set.
  static VFolder* RetainUserHomeFolder();
  // $TMPDIR when it names a folder, else /tmp.
  static VFolder* RetainTemporaryFolder();

  // The folders at which file systems are mounted, in the order of the mount table (the root first);
  // a mount point that is no folder (a file bound over another) is left out, and each is listed once.
  static std::vector<VFilePath> GetVolumeMountPoints();

 protected:
  ~VFolder() override = default;

 private:
  VFilePath fPath;
};

}  // namespace kelp
