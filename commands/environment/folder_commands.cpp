// The commands on volumes, folders and documents by path: listing, creating, testing, copying, moving
// and deleting them, their type and creator codes, aliases, revealing, and the conversions between
// language paths, POSIX paths and path objects.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/environment/file_command_support.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/path_parameters.h"
#include "core/text/datum.h"
#include "core/value/champvar.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"

// Implements the language's file-system commands by resolving each command's text or parameter
// into a file or folder object, taking its system path, and then acting on it through POSIX calls
// and std::filesystem. Each command receives its parameters and gives its results through link,
// reports failures through procerr5 or ThrowSystemFileErrorQ7, and most finish by setting the OK
// variable or returning a value. TextArrayOut wraps an array parameter so listings can append
// texts one at a time and flush when it goes out of scope. Type and creator codes live in extended
// attributes, while path objects are split and joined on the text alone. environ is passed to
// posix_spawnp so the spawned opener inherits this process's environment.
extern char** environ;

using kelp::VFile;
using kelp::VFilePath;
using kelp::VFolder;
using kelp::VRefPtr;
using kelp::VString;

namespace fs = std::filesystem;

// The keys of a path object.
namespace PathObject {
// Property names written by do_PathToObject and read back by do_ObjectToPath; both sides must use
// the same keys for an object to turn back into its path.
const VString parentFolder("parentFolder");
const VString name("name");
const VString extension("extension");
const VString isFolder("isFolder");
}  // namespace PathObject

// Maps an errno to a language error code with PosixErrorToErrorQ7 and passes it to procerr5 with
// index and text; when the mapping yields 0, the fixed code -36 is used instead, so a failure is
// never reported with code 0.
void ThrowSystemFileErrorQ7(runtimeq7Link* link, int32_t index, int systemError, const VString& text) {
  int16_t code = PosixErrorToErrorQ7(systemError);
  procerr5(link->fBlock, index, code ? code : int16_t(-36), text);
}

// Prepares parameter n as a text array through ResizeForKindAndReport; fReady keeps that call's
// result, and Append and the destructor act only when it is true, so a failed setup writes
// nothing.
TextArrayOut::TextArrayOut(runtimeq7Link* link, int32_t n) : fLink(link), fArray(std::make_unique<VDataSource_array_link>(link, n)) {
  fReady = fArray->ResizeForKindAndReport(0, kCV_Text, 0, true);
}

// Flushes the appended texts back to the parameter when the object goes out of scope, so a
// command's early return still delivers what was appended so far; the flush's result goes to
// ReportDataSourceError.
TextArrayOut::~TextArrayOut() {
  if (fReady) ReportDataSourceError(fLink->fBlock, fArray->Flush(), kCV_TextArray, false, 0);
}

// Answers false without adding anything when setup failed; otherwise answers what
// ReportDataSourceError makes of AddString's result, which the listing loops use to stop.
bool TextArrayOut::Append(const VString& text) {
  return fReady && ReportDataSourceError(fLink->fBlock, fArray->AddString(text), kCV_TextArray, false, 0);
}

// True only for a passed, non-star parameter whose kind is kCV_Time; because of the && order,
// GetParamKind is only asked about a parameter that is present.
bool IsDocumentReferenceParam(runtimeq7Link* link, int32_t n) {
  return IsParamPassed(link, n) && !IsStarParam(link, n) && GetParamKind(link, n) == kCV_Time;
}

namespace {

std::string SystemPath(const VFilePath& path) { return kelp::GetSystemPath(path); }

// Every system path and name crosses back into language text through here, read as UTF-8 bytes.
VString FromUTF8(const std::string& bytes) {
  VString text;
  text.FromUTF8(bytes);
  return text;
}

// Without a final '/', as the system calls take a folder.
std::string WithoutSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The size() > 1 bound keeps the root intact: "/a/b//" becomes "/a/b", but "/" stays "/".
  return path;
}

// Names starting with '.' are the invisible ones.
bool IsInvisible(const std::string& name) { return !name.empty() && name[0] == '.'; }

// The entries of a folder sorted by name: the documents (anything but folders; a link to a folder
// counts as a folder when follow is set) and the folders.
void ReadFolder(const std::string& folder, bool followLinks, std::vector<std::string>* documents,
                std::vector<std::string>* folders, int* error) {
  std::error_code ec;
  // A missing or unreadable folder sets *error and returns with both lists untouched.
  fs::directory_iterator it(folder, ec);
  if (ec) {
    *error = ec.value();
    return;
  }
  // Passing ec to increment means read errors never throw; the code is checked once the loop ends.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code kindError;
    // kindError is ignored, so an entry whose kind cannot be read counts as not a folder.
    // is_directory follows links, so without follow the is_symlink test sends a link to a folder
    // to the documents.
    bool isFolder = followLinks ? it->is_directory(kindError) : (it->is_directory(kindError) && !it->is_symlink(kindError));
    if (isFolder) {
      if (folders) folders->push_back(name);
    } else if (documents) {
      documents->push_back(name);
    }
  }
  // An error part way through keeps the names collected so far, and they are still sorted.
  if (ec) *error = ec.value();
  // Sorting compares the UTF-8 bytes, so "B" comes before "a".
  if (documents) std::sort(documents->begin(), documents->end());
  if (folders) std::sort(folders->begin(), folders->end());
}

// The language form of a system path of a document or a folder.
VString LanguagePathOf(const std::string& systemPath) { return GetLanguagePathFromVFilePath(VFilePath(FromUTF8(systemPath))); }

// The names used in the options of the document list.
constexpr int32_t kListDescend = 1;
// Bit flags tested with &, so they combine: 3 means descend and give full paths.
constexpr int32_t kListFullPaths = 2;
constexpr int32_t kListPosix = 4;
constexpr int32_t kListVisibleOnly = 8;

// Appends the documents of folder (relative holds the path below the root, "" for the root itself,
// else ending with '/'), then descends; answers the success of the last append.
bool ListDocuments(TextArrayOut& out, const std::string& folder, const std::string& relative, int32_t options) {
  std::vector<std::string> documents, folders;
  int error = 0;
  // Links are not followed here, so a link to a folder is listed as a document and never descended
  // into, which keeps the walk from looping through links.
  ReadFolder(folder, false, &documents, &folders, &error);
  bool ok = true;
  for (const std::string& name : documents) {
    if ((options & kListVisibleOnly) && IsInvisible(name)) continue;
    VString item;
    // Item forms for root "/r/" and a document x in subfolder s: full paths give "/r/s/x" as POSIX
    // or as its language path; otherwise the root's own documents are bare names, POSIX relative
    // gives "s/x", and the default gives ":s:x".
    if (options & kListFullPaths) {
      std::string full = folder + name;
      item = (options & kListPosix) ? FromUTF8(full) : LanguagePathOf(full);
    } else if (relative.empty()) {
      item = FromUTF8(name);
    } else if (options & kListPosix) {
      item = FromUTF8(relative + name);
    } else {
      std::string colon = relative + name;
      std::replace(colon.begin(), colon.end(), '/', ':');
      item = FromUTF8(":" + colon);
    }
    // ok is reassigned on each append, so it reflects the last one; the folder loop below stops
    // descending once it is false.
    ok = out.Append(item);
  }
  // Without the descend flag, subfolders are read but never visited.
  if (!(options & kListDescend)) return ok;
  for (const std::string& name : folders) {
    if (!ok) break;
    // With visible-only set, an invisible folder is skipped whole, so nothing under it is listed.
    if ((options & kListVisibleOnly) && IsInvisible(name)) continue;
    // Both the system path and the relative part gain the folder name and a '/', matching the
    // forms built above.
    ok = ListDocuments(out, folder + name + "/", relative + name + "/", options);
  }
  return ok;
}

// The file object of a text that is read as a document path; null when it names none.
VRefPtr<VFile> DocumentOf(runtimeq7Link* link, const VString& text) {
  // Adopt takes over the reference returned by the Create call, so the VRefPtr's release is the
  // only one needed; the result is null when the text resolves to no document path.
  return VRefPtr<VFile>::Adopt(CreateVFileFromLanguagePath(link->GetDatabase(), text));
}

VRefPtr<VFolder> FolderOf(runtimeq7Link* link, const VString& text) {
  return VRefPtr<VFolder>::Adopt(CreateVFolderFromLanguagePath(link->GetDatabase(), text, false));
}

// stat follows links, so a link to a document counts as a document and a dangling link counts as
// neither a document nor a folder.
bool ExistsAsDocument(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool ExistsAsFolder(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Copies a document's bytes to a temporary file next to to, then renames it over to: the old
// destination stays whole until the copy is complete. 0 or the errno of the failure.
int CopyDocumentReplacing(const std::string& from, const std::string& to) {
  // The temporary sits in to's own folder, so the final rename stays on one file system. For
  // "/d/f.txt" the folder is "/d/"; for a name without '/', rfind gives npos, +1 wraps to 0 and
  // the folder is empty, which puts the temporary in the working directory.
  std::string folder = to.substr(0, to.rfind('/') + 1);
  // The pid and rand() keep concurrent copies from picking the same name; overwrite_existing lets
  // a leftover file of that name be replaced.
  std::string temporary = folder + ".~copy-" + std::to_string(getpid()) + "-" + std::to_string(rand()) + ".tmp";
  std::error_code ec;
  fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec);
  // The partial temporary is removed; an error_code carrying 0 is still reported as EIO, so the
  // caller never reads the failure as success.
  if (ec) {
    fs::remove(temporary);
    return ec.value() ? ec.value() : EIO;
  }
  // rename replaces to in one step, so readers see either the old document or the new one, never a
  // partial one. errno is saved before unlink, which may change it.
  if (::rename(temporary.c_str(), to.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return error;
  }
  return 0;
}

// The extended attributes that keep the legacy type and creator codes.
constexpr const char* kTypeAttribute = "user.q7.type";
// Attribute names in the user namespace of extended attributes; their values are the raw bytes
// made by CodeBytes.
constexpr const char* kCreatorAttribute = "user.q7.creator";

// The code of the attribute: empty when none or when the file system keeps none; -1 when the file
// cannot be read, with errno set.
int ReadCode(const std::string& path, const char* attribute, std::string& out) {
  out.clear();
  // 16 bytes hold any code this file writes, since CodeBytes makes at most 4; a longer value makes
  // getxattr fail with ERANGE, which falls through to -1.
  char buffer[16];
  ssize_t size = ::getxattr(path.c_str(), attribute, buffer, sizeof buffer);
  if (size >= 0) {
    out.assign(buffer, size_t(size));
    return 0;
  }
  // ENODATA (no such attribute) and ENOTSUP (no attributes on this file system) both mean an empty
  // code, not a failure.
  if (errno == ENODATA || errno == ENOTSUP) return 0;
  return -1;
}

// Four bytes of a code: the text's first four characters in the 8-bit set, padded with spaces.
std::string CodeBytes(const VString& text) {
  std::string bytes;
  // Stops at four characters, and each UTF-16 unit above 255 becomes '?': "TEXT" stays "TEXT",
  // "ab" becomes "ab  ", and "é" (233) is kept as a single byte.
  for (kelp::VIndex i = 0; i < text.GetLength() && bytes.size() < 4; ++i) {
    char16_t c = text.GetUniChar(i);
    bytes.push_back(c < 256 ? char(c) : '?');
  }
  while (!bytes.empty() && bytes.size() < 4) bytes.push_back(' ');
  // An empty text gives empty bytes: SetDocumentCodes then writes nothing, while SetCode stores an
  // empty attribute.
  return bytes;
}

VString CodeText(const std::string& bytes) {
  // Empty bytes or four NULs read back as the empty text; other bytes map one to one onto
  // characters 0-255, undoing CodeBytes for the codes it wrote.
  if (bytes.empty() || bytes == std::string(4, '\0')) return VString();
  std::u16string chars;
  for (unsigned char c : bytes) chars.push_back(char16_t(c));
  return VString(chars);
}

// Percent-encodes every byte of a path but the unreserved ones and '/'.
std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Works on bytes, not characters: "a b/é" becomes "a%20b/%C3%A9", since é is two UTF-8 bytes.
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' followed by two hex digits becomes the byte they give, so "%2F" gives '/'; any other
    // '%' is copied as it is.
    if (text[i] == '%' && i + 2 < text.size() + 0 && isxdigit((unsigned char)text[i + 1]) &&
        isxdigit((unsigned char)text[i + 2])) {
      out.push_back(char(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      // Skips the two digits just decoded.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Whether a window system is there to show a folder in.
bool HasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Either X11's DISPLAY or Wayland's WAYLAND_DISPLAY counts, provided it is set and not empty.
  return (x && *x) || (wayland && *wayland);
}

// Runs the desktop's opener on path (given as one argument, never through a shell); whether it ran
// and succeeded.
bool RunOpener(const std::string& path) {
  pid_t child = 0;
  // posix_spawnp looks xdg-open up in PATH, and the argv array goes straight to it, so spaces or
  // quotes in path need no escaping.
  const char* argv[] = {"xdg-open", path.c_str(), nullptr};
  if (posix_spawnp(&child, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int status = 0;
  // Retries waitpid while a signal interrupts it; the command blocks until the opener exits.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Success means a normal exit with status 0; a nonzero exit or death by a signal answers false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Volumes and lists

void do_VolumeList(runtimeq7Link* link) {
  // Parameter 1 receives one entry per mount point returned by GetVolumeMountPoints.
  TextArrayOut out(link, 1);
  if (!out.Ready()) return;
  for (const VFilePath& point : VFolder::GetVolumeMountPoints()) {
    VString name;
    point.GetName(name);
    // A mount point without a name is listed by its path instead. A failed append stops the list,
    // and the destructor still flushes what was added.
    if (!out.Append(name.IsEmpty() ? point.GetPath() : name)) return;
  }
}

void do_VolumeAttributes(runtimeq7Link* link) {
  VString name;
  // The raw text is kept only for the error message; the folder itself comes from
  // RetainVFolderParam.
  GetStringParam(link, 1, name);
  VFolder* raw = nullptr;
  RetainVFolderParam(link, 1, true, false, &raw);
  auto folder = VRefPtr<VFolder>::Adopt(raw);
  struct statvfs info;
  // ok needs the folder, its existence and a successful statvfs; if any of these fails, the
  // command reports no such volume.
  bool ok = folder && folder->Exists() && ::statvfs(SystemPath(folder->GetPath()).c_str(), &info) == 0;
  double size = 0, used = 0, freeBytes = 0;
  if (ok) {
    // Sizes are bytes held as doubles: blocks times fragment size. Free uses f_bavail, so used
    // also counts blocks kept from unprivileged users. With 1000 blocks of 4096 bytes and 100
    // available, size is 4096000, free is 409600 and used is 3686400.
    size = double(info.f_blocks) * double(info.f_frsize);
    freeBytes = double(info.f_bavail) * double(info.f_frsize);
    used = size - freeBytes;
  } else {
    procerr5(link->fBlock, file_messages::kNotFound, file_codes::kNoSuchVolume, name);
  }
  // The three outputs are written even on failure, as zeros.
  SetRealParam(link, 2, size);
  SetRealParam(link, 3, used);
  SetRealParam(link, 4, freeBytes);
  SetOKVariable(link, ok);
}

void do_DirectoryList(runtimeq7Link* link) {
  VFolder* raw = nullptr;
  // The folder is adopted before any check, so its reference is released on every return.
  bool found = RetainVFolderParam(link, 1, true, true, &raw);
  auto folder = VRefPtr<VFolder>::Adopt(raw);
  TextArrayOut out(link, 2);
  if (!found || !out.Ready()) return SetOKVariable(link, false);
  std::vector<std::string> folders;
  int error = 0;
  // Here links are followed, so a link to a folder is listed as a folder, unlike in the document
  // list; WithoutSlash followed by "/" gives exactly one trailing slash, whatever GetPath
  // returned.
  ReadFolder(WithoutSlash(SystemPath(folder->GetPath())) + "/", true, nullptr, &folders, &error);
  bool ok = error == 0;
  // Append runs for every name, and the && keeps a failure sticky; a read error leaves ok false
  // even when every append worked.
  for (const std::string& name : folders) ok = out.Append(FromUTF8(name)) && ok;
  SetOKVariable(link, ok);
}

void do_DocumentList(runtimeq7Link* link) {
  VFolder* raw = nullptr;
  bool found = RetainVFolderParam(link, 1, true, true, &raw);
  auto folder = VRefPtr<VFolder>::Adopt(raw);
  int32_t options = 0;
  // With options 0, only the folder's own documents are listed, as bare names, invisible ones
  // included.
  GetLongOptParam(link, 3, &options);
  TextArrayOut out(link, 2);
  if (!found || !out.Ready()) return SetOKVariable(link, false);
  // Starts at the root with an empty relative part, which makes the root's documents bare names in
  // ListDocuments.
  SetOKVariable(link, ListDocuments(out, WithoutSlash(SystemPath(folder->GetPath())) + "/", "", options));
}

// ------------------------------------------------------------------------------------------------
// Creating and testing

void do_CreateDirectory(runtimeq7Link* link) {
  // The star counts only as the last of at least two parameters; it asks for every missing folder
  // on the way to be created.
  bool recursive = link->fParameterCount >= 2 && IsStarParam(link, link->fParameterCount);
  VString text;
  if (!GetStringParam(link, 1, text)) return SetOKVariable(link, false);
  VString folderText = text;
  // A text ending in ':' or '/' names a folder. Otherwise, with the star, it names a document and
  // the folders to create are its parents, so "Disk:A:B:f.txt" creates A and B but not f.txt.
  bool endsWithSeparator =
      !text.IsEmpty() && (text.GetUniChar(text.GetLength() - 1) == u':' || text.GetUniChar(text.GetLength() - 1) == u'/');
  VRefPtr<VFolder> folder;
  if (recursive && !endsWithSeparator) {
    // A document path: the folders that would hold it.
    if (VRefPtr<VFile> file = DocumentOf(link, text)) folder = file->GetParent();
  } else {
    folder = FolderOf(link, text);
  }
  // A text that resolves to no folder (or, with the star, to no document) is reported as a bad
  // name.
  if (!folder) {
    procerr5(link->fBlock, file_messages::kCreateFolder, file_codes::kBadName, text);
    return SetOKVariable(link, false);
  }
  std::string path = WithoutSlash(SystemPath(folder->GetPath()));
  if (recursive) {
    std::error_code ec;
    fs::create_directories(path, ec);
    // create_directories gives no error for an existing folder, so with the star an existing
    // folder is a success; the ExistsAsFolder test catches a path left without a folder and
    // reports EEXIST when ec holds nothing.
    if (ec || !ExistsAsFolder(path)) {
      ThrowSystemFileErrorQ7(link, file_messages::kCreateFolder, ec ? ec.value() : EEXIST, folder->GetPath().GetPath());
      return SetOKVariable(link, false);
    }
    return SetOKVariable(link, true);
  }
  // Without the star, an existing folder is its own error, checked before mkdir so it is not
  // reported through errno.
  if (ExistsAsFolder(path)) {
    procerr5(link->fBlock, file_messages::kCreateFolder, file_codes::kFolderExists, folder.Get());
    return SetOKVariable(link, false);
  }
  // mkdir creates only the last level, so a missing parent fails with the system's error; the 0777
  // mode is narrowed by the process umask.
  if (::mkdir(path.c_str(), 0777) != 0) {
    ThrowSystemFileErrorQ7(link, file_messages::kCreateFolder, errno, folder->GetPath().GetPath());
    return SetOKVariable(link, false);
  }
  SetOKVariable(link, true);
}

void do_TestDocument(runtimeq7Link* link) {
  VString text;
  // A missing, unreadable or empty text answers the not-found code without resolving anything.
  if (!IsParamPassed(link, 1) || !GetStringParam(link, 1, text) || text.IsEmpty()) return returnLong(link, file_codes::kNotFound);
  VFile* file = nullptr;
  VFolder* folder = nullptr;
  RetainVFileOrVFolderFromQ7LanguagePath(link->GetDatabase(), text, &file, &folder);
  // A folder wins the test and gives 0, a document gives 1, and neither gives the not-found code.
  int32_t answer = folder ? 0 : file ? 1 : file_codes::kNotFound;
  // These references were not adopted into VRefPtr, so they are released by hand.
  if (file) file->Release();
  if (folder) folder->Release();
  returnLong(link, answer);
}

// ------------------------------------------------------------------------------------------------
// Type and creator codes

namespace {

// Shared by the type getter (mustExist false) and the creator getter (mustExist true); the two
// differ in the existence check and in the error codes they report.
void GetCode(runtimeq7Link* link, const char* attribute, bool mustExist) {
  VString text;
  if (!GetStringParam(link, 1, text)) return SetOKVariable(link, false);
  VRefPtr<VFile> file = DocumentOf(link, text);
  std::string path = file ? SystemPath(file->GetPath()) : std::string();
  std::string code;
  // For the type, a path that resolves is enough: a missing document then makes getxattr in
  // ReadCode fail, which reports the system error. For the creator, existence is checked first.
  if (!file || (mustExist && !ExistsAsDocument(path))) {
    procerr5(link->fBlock, mustExist ? file_messages::kNotFound : file_messages::kAttributes, file_codes::kNotFound, text);
    // Every failure returns the empty text as well as OK 0.
    returnString(link, VString());
    return SetOKVariable(link, false);
  }
  if (ReadCode(path, attribute, code) != 0) {
    // The creator's read fails as busy; the type's as the system tells.
    if (mustExist) procerr5(link->fBlock, file_messages::kAttributes, file_codes::kBusy, text);
    else ThrowSystemFileErrorQ7(link, file_messages::kAttributes, errno, text);
    returnString(link, VString());
    return SetOKVariable(link, false);
  }
  // A document without the attribute, or on a file system without attributes, answers the empty
  // text with OK 1.
  returnString(link, CodeText(code));
  SetOKVariable(link, true);
}

// With failure 0 (the type), the system's errno is reported; a nonzero failure (the creator)
// replaces both the not-found code and any system error with that fixed code.
void SetCode(runtimeq7Link* link, const char* attribute, int16_t failure) {
  VString text, code;
  if (!GetStringParam(link, 1, text) || !GetStringParam(link, 2, code)) return SetOKVariable(link, false);
  VRefPtr<VFile> file = DocumentOf(link, text);
  std::string path = file ? SystemPath(file->GetPath()) : std::string();
  // The document must exist; stat follows links, so for a link the code is set on the document it
  // points to.
  if (!file || !ExistsAsDocument(path)) {
    procerr5(link->fBlock, file_messages::kAttributes, failure ? failure : file_codes::kNotFound, text);
    return SetOKVariable(link, false);
  }
  // Only the first four characters are stored: "APPLE" is stored as "APPL" and "ab" as "ab  ".
  std::string bytes = CodeBytes(code);
  if (::setxattr(path.c_str(), attribute, bytes.data(), bytes.size(), 0) != 0) {
    // A file system that keeps no extended attributes keeps no codes: no error, OK 0.
    if (errno == ENOTSUP) return SetOKVariable(link, false);
    if (failure) procerr5(link->fBlock, file_messages::kAttributes, failure, text);
    else ThrowSystemFileErrorQ7(link, file_messages::kAttributes, errno, text);
    return SetOKVariable(link, false);
  }
  SetOKVariable(link, true);
}

}  // namespace

// Type and creator differ only in attribute name and in how they fail: the creator getter checks
// existence first and reports read failures as kBusy, the creator setter reports any failure as
// kBusy, and the type pair pass the system's error through.
void do_GetFileType(runtimeq7Link* link) { GetCode(link, kTypeAttribute, false); }
void do_GetFileCreator(runtimeq7Link* link) { GetCode(link, kCreatorAttribute, true); }
void do_SetFileType(runtimeq7Link* link) { SetCode(link, kTypeAttribute, 0); }
void do_SetFileCreator(runtimeq7Link* link) { SetCode(link, kCreatorAttribute, file_codes::kBusy); }

// Sets the codes of a document just created (the document commands' own type and creator).
void SetDocumentCodes(const std::string& path, const VString& type, const VString& creator) {
  // setxattr results are ignored, so a file system without attributes leaves the new document
  // without codes; an empty text writes nothing for that code.
  std::string typeBytes = CodeBytes(type), creatorBytes = CodeBytes(creator);
  if (!typeBytes.empty()) ::setxattr(path.c_str(), kTypeAttribute, typeBytes.data(), typeBytes.size(), 0);
  if (!creatorBytes.empty()) ::setxattr(path.c_str(), kCreatorAttribute, creatorBytes.data(), creatorBytes.size(), 0);
}

// ------------------------------------------------------------------------------------------------
// Moving, copying, deleting

void do_MoveFile(runtimeq7Link* link) {
  VString sourceText, destinationText;
  if (!GetStringParam(link, 1, sourceText) || !GetStringParam(link, 2, destinationText)) return SetOKVariable(link, false);
  VRefPtr<VFile> source = DocumentOf(link, sourceText);
  // The source must exist as a document; a folder at that path is reported as not found.
  if (!source || !ExistsAsDocument(SystemPath(source->GetPath()))) {
    procerr5(link->fBlock, file_messages::kNotFound, file_codes::kNotFound, sourceText);
    return SetOKVariable(link, false);
  }
  VRefPtr<VFile> destination = DocumentOf(link, destinationText);
  // The destination only has to resolve as a document path; whether something already exists there
  // is left to MoveTo.
  if (!destination) {
    procerr5(link->fBlock, file_messages::kMove, file_codes::kBadName, destinationText);
    return SetOKVariable(link, false);
  }
  // If MoveTo fails, its error goes with the source to ThrowFileErrorQ7IfNecessary.
  kelp::VError error = source->MoveTo(destination->GetPath());
  if (error != kelp::VE_OK) {
    ThrowFileErrorQ7IfNecessary(link->fBlock, file_messages::kMove, error, source.Get());
    return SetOKVariable(link, false);
  }
  SetOKVariable(link, true);
}

void do_CopyFile(runtimeq7Link* link) {
  int32_t count = link->fParameterCount;
  // The star, when it is the last of three or more parameters, asks for replacing; values counts
  // the parameters before it, so a new name is read only from a third non-star parameter.
  bool replace = count >= 3 && IsStarParam(link, count);
  int32_t values = replace ? count - 1 : count;
  VString sourceText, destinationText, newName;
  if (!GetStringParam(link, 1, sourceText) || !GetStringParam(link, 2, destinationText)) return SetOKVariable(link, false);
  if (values >= 3 && !GetStringParam(link, 3, newName)) return SetOKVariable(link, false);
  // The resolver gets a copy, which leaves sourceText as typed for the trailing-separator test and
  // the messages below.
  VString sourceCopy = sourceText;
  VFile* rawFile = nullptr;
  VFolder* rawFolder = nullptr;
  RetainVFileOrVFolderFromQ7LanguagePath(link->GetDatabase(), sourceCopy, &rawFile, &rawFolder);
  auto sourceFile = VRefPtr<VFile>::Adopt(rawFile);
  auto sourceFolder = VRefPtr<VFolder>::Adopt(rawFolder);
  // A trailing ':' or '/' decides the kind of a text, whatever exists on disk.
  bool destinationIsFolder = !destinationText.IsEmpty() && (destinationText.GetUniChar(destinationText.GetLength() - 1) == u':' ||
                                                            destinationText.GetUniChar(destinationText.GetLength() - 1) == u'/');
  bool sourceNamesFolder = !sourceText.IsEmpty() && (sourceText.GetUniChar(sourceText.GetLength() - 1) == u':' ||
                                                     sourceText.GetUniChar(sourceText.GetLength() - 1) == u'/');
  // The document branch runs only when the source text ends in no separator and resolves to no
  // folder.
  if (!sourceNamesFolder && !sourceFolder) {
    // A document.
    if (!sourceFile) {
      // Nothing is reported when the source text is not even a document path; only a valid path to
      // a missing document reports not found.
      if (DocumentOf(link, sourceText)) procerr5(link->fBlock, file_messages::kNotFound, file_codes::kNotFound, sourceText);
      return SetOKVariable(link, false);
    }
    VString name = newName;
    // Without a new name, the copy keeps the source's name.
    if (name.IsEmpty()) sourceFile->GetName(name);
    std::string target;
    // Into a folder: "Disk:Out:" with source "a.txt" copies to Out/a.txt, or to Out/ plus the new
    // name when one is given.
    if (destinationIsFolder) {
      VRefPtr<VFolder> folder = FolderOf(link, destinationText);
      if (!folder || !ExistsAsFolder(SystemPath(folder->GetPath()))) {
        procerr5(link->fBlock, file_messages::kNotFound, file_codes::kNotFound, destinationText);
        return SetOKVariable(link, false);
      }
      VFilePath path = folder->GetPath();
      if (!path.ToSubFile(name)) {
        procerr5(link->fBlock, file_messages::kCopyDelete, file_codes::kBadName, name);
        return SetOKVariable(link, false);
      }
      target = SystemPath(path);
    } else {
      VRefPtr<VFile> file = DocumentOf(link, destinationText);
      VFilePath path = file ? file->GetPath() : VFilePath();
      // To a document path: a new name replaces the last component, so "Disk:Out:b.txt" with new
      // name "c.txt" copies to Out/c.txt.
      if (file && !newName.IsEmpty()) {
        path.ToParent();
        if (!path.ToSubFile(newName)) path = VFilePath();
      }
      // An invalid path, whether from an unresolved text or a rejected new name, is reported as
      // not found.
      if (!path.IsValid()) {
        procerr5(link->fBlock, file_messages::kNotFound, file_codes::kNotFound, destinationText);
        return SetOKVariable(link, false);
      }
      target = SystemPath(path);
    }
    std::string from = SystemPath(sourceFile->GetPath());
    int error = 0;
    struct stat info;
    // lstat does not follow links, so a link at the target counts as taken; when it is replaced,
    // rename swaps the link itself and leaves what it pointed to untouched.
    bool exists = ::lstat(target.c_str(), &info) == 0;
    // Without the star, an existing target fails with EEXIST; with it, a folder there fails with
    // EISDIR and anything else is replaced through a temporary.
    if (exists && !replace) {
      error = EEXIST;
    } else if (exists && S_ISDIR(info.st_mode)) {
      error = EISDIR;
    } else if (exists) {
      error = CopyDocumentReplacing(from, target);
    } else {
      std::error_code ec;
      // With no options, copy_file fails if the target exists by then; after a failure the target
      // is removed, and an error code of 0 is reported as EIO.
      fs::copy_file(from, target, fs::copy_options::none, ec);
      if (ec) {
        error = ec.value() ? ec.value() : EIO;
        fs::remove(target, ec);
      }
    }
    if (error != 0) {
      // Document copy failures are reported against the source's path.
      ThrowSystemFileErrorQ7(link, file_messages::kCopyDelete, error, sourceFile->GetPath().GetPath());
      return SetOKVariable(link, false);
    }
    return SetOKVariable(link, true);
  }
  // A folder.
  if (!sourceFolder) {
    procerr5(link->fBlock, file_messages::kNotFound, file_codes::kNotFound, sourceText);
    return SetOKVariable(link, false);
  }
  // A folder can only be copied into a text ending in a separator; a document path there reports a
  // bad name, and anything else reports not found.
  if (!destinationIsFolder) {
    procerr5(link->fBlock, file_messages::kNotFound, DocumentOf(link, destinationText) ? file_codes::kBadName : file_codes::kNotFound,
             destinationText);
    return SetOKVariable(link, false);
  }
  VRefPtr<VFolder> into = FolderOf(link, destinationText);
  if (!into || !ExistsAsFolder(SystemPath(into->GetPath()))) {
    procerr5(link->fBlock, file_messages::kNotFound, file_codes::kNotFound, destinationText);
    return SetOKVariable(link, false);
  }
  VString name = newName;
  if (name.IsEmpty()) sourceFolder->GetName(name);
  VFilePath target = into->GetPath();
  std::string from = WithoutSlash(SystemPath(sourceFolder->GetPath()));
  if (!target.ToSubFolder(name)) {
    procerr5(link->fBlock, file_messages::kCopyDelete, file_codes::kBadName, name);
    return SetOKVariable(link, false);
  }
  std::string to = WithoutSlash(SystemPath(target));
  std::string fromSlash = from + "/";
  // Refuses to copy a folder onto itself or into its own subtree. With from "/a/b", the targets
  // "/a/b" and "/a/b/c" fail while "/a/bc" passes, thanks to the appended '/'.
  if (to == from || to.compare(0, fromSlash.size(), fromSlash) == 0) {
    procerr5(link->fBlock, file_messages::kCopyDelete, file_codes::kBadName, into->GetPath().GetPath());
    return SetOKVariable(link, false);
  }
  // Links inside are copied as links: never what they point to.
  std::error_code ec;
  int error = 0;
  // Without the star, an existing folder fails with EEXIST. With it, create_directory does not
  // fail on the existing folder, the copy merges into it, and overwrite_existing replaces
  // documents with the same names.
  if (ExistsAsFolder(to) && !replace) {
    error = EEXIST;
  } else {
    fs::create_directory(to, ec);
    if (!ec) fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                                    (replace ? fs::copy_options::overwrite_existing : fs::copy_options::none), ec);
    if (ec) error = ec.value() ? ec.value() : EIO;
  }
  if (error != 0) {
    // Folder copy failures are reported against the destination folder's path.
    ThrowSystemFileErrorQ7(link, file_messages::kCopyDelete, error, into->GetPath().GetPath());
    return SetOKVariable(link, false);
  }
  SetOKVariable(link, true);
}

void do_delfile(runtimeq7Link* link) {
  VFile* raw = nullptr;
  bool found = RetainVFileParam(link, 1, true, &raw);
  auto file = VRefPtr<VFile>::Adopt(raw);
  if (!found) return SetOKVariable(link, false);
  // unlink removes a link itself, not what it points to; any failure is reported as busy, whatever
  // errno says.
  if (::unlink(SystemPath(file->GetPath()).c_str()) != 0) {
    procerr5(link->fBlock, file_messages::kCopyDelete, file_codes::kBusy, file.Get());
    return SetOKVariable(link, false);
  }
  SetOKVariable(link, true);
}

void do_deletefolder(runtimeq7Link* link) {
  // OK starts at 1, so a bad mode, which returns right after its error, leaves OK as set here.
  SetOKVariable(link, true);
  int32_t mode = 0;
  // Mode 0 removes only an empty folder, mode 1 removes the folder with everything inside, and any
  // other number is an error.
  GetLongOptParam(link, 2, &mode);
  VString text;
  if (!GetStringParam(link, 1, text)) return SetOKVariable(link, false);
  if (mode != 0 && mode != 1) {
    procerr5(link->fBlock, file_messages::kCopyDelete, file_codes::kUnknownDeleteMode, text);
    return;
  }
  VRefPtr<VFolder> folder = FolderOf(link, text);
  std::string path = folder ? WithoutSlash(SystemPath(folder->GetPath())) : std::string();
  struct stat info;
  // lstat means a link to a folder does not count as a folder here.
  bool isFolder = folder && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  if (!isFolder) {
    // In mode 1, a resolved path where stat finds no document succeeds with nothing to do. A
    // document there, or any miss in mode 0, reports folder not found, and mode 1 adds a second
    // error.
    if (mode == 1 && folder && !ExistsAsDocument(path)) return SetOKVariable(link, true);
    procerr5(link->fBlock, file_messages::kNotFound, file_codes::kFolderNotFound, folder ? folder->GetPath().GetPath() : text);
    if (mode == 1) procerr5(link->fBlock, file_messages::kCopyDelete, file_codes::kFolderNotFound, text);
    return SetOKVariable(link, false);
  }
  ::unlink((path + "/.DS_Store").c_str());
  // The .DS_Store entry is unlinked first, so a folder holding only that counts as empty; the
  // result of that unlink is ignored.
  if (mode == 0) {
    if (::rmdir(path.c_str()) != 0) {
      // rmdir may answer EEXIST for a non-empty folder; that is reported as ENOTEMPTY, so both
      // cases read the same.
      ThrowSystemFileErrorQ7(link, file_messages::kCopyDelete, errno == EEXIST ? ENOTEMPTY : errno, folder->GetPath().GetPath());
      return SetOKVariable(link, false);
    }
    return SetOKVariable(link, true);
  }
  // Links inside are removed as links: what they point to stays.
  std::error_code ec;
  // remove_all deletes the folder and everything under it; if it fails part way, what was already
  // removed stays removed.
  fs::remove_all(path, ec);
  if (ec) {
    ThrowSystemFileErrorQ7(link, file_messages::kCopyDelete, ec.value(), folder->GetPath().GetPath());
    return SetOKVariable(link, false);
  }
  SetOKVariable(link, true);
}

// ------------------------------------------------------------------------------------------------
// Aliases (symbolic links) and revealing

void do_createalias(runtimeq7Link* link) {
  VString targetText, aliasText;
  if (!GetStringParam(link, 1, targetText) || !GetStringParam(link, 2, aliasText)) return SetOKVariable(link, false);
  VFile* rawFile = nullptr;
  VFolder* rawFolder = nullptr;
  RetainVFileOrVFolderFromQ7LanguagePath(link->GetDatabase(), targetText, &rawFile, &rawFolder);
  auto targetFile = VRefPtr<VFile>::Adopt(rawFile);
  auto targetFolder = VRefPtr<VFolder>::Adopt(rawFolder);
  VRefPtr<VFile> alias = DocumentOf(link, aliasText);
  // Both texts must resolve, the target to a document or folder and the alias to a document path;
  // nothing is reported, and only OK tells the result.
  if ((!targetFile && !targetFolder) || !alias) return SetOKVariable(link, false);
  // A folder target loses its trailing '/'. The link stores the absolute system path, so it no
  // longer resolves if the target moves.
  std::string target = targetFolder ? WithoutSlash(SystemPath(targetFolder->GetPath())) : SystemPath(targetFile->GetPath());
  // symlink fails if anything already exists at the alias path.
  SetOKVariable(link, ::symlink(target.c_str(), SystemPath(alias->GetPath()).c_str()) == 0);
}

void do_resolvealias(runtimeq7Link* link) {
  VString text;
  if (!GetStringParam(link, 1, text)) return SetOKVariable(link, false);
  // Parameter 2 first gets the text unchanged, so a text that is not a link comes back as given,
  // with OK 0.
  SetStringParam(link, 2, text);
  VRefPtr<VFile> alias = DocumentOf(link, text);
  struct stat info;
  std::string path = alias ? SystemPath(alias->GetPath()) : std::string();
  if (!alias || ::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return SetOKVariable(link, false);
  // realpath follows every link in the chain, so a link to a link yields the final target; a
  // dangling link makes it fail.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return SetOKVariable(link, false);
  std::string resolved = real;
  free(real);
  // A resolved folder gets a trailing '/' before conversion, the same form the other folder paths
  // here use.
  if (ExistsAsFolder(resolved) && resolved.back() != '/') resolved += '/';
  VString result = LanguagePathOf(resolved);
  SetStringParam(link, 2, result);
  // An empty conversion result counts as failure.
  SetOKVariable(link, !result.IsEmpty());
}

void do_RevealInFinder(runtimeq7Link* link) {
  bool content = link->fParameterCount >= 2 && IsStarParam(link, 2);
  VString text;
  if (!GetStringParam(link, 1, text)) return SetOKVariable(link, false);
  VFile* rawFile = nullptr;
  VFolder* rawFolder = nullptr;
  RetainVFileOrVFolderFromQ7LanguagePath(link->GetDatabase(), text, &rawFile, &rawFolder);
  auto file = VRefPtr<VFile>::Adopt(rawFile);
  auto folder = VRefPtr<VFolder>::Adopt(rawFolder);
  if (!file && !folder) return SetOKVariable(link, false);
  // The folder to show: the document's, or the folder itself (its content with the star: the same
  // window on this desktop).
  (void)content;
  // Without DISPLAY or WAYLAND_DISPLAY, the command answers OK 1 without running anything.
  if (!HasDisplay()) return SetOKVariable(link, true);  // nothing to show it in
  // A document is shown through its parent folder, a folder through itself.
  std::string shown = folder ? SystemPath(folder->GetPath()) : SystemPath(file->GetParent()->GetPath());
  // Waits for the opener to exit, and OK follows its exit status.
  SetOKVariable(link, RunOpener(shown));
}

// ------------------------------------------------------------------------------------------------
// Path conversions

void do_ConvertToPosixPath(runtimeq7Link* link) {
  bool encode = link->fParameterCount >= 2 && IsStarParam(link, 2);
  VString text;
  if (!GetStringParam(link, 1, text)) return;
  VFilePath path;
  // Only a trailing ':' marks the text as a folder for the resolver; a trailing '/' does not.
  bool folderText = !text.IsEmpty() && text.GetUniChar(text.GetLength() - 1) == u':';
  GetVFilePathFromLanguagePath(link->GetDatabase(), text, path, folderText);
  // An unresolvable text yields the empty text; with the star the result is percent-encoded, so
  // "/a b" gives "/a%20b".
  std::string posix = path.IsValid() ? path.GetPath().ToUTF8() : std::string();
  returnString(link, FromUTF8(encode ? PercentEncode(posix) : posix));
}

void do_ConvertFromPosixPath(runtimeq7Link* link) {
  bool decode = link->fParameterCount >= 2 && IsStarParam(link, 2);
  VString text;
  if (!GetStringParam(link, 1, text)) return;
  std::string posix = text.ToUTF8();
  // Decoding comes before the checks, so "%2Fa" becomes "/a" and passes the leading '/' test.
  if (decode) posix = PercentDecode(posix);
  VFilePath path;
  // Only absolute paths convert; a relative or unparsable one yields the empty text.
  if (posix.empty() || posix[0] != '/' || !path.FromFullPath(FromUTF8(posix))) return returnString(link, VString());
  returnString(link, GetLanguagePathFromVFilePath(path));
}

void do_PathToObject(runtimeq7Link* link) {
  VString text;
  if (!GetStringParam(link, 1, text)) return;
  int32_t type = 0;
  GetLongOptParam(link, 2, &type);
  // Type 0 splits at ':', and any other value splits at '/'.
  char16_t separator = type == 0 ? u':' : u'/';
  std::u16string path(text.View());
  VString parent, name, extension;
  bool isFolder = false;
  if (!path.empty()) {
    // A trailing separator marks a folder and is dropped before the split.
    isFolder = path.back() == separator;
    if (isFolder) path.pop_back();
    size_t extensionStart = std::u16string::npos;
    size_t separatorAt = std::u16string::npos;
    // Scans from the end: the first '.' met starts the extension only if no separator comes before
    // it, so "a.b:c" has no extension while "a:b.c.d" has ".d" and the name "b.c".
    for (size_t i = path.size(); i-- > 0;) {
      if (path[i] == separator) {
        separatorAt = i;
        break;
      }
      if (path[i] == u'.' && extensionStart == std::u16string::npos) extensionStart = i;
    }
    // For "Disk:Docs:report.txt" this gives parent "Disk:Docs:", name "report", extension ".txt"
    // and isFolder false.
    size_t nameStart = separatorAt == std::u16string::npos ? 0 : separatorAt + 1;
    size_t nameEnd = extensionStart == std::u16string::npos ? path.size() : extensionStart;
    std::u16string nameChars = path.substr(nameStart, nameEnd - nameStart);
    std::u16string extensionChars = extensionStart == std::u16string::npos ? std::u16string() : path.substr(extensionStart);
    // The parent keeps its trailing separator; a text without any separator has an empty parent.
    if (separatorAt != std::u16string::npos) parent = VString(path.substr(0, separatorAt + 1));
    // Special names: a name that is only its extension (".profile"), and "..".
    if (nameChars.empty()) {
      // ".profile" splits into an empty name and the extension ".profile"; moving it over gives
      // the name ".profile" and no extension, and a lone "." becomes the name ".".
      nameChars = extensionChars;
      extensionChars.clear();
    } else if (nameChars == u"." && extensionChars == u".") {
      // ".." splits into the name "." and the extension "."; the two are put back together as the
      // name "..".
      nameChars = u"..";
      extensionChars.clear();
    }
    name = VString(nameChars);
    extension = VString(extensionChars);
  }
  // All four keys are always set, as empty texts and false for an empty input.
  auto object = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  object->SetProperty(PathObject::parentFolder, kelp::VJSONValue(parent));
  object->SetProperty(PathObject::name, kelp::VJSONValue(name));
  object->SetProperty(PathObject::extension, kelp::VJSONValue(extension));
  object->SetProperty(PathObject::isFolder, kelp::VJSONValue(isFolder));
  returnJSONObject(link, object.Get());
}

void do_ObjectToPath(runtimeq7Link* link) {
  auto object = VRefPtr<kelp::VJSONObject>::Adopt(RetainJSONObjectParam(link, 1, true));
  // Returns the empty text when parameter 1 holds no object.
  if (!object) return returnString(link, VString());
  // A missing or non-string property reads as the empty text.
  auto textOf = [&object](const VString& key) {
    VString value;
    kelp::VJSONValue property = object->GetProperty(key);
    if (property.IsString()) property.GetString(value);
    return std::u16string(value.View());
  };
  std::u16string parent = textOf(PathObject::parentFolder);
  std::u16string name = textOf(PathObject::name);
  std::u16string extension = textOf(PathObject::extension);
  bool isFolder = object->GetProperty(PathObject::isFolder).IsTrue();
  // The separator comes from the parent alone: '/' when it ends in '/', else ':', so an object
  // without a parent always joins with ':'.
  char16_t separator = !parent.empty() && parent.back() == u'/' ? u'/' : u':';
  std::u16string path = parent;
  // Adds the separator a parent lacks: parent "Disk:Docs", name "report" and extension "txt" give
  // "Disk:Docs:report.txt".
  if (!path.empty() && path.back() != separator) path.push_back(separator);
  path += name;
  if (!extension.empty()) {
    if (extension[0] != u'.') path.push_back(u'.');
    path += extension;
  }
  // A folder gets a trailing separator, so a PathToObject result that has a parent turns back into
  // its original text.
  if (isFolder) path.push_back(separator);
  returnString(link, VString(path));
}

// ------------------------------------------------------------------------------------------------
// Attributes: locked is a document without write permission, invisible a name starting with '.';
// the creation moment is the file system's birth time where it keeps one, else the modification's.

namespace {

// Splits seconds since the epoch into a local calendar date and seconds since local midnight, so
// 14:30:05 gives the time 52205.
void SplitLocal(time_t seconds, datum& date, int32_t& time) {
  struct tm local;
  localtime_r(&seconds, &local);
  date.day = int16_t(local.tm_mday);
  date.month = int16_t(local.tm_mon + 1);
  date.year = int16_t(local.tm_year + 1900);
  time = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

// The moment of a local date and time; false for the empty date.
bool JoinLocal(const datum& date, int32_t time, struct timespec& out) {
  // All three fields zero is the empty date, which callers read as leaving the moment unchanged.
  if (date.year == 0 && date.month == 0 && date.day == 0) return false;
  struct tm local = {};
  local.tm_mday = date.day;
  local.tm_mon = date.month - 1;
  local.tm_year = date.year - 1900;
  // Reverses the split: 52205 gives 14 hours, 30 minutes and 5 seconds.
  local.tm_hour = time / 3600;
  local.tm_min = (time / 60) % 60;
  local.tm_sec = time % 60;
  // -1 lets mktime decide whether daylight saving applies on that date.
  local.tm_isdst = -1;
  out.tv_sec = mktime(&local);
  out.tv_nsec = 0;
  return true;
}

}  // namespace

void do_GetDocumentAttributes(runtimeq7Link* link) {
  VFile* raw = nullptr;
  bool found = RetainVFileParam(link, 1, true, &raw);
  auto file = VRefPtr<VFile>::Adopt(raw);
  bool locked = false, invisible = false;
  datum created = {0, 0, 0}, modified = {0, 0, 0};
  int32_t createdTime = 0, modifiedTime = 0;
  struct statx info;
  std::string path = found ? SystemPath(file->GetPath()) : std::string();
  // STATX_BTIME asks for the birth time, and stx_mask tells afterwards whether the file system
  // supplied it.
  bool ok = found && ::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) == 0;
  if (ok) {
    VString name;
    file->GetName(name);
    // Locked means no write bit for owner, group or others: mode 0444 is locked, 0644 is not.
    locked = (info.stx_mode & 0222) == 0;
    invisible = IsInvisible(name.ToUTF8());
    // Without a birth time, the creation moment falls back to the modification time.
    time_t birth = (info.stx_mask & STATX_BTIME) ? time_t(info.stx_btime.tv_sec) : time_t(info.stx_mtime.tv_sec);
    SplitLocal(birth, created, createdTime);
    SplitLocal(time_t(info.stx_mtime.tv_sec), modified, modifiedTime);
  } else if (found) {
    ThrowSystemFileErrorQ7(link, file_messages::kAttributes, errno, file->GetPath().GetPath());
  }
  SetBoolParam(link, 2, locked);
  SetBoolParam(link, 3, invisible);
  SetDateParam(link, 4, created);
  SetTimeParam(link, 5, createdTime);
  SetDateParam(link, 6, modified);
  SetTimeParam(link, 7, modifiedTime);
  SetOKVariable(link, ok);
}

void do_SetDocumentAttributes(runtimeq7Link* link) {
  VFile* raw = nullptr;
  bool found = RetainVFileParam(link, 1, true, &raw);
  auto file = VRefPtr<VFile>::Adopt(raw);
  if (!found) return SetOKVariable(link, false);
  bool locked = GetBoolParam(link, 2);
  datum createdDate, modifiedDate;
  GetDateParam(link, 4, &createdDate);
  GetDateParam(link, 6, &modifiedDate);
  int32_t modifiedTime = GetTimeParam(link, 7);
  std::string path = SystemPath(file->GetPath());
  auto setLock = [&]() {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return false;
    // Locking clears all three write bits, while unlocking adds only the owner's, so 0444 becomes
    // 0644; the & 07777 drops the file-type bits that st_mode carries.
    mode_t mode = locked ? (info.st_mode & ~mode_t(0222)) : (info.st_mode | S_IWUSR);
    return ::chmod(path.c_str(), mode & 07777) == 0;
  };
  auto setTimes = [&]() {
    // The creation moment cannot be set on this system; the modification moment can.
    struct timespec times[2];
    // UTIME_OMIT leaves the access time as it is, so only the modification time is set.
    times[0].tv_nsec = UTIME_OMIT;
    // An empty modification date sets nothing and counts as success.
    if (!JoinLocal(modifiedDate, modifiedTime, times[1])) return true;
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
  };
  // Unlocking comes first, locking last: a locked document keeps its moments as set.
  bool ok = locked ? (setTimes() && setLock()) : (setLock() && setTimes());
  // errno comes from the call that failed, since && stops at the first failure.
  if (!ok) ThrowSystemFileErrorQ7(link, file_messages::kAttributes, errno, file->GetPath().GetPath());
  SetOKVariable(link, ok);
}
