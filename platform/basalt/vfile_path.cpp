// VFilePath: lexical normalisation of POSIX paths, their names and extensions, and safe resolution.
#include "platform/basalt/vfile_path.h"

#include <vector>

namespace kelp {

namespace {
constexpr UniChar kSlash = u'/';
}

// Splits text on "/" and keeps a stack of segments: empty and "." segments are skipped, ".." pops
// the last kept one. Example: "a/../../b/" with refuseClimbing false pushes a, pops it, drops the
// extra "..", pushes b; the last segment is empty, so the result is folder followed by "b/".
bool VFilePath::Normalize(const VString& folder, std::u16string_view text, bool refuseClimbing,
                          VString& outPath) {
  // A zero character is refused before any segment is looked at.
  if (text.find(u'\0') != std::u16string_view::npos) return false;
  std::vector<std::u16string_view> segments;
  bool isFolder = true;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(kSlash, start);
    bool last = end == std::u16string_view::npos;
    if (last) end = text.size();
    std::u16string_view segment = text.substr(start, end - start);
    if (segment == u"..") {
      // A ".." with an empty stack is dropped when normalising a full path, so "/.." is the root,
      // and fails when resolving relative text.
      if (!segments.empty())
        segments.pop_back();
      else if (refuseClimbing)
        return false;
    } else if (!segment.empty() && segment != u".") {
      segments.push_back(segment);
    }
    if (last) {
      // Only a real name at the very end makes a file; "", "." and ".." there name folders.
      isFolder = segment.empty() || segment == u"." || segment == u"..";
      break;
    }
    start = end + 1;
  }

  // folder already ends with "/", so the first segment needs no separator; with no segments the
  // result is folder itself.
  VString path = folder;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) path.AppendUniChar(kSlash);
    path.AppendUniChars(segments[i].data(), VIndex(segments[i].size()));
  }
  if (isFolder && !segments.empty()) path.AppendUniChar(kSlash);
  outPath = path;
  return true;
}

bool VFilePath::FromFullPath(const VString& fullPath) {
  std::u16string_view text = fullPath.View();
  VString normalized;
  // The leading "/" becomes the folder and is stripped from the text, so "//a" is normalised as
  // "/a", whose empty first segment is skipped.
  if (text.empty() || text[0] != kSlash || !Normalize(VString("/"), text.substr(1), false, normalized)) {
    fPath.Clear();
    return false;
  }
  fPath = normalized;
  return true;
}

bool VFilePath::IsFolder() const {
  // A valid path is never empty, so GetLength() - 1 is in range.
  return IsValid() && fPath.GetUniChar(fPath.GetLength() - 1) == kSlash;
}

VIndex VFilePath::NameLength() const {
  if (fPath.GetLength() <= 1) return 0;  // empty or the root
  return fPath.GetLength() - NameStart() - (IsFolder() ? 1 : 0);
}

VIndex VFilePath::NameStart() const {
  std::u16string_view text = fPath.View();
  // For the root or an empty path the name starts at the end, which gives an empty name.
  if (text.size() <= 1) return VIndex(text.size());
  // Skip the folder's own trailing slash, then find the one before the name.
  size_t slash = text.rfind(kSlash, text.size() - 2);
  return VIndex(slash + 1);
}

void VFilePath::GetName(VString& outName) const { outName = fPath.SubString(NameStart(), NameLength()); }

void VFilePath::GetFileName(VString& outName, bool withExtension) const {
  GetName(outName);
  if (withExtension) return;
  // Only a dot after the first character counts, so ".profile" stays whole, and "trailing."
  // becomes "trailing".
  VIndex dot = outName.FindLast(VString("."));
  if (dot > 0) outName.Truncate(dot);
}

void VFilePath::GetExtension(VString& outExtension) const {
  VString name;
  GetName(name);
  VIndex dot = name.FindLast(VString("."));
  // For "trailing." the dot is the last character, so the extension is empty.
  if (dot > 0)
    outExtension = name.SubString(dot + 1, name.GetLength() - dot - 1);
  else
    outExtension.Clear();
}

bool VFilePath::SetExtension(const VString& extension) {
  std::u16string_view ext = extension.View();
  if (!ext.empty() && ext[0] == u'.') ext.remove_prefix(1);
  if (ext.find(kSlash) != std::u16string_view::npos || ext.find(u'\0') != std::u16string_view::npos)
    return false;
  VString name;
  GetFileName(name, false);
  // The root and an empty path have an empty name and are refused here.
  if (name.IsEmpty()) return false;
  if (!ext.empty()) name.AppendUniChar(u'.').AppendUniChars(ext.data(), VIndex(ext.size()));
  // Dropping the extension of "..x" would leave "."
  if (!IsValidName(name)) return false;
  // Only the name is replaced; a folder's trailing slash lies beyond NameLength and survives, so
  // "/a/Bundle.app/" becomes "/a/Bundle.bak/".
  fPath.Replace(name, NameStart(), NameLength());
  return true;
}

bool VFilePath::MatchExtension(const VString& extension, bool caseSensitive) const {
  std::u16string_view wanted = extension.View();
  if (!wanted.empty() && wanted[0] == u'.') wanted.remove_prefix(1);
  VString own;
  GetExtension(own);
  if (caseSensitive) return own.View() == wanted;
  // Full case folding on both sides, so that "Q7B", "q7b" and "q7B" are one extension.
  return own.ToUpperCase() == VString(wanted).ToUpperCase();
}

bool VFilePath::ToParent() {
  VIndex start = NameStart();
  // Truncating at the name's start keeps the slash before it, so the result is always a folder
  // path: "/a/b/c/" becomes "/a/b/".
  if (!IsValid() || fPath.GetLength() == 1) return false;
  fPath.Truncate(start);
  return true;
}

bool VFilePath::ToSubFolder(const VString& name) {
  if (!IsFolder() || !IsValidName(name)) return false;
  // The appended slash is what marks the result as a folder.
  fPath.AppendString(name).AppendUniChar(kSlash);
  return true;
}

bool VFilePath::ToSubFile(const VString& name) {
  if (!IsFolder() || !IsValidName(name)) return false;
  fPath.AppendString(name);
  return true;
}

bool VFilePath::IsChildOf(const VFilePath& folder) const {
  // Folder paths end with "/", so the prefix test cannot match a sibling whose name merely starts
  // the same ("/data/basement/"), and the length test excludes the folder itself.
  return IsValid() && folder.IsFolder() && fPath.GetLength() > folder.fPath.GetLength() &&
         fPath.BeginsWith(folder.fPath);
}

bool VFilePath::ResolveRelative(const VFilePath& folder, const VString& relativeText, VFilePath& outPath) {
  std::u16string_view text = relativeText.View();
  // outPath is only assigned after Normalize succeeds, so every refusal leaves it unchanged. With
  // refuseClimbing, "a/../../web/x" fails at the second "..", which meets an empty stack.
  if (!folder.IsFolder() || (!text.empty() && text[0] == kSlash)) return false;
  VString resolved;
  if (!Normalize(folder.fPath, text, true, resolved)) return false;
  outPath.fPath = resolved;
  return true;
}

bool VFilePath::IsValidName(const VString& name) {
  std::u16string_view text = name.View();
  return !text.empty() && text != u"." && text != u".." && text.find(kSlash) == std::u16string_view::npos &&
         text.find(u'\0') == std::u16string_view::npos;
}

}  // namespace kelp
