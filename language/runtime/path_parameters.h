// Files and folders as the language names them: language paths, the file and folder parameters of
// commands, the file dialogs that an empty path opens, and the process variable Document.
//
// Language paths on this system. Components are separated by ':' and a folder path ends with ':'.
// - Relative: a text that begins with ':' or holds no ':' at all ("Doc", ":Doc", ":sub:Doc",
//   ":sub:"). It is resolved against the database folder (the folder of the database's structure
//   file; folder kind 43) and never reaches above it.
// - Absolute ':' path: any other text starts at the root of the file system: "a:b:x.txt" is the file
//   /a/b/x.txt and "a:b:" the folder /a/b/.
// - A text that begins with '/' is the platform's own full path, taken as it is (a ':' in it belongs
//   to a name).
// A component may not hold '/' or be "." or ".."; empty components ("a::b") count for nothing. A text
// that breaks these rules, or holds a zero character, names nothing.
// Paths given back to the language (Document) use the ':' form, except where that would mislead: a
// path with a name holding ':', a file directly under the root (which would read as relative) and
// the root itself are given in the '/' form.
#pragma once

#include <cstdint>

#include "language/runtime/runtime_link.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VFile;
class VFilePath;
class VFolder;
class VString;
}  // namespace kelp
class VDBLanguageContext;
class VQ7Database;

// ---------------------------------------------------------------------------------------------
// Paths (the database is given; no parameter block)

// False for an empty text and a '/' path; true when the text begins with ':' or holds no ':'.
bool IsQ7LanguageRelativePath(const kelp::VString& text);
// The path of a language text into out (cleared first): nothing for an empty text, a text that
// breaks the rules above, or a relative text without database folder. With asFolder the text is
// read as a folder's (a trailing separator is added when missing).
void GetVFilePathFromLanguagePath(const VQ7Database* database, const kelp::VString& text, kelp::VFilePath& out,
                                  bool asFolder);
// A new file object (the caller releases it) for a text that names a file path (no trailing
// separator), whether or not the file exists; null otherwise.
kelp::VFile* CreateVFileFromLanguagePath(const VQ7Database* database, const kelp::VString& text);
// A new folder object for the text read as a folder path, whether or not the folder exists; null for
// an empty text or a text that names nothing. With isFullPath a relative-looking text is taken from
// the root ("Data" is /Data/).
kelp::VFolder* CreateVFolderFromLanguagePath(const VQ7Database* database, const kelp::VString& text, bool isFullPath);
// Whether an existing folder, else an existing file, has that path; each found object is given
// (retained) through the outputs given. A text ending with a separator is looked for only as a
// folder. A text ending with one '.' that names nothing loses that dot (in the caller's text) and is
// looked for again; with two dots, one is removed and nothing more is tried.
bool RetainVFileOrVFolderFromQ7LanguagePath(const VQ7Database* database, kelp::VString& text, kelp::VFile** file,
                                            kelp::VFolder** folder);
// The language form of a path (see above); empty for an empty path.
kelp::VString GetLanguagePathFromVFilePath(const kelp::VFilePath& path);

// ---------------------------------------------------------------------------------------------
// Path parameters of commands (relative paths against the block's database). Every output starts
// null; the caller releases what it receives. A parameter that is not text raises error 8 and
// answers false.

// The file of text parameter n. A text ending with '.' whose file does not exist is tried once
// without that dot. Answers whether a file object was made; with mustExist and no existing file,
// raises -43 (the text in the message) and answers false. out receives the object made in every case.
bool RetainVFileParam(runtimeq7Link* link, int32_t n, bool mustExist, kelp::VFile** out);
// The folder of text parameter n. With acceptVolumeName, a relative text that is the name of a
// mounted volume (the last name of a mount point, letter case and accents ignored) is that mount
// point. Answers whether a folder object was made; with mustExist and no existing folder, raises -120
// (the folder's path in the message) and answers false. out receives the object made in every case.
bool RetainVFolderParam(runtimeq7Link* link, int32_t n, bool acceptVolumeName, bool mustExist, kelp::VFolder** out);
// What a command asks of the file dialog that lets a person choose a path.
struct VPathDialogRequest {
  bool save = false;            // the dialog of a file to write, else of a file to read
  bool acceptAnyPath = false;   // any path may be chosen, existing or not (a file to read)
  kelp::VString fileTypes;      // the file kinds shown; empty: any
  VDBLanguageContext* context = nullptr;  // the process asking (the dialog's parent window)
  kelp::VString defaultName;    // the name proposed for a file to write; empty: none
};
// Runs the dialog; whether a path was chosen, written to chosen.
using PathDialogRunner = bool (*)(const VPathDialogRequest& request, kelp::VFilePath& chosen);
// The file dialogs of the window layer (ui installs them); until then every dialog is cancelled.
void SetPathDialogRunner(PathDialogRunner runner);
// The installed runner; null when none.
PathDialogRunner GetPathDialogRunner();

// Choosing a file to read from text parameter n (optional: a parameter not passed is an empty text),
// then as the next function. A parameter that cannot be read sets Document to an empty text.
bool RetainVFileParam_WithGetDialog(runtimeq7Link* link, int32_t n, const kelp::VString& fileTypes, bool mustExist,
                                    kelp::VFile** out, bool optional, bool acceptPath);
// Choosing a file to read: an empty text opens the file dialog filtered by fileTypes (with
// acceptPath any path may be chosen, existing or not); another text names the file, completed with
// the preferred extension of the file kind fileTypes names when the file does not exist and has no
// extension. Answers whether a file was obtained; with mustExist a text whose file does not exist
// raises -43. Document becomes the file's path, or empty text.
bool RetainVFileParam_WithGetDialog(runtimeq7Link* link, const kelp::VString& text, const kelp::VString& fileTypes,
                                    bool mustExist, kelp::VFile** out, bool acceptPath);
// Choosing a file to write from text parameter n: an empty text opens the save dialog, another text
// is the path. With addExtension, a path without extension receives the preferred extension of the
// file kind fileTypes names. Answers whether a file object was made; Document becomes its path, or
// empty text.
bool RetainVFileParam_WithPutDialog(runtimeq7Link* link, int32_t n, const kelp::VString& fileTypes, bool addExtension,
                                    kelp::VFile** out);
// The same for a text the command already holds (an empty text for a path parameter not passed).
bool RetainVFileParam_WithPutDialog(runtimeq7Link* link, const kelp::VString& text, const kelp::VString& fileTypes,
                                    bool addExtension, kelp::VFile** out);
// Text parameter n as a file or a URL: a "file" URL (percent-decoded) or an absolute path that names
// an existing file gives out that file and empties url; anything else leaves out null and gives url
// the text unchanged.
void RetainVFileOrURLParam(runtimeq7Link* link, int32_t n, kelp::VString& url, kelp::VFile** out);
