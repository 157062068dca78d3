// Language paths, the file and folder parameters of commands and the file dialogs they open.
#include "language/runtime/path_parameters.h"

#include <string>
#include <vector>

#include "structure/q7_database.h"
#include "structure/q7_folders.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_errors.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_kind.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vurl.h"

using kelp::VFile;
using kelp::VFilePath;
using kelp::VFolder;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// The error codes raised when a file parameter, or a folder parameter, names nothing that exists;
// kPathActionText is the message text that procerr5 receives with them.
constexpr int16_t kFileNotFound = -43;
constexpr int16_t kFolderNotFound = -120;
constexpr int32_t kPathActionText = 104;  // string group 91

// Both tests answer false for an empty text, so callers need no separate emptiness check before
// looking at the first or last character.
bool EndsWith(const VString& text, char16_t c) { return !text.IsEmpty() && text.View().back() == c; }
bool IsPlatformPath(const VString& text) { return !text.IsEmpty() && text.View().front() == u'/'; }

// The '/' form of the components of a ':' text (without any leading ':' of a relative text): the
// names joined by '/', with a trailing '/' when the text ends with ':' or asFolder. False for a name
// holding '/' or a zero character, or a name "." or "..".
bool SlashFormOfComponents(std::u16string_view text, bool asFolder, std::u16string& out) {
  // Trace of "a::b:": the names "a", "" (skipped) and "b" give "a/b", and the final ':' adds '/',
  // giving "a/b/". A name of "." or ".." stops the whole conversion, so a path can never climb out
  // of its base.
  out.clear();
  size_t start = 0;
  // Using <= lets the name after the last ':' be visited: for "a:b" the final pass takes "b". When
  // the text ends with ':', the final pass takes an empty name and then stops with start past the
  // end.
  while (start <= text.size()) {
    size_t end = text.find(u':', start);
    if (end == std::u16string_view::npos) end = text.size();
    std::u16string_view name = text.substr(start, end - start);
    if (!name.empty()) {
      if (name == u"." || name == u".." || name.find(u'/') != std::u16string_view::npos ||
          name.find(u'\0') != std::u16string_view::npos)
        return false;
      if (!out.empty()) out += u'/';
      out += name;
    }
    start = end + 1;
  }
  // An empty text counts as a folder, but out stays empty, so no '/' is added; FullPathOfText then
  // makes "/" of it, the root.
  bool folder = asFolder || text.empty() || text.back() == u':';
  if (folder && !out.empty()) out += u'/';
  return true;
}

// The database folder's path, or an invalid path when the database has none.
VFilePath DatabaseFolderPath(const VQ7Database* database) {
  // A null database and a database without a structure folder both give an invalid path, which
  // makes a relative text name nothing.
  if (!database) return {};
  auto folder = VRefPtr<VFolder>::Adopt(RetainQ7Folder(kQ7Folder_HostStructureFolder, false, database));
  return folder ? folder->GetPath() : VFilePath();
}

// The path of text read from the root (an absolute ':' text, or any text taken as a full path).
void FullPathOfText(const VString& text, bool asFolder, VFilePath& out) {
  // A '/' text is taken as it is, and any ':' in it stays part of a name; only asFolder changes
  // it, adding the trailing '/' a folder path needs.
  if (IsPlatformPath(text)) {
    VString full = text;
    if (asFolder && !EndsWith(full, u'/')) full.AppendUTF8("/");
    out.FromFullPath(full);
    return;
  }
  std::u16string slash;
  // On a rule violation out is left as the caller passed it; both callers pass a cleared path, so
  // the text names nothing.
  if (!SlashFormOfComponents(text.View(), asFolder, slash)) return;
  out.FromFullPath(VString(u"/" + slash));
}

// The preferred extension of the file kind named fileTypes; false when it names no known kind or the
// kind has none.
bool PreferredExtensionOfKind(const VString& fileTypes, VString& outExtension) {
  // An empty fileTypes answers false without asking the kind manager; the kind it retains is
  // adopted, so it is released on return.
  if (fileTypes.IsEmpty()) return false;
  auto kind = VRefPtr<kelp::VFileKind>::Adopt(kelp::VFileKindManager::Get()->RetainFileKind(fileTypes));
  return kind && kind->GetPreferredExtension(outExtension);
}

bool HasExtension(const VFilePath& path) {
  VString extension;
  path.GetExtension(extension);
  return !extension.IsEmpty();
}

// The text followed by "." and the preferred extension of the kind fileTypes names, when path (the
// text's path) is a file path without extension and the kind is known; else the text.
VString WithPreferredExtension(const VString& text, const VFilePath& path, const VString& fileTypes) {
  // The test is made on the resolved path, not on the text: "Report" resolved to a file without
  // extension, with a kind whose preferred extension is "txt", gives "Report.txt". A folder path,
  // a name with an extension or an unknown kind gives back the text unchanged.
  VString extension;
  if (!path.IsFile() || HasExtension(path) || !PreferredExtensionOfKind(fileTypes, extension)) return text;
  VString completed = text;
  completed.AppendUTF8(".").AppendString(extension);
  return completed;
}

bool ExistingFile(const VFile* file) { return file && file->Exists(); }

// Reads text parameter n: optional and not passed gives an empty text; any other failure answers false
// (the reader raised its error).
bool ReadPathText(runtimeq7Link* link, int32_t n, bool optional, VString& out) {
  // out is cleared first, so an optional parameter that is not passed gives an empty text, and the
  // get-dialog overload then opens the dialog.
  out.Clear();
  if (optional && !IsParamPassed(link, n)) return true;
  return GetStringParam(link, n, out);
}

// Process-wide, and null until SetPathDialogRunner installs a runner; RunPathDialog treats null as
// a cancelled dialog.
PathDialogRunner sPathDialogRunner = nullptr;

// Runs the file dialog for link's process; false (cancelled, chosen emptied) without a window layer.
bool RunPathDialog(runtimeq7Link* link, const VString& fileTypes, bool save, bool acceptAnyPath, VFilePath& chosen) {
  // chosen is reset first, so a cancelled dialog, or one that never ran, leaves an invalid path
  // that names no file.
  chosen = VFilePath();
  if (!sPathDialogRunner) return false;
  VPathDialogRequest request;
  request.save = save;
  request.acceptAnyPath = acceptAnyPath;
  request.fileTypes = fileTypes;
  request.context = link->fBlock ? link->fBlock->GetLanguageContext() : nullptr;
  return sPathDialogRunner(request, chosen);
}

// Hands file to out (or releases it), sets Document to its path (or empty text).
void GiveFileAndDocument(runtimeq7Link* link, VRefPtr<VFile>& file, VFile** out) {
  // Document is set before the file is handed over, while file still holds it; a null file sets it
  // to empty text. Without out, the reference is released when file goes out of scope.
  SetDocumentVariable(link, file.Get());
  if (out) *out = file.Forget();
}

}  // namespace

void SetPathDialogRunner(PathDialogRunner runner) { sPathDialogRunner = runner; }

PathDialogRunner GetPathDialogRunner() { return sPathDialogRunner; }

// ---------------------------------------------------------------------------------------------
// Paths

bool IsQ7LanguageRelativePath(const VString& text) {
  if (text.IsEmpty() || IsPlatformPath(text)) return false;
  // "a:b" holds a ':' that is not first, so it is absolute; "Doc" and ":sub:Doc" are relative.
  return text.View().front() == u':' || text.View().find(u':') == std::u16string_view::npos;
}

void GetVFilePathFromLanguagePath(const VQ7Database* database, const VString& text, VFilePath& out, bool asFolder) {
  out = VFilePath();
  if (text.IsEmpty()) return;
  if (!IsQ7LanguageRelativePath(text)) {
    FullPathOfText(text, asFolder, out);
    return;
  }
  std::u16string_view rest = text.View();
  // Only one leading ':' is removed; in "::a" the second one becomes an empty component, which
  // SlashFormOfComponents skips.
  if (rest.front() == u':') rest.remove_prefix(1);
  std::u16string slash;
  if (!SlashFormOfComponents(rest, asFolder, slash)) return;
  VFilePath folder = DatabaseFolderPath(database);
  if (!folder.IsValid()) return;
  // The '/' form of the components is resolved against the database folder; a name of "." or ".."
  // was refused earlier, so the result stays under that folder.
  VFilePath::ResolveRelative(folder, VString(slash), out);
}

VFile* CreateVFileFromLanguagePath(const VQ7Database* database, const VString& text) {
  VFilePath path;
  GetVFilePathFromLanguagePath(database, text, path, false);
  // A text ending with a separator resolves to a folder path, which is not a file path, so it
  // gives null.
  return path.IsFile() ? new VFile(path) : nullptr;
}

VFolder* CreateVFolderFromLanguagePath(const VQ7Database* database, const VString& text, bool isFullPath) {
  if (text.IsEmpty()) return nullptr;
  VFilePath path;
  // With isFullPath the relative test is skipped and FullPathOfText reads the text from the root,
  // so "Data" becomes /Data/.
  if (isFullPath) FullPathOfText(text, true, path);
  else GetVFilePathFromLanguagePath(database, text, path, true);
  return path.IsFolder() ? new VFolder(path) : nullptr;
}

bool RetainVFileOrVFolderFromQ7LanguagePath(const VQ7Database* database, VString& text, VFile** file, VFolder** folder) {
  if (file) *file = nullptr;
  if (folder) *folder = nullptr;
  // Each pass looks for a folder first (asFolder), then for a file. Trace: "Doc." finds nothing,
  // becomes "Doc" and is looked for again; "Doc.." becomes "Doc." and stops, so the caller's text
  // keeps one dot.
  while (!text.IsEmpty()) {
    VFilePath path;
    GetVFilePathFromLanguagePath(database, text, path, true);
    auto found = VRefPtr<VFolder>::Adopt(path.IsFolder() ? new VFolder(path) : nullptr);
    if (found && found->Exists()) {
      if (folder) *folder = found.Forget();
      return true;
    }
    // A text ending with the separator of its own form ('/' for platform paths, ':' otherwise) can
    // only be a folder, so no file is looked for.
    if (EndsWith(text, IsPlatformPath(text) ? u'/' : u':')) return false;
    GetVFilePathFromLanguagePath(database, text, path, false);
    auto foundFile = VRefPtr<VFile>::Adopt(path.IsFile() ? new VFile(path) : nullptr);
    if (ExistingFile(foundFile.Get())) {
      if (file) *file = foundFile.Forget();
      return true;
    }
    if (!EndsWith(text, u'.')) return false;
    // One trailing dot is forgiven: the name without it is looked for; a second dot stops.
    text.Truncate(text.GetLength() - 1);
    if (EndsWith(text, u'.')) return false;
  }
  return false;
}

VString GetLanguagePathFromVFilePath(const VFilePath& path) {
  if (!path.IsValid()) return {};
  std::u16string_view full = path.GetPath().View();
  std::u16string_view inner = full.substr(1);  // without the leading '/'
  if (!inner.empty() && inner.back() == u'/') inner.remove_suffix(1);
  // "/a/b/x.txt" gives "a:b:x.txt". "/x.txt" has no '/' in inner and would read as relative, the
  // root has an empty inner, and a name holding ':' would split, so each of these keeps its '/'
  // form.
  bool misleading = inner.empty() || inner.find(u':') != std::u16string_view::npos ||
                    (path.IsFile() && inner.find(u'/') == std::u16string_view::npos);
  if (misleading) return path.GetPath();
  std::u16string colon(inner);
  for (char16_t& c : colon)
    if (c == u'/') c = u':';
  if (path.IsFolder()) colon += u':';
  return VString(colon);
}

// ---------------------------------------------------------------------------------------------
// Path parameters

bool RetainVFileParam(runtimeq7Link* link, int32_t n, bool mustExist, VFile** out) {
  if (out) *out = nullptr;
  VString text;
  if (!GetStringParam(link, n, text)) return false;
  VQ7Database* database = link->GetDatabase();
  auto file = VRefPtr<VFile>::Adopt(CreateVFileFromLanguagePath(database, text));
  // The retry replaces file whenever an object can be made for the shortened text, even if that
  // file does not exist either; the error below still quotes the original text.
  if (!ExistingFile(file.Get()) && EndsWith(text, u'.')) {
    VString shortened = text;
    shortened.Truncate(shortened.GetLength() - 1);
    if (VFile* retry = CreateVFileFromLanguagePath(database, shortened)) file = VRefPtr<VFile>::Adopt(retry);
  }
  bool made = file != nullptr;
  // made tells only whether an object exists; out still receives that object when mustExist fails,
  // so the caller releases it in both cases.
  if (mustExist && !ExistingFile(file.Get())) {
    procerr5(link->fBlock, kPathActionText, kFileNotFound, text);
    made = false;
  }
  if (out) *out = file.Forget();
  return made;
}

bool RetainVFolderParam(runtimeq7Link* link, int32_t n, bool acceptVolumeName, bool mustExist, VFolder** out) {
  if (out) *out = nullptr;
  VString text;
  if (!GetStringParam(link, n, text)) return false;
  VRefPtr<VFolder> folder;
  // The whole text is compared with each mount point's last name; the first match wins, and if
  // none matches the ordinary folder lookup follows.
  if (acceptVolumeName && IsQ7LanguageRelativePath(text)) {
    for (const VFilePath& mountPoint : VFolder::GetVolumeMountPoints()) {
      VString name;
      mountPoint.GetName(name);
      if (!name.IsEmpty() && name.EqualTo(text, kelp::CompareOptions::Insensitive)) {
        folder = VRefPtr<VFolder>::Adopt(new VFolder(mountPoint));
        break;
      }
    }
  }
  if (!folder) folder = VRefPtr<VFolder>::Adopt(CreateVFolderFromLanguagePath(link->GetDatabase(), text, false));
  bool made = folder != nullptr;
  if (mustExist && !(folder && folder->Exists())) {
    // When an object was made, the message carries the folder's path; otherwise it carries the raw
    // text.
    if (folder) procerr5(link->fBlock, kPathActionText, kFolderNotFound, folder.Get());
    else procerr5(link->fBlock, kPathActionText, kFolderNotFound, text);
    made = false;
  }
  if (out) *out = folder.Forget();
  return made;
}

bool RetainVFileParam_WithGetDialog(runtimeq7Link* link, int32_t n, const VString& fileTypes, bool mustExist,
                                    VFile** out, bool optional, bool acceptPath) {
  if (out) *out = nullptr;
  VString text;
  if (!ReadPathText(link, n, optional, text)) {
    // Document is emptied here because the overload that sets it is not reached when the parameter
    // cannot be read.
    SetDocumentVariable(link, VString());
    return false;
  }
  return RetainVFileParam_WithGetDialog(link, text, fileTypes, mustExist, out, acceptPath);
}

bool RetainVFileParam_WithGetDialog(runtimeq7Link* link, const VString& text, const VString& fileTypes,
                                    bool mustExist, VFile** out, bool acceptPath) {
  if (out) *out = nullptr;
  VQ7Database* database = link->GetDatabase();
  VRefPtr<VFile> file;
  bool obtained = false;
  if (text.IsEmpty()) {
    VFilePath chosen;
    // A dialog choice counts only when it is a file path; a chosen folder leaves file null, and
    // Document empty.
    if (RunPathDialog(link, fileTypes, false, acceptPath, chosen) && chosen.IsFile()) {
      file = VRefPtr<VFile>::Adopt(new VFile(chosen));
    }
    obtained = file != nullptr;
  } else {
    file = VRefPtr<VFile>::Adopt(CreateVFileFromLanguagePath(database, text));
    // Completion is tried only when an object was made but its file is missing; the completed
    // object replaces it even if the completed file is missing too, and the -43 below then names
    // the completed path.
    if (file && !file->Exists()) {
      VString completed = WithPreferredExtension(text, file->GetPath(), fileTypes);
      if (!(completed == text)) file = VRefPtr<VFile>::Adopt(CreateVFileFromLanguagePath(database, completed));
    }
    obtained = file != nullptr;
    if (mustExist && !ExistingFile(file.Get())) {
      if (file) procerr5(link->fBlock, kPathActionText, kFileNotFound, file.Get());
      else procerr5(link->fBlock, kPathActionText, kFileNotFound, text);
      obtained = false;
    }
  }
  GiveFileAndDocument(link, file, out);
  return obtained;
}

bool RetainVFileParam_WithPutDialog(runtimeq7Link* link, int32_t n, const VString& fileTypes, bool addExtension,
                                    VFile** out) {
  if (out) *out = nullptr;
  VString text;
  if (!GetStringParam(link, n, text)) {
    SetDocumentVariable(link, VString());
    return false;
  }
  return RetainVFileParam_WithPutDialog(link, text, fileTypes, addExtension, out);
}

bool RetainVFileParam_WithPutDialog(runtimeq7Link* link, const VString& text, const VString& fileTypes,
                                    bool addExtension, VFile** out) {
  if (out) *out = nullptr;
  VQ7Database* database = link->GetDatabase();
  VString pathText = text;
  bool confirmed = true;
  if (text.IsEmpty()) {
    VFilePath chosen;
    // The chosen path is a '/' text, which the later lookups take as a platform path. A cancelled
    // dialog leaves confirmed false, so no file is made.
    confirmed = RunPathDialog(link, fileTypes, true, false, chosen);
    pathText = chosen.GetPath();
  }
  VRefPtr<VFile> file;
  if (confirmed) {
    // The extension is decided on the resolved path, so a text naming a folder, or a name that
    // already has an extension, is not changed.
    if (addExtension) {
      VFilePath path;
      GetVFilePathFromLanguagePath(database, pathText, path, false);
      pathText = WithPreferredExtension(pathText, path, fileTypes);
    }
    file = VRefPtr<VFile>::Adopt(CreateVFileFromLanguagePath(database, pathText));
  }
  bool made = file != nullptr;
  GiveFileAndDocument(link, file, out);
  return made;
}

void RetainVFileOrURLParam(runtimeq7Link* link, int32_t n, VString& url, VFile** out) {
  if (out) *out = nullptr;
  url.Clear();
  VString text;
  if (!GetStringParam(link, n, text)) return;
  VFilePath path;
  static const VString kFileScheme("file://");
  if (text.GetLength() >= kFileScheme.GetLength() &&
      VString(text.View().substr(0, kFileScheme.GetLength())).EqualTo(kFileScheme, kelp::CompareOptions::Diacritical)) {
    kelp::VURL::FileURLToPath(text, path);
  } else if (!IsQ7LanguageRelativePath(text)) {
    GetVFilePathFromLanguagePath(link->GetDatabase(), text, path, false);
  }
  auto file = VRefPtr<VFile>::Adopt(path.IsFile() ? new VFile(path) : nullptr);
  // Anything that does not name an existing file goes back unchanged through url, and out stays
  // null.
  if (!ExistingFile(file.Get())) {
    url = text;
    return;
  }
  if (out) *out = file.Forget();
}
