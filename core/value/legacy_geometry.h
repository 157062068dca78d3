// The classic drawing and event records that form records, plug-ins and older data keep: rectangle
// arithmetic, the colour numbers of older forms and their palette, text styles and justifications,
// classic font numbers, keyboard modifiers and key messages, and pictures from BLOB bytes.
#pragma once

#include <cstdint>

#include "platform/basalt/vstring.h"
#include "platform/pigmo/vfont.h"
#include "platform/vistra/vevent.h"

namespace kelp {
class VBlob;
class VFile;
class VPicture;
}  // namespace kelp

// ------------------------------------------------------------------------------------------------
// Rectangles and points (16-bit). A rectangle is empty when top >= bottom or left >= right.

struct Rect {
  int16_t top, left, bottom, right;
};
struct Point {
  int16_t v, h;
};

void QDSetRect(Rect* r, int16_t left, int16_t top, int16_t right, int16_t bottom);
void QDOffsetRect(Rect* r, int16_t dh, int16_t dv);
// Shrinks by dh left and right, dv top and bottom; a rectangle turned inside out becomes all zeros.
void QDInsetRect(Rect* r, int16_t dh, int16_t dv);
// The intersection into out (which may be null); false and zeros when they do not overlap (touching
// edges do not).
bool QDSectRect(const Rect* a, const Rect* b, Rect* out);
// The smallest rectangle holding both (empty ones take part like others).
void QDUnionRect(const Rect* a, const Rect* b, Rect* out);
bool QDEqualRect(const Rect* a, const Rect* b);
bool QDEmptyRect(const Rect* r);
bool QDPtInRect(Point p, const Rect* r);
void QDPt2Rect(Point p1, Point p2, Rect* r);

// ------------------------------------------------------------------------------------------------
// Colours

struct RGBColor {
  uint16_t red, green, blue;
};

// 0x00RRGGBB from the high bytes of the components.
int32_t RGB2Long(const RGBColor& rgb);
// Automatic colours of the long form.
constexpr int32_t kAutomaticForeground = -1;
constexpr int32_t kAutomaticBackground = -2;

// The legacy palette: a 16-bit count (256) and 256 entries of three 16-bit components.
struct LegacyPalette {
  int16_t count;
  RGBColor entries[256];
};
const LegacyPalette& GetGlobalPalette();

// Colour numbers of older form records to long colours: 0-7 the basic colours (the background
// exchanges 0 and 1), 1000 / 1001 the automatic foreground / background, any other number the
// palette entry number - 256, the last entry when that is outside the palette.
void OldCol2New(int16_t fore, int16_t back, int32_t* foreLong, int32_t* backLong);

// ------------------------------------------------------------------------------------------------
// Styles and justifications

// The classic style byte and the toolbox's face flags convert with the fonts' StyleToFontFace and
// VFontFaceToStyle (platform/pigmo/vfont.h).
// Legacy object justification (8-11) to the toolbox's; others give 7, or with useDefault 2 for a
// right-to-left default layout and 0 otherwise.
int16_t ObjTextJustToKELPJustification(int16_t justification, bool useDefault, bool rightToLeftDefault = false);
// Toolbox text-engine justification (1-5) to the toolbox alignment; others 7.
int16_t JustificationToAlign(int16_t justification);

// ------------------------------------------------------------------------------------------------
// Fonts

class VOldFontUtils {
 public:
  static int16_t GetQuickDrawFontNum(const kelp::VString&) { return 0; }
  // The family of a classic font number: 0 and 1 the standard font; a few classic numbers the
  // family of that name when the system has it; empty otherwise.
  static void GetQuickDrawFontName(int16_t number, int16_t size, uint8_t style, kelp::VString& out);
  static int16_t AdjustTextFont(int16_t number) { return number; }
};

// ------------------------------------------------------------------------------------------------
// Keyboard

// The classic modifier word: the toolbox flags (command, shift, caps lock, option, control in bits
// 0-4) shifted left by 8.
constexpr uint16_t kMacCommand = 0x0100, kMacShift = 0x0200, kMacCapsLock = 0x0400, kMacOption = 0x0800,
                   kMacControl = 0x1000;
uint16_t KeyModifiersToMacModifiers(kelp::KeyModifiers flags);
kelp::KeyModifiers MacModifiersToKeyModifiers(uint16_t word);
// Command, shift, option and control; caps lock dropped.
kelp::KeyModifiers GetNonToggleKeyModifiers(kelp::KeyModifiers flags);
// Flags 0-3 shifted by 8, plus control for the control flag or a contextual-menu click.
uint16_t GetMouseEventMacModifiers(const kelp::VMouseEvent& event);
// Text input with its bit 5 keeps shift, caps lock and option; otherwise all five flags.
uint16_t GetKeyEventMacModifiers(const kelp::VKeyEvent& event);
// The classic key message: the character in the low byte, the US-keyboard key code in the high byte;
// fixed messages for the named keys.
uint16_t GetKeyEventMacMessage(const kelp::VKeyEvent& event, bool flag = false);
inline int16_t menuHeight() { return 22; }
inline int16_t windowheight() { return 0; }

// ------------------------------------------------------------------------------------------------
// Pictures and resource forks

// A picture over a copy of the BLOB's bytes when they are of a picture format the program reads (PNG,
// JPEG, GIF, BMP, TIFF, SVG, PDF); null for a null or empty BLOB or other bytes.
kelp::VPicture* CreateVPictureFromVBlob(const kelp::VBlob* blob);

// Result of OpenVFileResourceFork when no resource file was opened.
constexpr int16_t kResFileNotFound = -199;
// Opens the resources of file through the host's resource service: files here have no resource fork,
// so the file's data fork is read as a resource file (read-only, whatever permission asks). A file
// already open is answered under its reference number when permission is 0 (the current permission)
// and opened again otherwise. Answers 0 with the reference number in refNumber (the caller closes it
// with os::CloseResFile unless it was already open), or kResFileNotFound with refNumber -1 for a null
// file, a missing one or one that is not a resource file. alreadyOpen tells whether the file was open
// before the call.
int16_t OpenVFileResourceFork(const kelp::VFile* file, int16_t permission, int16_t* refNumber, bool* alreadyOpen);
