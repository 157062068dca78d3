// The measuring graphic context.
#include "platform/pigmo/vgraphic_context.h"

namespace kelp {

// The normalized bit is added to the default grayscale mode, so a metrics context reports both
// bits: 0x08 | 0x10 = 0x18.
VGraphicContext* VGraphicContext::CreateForComputingMetrics() {
  auto* gc = new VGraphicContext();
  gc->fTextRenderingMode |= kTextRenderingMode_Normalized;
  return gc;
}

void VGraphicContext::SetFont(VFont* font, Real scale) {
  // A null font, a scale of 1, or a scale that is zero or negative keeps the font as given. A
  // scaled font that cannot be retained also falls back to the unscaled one. Example: size 12 at
  // scale 1.5 asks for size 18.
  if (font && scale != 1 && scale > 0) {
    if (VFont* scaled = VFont::RetainFont(font->GetRequestedName(), font->GetFace(), font->GetSize() * scale, font->GetDpi())) {
      // Adopt takes over the reference RetainFont returned, without adding one.
      fFont = VRefPtr<VFont>::Adopt(scaled);
      return;
    }
  }
  fFont = VRefPtr<VFont>(font);
}

VFont* VGraphicContext::RetainFont() const {
  if (fFont) fFont->Retain();
  return fFont.Get();
}

}  // namespace kelp
