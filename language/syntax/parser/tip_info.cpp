// Completion tips and their lists.
#include "language/syntax/parser/tip_info.h"

#include <algorithm>

#include "platform/basalt/vstring.h"

using kelp::CompareOptions;

namespace {

// The style of a colour class in the code editor. The editor's token styles are not built yet: this
// stand-in answers the plain style (not bold, not italic, not underlined, black) for every class
// until they are.
void GetTokenStyleStandIn(int16_t /*colourClass*/, bool& bold, bool& italic, bool& underline, uint16_t& red,
                          uint16_t& green, uint16_t& blue) {
  bold = italic = underline = false;
  red = green = blue = 0;
}

// Both texts are turned into VString, so that CompareTo can apply the case and accent options.
int CompareDisplayTexts(const BGString& a, const BGString& b, CompareOptions options) {
  return a.ToVString().CompareTo(b.ToVString(), options);
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// CTipInfo

CTipInfo::CTipInfo(int16_t colourClass, const BGString& text)
    : fContentText(text), fDisplayText(text), fColourClass(colourClass) {}

CTipInfo::~CTipInfo() = default;

// The constructor sets both texts from the content text, so the display text, macro and separator
// mark are copied afterwards. The view is not copied and stays null. The caller receives the new
// object's first reference.
ITipInfo* CTipInfo::Clone() const {
  auto* copy = new CTipInfo(fColourClass, fContentText);
  copy->fDisplayText = fDisplayText;
  copy->fMacroID = fMacroID;
  copy->fSeparator = fSeparator;
  return copy;
}

void CTipInfo::GetStyle(bool& bold, bool& italic, bool& underline, uint16_t& red, uint16_t& green,
                        uint16_t& blue) const {
  GetTokenStyleStandIn(fColourClass, bold, italic, underline, red, green, blue);
}

// ------------------------------------------------------------------------------------------------
// CTipInfoArray

CTipInfoArray::~CTipInfoArray() { Clear(); }

ITipInfoArray* CTipInfoArray::Clone() const {
  auto* copy = new CTipInfoArray();
  // Each clone's reference goes to the new array through AddTip.
  for (const ITipInfo* tip : fTips) copy->AddTip(tip->Clone());
  return copy;
}

void CTipInfoArray::AddTip(ITipInfo* tip) {
  // Null tips are dropped, so GetCount and operator[] only ever meet real tips.
  if (tip) fTips.push_back(tip);
}

void CTipInfoArray::RemoveTip(int32_t i) {
  if (i < 0 || i >= GetCount()) return;
  // The reference is released before the pointer is erased, so the array never holds a released
  // tip.
  fTips[size_t(i)]->Release();
  fTips.erase(fTips.begin() + i);
}

ITipInfo* CTipInfoArray::operator[](int32_t i) const { return i >= 0 && i < GetCount() ? fTips[size_t(i)] : nullptr; }

void CTipInfoArray::Clear() {
  while (!fTips.empty()) {
    // Tips are released from the back, one pop at a time, so the vector stays consistent while
    // Release runs.
    fTips.back()->Release();
    fTips.pop_back();
  }
}

bool CTipInfoArray::Contains(const BGString& text, bool diacritical) const {
  const CompareOptions options = diacritical ? CompareOptions::Diacritical : CompareOptions::Insensitive;
  return std::any_of(fTips.begin(), fTips.end(), [&](const ITipInfo* tip) {
    return CompareDisplayTexts(tip->GetDisplayText(), text, options) == 0;
  });
}

void CTipInfoArray::Sort() {
  // stable_sort keeps tips that compare equal in their earlier order, which Unique then depends on
  // to find neighbours.
  std::stable_sort(fTips.begin(), fTips.end(), [](const ITipInfo* a, const ITipInfo* b) {
    return CompareDisplayTexts(a->GetDisplayText(), b->GetDisplayText(), CompareOptions::Insensitive) < 0;
  });
}

// Each tip is compared only with the last kept tip, so only adjacent duplicates are dropped; call
// Sort first to bring equal texts together. The comparison uses BGstrcmp rather than the
// case-insensitive comparison that Sort uses. Dropped tips are released, and the kept ones keep
// their references.
void CTipInfoArray::Unique() {
  std::vector<ITipInfo*> kept;
  for (ITipInfo* tip : fTips) {
    if (!kept.empty() && BGstrcmp(kept.back()->GetDisplayText().CStr(), tip->GetDisplayText().CStr()) == 0)
      tip->Release();
    else
      kept.push_back(tip);
  }
  fTips = std::move(kept);
}
