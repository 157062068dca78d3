// The folders of the application and of a database, found (and on request made) by kind.
#pragma once

#include <cstdint>

#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VFile;
class VFolder;
}  // namespace kelp
class VQ7Database;

enum KindQ7Folder : int32_t {
  kQ7Folder_Executable = 0,
  kQ7Folder_ApplicationParent = 1,
  kQ7Folder_DataFolder = 2,
  kQ7Folder_StructureFolder = 3,
  kQ7Folder_UserPreferences = 4,
  kQ7Folder_DatabasePreferences = 5,
  kQ7Folder_ProductSystem4 = 6,
  kQ7Folder_Extensions = 7,
  kQ7Folder_NativeComponents = 8,
  kQ7Folder_InternalComponents = 9,
  kQ7Folder_DTDs = 10,
  kQ7Folder_XSDs = 11,
  kQ7Folder_XSLs = 12,
  kQ7Folder_FavoritesRemote = 13,
  kQ7Folder_FavoritesLocal = 14,
  kQ7Folder_ClientUpgrade = 16,
  kQ7Folder_ClientApplication = 17,
  kQ7Folder_WindowsExtensions = 18,
  kQ7Folder_MacExtensions = 19,
  kQ7Folder_Plugins = 20,
  kQ7Folder_PluginsCache = 21,
  kQ7Folder_ApplicationPlugins = 22,
  kQ7Folder_ApplicationPluginsCache = 23,
  kQ7Folder_Extras = 24,
  kQ7Folder_ExtrasCache = 25,
  kQ7Folder_ApplicationComponents = 30,
  kQ7Folder_ApplicationComponentsCache = 31,
  kQ7Folder_Components = 32,
  kQ7Folder_ComponentsCache = 33,
  kQ7Folder_ApplicationResources = 34,
  kQ7Folder_SharedResources = 35,
  kQ7Folder_Pictures = 36,
  kQ7Folder_InfoPlistFolder = 37,
  kQ7Folder_BundleResources = 38,
  kQ7Folder_DatabaseFolder = 39,
  kQ7Folder_DatabaseResources = 40,
  kQ7Folder_DatabaseResourcesCache = 41,
  kQ7Folder_StructurePreferences = 42,
  kQ7Folder_HostStructureFolder = 43,
  kQ7Folder_Logs = 44,
  kQ7Folder_ClientCaches = 45,
  kQ7Folder_PHP = 46,
  kQ7Folder_SystemSupport = 47,
  kQ7Folder_WindowBounds = 48,
  kQ7Folder_GraphTemplates = 49,
  kQ7Folder_InternalUserComponents = 50,
  kQ7Folder_DataPreferences = 51,
  kQ7Folder_ProductSupport = 52,
};

// The folder of that kind for database (may be null), retained, or null: when the kind needs a database
// (or its data file) that is missing, when the folder does not exist and create is false, or when it
// cannot be made. Made folders get their missing parents too.
kelp::VFolder* RetainQ7Folder(int32_t kind, bool create, const VQ7Database* database);
// Where the folder of that kind lies (nothing is made or checked); an empty path when the kind
// needs a database or a base that is missing.
kelp::VFilePath GetQ7FolderPlace(int32_t kind, const VQ7Database* database = nullptr);
// The folder "Logs" beside file (retained), made when missing and create is true; or null.
kelp::VFolder* RetainQ7LogFolder(const kelp::VFile* file, bool create);
// The folder's path (with its trailing separator); empty when there is none. The system and the POSIX
// styles are the same on this system.
void GetQ7FolderPath(const VQ7Database* database, kelp::VString& path, int32_t kind, bool create, bool posix);
// The path for a selector of the language's folder command; other selectors leave path unchanged.
void GetQ7FolderPathFromLanguageSelector(const VQ7Database* database, kelp::VString& path, int32_t selector, bool create);
// The local cache kind of a server folder kind, or -1.
int32_t GetCacheFolderKind(int32_t kind);
// The path of the application bundle (two levels above the executable) without its trailing separator.
void MakeApplicationPath(kelp::VString& path);
