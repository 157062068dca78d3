// VFontMgr: the fonts installed on the system (through fontconfig): family names, full names and the
// faces of a family, the standard fonts, fonts by name and the list of recently used fonts.
#pragma once

#include <vector>

#include "platform/basalt/vstring.h"
#include "platform/pigmo/vfont.h"

namespace kelp {

class VFontMgr {
 public:
  // The family names of the installed fonts, sorted, each once.
  static void GetFamilyNames(std::vector<VString>& outNames);
  // The full names of the installed fonts ("DejaVu Sans Bold"), sorted, each once.
  static void GetFullNames(std::vector<VString>& outNames);
  // The faces of a family: their style names ("Bold") and full names, in the same order; empty for
  // a family that is not installed.
  static void GetFamilyFaces(const VString& family, std::vector<VString>& outStyles, std::vector<VString>& outFullNames);
  // Whether family is the name of an installed family (letter case ignored).
  static bool FamilyExists(const VString& family);
  // The family the system uses for its interface ("sans-serif" as the system resolves it).
  static VString GetSystemFontFamily();

  // The font of family name with the face at size points for dpi dots per inch (a new reference);
  // fontconfig's nearest font for a family that is not installed (VFont::RetainFont).
  static VFont* RetainFont(const VString& name, VFontFace face, Real size, Real dpi = 72);
  // The name of a family as the user reads it (VFont::LocalizeFontName); other names unchanged.
  static VString LocalizeFontName(const VString& name);

  // The recently used fonts, oldest first. Any thread may read or change them.
  static void GetRecentFonts(std::vector<VString>& outNames);
  static void ClearRecentFonts();
  // Adds family (moved to the end when it is already there).
  static void AddRecentFont(const VString& family);
};

}  // namespace kelp
