// The keys of an application's information file (an XML property list).
#include "platform/marlo/vinfo_plist_tools.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"

namespace kelp {

namespace {

// A property list holds a few kilobytes; a larger file is not one.
constexpr size_t kMaxPropertyListBytes = 1 << 20;

}  // namespace

// Clearing outRoot first means a false result never leaves an earlier tree behind. Files over 1
// MiB are refused before any parsing.
bool VInfoPlistTools::ReadPropertyList(const VFilePath& file, VXMLElement& outRoot) {
  outRoot = VXMLElement();
  auto handle = VRefPtr<VFile>::Adopt(new VFile(file));
  std::string bytes;
  StErrorContextInstaller silent(false);
  if (!handle->Exists() || handle->GetContent(bytes) != VE_OK || bytes.size() > kMaxPropertyListBytes) return false;
  if (ReadXMLTree(bytes, file.GetPath(), outRoot) != VE_OK) return false;
  return outRoot.fName == VString("plist");
}

// Only the first "dict" child is searched. Each "key" is paired with the next sibling, so a key
// that is the dict's last child is never matched.
bool VInfoPlistTools::GetKeyValueAsString(const VXMLElement& root, const VString& key, VString& outValue) {
  outValue.Clear();
  if (root.fName != VString("plist")) return false;
  for (const VXMLElement& dict : root.fChildren) {
    if (dict.fName != VString("dict")) continue;
    for (size_t i = 0; i + 1 < dict.fChildren.size(); ++i) {
      const VXMLElement& element = dict.fChildren[i];
      if (element.fName != VString("key") || element.fText != key) continue;
      const VXMLElement& value = dict.fChildren[i + 1];
      // A boolean is an empty element, so its element name is the value.
      if (value.fName == VString("true") || value.fName == VString("false")) {
        outValue = value.fName;
        return true;
      }
      for (const char* kind : {"string", "integer", "real", "date"}) {
        if (value.fName == VString(kind)) {
          outValue = value.fText;
          return true;
        }
      }
      // A matched key whose value is an array or dict ends the search with false, so any later key
      // of the same name is not looked at.
      return false;
    }
    return false;  // only the first dict holds the keys
  }
  return false;
}

bool VInfoPlistTools::GetKeyValueAsString(const VFilePath& file, const VString& key, VString& outValue) {
  outValue.Clear();
  VXMLElement root;
  return ReadPropertyList(file, root) && GetKeyValueAsString(root, key, outValue);
}

// Text is lowercased first, so "YES" reads as yes. A number must be a whole base-10 string: "0"
// gives false, and "maybe" fails and leaves outValue unchanged.
bool VInfoPlistTools::GetKeyValueAsBool(const VFilePath& file, const VString& key, bool& outValue) {
  VString text;
  if (!GetKeyValueAsString(file, key, text)) return false;
  std::string value = text.ToUTF8();
  for (char& c : value) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (value == "true" || value == "yes") {
    outValue = true;
    return true;
  }
  if (value == "false" || value == "no") {
    outValue = false;
    return true;
  }
  char* end = nullptr;
  long number = std::strtol(value.c_str(), &end, 10);
  // strtol on an empty string stops at its terminator, so without the empty check "" would read as
  // 0 and become false.
  if (value.empty() || !end || *end != '\0') return false;
  outValue = number != 0;
  return true;
}

}  // namespace kelp
