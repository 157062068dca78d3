// How editor windows are grouped into tabs: the preference's modes and what a window keeps of them
// (its tab identifier and whether it prefers tabs) until a display shows it.
#pragma once

#include <cstdint>

#include "platform/basalt/vstring.h"

// The application preference "mode" of "general/tabbing" below the vendor domain prefix.
enum EQ7TabbingMode : int32_t {
  kQ7TabbingMode_NoAutomaticTabs = 0,  // the window is never made a tab by itself
  kQ7TabbingMode_System = 1,           // the desktop's own choice: nothing is set on the window
  kQ7TabbingMode_PreferTabs = 2,       // the window opens as a tab of a window with its identifier
};

// The tabbing a window was given. Windows with the same identifier may be grouped.
struct VQ7WindowTabbing {
  void SetTabIdentifier(const kelp::VString& identifier) {
    fTabIdentifier = identifier;
    fHasTabIdentifier = true;
  }
  void SetTabbingMode(bool preferTabs) {
    fPreferTabs = preferTabs;
    fHasTabbingMode = true;
  }
  kelp::VString fTabIdentifier;
  bool fHasTabIdentifier = false;
  bool fPreferTabs = false;
  bool fHasTabbingMode = false;
};
