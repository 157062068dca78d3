// VGraphicContext: where text is measured and, later, drawn. For now the measuring context alone: it
// holds the current font, the font scale it applies (zoom, printing) and the text rendering mode, and
// draws nothing.
#pragma once

#include <cstdint>

#include "platform/basalt/vobject.h"
#include "platform/pigmo/vfont.h"

namespace kelp {

// Bits of the text rendering mode.
enum : uint32_t {
  kTextRenderingMode_Subpixel = 0x01,
  kTextRenderingMode_Grayscale = 0x08,
  kTextRenderingMode_Normalized = 0x10,  // measures in whole pixels, the same at every zoom
};

class VGraphicContext : public VObject, public IRefCountable {
 public:
  // A context that measures text and never draws (a new reference).
  static VGraphicContext* CreateForComputingMetrics();

  // The font text is measured and drawn with: font at its size times scale (the context keeps a
  // reference). Null: none.
  void SetFont(VFont* font, Real scale = 1);
  // The current font (a new reference), null when none was set.
  VFont* RetainFont() const;

  // The scale the context applies to the fonts it is given (1 on a screen at normal zoom).
  Real GetFontScale() const { return fFontScale; }
  void SetFontScale(Real scale) { fFontScale = scale; }

  uint32_t GetTextRenderingMode() const { return fTextRenderingMode; }
  void SetTextRenderingMode(uint32_t mode) { fTextRenderingMode = mode; }

 protected:
  ~VGraphicContext() override = default;

 private:
  VGraphicContext() = default;
  VRefPtr<VFont> fFont;
  Real fFontScale = 1;
  uint32_t fTextRenderingMode = kTextRenderingMode_Grayscale;
};

}  // namespace kelp
