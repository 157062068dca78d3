/*
 * Turns launch options, open-request URLs, package folders, database shortcut files and structure
 * files into database start-up parameters, and reads and writes the link a structure keeps to its
 * data file. GetSystemStartupDatabase reads the "structure", "data" and "open-request" options and
 * hands paths to GetStartupParametersForFilePath, which picks a package's structure file, loads a
 * shortcut, or reads a structure's stored link through GetDatabaseInfos. Links are stored either
 * as a full path or as a path that starts with ':', taken relative to a folder; MakeDataFileLink
 * writes them and ResolveDataFileLink reads them back, trying the same folders. Failures are
 * reported as "<path>: <reason>" text for the caller to show.
 */
#include "app/shell/startup_choice.h"

#include "app/shell/open_request_channel.h"
#include "engine/strata_base.h"
#include "app/shell/application_database.h"
#include "app/q7_database_application.h"
#include "structure/q7_database.h"

#include "structure/q7_folders.h"
#include "core/text/file_kinds.h"
#include "engine/strata_errors.h"
#include "engine/strata_manager.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vurl.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vxml_bag.h"

using kelp::VError;
using kelp::VFile;
using kelp::VFilePath;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// The error answered when the structure's data properties hold no "data_file_path".
// GetDatabaseInfos turns it back into success with an empty link, so a structure without a link is
// not a failure.
constexpr VError kNoLink = kelp::MakeVError(kelp::kCOMPONENT_KELP, 401);

// Replaces the whole of *out with "<path>: <reason>"; a null out means the caller wants no text.
void SetFailure(VString* out, const VFilePath& path, const char* reason) {
  if (!out) return;
  *out = path.GetPath();
  out->AppendUTF8(": ");
  out->AppendUTF8(reason);
}

}  // namespace

// Reads the data file properties straight from the structure file through the manager, without
// opening the base. Type starts at 3 and the last mode at 0. With properties, the link, type and
// mode come from the bag. Without them, the type is guessed from the extension alone (1 compiled,
// 0 otherwise). The version is written in every case, 0 when nothing was read.
VError GetStructPathToData(const VFile* structureFile, VString& link, SDBType* type, ECompilerLastOpeningMode* lastMode,
                           uint64_t* version) {
  if (type) *type = 3;
  if (lastMode) *lastMode = 0;
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (!manager) return kelp::MakeVError(kelp::kCOMPONENT_KELP, 1);
  kelp::StErrorContextInstaller silent(false);
  VError error = kelp::VE_OK;
  kelp::uLONG8 fileVersion = 0;
  auto properties = VRefPtr<kelp::VValueBag>::Adopt(
      manager->RetainDataFileExtraProperties(structureFile, &fileVersion, nullptr, &error));
  bool compiled = structureFile->GetPath().MatchExtension(VString(kQ7CompiledStructureFileExtension), false);
  if (properties) {
    // A missing key clears link, so the caller never keeps text from an earlier call.
    error = properties->GetString(VString("data_file_path"), link) ? kelp::VE_OK : kNoLink;
    if (error == kNoLink) link.Clear();
    int32_t mode = 0;
    if (type) *type = VQ7Database::GetDatabaseTypeFromBag(properties.Get(), &mode);
    if (lastMode) *lastMode = mode;
  } else {
    // Properties that fail to come back count as an error even when the manager reported none.
    if (error == kelp::VE_OK) error = VE_DB_NOT_A_STRUCTURE;
    if (type) *type = compiled ? 1 : 0;
  }
  if (version) *version = fileVersion;
  return error;
}

// Copies the open database's extra properties, sets the link in the copy and writes the copy back.
// Answers 0 in every case, including a null database.
int SetStructPathToData(VQ7Database_application* database, const VString& link) {
  if (!database) return 0;
  auto bag = VRefPtr<kelp::VValueBag>::Adopt(database->CopyExtraProperties());
  bag->SetAttribute(VString("data_file_path"), link);
  database->SetExtraProperties(bag.Get());
  return 0;
}

// The same read, but from the open application database's structure base. Answers success with
// link untouched when there is no application database or structure base, and the manager's error
// when the properties cannot be had.
VError GetStructPathToData(VString& link) {
  CStrataBase* base = gDatabase_application ? gDatabase_application->GetStrataBase() : nullptr;
  auto structure = VRefPtr<CStrataBase>::Adopt(base ? base->RetainStructureBase("GetStructPathToData") : nullptr);
  if (!structure) return kelp::VE_OK;
  VError error = kelp::VE_OK;
  auto properties = VRefPtr<kelp::VValueBag>::Adopt(structure->RetainDataExtraProperties(&error));
  if (!properties) return error;
  if (properties->GetString(VString("data_file_path"), link)) return kelp::VE_OK;
  link.Clear();
  return kNoLink;
}

// The link is relative only when dataFile lies strictly below the folder. Example: folder "/a/App"
// becomes "/a/App/", and data "/a/App/Data/x.Q7D" gives ":Data/x.Q7D"; data elsewhere keeps its
// full path. A folder of "/" never yields a relative link.
VString MakeStoredDataFileLink(const VFilePath& applicationParent, const VFilePath& dataFile) {
  VString folder = applicationParent.GetPath();
  VString path = dataFile.GetPath();
  std::string folderText = folder.ToUTF8();
  std::string pathText = path.ToUTF8();
  if (!folderText.empty() && folderText.back() != '/') folderText += '/';
  if (folderText.size() > 1 && pathText.size() > folderText.size() &&
      VString(pathText.substr(0, folderText.size())).EqualTo(VString(folderText), kelp::CompareOptions::Strict))
    return VString(":" + pathText.substr(folderText.size()));
  return path;
}

// A link starting with ':' or '\' is relative: that first character is dropped, further ':' and
// '\' become '/', and the rest is resolved from base's folder. Example: ":Data:x.Q7D" with base
// "/a/App/App.Q7B" gives "/a/App/Data/x.Q7D". A full link must parse as a file path. Existence is
// not checked; the caller owns the returned file.
VFile* ResolveStoredRelativPath(const VFilePath& base, const VString& link) {
  if (link.IsEmpty()) return nullptr;
  std::string text = link.ToUTF8();
  bool relative = text[0] == ':' || text[0] == '\\';
  if (!relative) {
    VFilePath path;
    if (!path.FromFullPath(link) || !path.IsFile()) return nullptr;
    return new VFile(path);
  }
  text.erase(0, 1);
  for (char& c : text)
    if (c == ':' || c == '\\') c = '/';
  VFilePath folder = base;
  if (base.IsFile() && !folder.ToParent()) return nullptr;
  VString rest;
  rest.FromUTF8(text);
  VFilePath path;
  if (!VFilePath::ResolveRelative(folder, rest, path) || !path.IsFile()) return nullptr;
  return new VFile(path);
}

namespace {

// A folder path comes back as it is; a file gives its parent, or an empty path when there is none.
VFilePath FolderOf(const VFilePath& file) {
  VFilePath folder = file;
  if (file.IsFile() && !folder.ToParent()) return VFilePath();
  return folder;
}

// The same relative-link test as ResolveStoredRelativPath, made on the UTF-16 text.
bool IsRelativeLink(const VString& link) {
  std::u16string_view text = link.View();
  return !text.empty() && (text[0] == u':' || text[0] == u'\\');
}

// The package folder (name ending in the package extension) that holds path, or an empty path.
VFilePath EnclosingPackage(const VFilePath& path) {
  VString suffix(".");
  suffix.AppendString(VString(kQ7PackageExtension));
  VFilePath folder = FolderOf(path);
  while (folder.IsValid()) {
    VString name;
    folder.GetName(name);
    // The name must be longer than the suffix, so a folder named only ".<extension>" is not a
    // package. The walk starts at the path's own folder.
    if (name.EndsWith(suffix) && name.GetLength() > suffix.GetLength()) return folder;
    if (!folder.ToParent()) break;
  }
  return VFilePath();
}

}  // namespace

// A plain byte-prefix test on the two paths; path must be strictly longer than the structure's
// folder.
bool IsInStructureFolder(const VFile* structureFile, const VFilePath& path) {
  if (!structureFile) return false;
  std::string folder = FolderOf(structureFile->GetPath()).GetPath().ToUTF8();
  std::string text = path.GetPath().ToUTF8();
  return !folder.empty() && text.size() > folder.size() && text.compare(0, folder.size(), folder) == 0;
}

// For a relative link, the structure's folder is tried first, then the application parent folder.
// When neither file exists, the structure-relative one is answered anyway (it may be null or
// missing). The caller owns one reference.
VFile* ResolveDataFileLink(const VFile* structureFile, const VString& link) {
  if (!structureFile || link.IsEmpty()) return nullptr;
  if (IsRelativeLink(link)) {
    auto own = VRefPtr<VFile>::Adopt(ResolveStoredRelativPath(structureFile->GetPath(), link));
    if (own && own->Exists()) return own.Forget();
    if (kelp::VFolder* parent = RetainQ7Folder(kQ7Folder_ApplicationParent, false, nullptr)) {
      auto older = VRefPtr<VFile>::Adopt(ResolveStoredRelativPath(parent->GetPath(), link));
      parent->Release();
      if (older && older->Exists()) return older.Forget();
    }
    return own.Forget();
  }
  auto linked = VRefPtr<VFile>::Adopt(ResolveStoredRelativPath(structureFile->GetPath(), link));
  if (!linked) return nullptr;
  VFilePath package = EnclosingPackage(linked->GetPath());
  bool elsewhere = !linked->Exists() ||
                   (package.IsValid() && !(package == EnclosingPackage(structureFile->GetPath())));
  if (elsewhere) {
    VString name;
    linked->GetPath().GetName(name);
    VFilePath beside = FolderOf(structureFile->GetPath());
    if (beside.ToSubFile(name)) {
      auto own = VRefPtr<VFile>::Adopt(new VFile(beside));
      if (own->Exists()) return own.Forget();
    }
  }
  return linked.Forget();
}

// The link is made relative to the structure's folder when the data file lies in it, and to
// applicationParent otherwise. These are the two folders ResolveDataFileLink tries, in that order.
VString MakeDataFileLink(const VFile* structureFile, const VFilePath& applicationParent, const VFilePath& dataFile) {
  if (IsInStructureFolder(structureFile, dataFile))
    return MakeStoredDataFileLink(FolderOf(structureFile->GetPath()), dataFile);
  return MakeStoredDataFileLink(applicationParent, dataFile);
}

// With a null structure file, path is left as it was.
void GetDefaultReadOnlyDataFilePath(const VFile* structureFile, VFilePath& path) {
  if (structureFile) GetQ7DefaultDataFilePath(structureFile->GetPath(), path);
}

// Starts from type 3 and empty texts. A null or missing file answers VE_FILE_NOT_FOUND.
// resolvedPath is filled only when the link resolves to an existing file; cleared is always
// emptied. Errors other than a missing link are passed on with resolvedPath empty.
VError GetDatabaseInfos(const VFile* file, VString& storedPath, VString& resolvedPath, VString& cleared, SDBType& type,
                        ECompilerLastOpeningMode* mode, uint64_t* version) {
  type = 3;
  uint64_t readVersion = 0;
  storedPath.Clear();
  resolvedPath.Clear();
  VError error = kelp::VE_OK;
  if (file && file->Exists()) {
    error = GetStructPathToData(file, storedPath, &type, mode, &readVersion);
    if (error == kNoLink) {
      storedPath.Clear();
      error = kelp::VE_OK;
    } else if (error == kelp::VE_OK) {
      auto resolved = VRefPtr<VFile>::Adopt(ResolveDataFileLink(file, storedPath));
      if (resolved && resolved->Exists()) resolvedPath = resolved->GetPath().GetPath();
    }
    // A legacy resource-file structure (VE_DB_NOT_A_STRUCTURE) never opens here: the error stays.
  } else {
    error = kelp::VE_FILE_NOT_FOUND;
  }
  cleared.Clear();
  if (version) *version = readVersion;
  return error;
}

// The folder name must end in ".<package extension>" with a non-empty base. For each extension in
// order (structure, then compiled), "<base>.<extension>" is tried first, then any listed file with
// that extension. Example: "App.<package>" that holds only "Other" with the structure extension
// answers that file. The listing is read once, with errors kept silent. The caller owns one
// reference.
VFile* RetainStructureFileFromPackageFolder(const kelp::VFolder* folder) {
  if (!folder || !folder->Exists()) return nullptr;
  VString name;
  folder->GetName(name);
  VString suffix(".");
  suffix.AppendString(VString(kQ7PackageExtension));
  if (!name.EndsWith(suffix) || name.GetLength() <= suffix.GetLength()) return nullptr;
  VString baseName = name;
  baseName.Truncate(name.GetLength() - suffix.GetLength());
  std::vector<VRefPtr<VFile>> files;
  {
    kelp::StErrorContextInstaller silent(false);
    folder->GetContents(&files, nullptr);
  }
  for (Q7FileKindText extension : {kQ7StructureFileExtension, kQ7CompiledStructureFileExtension}) {
    VFilePath path = folder->GetPath();
    VString fileName = baseName;
    fileName.AppendUTF8(".").AppendString(VString(extension));
    if (path.ToSubFile(fileName)) {
      auto file = VRefPtr<VFile>::Adopt(new VFile(path));
      if (file->Exists()) return file.Forget();
    }
    for (const VRefPtr<VFile>& file : files)
      if (file->GetPath().MatchExtension(VString(extension), false) && file->Exists()) {
        VFile* found = file.Get();
        found->Retain();
        return found;
      }
  }
  return nullptr;
}

bool GetStartupParametersForStructureFileWithDefaultDataFileInDefaultMode(VFile* file, VDatabaseStartupParameters* parameters,
                                                                          VString* outFailure) {
  if (!parameters || !file || !file->Exists()) return false;
  VString stored, resolved, cleared;
  SDBType type = 3;
  ECompilerLastOpeningMode mode = 0;
  uint64_t version = 0;
  VError error = GetDatabaseInfos(file, stored, resolved, cleared, type, &mode, &version);
  // Type 3 is refused even when the read raised no error; the message is picked from the error.
  if (error != kelp::VE_OK || type == 3) {
    if (error == VE_DB_FILE_DAMAGED)
      SetFailure(outFailure, file->GetPath(), "the structure file is damaged");
    else if (error == kelp::VE_FILE_ACCESS_DENIED)
      SetFailure(outFailure, file->GetPath(), "the structure file cannot be read");
    else
      SetFailure(outFailure, file->GetPath(), "not a structure file of this program");
    return false;
  }
  parameters->SetStructureFormatVersion(version);
  parameters->SetStructureFile(file);
  parameters->SetCreateStructureFile(false);
  // Mode 2 needs a non-zero last opening mode and a version that is not all ones. Example: last
  // mode 0 gives 1; a non-zero mode with version ~0 also gives 1.
  parameters->SetStructureOpeningMode(mode != 0 && version != ~uint64_t(0) ? 2 : 1);
  VRefPtr<VFile> data;
  VFilePath dataPath;
  // The data file is set only when the link resolved to an existing file path; otherwise it is set
  // to null. Neither file is ever created.
  if (!resolved.IsEmpty() && dataPath.FromFullPath(resolved) && dataPath.IsFile())
    data = VRefPtr<VFile>::Adopt(new VFile(dataPath));
  parameters->SetDataFile(data.Get());
  parameters->SetCreateDataFile(false);
  return true;
}

bool GetStartupParametersForFilePath(const VFilePath& path, VDatabaseStartupParameters* parameters, VString* outFailure) {
  if (!parameters || path.IsEmpty()) return false;
  VRefPtr<VFile> file;
  // A folder has to be a package holding a structure file; any other path is taken as a file.
  if (path.IsFolder()) {
    auto folder = VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(path));
    if (!folder->Exists()) {
      SetFailure(outFailure, path, "no such folder");
      return false;
    }
    file = VRefPtr<VFile>::Adopt(RetainStructureFileFromPackageFolder(folder.Get()));
    if (!file) {
      SetFailure(outFailure, path, "not a database package, or the package holds no structure file");
      return false;
    }
  } else {
    file = VRefPtr<VFile>::Adopt(new VFile(path));
  }
  if (!file->Exists()) {
    SetFailure(outFailure, file->GetPath(), "no such file");
    return false;
  }
  const VFilePath& filePath = file->GetPath();
  if (IsQ7DocumentOfKind(filePath, kQ7LinkFileKind, kQ7LinkFileExtension)) {
    std::string content;
    kelp::StErrorContextInstaller silent(false);
    auto bag = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
    if (file->GetContent(content) != kelp::VE_OK ||
        kelp::LoadBagFromXML(content, filePath.GetPath(), VString(kDatabaseShortcutElement), *bag) != kelp::VE_OK) {
      SetFailure(outFailure, filePath, "the database shortcut file cannot be read");
      return false;
    }
    // Paths in the shortcut are loaded relative to the shortcut's own path. A remote shortcut
    // needs no local structure file.
    parameters->LoadFromBag(*bag, &filePath);
    if (parameters->IsRemote()) return true;
    // A shortcut that leads nowhere says so: it is not a start without a database.
    VFile* structure = parameters->GetStructureFile();
    if (!structure) {
      SetFailure(outFailure, filePath, "the database shortcut names no structure file (its structure key is missing "
                                       "or is neither a file URL nor a path relative to the shortcut)");
      return false;
    }
    // A shortcut that asks for its structure file to be created may name a file that does not
    // exist yet.
    if (!parameters->GetCreateStructureFile() && !structure->Exists()) {
      SetFailure(outFailure, structure->GetPath(), "no such file (the structure file the database shortcut names is missing)");
      if (outFailure) outFailure->AppendUTF8(", in ").AppendString(filePath.GetPath());
      parameters->SetStructureFile(nullptr);
      return false;
    }
    return true;
  }
  if (IsQ7StructureFile(filePath))
    return GetStartupParametersForStructureFileWithDefaultDataFileInDefaultMode(file.Get(), parameters, outFailure);
  SetFailure(outFailure, filePath, "not a structure file, database package or database shortcut");
  return false;
}

bool GetSystemStartupDatabase(const kelp::VJSONObject* options, VDatabaseStartupParameters* parameters,
                              VString* outFailure) {
  // outFailure is cleared first, so an empty text after a false answer means nothing was asked
  // for.
  if (outFailure) outFailure->Clear();
  if (options && parameters) {
    VString structure, data;
    kelp::VJSONValue value = options->GetProperty(VString("structure"));
    if (value.IsString()) value.GetString(structure);
    value = options->GetProperty(VString("data"));
    if (value.IsString()) value.GetString(data);
    if (!structure.IsEmpty()) {
      VFilePath structurePath(structure);
      // A package folder named without its trailing slash is still that folder.
      if (structurePath.IsFile() && !structure.EndsWith(VString("/"))) {
        VFilePath folderPath(structure + VString("/"));
        if (folderPath.IsFolder() && VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(folderPath))->Exists())
          structurePath = folderPath;
      }
      if (!structurePath.IsValid()) {
        if (outFailure) *outFailure = structure + VString(": not a path");
      } else if (GetStartupParametersForFilePath(structurePath, parameters, outFailure) && !data.IsEmpty()) {
        // The data file named is the one opened, whatever its extension, or none: never the default
        // one in its place.
        VFilePath dataPath(data);
        // A data option naming a folder or a non-path clears the structure, so the answer becomes
        // false.
        if (dataPath.IsFile()) {
          parameters->SetDataFile(VRefPtr<VFile>::Adopt(new VFile(dataPath)).Get());
          parameters->SetCreateDataFile(false);
        } else {
          if (outFailure) *outFailure = data + VString(": not a data file (a folder, or not a path)");
          parameters->SetStructureFile(nullptr);
        }
      }
    }
    // What a start was asked to open for another program (--open-request) when none was running:
    // the document handed to the program at launch, unless a structure was named as well.
    VString request;
    value = options->GetProperty(VString("open-request"));
    if (value.IsString()) value.GetString(request);
    // The open request is used only when no structure was named; a request that leads nowhere
    // clears the structure.
    if (structure.IsEmpty() && !request.IsEmpty() && !GetStartupParametersForURL(request, parameters)) {
      if (outFailure) {
        outFailure->FromUTF8(OpenRequestURLForDisplay(request.ToUTF8()));
        outFailure->AppendUTF8(": names no database");
      }
      parameters->SetStructureFile(nullptr);
    }
  }
  // The answer rests on the parameters' final state: a remote server or a structure file.
  return parameters && (parameters->IsRemote() || parameters->GetStructureFile());
}

bool GetStartupParametersForURL(const VString& url, VDatabaseStartupParameters* parameters) {
  if (!parameters) return false;
  std::string text = url.ToUTF8();
  auto hasScheme = [&](std::string_view scheme) {
    if (text.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
      if (char(text[i] | 0x20) != scheme[i] && text[i] != scheme[i]) return false;
    return true;
  };
  if (hasScheme("file:")) {
    VFilePath path;
    return kelp::VURL::FileURLToPath(url, path) && GetStartupParametersForFilePath(path, parameters);
  }
  if (!hasScheme("q7://")) return false;
  std::string authority = text.substr(5);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);  // the user and password are never kept
  std::string host = authority;
  if (!host.empty() && host[0] == '[') {
    host = host.substr(0, host.find(']') == std::string::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return false;
  VString hostText;
  if (!hostText.FromUTF8(host)) return false;
  parameters->SetServerToConnect(hostText, hostText, nullptr);
  parameters->SetLoginUser(VString(), VString(), VString());
  return true;
}

// An existing "ClientLocal" folder under the application parent folder is answered for any
// database. Otherwise the folder sits under the client caches folder and is named by the
// parameters' cache folder name, or "<databaseName>_<server>" with ',', '.', '/', ':' and '\'
// turned into '_'. Example: "Shop" with "srv.local:19812" gives "Shop_srv_local_19812". That
// folder may not exist yet. Null without a caches folder or parameters.
kelp::VFolder* CreateClientVFolder(const VString& databaseName, const VDatabaseStartupParameters* parameters) {
  if (kelp::VFolder* parent = RetainQ7Folder(kQ7Folder_ApplicationParent, false, nullptr)) {
    VFilePath local = parent->GetPath();
    parent->Release();
    if (local.ToSubFolder(VString("ClientLocal"))) {
      auto folder = VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(local));
      if (folder->Exists()) return folder.Forget();
    }
  }
  kelp::VFolder* caches = RetainQ7Folder(kQ7Folder_ClientCaches, true, nullptr);
  if (!caches || !parameters) {
    if (caches) caches->Release();
    return nullptr;
  }
  VFilePath path = caches->GetPath();
  caches->Release();
  VString name = parameters->GetCacheFolderName();
  if (name.IsEmpty()) {
    std::string server = parameters->GetServerPath().ToUTF8();
    for (char& c : server)
      if (c == ',' || c == '.' || c == '/' || c == ':' || c == '\\') c = '_';
    VString serverText;
    serverText.FromUTF8(server);
    name = databaseName;
    name.AppendUTF8("_").AppendString(serverText);
  }
  if (!path.ToSubFolder(name)) return nullptr;
  return new kelp::VFolder(path);
}

// Always answers false and leaves the parameters untouched.
bool SelectDatabase_remote(VDatabaseStartupParameters*, bool) { return false; }
