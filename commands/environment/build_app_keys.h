// The build-application keys: the values the build tool writes into a built application's
// information file ("Contents/Info.plist", a property list), which the application object reads at
// start. A key's value is the first "string" element after its "key" element in the property
// list's "dict" elements: a value stored as anything but a "string" element is not found.
#pragma once

#include <cstdint>

#include "platform/basalt/vstring.h"

namespace kelp {
struct VXMLElement;
class VFilePath;
}  // namespace kelp

// The texts of the data-file lookup key, made once at start.
extern const kelp::VString BADataFilePathLookupMode;       // "<vendor prefix>.BuildApp.LastDataPathLookup"
extern const kelp::VString BADataFilePathLookupInStruct;   // "InDbStruct"
extern const kelp::VString BADataFilePathLookupByAppName;  // "ByAppName"
extern const kelp::VString BADataFilePathLookupByAppPath;  // "ByAppPath"
// The vendor domain prefix of the application's own keys.
extern const kelp::VString kBuildAppKeyPrefix;

// Finds key in the property list root (null: nothing): the key element, the value element and the
// first "dict" element, each null when missing.
void FindBuildAppkeyvalue(const kelp::VXMLElement* root, const kelp::VString& key, const kelp::VXMLElement** outKey,
                          const kelp::VXMLElement** outValue, const kelp::VXMLElement** outDict);
// The value of key as text, a 32-bit integer (0 for a text that is not one) or a flag (true for
// "true", "yes" or a number other than 0, any letter case); whether the key was found. The outputs
// are left alone when it was not.
bool GetBuildAppKeyValueText(const kelp::VXMLElement* root, const kelp::VString& key, kelp::VString& outValue);
bool GetBuildAppKeyValueLong(const kelp::VXMLElement* root, const kelp::VString& key, int32_t& outValue);
bool GetBuildAppKeyValueBool(const kelp::VXMLElement* root, const kelp::VString& key, bool& outValue);

// The build keys of an application folder's information file, as the application object keeps them.
struct VBuildAppKeys {
  bool fBuildHardLink = false;  // built as a client bound to a server
  bool fReadOnlyApp = false;
  int32_t fDataFileLookupMode = 0;  // 0 through the structure's link, 1 by application name, 2 by path
  bool fLookupModeInvalid = false;  // the lookup key names no mode this application can use
  bool fServerSelectionAllowed = false;
  kelp::VString fBuildName;
  kelp::VString fPublishName;
  int32_t fRangeVersMin = 0;
  int32_t fRangeVersMax = 0;
  int32_t fCurrentVers = 0;
  bool fNoQueryForUpgrade = false;
};
// Reads them from "Contents/Info.plist" of applicationFolder; false (keys at their defaults) when
// the folder has no readable information file.
bool ReadBuildAppKeys(const kelp::VString& applicationFolder, VBuildAppKeys& outKeys);
