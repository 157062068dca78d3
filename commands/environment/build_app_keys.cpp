// Reading the build-application keys of a built application's information file.
#include "commands/environment/build_app_keys.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "core/text/vendor_domain.h"
#include "platform/basalt/vfile_path.h"
#include "platform/marlo/vinfo_plist_tools.h"
#include "platform/marlo/vxml_tree.h"

namespace {

// Builds a key from the vendor domain prefix followed directly by name, with no separator added:
// the dot must be part of name, as in ".BuildApp.ReadOnlyApp".
kelp::VString Prefixed(const char* name) {
  kelp::VString key(kQ7VendorDomainPrefix);
  key.AppendUTF8(name);
  return key;
}

}  // namespace

const kelp::VString kBuildAppKeyPrefix(kQ7VendorDomainPrefix);
// Only the lookup-mode key carries the vendor prefix; the three mode texts below are bare values,
// compared without regard to letter case in ReadBuildAppKeys.
const kelp::VString BADataFilePathLookupMode(Prefixed(".BuildApp.LastDataPathLookup"));
const kelp::VString BADataFilePathLookupInStruct("InDbStruct");
const kelp::VString BADataFilePathLookupByAppName("ByAppName");
const kelp::VString BADataFilePathLookupByAppPath("ByAppPath");

// Finds the match only under a root named "plist" that has children, scanning each non-empty
// "dict" child in order. A "key" element matches only when its text equals key, so an empty key is
// never found. After a match, the next "string" element of that dict is taken, whatever lies
// between: in <key>A</key><true/><key>B</key><string>X</string>, A's value is X. A later "key"
// element with the same text replaces the earlier match.
void FindBuildAppkeyvalue(const kelp::VXMLElement* root, const kelp::VString& key, const kelp::VXMLElement** outKey,
                          const kelp::VXMLElement** outValue, const kelp::VXMLElement** outDict) {
  const kelp::VXMLElement* keyElement = nullptr;
  const kelp::VXMLElement* valueElement = nullptr;
  const kelp::VXMLElement* dictElement = nullptr;
  if (root && root->fName == kelp::VString("plist") && !root->fChildren.empty()) {
    for (const kelp::VXMLElement& dict : root->fChildren) {
      if (dict.fName != kelp::VString("dict") || dict.fChildren.empty()) continue;
      // The first non-empty dict is reported whether or not it holds the key.
      if (!dictElement) dictElement = &dict;
      for (const kelp::VXMLElement& element : dict.fChildren) {
        if (element.fName == kelp::VString("key") && !element.fText.IsEmpty() && element.fText == key) {
          keyElement = &element;
        } else if (keyElement && element.fName == kelp::VString("string")) {
          valueElement = &element;
          break;
        }
      }
      // Stops at the first value found, so later dicts are never searched once a value is taken.
      if (valueElement) break;
    }
  }
  // Each output is optional and is written on every call, with null for whatever was not found.
  if (outKey) *outKey = keyElement;
  if (outValue) *outValue = valueElement;
  if (outDict) *outDict = dictElement;
}

// Both the key and a following "string" element must exist; otherwise outValue keeps its old
// content.
bool GetBuildAppKeyValueText(const kelp::VXMLElement* root, const kelp::VString& key, kelp::VString& outValue) {
  const kelp::VXMLElement* keyElement = nullptr;
  const kelp::VXMLElement* valueElement = nullptr;
  FindBuildAppkeyvalue(root, key, &keyElement, &valueElement, nullptr);
  if (!keyElement || !valueElement) return false;
  outValue = valueElement->fText;
  return true;
}

bool GetBuildAppKeyValueLong(const kelp::VXMLElement* root, const kelp::VString& key, int32_t& outValue) {
  kelp::VString text;
  if (!GetBuildAppKeyValueText(root, key, text)) return false;
  // strtol skips leading spaces and stops at the first non-digit, so " 42" gives 42, "7x" gives 7
  // and "abc" gives 0.
  outValue = int32_t(std::strtol(text.ToUTF8().c_str(), nullptr, 10));
  return true;
}

// Lower-cases the text first, so "YES" and "True" are true. A number counts only when the whole
// text is digits: "2" is true, "0" is false, "1x" is false, and an empty text is false because end
// stays at the start.
bool GetBuildAppKeyValueBool(const kelp::VXMLElement* root, const kelp::VString& key, bool& outValue) {
  kelp::VString text;
  if (!GetBuildAppKeyValueText(root, key, text)) return false;
  std::string lower = text.ToUTF8();
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  char* end = nullptr;
  long number = std::strtol(lower.c_str(), &end, 10);
  outValue = lower == "true" || lower == "yes" || (end != lower.c_str() && *end == 0 && number != 0);
  return true;
}

bool ReadBuildAppKeys(const kelp::VString& applicationFolder, VBuildAppKeys& outKeys) {
  // Reset first, so a false return leaves every field at its default.
  outKeys = VBuildAppKeys();
  kelp::VXMLElement root;
  kelp::VString path(applicationFolder);
  // The trailing slash is added only when missing, so "App" and "App/" both give
  // "App/Contents/Info.plist".
  if (!path.EndsWith(kelp::VString("/"))) path.AppendUTF8("/");
  path.AppendUTF8("Contents/Info.plist");
  if (!kelp::VInfoPlistTools::ReadPropertyList(kelp::VFilePath(path), root)) return false;
  kelp::VString text;
  // Only the presence of the key matters: any text, such as "server:19813", sets the flag, and the
  // text itself is not kept.
  outKeys.fBuildHardLink = GetBuildAppKeyValueText(&root, kelp::VString("BuildHardLink"), text);
  // The read-only flag must be read before the lookup mode, because it decides that mode's default
  // and whether "InDbStruct" is allowed.
  GetBuildAppKeyValueBool(&root, Prefixed(".BuildApp.ReadOnlyApp"), outKeys.fReadOnlyApp);
  // A client bound to a server always finds its data through the structure's link; a read-only
  // application cannot write its structure, so it remembers its data file by name unless told by path.
  if (!outKeys.fBuildHardLink) {
    bool found = GetBuildAppKeyValueText(&root, BADataFilePathLookupMode, text);
    auto is = [&text](const kelp::VString& name) { return text.EqualTo(name, kelp::CompareOptions::Insensitive); };
    if (!found) {
      // With no key, a read-only application looks up by name (1); any other application uses the
      // structure's link (0).
      outKeys.fDataFileLookupMode = outKeys.fReadOnlyApp ? 1 : 0;
    } else if (is(BADataFilePathLookupByAppName)) {
      outKeys.fDataFileLookupMode = 1;
    } else if (is(BADataFilePathLookupByAppPath)) {
      outKeys.fDataFileLookupMode = 2;
    } else if (is(BADataFilePathLookupInStruct) && !outKeys.fReadOnlyApp) {
      outKeys.fDataFileLookupMode = 0;
    } else {
      // An unknown text leaves fDataFileLookupMode at 0 and only raises the invalid flag.
      outKeys.fLookupModeInvalid = true;
    }
  }
  // Each remaining key left out keeps its default; a version text that is not a number reads as 0.
  GetBuildAppKeyValueBool(&root, Prefixed(".BuildApp.ServerSelectionAllowed"), outKeys.fServerSelectionAllowed);
  GetBuildAppKeyValueText(&root, kelp::VString("BuildName"), outKeys.fBuildName);
  GetBuildAppKeyValueText(&root, kelp::VString("PublishName"), outKeys.fPublishName);
  GetBuildAppKeyValueLong(&root, kelp::VString("BuildRangeVersMin"), outKeys.fRangeVersMin);
  GetBuildAppKeyValueLong(&root, kelp::VString("BuildRangeVersMax"), outKeys.fRangeVersMax);
  GetBuildAppKeyValueLong(&root, kelp::VString("BuildCurrentVers"), outKeys.fCurrentVers);
  GetBuildAppKeyValueBool(&root, kelp::VString("NoQueryForUpgrade"), outKeys.fNoQueryForUpgrade);
  // True once the file has been read, even when it holds none of these keys.
  return true;
}
