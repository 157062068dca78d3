// The "file" URLs of paths.
#include "platform/basalt/vurl.h"

#include <string>
#include <string_view>

namespace kelp {

VString VURL::MakeFileURL(const VFilePath& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string bytes = path.GetPath().ToUTF8();
  std::string url = "file://";
  for (unsigned char c : bytes) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      url += char(c);
    } else {
      url += '%';
      // The high four bits pick the first digit and the low four the second: byte 0x20 gives "2"
      // and "0".
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  VString text;
  text.FromUTF8(url);
  return text;
}

// The letters of the scheme match in either case; an optional "localhost" host follows, and any
// other host fails because the path must begin with "/".
bool VURL::FileURLToPath(const VString& url, VFilePath& outPath) {
  std::string text = url.ToUTF8();
  const std::string_view scheme = "file://";
  if (text.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if ((text[i] | 0x20) != scheme[i] && text[i] != scheme[i]) return false;
  std::string_view rest(text);
  rest.remove_prefix(scheme.size());
  if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
  if (rest.empty() || rest[0] != '/') return false;
  std::string decoded;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    // A query or a fragment is refused instead of being kept as part of the path.
    if (c == '?' || c == '#') return false;
    if (c != '%') {
      decoded += c;
      continue;
    }
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if ((h | 0x20) >= 'a' && (h | 0x20) <= 'f') return (h | 0x20) - 'a' + 10;
      return -1;
    };
    // A "%" needs two more characters within the text; "%4" at the end is refused.
    if (i + 2 >= rest.size()) return false;
    int high = hex(rest[i + 1]), low = hex(rest[i + 2]);
    if (high < 0 || low < 0) return false;
    char byte = char(high * 16 + low);
    // An escaped NUL is refused, so the decoded path holds no zero byte.
    if (byte == 0) return false;
    decoded += byte;
    i += 2;
  }
  VString pathText;
  // The decoded bytes must be valid UTF-8, and the result must be a full path naming a file;
  // outPath changes only when all of this succeeds.
  if (!pathText.FromUTF8(decoded)) return false;
  VFilePath path;
  if (!path.FromFullPath(pathText) || !path.IsFile()) return false;
  outPath = path;
  return true;
}

}  // namespace kelp
