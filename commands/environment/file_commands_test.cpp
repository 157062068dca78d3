// The document and folder commands run from method text on a folder of the test database, with what
// they leave checked by the shell (stat, cmp, test) and the file system: folders made and refused,
// document lists by option, deletes and copies that keep to the folder named (links stay links),
// copies over a document that replace it whole, moves, aliases, type and creator codes, path
// objects and POSIX paths, volumes against df, and documents opened by reference, written,
// positioned, read back and closed, in several character sets and line-end modes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/file_manager.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vfolder.h"
#include "platform/vistra/vscrap.h"
#include "structure/q7_folders.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"
#include "ui/file_dialogs.h"

namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteBytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Runs a shell line; its exit status.
int Shell(const std::string& line) {
  int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

// The language form of a full path: "/a/b" is "a:b".
std::string Colon(const fs::path& path) {
  std::string colon = path.string().substr(1);
  for (char& c : colon)
    if (c == '/') c = ':';
  return colon;
}

const char* kMethods = R"(=== MakeFolder
Make folder($1)
r:=Value to text(OK)
=== MakeFolderStar
Make folder($1;*)
r:=Value to text(OK)
=== TestPath
r:=Value to text(Test path($1))
=== ListDocs
Make text array(docs;0)
List documents($1;docs;$2)
r:=Value to text(OK)+":"
For($i;1;Array element count(docs))
r:=r+docs{$i}+"|"
End for
=== ListFolders
Make text array(docs;0)
List folders($1;docs)
r:=Value to text(OK)+":"
For($i;1;Array element count(docs))
r:=r+docs{$i}+"|"
End for
=== DeleteFolder
Delete folder($1;$2)
r:=Value to text(OK)
=== DeleteDoc
Delete document($1)
r:=Value to text(OK)
=== Copy2
Copy document($1;$2)
r:=Value to text(OK)
=== Copy3
Copy document($1;$2;$3)
r:=Value to text(OK)
=== CopyStar
Copy document($1;$2;*)
r:=Value to text(OK)
=== Move
Move document($1;$2)
r:=Value to text(OK)
=== Alias
Make alias($1;$2)
r:=Value to text(OK)+":"
p:=""
Resolve alias($2;p)
r:=r+Value to text(OK)+":"+p
=== Codes
Set document type code($1;$2)
r:=Value to text(OK)
Set document creator code($1;$3)
r:=r+Value to text(OK)+":"+Get document type code($1)+":"+Get document creator code($1)+":"+Value to text(OK)
=== ToObject
r:=Value to JSON(Path to object($1;$2))
=== ToPath
r:=Object to path(JSON to value($1))
=== ToPosix
r:=System path to POSIX($1)
=== ToPosixStar
r:=System path to POSIX($1;*)
=== FromPosix
r:=POSIX path to system($1)
=== FromPosixStar
r:=POSIX path to system($1;*)
=== Volumes
Make text array(docs;0)
List volumes(docs)
r:=""
For($i;1;Array element count(docs))
r:=r+docs{$i}+"|"
End for
=== VolumeSpace
size:=0
used:=0
free:=0
Get volume space($1;size;used;free)
r:=Value to text(OK)+":"+Value to text(size)+":"+Value to text(free)+":"+Value to text(used)
=== Create
ref:=Create document($1)
r:=Value to text(OK)+":"+Document
=== Open
ref:=Open document($1)
r:=Value to text(OK)
=== OpenRead
ref:=Open document($1;2)
r:=Value to text(OK)
=== Append
ref:=Append to document($1)
r:=Value to text(OK)+":"+Value to text(Get document position(ref))
=== Position
Set document position(ref;$1;$2)
r:=Value to text(OK)+":"+Value to text(Get document position(ref))
=== Sizes
r:=Value to text(Get document size(ref))+":"+Value to text(Get document size($1))
=== SetSize
Set document size(ref;$1)
r:=Value to text(OK)+":"+Value to text(Get document size(ref))
=== Close
Close document(ref)
=== CloseUnknown
Close document(?00:20:00?)
r:=Value to text(Get document position(?00:20:00?))+":"+Value to text(OK)
=== Read1
r:=Read document as text($1)
=== Read3
r:=Read document as text($1;$2;$3)
=== Write4
Write text to document($1;$2;$3;$4)
=== ChooseFolder
r:=Choose folder("Where?";$1;$2)+":"+Value to text(OK)
=== ChooseFolderAt
r:=Choose folder("Where?";$1)+":"+Value to text(OK)
=== ClipAdd
Text to BLOB($2;b;6)
Add to clipboard($1;b)
r:=Value to text(OK)
=== ClipState
Make text array(k1;0)
Make text array(k2;0)
Make text array(k3;0)
List clipboard data types(k1;k2;k3)
r:=Value to text(OK)+":"
For($i;1;Array element count(k1))
r:=r+k1{$i}+"|"
End for
r:=r+Value to text(Array element count(k3))+":"+Value to text(Clipboard data size($1))
=== ClipGet
Get clipboard data($1;b)
r:=Value to text(OK)+":"+BLOB to text(b;6)
=== ClipText
Clear clipboard
Put text on clipboard($1)
r:=Get text from clipboard+":"+Value to text(OK)
=== ClipPicture
Get picture from clipboard(p)
r:=Value to text(OK)
=== ClipFiles
Put file on clipboard($1)
Put file on clipboard($2;*)
r:=Get file from clipboard(1)+"|"+Get file from clipboard(2)+"|"+Value to text(OK)
=== ClipFilesPlain
Put file on clipboard($1)
Put file on clipboard($2)
r:=Get file from clipboard(1)+"|"+Get file from clipboard(2)+"|"+Value to text(OK)
=== ClipFile0
r:=Get file from clipboard(0)+":"+Value to text(OK)
=== ResOpen
ref:=Open resource file($1)
r:=Value to text(OK)
=== ResOpenOther
other:=Open resource file($1)
r:=Value to text(OK)
=== ResClose
Close resource file(ref)
=== ResTypes
Make text array(types;0)
If($1=0)
List resource types(types)
Else
List resource types(types;ref)
End if
r:=""
For($i;1;Array element count(types))
r:=r+types{$i}+"|"
End for
=== ResList
Make longint array(ids;2)
Make text array(names;2)
List resources($1;ids;names;ref)
r:=""
For($i;1;Array element count(ids))
r:=r+Value to text(ids{$i})+"="+names{$i}+"|"
End for
=== ResReads
r:=Get text resource(1;ref)+"|"+Get string resource(2;ref)+"|"+Get string from list(128;3;ref)+"|"+Get string from list(128;0;ref)
r:=r+"|"+Get resource name("LONG";7;ref)+"|"+Value to text(Get resource attributes("LONG";7;ref))
Get resource("LONG";7;b;ref)
r:=r+"|"+Value to text(OK)+":"+Value to text(BLOB size(b))
Get resource("LON";7;b;ref)
r:=r+"|"+Value to text(OK)
Get resource("LONG";99;b;ref)
r:=r+"|"+Value to text(OK)
Get picture resource(5;p;ref)
r:=r+"|"+Value to text(OK)
Make text array(list;0)
String list to array(128;list;ref)
r:=r+"|"+Value to text(Array element count(list))+":"+list{2}
=== ResLocalized
r:=Get string from list(128;1)+":"+Value to text(OK)+"|"+Get string from list(128;1;?00:00:00?)+":"+Value to text(OK)
=== ResBadRef
r:=Get string from list(128;1;?19:26:40?)+"|"+Value to text(OK)
=== SetAttributes
Set document attributes($1;$2=1;False;!2020-01-02!;?00:00:00?;!2021-03-04!;?10:20:30?)
r:=Value to text(OK)
=== GetAttributes
locked:=False
Get document attributes($1;locked;hidden;cd;ct;md;mt)
r:=Value to text(OK)+":"+Value to text(locked)+":"+Value to text(hidden)+":"+Value to text(md)+":"+Value to text(mt)
=== FileFilter
Add file type filter($1;"a";"b")
r:="done"
)";

class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fHarness.AddMethods(kMethods));
    auto folder = kelp::VRefPtr<kelp::VFolder>::Adopt(
        RetainQ7Folder(kQ7Folder_HostStructureFolder, false, fHarness.GetDatabase()));
    ASSERT_TRUE(folder);
    fBase = fs::path(folder->GetPath().GetPath().ToUTF8()) / ("files_" + std::to_string(getpid()));
    fs::remove_all(fBase);
    fs::create_directories(fBase);
    fOutside = fs::temp_directory_path() / ("q7_files_outside_" + std::to_string(getpid()));
    fs::remove_all(fOutside);
    fs::create_directories(fOutside);
  }
  void TearDown() override {
    fs::remove_all(fBase);
    fs::remove_all(fOutside);
  }

  // The language path of a name under the test folder: relative, taken in the database folder.
  std::string Rel(const std::string& below) const { return ":" + fBase.filename().string() + ":" + below; }

  // Runs method with text parameters (a number given as "#n" is passed as a longint); answers r, or
  // "(missing)".
  std::string Run(const std::string& method, const std::vector<std::string>& texts) {
    std::vector<ChampVar> cells;
    for (const std::string& text : texts) {
      if (text.size() > 1 && text[0] == '#') cells.push_back(test_cells::Longint(std::stoi(text.substr(1))));
      else cells.push_back(test_cells::Text(text.c_str()));
    }
    fHarness.SetVar("r", test_cells::Text(""));
    fHarness.Run(method, cells);
    for (ChampVar& cell : cells) effcv(cell);
    std::string r = fHarness.Var("r");
    return r.size() >= 2 && r.front() == '\'' ? r.substr(1, r.size() - 2) : r;
  }

  std::string Errors() const { return fHarness.ErrorsText(); }

  VLanguageHarness fHarness;
  fs::path fBase;
  fs::path fOutside;
};

TEST_F(FileCommands, FoldersAreMadeOnceAndTheStarMakesTheMissingParents) {
  struct Case {
    const char* method;
    std::string path;
    const char* r;
    const char* errors;
    const char* madeFolder;  // checked by the shell afterwards ("" none)
  } cases[] = {
      {"MakeFolder", Rel("a"), "1", "none", "a"},
      {"MakeFolder", Rel("a"), "0", "-48@MakeFolder:1", "a"},
      {"MakeFolderStar", Rel("a:"), "1", "none", "a"},
      {"MakeFolder", Rel("x:y:"), "0", "-43@MakeFolder:1", ""},  // the parent is missing
      {"MakeFolderStar", Rel("x:y:z:"), "1", "none", "x/y/z"},
      {"MakeFolderStar", Rel("p:q:doc.txt"), "1", "none", "p/q"},  // a document path: its folders
      {"MakeFolder", Rel("bad/name"), "0", "-37@MakeFolder:1", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.method, {c.path}), c.r) << c.path;
    EXPECT_EQ(fHarness.ErrorsText(), c.errors) << c.path;
    if (*c.madeFolder) {
      EXPECT_EQ(Shell("test -d " + Quote(fBase / c.madeFolder)), 0) << c.madeFolder;
    }
  }
  EXPECT_FALSE(fs::exists(fBase / "p" / "q" / "doc.txt"));
  EXPECT_FALSE(fs::exists(fBase / "x" / "y" / "z" / "doc.txt"));
}

TEST_F(FileCommands, TestPathTellsDocumentsFromFolders) {
  fs::create_directories(fBase / "f");
  WriteBytes(fBase / "d.txt", "x");
  EXPECT_EQ(Run("TestPath", {Rel("f:")}), "0");
  EXPECT_EQ(Run("TestPath", {Rel("f")}), "0");
  EXPECT_EQ(Run("TestPath", {Rel("d.txt")}), "1");
  EXPECT_EQ(Run("TestPath", {Rel("none")}), "-43");
  EXPECT_EQ(Run("TestPath", {""}), "-43");
  EXPECT_EQ(Run("TestPath", {(fBase / "d.txt").string()}), "1");
}

TEST_F(FileCommands, DocumentListsByOption) {
  fs::create_directories(fBase / "top" / "sub" / "deep");
  fs::create_directories(fBase / "top" / ".hid");
  WriteBytes(fBase / "top" / "b", "");
  WriteBytes(fBase / "top" / "a", "");
  WriteBytes(fBase / "top" / ".dot", "");
  WriteBytes(fBase / "top" / "sub" / "doc", "");
  WriteBytes(fBase / "top" / "sub" / "deep" / "x", "");
  WriteBytes(fBase / "top" / ".hid" / "h", "");
  std::string top = (fBase / "top").string();
  struct Case {
    int options;
    std::string expected;
  } cases[] = {
      {0, "1:.dot|a|b|"},
      {8, "1:a|b|"},
      {1 + 4 + 8, "1:a|b|sub/doc|sub/deep/x|"},
      {1 + 8, "1:a|b|:sub:doc|:sub:deep:x|"},
      {1 + 4, "1:.dot|a|b|.hid/h|sub/doc|sub/deep/x|"},
      {2 + 4 + 8, "1:" + top + "/a|" + top + "/b|"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run("ListDocs", {Rel("top:"), "#" + std::to_string(c.options)}), c.expected) << c.options;
    EXPECT_EQ(fHarness.ErrorsText(), "none");
  }
  EXPECT_EQ(Run("ListFolders", {Rel("top:")}), "1:.hid|sub|");
  EXPECT_EQ(Run("ListDocs", {Rel("missing:"), "#0"}), "0:");
  EXPECT_EQ(fHarness.ErrorsText(), "-120@ListDocs:2");
}

TEST_F(FileCommands, DeletingAFolderKeepsToItAndUnknownModesDeleteNothing) {
  fs::create_directories(fBase / "f" / "inner");
  WriteBytes(fBase / "f" / "inner" / "doc", "x");
  WriteBytes(fOutside / "precious", "keep");
  fs::create_directory_symlink(fOutside, fBase / "f" / "link");
  fs::create_directories(fBase / "empty");
  WriteBytes(fBase / "empty" / ".DS_Store", "");
  struct Case {
    std::string path;
    int mode;
    const char* r;
    const char* errors;
  } cases[] = {
      {Rel("f:"), 7, "1", "-9852@DeleteFolder:1"},  // OK stays 1
      {Rel("f:"), 0, "0", "-47@DeleteFolder:1"},    // not empty
      {Rel("empty:"), 0, "1", "none"},              // emptied of .DS_Store first
      {Rel("f:"), 1, "1", "none"},
      {Rel("gone:"), 1, "1", "none"},
      {Rel("gone:"), 0, "0", "-120@DeleteFolder:1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run("DeleteFolder", {c.path, "#" + std::to_string(c.mode)}), c.r) << c.path << " " << c.mode;
    EXPECT_EQ(fHarness.ErrorsText(), c.errors) << c.path << " " << c.mode;
    if (c.mode == 7) {
      EXPECT_EQ(Shell("test -d " + Quote(fBase / "f" / "inner")), 0);
    }
  }
  EXPECT_FALSE(fs::exists(fBase / "f"));
  EXPECT_FALSE(fs::exists(fBase / "empty"));
  // What the link pointed to is intact.
  EXPECT_EQ(Shell("test -d " + Quote(fOutside) + " && test \"$(cat " + Quote(fOutside / "precious") + ")\" = keep"), 0);
  // A document path: -120 twice.
  WriteBytes(fBase / "doc", "");
  EXPECT_EQ(Run("DeleteFolder", {Rel("doc"), "#1"}), "0");
  EXPECT_EQ(fHarness.ErrorsText(), "-120@DeleteFolder:1");
  EXPECT_TRUE(fs::exists(fBase / "doc"));
}

TEST_F(FileCommands, CopiesMovesAndDeletesOfDocuments) {
  WriteBytes(fBase / "src.txt", "new content");
  WriteBytes(fBase / "old.txt", "old content");
  fs::create_directories(fBase / "into");
  // Onto an existing document: refused without the star, replaced whole with it.
  EXPECT_EQ(Run("Copy2", {Rel("src.txt"), Rel("old.txt")}), "0");
  EXPECT_NE(fHarness.ErrorsText(), "none");
  EXPECT_EQ(ReadBytes(fBase / "old.txt"), "old content");
  EXPECT_EQ(Run("CopyStar", {Rel("src.txt"), Rel("old.txt")}), "1");
  EXPECT_EQ(Shell("cmp -s " + Quote(fBase / "src.txt") + " " + Quote(fBase / "old.txt")), 0);
  // No temporary file is left behind.
  EXPECT_EQ(Shell("test -z \"$(ls -A " + Quote(fBase) + " | grep '^\\.~')\""), 0);
  // Into a folder, under a new name.
  EXPECT_EQ(Run("Copy2", {Rel("src.txt"), Rel("into:")}), "1");
  EXPECT_EQ(Run("Copy3", {Rel("src.txt"), Rel("into:"), "renamed.txt"}), "1");
  EXPECT_EQ(Shell("cmp -s " + Quote(fBase / "src.txt") + " " + Quote(fBase / "into" / "src.txt") + " && cmp -s " +
                  Quote(fBase / "src.txt") + " " + Quote(fBase / "into" / "renamed.txt")),
            0);
  // A missing source, a missing destination folder.
  EXPECT_EQ(Run("Copy2", {Rel("none.txt"), Rel("x.txt")}), "0");
  EXPECT_EQ(fHarness.ErrorsText(), "-43@Copy2:1");
  EXPECT_EQ(Run("Copy2", {Rel("src.txt"), Rel("nowhere:")}), "0");
  EXPECT_EQ(fHarness.ErrorsText(), "-43@Copy2:1");
  // Move, then delete.
  EXPECT_EQ(Run("Move", {Rel("old.txt"), Rel("into:moved.txt")}), "1");
  EXPECT_FALSE(fs::exists(fBase / "old.txt"));
  EXPECT_EQ(ReadBytes(fBase / "into" / "moved.txt"), "new content");
  EXPECT_EQ(Run("Move", {Rel("old.txt"), Rel("x.txt")}), "0");
  EXPECT_EQ(fHarness.ErrorsText(), "-43@Move:1");
  EXPECT_EQ(Run("DeleteDoc", {Rel("into:moved.txt")}), "1");
  EXPECT_EQ(Shell("test ! -e " + Quote(fBase / "into" / "moved.txt")), 0);
  EXPECT_EQ(Run("DeleteDoc", {Rel("into:moved.txt")}), "0");
  EXPECT_EQ(fHarness.ErrorsText(), "-43@DeleteDoc:1");
}

TEST_F(FileCommands, CopyingAFolderCopiesItsLinksAsLinks) {
  fs::create_directories(fBase / "f" / "sub");
  WriteBytes(fBase / "f" / "sub" / "doc", "inside");
  WriteBytes(fOutside / "precious", "keep");
  fs::create_directory_symlink(fOutside, fBase / "f" / "link");
  fs::create_directories(fBase / "dest");
  EXPECT_EQ(Run("Copy2", {Rel("f:"), Rel("dest:")}), "1");
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(Shell("test -L " + Quote(fBase / "dest" / "f" / "link") + " && cmp -s " + Quote(fBase / "f" / "sub" / "doc") +
                  " " + Quote(fBase / "dest" / "f" / "sub" / "doc")),
            0);
  EXPECT_EQ(fs::read_symlink(fBase / "dest" / "f" / "link"), fOutside);
  EXPECT_EQ(Run("Copy3", {Rel("f:"), Rel("dest:"), "g"}), "1");
  EXPECT_TRUE(fs::is_symlink(fBase / "dest" / "g" / "link"));
  // Into itself: refused.
  EXPECT_EQ(Run("Copy2", {Rel("f:"), Rel("f:sub:")}), "0");
  EXPECT_FALSE(fs::exists(fBase / "f" / "sub" / "f"));
  // A folder onto a document path.
  EXPECT_EQ(Run("Copy2", {Rel("f:"), Rel("doc")}), "0");
  EXPECT_EQ(fHarness.ErrorsText(), "-37@Copy2:1");
}

TEST_F(FileCommands, AliasesAreSymbolicLinks) {
  WriteBytes(fBase / "target.txt", "t");
  EXPECT_EQ(Run("Alias", {Rel("target.txt"), Rel("alias")}), "1:1:" + Colon(fs::canonical(fBase / "target.txt")));
  EXPECT_EQ(Shell("test -L " + Quote(fBase / "alias")), 0);
  // Not an alias: the var keeps the path, OK 0.
  EXPECT_EQ(Run("Alias", {Rel("none.txt"), Rel("target.txt")}), "0:0:" + Rel("target.txt"));
}

TEST_F(FileCommands, TypeAndCreatorCodesLiveInExtendedAttributes) {
  WriteBytes(fBase / "doc", "");
  bool kept = ::setxattr((fBase / "doc").c_str(), "user.q7.probe", "x", 1, 0) == 0;
  std::string r = Run("Codes", {Rel("doc"), "TEXTmore", "ab"});
  if (!kept) {
    EXPECT_EQ(r, "00:::1");  // a file system without them: OK 0 for a set, empty codes
    return;
  }
  EXPECT_EQ(r, "11:TEXT:ab  :1");
  char buffer[8] = {};
  ASSERT_EQ(::getxattr((fBase / "doc").c_str(), "user.q7.type", buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "TEXT");
  // A missing document: -43 for the type, -47 for the creator (the reading line stops at its error).
  EXPECT_EQ(Run("Codes", {Rel("none"), "TEXT", "ab"}), "0");
  EXPECT_EQ(fHarness.ErrorsText(), "-43@Codes:1, -47@Codes:3, -43@Codes:4");
}

TEST_F(FileCommands, AttributesLockAndModificationMoment) {
  WriteBytes(fBase / ".doc", "x");
  EXPECT_EQ(Run("SetAttributes", {Rel(".doc"), "#1"}), "1");
  EXPECT_EQ(Shell("test \"$(stat -c %A " + Quote(fBase / ".doc") + " | tr -d r-)\" = ''"), 0);  // no write bit
  EXPECT_EQ(Shell("test \"$(date -d @$(stat -c %Y " + Quote(fBase / ".doc") + ") '+%F %T')\" = '2021-03-04 10:20:30'"), 0);
  std::string got = Run("GetAttributes", {Rel(".doc")});
  EXPECT_EQ(got.substr(0, 8), "1:True:T") << got;
  EXPECT_NE(got.find(":10:20:30"), std::string::npos) << got;
  EXPECT_EQ(Run("SetAttributes", {Rel(".doc"), "#0"}), "1");
  EXPECT_EQ(Shell("test -w " + Quote(fBase / ".doc")), 0);
  EXPECT_EQ(Run("GetAttributes", {Rel("none")}).substr(0, 8), "0:False:");
  EXPECT_EQ(Errors(), "-43@GetAttributes:2");
}

TEST_F(FileCommands, PathObjectsBothWays) {
  struct Case {
    std::string path;
    int type;
    std::string object;
  } cases[] = {
      {"Disk:Folder:file.tar.gz", 0, R"({"parentFolder":"Disk:Folder:","name":"file.tar","extension":".gz","isFolder":false})"},
      {"Disk:Folder.app:", 0, R"({"parentFolder":"Disk:","name":"Folder","extension":".app","isFolder":true})"},
      {".profile", 1, R"({"parentFolder":"","name":".profile","extension":"","isFolder":false})"},
      {"a/../", 1, R"({"parentFolder":"a/","name":"..","extension":"","isFolder":true})"},
      {"", 0, R"({"parentFolder":"","name":"","extension":"","isFolder":false})"},
      {"/u/x/doc", 1, R"({"parentFolder":"/u/x/","name":"doc","extension":"","isFolder":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run("ToObject", {c.path, "#" + std::to_string(c.type)}), c.object) << c.path;
  struct Back {
    std::string object;
    std::string path;
  } backs[] = {
      {R"({"parentFolder":"/Users/x","name":"a","extension":"txt","isFolder":false})", "/Users/x:a.txt"},
      {R"({"parentFolder":"/Users/x/","name":"a","extension":".txt","isFolder":true})", "/Users/x/a.txt/"},
      {R"({"parentFolder":"Disk:","name":"f"})", "Disk:f"},
      {R"({"name":"f","isFolder":true})", "f:"},
  };
  for (const Back& b : backs) EXPECT_EQ(Run("ToPath", {b.object}), b.path) << b.object;
}

TEST_F(FileCommands, PosixPathsBothWays) {
  std::string base = fBase.string();
  std::string colon = Colon(fBase);
  EXPECT_EQ(Run("ToPosix", {Rel("a b:c.txt")}), base + "/a b/c.txt");
  EXPECT_EQ(Run("ToPosix", {Rel("a b:")}), base + "/a b/");
  EXPECT_EQ(Run("ToPosixStar", {"usr:a b%:"}), "/usr/a%20b%25/");
  EXPECT_EQ(Run("FromPosix", {base + "/a b/c.txt"}), colon + ":a b:c.txt");
  EXPECT_EQ(Run("FromPosix", {"/usr/x/"}), "usr:x:");
  EXPECT_EQ(Run("FromPosixStar", {"/usr/a%20b%25/"}), "usr:a b%:");
}

TEST_F(FileCommands, VolumesAreTheMountPointsWithTheirSizes) {
  std::string list = Run("Volumes", {});
  EXPECT_NE(list.find("/|"), std::string::npos) << list;  // the root
  // Size and free bytes as df tells them, within a block; the free bytes read between two df runs.
  // Other programs write and delete meanwhile (the test command runs tests side by side), so a
  // reading that another program's file moved out of the bracket is taken again, a few times.
  std::string out = fBase.string() + ".df";
  auto df = [&](double& size, double& avail) {
    ASSERT_EQ(Shell("df -B1 --output=size,avail " + Quote(fBase) + " | tail -1 > " + Quote(out)), 0);
    std::istringstream(ReadBytes(out)) >> size >> avail;
  };
  double size = 0, sizeAfter = 0, before = 0, after = 0;
  double gotSize = 0, gotFree = 0, gotUsed = 0;
  char ok = 0;
  std::string r;
  for (int attempt = 0; attempt < 5; ++attempt) {
    df(size, before);
    r = Run("VolumeSpace", {fBase.string() + "/"});
    df(sizeAfter, after);
    ASSERT_EQ(std::sscanf(r.c_str(), "%c:%lf:%lf:%lf", &ok, &gotSize, &gotFree, &gotUsed), 4) << r;
    if (size == sizeAfter && gotFree >= std::min(before, after) - 4096 && gotFree <= std::max(before, after) + 4096)
      break;
  }
  fs::remove(out);
  EXPECT_EQ(ok, '1');
  EXPECT_NEAR(gotSize, size, 4096);
  EXPECT_GE(gotFree, std::min(before, after) - 4096);
  EXPECT_LE(gotFree, std::max(before, after) + 4096);
  EXPECT_NEAR(gotUsed, gotSize - gotFree, 1);
  EXPECT_EQ(Run("VolumeSpace", {"no such volume"}), "0:0:0:0");
  EXPECT_EQ(fHarness.ErrorsText(), "-35@VolumeSpace:4");
}

TEST_F(FileCommands, DocumentsByReference) {
  std::string path = Rel("doc.txt");
  EXPECT_EQ(Run("Create", {path}), "1:" + Colon(fBase / "doc.txt"));
  VQ7FileManager* files = fHarness.GetContext()->GetQ7FileManager();
  std::string ref = fHarness.Var("ref");
  VQ7OpenDocument* document = files->GetFileByID(1);
  ASSERT_NE(document, nullptr) << ref;
  std::string hundred(100, 'x');
  ASSERT_EQ(document->Write(hundred.data(), 100), kelp::VE_OK);
  struct Case {
    int position;
    int mode;
    const char* r;
  } cases[] = {
      {-10, 2, "1:90"}, {500, 1, "1:100"}, {-5, 3, "1:95"}, {-500, 0, "1:0"}, {7, 4, "0:0"}, {3, -1, "0:0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Run("Position", {"#" + std::to_string(c.position), "#" + std::to_string(c.mode)}), c.r) << c.position;
  EXPECT_EQ(Run("Sizes", {path}), "100:100");
  EXPECT_EQ(Run("SetSize", {"#40"}), "1:40");
  EXPECT_EQ(Shell("test $(stat -c %s " + Quote(fBase / "doc.txt") + ") -eq 40"), 0);
  Run("Close", {});
  EXPECT_EQ(files->GetFileByID(1), nullptr);
  // Append goes to the end; what is written lands there.
  EXPECT_EQ(Run("Append", {path}), "1:40");
  document = files->GetFileByID(1);  // the closed number is given again
  ASSERT_NE(document, nullptr);
  ASSERT_EQ(document->Write("END", 3), kelp::VE_OK);
  Run("Close", {});
  EXPECT_EQ(ReadBytes(fBase / "doc.txt"), std::string(40, 'x') + "END");
  // Opening read-only: writes fail; a missing document is an error and no reference.
  EXPECT_EQ(Run("OpenRead", {path}), "1");
  EXPECT_NE(files->GetFileByID(1)->Write("z", 1), kelp::VE_OK);
  Run("Close", {});
  EXPECT_EQ(Run("Open", {Rel("none.txt")}), "0");
  EXPECT_EQ(fHarness.ErrorsText(), "-43@Open:1");
  EXPECT_EQ(files->GetFileByID(1), nullptr);
  // Unknown references: nothing closed, position -1 with OK 0.
  EXPECT_EQ(Run("CloseUnknown", {}), "-1:0");
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  // Create empties an existing document.
  Run("Create", {path});
  Run("Close", {});
  EXPECT_EQ(Shell("test ! -s " + Quote(fBase / "doc.txt")), 0);
}

TEST(FileManager, NumbersAreTheSmallestFreeOnesAndADocumentKeepsItsOwn) {
  auto manager = kelp::VRefPtr<VQ7FileManager>::Adopt(new VQ7FileManager());
  fs::path folder = fs::temp_directory_path() / ("q7_file_manager_" + std::to_string(getpid()));
  fs::create_directories(folder);
  std::vector<VQ7DocumentFile*> documents;
  for (int i = 0; i < 4; ++i) {
    kelp::VError error;
    documents.push_back(VQ7DocumentFile::Open((folder / std::to_string(i)).string(), true, &error));
  }
  EXPECT_EQ(manager->AddFile(documents[0]), 1);
  EXPECT_EQ(manager->AddFile(documents[1]), 2);
  EXPECT_EQ(manager->AddFile(documents[2]), 3);
  EXPECT_EQ(manager->AddFile(documents[1]), 2);  // registered twice: its own number
  EXPECT_TRUE(manager->RemoveFileByID(2));
  EXPECT_FALSE(manager->RemoveFileByID(2));
  EXPECT_EQ(manager->AddFile(documents[3]), 2);  // the gap first
  EXPECT_TRUE(manager->RemoveFileByID(1));
  EXPECT_EQ(manager->AddFile(documents[1]), 1);
  EXPECT_EQ(manager->GetFileByID(3), documents[2]);
  for (VQ7DocumentFile* document : documents) document->Release();
  // Folders remembered by number.
  EXPECT_EQ(manager->RetainFolderByID(5), nullptr);
  manager->UpdatePath(5, "/tmp/a/");
  manager->UpdatePath(5, "/tmp/b/");
  manager->UpdatePath(6, "/tmp/file");
  auto remembered = kelp::VRefPtr<kelp::VFolder>::Adopt(manager->RetainFolderByID(5));
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->GetPath().GetPath().ToUTF8(), "/tmp/b/");
  EXPECT_EQ(manager->RetainFolderByID(6), nullptr);  // no folder path
  fs::remove_all(folder);
}

TEST_F(FileCommands, WholeDocumentsInEachSetAndLineEndMode) {
  // The text written, then the bytes the shell makes of it for each set and mode.
  const std::string text = "caf\xC3\xA9\rone\r\ntwo\n";
  struct Case {
    const char* set;
    int mode;
    const char* printf;  // the expected bytes in UTF-8, with escapes for printf
    const char* iconv;   // the set iconv names
    std::string readBack;  // what reading with the same set and mode 4 (LF) gives
  } cases[] = {
      {"UTF-8", 1, "caf\\303\\251\\none\\ntwo\\n", "UTF-8", "caf\xC3\xA9\none\ntwo\n"},
      {"UTF-8", 2, "caf\\303\\251\\r\\none\\r\\ntwo\\r\\n", "UTF-8", "caf\xC3\xA9\none\ntwo\n"},
      {"UTF-16LE", 3, "caf\\303\\251\\none\\ntwo\\n", "UTF-16LE", "caf\xC3\xA9\none\ntwo\n"},
      {"UTF-16BE", 4, "caf\\303\\251\\none\\ntwo\\n", "UTF-16BE", "caf\xC3\xA9\none\ntwo\n"},
      {"ISO-8859-1", 0, "caf\\303\\251\\rone\\r\\ntwo\\n", "ISO-8859-1", "caf\xC3\xA9\none\ntwo\n"},
      {"ISO-8859-1", 2, "caf\\303\\251\\r\\none\\r\\ntwo\\r\\n", "ISO-8859-1", "caf\xC3\xA9\none\ntwo\n"},
  };
  for (const Case& c : cases) {
    fs::path file = fBase / "t.txt";
    fs::path expected = fBase / "expected.txt";
    Run("Write4", {file.string(), text, c.set, "#" + std::to_string(c.mode)});
    EXPECT_EQ(fHarness.ErrorsText(), "none");
    ASSERT_EQ(Shell(std::string("printf '") + c.printf + "' | iconv -f UTF-8 -t " + c.iconv + " > " + Quote(expected)), 0);
    EXPECT_EQ(Shell("cmp -s " + Quote(file) + " " + Quote(expected)), 0) << c.set << " " << c.mode;
    EXPECT_EQ(Run("Read3", {file.string(), c.set, "#4"}), c.readBack) << c.set << " " << c.mode;
  }
  // Without a set: a byte-order mark tells it, else UTF-8; mode 3 by default (LF here).
  ASSERT_EQ(Shell("printf 'a\\r\\nb' | iconv -f UTF-8 -t UTF-16 > " + Quote(fBase / "bom.txt")), 0);
  EXPECT_EQ(Run("Read1", {(fBase / "bom.txt").string()}), "a\nb");
  EXPECT_EQ(Run("Read3", {(fBase / "bom.txt").string(), "no-such-set", "#1"}), "");
  EXPECT_EQ(fHarness.ErrorsText(), "-10512@Read3:1");
  EXPECT_EQ(Run("Read1", {Rel("none.txt")}), "");
  EXPECT_EQ(fHarness.ErrorsText(), "-43@Read1:1");
}

TEST_F(FileCommands, TheClipboardByKind) {
  kelp::VScrap::GetPublicScrap()->ClearAllData();
  EXPECT_EQ(Run("ClipAdd", {"com.q7.a", "first"}), "1");
  EXPECT_EQ(Run("ClipAdd", {"com.q7.b", "second!"}), "1");
  // A new kind joins the others.
  EXPECT_EQ(Run("ClipState", {"com.q7.b"}), "1:com.q7.a|com.q7.b|2:7");
  // A kind already there replaces the whole clipboard.
  EXPECT_EQ(Run("ClipAdd", {"com.q7.a", "again"}), "1");
  EXPECT_EQ(Run("ClipState", {"com.q7.b"}), "1:com.q7.a|1:-102");
  EXPECT_EQ(Run("ClipGet", {"com.q7.a"}), "1:again");
  EXPECT_EQ(Run("ClipGet", {"com.q7.b"}), "0:");
  // A picture: 400 answers 1, not its size.
  EXPECT_EQ(Run("ClipPicture", {}), "0");
  EXPECT_EQ(Run("ClipAdd", {"4PCT", "picture bytes"}), "1");
  EXPECT_EQ(Run("ClipState", {"4PCT"}), "1:4PCT|com.q7.a|2:1");
  EXPECT_EQ(Run("ClipPicture", {}), "1");
  // Text replaces everything; line ends become the system's.
  EXPECT_EQ(Run("ClipText", {"a\rb"}), "a\nb:1");
  EXPECT_EQ(Run("ClipState", {"TEXT"}), "1:TEXT|1:3");
  EXPECT_EQ(Errors(), "none");
  // Files: with the star they add up, without it the last one stays alone.
  std::string a = (fBase / "a.txt").string(), b = (fBase / "b.txt").string();
  EXPECT_EQ(Run("ClipFiles", {a, b}), Colon(a) + "|" + Colon(b) + "|1");
  EXPECT_EQ(Run("ClipFilesPlain", {a, b}), Colon(b) + "||0");
  EXPECT_EQ(Run("ClipFile0", {}), ":0");
  kelp::VScrap::GetPublicScrap()->ClearAllData();
}

// The resource-file fixtures, made with xxd (platform/os/test_data: `xxd -r` of each .xxd gives its
// .bin).
std::string ResourceFixture(const char* name) {
  const char* root = std::getenv("Q7_SOURCE_DIR");
  return std::string(root && *root ? root : "../..") + "/platform/os/test_data/" + name;
}

TEST_F(FileCommands, ResourceFilesInTheDatabaseChain) {
  ASSERT_EQ(Run("ResOpen", {ResourceFixture("several_kinds.bin")}), "1");
  ASSERT_EQ(Run("ResOpenOther", {ResourceFixture("two_strings.bin")}), "1");
  EXPECT_EQ(Errors(), "none");
  // Both files hold a string list: listed twice over the chain, once in one file.
  EXPECT_EQ(Run("ResTypes", {"#0"}), "STR#|TEXT|STR |4PCT|LONG|STR#|");
  EXPECT_EQ(Run("ResTypes", {"#1"}), "STR#|TEXT|STR |4PCT|LONG|");
  EXPECT_EQ(Run("ResList", {"LONG"}), "7=seven|");
  EXPECT_EQ(Run("ResList", {"STR#"}), "128=Names|");
  EXPECT_EQ(Run("ResList", {"LON"}), "128=Names|0=|");  // a three-character type leaves the arrays as they were
  EXPECT_EQ(Run("ResReads", {}), "line one\rline two|Pascal|caf\xC3\xA9||seven|24|1:4|0|0|1|3:two");
  EXPECT_EQ(Errors(), "none");
  // Without a reference, string lists come from the localized strings (none here), even with files
  // open; reference 0 searches the files, the one opened last first.
  EXPECT_EQ(Run("ResLocalized", {}), ":0|Hello:1");
  // A reference beyond 16 bits: -38, nothing more.
  EXPECT_EQ(Run("ResBadRef", {}), "");
  EXPECT_EQ(Errors(), "-38@ResBadRef:1");
  // Closed: its reference is no more.
  Run("ResClose", {});
  EXPECT_EQ(Errors(), "none");
  Run("ResClose", {});
  EXPECT_EQ(Errors(), "-38@ResClose:1");
  EXPECT_EQ(Run("ResTypes", {"#0"}), "STR#|");
  // A file whose map points outside it is refused.
  EXPECT_EQ(Run("ResOpen", {ResourceFixture("damaged_map.bin")}), "0");
  EXPECT_EQ(Errors(), "-199@ResOpen:1");
}

TEST(FileDialogs, TheFilterOfATypeList) {
  VFileDialogFilter filter;
  SetFileDialogFilterFromQ7LanguageKind(filter, kelp::VString("TEXT;.pdf;*;JPEG;json;.*;public.xml;txt"));
  std::vector<std::string> kinds;
  for (const kelp::VString& kind : filter.GetFileKinds()) kinds.push_back(kind.ToUTF8());
  // TEXT is txt, a known extension; ".pdf" matches nothing and becomes a kind of its own; the
  // wildcards are skipped; a kind is listed once.
  EXPECT_EQ(kinds, (std::vector<std::string>{"public.plain-text", ".pdf", "public.jpeg", "public.json", "public.xml"}));
  EXPECT_EQ(filter.GetTransientExtension(kelp::VString(".pdf")).ToUTF8(), "pdf");
}

TEST_F(FileCommands, ChoosingAFolderRemembersItByNumber) {
  fs::create_directories(fBase / "chosen");
  kelp::VFilePath chosen(kelp::VString((fBase / "chosen").string() + "/"));
  VFileDialog::ClearScriptedAnswers();
  VFileDialog::ScriptNextAnswer(chosen);
  EXPECT_EQ(Run("ChooseFolder", {"#3", "#2"}), Colon(fBase / "chosen") + ":" + ":1");
  EXPECT_EQ(VFileDialog::GetLastRun().GetOptions() & 0x410000u, 0x410000u);
  EXPECT_EQ(VFileDialog::GetLastRun().GetMessage().ToUTF8(), "Where?");
  // The next dialog under the same number opens there; a cancel answers the empty text and OK 0.
  EXPECT_EQ(Run("ChooseFolder", {"#3", "#0"}), ":0");
  EXPECT_EQ(VFileDialog::GetLastRun().GetDefaultFolder().GetPath().ToUTF8(), (fBase / "chosen").string() + "/");
  EXPECT_EQ(VFileDialog::GetLastRun().GetOptions() & 0x410000u, 0u);
  // A folder path opens there.
  EXPECT_EQ(Run("ChooseFolderAt", {Rel("chosen:")}), ":0");
  EXPECT_EQ(VFileDialog::GetLastRun().GetDefaultFolder().GetPath().ToUTF8(), (fBase / "chosen").string() + "/");
  // The type filter command keeps nothing and wants four characters.
  EXPECT_EQ(Run("FileFilter", {"TEXT"}), "done");
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  Run("FileFilter", {"TXT"});
  EXPECT_EQ(fHarness.ErrorsText(), "65@FileFilter:1");
}

}  // namespace
