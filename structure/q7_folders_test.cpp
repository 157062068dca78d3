// The folders by kind: XDG roots, database folders with and without files, create, cache kinds.
#include "structure/q7_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "structure/q7_database.h"
#include "platform/basalt/vfolder.h"

using kelp::VString;

namespace {

// Returns the retained folder's full path as UTF-8 and releases the reference, so no call leaves a
// folder held; a null folder gives "", which the expectations below use to mean no folder for that
// kind.
std::string PathOf(int32_t kind, bool create, const VQ7Database* database) {
  kelp::VFolder* folder = RetainQ7Folder(kind, create, database);
  if (!folder) return "";
  std::string path = folder->GetPath().GetPath().ToUTF8();
  folder->Release();
  return path;
}

}  // namespace

TEST(Q7Folders, KindsWithAndWithoutDatabase) {
  char pattern[] = "/tmp/q7_folders_XXXXXX";
  std::string root = mkdtemp(pattern);
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  // HOME must be set as well, since the relative cache setting makes caches fall back to ".cache"
  // below it (see the client caches expectation).
  setenv("XDG_CACHE_HOME", "relative/cache", 1);  // not absolute: the default below home
  setenv("HOME", (root + "/home").c_str(), 1);

  EXPECT_EQ(PathOf(kQ7Folder_UserPreferences, false, nullptr), "");  // missing, not made
  EXPECT_EQ(PathOf(kQ7Folder_UserPreferences, true, nullptr), root + "/config/Q7/");
  EXPECT_EQ(PathOf(kQ7Folder_ClientCaches, true, nullptr), root + "/home/.cache/Q7/");
  // Without a database, the data folder kind and kind 15 give no folder even with create set.
  EXPECT_EQ(PathOf(kQ7Folder_DataFolder, true, nullptr), "");
  EXPECT_EQ(PathOf(15, true, nullptr), "");
  EXPECT_EQ(PathOf(kQ7Folder_SystemSupport, true, nullptr), "");  // never created
  // None of the calls above made the XDG data folder below home.
  EXPECT_FALSE(std::filesystem::exists(root + "/home/.local/share"));

  // A database named Base whose structure file is root/db/Base.Q7B and which has no data file yet:
  // structure-side kinds resolve below root/db/, and database preferences resolve below the
  // configuration root under the database's name.
  auto database = kelp::VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  database->SetName(VString("Base"));
  database->SetStructureFilePath(kelp::VFilePath(VString((root + "/db/Base.Q7B").c_str())));
  EXPECT_EQ(PathOf(kQ7Folder_DataFolder, true, database.Get()), "");  // no data file
  EXPECT_EQ(PathOf(kQ7Folder_StructureFolder, true, database.Get()), root + "/db/");
  EXPECT_EQ(PathOf(kQ7Folder_Logs, true, database.Get()), root + "/db/Logs/");
  EXPECT_EQ(PathOf(kQ7Folder_DatabaseResourcesCache, true, database.Get()), root + "/db/Resources/Cache/");
  EXPECT_EQ(PathOf(kQ7Folder_StructurePreferences, false, database.Get()), "");
  EXPECT_EQ(PathOf(kQ7Folder_DatabasePreferences, true, database.Get()), root + "/config/Q7/Base/");
  EXPECT_EQ(PathOf(kQ7Folder_FavoritesLocal, true, database.Get()), root + "/config/Q7/Favorites v16/Local/");
  EXPECT_EQ(PathOf(kQ7Folder_MacExtensions, true, database.Get()), root + "/db/MacQ7X/");
  // Once a data file path is set, data preferences resolve to a "Preferences" folder beside the
  // data file.
  database->SetDataFilePath(kelp::VFilePath(VString((root + "/data/Base.Q7D").c_str())));
  EXPECT_EQ(PathOf(kQ7Folder_DataPreferences, true, database.Get()), root + "/data/Preferences/");

  VString path("unchanged");
  GetQ7FolderPathFromLanguageSelector(database.Get(), path, 3, true);  // local host: unchanged
  EXPECT_EQ(path, VString("unchanged"));
  // Selector 7 resolves to the database's Logs folder, made when missing.
  GetQ7FolderPathFromLanguageSelector(database.Get(), path, 7, false);  // always made
  EXPECT_EQ(path.ToUTF8(), root + "/db/Logs/");
  // Selector 42 leaves the path equal to the Logs folder, whether the call set it again or kept
  // it.
  GetQ7FolderPathFromLanguageSelector(database.Get(), path, 42, false);
  EXPECT_EQ(path.ToUTF8(), root + "/db/Logs/");
  // Only the temporary tree is removed; the environment variables stay set for later tests in the
  // process.
  std::filesystem::remove_all(root);
}

TEST(Q7Folders, CacheKinds) {
  // Each pair is a kind and its expected cache kind: kinds 20, 22, 24, 30, 32 and 40 map to the
  // next odd kind, those odd kinds map to themselves, and 39, 0 and 15 have no cache kind (-1).
  for (auto [kind, cache] : std::initializer_list<std::pair<int, int>>{
           {20, 21}, {21, 21}, {22, 23}, {23, 23}, {24, 25}, {25, 25}, {30, 31}, {31, 31}, {32, 33}, {33, 33},
           {39, -1}, {40, 41}, {41, 41}, {0, -1}, {15, -1}})
    EXPECT_EQ(GetCacheFolderKind(kind), cache) << kind;
}
