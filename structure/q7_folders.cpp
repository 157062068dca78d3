/*
 * Maps each folder kind to a place on disk and, when asked, makes it. Build turns a kind into a
 * Place, a path plus a flag that forbids making it. Some kinds come straight from the process's
 * executable or resources folder, from XDG variables, or from the database's structure or data
 * file. Others stack names on a base kind fetched through Base, which goes back through
 * RetainQ7Folder, so with create set the base is made before its sub-folders. RetainExistingOrMade
 * then returns the folder when it exists or makes it when allowed, and the public functions below
 * wrap that path.
 */
#include "structure/q7_folders.h"

#include <cstdlib>

#include "structure/q7_database.h"
#include "core/text/file_kinds.h"
#include "core/text/localization_manager.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vprocess.h"

using kelp::VFilePath;
using kelp::VString;

namespace {

// Where a folder is looked for: a path, or none (a missing database, file or base).
struct Place {
  // An invalid path means "no place"; every Place-returning step that fails returns a default
  // Place with this left empty.
  VFilePath fPath;
  // Set for places only returned when they already exist: the executable fallback of the structure
  // folder, shared resources, the PHP folder and the system support folder.
  bool fNeverCreate = false;
  bool IsValid() const { return fPath.IsValid(); }
};

// Works on a copy of base, so its fNeverCreate flag carries through. Each name is appended in
// turn, and an invalid base or any failed step gives an empty Place. For example, preferences plus
// {"Favorites v16", "Remote"} gives preferences/Favorites v16/Remote.
Place Sub(Place base, std::initializer_list<VString> names) {
  for (const VString& name : names)
    if (!base.IsValid() || !base.fPath.ToSubFolder(name)) return {};
  return base;
}

// An empty file path, or one with no parent, gives an empty path, which turns every kind built on
// a missing file into "no place".
VFilePath FolderOfFile(const VFilePath& file) {
  VFilePath path = file;
  if (file.IsEmpty() || !path.ToParent()) return {};
  return path;
}

// An XDG base folder: the variable when it holds an absolute path, else its default below home.
VFilePath XDGFolder(const char* variable, const char* fallback) {
  // An unset or relative value is ignored. For example, with XDG_CONFIG_HOME unset and
  // HOME=/home/u, the result is /home/u/.config/.
  const char* value = std::getenv(variable);
  VString text;
  if (value && value[0] == '/') {
    text.FromUTF8(value);
  } else {
    const char* home = std::getenv("HOME");
    // Without an absolute HOME there is no fallback either.
    if (!home || home[0] != '/') return {};
    text.FromUTF8(std::string(home) + "/" + fallback);
  }
  // The text always ends in '/' before it becomes a folder path.
  if (!text.EndsWith(VString("/"))) text.AppendUTF8("/");
  return VFilePath(text);
}

// The product's folder of the system-folder kind (4, 5, 11) and the system folder 7.
VFilePath ProductFolder(int kind) {
  // Kinds other than 4, 5 and 11 give no folder. An invalid XDG base is returned as is, and a
  // valid one gets "Q7" below it.
  VFilePath base;
  switch (kind) {
    case 4: base = XDGFolder("XDG_DATA_HOME", ".local/share"); break;
    case 5: base = XDGFolder("XDG_CONFIG_HOME", ".config"); break;
    case 11: base = XDGFolder("XDG_CACHE_HOME", ".cache"); break;
    default: return {};
  }
  if (base.IsValid() && !base.ToSubFolder(VString("Q7"))) return {};
  return base;
}

// A folder the process knows by kind ('EXEC', 'RSRC'), or none.
VFilePath ProcessFolder(kelp::OsType kind) {
  kelp::VProcess* process = kelp::VProcess::Get();
  // The process hands out a retained folder, which is released once its path is copied.
  kelp::VFolder* folder = process ? process->RetainFolder(kind) : nullptr;
  if (!folder) return {};
  VFilePath path = folder->GetPath();
  folder->Release();
  return path;
}

VFilePath ExecutableFolder() { return ProcessFolder(kelp::MakeOsType("EXEC")); }
VFilePath ResourcesFolder() { return ProcessFolder(kelp::MakeOsType("RSRC")); }

VFilePath BundleFolder() {
  VFilePath path = ExecutableFolder();
  // The folder two levels above the executable folder; failing at either level gives no folder.
  if (!path.IsValid() || !path.ToParent() || !path.ToParent()) return {};
  return path;
}

// The application folders of the install tree by selector.
VFilePath ApplicationFolder(const char* selector) {
  // Selectors are compared as text; an unknown one leaves place empty and so returns an empty
  // path.
  std::string kind(selector);
  if (kind == "EXEC") return ExecutableFolder();
  if (kind == "BNDL" || kind == "PLST") return BundleFolder();
  if (kind == "RSRC") return ResourcesFolder();
  Place place;
  if (kind == "Q7EX") place = Sub({BundleFolder()}, {VString("Extensions")});
  if (kind == "NCMP") place = Sub({BundleFolder()}, {VString("Native Components")});
  if (kind == "DTDs") place = Sub({ResourcesFolder()}, {VString("DTD")});
  if (kind == "XSDs") place = Sub({ResourcesFolder()}, {VString("XSD")});
  if (kind == "XSLs") place = Sub({ResourcesFolder()}, {VString("XSL")});
  return place.fPath;
}

VString Localized(int index, const char* fallback) {
  VString text;
  // The fallback is used both when the lookup fails and when it finds an empty string.
  if (!LocalizeQ7String(10135, index, text) || text.IsEmpty()) text = VString(fallback);
  return text;
}

const VQ7Database* StructureDatabase(const VQ7Database* database) {
  // A database with no structure file path borrows the application database's structure location.
  if (database && database->GetStructureFilePath().IsEmpty()) return VQ7Database::GetApplicationDatabase();
  return database;
}

Place Build(int32_t kind, bool create, const VQ7Database* database);

// The folder of another kind as a base: asked with the same create flag (or never created).
Place Base(int32_t kind, bool create, const VQ7Database* database) {
  // Each call recurses through RetainQ7Folder, so the base kind's own base is resolved (and made,
  // when create is set) first.
  kelp::VFolder* folder = RetainQ7Folder(kind, create, database);
  if (!folder) {
    // A base that does not exist yet still locates its sub-folders when nothing is to be made.
    Place place = Build(kind, create, database);
    // With create set, a base that could not be retained means it could not be made, so its
    // sub-folders are not made either.
    if (create) return {};
    return place;
  }
  Place place{folder->GetPath()};
  folder->Release();
  return place;
}

Place StructureFolder(bool create, const VQ7Database* database) {
  (void)create;  // the structure folder is a base: made, when asked, by the caller
  // Without a database the executable folder stands in, marked never to be made.
  if (!database) return {ExecutableFolder(), true};
  const VQ7Database* owner = StructureDatabase(database);
  if (!owner) return {};
  return {FolderOfFile(owner->GetStructureFilePath())};
}

Place Build(int32_t kind, bool create, const VQ7Database* database) {
  const VString kCache("Cache");
  // Being remote only changes the application plugins and components kinds and their caches.
  bool remote = database && database->IsHostDatabaseRemote();
  switch (kind) {
    case kQ7Folder_Executable: return {ExecutableFolder()};
    case kQ7Folder_ApplicationParent: {
      VFilePath path = BundleFolder();
      if (!path.IsValid() || !path.ToParent()) return {};
      return {path};
    }
    case kQ7Folder_DataFolder:
      if (!database) return {};
      return {FolderOfFile(database->GetDataFilePath())};
    case kQ7Folder_StructureFolder: return StructureFolder(create, database);
    case kQ7Folder_UserPreferences: return {ProductFolder(5)};
    case kQ7Folder_DatabasePreferences: {
      // For a component, the host's name is put between: preferences/Host/Comp for component Comp
      // of host Host. An unnamed host is skipped.
      if (!database || database->GetName().IsEmpty()) return {};
      Place place = Base(kQ7Folder_UserPreferences, create, database);
      if (database->IsComponent()) {
        const VQ7Database* host = VQ7Database::GetApplicationDatabase();
        if (host && !host->GetName().IsEmpty()) place = Sub(place, {host->GetName()});
      }
      return Sub(place, {database->GetName()});
    }
    case kQ7Folder_ProductSystem4: return {ProductFolder(4)};
    case kQ7Folder_Extensions: return {ApplicationFolder("Q7EX")};
    case kQ7Folder_NativeComponents: return {ApplicationFolder("NCMP")};
    case kQ7Folder_InternalComponents:
      return Sub(Base(kQ7Folder_ApplicationResources, create, database), {VString("Internal Components")});
    case kQ7Folder_InternalUserComponents:
      return Sub(Base(kQ7Folder_ApplicationResources, create, database), {VString("Internal User Components")});
    case kQ7Folder_DTDs: return {ApplicationFolder("DTDs")};
    case kQ7Folder_XSDs: return {ApplicationFolder("XSDs")};
    case kQ7Folder_XSLs: return {ApplicationFolder("XSLs")};
    case kQ7Folder_FavoritesRemote:
      return Sub(Base(kQ7Folder_UserPreferences, create, database), {VString("Favorites v16"), VString("Remote")});
    case kQ7Folder_FavoritesLocal:
      return Sub(Base(kQ7Folder_UserPreferences, create, database), {VString("Favorites v16"), VString("Local")});
    case kQ7Folder_ClientUpgrade: {
      VFilePath path = ExecutableFolder();
      if (!path.IsValid() || !path.ToParent()) return {};
      return Sub({path}, {VString("UpgradeQ7Client")});
    }
    case kQ7Folder_ClientApplication: {
      VString name("$");
      if (kelp::VProcess::Get()) name.AppendString(kelp::VProcess::Get()->GetProductName());
      name.AppendUTF8("Client");
      return Sub(Base(kQ7Folder_ApplicationParent, create, database), {name});
    }
    case kQ7Folder_WindowsExtensions: return Sub(StructureFolder(create, database), {Localized(2, "WinQ7X")});
    case kQ7Folder_MacExtensions: return Sub(StructureFolder(create, database), {Localized(1, "MacQ7X")});
    case kQ7Folder_Plugins: return Sub(StructureFolder(create, database), {VString("Plugins")});
    case kQ7Folder_Extras: return Sub(StructureFolder(create, database), {VString("Extras")});
    case kQ7Folder_Components: return Sub(StructureFolder(create, database), {VString("Components")});
    case kQ7Folder_PluginsCache:
    case kQ7Folder_ExtrasCache:
    case kQ7Folder_ComponentsCache:
    // Each of these kinds is numbered one above its source (21 from 20, 25 from 24, 33 from 32, 41
    // from 40). The cache is therefore "Cache" inside the source kind's folder.
    case kQ7Folder_DatabaseResourcesCache: return Sub(Base(kind - 1, create, database), {kCache});
    case kQ7Folder_ApplicationPlugins:
    case kQ7Folder_ApplicationComponents: {
      VString leaf(kind == kQ7Folder_ApplicationPlugins ? "Plugins" : "Components");
      // A local database uses the folder beside the executable folder: parent of the executable
      // folder plus Plugins or Components.
      if (!remote) {
        VFilePath path = ExecutableFolder();
        if (!path.IsValid() || !path.ToParent()) return {};
        return Sub({path}, {leaf});
      }
      Place middle = Sub(StructureFolder(create, database), {Localized(13, "Q7")});
      // The middle folder is built from StructureFolder, not Base, so nothing else makes it. It is
      // made here, silently, when create is set, before the leaf is added.
      if (create && middle.IsValid()) {
        kelp::StErrorContextInstaller silent(false);
        kelp::VFolder* folder = new kelp::VFolder(middle.fPath);
        bool ok = folder->Exists() || folder->CreateRecursive() == kelp::VE_OK;
        folder->Release();
        if (!ok) return {};
      }
      return Sub(middle, {leaf});
    }
    case kQ7Folder_ApplicationPluginsCache:
    case kQ7Folder_ApplicationComponentsCache: {
      // Remote caches follow the same minus-one rule (22 gives 23, 30 gives 31). Local ones go
      // under the database preferences, in Q7Server/leaf/Cache.
      if (remote) return Sub(Base(kind - 1, create, database), {kCache});
      VString leaf(kind == kQ7Folder_ApplicationPluginsCache ? "Plugins" : "Components");
      return Sub(Base(kQ7Folder_DatabasePreferences, create, database), {Localized(13, "Q7Server"), leaf, kCache});
    }
    case kQ7Folder_ApplicationResources:
    case kQ7Folder_BundleResources: return {ResourcesFolder()};
    // Shared resources point at the resources folder but are never made.
    case kQ7Folder_SharedResources: return {ResourcesFolder(), true};
    case kQ7Folder_Pictures: return Base(kQ7Folder_DatabaseResources, create, database);
    case kQ7Folder_InfoPlistFolder: return {ApplicationFolder("PLST")};
    case kQ7Folder_DatabaseFolder:
      if (!database) return {};
      return {FolderOfFile(database->GetStructureFilePath())};
    case kQ7Folder_DatabaseResources: {
      const VQ7Database* owner = StructureDatabase(database);
      if (!database || !owner) return {};
      return Sub({FolderOfFile(owner->GetStructureFilePath())}, {VString("Resources")});
    }
    case kQ7Folder_StructurePreferences: return Sub(Base(kQ7Folder_DatabaseFolder, create, database), {VString("Preferences")});
    case kQ7Folder_HostStructureFolder:
      if (!database) return {};
      return StructureFolder(create, database);
    case kQ7Folder_Logs: {
      const VQ7Database* owner = StructureDatabase(database);
      if (!database || !owner) return {};
      return Sub({FolderOfFile(owner->GetStructureFilePath())}, {VString(kQ7LogFolderName)});
    }
    case kQ7Folder_ClientCaches: return {ProductFolder(11)};
    case kQ7Folder_PHP: return Sub({ResourcesFolder(), true}, {VString("php"), VString("Mac")});
    case kQ7Folder_SystemSupport: return {XDGFolder("XDG_DATA_HOME", ".local/share"), true};
    case kQ7Folder_WindowBounds: {
      if (!database) return {};
      Place place = Sub(Base(kQ7Folder_UserPreferences, create, database), {VString("Window Bounds v16")});
      if (database->IsComponent()) place = Sub(place, {database->GetName()});
      return place;
    }
    case kQ7Folder_GraphTemplates: {
      // The database's own GraphTemplates folder is looked up without making anything and wins
      // only when it already exists. Otherwise the application resources copy is used.
      Place own = Sub(Base(kQ7Folder_DatabaseResources, false, database), {VString("GraphTemplates")});
      if (own.IsValid()) {
        kelp::VFolder* folder = new kelp::VFolder(own.fPath);
        bool exists = folder->Exists();
        folder->Release();
        if (exists) return own;
      }
      return Sub({ResourcesFolder()}, {VString("GraphTemplates")});
    }
    case kQ7Folder_DataPreferences:
      if (!database) return {};
      return Sub({FolderOfFile(database->GetDataFilePath())}, {VString("Preferences")});
    case kQ7Folder_ProductSupport: return Sub({XDGFolder("XDG_DATA_HOME", ".local/share")}, {VString("Q7")});
    default: return {};
  }
}

}  // namespace

namespace {

// The folder at place when it exists; else made (with its parents, errors kept silent) when create is
// true and the place may be made; else null.
kelp::VFolder* RetainExistingOrMade(const Place& place, bool create) {
  // The folder is adopted, so an early return releases it, and Forget hands the reference to the
  // caller.
  if (!place.IsValid()) return nullptr;
  auto folder = kelp::VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(place.fPath));
  if (folder->Exists()) return folder.Forget();
  if (!create || place.fNeverCreate) return nullptr;
  // Errors while making the folder and its parents stay silent; a failure only shows as null.
  kelp::StErrorContextInstaller silent(false);
  if (folder->CreateRecursive() != kelp::VE_OK) return nullptr;
  return folder.Forget();
}

}  // namespace

kelp::VFolder* RetainQ7Folder(int32_t kind, bool create, const VQ7Database* database) {
  // The same create flag decides both whether bases get made inside Build and whether the final
  // folder is made.
  return RetainExistingOrMade(Build(kind, create, database), create);
}

VFilePath GetQ7FolderPlace(int32_t kind, const VQ7Database* database) {
  // Bases are only looked up, never made, so an absent base still yields its sub-folder's place.
  Place place = Build(kind, false, database);
  return place.IsValid() ? place.fPath : VFilePath();
}

kelp::VFolder* RetainQ7LogFolder(const kelp::VFile* file, bool create) {
  if (!file) return nullptr;
  return RetainExistingOrMade(Sub({FolderOfFile(file->GetPath())}, {VString(kQ7LogFolderName)}), create);
}

void GetQ7FolderPath(const VQ7Database* database, VString& path, int32_t kind, bool create, bool posix) {
  (void)posix;  // one path style on this system
  // Cleared first, so a missing folder leaves an empty path.
  path.Clear();
  if (kelp::VFolder* folder = RetainQ7Folder(kind, create, database)) {
    path = folder->GetPath().GetPath();
    folder->Release();
  }
}

void GetQ7FolderPathFromLanguageSelector(const VQ7Database* database, VString& path, int32_t selector, bool create) {
  // Selectors 2, 6 and 7 always make their folder whatever create says. Selector 3 answers only
  // for a remote host, and other selectors leave path as it was.
  switch (selector) {
    case 0: GetQ7FolderPath(database, path, kQ7Folder_UserPreferences, create, false); break;
    case 2: GetQ7FolderPath(database, path, kQ7Folder_Extras, true, false); break;
    case 3:
      if (database && database->IsHostDatabaseRemote())
        GetQ7FolderPath(database, path, kQ7Folder_StructureFolder, create, false);
      break;
    case 4: GetQ7FolderPath(database, path, kQ7Folder_StructureFolder, create, false); break;
    case 5: GetQ7FolderPath(database, path, kQ7Folder_StructureFolder, create, true); break;
    case 6: GetQ7FolderPath(database, path, kQ7Folder_DatabaseResources, true, false); break;
    case 7: GetQ7FolderPath(database, path, kQ7Folder_Logs, true, false); break;
    case 9: GetQ7FolderPath(database, path, kQ7Folder_DataFolder, create, false); break;
    case -1: GetQ7FolderPath(database, path, kQ7Folder_ApplicationResources, create, false); break;
    default: break;  // 8: no web server project yet
  }
}

// The source kind and its cache kind both map to the cache kind, for example 22 and 23 both give
// 23. Numbers outside these pairs give -1.
int32_t GetCacheFolderKind(int32_t kind) {
  switch (kind) {
    case 20: case 21: return 21;
    case 22: case 23: return 23;
    case 24: case 25: return 25;
    case 30: case 31: return 31;
    case 32: case 33: return 33;
    case 40: case 41: return 41;
    default: return -1;
  }
}

void MakeApplicationPath(VString& path) {
  path = BundleFolder().GetPath();
  // Only a path longer than one character loses its last character, so a bare "/" stays as it is.
  if (path.GetLength() > 1) path.Truncate(path.GetLength() - 1);
}
