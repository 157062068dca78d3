// The installed fonts, read through fontconfig at each call (the list follows fonts installed
// meanwhile), and the recently used fonts.
#include "platform/vistra/vfont_mgr.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "platform/pigmo/vfont.h"

namespace kelp {

namespace {

// Every font of the system (a pattern per face) with the properties asked, or null.
FcFontSet* ListFonts(const char* family, std::initializer_list<const char*> properties) {
  // Without fontconfig the result is null, which every caller treats as no fonts at all.
  if (!kelp::InitFontConfig()) return nullptr;
  FcPattern* pattern = FcPatternCreate();
  // Without a family the empty pattern matches every installed face.
  if (family) FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcObjectSet* objects = FcObjectSetCreate();
  for (const char* property : properties) FcObjectSetAdd(objects, property);
  // The returned set belongs to the caller, who frees it with FcFontSetDestroy; the pattern and
  // object set are not kept by it, so they go at once.
  FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return fonts;
}

// The first value of a string property, English first when the font names itself in several
// languages (its first name is the one the font gives first).
std::string StringOf(FcPattern* font, const char* property) {
  FcChar8* value = nullptr;
  // Only the value at index 0 is taken; a missing or non-string property gives an empty string,
  // which callers skip. The pointer lives inside the pattern, so it is copied before the set is
  // destroyed.
  if (FcPatternGetString(font, property, 0, &value) != FcResultMatch || !value) return std::string();
  return reinterpret_cast<const char*>(value);
}

// The set already holds the names once each in byte order (case-sensitive, so "Zapf" comes before
// "arial"); outNames is replaced, not appended to.
void Sorted(const std::set<std::string>& names, std::vector<VString>& outNames) {
  outNames.clear();
  for (const std::string& name : names) outNames.emplace_back(std::string_view(name));
}

std::mutex sRecentMutex;
// The list is built on first use and read or changed only under sRecentMutex; nothing limits its
// length.
std::vector<VString>& Recent() {
  static std::vector<VString> recent;
  return recent;
}

}  // namespace

// Each face adds its family name, so a family with several faces appears once.
void VFontMgr::GetFamilyNames(std::vector<VString>& outNames) {
  std::set<std::string> names;
  if (FcFontSet* fonts = ListFonts(nullptr, {FC_FAMILY})) {
    for (int i = 0; i < fonts->nfont; ++i) {
      std::string name = StringOf(fonts->fonts[i], FC_FAMILY);
      if (!name.empty()) names.insert(name);
    }
    FcFontSetDestroy(fonts);
  }
  Sorted(names, outNames);
}

void VFontMgr::GetFullNames(std::vector<VString>& outNames) {
  std::set<std::string> names;
  if (FcFontSet* fonts = ListFonts(nullptr, {FC_FULLNAME})) {
    for (int i = 0; i < fonts->nfont; ++i) {
      std::string name = StringOf(fonts->fonts[i], FC_FULLNAME);
      if (!name.empty()) names.insert(name);
    }
    FcFontSetDestroy(fonts);
  }
  Sorted(names, outNames);
}

void VFontMgr::GetFamilyFaces(const VString& family, std::vector<VString>& outStyles,
                              std::vector<VString>& outFullNames) {
  outStyles.clear();
  outFullNames.clear();
  std::string name = family.ToUTF8();
  // An empty name returns with both lists cleared, since a null family would list every font.
  if (name.empty()) return;
  std::vector<std::pair<std::string, std::string>> faces;
  if (FcFontSet* fonts = ListFonts(name.c_str(), {FC_STYLE, FC_FULLNAME})) {
    for (int i = 0; i < fonts->nfont; ++i)
      faces.emplace_back(StringOf(fonts->fonts[i], FC_STYLE), StringOf(fonts->fonts[i], FC_FULLNAME));
    FcFontSetDestroy(fonts);
  }
  // Sorting the (style, full name) pairs and removing repeated pairs keeps the two outputs
  // parallel: entry i of outStyles belongs with entry i of outFullNames. Empty strings stay as
  // entries.
  std::sort(faces.begin(), faces.end());
  faces.erase(std::unique(faces.begin(), faces.end()), faces.end());
  for (const auto& [style, fullName] : faces) {
    outStyles.emplace_back(std::string_view(style));
    outFullNames.emplace_back(std::string_view(fullName));
  }
}

bool VFontMgr::FamilyExists(const VString& family) {
  std::string name = family.ToUTF8();
  if (name.empty()) return false;
  // fontconfig compares family names without regard to case.
  FcFontSet* fonts = ListFonts(name.c_str(), {FC_FAMILY});
  // A null set (fontconfig not started) counts as no such family.
  bool exists = fonts && fonts->nfont > 0;
  if (fonts) FcFontSetDestroy(fonts);
  return exists;
}

VString VFontMgr::GetSystemFontFamily() {
  if (!kelp::InitFontConfig()) return VString();
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
  // The configured substitutions and then the defaults fill in the "sans-serif" pattern before
  // FcFontMatch picks the best installed font, whose family is returned; no match gives an empty
  // string.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  std::string family = match ? StringOf(match, FC_FAMILY) : std::string();
  if (match) FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  return VString(std::string_view(family));
}

VFont* VFontMgr::RetainFont(const VString& name, VFontFace face, Real size, Real dpi) {
  return VFont::RetainFont(name, face, size, dpi);
}

VString VFontMgr::LocalizeFontName(const VString& name) { return VFont::LocalizeFontName(name); }

void VFontMgr::GetRecentFonts(std::vector<VString>& outNames) {
  std::lock_guard lock(sRecentMutex);
  // The caller gets a copy, taken under the lock.
  outNames = Recent();
}

void VFontMgr::ClearRecentFonts() {
  std::lock_guard lock(sRecentMutex);
  Recent().clear();
}

void VFontMgr::AddRecentFont(const VString& family) {
  std::lock_guard lock(sRecentMutex);
  std::vector<VString>& recent = Recent();
  // Earlier occurrences are removed before the append, so each family appears once, oldest first:
  // adding A to [A, B, C] gives [B, C, A].
  recent.erase(std::remove(recent.begin(), recent.end(), family), recent.end());
  recent.push_back(family);
}

}  // namespace kelp
