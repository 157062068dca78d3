// VFont: a font of the system, asked for by family name, face and size, resolved through fontconfig
// to an installed font file whose metrics are read with FreeType. A family that is not installed gives
// fontconfig's nearest font (marked as a substitute). Fonts never change once made and are shared
// between threads; the same question answers the same font object while it is in the cache.
//
// VFontMetrics: the metrics of a font as a graphic context measures them.
#pragma once

#include <cstdint>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VGraphicContext;

// Face bits of a font.
using VFontFace = uint32_t;
enum : VFontFace {
  KFS_NORMAL = 0,
  KFS_ITALIC = 0x01,
  KFS_BOLD = 0x02,
  KFS_UNDERLINE = 0x04,
  KFS_EXTENDED = 0x08,
  KFS_CONDENSED = 0x10,
  KFS_SHADOW = 0x20,
  KFS_OUTLINE = 0x40,
  KFS_STRIKEOUT = 0x80,
};

// The names a font answers (GetName).
enum EFontNameKind : int {
  kFontName_Display = 0,  // the family name in the user's language
  kFontName_System = 2,   // the family name as the system knows it
  kFontName_Full = 3,     // the full name of the face ("DejaVu Sans Bold")
};

class VFont : public VObject, public IRefCountable {
 public:
  // The font of family name with the face at size points for dpi dots per inch (a new reference).
  // An empty name asks for the system's default font; a family that is not installed gives
  // fontconfig's nearest font. Null only when no font at all can be found or read, or for a size
  // that is not positive.
  static VFont* RetainFont(const VString& name, VFontFace face, Real size, Real dpi = 72);

  // The family name in the user's language when the installed family has one (its own spelling
  // otherwise); a name that no installed family has, unchanged.
  static VString LocalizeFontName(const VString& name);

  const VString& GetName(EFontNameKind kind = kFontName_System) const;
  // The name it was asked for.
  const VString& GetRequestedName() const { return fRequestedName; }
  VFontFace GetFace() const { return fFace; }
  // Size in points, and in pixels at the font's resolution.
  Real GetSize() const { return fSize; }
  Real GetDpi() const { return fDpi; }
  Real GetPixelSize() const { return fSize * fDpi / 72; }
  // The asked family is not installed: this is the font fontconfig chose in its place.
  bool IsSubstitute() const { return fSubstitute; }
  // The face file drawn with.
  const VString& GetFilePath() const { return fFilePath; }

  // In pixels at the font's resolution: above and below the base line, and the extra space between lines.
  Real GetAscent() const { return fAscent; }
  Real GetDescent() const { return fDescent; }
  Real GetLeading() const { return fLeading; }

 protected:
  ~VFont() override = default;

 private:
  VFont() = default;
  friend struct VFontLoader;

  VString fRequestedName;
  VString fFamily, fDisplayName, fFullName, fFilePath;
  VFontFace fFace = 0;
  Real fSize = 0, fDpi = 72;
  bool fSubstitute = false;
  Real fAscent = 0, fDescent = 0, fLeading = 0;
};

// The metrics of a font in a graphic context (null: as a measuring context would). In the measuring
// mode (text rendering mode bit kTextRenderingMode_Normalized, also when there is no context) heights
// are whole pixels, each part rounded up; otherwise they are the font's exact values.
class VFontMetrics {
 public:
  VFontMetrics(const VFont* font, const VGraphicContext* gc);

  Real GetAscent() const;
  Real GetDescent() const;
  Real GetLeading() const;
  // Ascent, descent and leading.
  Real GetLineHeight() const { return GetAscent() + GetDescent() + GetLeading(); }
  // Ascent and descent, the height a line of text needs.
  Real GetNormalizedTextHeight() const { return GetAscent() + GetDescent(); }

 private:
  Real Part(Real value) const;
  VRefPtr<const VFont> fFont;
  bool fNormalized;
};

// Loads the system's font configuration once (let go of when the program ends); false when it
// cannot be loaded. Every user of fontconfig in the program goes through it.
bool InitFontConfig();

}  // namespace kelp

// The classic style byte (bold 0x01, italic 0x02, underline 0x04, outline 0x08, shadow 0x10, condense
// 0x20, extend 0x40) to face bits and back: the same attributes with bits 0 and 1, 3 and 6, 4 and 5
// exchanged; bit 7 of the style byte is dropped.
kelp::VFontFace StyleToFontFace(uint8_t style);
uint8_t VFontFaceToStyle(kelp::VFontFace face);
