// VFilePath: an absolute, normalised POSIX path that knows whether it names a folder or a file.
#pragma once

#include <string_view>

#include "platform/basalt/vstring.h"

namespace kelp {

// A path is either empty (invalid) or absolute and normalised: it starts with "/", has no empty,
// "." or ".." segments, and ends with "/" exactly when it names a folder ("/" itself is the root
// folder). Normalisation is lexical: nothing is looked up on disk, so symbolic links are not
// followed and ".." simply drops the segment before it.
//
// Operations that would make an invalid path (a relative text, a name with "/", the parent of the
// root) return false and leave the path as it was.
class VFilePath {
 public:
  VFilePath() = default;
  // As FromFullPath; check IsValid afterwards.
  explicit VFilePath(const VString& fullPath) { FromFullPath(fullPath); }

  // Takes an absolute path ("/a/b/../c//d.txt" becomes "/a/c/d.txt"). A trailing "/", "." or ".."
  // makes it a folder. A relative or empty text, or one holding a zero character, makes the path
  // empty and returns false.
  bool FromFullPath(const VString& fullPath);

  const VString& GetPath() const { return fPath; }
  bool IsValid() const { return !fPath.IsEmpty(); }
  bool IsEmpty() const { return fPath.IsEmpty(); }
  bool IsFolder() const;
  bool IsFile() const { return IsValid() && !IsFolder(); }

  // The last segment without the trailing "/": "c" for "/a/c/" and "d.txt" for "/a/c/d.txt"; empty
  // for the root and for an empty path.
  void GetName(VString& outName) const;
  // The name, with or without its extension.
  void GetFileName(VString& outName, bool withExtension = true) const;
  // What follows the last "." of the name, without it: "gz" for "a.tar.gz". A name that only starts
  // with a dot (".profile") has no extension.
  void GetExtension(VString& outExtension) const;
  // Replaces the extension (a leading "." in extension is ignored); an empty extension removes it.
  // False for the root, an empty path, or an extension that holds "/" or a zero character.
  bool SetExtension(const VString& extension);
  // True when the name's extension is extension (a leading "." in extension is ignored), letter case
  // ignored unless caseSensitive; files and folders alike. A name without extension matches only an
  // empty extension.
  bool MatchExtension(const VString& extension, bool caseSensitive = false) const;

  // "/a/b/c.txt" and "/a/b/c/" both become "/a/b/". False for the root.
  bool ToParent();
  // Appends one segment to a folder path: name must be a valid name (see IsValidName).
  bool ToSubFolder(const VString& name);
  bool ToSubFile(const VString& name);

  // True when this path lies inside folder, at any depth (a folder is not inside itself).
  bool IsChildOf(const VFilePath& folder) const;

  // Resolves relativeText (segments separated by "/") against folder into outPath. Returns false,
  // leaving outPath unchanged, when folder is not a valid folder path, when the text is absolute or
  // holds a zero character, or when any ".." would climb above folder, even if later segments come
  // back into it ("../folder/x"): text from outside must never reach beyond the folder it was given
  // for. The folder itself ("", ".", "a/..") is allowed. The check is lexical, like normalisation.
  static bool ResolveRelative(const VFilePath& folder, const VString& relativeText, VFilePath& outPath);

  // True for a name that can be one segment of a path: not empty, not "." or "..", and without "/"
  // or zero characters.
  static bool IsValidName(const VString& name);

  bool operator==(const VFilePath& other) const { return fPath == other.fPath; }
  bool operator<(const VFilePath& other) const { return fPath < other.fPath; }

 private:
  // Sets outPath to folder (a normalised folder path) followed by the normalised segments of text.
  // A ".." with nothing before it in text is dropped, or fails when refuseClimbing is set; a zero
  // character fails.
  static bool Normalize(const VString& folder, std::u16string_view text, bool refuseClimbing,
                        VString& outPath);
  // Where the name starts in fPath, and its length (without the trailing "/").
  VIndex NameStart() const;
  VIndex NameLength() const;

  VString fPath;  // empty, or absolute and normalised as described above
};

}  // namespace kelp
