// The keyboard mapping file "KeyboardMapping.xml": which keyboard layout serves which dialect, and
// whether the program may switch the layout by itself. The file is read and kept; this desktop offers
// no way to switch the system's keyboard layout, so nothing acts on it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/basalt/vstring.h"

// One keyboard description of the file, in the order the toolbox keeps it.
struct XMacKeyboardInfo {
  int32_t fDialect = 0;
  kelp::VString fDialectName;
  int32_t fMappingMode = 0;  // 1 "By Name", 2 "By ID", 0 any other text
  kelp::VString fInputSourceID;
  int32_t fKeyboardID = 0;
  kelp::VString fKeyboardName;
};

struct VQ7KeyboardMapping {
  bool fHasSwitchingSetting = false;  // "Enable_Keyboard_Switching" was given
  bool fSwitchingEnabled = false;
  std::vector<XMacKeyboardInfo> fKeyboards;  // empty: the default mapping
};

// Reads the file's bytes into out (emptied first). False when they are not an XML document whose
// root is "KeyboardMapping": out then describes the default mapping. Entries without a dialect are
// left out; numbers that are not decimal read as 0.
bool ParseKeyboardMapping(std::string_view bytes, const kelp::VString& documentName, VQ7KeyboardMapping& out);
