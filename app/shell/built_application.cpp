// The database of a built application, the mapping of its last data files, and the database kept
// outside its package.
#include "app/shell/built_application.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "app/shell/startup_choice.h"
#include "commands/environment/build_app_keys.h"
#include "core/text/file_kinds.h"
#include "engine/strata_errors.h"
#include "engine/strata_manager.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vtime.h"
#include "platform/marlo/vinfo_plist_tools.h"
#include "platform/marlo/vxml_bag.h"
#include "structure/q7_folders.h"

using kelp::VError;
using kelp::VFile;
using kelp::VFilePath;
using kelp::VFolder;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;

namespace DataPathMapping {
// Each remembered executable is one child bag of this kind in the mapping, holding the three
// values keyed below; the mapping code reads and writes entries only through these keys.
const VString DataPathEntry("DataPathEntry");
const kelp::StBagKeyNoDefault<VString> executablePath("executablePath");
const kelp::StBagKeyNoDefault<VString> dataFilePath("dataFilePath");
const kelp::StBagKeyNoDefault<VString> lastOpened("lastOpened");
}  // namespace DataPathMapping

namespace {

// Null for an invalid path or one that names a folder, so callers can test the result before
// asking Exists; the new file is adopted, so the returned pointer holds its only reference.
VRefPtr<VFile> FileAt(const VFilePath& path) {
  if (!path.IsValid() || !path.IsFile()) return {};
  return VRefPtr<VFile>::Adopt(new VFile(path));
}

// False both for a path that cannot name a file and for a file that is not there.
bool ExistingFile(const VFilePath& path) {
  VRefPtr<VFile> file = FileAt(path);
  return file && file->Exists();
}

// An empty path when path is invalid or has no parent, so chains such as
// ParentOf(ParentOf(executable)) carry the failure through instead of stopping at a wrong folder.
VFilePath ParentOf(const VFilePath& path) {
  VFilePath parent = path;
  if (!parent.IsValid() || !parent.ToParent()) return {};
  return parent;
}

// Whether file can be the data file of structure: it exists and the engine does not refuse it as
// another structure's (or as no data file at all). A file it cannot judge is accepted.
bool IsUsableDataFile(const VFile* structure, const VFile* file) {
  if (!file || !file->Exists()) return false;
  // With no manager or no structure there is nothing to check against, so an existing file counts
  // as usable.
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (!manager || !structure) return true;
  kelp::StErrorContextInstaller silent(false);
  VError error = manager->CheckDataFileOfStructure(structure, file, false);
  // Only these three results reject the file; success and any other error let it through.
  return error != VE_DB_DATA_REFUSED && error != VE_DB_NOT_A_STRUCTURE && error != VE_DB_FILE_DAMAGED;
}

// Every data file chosen in this file is set through here, so a chosen file is opened as it is and
// never created anew.
void SetDataFile(VDatabaseStartupParameters* parameters, VFile* file) {
  parameters->SetDataFile(file);
  parameters->SetCreateDataFile(false);
}

// What the structure's stored link names, as GetDatabaseInfos reads it.
void ReadStoredDataPath(const VFile* structure, VString& stored, VString& resolved) {
  VString cleared;
  SDBType type = 3;
  // On failure both outputs are cleared, so callers read "no stored link" rather than partial
  // text; cleared and type are filled by the call but not used afterwards.
  if (GetDatabaseInfos(structure, stored, resolved, cleared, type, nullptr, nullptr) != kelp::VE_OK) {
    stored.Clear();
    resolved.Clear();
  }
}

}  // namespace

VFilePath GetRunningExecutablePath() {
  char buffer[PATH_MAX];
  // readlink does not terminate the buffer, so the returned length alone bounds the text; an error
  // (-1) or an empty answer gives an empty path.
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return {};
  return VFilePath(VString(std::string(buffer, size_t(length))));
}

VFilePath GetInfoPlistPathOfExecutable(const VFilePath& executable) {
  // Two levels above the executable, then "Info.plist"; any step that fails gives an empty path.
  VFilePath path = ParentOf(ParentOf(executable));
  if (!path.IsValid() || !path.ToSubFile(VString("Info.plist"))) return {};
  return path;
}

VFilePath GetBuiltStructurePath(const VFilePath& executable) {
  VString name;
  executable.GetName(name);
  VFilePath path = ParentOf(ParentOf(executable));
  name.AppendUTF8(".").AppendString(VString(kQ7CompiledStructureFileExtension));
  // A name of four characters or fewer, or a failure to step into "Database" or onto the file,
  // gives an empty path.
  if (name.GetLength() <= 4 || !path.IsValid() || !path.ToSubFolder(VString("Database")) || !path.ToSubFile(name))
    return {};
  return path;
}

int32_t GetApplicationDataFileConversionMode(const VFilePath& executable) {
  kelp::VXMLElement root;
  VFilePath plist = GetInfoPlistPathOfExecutable(executable);
  // Every way out other than a read value of 1 or 2 gives 0: no plist, an unreadable plist, a
  // missing key, or another value such as 3.
  if (!plist.IsValid()) return 0;
  {
    kelp::StErrorContextInstaller silent(false);
    if (!kelp::VInfoPlistTools::ReadPropertyList(plist, root)) return 0;
  }
  int32_t mode = 0;
  if (!GetBuildAppKeyValueLong(&root, VString("DataFileConversionMode"), mode)) return 0;
  return mode == 1 || mode == 2 ? mode : 0;
}

bool GetDefaultDataFileForStructure(const VFile* structure, VDatabaseStartupParameters* parameters) {
  if (!structure) return false;
  VFilePath path = structure->GetPath();
  path.SetExtension(VString(kQ7DataFileExtension));
  // The default data file is the structure's own path with the data extension in place of its own;
  // parameters may be null to test existence only.
  VRefPtr<VFile> file = FileAt(path);
  if (!file || !file->Exists()) return false;
  if (parameters) SetDataFile(parameters, file.Get());
  return true;
}

bool GetProvisionedDefaultDataFileForStructure(const VFile* structure, VDatabaseStartupParameters* parameters) {
  if (!structure) return false;
  VFilePath path;
  // The result of GetDefaultReadOnlyDataFilePath is not checked; an empty or unusable path becomes
  // a null file and false.
  GetDefaultReadOnlyDataFilePath(structure, path);
  VRefPtr<VFile> file = FileAt(path);
  if (!file || !file->Exists()) return false;
  if (parameters) SetDataFile(parameters, file.Get());
  return true;
}

// ---------------------------------------------------------------------------------------------
// The mapping of last data files

bool UsesDataPathMapping(const VBuiltApplicationContext& context) {
  // Mode 0, any value other than 1 or 2, or a client bound to a server never touches the mapping
  // file.
  return !context.fBuildHardLink && (context.fLookupMode == 1 || context.fLookupMode == 2);
}

// The caller owns the returned reference; the file need not exist.
VFile* RetainDataPathMappingFile(const VBuiltApplicationContext& context) {
  if (!UsesDataPathMapping(context)) return nullptr;
  VFolder* folder = RetainQ7Folder(kQ7Folder_UserPreferences, false, nullptr);
  VFilePath path;
  if (folder) {
    path = folder->GetPath();
    folder->Release();
  } else {
    // The folder is made when the mapping is first written.
    kelp::StErrorContextInstaller silent(false);
    VFolder* config = RetainQ7Folder(kQ7Folder_UserPreferences, true, nullptr);
    if (!config) return nullptr;
    path = config->GetPath();
    config->Release();
  }
  // The mapping file sits directly in the user's preferences folder under kLastDataPathMatrixFile.
  if (!path.ToSubFile(VString(kLastDataPathMatrixFile))) return nullptr;
  return new VFile(path);
}

VValueBag* LoadDataPathMapping(const VBuiltApplicationContext& context) {
  auto file = VRefPtr<VFile>::Adopt(RetainDataPathMappingFile(context));
  if (!file || !file->Exists()) return nullptr;
  kelp::StErrorContextInstaller silent(false);
  kelp::sLONG8 size = 0;
  // The size is checked before the content is read, so a 5 MiB file (5,242,880 bytes, above
  // 4,194,304) is refused without loading it.
  if (file->GetSize(size) != kelp::VE_OK || size > kDataPathMappingMaxSize) return nullptr;
  std::string content;
  if (file->GetContent(content) != kelp::VE_OK) return nullptr;
  auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
  // The document element must be of kind kDataPathMappingRootElementKind; another kind or a parse
  // error gives null.
  if (kelp::LoadBagFromXML(content, file->GetPath().GetPath(), VString(kDataPathMappingRootElementKind), *bag) !=
      kelp::VE_OK)
    return nullptr;
  // Forget hands the bag's single reference to the caller.
  return bag.Forget();
}

VError WriteBagToFileInXML(const VValueBag& bag, const VString& elementName, const VFile& file) {
  // SetContent writes a temporary file beside it and renames it over the old one.
  return file.SetContent(kelp::WriteBagToXML(bag, elementName));
}

bool SaveDataFilePathMapping(const VBuiltApplicationContext& context, const VFilePath& executable,
                             const VFilePath& dataFile) {
  if (!UsesDataPathMapping(context)) return false;
  auto file = VRefPtr<VFile>::Adopt(RetainDataPathMappingFile(context));
  if (!file) return false;
  // All three values of the entry share this one RFC 3339 timestamp.
  VString now;
  kelp::VTime::Now().GetRfc3339String(now);
  auto fill = [&](VValueBag* entry) {
    DataPathMapping::executablePath.Set(entry, executable.GetPath());
    DataPathMapping::dataFilePath.Set(entry, dataFile.GetPath());
    DataPathMapping::lastOpened.Set(entry, now);
  };
  // A missing or unreadable mapping starts from an empty bag, so the save then writes a file
  // holding only this entry.
  auto mapping = VRefPtr<VValueBag>::Adopt(LoadDataPathMapping(context));
  if (!mapping) mapping = VRefPtr<VValueBag>::Adopt(new VValueBag());
  bool updated = false;
  if (const kelp::VBagArray* entries = mapping->GetElements(DataPathMapping::DataPathEntry)) {
    // Searching from the last entry and stopping at the first match means that with duplicates
    // only the last one is refreshed: with entries for A, B, A the third is updated and the first
    // keeps its old time.
    for (auto it = entries->rbegin(); it != entries->rend() && !updated; ++it) {
      VString path;
      if (DataPathMapping::executablePath.Get(it->Get(), path) &&
          VFilePath(path).GetPath().EqualTo(executable.GetPath(), kelp::CompareOptions::Diacritical)) {
        fill(it->Get());
        updated = true;
      }
    }
  }
  // A new entry goes to the end, where both reverse searches look first.
  if (!updated) {
    auto entry = VRefPtr<VValueBag>::Adopt(new VValueBag());
    fill(entry.Get());
    mapping->AddElement(DataPathMapping::DataPathEntry, entry.Get());
  }
  kelp::StErrorContextInstaller silent(false);
  // The preferences folder is created when missing, so the first save into a fresh profile can
  // write.
  if (VRefPtr<VFolder> folder = file->GetParent(); folder && !folder->Exists()) folder->CreateRecursive();
  return WriteBagToFileInXML(*mapping, VString(kDataPathMappingRootElementKind), *file) == kelp::VE_OK;
}

VFile* RetainMappedDataFile(const VBuiltApplicationContext& context, const VFile* structure) {
  auto mapping = VRefPtr<VValueBag>::Adopt(LoadDataPathMapping(context));
  const kelp::VBagArray* entries = mapping ? mapping->GetElements(DataPathMapping::DataPathEntry) : nullptr;
  // Null when the mapping is not in use, missing, unreadable or holds no entries.
  if (!entries) return nullptr;
  // Candidates in the order they are tried: mode 1 the latest first (of equal times the one met
  // first from the end), mode 2 the running executable's entries from the last.
  std::vector<std::pair<kelp::VTime, VString>> candidates;
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    VString path, opened, executable;
    // Entries without a data path or with an empty one are skipped in both modes.
    if (!DataPathMapping::dataFilePath.Get(it->Get(), path) || path.IsEmpty()) continue;
    if (context.fLookupMode == 1) {
      kelp::VTime time;
      // In mode 1 an entry whose time is missing or does not parse is skipped.
      if (!DataPathMapping::lastOpened.Get(it->Get(), opened) || !time.FromXMLString(opened)) continue;
      auto place = candidates.begin();
      while (place != candidates.end() && !(place->first < time)) ++place;
      // The insertion keeps candidates newest first: times 10, 30, 20 met in that order give [10],
      // then [30, 10], then [30, 20, 10].
      candidates.insert(place, {time, path});
    } else if (DataPathMapping::executablePath.Get(it->Get(), executable) &&
               VFilePath(executable).GetPath().EqualTo(context.fExecutable.GetPath(),
                                                       kelp::CompareOptions::Diacritical)) {
      // Mode 2 entries keep the reverse order, so the front is the last entry of the running
      // executable; the time is left at its default.
      candidates.emplace_back(kelp::VTime(), path);
    }
  }
  // Only the entry the mode chooses counts; when its file is gone or belongs to another structure,
  // it is dropped and the usual search follows.
  if (candidates.empty()) return nullptr;
  VFilePath path;
  // The text must parse as a full path that names a file.
  if (!path.FromFullPath(candidates.front().second) || !path.IsFile()) return nullptr;
  VRefPtr<VFile> file = FileAt(path);
  // This rejects a missing file as well as one the engine refuses for this structure.
  if (!IsUsableDataFile(structure, file.Get())) return nullptr;
  return file.Forget();
}

// ---------------------------------------------------------------------------------------------
// The database of a built application

bool GetEngineDataBase(VBuiltApplicationContext& context, VDatabaseStartupParameters* parameters) {
  // With null parameters the call returns false and leaves fFailure as it was.
  if (!parameters) return false;
  // Cleared first, so any failure text belongs to this call.
  context.fFailure.Clear();
  // 1.
  parameters->SetDataConversionMode(GetApplicationDataFileConversionMode(context.fExecutable));
  // 2. The database kept outside the package.
  if (context.fDatabaseOutsidePackage) {
    VRefPtr<VFile> structure = FileAt(context.fOutsideStructurePath);
    if (!structure || !structure->Exists()) {
      context.fFailure = VString("the database kept outside the application's package cannot be found");
      return false;
    }
    parameters->SetStructureFile(structure.Get());
    parameters->SetCreateStructureFile(false);
    // A data path taken from the start-up link wins whenever that file exists.
    if (VRefPtr<VFile> data = FileAt(context.fOutsideDataPath); data && data->Exists()) {
      SetDataFile(parameters, data.Get());
      return true;
    }
    VString stored, resolved;
    ReadStoredDataPath(structure.Get(), stored, resolved);
    // Only a structure that stores a link gets a data file here: its existing resolved file, else
    // the provisioned one, else the default one. With no stored link the data file stays unset and
    // true is still returned.
    if (!stored.IsEmpty()) {
      VFilePath path;
      if (VRefPtr<VFile> linked = FileAt(VFilePath(resolved)); !resolved.IsEmpty() && linked && linked->Exists())
        SetDataFile(parameters, linked.Get());
      else if (!GetProvisionedDefaultDataFileForStructure(structure.Get(), parameters))
        GetDefaultDataFileForStructure(structure.Get(), parameters);
    }
    return true;
  }
  // 3. A client bound to a server: no server connection can be made here.
  if (context.fBuildHardLink) {
    context.fFailure = VString("this application is built as a client of a server; no server connection exists");
    return false;
  }
  // 4.
  VRefPtr<VFile> structure = FileAt(GetBuiltStructurePath(context.fExecutable));
  // A missing structure gives false with fFailure left empty.
  if (!structure || !structure->Exists()) return false;
  parameters->SetStructureFile(structure.Get());
  parameters->SetCreateStructureFile(false);
  // 4.2. A data file named on the command line, unless the mapping or the structure's link names one.
  if (context.fStartOptions) {
    kelp::VJSONValue value = context.fStartOptions->GetProperty(VString("data"));
    VString data;
    if (value.IsString()) value.GetString(data);
    if (VRefPtr<VFile> named = FileAt(VFilePath(data)); !data.IsEmpty() && named && named->Exists())
      SetDataFile(parameters, named.Get());
  }
  if (parameters->GetDataConversionMode() == 0)
    parameters->SetDataConversionMode(GetApplicationDataFileConversionMode(context.fExecutable));
  // 4.3.
  if (UsesDataPathMapping(context)) {
    // A file from the mapping ends the search at once.
    if (auto mapped = VRefPtr<VFile>::Adopt(RetainMappedDataFile(context, structure.Get()))) {
      SetDataFile(parameters, mapped.Get());
      return true;
    }
  }
  // 4.4.
  VString stored, resolved;
  ReadStoredDataPath(structure.Get(), stored, resolved);
  bool found = false;
  // The structure's resolved link is taken when its file exists.
  if (!resolved.IsEmpty()) {
    if (VRefPtr<VFile> linked = FileAt(VFilePath(resolved)); linked && linked->Exists()) {
      SetDataFile(parameters, linked.Get());
      found = true;
    }
  }
  // 4.5.
  if (!found && !stored.IsEmpty()) {
    found = GetProvisionedDefaultDataFileForStructure(structure.Get(), parameters);
    if (!found) {
      auto linked = VRefPtr<VFile>::Adopt(ResolveStoredRelativPath(structure->GetPath(), stored));
      VString name;
      if (linked) linked->GetName(name);
      VFilePath beside = ParentOf(structure->GetPath());
      if (!name.IsEmpty() && beside.ToSubFile(name) && ExistingFile(beside)) {
        SetDataFile(parameters, FileAt(beside).Get());
        found = true;
      }
    }
  } else if (!found) {
    found = GetProvisionedDefaultDataFileForStructure(structure.Get(), parameters);
  }
  // 4.6.
  if (!found && !parameters->GetDataFile()) GetDefaultDataFileForStructure(structure.Get(), parameters);
  // True even when no data file was set.
  return true;
}

// ---------------------------------------------------------------------------------------------
// The database outside the package

void InitDatabaseOutsidePackage(const VFilePath& infoPlist, VOutsidePackageState& state) {
  // Reset first, so a missing, unreadable or false setting leaves fEnabled false and every path
  // empty.
  state = VOutsidePackageState();
  if (!infoPlist.IsValid()) return;
  kelp::StErrorContextInstaller silent(false);
  bool outside = false;
  if (!kelp::VInfoPlistTools::GetKeyValueAsBool(infoPlist, VString("DatabaseOutsidePackage"), outside) || !outside)
    return;
  state.fEnabled = true;
  // The version's read result is not checked; an empty version is refused later by
  // PrepareDatabaseOutsidePackage.
  kelp::VInfoPlistTools::GetKeyValueAsString(infoPlist, VString("CFBundleShortVersionString"), state.fBundleVersion);
}

namespace {

// The start-up link's parameters, or new ones when it is missing or does not parse.
VRefPtr<VDatabaseStartupParameters> ReadStartupLink(const VFilePath& link, bool* outParsed) {
  // Always returns parameters; *outParsed tells whether they came from the link.
  auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
  *outParsed = false;
  VRefPtr<VFile> file = FileAt(link);
  std::string content;
  kelp::StErrorContextInstaller silent(false);
  auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
  // A missing file, an unreadable one or a wrong document element all leave the fresh parameters.
  if (file && file->Exists() && file->GetContent(content) == kelp::VE_OK &&
      kelp::LoadBagFromXML(content, link.GetPath(), VString(kDatabaseShortcutElement), *bag) == kelp::VE_OK) {
    parameters->LoadFromBag(*bag, &link);
    *outParsed = true;
  }
  return parameters;
}

void TakeOutsidePaths(const VDatabaseStartupParameters& parameters, VOutsidePackageState& state) {
  // Only the files the parameters name are copied over; a path they lack keeps its earlier value
  // in state.
  if (VFile* data = parameters.GetDataFile()) state.fOutsideDataPath = data->GetPath();
  if (VFile* structure = parameters.GetStructureFile()) state.fOutsideStructurePath = structure->GetPath();
}

// Copies folder source into destination (the copy keeps the source's name); false, told on the
// standard error stream, when it fails.
bool CopyFolderInto(const VFilePath& source, const VFilePath& destination) {
  auto from = VRefPtr<VFolder>::Adopt(new VFolder(source));
  auto to = VRefPtr<VFolder>::Adopt(new VFolder(destination));
  kelp::StErrorContextInstaller silent(false);
  // The destination is created when missing, then the source is copied into it.
  VError error = to->Exists() ? kelp::VE_OK : to->CreateRecursive();
  if (error == kelp::VE_OK) error = from->CopyTo(destination);
  if (error != kelp::VE_OK) {
    std::fprintf(stderr, "Q7: the folder %s could not be copied into %s\n", source.GetPath().ToUTF8().c_str(),
                 destination.GetPath().ToUTF8().c_str());
    return false;
  }
  return true;
}

// The first file of folder whose extension is one of extensions, or an empty path.
VFilePath FirstFileWithExtension(const VFilePath& folder, std::initializer_list<Q7FileKindText> extensions) {
  std::vector<VRefPtr<VFile>> files;
  kelp::StErrorContextInstaller silent(false);
  VRefPtr<VFolder>::Adopt(new VFolder(folder))->GetContents(&files, nullptr);
  // File order wins over extension order: files [b.ext2, a.ext1] with extensions {ext1, ext2} give
  // b.ext2.
  for (const VRefPtr<VFile>& file : files)
    for (Q7FileKindText extension : extensions)
      if (file->GetPath().MatchExtension(VString(extension), false)) return file->GetPath();
  return {};
}

}  // namespace

void PrepareDatabaseOutsidePackage(const VFilePath& infoPlist, const VFilePath& base, VOutsidePackageState& state) {
  if (!state.fEnabled || !infoPlist.IsValid() || !base.IsValid()) return;
  // 1, 2.
  VString name;
  {
    kelp::StErrorContextInstaller silent(false);
    if (!kelp::VInfoPlistTools::GetKeyValueAsString(infoPlist, VString("CFBundleName"), name)) return;
  }
  // A name or version that is not a plain folder name would lead outside the per-user folder.
  for (const VString* part : {&name, &state.fBundleVersion}) {
    std::string text = part->ToUTF8();
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos) {
      std::fprintf(stderr, "Q7: the application's name or version \"%s\" cannot name a folder\n", text.c_str());
      return;
    }
  }
  // 3, 4.
  VFilePath appFolder = base;
  // Layout: base/name holds the start-up link and UserData; base/name/version receives the copied
  // Database.
  if (!appFolder.ToSubFolder(name)) return;
  VFilePath versionFolder = appFolder;
  VFilePath link = appFolder;
  if (!versionFolder.ToSubFolder(state.fBundleVersion) || !link.ToSubFile(VString(kStartupLinkFileName))) return;
  state.fStartupLinkPath = link;
  // 5. This version has run before: the link says what to open.
  if (VRefPtr<VFolder>::Adopt(new VFolder(versionFolder))->Exists()) {
    bool parsed = false;
    VRefPtr<VDatabaseStartupParameters> parameters = ReadStartupLink(link, &parsed);
    if (parsed) {
      TakeOutsidePaths(*parameters, state);
    } else if (ExistingFile(link)) {
      std::fprintf(stderr, "Q7: the start-up link %s cannot be read\n", link.GetPath().ToUTF8().c_str());
    }
    return;
  }
  // 6. The first run of this version.
  VFilePath package = ParentOf(infoPlist);
  VFilePath packageDatabase = package, packageUserData = package, appUserData = appFolder;
  if (!packageDatabase.ToSubFolder(VString("Database")) || !packageUserData.ToSubFolder(VString("UserData")) ||
      !appUserData.ToSubFolder(VString("UserData")))
    return;
  // The result is not used; when the copy fails, the structure search below finds nothing and no
  // link is written.
  CopyFolderInto(packageDatabase, versionFolder);
  bool hasUserData = VRefPtr<VFolder>::Adopt(new VFolder(packageUserData))->Exists();
  bool userDataCopied = false;
  // UserData is copied only when the package has one and the link or the application's own
  // UserData is missing; when both already exist, the existing user data is kept.
  if (hasUserData && (!ExistingFile(link) || !VRefPtr<VFolder>::Adopt(new VFolder(appUserData))->Exists()))
    userDataCopied = CopyFolderInto(packageUserData, appFolder);
  VFilePath copiedDatabase = versionFolder;
  // The copied structure is looked for in the Database folder inside the version folder.
  copiedDatabase.ToSubFolder(VString("Database"));
  VFilePath structure =
      FirstFileWithExtension(copiedDatabase, {kQ7StructureFileExtension, kQ7CompiledStructureFileExtension});
  // The structure is recorded first; each call reads the link again, changes one entry and writes
  // the whole link back.
  if (structure.IsValid()) UpdateDatabaseOutsidePackageq7Link(state, structure, true);
  // The data file is recorded only when UserData was copied in this run; otherwise the link's data
  // entry stays as it was.
  if (userDataCopied) {
    VFilePath data = FirstFileWithExtension(appUserData, {kQ7DataFileExtension});
    if (data.IsValid()) UpdateDatabaseOutsidePackageq7Link(state, data, false);
  }
}

void UpdateDatabaseOutsidePackageq7Link(VOutsidePackageState& state, const VFilePath& path, bool isStructure) {
  // The link path is set only by PrepareDatabaseOutsidePackage, so without that call (or when it
  // stopped early) this does nothing.
  if (!state.fEnabled || !state.fStartupLinkPath.IsValid()) return;
  bool parsed = false;
  VRefPtr<VDatabaseStartupParameters> parameters = ReadStartupLink(state.fStartupLinkPath, &parsed);
  VRefPtr<VFile> file = FileAt(path);
  if (isStructure) {
    parameters->SetStructureFile(file.Get());
    parameters->SetCreateStructureFile(false);
  } else {
    SetDataFile(parameters.Get(), file.Get());
  }
  auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
  parameters->SaveToBag(*bag);
  VRefPtr<VFile> link = FileAt(state.fStartupLinkPath);
  if (!link) return;
  kelp::StErrorContextInstaller silent(false);
  // The link's folder is created when missing, before the write.
  if (VRefPtr<VFolder> folder = link->GetParent(); folder && !folder->Exists()) folder->CreateRecursive();
  if (WriteBagToFileInXML(*bag, VString(kDatabaseShortcutElement), *link) != kelp::VE_OK)
    std::fprintf(stderr, "Q7: the start-up link %s could not be written\n", state.fStartupLinkPath.GetPath().ToUTF8().c_str());
  // State takes the parameters' paths even when the write failed.
  TakeOutsidePaths(*parameters, state);
}

void DeleteTemporaryUpdateFolder(const VFilePath& executable) {
  // The update folder is looked for in the folder two levels above the executable.
  VFilePath path = ParentOf(ParentOf(executable));
  if (!path.IsValid() || !path.ToSubFolder(VString("UpgradeQ7Client"))) return;
  auto folder = VRefPtr<VFolder>::Adopt(new VFolder(path));
  kelp::StErrorContextInstaller silent(false);
  if (folder->Exists()) folder->Delete(true);
}
