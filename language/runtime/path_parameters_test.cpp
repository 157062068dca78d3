// Language paths on a database folder of files made for the test, the file and folder parameters of
// commands called for real, the dialogs' stand-in and the Document variable.
#include "language/runtime/path_parameters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "structure/q7_folders.h"
#include "core/value/conversions.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vurl.h"
#include "testing/harness/language_harness.h"
#include "ui/file_dialogs.h"

using kelp::VFile;
using kelp::VFilePath;
using kelp::VFolder;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// The ':' form of a full path: "/a/b/x" is "a:b:x".
std::string ColonForm(std::string full) {
  // Drops the leading '/' and turns each remaining '/' into ':', so a trailing '/' becomes a
  // trailing ':'; for example "/a/b/" gives "a/b/" and then "a:b:".
  full.erase(0, 1);
  for (char& c : full)
    if (c == '/') c = ':';
  return full;
}

// Each test gets a fresh harness with two methods, and a database folder that holds the files Doc
// (no extension), sub/inner.txt and Letter.txt.
class PathParameters : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fHarness.Problems().empty());
    // Call0 calls "Test none" with no parameter, and Call1 passes its $1 to "Test any" and returns
    // the result in $0; Call binds both commands to one body.
    ASSERT_TRUE(fHarness.AddMethods("=== Call0\nTest none\n=== Call1\n$0:=Test any($1)\n"));
    // Adopt takes over the reference that RetainQ7Folder returns, so the folder is released when
    // `folder` goes out of scope.
    auto folder = VRefPtr<VFolder>::Adopt(RetainQ7Folder(kQ7Folder_HostStructureFolder, false, Database()));
    ASSERT_TRUE(folder);
    fFolder = folder->GetPath().GetPath().ToUTF8();
    std::filesystem::create_directories(fFolder + "sub");
    // Each temporary stream writes "x" and closes at the end of its statement, so the files exist
    // on disk before any case runs; the "sub" folder has to be made first.
    for (const char* name : {"Doc", "sub/inner.txt", "Letter.txt"}) std::ofstream(fFolder + name) << "x";
    // Scripted answers are cleared here and in TearDown, so an answer one test leaves unused
    // cannot answer another test's dialog.
    VFileDialog::ClearScriptedAnswers();
  }
  void TearDown() override { VFileDialog::ClearScriptedAnswers(); }

  VQ7Database* Database() const { return fHarness.GetDatabase(); }
  // The path of a language text, as a string ("" for none).
  std::string PathOf(const std::string& text, bool asFolder = false) const {
    VFilePath path;
    // The result is ignored: when the text names nothing, the path stays empty and its string is
    // "".
    GetVFilePathFromLanguagePath(Database(), VString(text), path, asFolder);
    return path.GetPath().ToUTF8();
  }
  // Calls the test command with body, with one text parameter, or none when text is null.
  void Call(const char* text, std::function<void(runtimeq7Link*)> body) {
    fHarness.SetCommand(VLanguageHarness::CommandNumber("Test none"), body);
    // The first binding gets a copy of body and the second takes it over.
    fHarness.SetCommand(VLanguageHarness::CommandNumber("Test any"), std::move(body));
    if (!text) {
      fHarness.Run("Call0");
      return;
    }
    ChampVar cell;
    // The cell starts undefined and is then given the text.
    BuildEmptyCV(kCV_Undefined, 0, cell);
    VStringToCV(VString(text), cell);
    fHarness.Run("Call1", {cell});
    effcv(cell);
  }
  // "null" stands for no file, so each case compares its result as a plain string.
  static std::string PathOfFile(VFile* file) { return file ? file->GetPath().GetPath().ToUTF8() : "null"; }

  VLanguageHarness fHarness;
  std::string fFolder;  // the database folder, with its trailing '/'
};

// A text with no colon, or one that starts with ':', is read from the database folder, while "a:b"
// style texts start from the root; '/' texts are taken as they are, and ':' then '/', "..", an
// empty text or an embedded NUL give no path.
TEST_F(PathParameters, LanguageTextsResolveRelativeToTheDatabaseFolderOrFromTheRoot) {
  const std::string doc = fFolder + "Doc";
  struct Case {
    std::string text;
    bool asFolder;
    std::string path;  // "" for none
  } cases[] = {
      {"Doc", false, doc},
      {":Doc", false, doc},
      {":sub:", false, fFolder + "sub/"},
      {"sub", true, fFolder + "sub/"},
      {":sub:inner.txt", false, fFolder + "sub/inner.txt"},
      {":", false, fFolder},
      {ColonForm(doc), false, doc},
      {doc, false, doc},
      {"a:b:x.txt", false, "/a/b/x.txt"},
      {"a:b", true, "/a/b/"},
      {"a::b", false, "/a/b"},
      {"/a/b:c", false, "/a/b:c"},
      {"", false, ""},
      {":a/b", false, ""},
      {"a:..:b", false, ""},
      {":..:Doc", false, ""},
      {std::string("/a\0b", 4), false, ""},
  };
  // Streaming the text names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(PathOf(c.text, c.asFolder), c.path) << c.text;
  EXPECT_TRUE(IsQ7LanguageRelativePath(VString("Doc")));
  EXPECT_TRUE(IsQ7LanguageRelativePath(VString(":a:b")));
  EXPECT_FALSE(IsQ7LanguageRelativePath(VString("a:b")));
  EXPECT_FALSE(IsQ7LanguageRelativePath(VString("")));
  EXPECT_FALSE(IsQ7LanguageRelativePath(VString("/a")));
  // Without a database, relative texts name nothing; absolute ones still do.
  VFilePath path;
  // With no database, "Doc" is relative, so it has no folder to resolve against.
  GetVFilePathFromLanguagePath(nullptr, VString("Doc"), path, false);
  EXPECT_TRUE(path.IsEmpty());
  GetVFilePathFromLanguagePath(nullptr, VString("a:x"), path, false);
  EXPECT_EQ(path.GetPath().ToUTF8(), "/a/x");
  // Files and folders are made only for their own kind of path.
  EXPECT_EQ(VRefPtr<VFile>::Adopt(CreateVFileFromLanguagePath(Database(), VString(":sub:"))), nullptr);
  // With true, "proc" gives the root folder "/proc/" and not a folder under the database folder.
  auto folder = VRefPtr<VFolder>::Adopt(CreateVFolderFromLanguagePath(Database(), VString("proc"), true));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->GetPath().GetPath().ToUTF8(), "/proc/");
  EXPECT_EQ(VRefPtr<VFolder>::Adopt(CreateVFolderFromLanguagePath(Database(), VString(""), false)), nullptr);
}

// "Doc." finds Doc and the text loses its dot. "Doc.." loses only one dot, leaving "Doc.", which
// is not found. "Missing." loses its dot even though nothing is found.
TEST_F(PathParameters, FindingAFileOrFolderForgivesOneTrailingDot) {
  struct Case {
    const char* text;
    bool found;
    const char* kind;  // "file", "folder" or ""
    const char* textAfter;
  } cases[] = {
      {"sub", true, "folder", "sub"},   {":sub:", true, "folder", ":sub:"},   {"Doc", true, "file", "Doc"},
      {"Doc:", false, "", "Doc:"},      {"Doc.", true, "file", "Doc"},      {"Doc..", false, "", "Doc."},
      {"Missing.", false, "", "Missing"}, {":sub:inner.txt", true, "file", ":sub:inner.txt"},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    VString text(c.text);
    VFile* file = nullptr;
    VFolder* folder = nullptr;
    // text is passed by reference and may be rewritten; the case's textAfter checks that.
    EXPECT_EQ(RetainVFileOrVFolderFromQ7LanguagePath(Database(), text, &file, &folder), c.found) << c.text;
    // At most one of file and folder is expected to be set.
    EXPECT_EQ(std::string(file ? "file" : folder ? "folder" : ""), c.kind) << c.text;
    EXPECT_EQ(text.ToUTF8(), c.textAfter) << c.text;
    // Both out parameters come back retained, so the caller releases them.
    if (file) file->Release();
    if (folder) folder->Release();
  }
}

// "/x.txt" stays a '/' text because "x.txt" would read as relative to the database folder, and
// "/a/b:c" stays one because its colon would split the name.
TEST_F(PathParameters, PathsGoBackToTheLanguageInTheColonFormUnlessThatMisleads) {
  struct Case {
    const char* path;
    const char* language;
  } cases[] = {
      {"/a/b/x.txt", "a:b:x.txt"}, {"/a/b/", "a:b:"}, {"/a/", "a:"},
      {"/x.txt", "/x.txt"},        {"/a/b:c", "/a/b:c"}, {"/", "/"},
  };
  for (const Case& c : cases) {
    VFilePath path(VString(c.path));
    VString language = GetLanguagePathFromVFilePath(path);
    EXPECT_EQ(language.ToUTF8(), c.language) << c.path;
    VFilePath back;
    // Reading the chosen text back must give the original path, which shows that the form is
    // unambiguous.
    GetVFilePathFromLanguagePath(Database(), language, back, false);
    EXPECT_EQ(back, path) << c.path;
  }
  EXPECT_TRUE(GetLanguagePathFromVFilePath(VFilePath()).IsEmpty());
}

// Errors read "code@method:line". A missing file under mustExist gives -43, yet the path is still
// handed back; ":sub:" names a folder, so it gives no file and no error.
TEST_F(PathParameters, FileParameters) {
  struct Case {
    const char* text;
    bool mustExist;
    bool answer;
    std::string file;
    const char* errors;
  } cases[] = {
      {"Doc", true, true, fFolder + "Doc", "none"},
      {"Doc.", true, true, fFolder + "Doc", "none"},
      {"Doc..", true, false, fFolder + "Doc.", "-43@Call1:1"},
      {"Missing", false, true, fFolder + "Missing", "none"},
      {"Missing", true, false, fFolder + "Missing", "-43@Call1:1"},
      {"", true, false, "null", "-43@Call1:1"},
      {":sub:", false, false, "null", "none"},
  };
  for (const Case& c : cases) {
    bool answer = false;
    std::string file;
    // The body runs during the command; it captures by reference, so answer and file are read
    // after Call returns.
    Call(c.text, [&](runtimeq7Link* link) {
      VFile* out = nullptr;
      answer = RetainVFileParam(link, 1, c.mustExist, &out);
      file = PathOfFile(out);
      if (out) out->Release();
    });
    EXPECT_EQ(answer, c.answer) << c.text;
    EXPECT_EQ(file, c.file) << c.text;
    EXPECT_EQ(fHarness.ErrorsText(), c.errors) << c.text;
  }
  // A parameter that is no text: its reader's error, no file.
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test any"), [&](runtimeq7Link* link) {
    // out is preset to a non-null value, so the check below shows that the call itself sets it to
    // null.
    VFile* out = reinterpret_cast<VFile*>(1);
    EXPECT_FALSE(RetainVFileParam(link, 1, true, &out));
    EXPECT_EQ(out, nullptr);
  });
  ChampVar number;
  BuildEmptyCV(kCV_Real, 0, number);
  // A real-number cell holding 3.0 is passed as $1 instead of a text.
  CVSet<double>(number, kCVOff_Payload, 3.0);
  fHarness.Run("Call1", {number});
  EXPECT_EQ(fHarness.ErrorsText(), "8@Call1:1");
}

TEST_F(PathParameters, FolderParametersAcceptTheNamesOfMountedVolumes) {
  VFilePath volume;
  // The first named mount point with no entry of the same name in the database folder is taken, so
  // that reading the name relatively finds nothing real.
  for (const VFilePath& point : VFolder::GetVolumeMountPoints()) {
    VString name;
    point.GetName(name);
    if (!name.IsEmpty() && !std::filesystem::exists(fFolder + name.ToUTF8())) {
      volume = point;
      break;
    }
  }
  // The test needs at least one named mount point.
  ASSERT_TRUE(volume.IsValid()) << "no named mount point";
  VString volumeName;
  volume.GetName(volumeName);
  struct Case {
    std::string text;
    bool acceptVolume;
    bool mustExist;
    bool answer;
    std::string folder;
    std::string errors;
  } cases[] = {
      {volumeName.ToUTF8(), true, true, true, volume.GetPath().ToUTF8(), "none"},
      {volumeName.ToUTF8(), false, false, true, fFolder + volumeName.ToUTF8() + "/", "none"},
      {"sub", true, true, true, fFolder + "sub/", "none"},
      {"Nothing", true, true, false, fFolder + "Nothing/", "-120@Call1:1"},
      {"", false, true, false, "null", "-120@Call1:1"},
  };
  // With acceptVolume, a volume's name gives the volume itself; without it, the name is a folder
  // under the database folder. A missing folder gives -120 but still hands back its path.
  for (const Case& c : cases) {
    bool answer = false;
    std::string folder;
    Call(c.text.c_str(), [&](runtimeq7Link* link) {
      VFolder* out = nullptr;
      answer = RetainVFolderParam(link, 1, c.acceptVolume, c.mustExist, &out);
      folder = out ? out->GetPath().GetPath().ToUTF8() : "null";
      if (out) out->Release();
    });
    EXPECT_EQ(answer, c.answer) << c.text;
    EXPECT_EQ(folder, c.folder) << c.text;
    EXPECT_EQ(fHarness.ErrorsText(), c.errors) << c.text;
  }
}

TEST_F(PathParameters, GetDialogsAnswerTheChoiceAndKeepDocument) {
  auto getFile = [&](const char* text, const char* kinds, bool mustExist, bool optional) {
    std::string file;
    bool answer = false;
    Call(text, [&](runtimeq7Link* link) {
      VFile* out = nullptr;
      answer = RetainVFileParam_WithGetDialog(link, 1, VString(kinds), mustExist, &out, optional, false);
      file = PathOfFile(out);
      if (out) out->Release();
    });
    return std::make_pair(answer, file);
  };
  // An empty text opens the dialog, which the stand-in answers as cancelled.
  int32_t runs = VFileDialog::GetRunCount();
  // No answer is scripted, so the dialog is cancelled and Document is set to an empty text.
  EXPECT_EQ(getFile("", "", true, false), std::make_pair(false, std::string("null")));
  EXPECT_EQ(VFileDialog::GetRunCount(), runs + 1);
  EXPECT_EQ(fHarness.Var("Document"), "''");
  // An optional parameter not passed opens it as well; a scripted choice is the file.
  VFileDialog::ScriptNextAnswer(VFilePath(VString(fFolder + "Letter.txt")));
  // A null text is the "not passed" case, which opens the dialog only because optional is true.
  EXPECT_EQ(getFile(nullptr, "", true, true), std::make_pair(true, fFolder + "Letter.txt"));
  // Document holds the chosen file in the ':' form.
  EXPECT_EQ(fHarness.Var("Document"), "'" + ColonForm(fFolder) + "Letter.txt'");
  // A path without extension is completed with the preferred extension of the named kind.
  EXPECT_EQ(getFile("Letter", "public.plain-text", true, false), std::make_pair(true, fFolder + "Letter.txt"));
  EXPECT_EQ(getFile("Letter", "", false, false), std::make_pair(true, fFolder + "Letter"));
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  // An unknown kind adds no extension, so the missing "Letter" fails with -43; the path is still
  // handed back, and Document is set to it even so.
  EXPECT_EQ(getFile("Letter", "no.such.kind", true, false), std::make_pair(false, fFolder + "Letter"));
  EXPECT_EQ(fHarness.ErrorsText(), "-43@Call1:1");
  EXPECT_EQ(fHarness.Var("Document"), "'" + ColonForm(fFolder) + "Letter'");
}

TEST_F(PathParameters, PutDialogsAddThePreferredExtension) {
  auto putFile = [&](const char* text, const char* kinds, bool addExtension) {
    std::string file;
    bool answer = false;
    Call(text, [&](runtimeq7Link* link) {
      VFile* out = nullptr;
      answer = RetainVFileParam_WithPutDialog(link, 1, VString(kinds), addExtension, &out);
      file = PathOfFile(out);
      if (out) out->Release();
    });
    return std::make_pair(answer, file);
  };
  // Cancelled: no file, and Document is emptied.
  EXPECT_EQ(putFile("", "public.plain-text", true), std::make_pair(false, std::string("null")));
  EXPECT_EQ(fHarness.Var("Document"), "''");
  VFileDialog::ScriptNextAnswer(VFilePath(VString(fFolder + "Report")));
  // The scripted "Report" gets ".txt", the preferred extension of public.plain-text.
  EXPECT_EQ(putFile("", "public.plain-text", true), std::make_pair(true, fFolder + "Report.txt"));
  EXPECT_EQ(fHarness.Var("Document"), "'" + ColonForm(fFolder) + "Report.txt'");
  EXPECT_EQ(putFile("Notes", "public.json", true), std::make_pair(true, fFolder + "Notes.json"));
  // An extension that is already present is kept, even when it does not match the kind.
  EXPECT_EQ(putFile("Notes.md", "public.json", true), std::make_pair(true, fFolder + "Notes.md"));
  EXPECT_EQ(putFile("Notes", "public.json", false), std::make_pair(true, fFolder + "Notes"));
  // A folder path gives no file and resets Document to ''.
  EXPECT_EQ(putFile(":sub:", "", false), std::make_pair(false, std::string("null")));
  EXPECT_EQ(fHarness.Var("Document"), "''");
}

// A file URL, a '/' path or a ':' path to an existing file gives the file and empties the text. A
// file URL to a missing file, another scheme or a relative name gives no file and keeps the text
// as it was passed.
TEST_F(PathParameters, FileOrURLParameters) {
  const std::string letter = fFolder + "Letter.txt";
  struct Case {
    std::string text;
    std::string file;  // "null" for none
    std::string url;
  } cases[] = {
      {kelp::VURL::MakeFileURL(VFilePath(VString(letter))).ToUTF8(), letter, ""},
      {letter, letter, ""},
      {ColonForm(letter), letter, ""},
      {"file://" + fFolder + "Missing", "null", "file://" + fFolder + "Missing"},
      {"http://example.test/a", "null", "http://example.test/a"},
      {"Letter.txt", "null", "Letter.txt"},
  };
  for (const Case& c : cases) {
    std::string file, url;
    Call(c.text.c_str(), [&](runtimeq7Link* link) {
      VFile* out = nullptr;
      // text starts as "previous", so each case shows that the call overwrites it.
      VString text("previous");
      RetainVFileOrURLParam(link, 1, text, &out);
      file = PathOfFile(out);
      url = text.ToUTF8();
      if (out) out->Release();
    });
    EXPECT_EQ(file, c.file) << c.text;
    EXPECT_EQ(url, c.url) << c.text;
  }
}

}  // namespace
