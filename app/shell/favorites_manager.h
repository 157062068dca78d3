// VQ7FavoritesManager: the recently opened databases, kept as database shortcut files in the local and
// the remote favourites folders of the user's preferences, listed newest first and trimmed to a
// maximum count; the open-recent menu and the user environment read its lists.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"

class VQ7FavoritesManager : public kelp::VObject {
 public:
  // The number of entries each list keeps.
  static constexpr uint64_t kDefaultMaximumCount = 15;

  // Rebuilds the local list, then the remote one (each only when its load flag is set): each list is
  // cleared, read from its folder (made when missing) and trimmed to the maximum count. Shortcut files
  // that are malformed, that lead to a structure file that is gone (local) or that fall off the end
  // are deleted; errors stay hidden from the user.
  void ReloadFavorites();
  // Delete every shortcut file of the local or the remote favourites folder (a missing folder is not
  // made). The lists keep what they held until the next reload.
  void DeleteLocalFavoriteFiles();
  void DeleteRemoteFavoriteFiles();

  // The display names of the local or remote list, newest first, in place of out's contents.
  void GetFavoriteNames(bool local, std::vector<kelp::VString>& out) const;
  // The shortcut file of entry number (from 1) of the local or remote list; false, path emptied, for
  // a number below 1 or beyond the list.
  bool GetFavoritePath(bool local, int64_t number, kelp::VFilePath& outPath) const;
  size_t CountFavorites(bool local) const { return (local ? fLocal : fRemote).size(); }

  void SetLoadLocal(bool load) { fLoadLocal = load; }
  void SetLoadRemote(bool load) { fLoadRemote = load; }
  void SetMaximumCount(uint64_t count) { fMaximumCount = count; }
  uint64_t GetMaximumCount() const { return fMaximumCount; }

 private:
  struct Entry {
    kelp::VString fName;     // shown in the menus
    kelp::VFilePath fPath;   // the shortcut file
  };
  // Newest first; keys are the shortcut files' modification times, unique.
  using List = std::map<kelp::VTime, Entry, std::greater<kelp::VTime>>;

  void _ReloadFavorites(bool local);
  void _TrimFavorites(List& list);
  static void _DeleteFavoriteFiles(int32_t folderKind);

  bool fLoadLocal = true;
  bool fLoadRemote = true;
  uint64_t fMaximumCount = kDefaultMaximumCount;
  List fLocal;
  List fRemote;
};

// The host of a server path ("host:port", "[v6]:port" or a bare IPv6 address) and whether it is an
// IPv6 address.
void SplitServerPath(const kelp::VString& serverPath, kelp::VString& outHost, kelp::VString& outPort, bool& outIsIPv6);
