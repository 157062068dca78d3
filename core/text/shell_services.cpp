// Opening URLs and files with the system's launcher, and the program's shell-services object.
#include "core/text/shell_services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "core/text/vendor_domain.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vurl.h"
#include "platform/quor/vprocess_launcher.h"

using kelp::VString;

const VString SCRAP_KIND_VPICTURE_PROXY = VString(kQ7VendorDomainPrefix) + VString(".private.pictureproxy");

VShellServices* VShellServices::sInstance = nullptr;

namespace {

// How long the launcher is waited for: long enough to hear of a URL it has no handler for, short
// enough that a launcher that stays in the foreground does not hold the caller.
constexpr kelp::sLONG kLauncherWaitMs = 5000;

// Bytes URLs allow as they stand (RFC 3986 unreserved and reserved characters) and '%', so that an
// escape already in the text is kept.
bool AllowedInURL(unsigned char c) {
  if (std::isalnum(c)) return true;
  static const std::string kAllowed = "-._~:/?#[]@!$&'()*+,;=%";
  return c < 0x80 && kAllowed.find(char(c)) != std::string::npos;
}

std::string EncodeURL(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (AllowedInURL(c)) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The scheme of text, lower-cased, or empty when it has none. "example.com:8080/path" and
// "localhost:8080" have no scheme: what follows the colon is a port.
std::string SchemeOf(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return {};
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = text[i];
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  size_t digits = colon + 1;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  std::string scheme = text.substr(0, colon);
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  bool hostName = scheme == "localhost" || scheme.find('.') != std::string::npos;
  if (hostName && digits > colon + 1 && (digits == text.size() || text[digits] == '/')) return {};
  return scheme;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i]; ++i)
    if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// A URL the launcher may take as one argument: not empty, no control character, not too long.
bool IsLaunchableURL(const std::string& url) {
  if (url.empty() || url.size() > kShellMaxURLLength) return false;
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// The program of an application name (".app" taken off) when one of that name is on the PATH; empty
// otherwise, and for a name that is a path or an option.
std::string FindApplicationProgram(const VString& application) {
  std::string name = MakeLaunchApplicationName(application).ToUTF8();
  name.resize(name.size() - 4);
  if (name.empty() || name[0] == '-' || name.find('/') != std::string::npos) return {};
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = folders.find(':', start);
    std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!folder.empty()) {
      std::string candidate = folder + "/" + name;
      struct stat info;
      if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

}  // namespace

VString MakeLaunchApplicationName(const VString& name) {
  std::string utf8 = name.ToUTF8();
  if (utf8.size() >= 4 && utf8.compare(utf8.size() - 4, 4, ".app") == 0) return name;
  return VString(utf8 + ".app");
}

int16_t OpenWithLaunchServices(const VString& url, const VString* application) {
  std::string text = url.ToUTF8();
  if (!IsLaunchableURL(text)) return kShellBadURL;
  std::string program;
  if (application && !application->IsEmpty()) program = FindApplicationProgram(*application);
  kelp::VProcessLauncher launcher;
  launcher.SetPath(VString(program.empty() ? std::string("xdg-open") : program));
  launcher.AddArgument(VString(text));
  if (!launcher.Start()) return kShellLauncherFailed;
  if (launcher.WaitForExit(kLauncherWaitMs)) return launcher.GetExitStatus() == 0 ? kShellOpened : kShellLauncherFailed;
  // Still running: the launcher took the URL and stays with it (a browser in the foreground).
  launcher.Detach();
  return kShellOpened;
}

int16_t DoOpenURL(const VString& text, bool encode, const VString* application) {
  std::string copy = text.ToUTF8();
  if (copy.empty()) return kShellBadURL;
  if (encode) copy = EncodeURL(copy);
  if (!StartsWithNoCase(copy, "mailto:")) {
    std::string scheme = SchemeOf(text.ToUTF8());
    if (scheme.empty()) {
      copy = "http://" + copy;
    } else if (scheme != "http" && scheme != "https" && scheme != "file" && scheme != "mailto") {
      // Other schemes would reach whatever handler the desktop has for them.
      return kShellBadURL;
    }
  }
  return OpenWithLaunchServices(VString(copy), application);
}

int16_t DoOpenFileInBrowser(const kelp::VFile* file, const VString* application) {
  if (!file || file->GetPath().IsEmpty()) return kShellBadURL;
  VString url = kelp::VURL::MakeFileURL(file->GetPath());
  if (url.IsEmpty()) return kShellBadURL;
  return OpenWithLaunchServices(url, application);
}

// ------------------------------------------------------------------------------------------------
// VShellServices

bool VShellServices::OpenURL(const VString& text, bool encode) { return DoOpenURL(text, encode, nullptr) == kShellOpened; }

int16_t VShellServices::OpenFileInBrowser(const kelp::VFile* file) { return DoOpenFileInBrowser(file, nullptr); }

void VShellServices::Init() { sInstance = nullptr; }

VShellServices* VShellServices::Get() {
  if (!sInstance) sInstance = new VShellServices;
  return sInstance;
}

void VShellServices::DeInit() {
  delete sInstance;
  sInstance = nullptr;
}
