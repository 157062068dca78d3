// VLocalizationManager: the loaded files, their change stamps and the table of strings built from
// them.
#include "platform/marlo/vlocalization_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/marlo/vxliff_reader.h"

namespace kelp {

// What a file looked like on disk when it was read: a file whose stamp changes is read again.
struct FileStamp {
  bool fExists = false;
  sLONG8 fSize = 0;
  sLONG8 fSeconds = 0;
  sLONG8 fNanoseconds = 0;
  uLONG8 fDevice = 0;
  uLONG8 fInode = 0;  // an editor that saves through a new file changes it even within a tick
  bool operator==(const FileStamp&) const = default;
};

struct VLocalizationManager::LoadedFile {
  VFilePath fPath;
  FileStamp fStamp;
  bool fRead = false;          // fDocument holds what the file said at some point
  VXLIFFDocument fDocument;
};

// A load request: a folder's default localization folders, or one file.
struct VLocalizationManager::Source {
  VRefPtr<VFolder> fFolder;  // set for LoadDefaultLocalizationFolders
  VRefPtr<VFile> fFile;      // set for LoadFile
};

// The strings of every loaded file, first file first.
struct VLocalizationManager::Catalog {
  std::unordered_map<VString, VString> fKeyed;
  std::map<std::pair<sLONG, sLONG>, VString> fNumbered;  // (group, index)
  std::unordered_map<VString, std::vector<VString>> fNamedGroups;
  std::vector<VXLIFFResourceGroup> fResourceGroups;  // of every "x-...#" type but numbered strings
};

namespace {

FileStamp StampOf(const VFilePath& path) {
  FileStamp stamp;
  struct stat info;
  if (stat(GetSystemPath(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return stamp;
  stamp.fExists = true;
  stamp.fSize = info.st_size;
  stamp.fSeconds = info.st_mtim.tv_sec;
  stamp.fNanoseconds = info.st_mtim.tv_nsec;
  stamp.fDevice = info.st_dev;
  stamp.fInode = info.st_ino;
  return stamp;
}

// A whole decimal number with an optional '-' sign, within 32 bits; false for anything else.
bool ParseNumber(const VString& text, sLONG& outNumber) {
  std::u16string_view s = text.View();
  bool negative = !s.empty() && s.front() == u'-';
  if (negative) s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return false;
  sLONG8 value = 0;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c - u'0');
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  outNumber = sLONG(value);
  return true;
}

const VString kNumberedStringsType("x-STR#");

// Below this many bytes to read, a second thread costs more than it saves.
constexpr sLONG8 kParallelReadBytes = 64 * 1024;

// The resource groups of a document (numbered strings aside), with their own units; a group whose
// type and id an earlier file gave is skipped.
void AddResourceGroups(const VXLIFFDocument& document, std::vector<VXLIFFResourceGroup>& groups) {
  std::vector<sLONG> taken(document.fGroups.size(), -1);
  for (size_t g = 0; g < document.fGroups.size(); ++g) {
    const VXLIFFGroup& group = document.fGroups[g];
    if (group.fResType == kNumberedStringsType || !document.IsInResourceGroup(sLONG(g))) continue;
    if (group.fResType.IsEmpty()) continue;
    bool known = false;
    for (const VXLIFFResourceGroup& other : groups)
      if (!group.fID.IsEmpty() && other.fGroup.fResType == group.fResType && other.fGroup.fID == group.fID) known = true;
    if (known) continue;
    taken[g] = sLONG(groups.size());
    groups.push_back({group, {}});
  }
  for (const VXLIFFUnit& unit : document.fUnits)
    if (unit.fGroup >= 0 && taken[size_t(unit.fGroup)] >= 0) groups[size_t(taken[size_t(unit.fGroup)])].fUnits.push_back(unit);
}

void AddDocument(const VXLIFFDocument& document, std::unordered_map<VString, VString>& keyed,
                 std::map<std::pair<sLONG, sLONG>, VString>& numbered,
                 std::unordered_map<VString, std::vector<VString>>& namedGroups) {
  // Named groups: the first group of a name across all files wins, whole.
  std::vector<std::vector<VString>*> groupLists(document.fGroups.size(), nullptr);
  for (size_t g = 0; g < document.fGroups.size(); ++g) {
    const VString& name = document.fGroups[g].fResName;
    if (name.IsEmpty()) continue;
    auto [it, added] = namedGroups.try_emplace(name);
    if (added) groupLists[g] = &it->second;
  }
  for (const VXLIFFUnit& unit : document.fUnits) {
    if (unit.fGroup >= 0) {
      const VXLIFFGroup& group = document.fGroups[size_t(unit.fGroup)];
      if (std::vector<VString>* list = groupLists[size_t(unit.fGroup)]) list->push_back(unit.fText);
      sLONG groupNumber, index;
      if (group.fResType == kNumberedStringsType && ParseNumber(group.fID, groupNumber) &&
          ParseNumber(unit.fResName, index))
        numbered.try_emplace({groupNumber, index}, unit.fText);
    }
    if (!unit.fResName.IsEmpty() && !document.IsInResourceGroup(unit.fGroup))
      keyed.try_emplace(unit.fResName, unit.fText);
  }
}

}  // namespace

VLocalizationManager::VLocalizationManager(DialectCode dialect)
    : fDialect(dialect), fCatalog(std::make_shared<const Catalog>()) {}

VLocalizationManager::~VLocalizationManager() = default;

std::shared_ptr<const VLocalizationManager::Catalog> VLocalizationManager::GetCatalog() const {
  std::lock_guard lock(fCatalogMutex);
  return fCatalog;
}

std::vector<VFilePath> VLocalizationManager::ListFiles() const {
  std::vector<VFilePath> paths;
  auto add = [&paths](const VFilePath& path) {
    for (const VFilePath& p : paths)
      if (p == path) return;
    paths.push_back(path);
  };
  StErrorContextInstaller errors(false);  // a folder that vanished simply lists nothing
  for (const Source& source : fSources) {
    if (source.fFile) {
      add(source.fFile->GetPath());
      continue;
    }
    std::vector<VRefPtr<VFolder>> folders, more;
    GetLocalizationFoldersWithDialect(*source.fFolder, fDialect, folders);
    if (fDialect != DC_ENGLISH_US && GetLocalizationFoldersWithDialect(*source.fFolder, DC_ENGLISH_US, more))
      folders.insert(folders.end(), more.begin(), more.end());
    for (const VRefPtr<VFolder>& folder : folders) {
      std::vector<VRefPtr<VFile>> files;
      if (folder->GetContents(&files, nullptr) != VE_OK) continue;
      for (const VRefPtr<VFile>& file : files) {
        VString extension;
        file->GetPath().GetExtension(extension);
        if (extension == VString("xlf")) add(file->GetPath());
      }
    }
  }
  return paths;
}

bool VLocalizationManager::Refresh() {
  std::vector<LoadedFile> files;
  std::vector<size_t> toRead;  // in files
  for (const VFilePath& path : ListFiles()) {
    LoadedFile entry;
    entry.fPath = path;
    bool known = false;
    for (LoadedFile& old : fFiles)
      if (old.fPath == path) {
        entry = std::move(old);
        known = true;
        break;
      }
    FileStamp stamp = StampOf(path);
    if (!known || !(stamp == entry.fStamp)) {
      entry.fStamp = stamp;
      toRead.push_back(files.size());
    }
    files.push_back(std::move(entry));
  }

  // The documents are independent: a second thread reads its share, which takes the program's
  // start about half of the parsing time (the files are read at every start). The catalog is
  // built from them afterwards, in the files' order, exactly as if one thread had read them all.
  std::vector<VXLIFFDocument> documents(toRead.size());
  std::vector<unsigned char> read(toRead.size(), 0);  // each written by one thread; seen after the join
  std::sort(toRead.begin(), toRead.end(),
            [&files](size_t a, size_t b) { return files[a].fStamp.fSize > files[b].fStamp.fSize; });
  std::atomic<size_t> next{0};
  auto readShare = [&] {
    StErrorContextInstaller errors(false);  // a bad file is answered by the boolean result
    for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < toRead.size();) {
      bool ok = false;
      try {
        VRefPtr<VFile> file = VRefPtr<VFile>::Adopt(new VFile(files[toRead[k]].fPath));
        ok = ReadXLIFFFile(*file, documents[k]) == VE_OK;
      } catch (...) {  // out of memory on this file: it counts as not read
      }
      read[k] = ok;
    }
  };
  std::thread helper;
  sLONG8 bytes = 0;
  for (size_t index : toRead) bytes += files[index].fStamp.fSize;
  if (toRead.size() > 1 && bytes >= kParallelReadBytes) {
    try {
      helper = std::thread(readShare);
    } catch (const std::system_error&) {  // no thread to be had: this one reads them all
    }
  }
  readShare();
  if (helper.joinable()) helper.join();

  bool allRead = true;
  for (size_t k = 0; k < toRead.size(); ++k) {
    LoadedFile& entry = files[toRead[k]];
    if (read[k]) {
      entry.fDocument = std::move(documents[k]);
      entry.fRead = true;
    } else {
      allRead = false;
    }
  }
  fFiles = std::move(files);

  auto catalog = std::make_shared<Catalog>();
  for (const LoadedFile& file : fFiles)
    if (file.fRead) {
      AddDocument(file.fDocument, catalog->fKeyed, catalog->fNumbered, catalog->fNamedGroups);
      AddResourceGroups(file.fDocument, catalog->fResourceGroups);
    }
  std::lock_guard lock(fCatalogMutex);
  fCatalog = std::move(catalog);
  return allRead;
}

bool VLocalizationManager::LoadDefaultLocalizationFolders(const VFolder& folder) {
  std::lock_guard lock(fLoadMutex);
  Source source;
  source.fFolder = VRefPtr<VFolder>::Adopt(new VFolder(folder.GetPath()));
  fSources.push_back(std::move(source));
  Refresh();
  std::vector<VRefPtr<VFolder>> own;
  return GetLocalizationFoldersWithDialect(folder, fDialect, own);
}

bool VLocalizationManager::LoadFile(const VFile& file) {
  std::lock_guard lock(fLoadMutex);
  Source source;
  source.fFile = VRefPtr<VFile>::Adopt(new VFile(file.GetPath()));
  fSources.push_back(std::move(source));
  Refresh();
  for (const LoadedFile& loaded : fFiles)
    if (loaded.fPath == file.GetPath()) return loaded.fRead && loaded.fStamp.fExists;
  return false;
}

bool VLocalizationManager::ReloadIfNeeded() {
  std::lock_guard lock(fLoadMutex);
  return Refresh();
}

bool VLocalizationManager::LocalizeStringWithKey(const VString& key, VString& outText) const {
  auto catalog = GetCatalog();
  auto it = catalog->fKeyed.find(key);
  if (it == catalog->fKeyed.end()) return false;
  outText = it->second;
  return true;
}

bool VLocalizationManager::LocalizeStringWithSTRSharpCodes(sLONG group, sLONG index, VString& outText) const {
  auto catalog = GetCatalog();
  auto it = catalog->fNumbered.find({group, index});
  if (it == catalog->fNumbered.end()) return false;
  outText = it->second;
  return true;
}

bool VLocalizationManager::GetStringsOfSTRSharpGroup(sLONG group, std::vector<VString>& outStrings) const {
  auto catalog = GetCatalog();
  auto it = catalog->fNumbered.lower_bound({group, INT32_MIN});
  if (it == catalog->fNumbered.end() || it->first.first != group) return false;
  outStrings.clear();
  for (; it != catalog->fNumbered.end() && it->first.first == group; ++it) outStrings.push_back(it->second);
  return true;
}

bool VLocalizationManager::GetStringsOfGroup(const VString& name, std::vector<VString>& outStrings) const {
  auto catalog = GetCatalog();
  auto it = catalog->fNamedGroups.find(name);
  if (it == catalog->fNamedGroups.end()) return false;
  outStrings = it->second;
  return true;
}

bool VLocalizationManager::GetResourceGroups(const VString& resType, std::vector<VXLIFFResourceGroup>& outGroups) const {
  auto catalog = GetCatalog();
  outGroups.clear();
  for (const VXLIFFResourceGroup& group : catalog->fResourceGroups)
    if (group.fGroup.fResType == resType) outGroups.push_back(group);
  return !outGroups.empty();
}

}  // namespace kelp
