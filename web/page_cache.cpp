// The page cache helpers for style sheets and pictures.
#include "web/page_cache.h"

#include <string>

#include "components/http/http_server_component.h"
#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"
#include "platform/pigmo/vpicture.h"
#include "web/http_client_services.h"  // GetPictureMediaTypeOfBytes

using kelp::VString;

// Answers true at once when the URL is already cached for key, without looking at any file.
// Otherwise the "q7" subfolder of the web folder is tried before the program's localization file
// of that name.
bool PushXSLFileInCache(const VString& name, const VString& key, const VString& webFolder) {
  IHTTPCacheManager* cache = IHTTPServerProject::GetSharedCacheManager();
  if (!cache || name.IsEmpty() || !kelp::VFilePath::IsValidName(name)) return false;
  VString url = VString("/q7/") + name;
  if (cache->IsFileCached(url, key)) return true;
  // A folder's path ends with its separator.
  VString folder = webFolder;
  // Example: "/srv/web" becomes "/srv/web/", so ToSubFolder descends from the folder itself.
  if (!folder.IsEmpty() && !folder.EndsWith(VString("/"))) folder += VString("/");
  kelp::VFilePath path(folder);
  // An empty webFolder makes found false, so only the localization files are tried.
  bool found = !webFolder.IsEmpty() && path.ToSubFolder(VString("q7")) && path.ToSubFile(name) &&
               kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path))->Exists();
  if (!found) {
    IQ7LocalizationHost* host = GetQ7LocalizationHost();
    // Adopt takes over the references the Retain calls hand back, so the manager and file are
    // released when these go out of scope.
    auto manager = kelp::VRefPtr<VQ7LocalizationManager>::Adopt(host ? host->RetainApplicationLocalizationManager() : nullptr);
    auto file = kelp::VRefPtr<kelp::VFile>::Adopt(manager ? manager->RetainLocalizationFile(name) : nullptr);
    if (!file || !file->Exists()) return false;
    path = file->GetPath();
  }
  return cache->AddFileToCache(url, key, path.GetPath()) == kelp::VE_OK;
}

void AppendXSLReferenceInXMLString(VString& text, const VString& name) {
  // Every "\r", "\n" and "\r\n" becomes a single "\r\n", so "a\nb\r\nc" becomes "a\r\nb\r\nc",
  // matching the line ends of the inserted instruction.
  std::u16string chars(text.View());
  // Line ends as CR LF.
  std::u16string normal;
  normal.reserve(chars.size());
  for (size_t i = 0; i < chars.size(); ++i) {
    char16_t c = chars[i];
    if (c == u'\r') {
      normal += u"\r\n";
      if (i + 1 < chars.size() && chars[i + 1] == u'\n') ++i;
    } else if (c == u'\n') {
      normal += u"\r\n";
    } else {
      normal += c;
    }
  }
  size_t at = 0;
  VString lowered = VString(std::u16string_view(normal)).ToLowerCase();
  // The declaration is detected without regard to case, but its end is the first "?>" in the text.
  // A declaration that never closes leaves at at 0, so the instruction goes at the very beginning.
  if (lowered.Find(VString("<?xml")) >= 0) {
    size_t end = normal.find(u"?>");
    if (end != std::u16string::npos) at = end + 2;
  }
  std::u16string instruction = u"\r\n<?xml-stylesheet type=\"text/xsl\" href=\"/q7/" + std::u16string(name.View()) + u"\"?>\r\n";
  normal.insert(at, instruction);
  text = VString(std::u16string_view(normal));
}

bool PushPictureContentInCache(const VString& url, const VString& key, const kelp::VPicture* picture) {
  if (!picture) return false;
  VString address = url;
  // The leading "/" makes "Q7Img/one" and "/Q7Img/one" the same cache entry.
  if (!address.BeginsWith(VString("/"))) address = VString("/") + address;
  IHTTPCacheManager* cache = IHTTPServerProject::GetSharedCacheManager();
  if (!cache) return false;
  // This check comes before the picture is looked at, so a second push of a cached URL answers
  // true whatever picture it brings.
  if (cache->IsFileCached(address, key)) return true;
  if (picture->IsEmpty()) return false;
  const std::string& bytes = picture->GetBytes();
  // An empty type means the bytes are in no format recognized here. The type found is also the
  // content type the cache serves.
  std::string type = GetPictureMediaTypeOfBytes(bytes).ToUTF8();
  // Only a picture's own bytes, drawn as they are, can be served: transforming or converting one
  // needs the picture encoders.
  if (type.empty() || !picture->GetTransform().IsIdentity() || !picture->GetParts().empty()) return false;
  return cache->AddContentToCache(address, key, bytes.data(), bytes.size(), VString(type)) == kelp::VE_OK;
}
