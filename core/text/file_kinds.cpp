// The file kinds table's helpers: documents recognised by kind, and the default data file's path.
#include "core/text/file_kinds.h"

#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vstring.h"

using kelp::VFilePath;
using kelp::VString;

bool IsQ7DocumentOfKind(const VFilePath& path, Q7FileKindText typeIdentifier, Q7FileKindText extension) {
  // Conformance to a type identifier needs a registry of identifiers, which this system does not
  // keep: the extension match, letter case ignored, is the test.
  (void)typeIdentifier;
  return path.IsValid() && path.MatchExtension(VString(extension), false);
}

bool IsQ7StructureFile(const VFilePath& path) {
  return IsQ7DocumentOfKind(path, kQ7StructureFileKind, kQ7StructureFileExtension) ||
         IsQ7DocumentOfKind(path, kQ7StructureFileKind, kQ7CompiledStructureFileExtension);
}

bool IsQ7LibraryFile(const VFilePath& path) {
  return IsQ7DocumentOfKind(path, kQ7LibraryPackageFileKind, kQ7LibraryPackageExtension) ||
         IsQ7DocumentOfKind(path, kQ7LibraryFileKind, kQ7LibraryFileExtension);
}

bool IsQ7PackageFolder(const VFilePath& path) {
  if (!path.IsValid() || !path.MatchExtension(VString(kQ7PackageExtension), false)) return false;
  if (path.IsFolder()) return true;
  VFilePath asFolder;
  if (!asFolder.FromFullPath(path.GetPath() + VString("/"))) return false;
  return kelp::VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(asFolder))->Exists();
}

bool GetQ7DefaultDataFilePath(const VFilePath& structurePath, VFilePath& outPath) {
  if (!structurePath.IsFile()) return false;
  VFilePath path = structurePath;
  if (!path.ToParent() || !path.ToSubFolder(VString(kQ7DefaultDataFolderName)) ||
      !path.ToSubFile(VString(kQ7DefaultDataFileName)) || !path.SetExtension(VString(kQ7DataFileExtension)))
    return false;
  outPath = path;
  return true;
}
