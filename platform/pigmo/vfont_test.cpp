// Fonts on the installed DejaVu family (fonts-dejavu-core): families and faces resolved through
// fontconfig, a family that is not installed given fontconfig's nearest font, metrics read from the
// face file and scaled with the size and resolution, the measuring context's whole-pixel heights, the
// name localization, and the exchange of classic style bytes and face bits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/pigmo/vfont.h"
#include "platform/pigmo/vgraphic_context.h"

namespace {

using kelp::VFont;
using kelp::VRefPtr;
using kelp::VString;

VRefPtr<VFont> Font(const char* name, kelp::VFontFace face, double size, double dpi = 72) {
  return VRefPtr<VFont>::Adopt(VFont::RetainFont(VString(name), face, size, dpi));
}

TEST(Fonts, FamiliesAndFacesResolveToTheirInstalledFiles) {
  const struct {
    const char* asked;
    kelp::VFontFace face;
    const char* family;
    const char* fullName;
    const char* file;
  } cases[] = {
      {"DejaVu Sans", kelp::KFS_NORMAL, "DejaVu Sans", "DejaVu Sans", "DejaVuSans.ttf"},
      {"dejavu sans", kelp::KFS_BOLD, "DejaVu Sans", "DejaVu Sans Bold", "DejaVuSans-Bold.ttf"},
      // Underline and the other drawn effects do not change the face file.
      {"DejaVu Sans", kelp::KFS_UNDERLINE | kelp::KFS_SHADOW, "DejaVu Sans", "DejaVu Sans", "DejaVuSans.ttf"},
      {"DejaVu Serif", kelp::KFS_BOLD | kelp::KFS_STRIKEOUT, "DejaVu Serif", "DejaVu Serif Bold", "DejaVuSerif-Bold.ttf"},
      {"DejaVu Sans Mono", kelp::KFS_NORMAL, "DejaVu Sans Mono", "DejaVu Sans Mono", "DejaVuSansMono.ttf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    VRefPtr<VFont> font = Font(c.asked, c.face, 12);
    ASSERT_TRUE(font);
    EXPECT_FALSE(font->IsSubstitute());
    EXPECT_EQ(font->GetRequestedName(), VString(c.asked));
    EXPECT_EQ(font->GetName(kelp::kFontName_System), VString(c.family));
    EXPECT_EQ(font->GetName(kelp::kFontName_Display), VString(c.family));
    EXPECT_EQ(font->GetName(kelp::kFontName_Full), VString(c.fullName));
    EXPECT_TRUE(font->GetFilePath().ToUTF8().ends_with(std::string("/") + c.file)) << font->GetFilePath().ToUTF8();
    EXPECT_EQ(font->GetFace(), c.face);
  }
}

TEST(Fonts, AFamilyThatIsNotInstalledGivesFontconfigsNearest) {
  VRefPtr<VFont> missing = Font("No Such Family Q7", kelp::KFS_BOLD, 12);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->IsSubstitute());
  EXPECT_EQ(missing->GetRequestedName(), VString("No Such Family Q7"));
  EXPECT_FALSE(missing->GetName().IsEmpty());
  EXPECT_NE(missing->GetName(), VString("No Such Family Q7"));
  EXPECT_GT(missing->GetAscent(), 0);
  // No name asks for the default font, which stands in for nothing.
  VRefPtr<VFont> standard = Font("", kelp::KFS_NORMAL, 12);
  ASSERT_TRUE(standard);
  EXPECT_FALSE(standard->IsSubstitute());
  EXPECT_FALSE(standard->GetName().IsEmpty());
}

TEST(Fonts, MetricsComeFromTheFaceAndScaleWithSizeAndResolution) {
  VRefPtr<VFont> font = Font("DejaVu Sans", 0, 12);
  ASSERT_TRUE(font);
  // The face's own units: ascender 1901 and descender -483 per 2048 units to the em, no line gap.
  EXPECT_NEAR(font->GetAscent(), 12 * 1901 / 2048.0, 1e-9);
  EXPECT_NEAR(font->GetDescent(), 12 * 483 / 2048.0, 1e-9);
  EXPECT_NEAR(font->GetLeading(), 0, 1e-9);
  EXPECT_DOUBLE_EQ(font->GetPixelSize(), 12);

  VRefPtr<VFont> twice = Font("DejaVu Sans", 0, 24);
  VRefPtr<VFont> sharper = Font("DejaVu Sans", 0, 12, 144);
  ASSERT_TRUE(twice && sharper);
  EXPECT_NEAR(twice->GetAscent(), 2 * font->GetAscent(), 1e-9);
  EXPECT_NEAR(sharper->GetDescent(), twice->GetDescent(), 1e-9);
  EXPECT_DOUBLE_EQ(sharper->GetSize(), 12);

  // The same question answers the same font.
  EXPECT_EQ(Font("DejaVu Sans", 0, 12).Get(), font.Get());
  for (double size : {0.0, -3.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e9})
    EXPECT_FALSE(Font("DejaVu Sans", 0, size)) << size;
  EXPECT_FALSE(Font("DejaVu Sans", 0, 12, 0));
}

TEST(Fonts, AMeasuringContextGivesWholePixelHeights) {
  VRefPtr<VFont> font = Font("DejaVu Sans", 0, 12);
  ASSERT_TRUE(font);
  auto gc = VRefPtr<kelp::VGraphicContext>::Adopt(kelp::VGraphicContext::CreateForComputingMetrics());
  ASSERT_TRUE(gc->GetTextRenderingMode() & kelp::kTextRenderingMode_Normalized);
  kelp::VFontMetrics measured(font.Get(), gc.Get());
  EXPECT_EQ(measured.GetAscent(), 12);
  EXPECT_EQ(measured.GetDescent(), 3);
  EXPECT_EQ(measured.GetNormalizedTextHeight(), 15);
  EXPECT_EQ(kelp::VFontMetrics(font.Get(), nullptr).GetNormalizedTextHeight(), 15);
  gc->SetTextRenderingMode(gc->GetTextRenderingMode() & ~kelp::kTextRenderingMode_Normalized);
  EXPECT_NEAR(kelp::VFontMetrics(font.Get(), gc.Get()).GetNormalizedTextHeight(), 12 * 2384 / 2048.0, 1e-9);

  // A font set with a scale is the same font at the scaled size.
  gc->SetFont(font.Get(), 2);
  auto current = VRefPtr<VFont>::Adopt(gc->RetainFont());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->GetSize(), 24);
  EXPECT_EQ(current->GetName(), VString("DejaVu Sans"));
  gc->SetFont(font.Get());
  EXPECT_EQ(VRefPtr<VFont>::Adopt(gc->RetainFont()).Get(), font.Get());
}

TEST(Fonts, LocalizedNamesAreTheInstalledSpellingAndOthersStayAsTheyAre) {
  const struct {
    const char* name;
    const char* localized;
  } cases[] = {
      {"dejavu sans", "DejaVu Sans"},
      {"DEJAVU SERIF", "DejaVu Serif"},
      {"System Font", "System Font"},
      {"No Such Family Q7", "No Such Family Q7"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(VFont::LocalizeFontName(VString(c.name)), VString(c.localized)) << c.name;
}

TEST(Fonts, ClassicStylesAndFaceBitsExchangeTheirBits) {
  const struct {
    uint8_t style;
    kelp::VFontFace face;
  } bits[] = {
      {0x01, kelp::KFS_BOLD},     {0x02, kelp::KFS_ITALIC},    {0x04, kelp::KFS_UNDERLINE}, {0x08, kelp::KFS_OUTLINE},
      {0x10, kelp::KFS_SHADOW},   {0x20, kelp::KFS_CONDENSED}, {0x40, kelp::KFS_EXTENDED},  {0x80, 0},
  };
  for (const auto& b : bits) EXPECT_EQ(StyleToFontFace(b.style), b.face) << int(b.style);
  for (int style = 0; style < 128; ++style) EXPECT_EQ(VFontFaceToStyle(StyleToFontFace(uint8_t(style))), style);
  EXPECT_EQ(VFontFaceToStyle(kelp::KFS_STRIKEOUT), 0);
}

}  // namespace
