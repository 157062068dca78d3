// Fonts through fontconfig (which face file answers a family, face and size) and FreeType (the metrics
// of that file at the size).
#include "platform/pigmo/vfont.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "platform/pigmo/vgraphic_context.h"

namespace kelp {

bool InitFontConfig() {
  static const bool ready = [] {
    if (!FcInit()) return false;
    std::atexit(FcFini);
    return true;
  }();
  return ready;
}

namespace {

std::string StringAt(FcPattern* pattern, const char* property, int index) {
  FcChar8* value = nullptr;
  if (FcPatternGetString(pattern, property, index, &value) != FcResultMatch || !value) return std::string();
  return reinterpret_cast<const char*>(value);
}

bool SameName(const std::string& a, const std::string& b) {
  return FcStrCmpIgnoreCase(reinterpret_cast<const FcChar8*>(a.c_str()), reinterpret_cast<const FcChar8*>(b.c_str())) == 0;
}

// The index of name among the family names of pattern, or -1.
int FamilyIndex(FcPattern* pattern, const std::string& name) {
  for (int i = 0;; ++i) {
    std::string family = StringAt(pattern, FC_FAMILY, i);
    if (family.empty()) return -1;
    if (SameName(family, name)) return i;
  }
}

// The user's language as fontconfig sees it (from the locale), empty when none.
std::string UserLanguage() {
  static const std::string language = [] {
    std::string first;
    if (FcStrSet* langs = FcGetDefaultLangs()) {
      if (FcStrList* list = FcStrListCreate(langs)) {
        if (FcChar8* lang = FcStrListNext(list)) first = reinterpret_cast<const char*>(lang);
        FcStrListDone(list);
      }
      FcStrSetDestroy(langs);
    }
    return first;
  }();
  return language;
}

// The language part of a tag ("pt" of "pt-br"), in lower case.
std::string LanguageOf(const std::string& tag) {
  std::string language = tag.substr(0, tag.find_first_of("-_"));
  for (char& c : language) c = char(std::tolower(static_cast<unsigned char>(c)));
  return language;
}

// The same language, whatever the territory.
bool IsUserLanguage(const std::string& lang) {
  const std::string user = LanguageOf(UserLanguage());
  return !user.empty() && LanguageOf(lang) == user;
}

// The family name at index of pattern in the user's language: when that name is in another language
// and the font has a name in the user's, that one; otherwise the name as it stands.
std::string DisplayFamily(FcPattern* pattern, int index) {
  const std::string name = StringAt(pattern, FC_FAMILY, index);
  if (IsUserLanguage(StringAt(pattern, FC_FAMILYLANG, index))) return name;
  for (int i = 0;; ++i) {
    std::string family = StringAt(pattern, FC_FAMILY, i);
    if (family.empty()) break;
    if (i != index && IsUserLanguage(StringAt(pattern, FC_FAMILYLANG, i))) return family;
  }
  return name;
}

}  // namespace

// Reads a font from fontconfig's answer.
struct VFontLoader {
  static VFont* Load(const VString& name, VFontFace face, Real size, Real dpi) {
    if (!InitFontConfig()) return nullptr;
    const std::string family = name.ToUTF8();
    FcPattern* pattern = FcPatternCreate();
    if (!family.empty()) FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, (face & KFS_BOLD) ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, (face & KFS_ITALIC) ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    const VFontFace width = face & (KFS_CONDENSED | KFS_EXTENDED);
    FcPatternAddInteger(pattern, FC_WIDTH,
                        width == KFS_CONDENSED ? FC_WIDTH_CONDENSED
                                               : width == KFS_EXTENDED ? FC_WIDTH_EXPANDED : FC_WIDTH_NORMAL);
    FcPatternAddDouble(pattern, FC_SIZE, size);
    FcPatternAddDouble(pattern, FC_DPI, dpi);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match) return nullptr;

    VFont* font = nullptr;
    const std::string file = StringAt(match, FC_FILE, 0);
    int index = 0;
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    Real ascent = 0, descent = 0, leading = 0;
    if (!file.empty() && ReadMetrics(file, index, size * dpi / 72, ascent, descent, leading)) {
      font = new VFont();
      font->fRequestedName = name;
      const int asked = family.empty() ? -1 : FamilyIndex(match, family);
      font->fSubstitute = !family.empty() && asked < 0;
      font->fFamily = VString(std::string_view(StringAt(match, FC_FAMILY, 0)));
      font->fDisplayName = VString(std::string_view(DisplayFamily(match, asked < 0 ? 0 : asked)));
      font->fFullName = VString(std::string_view(StringAt(match, FC_FULLNAME, 0)));
      if (font->fFullName.IsEmpty()) font->fFullName = font->fFamily;
      font->fFilePath = VString(std::string_view(file));
      font->fFace = face;
      font->fSize = size;
      font->fDpi = dpi;
      font->fAscent = ascent;
      font->fDescent = descent;
      font->fLeading = leading;
    }
    FcPatternDestroy(match);
    return font;
  }

  // The metrics of a face file at pixels per em; false when it cannot be read.
  static bool ReadMetrics(const std::string& file, int index, Real pixels, Real& ascent, Real& descent, Real& leading) {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return false;
    FT_Face face = nullptr;
    bool read = false;
    if (FT_New_Face(library, file.c_str(), index, &face) == 0) {
      if (FT_IS_SCALABLE(face) && face->units_per_EM > 0) {
        const Real unit = pixels / face->units_per_EM;
        ascent = face->ascender * unit;
        descent = -face->descender * unit;
        leading = std::max<Real>(0, (face->height - (face->ascender - face->descender)) * unit);
        read = true;
      } else if (face->num_fixed_sizes > 0) {
        // A bitmap font: the strike nearest the size asked.
        int best = 0;
        for (int i = 1; i < face->num_fixed_sizes; ++i)
          if (std::abs(face->available_sizes[i].y_ppem / 64.0 - pixels) <
              std::abs(face->available_sizes[best].y_ppem / 64.0 - pixels))
            best = i;
        if (FT_Select_Size(face, best) == 0) {
          const FT_Size_Metrics& metrics = face->size->metrics;
          ascent = metrics.ascender / 64.0;
          descent = -metrics.descender / 64.0;
          leading = std::max<Real>(0, metrics.height / 64.0 - ascent - descent);
          read = true;
        }
      }
      FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return read;
  }
};

namespace {

// The fonts made so far, by the question asked. Emptied when it grows large.
struct FontCache {
  std::mutex mutex;
  std::map<std::tuple<std::string, VFontFace, Real, Real>, VRefPtr<VFont>> fonts;
};
FontCache& Cache() {
  static FontCache* cache = new FontCache();  // kept to the end: fonts may be released at exit
  return *cache;
}
constexpr size_t kMaxCachedFonts = 512;

}  // namespace

VFont* VFont::RetainFont(const VString& name, VFontFace face, Real size, Real dpi) {
  if (!(size > 0) || !(dpi > 0) || !std::isfinite(size) || !std::isfinite(dpi) || size * dpi / 72 > 10000)
    return nullptr;
  auto key = std::make_tuple(name.ToUTF8(), face, size, dpi);
  FontCache& cache = Cache();
  {
    std::lock_guard lock(cache.mutex);
    auto found = cache.fonts.find(key);
    if (found != cache.fonts.end()) {
      found->second->Retain();
      return found->second.Get();
    }
  }
  VFont* font = VFontLoader::Load(name, face, size, dpi);
  if (!font) return nullptr;
  std::lock_guard lock(cache.mutex);
  if (cache.fonts.size() >= kMaxCachedFonts) cache.fonts.clear();
  auto [place, added] = cache.fonts.emplace(std::move(key), VRefPtr<VFont>(font));
  if (!added) {
    // Another thread made it meanwhile: answer the one kept.
    font->Release();
    font = place->second.Get();
    font->Retain();
  }
  return font;
}

VString VFont::LocalizeFontName(const VString& name) {
  const std::string family = name.ToUTF8();
  if (family.empty() || !InitFontConfig()) return name;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  VString localized = name;
  if (fonts) {
    for (int i = 0; i < fonts->nfont; ++i) {
      const int index = FamilyIndex(fonts->fonts[i], family);
      if (index < 0) continue;
      localized = VString(std::string_view(DisplayFamily(fonts->fonts[i], index)));
      break;
    }
    FcFontSetDestroy(fonts);
  }
  return localized;
}

const VString& VFont::GetName(EFontNameKind kind) const {
  switch (kind) {
    case kFontName_Display: return fDisplayName;
    case kFontName_Full: return fFullName;
    default: return fFamily;
  }
}

// ------------------------------------------------------------------------------------------------
// VFontMetrics

VFontMetrics::VFontMetrics(const VFont* font, const VGraphicContext* gc)
    : fFont(font), fNormalized(!gc || (gc->GetTextRenderingMode() & kTextRenderingMode_Normalized)) {}

Real VFontMetrics::Part(Real value) const {
  // A hair above a whole pixel is rounding, not a pixel more.
  return fNormalized ? std::ceil(value - 1e-6) : value;
}

Real VFontMetrics::GetAscent() const { return fFont ? Part(fFont->GetAscent()) : 0; }
Real VFontMetrics::GetDescent() const { return fFont ? Part(fFont->GetDescent()) : 0; }
Real VFontMetrics::GetLeading() const { return fFont ? Part(fFont->GetLeading()) : 0; }

}  // namespace kelp

// ------------------------------------------------------------------------------------------------
// Classic style bytes

namespace {
// Classic style bit, face bit.
constexpr std::pair<uint8_t, kelp::VFontFace> kStyleBits[] = {
    {0x01, kelp::KFS_BOLD},      {0x02, kelp::KFS_ITALIC},    {0x04, kelp::KFS_UNDERLINE}, {0x08, kelp::KFS_OUTLINE},
    {0x10, kelp::KFS_SHADOW},    {0x20, kelp::KFS_CONDENSED}, {0x40, kelp::KFS_EXTENDED},
};
}  // namespace

kelp::VFontFace StyleToFontFace(uint8_t style) {
  kelp::VFontFace face = 0;
  for (const auto& [bit, faceBit] : kStyleBits)
    if (style & bit) face |= faceBit;
  return face;
}

uint8_t VFontFaceToStyle(kelp::VFontFace face) {
  uint8_t style = 0;
  for (const auto& [bit, faceBit] : kStyleBits)
    if (face & faceBit) style |= bit;
  return style;
}
