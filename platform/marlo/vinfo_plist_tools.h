// VInfoPlistTools: the keys of an application's information file, an XML property list ("plist"
// root, "dict" elements listing "key" elements each followed by its value).
#pragma once

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"
#include "platform/marlo/vxml_tree.h"

namespace kelp {

class VFilePath;

class VInfoPlistTools {
 public:
  // The root element of the property list at file (read with the layer's locked-down reader): false
  // when the file cannot be read, does not parse, or its root is not "plist".
  static bool ReadPropertyList(const VFilePath& file, VXMLElement& outRoot);
  // The value of key in the first "dict" of the property list at file, as text: the text of a
  // "string", "integer", "real" or "date" element, "true" or "false" for those elements. False when
  // the file cannot be read, the key is missing, or its value is of another kind (an array, a dict).
  static bool GetKeyValueAsString(const VFilePath& file, const VString& key, VString& outValue);
  // The same on a property list already read.
  static bool GetKeyValueAsString(const VXMLElement& root, const VString& key, VString& outValue);
  // The value of key as a flag: a "true" or "false" element, or a text or number ("true", "yes" or a
  // number other than 0 are true, any letter case). False, outValue unchanged, when the key is
  // missing or its value reads as neither.
  static bool GetKeyValueAsBool(const VFilePath& file, const VString& key, bool& outValue);
};

}  // namespace kelp
