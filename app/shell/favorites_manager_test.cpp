// The recent databases: favourite shortcut files written by the test in a per-user folder of its own,
// read into lists that are ordered by modification time, trimmed, named, and cleaned of files that
// lead nowhere, cannot be parsed or hold a password.
#include "app/shell/favorites_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/basalt/vurl.h"

namespace {

namespace fs = std::filesystem;
using kelp::VFilePath;
using kelp::VString;

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Favorites : public ::testing::Test {
 protected:
  void SetUp() override {
    fFolder = fs::temp_directory_path() / ("q7-favorites-" + std::to_string(getpid()));
    fs::remove_all(fFolder);
    fs::create_directories(fFolder / "config");
    setenv("XDG_CONFIG_HOME", (fFolder / "config").c_str(), 1);
    fLocal = fFolder / "config" / "Q7" / "Favorites v16" / "Local";
    fRemote = fFolder / "config" / "Q7" / "Favorites v16" / "Remote";
    fBase = fs::file_time_type::clock::now() - std::chrono::hours(24);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(fFolder);
  }

  // A shortcut file with content, modified minutesAgo before the base time's next day.
  fs::path Write(const fs::path& folder, const std::string& name, const std::string& content, int age) {
    fs::create_directories(folder);
    fs::path file = folder / name;
    std::ofstream(file) << content;
    fs::last_write_time(file, fBase - std::chrono::minutes(age));
    return file;
  }
  // A structure file (made on disk) and a local shortcut to it.
  fs::path WriteLocal(const std::string& name, const std::string& structure, int age) {
    fs::path path = fFolder / "bases" / structure;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "structure";
    std::string url = kelp::VURL::MakeFileURL(VFilePath(VString(path.c_str()))).ToUTF8();
    return Write(fLocal, name, "<database_shortcut structure_file=\"" + url + "\"/>", age);
  }
  fs::path WriteRemote(const std::string& name, const std::string& server, int age, const std::string& extra = "") {
    return Write(fRemote, name,
                 "<database_shortcut is_remote=\"true\" server_database_name=\"Base\" server_path=\"" + server +
                     "\"" + extra + "/>",
                 age);
  }
  static std::vector<std::string> Names(const VQ7FavoritesManager& manager, bool local) {
    std::vector<VString> names;
    manager.GetFavoriteNames(local, names);
    std::vector<std::string> out;
    for (const VString& name : names) out.push_back(name.ToUTF8());
    return out;
  }

  fs::path fFolder, fLocal, fRemote;
  fs::file_time_type fBase;
};

TEST_F(Favorites, TheLocalListKeepsTheNewestAndDeletesWhatLeadsNowhere) {
  // Sixteen good shortcuts, "Base0" the newest, and two more: the three oldest fall off.
  for (int i = 0; i < 16; ++i) {
    std::string name = "Base" + std::to_string(i);
    WriteLocal(name + ".Q7Link", name + ".q7base/" + name + ".Q7B", i * 10);
  }
  fs::path plain = WriteLocal("Plain.Q7Link", "Loose/Plain.Q7B", 5);                // outside a package
  fs::path gone = Write(fLocal, "Gone.Q7Link", "<database_shortcut structure_file=\"file:///nowhere/X.Q7B\"/>", 1);
  fs::path damaged = Write(fLocal, "Damaged.Q7Link", "<database_shortcut structure_file=", 2);
  fs::path foreign = Write(fLocal, "Notes.txt", "<database_shortcut/>", 3);
  fs::path twin = WriteLocal("Twin.Q7Link", "Twin.q7base/Twin.Q7B", 20);          // Base2's time, read later
  WriteLocal("Suffix.Q7Link", ".q7base/Only.Q7B", 15);        // the folder is just the suffix

  VQ7FavoritesManager manager;
  manager.ReloadFavorites();
  std::vector<std::string> names = Names(manager, true);
  ASSERT_EQ(names.size(), 15u);
  EXPECT_EQ(names[0], "Base0");
  EXPECT_EQ(names[1], "Plain.Q7B");
  EXPECT_EQ(names[2], "Base1");
  EXPECT_EQ(names[3], "Only.Q7B");
  EXPECT_EQ(names[4], "Base2");  // of two files with one time, the first by name
  EXPECT_EQ(names[14], "Base12");
  for (int trimmed : {13, 14, 15}) EXPECT_FALSE(fs::exists(fLocal / ("Base" + std::to_string(trimmed) + ".Q7Link")));
  EXPECT_TRUE(fs::exists(fLocal / "Base12.Q7Link"));
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(damaged));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(twin));  // not listed, not deleted

  VFilePath path;
  EXPECT_TRUE(manager.GetFavoritePath(true, 2, path));
  EXPECT_EQ(path.GetPath().ToUTF8(), plain.string());
  EXPECT_TRUE(manager.GetFavoritePath(true, 15, path));
  for (int64_t outside : {0, 16, -1}) {
    EXPECT_FALSE(manager.GetFavoritePath(true, outside, path)) << outside;
    EXPECT_TRUE(path.IsEmpty()) << outside;
  }
  // The remote folder was made empty; a second reload gives the same list.
  EXPECT_TRUE(fs::is_directory(fRemote));
  EXPECT_TRUE(Names(manager, false).empty());
  manager.ReloadFavorites();
  EXPECT_EQ(Names(manager, true), names);
}

TEST_F(Favorites, RemoteEntriesAreNamedWithTheirServerAndNeverKeepAPassword) {
  WriteRemote("Office.Q7Link", "192.168.0.5:19813", 1);
  WriteRemote("Lab.Q7Link", "[fe80::1]:19813", 2);
  WriteRemote("Bare6.Q7Link", "fe80::2", 3);
  fs::path old = WriteRemote("Old.Q7Link", "db.example.test:19813", 4,
                             " user_name=\"Ann\" password=\"secret\" md5_password=\"00ff\"");
  auto before = fs::last_write_time(old);
  // A file that cannot be read (a link to nothing) is not listed and stays.
  fs::create_symlink(fFolder / "missing-target", fRemote / "Broken.Q7Link");

  VQ7FavoritesManager manager;
  manager.SetLoadLocal(false);
  manager.ReloadFavorites();
  EXPECT_EQ(Names(manager, false),
            (std::vector<std::string>{"Office - 192.168.0.5:19813", "Lab", "Bare6", "Old - db.example.test:19813"}));
  EXPECT_FALSE(fs::exists(fLocal));  // the local list was not loaded
  std::string rewritten = Read(old);
  EXPECT_EQ(rewritten.find("secret"), std::string::npos);
  EXPECT_EQ(rewritten.find("00ff"), std::string::npos);
  EXPECT_NE(rewritten.find("user_name=\"Ann\""), std::string::npos);
  EXPECT_NE(rewritten.find("server_path=\"db.example.test:19813\""), std::string::npos);
  EXPECT_EQ(fs::last_write_time(old), before);  // its place in the list is kept
  EXPECT_TRUE(fs::is_symlink(fRemote / "Broken.Q7Link"));
}

TEST_F(Favorites, ClearingDeletesOnlyShortcutFiles) {
  VQ7FavoritesManager manager;
  manager.DeleteLocalFavoriteFiles();  // no folder: none is made
  EXPECT_FALSE(fs::exists(fLocal));
  WriteLocal("A.Q7Link", "A.q7base/A.Q7B", 1);
  WriteRemote("B.Q7Link", "host:1", 1);
  fs::path other = Write(fRemote, "keep.xml", "<x/>", 1);
  manager.DeleteLocalFavoriteFiles();
  manager.DeleteRemoteFavoriteFiles();
  EXPECT_FALSE(fs::exists(fLocal / "A.Q7Link"));
  EXPECT_FALSE(fs::exists(fRemote / "B.Q7Link"));
  EXPECT_TRUE(fs::exists(other));
  manager.ReloadFavorites();
  EXPECT_EQ(manager.CountFavorites(true) + manager.CountFavorites(false), 0u);
}

}  // namespace
