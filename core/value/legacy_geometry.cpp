// Classic rectangles, colours, styles, fonts, modifiers and key messages, converted to and from the
// toolbox's forms.
#include "core/value/legacy_geometry.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

using namespace std::string_view_literals;

#include "core/text/mac_text.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/vfile.h"
#include "platform/os/resource_files.h"
#include "platform/pigmo/vpicture.h"
#include "platform/vistra/vfont_mgr.h"

using kelp::KeyModifiers;
using kelp::VString;

// ------------------------------------------------------------------------------------------------
// Rectangles

void QDSetRect(Rect* r, int16_t left, int16_t top, int16_t right, int16_t bottom) {
  // Arguments come as left, top, right, bottom, but Rect stores top, left, bottom, right. So
  // QDSetRect(&r, 1, 2, 3, 4) gives top 2, left 1, bottom 4, right 3. A null r is ignored.
  if (r) *r = Rect{top, left, bottom, right};
}

// All four edges move by the same amounts, so the size is kept. Each sum is computed in int and
// narrowed back to int16_t.
void QDOffsetRect(Rect* r, int16_t dh, int16_t dv) {
  if (!r) return;
  r->left = int16_t(r->left + dh);
  r->right = int16_t(r->right + dh);
  r->top = int16_t(r->top + dv);
  r->bottom = int16_t(r->bottom + dv);
}

// Positive amounts shrink the rectangle and negative ones grow it: {0,0,10,10} inset by -2, 1
// gives {1,-2,9,12}.
void QDInsetRect(Rect* r, int16_t dh, int16_t dv) {
  if (!r) return;
  r->left = int16_t(r->left + dh);
  r->right = int16_t(r->right - dh);
  r->top = int16_t(r->top + dv);
  r->bottom = int16_t(r->bottom - dv);
  // Only an inverted result is zeroed and an exact zero size is kept. So {0,0,10,10} inset by 5
  // stays {5,5,5,5}, while inset by 6 gives right 4 < left 6 and becomes all zeros.
  if (r->right < r->left || r->bottom < r->top) *r = Rect{0, 0, 0, 0};
}

bool QDSectRect(const Rect* a, const Rect* b, Rect* out) {
  Rect result{std::max(a->top, b->top), std::max(a->left, b->left), std::min(a->bottom, b->bottom),
              std::min(a->right, b->right)};
  // The comparisons are strict, so touching edges are not an overlap: {0,0,10,10} and {10,0,20,10}
  // give top 10 and bottom 10, hence false and zeros.
  bool overlap = result.top < result.bottom && result.left < result.right;
  if (!overlap) result = Rect{0, 0, 0, 0};
  // The answer is computed even when out is null, so a caller can use the call as a plain overlap
  // test.
  if (out) *out = result;
  return overlap;
}

// Each edge takes its extreme with no emptiness check: {0,0,10,10} with {20,20,20,20} becomes
// {0,0,20,20}.
void QDUnionRect(const Rect* a, const Rect* b, Rect* out) {
  if (!out) return;
  *out = Rect{std::min(a->top, b->top), std::min(a->left, b->left), std::max(a->bottom, b->bottom),
              std::max(a->right, b->right)};
}

bool QDEqualRect(const Rect* a, const Rect* b) {
  return a->top == b->top && a->left == b->left && a->bottom == b->bottom && a->right == b->right;
}

bool QDEmptyRect(const Rect* r) { return r->top >= r->bottom || r->left >= r->right; }

// The top and left edges belong to the rectangle and the bottom and right edges do not, so
// Point{10,5} (v 10) is outside {0,0,10,10}.
bool QDPtInRect(Point p, const Rect* r) { return r->top <= p.v && p.v < r->bottom && r->left <= p.h && p.h < r->right; }

void QDPt2Rect(Point p1, Point p2, Rect* r) {
  // Each coordinate pair is ordered, so the corners may come in any order: (v 8, h 2) and (v 1, h
  // 9) give {1,2,8,9}.
  if (r) *r = Rect{std::min(p1.v, p2.v), std::min(p1.h, p2.h), std::max(p1.v, p2.v), std::max(p1.h, p2.h)};
}

// ------------------------------------------------------------------------------------------------
// Colours

namespace {

// OldCol2New indexes this directly with colour numbers 0-7. The background side exchanges entries
// 0 and 1.
constexpr int32_t kBasicColours[8] = {0x000000, 0xFFFFFF, 0xDD0806, 0x008011, 0x0000D4, 0x02ABEA, 0xF20884, 0xFCF305};

LegacyPalette MakePalette() {
  LegacyPalette palette{};
  palette.count = 256;
  const RGBColor first[5] = {
      {0xFFFF, 0xFFFF, 0xFFFF}, {0xFFFF, 0xFFFF, 0x0000}, {0xFFFF, 0x6666, 0x0000}, {0xEEEE, 0x0000, 0x0000},
      {0xFFFF, 0x0000, 0x9999}};
  std::copy(std::begin(first), std::end(first), palette.entries);
  // The rest: the 6 × 6 × 6 colour cube from light to dark (its first entries, which the five colours
  // above replace, left out), then grey steps down to black in the last entry.
  const uint16_t steps[6] = {0xFFFF, 0xCCCC, 0x9999, 0x6666, 0x3333, 0x0000};
  int index = 5;
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 6; ++g)
      for (int b = 0; b < 6; ++b) {
        // Cube positions 0-4 are r 0, g 0, b 0-4. Skipping them leaves 211 cube entries at indexes
        // 5 to 215.
        if (r * 36 + g * 6 + b < 5) continue;
        if (index < 255) palette.entries[index++] = RGBColor{steps[r], steps[g], steps[b]};
      }
  // This loop starts at index 216, where the cube stopped, and fills up to 254. The level is
  // computed from 0xEEEE, lowered by 0x1111 for each step.
  for (int grey = 0; index < 255; ++index, ++grey) {
    uint16_t level = uint16_t(0xEEEE - grey * 0x1111);
    palette.entries[index] = RGBColor{level, level, level};
  }
  // This entry is set apart from the loops. It is the fallback that PaletteColour reads.
  palette.entries[255] = RGBColor{0, 0, 0};
  return palette;
}

// Palette numbers start at 256: 260 reads entry 4, {0xFFFF, 0x0000, 0x9999}, which gives 0xFF0099.
int32_t PaletteColour(int16_t number) {
  const LegacyPalette& palette = GetGlobalPalette();
  int32_t index = int32_t(number) - 256;
  // 600 gives index 344 and -3 gives -259. Both fall back to entry 255.
  if (index < 0 || index >= palette.count) index = palette.count - 1;
  return RGB2Long(palette.entries[index]);
}

}  // namespace

// Only the high byte of each 16-bit component is kept: {0xFFFF, 0x6666, 0x0000} becomes 0xFF6600.
int32_t RGB2Long(const RGBColor& rgb) { return (rgb.red >> 8) << 16 | (rgb.green >> 8) << 8 | (rgb.blue >> 8); }

const LegacyPalette& GetGlobalPalette() {
  // The palette is built on the first call. A function-local static is initialised only once, even
  // when first calls are concurrent.
  static const LegacyPalette palette = MakePalette();
  return palette;
}

void OldCol2New(int16_t fore, int16_t back, int32_t* foreLong, int32_t* backLong) {
  if (foreLong) {
    // A foreground of 1001 is not special on this side. It goes to PaletteColour with index 745,
    // so it gets the last entry.
    if (fore >= 0 && fore <= 7) *foreLong = kBasicColours[fore];
    else if (fore == 1000) *foreLong = kAutomaticForeground;
    else *foreLong = PaletteColour(fore);
  }
  if (backLong) {
    // On this side 1000 is not special and goes to the palette.
    if (back >= 2 && back <= 7) *backLong = kBasicColours[back];
    else if (back == 0) *backLong = kBasicColours[1];
    else if (back == 1) *backLong = kBasicColours[0];
    else if (back == 1001) *backLong = kAutomaticBackground;
    else *backLong = PaletteColour(back);
  }
}

// ------------------------------------------------------------------------------------------------
// Justifications

int16_t ObjTextJustToKELPJustification(int16_t justification, bool useDefault, bool rightToLeftDefault) {
  // The table is indexed by justification - 8, so 8 and 10 give 0, 9 gives 2 and 11 gives 1.
  // Values in range ignore both flags.
  static const int16_t kJustifications[4] = {0, 2, 0, 1};
  if (justification >= 8 && justification <= 11) return kJustifications[justification - 8];
  if (!useDefault) return 7;
  return rightToLeftDefault ? 2 : 0;
}

int16_t JustificationToAlign(int16_t justification) {
  // The index is justification - 1: 1→0, 2→2, 3→1, 4→7, 5→3.
  static const int16_t kAligns[5] = {0, 2, 1, 7, 3};
  return justification >= 1 && justification <= 5 ? kAligns[justification - 1] : 7;
}

// ------------------------------------------------------------------------------------------------
// Fonts

void VOldFontUtils::GetQuickDrawFontName(int16_t number, int16_t, uint8_t, VString& out) {
  // out is cleared first, so a number that matches nothing leaves it empty instead of keeping the
  // caller's text.
  out.Clear();
  if (number == 0 || number == 1) {
    out = kelp::VFontMgr::GetSystemFontFamily();
    return;
  }
  // The classic numbers of the common families, matched by name among the system's fonts.
  static const struct {
    int16_t number;
    const char* family;
  } kClassicFonts[] = {{2, "New York"}, {3, "Geneva"}, {4, "Monaco"}, {20, "Times"}, {21, "Helvetica"}, {22, "Courier"}};
  // The numbers in the table are distinct, so at most one entry matches. Its name is used only
  // when the font manager reports that the family exists.
  for (const auto& font : kClassicFonts)
    if (font.number == number && kelp::VFontMgr::FamilyExists(VString(font.family))) out = VString(font.family);
}

// ------------------------------------------------------------------------------------------------
// Keyboard

namespace {

// These are flag bits 0-4. Every conversion that masks with this drops other flags, such as text
// input.
constexpr KeyModifiers kFiveFlags = kelp::kModifierCommand | kelp::kModifierShift | kelp::kModifierCapsLock |
                                    kelp::kModifierOption | kelp::kModifierControl;

// The US-keyboard key code of a character, 0 for those without one.
uint8_t USKeyCode(unsigned char c) {
  // A letter's index is its key code. The zero test below stops the embedded '\0' at 0x0A from
  // matching.
  static const char kLetters[] = "asdfhgzxcv\0bqweryt";  // codes 0x00 to 0x11, 0x0A has no letter
  // Upper case is folded first, so 'S' finds 's' at index 1.
  if (c >= 'A' && c <= 'Z') c = uint8_t(c - 'A' + 'a');
  for (int i = 0; i < 18; ++i)
    if (kLetters[i] && kLetters[i] == char(c)) return uint8_t(i);
  static const struct {
    char c;
    uint8_t code;
  } kOthers[] = {{'1', 0x12}, {'2', 0x13}, {'3', 0x14}, {'4', 0x15}, {'6', 0x16}, {'5', 0x17}, {'=', 0x18},
                 {'9', 0x19}, {'7', 0x1A}, {'-', 0x1B}, {'8', 0x1C}, {'0', 0x1D}, {']', 0x1E}, {'o', 0x1F},
                 {'u', 0x20}, {'[', 0x21}, {'i', 0x22}, {'p', 0x23}, {'l', 0x25}, {'j', 0x26}, {'\'', 0x27},
                 {'k', 0x28}, {';', 0x29}, {'\\', 0x2A}, {',', 0x2B}, {'/', 0x2C}, {'n', 0x2D}, {'m', 0x2E},
                 {'.', 0x2F}, {' ', 0x31}, {'*', 0x43}, {'+', 0x45}};
  // Digits, punctuation and the remaining letters are found here: '0' gives 0x1D and 'o' gives
  // 0x1F.
  for (const auto& other : kOthers)
    if (other.c == char(c)) return other.code;
  return 0;
}

}  // namespace

// Shift | option becomes kMacShift | kMacOption, and the low byte stays zero.
uint16_t KeyModifiersToMacModifiers(KeyModifiers flags) { return uint16_t((flags & kFiveFlags) << 8); }

KeyModifiers MacModifiersToKeyModifiers(uint16_t word) {
  // The low byte is ignored, so 0x00FF converts to no flags.
  return (kelp::kKEY_MODIFIERS_NONE & ~kFiveFlags) | ((KeyModifiers(word) >> 8) & kFiveFlags);
}

KeyModifiers GetNonToggleKeyModifiers(KeyModifiers flags) {
  return flags & (kelp::kModifierCommand | kelp::kModifierShift | kelp::kModifierOption | kelp::kModifierControl);
}

uint16_t GetMouseEventMacModifiers(const kelp::VMouseEvent& event) {
  KeyModifiers flags = event.GetModifiers();
  // The mask 0x0F keeps bits 0-3 only. The next line sets control, including for a contextual-menu
  // click that has no flags.
  uint16_t word = uint16_t((flags & 0x0F) << 8);
  if ((flags & kelp::kModifierControl) || event.IsContextualMenuClick()) word |= kMacControl;
  return word;
}

uint16_t GetKeyEventMacModifiers(const kelp::VKeyEvent& event) {
  KeyModifiers flags = event.GetModifiers();
  // After the shift, 0x0E00 keeps shift, caps lock and option and drops command and control. The
  // text-input flag lands at 0x2000, outside both masks, so all five flags plus text input give
  // 0x0E00.
  uint16_t mask = (flags & kelp::kModifierTextInput) ? 0x0E00 : 0x1F00;
  return uint16_t((flags << 8) & mask);
}

uint16_t GetKeyEventMacMessage(const kelp::VKeyEvent& event, bool) {
  static const struct {
    kelp::KeyCode key;
    uint16_t message;
  } kNamedKeys[] = {{8, 0x3308},  {9, 0x3009},  {13, 0x240D}, {27, 0x351B}, {33, 0x740B}, {34, 0x790C},
                    {35, 0x7704}, {36, 0x7301}, {37, 0x7B1C}, {38, 0x7E1E}, {39, 0x7C1D}, {40, 0x7D1F},
                    {43, 0x4C03}, {46, 0x757F}, {47, 0x7205}};
  static const uint16_t kFunctionKeys[12] = {0x7A10, 0x7810, 0x6310, 0x7610, 0x6010, 0x6110,
                                             0x6210, 0x6410, 0x6510, 0x6D10, 0x6710, 0x6F10};
  kelp::KeyCode code = event.GetKeyCode();
  // Named keys are checked before the text, so their fixed messages win even when the event
  // carries text.
  for (const auto& named : kNamedKeys)
    if (named.key == code) return named.message;
  if (code >= kelp::kKeyF1 && code <= kelp::kKeyF12) return kFunctionKeys[code - kelp::kKeyF1];
  const VString& text = event.GetText();
  if (text.IsEmpty()) return 0;
  unsigned char bytes[4] = {0};
  // The text becomes a length-prefixed legacy string in a 4-byte buffer. Only the first character,
  // bytes[1], is used.
  VStringToMacPString(text, bytes, int32_t(sizeof bytes));
  if (bytes[0] == 0) return 0;
  unsigned char c = bytes[1];
  uint16_t message = c;
  // Only bytes 32-122 get a key code: '0' gives 0x1D30, '!' is in neither table and gives 0x0021,
  // and '{' (123) gives 0x007B.
  if (c >= 32 && c <= 122) message |= uint16_t(USKeyCode(c) << 8);
  return message;
}

// ------------------------------------------------------------------------------------------------
// Pictures and resource forks

namespace {

bool IsReadablePicture(std::string_view b) {
  // substr clamps to the size, so a buffer shorter than a signature simply fails the comparison.
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  // The two TIFF signatures need sv literals because they contain a NUL. As plain C strings they
  // would be cut at the NUL and compared as three bytes.
  if (starts("\x89PNG\r\n\x1A\n") || starts("\xFF\xD8\xFF") || starts("GIF87a") || starts("GIF89a") ||
      starts("%PDF-") || starts("II*\0"sv) || starts("MM\0*"sv))
    return true;
  // Bytes that only start with "BM" must still have at least 14 bytes to count.
  if (starts("BM") && b.size() >= 14) return true;
  std::string_view head = b.substr(0, 256);
  return head.find("<svg") != std::string_view::npos;
}

}  // namespace

kelp::VPicture* CreateVPictureFromVBlob(const kelp::VBlob* blob) {
  if (!blob || blob->GetSize() == 0) return nullptr;
  // The picture gets its own copy of the bytes. A failed read gives null.
  std::string bytes(size_t(blob->GetSize()), '\0');
  if (blob->GetData(bytes.data(), blob->GetSize()) != kelp::VE_OK) return nullptr;
  if (!IsReadablePicture(bytes)) return nullptr;
  // The caller owns the new picture and must delete it.
  return new kelp::VPicture(bytes);
}

int16_t OpenVFileResourceFork(const kelp::VFile* file, int16_t permission, int16_t* refNumber, bool* alreadyOpen) {
  // -1 and false are the results that a null file reports.
  int16_t ref = -1;
  bool wasOpen = false;
  if (file) {
    const std::string path = file->GetPath().GetPath().ToUTF8();
    const int16_t openRef = os::FindOpenResFile(path);
    // A positive reference number from FindOpenResFile means the file is already open.
    wasOpen = openRef > 0;
    // The resource fork: none here, unless the file is open and the current permission will do.
    if (wasOpen && permission == 0) ref = openRef;
    // The data fork read as a resource file.
    if (ref <= 0) ref = os::OpenResFile(path);
  }
  // Any non-positive open result is reported as -1 with kResFileNotFound.
  if (ref <= 0) ref = -1;
  if (refNumber) *refNumber = ref;
  if (alreadyOpen) *alreadyOpen = wasOpen;
  return ref > 0 ? 0 : kResFileNotFound;
}
