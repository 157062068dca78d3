// The keyboard mapping file read into keyboard descriptions.
#include "app/shell/keyboard_mapping.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/basalt/verror.h"
#include "platform/marlo/vxml_tree.h"

using kelp::VString;
using kelp::VXMLElement;

namespace {

// The first child with that name wins; later duplicates are ignored, and null means none.
const VXMLElement* Child(const VXMLElement& element, const char* name) {
  for (const VXMLElement& child : element.fChildren) {
    if (child.fName == VString(name)) return &child;
  }
  return nullptr;
}

// A missing child and an empty one both give an empty string.
VString TextOf(const VXMLElement& element, const char* name) {
  const VXMLElement* child = Child(element, name);
  return child ? child->fText : VString();
}

// A decimal 32-bit number with blanks around it; 0 for anything else.
int32_t NumberOf(const VString& text) {
  // start points into digits, so this copy must outlive the parse.
  std::string digits = text.ToUTF8();
  const char* start = digits.c_str();
  char* end = nullptr;
  // Cleared so that ERANGE can come only from this call.
  errno = 0;
  long long value = std::strtoll(start, &end, 10);
  while (end && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
  if (end == start || !end || *end != 0 || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return 0;
  return int32_t(value);
}

}  // namespace

bool ParseKeyboardMapping(std::string_view bytes, const VString& documentName, VQ7KeyboardMapping& out) {
  // Reset first, so every false return leaves the default mapping.
  out = VQ7KeyboardMapping();
  VXMLElement root;
  {
    kelp::StErrorContextInstaller quiet(false);
    if (kelp::ReadXMLTree(bytes, documentName, root) != kelp::VE_OK) return false;
  }
  if (root.fName != VString("KeyboardMapping")) return false;
  // The setting counts as given even when its text is not a number; "yes" reads 0 and disables
  // switching.
  if (const VXMLElement* switching = Child(root, "Enable_Keyboard_Switching")) {
    out.fHasSwitchingSetting = true;
    out.fSwitchingEnabled = NumberOf(switching->fText) != 0;
  }
  const VXMLElement* mapping = Child(root, "Mapping");
  // Without a Mapping element the file is still valid, with no keyboards.
  if (!mapping) return true;
  for (const VXMLElement& keyboard : mapping->fChildren) {
    if (keyboard.fName != VString("Keyboard")) continue;
    VString dialect = TextOf(keyboard, "DialectCode");
    // Only an empty DialectCode drops the entry; a non-numeric one is kept with dialect 0.
    if (dialect.IsEmpty()) continue;
    XMacKeyboardInfo info;
    info.fDialect = NumberOf(dialect);
    info.fDialectName = TextOf(keyboard, "DialectName");
    VString mode = TextOf(keyboard, "MappingMode");
    // Exact text only: "by name" gives 0.
    info.fMappingMode = mode.EqualTo(VString("By Name")) ? 1 : mode.EqualTo(VString("By ID")) ? 2 : 0;
    info.fInputSourceID = TextOf(keyboard, "InputSourceID");
    info.fKeyboardID = NumberOf(TextOf(keyboard, "KeyboardID"));
    info.fKeyboardName = TextOf(keyboard, "KeyboardName");
    out.fKeyboards.push_back(info);
  }
  return true;
}
