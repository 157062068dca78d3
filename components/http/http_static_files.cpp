// The files of a project's web folder: path resolution that never leaves the folder, file answers
// (media type, Last-Modified, If-Modified-Since, one byte range), the shared page cache and the
// compression of answers.
#include "components/http/http_static_files.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <list>
#include <map>

#include "platform/basalt/vfile.h"
#include "platform/basalt/vtime.h"
#include "platform/nuvo/vhttp_header.h"

using namespace kelp;

namespace {

// The real path of path (symbolic links followed); empty when it does not exist.
std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  // A missing path or a broken link makes realpath fail, and callers read the empty result as "not
  // found".
  if (!realpath(path.c_str(), buffer)) return std::string();
  return buffer;
}

// Fills the outputs only for folders and regular files; anything else counts as absent. The
// modification time is in whole seconds.
bool FileInfo(const std::string& path, bool& outIsFolder, sLONG8& outSize, sLONG8& outModified) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  outIsFolder = S_ISDIR(info.st_mode);
  if (!outIsFolder && !S_ISREG(info.st_mode)) return false;  // devices, pipes, sockets: never served
  outSize = info.st_size;
  outModified = info.st_mtim.tv_sec;
  return true;
}

VString HTTPDate(sLONG8 unixSeconds) {
  VTime time;
  // Seconds are scaled to the milliseconds VTime takes.
  time.FromUnixMilliseconds(unixSeconds * 1000);
  VString text;
  time.GetRfc822String(text);
  return text;
}

// Returns the text after the last '.' of the last path component: "/a/b.tar.gz" gives "gz".
// "/a.b/c" (the dot is before the slash), "/a/.profile" (the dot directly follows the slash) and
// ".profile" (npos + 1 is 0) all give empty.
VString ExtensionOf(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) return VString();
  return VString(path.substr(dot + 1));
}

// One "bytes=first-last" range of a file of size bytes: 1 when it applies (first and last filled),
// 0 when the header is to be ignored (several ranges, another unit, bad syntax), -1 unsatisfiable.
int ParseRange(std::string_view header, sLONG8 size, sLONG8& first, sLONG8& last) {
  // For a 10-byte file: "bytes=2-4" gives 2..4, "bytes=2-100" clamps to 2..9, "bytes=7-" gives
  // 7..9, "bytes=-3" gives 7..9 and "bytes=-20" gives 0..9. "bytes=10-" and "bytes=-0" are
  // unsatisfiable (-1), while "bytes=5-2" is ignored (0).
  if (!header.starts_with("bytes=")) return 0;
  std::string_view rangeSet = header.substr(6);
  if (rangeSet.find(',') != std::string_view::npos) return 0;
  size_t dash = rangeSet.find('-');
  if (dash == std::string_view::npos) return 0;
  std::string a(rangeSet.substr(0, dash)), b(rangeSet.substr(dash + 1));
  auto number = [](const std::string& text, sLONG8& out) {
    // At most 18 digits keeps stoll within sLONG8. Signs and spaces are refused.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoll(text);
    return true;
  };
  if (a.empty()) {  // the last n bytes
    sLONG8 count;
    if (!number(b, count)) return 0;
    if (count == 0 || size == 0) return -1;
    first = std::max<sLONG8>(size - count, 0);
    last = size - 1;
    return 1;
  }
  if (!number(a, first)) return 0;
  if (b.empty()) {
    last = size - 1;
  } else if (!number(b, last) || last < first) {
    return 0;
  }
  if (first >= size) return -1;
  last = std::min(last, size - 1);
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// VVirtualHost

VString VVirtualHost::GetCacheKey() const { return fProject->GetSettings()->GetWebFolderPath(); }

// Caches the web folder's real path and recomputes it only when the setting's text changes or the
// last resolution failed, so a folder created later is picked up. fRootMutex keeps concurrent
// callers from reading the pair half-updated.
std::string VVirtualHost::_RealRoot() const {
  std::string setting = fProject->GetSettings()->GetWebFolderPath().ToUTF8();
  std::lock_guard lock(fRootMutex);
  if (fRootReal.empty() || setting != fRootSetting) {
    fRootSetting = setting;
    fRootReal = RealPath(setting);
  }
  return fRootReal;
}

VError VVirtualHost::ResolveURLPath(const VString& urlPath, VString& outFilePath) const {
  outFilePath.Clear();
  const VError notFound = MakeHTTPStatusError(404);
  std::string root = _RealRoot();
  if (root.empty()) return notFound;
  // The trailing slash makes the prefix test stop at a component boundary: "/srv/www/" is not a
  // prefix of "/srv/www2/x".
  if (root.back() != '/') root.push_back('/');
  std::string path = urlPath.ToUTF8();
  // Backslashes and NUL have no meaning in a URL path here, and each has served to walk out of
  // folders on some system: such a path names no file.
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return notFound;
  std::string relative;
  size_t start = 0;
  // The <= lets a path ending in '/' yield a final empty segment, which is skipped. "/a/./b//c/"
  // becomes "a/b/c". Any ".." segment refuses the whole path rather than being resolved.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view segment = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment == "..") return notFound;
    if (!segment.empty() && segment != ".") {
      if (!relative.empty()) relative.push_back('/');
      relative.append(segment);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string candidate = root + relative;
  bool isFolder = false;
  sLONG8 size = 0, modified = 0;
  if (!FileInfo(candidate, isFolder, size, modified)) return notFound;
  if (isFolder) {
    std::string index = fProject->GetSettings()->GetIndexPageName().ToUTF8();
    // The index page name must be a single path component.
    if (index.empty() || index.find('/') != std::string::npos || index == "..") return notFound;
    candidate += (candidate.back() == '/' ? "" : "/") + index;
  }
  // The real path must stay under the folder's real path, compared by whole components: a link out
  // of the folder, or a sibling folder whose name begins like it, is refused.
  std::string real = RealPath(candidate);
  // The real path must be strictly longer than the root with a trailing slash, and must start with
  // it.
  if (real.size() <= root.size() || real.compare(0, root.size(), root) != 0) return notFound;
  // Checking the resolved target again refuses an index name that is a folder, or a link that ends
  // at a device.
  if (!FileInfo(real, isFolder, size, modified) || isFolder) return notFound;
  outFilePath = VString(real);
  return 0;
}

VError VVirtualHost::LoadFileIntoResponse(const VString& filePath, IHTTPResponse* response) {
  if (!response) return VE_INVALID_PARAMETER;
  std::string path = filePath.ToUTF8();
  bool isFolder = false;
  sLONG8 size = 0, modified = 0;
  if (!FileInfo(path, isFolder, size, modified) || isFolder) return MakeHTTPStatusError(404);

  bool parsable = false;
  VString contentType = CHTTPServerComponent::GetMIMETypeFromExtension(ExtensionOf(path), &parsable);
  response->SetParsableContent(parsable);
  response->AddResponseHeader(HEADER_LAST_MODIFIED, HTTPDate(modified));
  response->AddResponseHeader(HEADER_ACCEPT_RANGES, VString("bytes"));

  const IHTTPRequest& request = *response->GetRequest();
  VString since;
  bool conditional = response->GetConditionalAnswersAllowed();
  // When conditional answers are not allowed, both If-Modified-Since and Range are ignored. The
  // comparison is in whole seconds: a file modified at second 100 and a header naming second 100
  // give a 304.
  if (conditional && request.GetHTTPHeaders().GetHeaderValue(HEADER_IF_MODIFIED_SINCE, since)) {
    VTime time;
    if (time.FromRfc822String(since) && modified <= time.GetUnixMilliseconds() / 1000) {
      response->SetResponseStatusCode(304);
      response->SetResponseBody(std::string());
      return 0;
    }
  }

  // The body: from the page cache when it holds the file as it is now, else from the disk (and kept
  // in the cache when it fits).
  std::string body;
  IHTTPCacheManager* cache = IHTTPServerProject::GetSharedCacheManager();
  // Entries are named by the file's path inside the web folder, as a URL would name it.
  std::string root = _RealRoot() + "/";
  // root.size() - 1 keeps the slash, so "/srv/www/a/b.html" is cached as "/a/b.html". The key is
  // the web folder setting, so hosts with different folders keep separate entries.
  VString url = VString(path.starts_with(root) ? path.substr(root.size() - 1) : path), key = GetCacheKey(), cachedType;
  sLONG8 cachedModified = 0;
  // A cached body is used only when its time equals the file's current mtime. GetCachedContent
  // itself also drops entries whose file changed.
  bool fromCache = response->IsServerCachingAllowed() &&
                   cache->GetCachedContent(url, key, body, cachedType, cachedModified) && cachedModified == modified;
  if (!fromCache) {
    if (!kelp::ReadWholeFile(path, body)) return MakeHTTPStatusError(404);
    // AddFileToCache reads the file from disk again and refuses files over the per-object limit.
    // Its result is not checked, so a refusal just leaves the page uncached.
    if (response->IsServerCachingAllowed()) cache->AddFileToCache(url, key, filePath);
  }

  VString rangeHeader;
  sLONG8 first = 0, last = 0;
  // The range is checked against the size of the body actually read.
  int range = conditional && request.GetHTTPHeaders().GetHeaderValue(HEADER_RANGE, rangeHeader)
                  ? ParseRange(rangeHeader.ToUTF8(), sLONG8(body.size()), first, last)
                  : 0;
  if (range < 0) {
    response->ReplyWithStatusCode(416);
    response->AddResponseHeader(HEADER_CONTENT_RANGE, VString("bytes */" + std::to_string(body.size())));
    return 0;
  }
  response->AddResponseHeader(HEADER_CONTENT_TYPE, contentType);
  if (range > 0) {
    response->SetResponseStatusCode(206);
    response->AddResponseHeader(HEADER_CONTENT_RANGE, VString("bytes " + std::to_string(first) + "-" +
                                                              std::to_string(last) + "/" + std::to_string(body.size())));
    // For 2..4 this takes substr(2, 3), the bytes at 2, 3 and 4.
    response->SetResponseBody(body.substr(size_t(first), size_t(last - first + 1)));
    return 0;
  }
  response->SetResponseStatusCode(200);
  response->SetResponseBody(std::move(body));
  // Only full 200 answers may be compressed; a 206 part keeps its exact bytes, so its
  // Content-Range stays true.
  if (CHTTPServerComponent::IsMIMETypeCompressible(contentType)) response->AllowCompression(true);
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// VStaticFilesHandler

VError VStaticFilesHandler::HandleRequest(IHTTPResponse* response) {
  VString file;
  // The path is resolved before the method is checked, so a missing file answers 404 for any
  // method and 405 comes only for an existing file.
  if (VError error = fHost->ResolveURLPath(response->GetRequestURL(), file)) return error;
  HTTPRequestMethod method = response->GetRequestMethod();
  if (method != HTTP_GET && method != HTTP_HEAD) {
    response->AddResponseHeader(HEADER_ALLOW, VString("GET, HEAD"));
    return MakeHTTPStatusError(405);
  }
  return fHost->LoadFileIntoResponse(file, response);
}

// ---------------------------------------------------------------------------------------------------
// Compression

std::string ChooseContentCoding(std::string_view acceptEncoding) {
  // Reads each Accept-Encoding item with whitespace removed and the coding lowercased; a q of 0 or
  // less refuses it. gzip wins over deflate whatever their q values or order. "deflate,
  // gzip;q=0.1" gives "gzip", "gzip;q=0, deflate" gives "deflate", "*" counts as gzip, and "br"
  // alone gives empty, meaning no compression.
  bool gzip = false, deflate = false;
  size_t start = 0;
  while (start < acceptEncoding.size()) {
    size_t comma = acceptEncoding.find(',', start);
    std::string_view item = acceptEncoding.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? acceptEncoding.size() : comma + 1;
    size_t semicolon = item.find(';');
    std::string coding(item.substr(0, semicolon));
    std::erase_if(coding, [](char c) { return c == ' ' || c == '\t'; });
    std::transform(coding.begin(), coding.end(), coding.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    bool refused = false;
    if (semicolon != std::string_view::npos) {
      std::string parameters(item.substr(semicolon + 1));
      std::erase_if(parameters, [](char c) { return c == ' ' || c == '\t'; });
      // Only the first parameter is examined. strtod stops at the first character that is not part
      // of a number, so "q=0.5;x" reads 0.5.
      if (parameters.starts_with("q=") || parameters.starts_with("Q=")) refused = std::strtod(parameters.c_str() + 2, nullptr) <= 0;
    }
    if (refused) continue;
    if (coding == "gzip" || coding == "x-gzip" || coding == "*") gzip = true;
    if (coding == "deflate") deflate = true;
  }
  return gzip ? "gzip" : deflate ? "deflate" : std::string();
}

// Compresses in one call. deflateBound sizes the output to hold the whole stream, so a single
// Z_FINISH must end it, and any other result is a failure. windowBits 15 + 16 asks zlib for a gzip
// wrapper, and 15 for the zlib wrapper. A level outside -1..9 falls back to -1, zlib's default.
bool CompressBody(std::string_view data, const std::string& coding, int level, std::string& out) {
  z_stream stream{};
  int windowBits = coding == "gzip" ? 15 + 16 : 15;
  if (level < -1 || level > 9) level = -1;
  if (deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&stream, uLong(data.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = uInt(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = uInt(out.size());
  int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return result == Z_STREAM_END;
}

// ---------------------------------------------------------------------------------------------------
// IHTTPCacheManager

struct IHTTPCacheManager::State {
  struct Entry {
    std::string data;
    VString contentType;
    std::string path;       // the file it came from; empty for content
    sLONG8 modified = 0;    // the file's modification time when read
    sLONG hits = 0;
    std::list<std::string>::iterator use;  // its place in the use order
  };
  mutable std::mutex mutex;
  bool enabled = true;
  // By default 512 MiB in total and 512 KiB per entry.
  VSize maxSize = VSize(524288) * 1024;
  VSize maxObjectSize = 512 * 1024;
  VSize usedSize = 0;
  // useOrder holds the same names as the map. Each entry's use iterator points at its own list
  // node and stays valid across splices and erasures of other nodes.
  std::map<std::string, Entry> entries;  // by key and URL
  std::list<std::string> useOrder;       // most recently used first

  // The key and URL are joined by '\n'. The statistics split at the first '\n' to show the URL
  // alone.
  static std::string Name(const VString& url, const VString& key) { return key.ToUTF8() + '\n' + url.ToUTF8(); }
  // usedSize, useOrder and entries must change together, and the size is read before the erase.
  void Remove(std::map<std::string, Entry>::iterator it) {
    usedSize -= it->second.data.size();
    useOrder.erase(it->second.use);
    entries.erase(it);
  }
  // Drops the least recently used entries until extra more bytes fit.
  void MakeRoom(VSize extra) {
    while (!useOrder.empty() && usedSize + extra > maxSize) Remove(entries.find(useOrder.back()));
  }
  // Data larger than either limit is refused, so MakeRoom can always fit what is accepted. An
  // existing entry of the same name goes first, so its bytes do not count and its hits restart at
  // 0. With maxSize 1000, usedSize 900 and 200 new bytes, the least recently used entries go until
  // usedSize is at most 800.
  VError Add(const std::string& name, std::string data, const VString& contentType, const std::string& path, sLONG8 modified) {
    if (!enabled || data.size() > maxObjectSize || data.size() > maxSize) return VE_HTTP_NOT_CACHED;
    if (auto it = entries.find(name); it != entries.end()) Remove(it);
    MakeRoom(data.size());
    useOrder.push_front(name);
    Entry& entry = entries[name];
    usedSize += data.size();
    entry.data = std::move(data);
    entry.contentType = contentType;
    entry.path = path;
    entry.modified = modified;
    entry.use = useOrder.begin();
    return 0;
  }
};

IHTTPCacheManager::IHTTPCacheManager() : fState(std::make_unique<State>()) {}
IHTTPCacheManager::~IHTTPCacheManager() = default;

// Disabling also empties the cache, so re-enabling starts empty.
void IHTTPCacheManager::SetEnableCache(bool enable) {
  std::lock_guard lock(fState->mutex);
  fState->enabled = enable;
  if (!enable) {
    fState->entries.clear();
    fState->useOrder.clear();
    fState->usedSize = 0;
  }
}

bool IHTTPCacheManager::GetEnableCache() const { std::lock_guard lock(fState->mutex); return fState->enabled; }

void IHTTPCacheManager::SetCacheMaxSize(VSize size) {
  std::lock_guard lock(fState->mutex);
  fState->maxSize = size;
  // Shrinking the limit evicts the least recently used entries until the rest fit.
  fState->MakeRoom(0);
}

VSize IHTTPCacheManager::GetCacheMaxSize() const { std::lock_guard lock(fState->mutex); return fState->maxSize; }

void IHTTPCacheManager::SetCachedObjectMaxSize(VSize size) {
  std::lock_guard lock(fState->mutex);
  fState->maxObjectSize = size;
  // next is taken before Remove, because erasing invalidates it.
  for (auto it = fState->entries.begin(); it != fState->entries.end();) {
    auto next = std::next(it);
    if (it->second.data.size() > size) fState->Remove(it);
    it = next;
  }
}

VSize IHTTPCacheManager::GetCachedObjectMaxSize() const { std::lock_guard lock(fState->mutex); return fState->maxObjectSize; }

void IHTTPCacheManager::ClearCache() {
  std::lock_guard lock(fState->mutex);
  fState->entries.clear();
  fState->useOrder.clear();
  fState->usedSize = 0;
}

// Reports presence only, without checking whether the file has changed or whether the cache is
// enabled.
bool IHTTPCacheManager::IsFileCached(const VString& url, const VString& key) {
  std::lock_guard lock(fState->mutex);
  return fState->entries.contains(State::Name(url, key));
}

VError IHTTPCacheManager::AddFileToCache(const VString& url, const VString& key, const VString& path) {
  std::string file = path.ToUTF8();
  bool isFolder = false;
  sLONG8 size = 0, modified = 0;
  // The stat size is checked under the lock before the file is read. The read itself happens
  // outside the lock, and Add checks the limits again against the bytes actually read.
  if (!FileInfo(file, isFolder, size, modified) || isFolder) return VE_FILE_NOT_FOUND;
  {
    std::lock_guard lock(fState->mutex);
    if (!fState->enabled || VSize(size) > fState->maxObjectSize) return VE_HTTP_NOT_CACHED;
  }
  std::string data;
  if (!kelp::ReadWholeFile(file, data)) return VE_FILE_NOT_FOUND;
  VString contentType = CHTTPServerComponent::GetMIMETypeFromExtension(ExtensionOf(file));
  std::lock_guard lock(fState->mutex);
  // Storing the path and mtime lets GetCachedContent notice later changes to the file.
  return fState->Add(State::Name(url, key), std::move(data), contentType, file, modified);
}

VError IHTTPCacheManager::AddContentToCache(const VString& url, const VString& key, const void* data, VSize size,
                                            const VString& contentType) {
  // Null data with size 0 caches empty content. Entries made here have an empty path and a time of
  // now, so they are never checked against the disk.
  if (!data && size > 0) return VE_INVALID_PARAMETER;
  std::lock_guard lock(fState->mutex);
  return fState->Add(State::Name(url, key), std::string(static_cast<const char*>(data), size), contentType,
                     std::string(), VTime::Now().GetUnixMilliseconds() / 1000);
}

bool IHTTPCacheManager::GetCachedContent(const VString& url, const VString& key, std::string& outData,
                                         VString& outContentType, sLONG8& outModified) {
  std::lock_guard lock(fState->mutex);
  if (!fState->enabled) return false;
  auto it = fState->entries.find(State::Name(url, key));
  if (it == fState->entries.end()) return false;
  State::Entry& entry = it->second;
  if (!entry.path.empty()) {
    bool isFolder = false;
    sLONG8 size = 0, modified = 0;
    // An entry is stale when its file is gone, its mtime differs or its size differs.
    if (!FileInfo(entry.path, isFolder, size, modified) || modified != entry.modified ||
        VSize(size) != entry.data.size()) {
      fState->Remove(it);  // the file changed: the entry is stale
      return false;
    }
  }
  ++entry.hits;
  // splice moves the node to the front of the use order without invalidating entry.use.
  fState->useOrder.splice(fState->useOrder.begin(), fState->useOrder, entry.use);
  // The data is copied out while the lock is held, so a later eviction cannot affect the caller.
  outData = entry.data;
  outContentType = entry.contentType;
  outModified = entry.modified;
  return true;
}

void IHTTPCacheManager::GetStatistics(std::vector<VString>& outNames, std::vector<sLONG>& outHits, sLONG& outUsage) {
  std::lock_guard lock(fState->mutex);
  outNames.clear();
  outHits.clear();
  // Names come out most recently used first.
  for (const std::string& name : fState->useOrder) {
    const State::Entry& entry = fState->entries.at(name);
    outNames.emplace_back(name.substr(name.find('\n') + 1));
    outHits.push_back(entry.hits);
  }
  // Usage is a whole percent, rounded down: 256 MiB of 512 MiB gives 50, and a maxSize of 0 gives
  // 0.
  outUsage = fState->maxSize == 0 ? 0 : sLONG((fState->usedSize * 100) / fState->maxSize);
}

namespace {

// Escapes the characters that matter inside text and double-quoted attributes. The apostrophe
// stays, since every attribute here is double-quoted.
std::string EscapeXML(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string EscapeJSON(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
    } else if (c < 0x20) {
      char buffer[8];
      snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

}  // namespace

VString IHTTPCacheManager::GetStatisticsXML() const {
  std::lock_guard lock(fState->mutex);
  // Uses the same rounded-down percent as GetStatistics.
  sLONG usage = fState->maxSize == 0 ? 0 : sLONG((fState->usedSize * 100) / fState->maxSize);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cache enabled=\"" +
                    std::string(fState->enabled ? "true" : "false") + "\" maxSize=\"" + std::to_string(fState->maxSize) +
                    "\" maxObjectSize=\"" + std::to_string(fState->maxObjectSize) + "\" usedSize=\"" +
                    std::to_string(fState->usedSize) + "\" usage=\"" + std::to_string(usage) + "\" entries=\"" +
                    std::to_string(fState->entries.size()) + "\">\n";
  // Pages follow the use order, most recently used first.
  for (const std::string& name : fState->useOrder) {
    const State::Entry& entry = fState->entries.at(name);
    xml += "  <page url=\"" + EscapeXML(name.substr(name.find('\n') + 1)) + "\" hits=\"" + std::to_string(entry.hits) +
           "\" size=\"" + std::to_string(entry.data.size()) + "\"/>\n";
  }
  xml += "</cache>\n";
  return VString(xml);
}

VString IHTTPCacheManager::GetStatisticsJSON() const {
  std::lock_guard lock(fState->mutex);
  sLONG usage = fState->maxSize == 0 ? 0 : sLONG((fState->usedSize * 100) / fState->maxSize);
  std::string json = "{\"enabled\":" + std::string(fState->enabled ? "true" : "false") +
                     ",\"maxSize\":" + std::to_string(fState->maxSize) +
                     ",\"maxObjectSize\":" + std::to_string(fState->maxObjectSize) +
                     ",\"usedSize\":" + std::to_string(fState->usedSize) + ",\"usage\":" + std::to_string(usage) +
                     ",\"pages\":[";
  // first keeps a comma from preceding the first page.
  bool first = true;
  for (const std::string& name : fState->useOrder) {
    const State::Entry& entry = fState->entries.at(name);
    json += std::string(first ? "" : ",") + "{\"url\":\"" + EscapeJSON(name.substr(name.find('\n') + 1)) +
            "\",\"hits\":" + std::to_string(entry.hits) + ",\"size\":" + std::to_string(entry.data.size()) + "}";
    first = false;
  }
  json += "]}";
  return VString(json);
}
