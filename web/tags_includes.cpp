// Include and base tags of the tag processor: the BODY part of another file rendered in place, and
// the folder include paths start from.
//
// An include must stay inside its root: the web folder in a web rendering, the structure's folder
// otherwise. The path is resolved on disk (symbolic links followed) and compared with the root's real
// path by whole components, so "..", a link leading out or a sibling folder whose name begins like
// the root's never reach a file outside. Includes nest at most kMaxIncludeDepth deep, so files that
// include each other end with the include message instead of exhausting the stack.
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>

#include "components/http/http_server_component.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "structure/q7_database.h"
#include "web/page_charset.h"
#include "web/tags_parser.h"
#include "web/tags_parser_internal.h"
#include "web/web_server.h"
#include "web/web_settings.h"

namespace {

using kelp::VFilePath;
using kelp::VString;

std::u16string Trimmed(const std::u16string& text) {
  auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  size_t first = 0, last = text.size();
  while (first < last && space(text[first])) ++first;
  while (last > first && space(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// folder with the "/" separated steps of text applied: empty steps and "." stay, ".." goes to the
// parent (the root stays the root), any other step to the subfolder of that name. With asFile the
// last step names a file. False when a step cannot be a name, or the file step is missing.
bool ApplySteps(const VFilePath& folder, const std::u16string& text, bool asFile, VFilePath& outPath) {
  outPath = folder;
  if (!outPath.IsFolder()) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find(u'/', start);
    bool last = slash == std::u16string::npos;
    std::u16string step = text.substr(start, last ? std::u16string::npos : slash - start);
    if (last && asFile) {
      VString name{std::u16string_view(step)};
      return VFilePath::IsValidName(name) && outPath.ToSubFile(name);
    }
    if (step == u"..") {
      outPath.ToParent();
    } else if (!step.empty() && step != u".") {
      if (!outPath.ToSubFolder(VString(std::u16string_view(step)))) return false;
    }
    if (last) return true;
    start = slash + 1;
  }
}

// The real path of an existing file or folder (symbolic links resolved); empty when it does not exist.
std::string RealPathOf(const VString& path) {
  std::string text = path.ToUTF8();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  char buffer[PATH_MAX];
  if (!realpath(text.c_str(), buffer)) return std::string();
  return buffer;
}

// Whether the real path inner lies inside the real folder path root, by whole components.
bool IsUnder(const std::string& root, const std::string& inner) {
  if (root.empty() || inner.empty()) return false;
  std::string prefix = root.back() == '/' ? root : root + "/";
  return inner.size() > prefix.size() && inner.compare(0, prefix.size(), prefix) == 0;
}

bool IsExistingFolder(const VFilePath& path) {
  struct stat info {};
  return path.IsFolder() && stat(path.GetPath().ToUTF8().c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder a web folder setting names, as a folder path; invalid when it names none.
VFilePath WebFolderPath() {
  VWebServer& server = VWebServer::Get();
  IWebServerDatabase* database = server.GetDatabase();
  IHTTPServerProject* project = database ? database->GetHTTPServerProject() : nullptr;
  IHTTPServerProjectSettings* settings = project ? project->GetSettings() : nullptr;
  VString setting = settings ? settings->GetWebFolderPath() : VString();
  if (setting.IsEmpty()) setting = VWebSettings::Get().GetWebFolderPath();
  VString resolved = server.ResolveWebFolder(setting);
  VFilePath folder;
  if (!resolved.IsEmpty()) folder.FromFullPath(resolved + VString("/"));
  return folder;
}

}  // namespace

bool VQ7TagsParser::GuessFileCharset(const void* bytes, size_t length, kelp::sLONG& outCharSet) {
  return _ExtractCharset(bytes, length, outCharSet);
}

bool VQ7TagsParser::_GetDefaultBaseFolderPath(VFilePath& outFolder, bool forceWebFolder) const {
  outFolder = VFilePath();
  VQ7Database* database = (fContext && fContext->GetRoot()) ? fContext->GetRoot()->GetDatabase() : nullptr;
  if (!database || !database->GetHostDatabase_application()) return false;
  VQ7Database* host = database->GetHostDatabase();
  if (!host) return false;
  if (fInWeb) {
    if (!fPagePath || forceWebFolder) {
      outFolder = WebFolderPath();
    } else {
      outFolder = *fPagePath;
      if (!outFolder.IsFolder()) outFolder.ToParent();
    }
  } else {
    outFolder = host->GetStructureFilePath();
    if (outFolder.IsFile()) outFolder.ToParent();
  }
  return outFolder.IsValid() && IsExistingFolder(outFolder);
}

bool VQ7TagsParser::_GetIncludeContent(const std::u16string& content, Pieces& output) {
  std::u16string path = Trimmed(content);
  bool included = false;
  VFilePath defaultFolder, root;
  if (!fRefuseIncludes && fIncludeDepth < kMaxIncludeDepth && _GetDefaultBaseFolderPath(defaultFolder, false) &&
      _GetDefaultBaseFolderPath(root, true)) {
    VFilePath start = defaultFolder;
    if (fBaseFolder) {
      start = *fBaseFolder;
    } else if (fPagePath) {
      start = *fPagePath;
      if (!start.IsFolder()) start.ToParent();
    }
    VFilePath file;
    std::string real;
    if (ApplySteps(start, path, true, file)) real = RealPathOf(file.GetPath());
    struct stat info {};
    bool regular = !real.empty() && stat(real.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    bool self = fPagePath && real == RealPathOf(fPagePath->GetPath());
    if (regular && !self && IsUnder(RealPathOf(root.GetPath()), real)) {
      std::ifstream in(real, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.good() || in.eof()) {
        // A byte-order mark says how the file is written before anything it declares.
        VString decoded;
        DecodePageBytes(bytes, fCharSet, decoded);
        std::u16string text(decoded.View());
        if (!text.empty()) {
          size_t begin = 0, end = text.size();
          GetHTMLBodyRange(text, begin, end);
          ++fIncludeDepth;
          // The included part is template text of this rendering: its blocks and tags run here.
          _LookupLoop(text.substr(begin, end > begin ? end - begin : 0), output);
          --fIncludeDepth;
        }
        included = true;
      }
    }
  }
  if (included) return true;
  std::u16string message = u"&lt;!--Q7INCLUDE ";
  Escape(path, message, true);
  message += u"--&gt; : " + TagsLocalized(91, 56, "The file cannot be included.");
  AppendInert(output, std::move(message));
  return false;
}

bool VQ7TagsParser::_ChangeBaseFolder(const std::u16string& content) {
  std::u16string text = Trimmed(content);
  if (text.empty()) {
    if (fBaseFolder && fPagePath) {
      VFilePath folder = *fPagePath;
      if (!folder.IsFolder()) folder.ToParent();
      *fBaseFolder = folder;
    }
  } else if (AsciiBeginsWith(text.data(), text.size(), "webfolder", 9) && text.size() == 9) {
    VFilePath folder;
    if (fBaseFolder && _GetDefaultBaseFolderPath(folder, true)) *fBaseFolder = folder;
  } else {
    if (!fBaseFolder) {
      VFilePath folder;
      if (_GetDefaultBaseFolderPath(folder, false)) fBaseFolder = std::make_unique<VFilePath>(folder);
    }
    if (fBaseFolder) {
      if (text[0] == u'/') text.erase(0, 1);
      VFilePath folder;
      if (ApplySteps(*fBaseFolder, text, false, folder)) *fBaseFolder = folder;
    }
  }
  return fBaseFolder && fBaseFolder->IsValid();
}
