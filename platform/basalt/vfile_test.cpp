/*
 * Exercises VFile and VFolder against a real temporary folder: creating, writing, reading,
 * renaming, moving, copying and deleting files and folders, what each refuses, and which error
 * code and "path" parameter each failure reports. Every test gets a fresh folder from mkdtemp. At
 * resolves a relative path under it into a VFilePath, with a trailing "/" making it a folder, and
 * Sys gives the same location as a system path for direct POSIX calls. Write and Read set up and
 * check content, and ExpectError runs one operation inside its own error context so that errors
 * left by earlier steps cannot satisfy its checks.
 */
#include "platform/basalt/vfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vtime.h"

using namespace kelp;

namespace {

// A fresh folder made with mkdtemp for each test, removed with everything in it at the end.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "q7-file-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fRoot = pattern;
    // The trailing "/" makes fRootPath a folder path, which At resolves relative names against.
    ASSERT_TRUE(fRootPath.FromFullPath(VString(fRoot + "/")));
  }
  void TearDown() override {
    std::error_code ec;
    // Owner permissions are restored first so remove_all can enter folders a test made read-only,
    // such as the 0555 "locked" folder.
    std::filesystem::permissions(fRoot, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(fRoot, ec);
  }

  // The path of relative inside the test folder (a folder when it ends with "/").
  VFilePath At(const std::string& relative) const {
    VFilePath p;
    // The streamed relative name identifies the failing input in the test output.
    EXPECT_TRUE(VFilePath::ResolveRelative(fRootPath, VString(relative), p)) << relative;
    return p;
  }
  VRefPtr<VFile> File(const std::string& relative) const {
    return VRefPtr<VFile>::Adopt(new VFile(At(relative)));
  }
  VRefPtr<VFolder> Folder(const std::string& relative) const {
    return VRefPtr<VFolder>::Adopt(new VFolder(At(relative)));
  }
  std::string Sys(const std::string& relative) const { return fRoot + "/" + relative; }
  void Write(const std::string& relative, const std::string& content) const {
    // Written with std::ofstream, so the setup goes around VFile.
    std::ofstream(Sys(relative), std::ios::binary) << content;
  }
  std::string Read(const std::string& relative) const {
    std::string content;
    EXPECT_EQ(File(relative)->GetContent(content), VE_OK) << relative;
    return content;
  }
  // The entries of a folder, sorted, as "name" and "name/".
  std::vector<std::string> List(const std::string& relative) const {
    std::vector<VRefPtr<VFile>> files;
    std::vector<VRefPtr<VFolder>> folders;
    // GetContents returns each group sorted by name, so tests can compare against a fixed vector.
    EXPECT_EQ(Folder(relative)->GetContents(&files, &folders), VE_OK);
    std::vector<std::string> names;
    VString name;
    for (auto& f : folders) {
      f->GetName(name);
      // The "/" suffix tells folders from files in the compared list.
      names.push_back(name.ToUTF8() + "/");
    }
    for (auto& f : files) {
      f->GetName(name);
      names.push_back(name.ToUTF8());
    }
    return names;
  }

  std::string fRoot;    // system path of the test folder, without a trailing "/"
  VFilePath fRootPath;  // the same as a folder path
};

// Runs an operation in its own error context and checks both the code and the "path" parameter.
template <class F>
void ExpectError(VError expected, const VFilePath& path, F&& operation) {
  // A freshly installed context means GetLast sees only what the operation itself pushed.
  StErrorContextInstaller errors(false);
  EXPECT_EQ(operation(), expected);
  // ASSERT stops the check before a missing last error would be dereferenced.
  ASSERT_NE(errors.GetContext().GetLast(), nullptr);
  EXPECT_EQ(errors.GetContext().GetLastError(), expected);
  // Each test passes the path it expects to be named: the target when the target is taken, the
  // source otherwise.
  EXPECT_EQ(errors.GetContext().GetLast()->GetParameter("path"), path.GetPath());
}

// The same fixture, for the folder tests.
using FolderTest = FileTest;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Files

TEST_F(FileTest, CreateWriteReadRenameDelete) {
  VRefPtr<VFile> file = File("notes.txt");
  EXPECT_FALSE(file->Exists());
  ASSERT_EQ(file->Create(), VE_OK);
  EXPECT_TRUE(file->Exists());
  // A second Create must fail and name the file, instead of succeeding over the existing one.
  ExpectError(VE_FILE_ALREADY_EXISTS, file->GetPath(), [&] { return file->Create(); });

  ASSERT_EQ(file->SetContent("first line\n"), VE_OK);
  EXPECT_EQ(Read("notes.txt"), "first line\n");
  sLONG8 size = -1;
  EXPECT_EQ(file->GetSize(size), VE_OK);
  // That is 11 bytes: the ten characters of "first line" plus the newline.
  EXPECT_EQ(size, 11);
  VTime modified;
  EXPECT_EQ(file->GetTimeAttributes(modified), VE_OK);
  // The modification time only needs to fall within a minute of now, which tolerates slow runs and
  // coarse clocks.
  EXPECT_LT(std::abs(VTime::Now().Substract(modified).ConvertToSeconds()), 60);

  VRefPtr<VFile> renamed;
  ASSERT_EQ(file->Rename(VString("renamed.txt"), &renamed), VE_OK);
  EXPECT_FALSE(file->Exists());
  ASSERT_TRUE(renamed);
  // The renamed file stays in its folder, and only the last name changes.
  EXPECT_EQ(renamed->GetPath(), At("renamed.txt"));
  EXPECT_EQ(Read("renamed.txt"), "first line\n");

  ASSERT_EQ(renamed->Delete(), VE_OK);
  EXPECT_FALSE(renamed->Exists());
  ExpectError(VE_FILE_NOT_FOUND, renamed->GetPath(), [&] { return renamed->Delete(); });
  std::string content = "kept";
  ExpectError(VE_FILE_NOT_FOUND, renamed->GetPath(), [&] { return renamed->GetContent(content); });
  // A failed GetContent leaves the out string untouched.
  EXPECT_EQ(content, "kept");
}

TEST_F(FileTest, RenameRefusesBadNamesAndNeverReplaces) {
  Write("a.txt", "A");
  Write("b.txt", "B");
  VRefPtr<VFile> a = File("a.txt");
  // The empty name, "..", a name with a slash and a name climbing out of the folder are each
  // refused with VE_INVALID_PATH.
  for (const char* bad : {"", "..", "x/y", "../escape.txt"}) {
    // A context per name keeps the errors pushed by one attempt apart from the next.
    StErrorContextInstaller errors(false);
    EXPECT_EQ(a->Rename(VString(bad)), VE_INVALID_PATH) << bad;
  }
  // Renaming onto an existing file reports the target's path and leaves both files and the listing
  // unchanged.
  ExpectError(VE_FILE_ALREADY_EXISTS, At("b.txt"), [&] { return a->Rename(VString("b.txt")); });
  EXPECT_EQ(Read("a.txt"), "A");
  EXPECT_EQ(Read("b.txt"), "B");
  EXPECT_EQ(List(""), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(FileTest, SetContentReplacesWholeFilesOnly) {
  Write("data.bin", "old content that is longer");
  // An unusual mode lets the test check that SetContent keeps the file's permissions.
  ASSERT_EQ(chmod(Sys("data.bin").c_str(), 0640), 0);
  VRefPtr<VFile> file = File("data.bin");
  // The explicit length keeps the embedded zero byte, where a C string would end.
  std::string binary("a\0b\xff\n", 5);
  ASSERT_EQ(file->SetContent(binary), VE_OK);
  EXPECT_EQ(Read("data.bin"), binary);
  struct stat info;
  ASSERT_EQ(stat(Sys("data.bin").c_str(), &info), 0);
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  ASSERT_EQ(file->SetContent(""), VE_OK);
  EXPECT_EQ(Read("data.bin"), "");
  EXPECT_EQ(List(""), (std::vector<std::string>{"data.bin"}));  // no temporary file left

  // Through a link, the linked file gets the content and the link stays a link.
  ASSERT_EQ(symlink(Sys("data.bin").c_str(), Sys("link").c_str()), 0);
  ASSERT_EQ(File("link")->SetContent("via link"), VE_OK);
  EXPECT_EQ(Read("data.bin"), "via link");
  ASSERT_EQ(lstat(Sys("link").c_str(), &info), 0);
  // lstat reads the link itself, so S_ISLNK shows that the link was not replaced by a regular
  // file.
  EXPECT_TRUE(S_ISLNK(info.st_mode));

  // Failures leave everything as it was.
  ExpectError(VE_FOLDER_NOT_FOUND, At("missing/x.txt"), [&] { return File("missing/x.txt")->SetContent("x"); });
  ASSERT_EQ(mkdir(Sys("dir").c_str(), 0777), 0);
  Write("dir/inside", "safe");
  // A folder at the path is reported as a missing file, and its contents stay intact.
  ExpectError(VE_FILE_NOT_FOUND, At("dir"), [&] { return File("dir")->SetContent("x"); });
  EXPECT_EQ(Read("dir/inside"), "safe");
  // Folders come before files in the listing, and each group is sorted by name.
  EXPECT_EQ(List(""), (std::vector<std::string>{"dir/", "data.bin", "link"}));
}

TEST_F(FileTest, MoveAndCopyNeverReplace) {
  Write("a.txt", "A");
  ASSERT_EQ(mkdir(Sys("sub").c_str(), 0777), 0);

  VRefPtr<VFile> moved;
  // A folder as the destination keeps the name, while a file path as the destination, as in the
  // next move, names the result.
  ASSERT_EQ(File("a.txt")->MoveTo(At("sub/"), &moved), VE_OK);  // into a folder, keeping the name
  EXPECT_EQ(moved->GetPath(), At("sub/a.txt"));
  EXPECT_FALSE(File("a.txt")->Exists());
  ASSERT_EQ(moved->MoveTo(At("b.txt")), VE_OK);  // to a file path
  EXPECT_EQ(Read("b.txt"), "A");

  VRefPtr<VFile> copy;
  ASSERT_EQ(File("b.txt")->CopyTo(At("sub/"), &copy), VE_OK);
  EXPECT_EQ(copy->GetPath(), At("sub/b.txt"));
  EXPECT_EQ(Read("sub/b.txt"), "A");
  EXPECT_EQ(Read("b.txt"), "A");

  Write("c.txt", "C");
  ExpectError(VE_FILE_ALREADY_EXISTS, At("b.txt"), [&] { return File("c.txt")->MoveTo(At("b.txt")); });
  ExpectError(VE_FILE_ALREADY_EXISTS, At("b.txt"), [&] { return File("c.txt")->CopyTo(At("b.txt")); });
  // Copying a missing file reports the source path and leaves nothing at the destination.
  ExpectError(VE_FILE_NOT_FOUND, At("none.txt"), [&] { return File("none.txt")->CopyTo(At("sub/")); });
  EXPECT_EQ(Read("b.txt"), "A");
  EXPECT_EQ(Read("c.txt"), "C");
  EXPECT_FALSE(File("sub/none.txt")->Exists());
}

TEST_F(FileTest, MoveAcrossFileSystems) {
  struct stat here, shm;
  // The test needs /dev/shm on a different device than the test folder, so that the move has to
  // cross file systems.
  if (stat(fRoot.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second file system to move to";
  std::string other = "/dev/shm/q7-file-test-XXXXXX";
  ASSERT_NE(mkdtemp(other.data()), nullptr);
  VFilePath otherFolder;
  ASSERT_TRUE(otherFolder.FromFullPath(VString(other + "/")));

  Write("a.txt", "across");
  VRefPtr<VFile> moved;
  // A rename cannot cross devices, yet the source must be gone afterwards and the content must
  // arrive.
  EXPECT_EQ(File("a.txt")->MoveTo(otherFolder, &moved), VE_OK);
  EXPECT_FALSE(File("a.txt")->Exists());
  std::string content;
  EXPECT_EQ(moved->GetContent(content), VE_OK);
  EXPECT_EQ(content, "across");

  ASSERT_EQ(mkdir(Sys("tree").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(Sys("tree/deep").c_str(), 0777), 0);
  Write("tree/deep/x", "x");
  VRefPtr<VFolder> movedTree;
  EXPECT_EQ(Folder("tree/")->MoveTo(otherFolder, &movedTree), VE_OK);
  EXPECT_FALSE(Folder("tree/")->Exists());
  VFilePath x = movedTree->GetPath();
  // Walking down to deep/x inside the moved tree shows that the nested file came along.
  ASSERT_TRUE(x.ToSubFolder(VString("deep")) && x.ToSubFile(VString("x")));
  EXPECT_TRUE(VRefPtr<VFile>::Adopt(new VFile(x))->Exists());

  std::error_code ec;
  // The second folder lies outside fRoot, so TearDown would not remove it.
  std::filesystem::remove_all(other, ec);
}

TEST_F(FileTest, AccessDenied) {
  VFilePath denied = At("locked/x");
  ASSERT_EQ(mkdir(Sys("locked").c_str(), 0555), 0);
  if (geteuid() == 0) {
    // Permission bits do not stop root, but the kernel's sysfs refuses new files to everyone.
    struct stat info;
    if (stat("/sys/kernel", &info) != 0) GTEST_SKIP() << "no sysfs, and root ignores permission bits";
    denied = VFilePath(VString("/sys/q7-test-file"));
  }
  VRefPtr<VFile> file = VRefPtr<VFile>::Adopt(new VFile(denied));
  ExpectError(VE_FILE_ACCESS_DENIED, denied, [&] { return file->Create(); });
  ExpectError(VE_FILE_ACCESS_DENIED, denied, [&] { return file->SetContent("x"); });
  // Neither the Create attempt nor the SetContent attempt left a file behind.
  EXPECT_FALSE(file->Exists());
}

TEST_F(FileTest, InvalidPathsAreRefusedUpFront) {
  // A VFile over a folder path is refused with VE_INVALID_PATH, with the folder's path as the
  // parameter.
  VRefPtr<VFile> onFolder = VRefPtr<VFile>::Adopt(new VFile(fRootPath));
  ExpectError(VE_INVALID_PATH, fRootPath, [&] { return onFolder->Create(); });
  ExpectError(VE_INVALID_PATH, fRootPath, [&] { return onFolder->Delete(); });
  EXPECT_FALSE(onFolder->Exists());
  VRefPtr<VFile> empty = VRefPtr<VFile>::Adopt(new VFile(VFilePath()));
  ExpectError(VE_INVALID_PATH, VFilePath(), [&] { return empty->SetContent("x"); });
  // The empty path has no parent, so GetParent gives null.
  EXPECT_FALSE(empty->GetParent());
}

// ---------------------------------------------------------------------------------------------
// Folders

TEST_F(FolderTest, CreateListAndDelete) {
  VRefPtr<VFolder> deep = Folder("a/b/c/");
  // Create makes only one level, so with a and b missing it reports VE_FOLDER_NOT_FOUND.
  ExpectError(VE_FOLDER_NOT_FOUND, deep->GetPath(), [&] { return deep->Create(); });
  ASSERT_EQ(deep->CreateRecursive(), VE_OK);
  EXPECT_TRUE(deep->Exists());
  // CreateRecursive over an existing folder succeeds, while Create reports that the folder is
  // already there.
  EXPECT_EQ(deep->CreateRecursive(), VE_OK);  // already there is fine
  ExpectError(VE_FILE_ALREADY_EXISTS, deep->GetPath(), [&] { return deep->Create(); });

  Write("a/zeta.txt", "z");
  Write("a/alpha.txt", "a");
  ASSERT_EQ(mkdir(Sys("a/m").c_str(), 0777), 0);
  // A link to a folder is listed as a folder. The dangling link is listed as a file, because
  // is_directory follows the link and fails.
  ASSERT_EQ(symlink(Sys("a/m").c_str(), Sys("a/link-to-m").c_str()), 0);
  ASSERT_EQ(symlink(Sys("a/gone").c_str(), Sys("a/broken").c_str()), 0);
  EXPECT_EQ(List("a/"), (std::vector<std::string>{"b/", "link-to-m/", "m/", "alpha.txt", "broken", "zeta.txt"}));

  VRefPtr<VFolder> parent = deep->GetParent();
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->GetPath(), At("a/b/"));
  VRefPtr<VFolder> a = Folder("a/");
  // A non-recursive Delete of a non-empty folder fails with VE_FOLDER_NOT_EMPTY and keeps the
  // folder.
  ExpectError(VE_FOLDER_NOT_EMPTY, a->GetPath(), [&] { return a->Delete(); });
  EXPECT_TRUE(a->Exists());

  // Deleting through a link removes the link, never what it points to.
  EXPECT_EQ(Folder("a/link-to-m/")->Delete(true), VE_OK);
  // The folder m itself survives the recursive delete of the link to it.
  EXPECT_TRUE(Folder("a/m/")->Exists());

  // DeleteContents empties the folder but keeps the folder itself.
  ASSERT_EQ(a->DeleteContents(), VE_OK);
  EXPECT_TRUE(a->Exists());
  EXPECT_TRUE(List("a/").empty());
  Write("a/again.txt", "x");
  ASSERT_EQ(a->Delete(true), VE_OK);
  EXPECT_FALSE(a->Exists());
  // Once the folder is gone, recursive Delete, plain Delete and listing all report
  // VE_FOLDER_NOT_FOUND.
  ExpectError(VE_FOLDER_NOT_FOUND, a->GetPath(), [&] { return a->Delete(true); });
  ExpectError(VE_FOLDER_NOT_FOUND, a->GetPath(), [&] { return a->Delete(); });
  std::vector<VRefPtr<VFile>> files;
  ExpectError(VE_FOLDER_NOT_FOUND, a->GetPath(), [&] { return a->GetContents(&files, nullptr); });

  VRefPtr<VFolder> root = VRefPtr<VFolder>::Adopt(new VFolder(VFilePath(VString("/"))));
  EXPECT_FALSE(root->GetParent());
  // Delete refuses the root, whose path is one character long, with VE_FILE_ACCESS_DENIED before
  // any removal.
  ExpectError(VE_FILE_ACCESS_DENIED, root->GetPath(), [&] { return root->Delete(true); });
}

TEST_F(FolderTest, RenameMoveCopy) {
  ASSERT_EQ(Folder("src/inner/")->CreateRecursive(), VE_OK);
  Write("src/inner/f.txt", "F");
  ASSERT_EQ(mkdir(Sys("dest").c_str(), 0777), 0);

  VRefPtr<VFolder> copy;
  // Copying into a folder keeps the name, so the copy becomes dest/src/.
  ASSERT_EQ(Folder("src/")->CopyTo(At("dest/"), &copy), VE_OK);
  EXPECT_EQ(copy->GetPath(), At("dest/src/"));
  EXPECT_EQ(Read("dest/src/inner/f.txt"), "F");
  // A second copy to the same place reports the existing target.
  ExpectError(VE_FILE_ALREADY_EXISTS, At("dest/src/"), [&] { return Folder("src/")->CopyTo(At("dest/")); });
  // Into itself would never end.
  ExpectError(VE_INVALID_PATH, At("src/inner/"), [&] { return Folder("src/")->CopyTo(At("src/inner/")); });
  // Moving a folder into its own subfolder is refused in the same way, naming the destination.
  ExpectError(VE_INVALID_PATH, At("src/inner/"), [&] { return Folder("src/")->MoveTo(At("src/inner/")); });

  VRefPtr<VFolder> renamed;
  ASSERT_EQ(Folder("src/")->Rename(VString("origin"), &renamed), VE_OK);
  EXPECT_EQ(renamed->GetPath(), At("origin/"));
  // Renaming onto an existing sibling reports the sibling's path.
  ExpectError(VE_FILE_ALREADY_EXISTS, At("dest/"), [&] { return renamed->Rename(VString("dest")); });

  ASSERT_EQ(mkdir(Sys("dest/origin").c_str(), 0777), 0);
  // Even an empty folder of the same name at the destination blocks the move.
  ExpectError(VE_FILE_ALREADY_EXISTS, At("dest/origin/"), [&] { return renamed->MoveTo(At("dest/")); });
  ASSERT_EQ(rmdir(Sys("dest/origin").c_str()), 0);
  VRefPtr<VFolder> moved;
  ASSERT_EQ(renamed->MoveTo(At("dest/"), &moved), VE_OK);
  EXPECT_EQ(Read("dest/origin/inner/f.txt"), "F");
  // After the move only dest remains at the top level.
  EXPECT_EQ(List(""), (std::vector<std::string>{"dest/"}));
}

TEST_F(FolderTest, ProcessFolders) {
  VRefPtr<VFolder> current = VRefPtr<VFolder>::Adopt(VFolder::RetainCurrentFolder());
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->Exists());
  // The current folder's system path must match the one std::filesystem reports.
  EXPECT_EQ(GetSystemPath(current->GetPath()), std::filesystem::current_path().string());

  VRefPtr<VFolder> temporary = VRefPtr<VFolder>::Adopt(VFolder::RetainTemporaryFolder());
  ASSERT_TRUE(temporary);
  EXPECT_TRUE(temporary->Exists());
  // The test folder was made under temp_directory_path, so it must lie within the temporary folder
  // that VFolder picks.
  EXPECT_TRUE(fRootPath.IsChildOf(temporary->GetPath()));

  std::optional<std::string> oldHome;
  if (const char* home = std::getenv("HOME")) oldHome = home;
  // HOME points at the test folder only for the call, and is restored, or removed if it was unset,
  // before any assertion can return early.
  setenv("HOME", fRoot.c_str(), 1);
  VRefPtr<VFolder> home = VRefPtr<VFolder>::Adopt(VFolder::RetainUserHomeFolder());
  if (oldHome)
    setenv("HOME", oldHome->c_str(), 1);
  else
    unsetenv("HOME");
  ASSERT_TRUE(home);
  // The "/" that RetainFolderAt appends to HOME makes the result equal to fRootPath.
  EXPECT_EQ(home->GetPath(), fRootPath);
}
