// The recent databases: the favourites folders read into two lists, trimmed, and their shortcut files
// deleted when they lead nowhere, fall off the lists or are cleared.
#include "app/shell/favorites_manager.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include "app/shell/startup_parameters.h"
#include "core/text/file_kinds.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vxml_bag.h"
#include "structure/q7_folders.h"

using kelp::VFile;
using kelp::VFilePath;
using kelp::VFolder;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;

namespace {

// The shortcut files directly in folder, in name order so that ties between equal times always keep
// the same file.
std::vector<VRefPtr<VFile>> ShortcutFilesOf(const VFolder& folder) {
  std::vector<VRefPtr<VFile>> files;
  if (folder.GetContents(&files, nullptr) != kelp::VE_OK) return {};
  std::erase_if(files, [](const VRefPtr<VFile>& file) {
    return !IsQ7DocumentOfKind(file->GetPath(), kQ7LinkFileKind, kQ7LinkFileExtension);
  });
  std::sort(files.begin(), files.end(), [](const VRefPtr<VFile>& a, const VRefPtr<VFile>& b) {
    return a->GetPath().GetPath().ToUTF8() < b->GetPath().GetPath().ToUTF8();
  });
  return files;
}

// Shortcut files written by older versions may hold the user's password, in clear or digested. The
// password is never kept in a favourite: the file is written again without it, and keeps its
// modification time, which is its place in the list.
void RemoveStoredPassword(const VFile& file, VValueBag& bag) {
  namespace keys = StartupParametersBagKeys;
  bool had = false;
  for (const char* key : {keys::password, keys::md5_password}) {
    if (bag.AttributeExists(VString(key))) {
      bag.RemoveAttribute(VString(key));
      had = true;
    }
  }
  if (!had) return;
  std::error_code error;
  std::filesystem::path system(file.GetPath().GetPath().ToUTF8());
  auto time = std::filesystem::last_write_time(system, error);
  if (file.SetContent(kelp::WriteBagToXML(bag, VString(kDatabaseShortcutElement))) != kelp::VE_OK) return;
  if (!error) std::filesystem::last_write_time(system, time, error);
}

// The display name of a local entry: the package's name without ".q7base", or else the structure
// file's own name.
VString LocalDisplayName(const VFile& structure) {
  static const VString kSuffix = VString(".") + VString(std::u16string_view(kQ7PackageExtension));
  VFilePath folder = structure.GetPath();
  VString folderName;
  if (folder.ToParent()) folder.GetName(folderName);
  if (folderName.GetLength() > kSuffix.GetLength() && folderName.ToLowerCase().EndsWith(kSuffix))
    return folderName.SubString(0, folderName.GetLength() - kSuffix.GetLength());
  VString name;
  structure.GetName(name);
  return name;
}

}  // namespace

void SplitServerPath(const VString& serverPath, VString& outHost, VString& outPort, bool& outIsIPv6) {
  std::string text = serverPath.ToUTF8();
  std::string host = text, port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    host = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':') port = text.substr(close + 2);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    size_t colon = text.find(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  outIsIPv6 = host.find(':') != std::string::npos;
  outHost.FromUTF8(host);
  outPort.FromUTF8(port);
}

// ---------------------------------------------------------------------------------------------

void VQ7FavoritesManager::ReloadFavorites() {
  if (fLoadLocal) {
    fLocal.clear();
    _ReloadFavorites(true);
    _TrimFavorites(fLocal);
  }
  if (fLoadRemote) {
    fRemote.clear();
    _ReloadFavorites(false);
    _TrimFavorites(fRemote);
  }
}

void VQ7FavoritesManager::_ReloadFavorites(bool local) {
  kelp::StErrorContextInstaller silent(false);
  auto folder = VRefPtr<VFolder>::Adopt(
      RetainQ7Folder(local ? kQ7Folder_FavoritesLocal : kQ7Folder_FavoritesRemote, true, nullptr));
  if (!folder) return;
  List& list = local ? fLocal : fRemote;
  for (const VRefPtr<VFile>& file : ShortcutFilesOf(*folder)) {
    // A file that cannot be read now (its rights, the disk) is left alone and not listed.
    std::string content;
    if (file->GetContent(content) != kelp::VE_OK) continue;
    auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
    if (kelp::LoadBagFromXML(content, file->GetPath().GetPath(), VString(kDatabaseShortcutElement), *bag) !=
        kelp::VE_OK) {
      file->Delete();
      continue;
    }
    RemoveStoredPassword(*file, *bag);
    auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
    parameters->LoadFromBag(*bag, &file->GetPath());
    kelp::VTime modified;
    if (file->GetTimeAttributes(modified) != kelp::VE_OK) continue;

    Entry entry;
    entry.fPath = file->GetPath();
    if (local) {
      kelp::VFile* structure = parameters->GetStructureFile();
      if (!structure || !structure->Exists()) {
        file->Delete();
        continue;
      }
      entry.fName = LocalDisplayName(*structure);
    } else {
      file->GetPath().GetFileName(entry.fName, false);
      VString host, port;
      bool ipv6 = false;
      SplitServerPath(parameters->GetServerPath(), host, port, ipv6);
      if (!ipv6) entry.fName.AppendUTF8(" - ").AppendString(parameters->GetServerPath());
    }
    list.emplace(modified, entry);  // a time already listed keeps its first file
  }
}

void VQ7FavoritesManager::_TrimFavorites(List& list) {
  if (list.size() <= fMaximumCount) return;
  kelp::StErrorContextInstaller silent(false);
  auto first = std::next(list.begin(), ptrdiff_t(fMaximumCount));
  for (auto it = first; it != list.end(); ++it) {
    auto file = VRefPtr<VFile>::Adopt(new VFile(it->second.fPath));
    file->Delete();
  }
  list.erase(first, list.end());
}

void VQ7FavoritesManager::_DeleteFavoriteFiles(int32_t folderKind) {
  kelp::StErrorContextInstaller silent(false);
  auto folder = VRefPtr<VFolder>::Adopt(RetainQ7Folder(folderKind, false, nullptr));
  if (!folder || !folder->Exists()) return;
  for (const VRefPtr<VFile>& file : ShortcutFilesOf(*folder)) file->Delete();
}

void VQ7FavoritesManager::DeleteLocalFavoriteFiles() { _DeleteFavoriteFiles(kQ7Folder_FavoritesLocal); }

void VQ7FavoritesManager::DeleteRemoteFavoriteFiles() { _DeleteFavoriteFiles(kQ7Folder_FavoritesRemote); }

void VQ7FavoritesManager::GetFavoriteNames(bool local, std::vector<VString>& out) const {
  out.clear();
  for (const auto& [time, entry] : local ? fLocal : fRemote) {
    (void)time;
    out.push_back(entry.fName);
  }
}

bool VQ7FavoritesManager::GetFavoritePath(bool local, int64_t number, VFilePath& outPath) const {
  const List& list = local ? fLocal : fRemote;
  if (number < 1 || uint64_t(number) > list.size()) {
    outPath = VFilePath();
    return false;
  }
  outPath = std::next(list.begin(), ptrdiff_t(number - 1))->second.fPath;
  return true;
}
