// The window layer's input events: key, mouse and wheel events as the toolkit hands them to the
// program's event dispatcher. Key codes and modifier flags are the toolkit's own values (the platform
// maps the display's key symbols to them; "command" is the Control key on Linux), which stored
// shortcuts and forms depend on.
#pragma once

#include <cstdint>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {

// Event classes and kinds.
constexpr OsType kEventClassKey = MakeOsType("kEvt");
constexpr OsType kEventClassMouse = MakeOsType("mEvt");
constexpr OsType kEventClassWheel = MakeOsType("wEvt");
constexpr OsType kEventKindKeyDown = MakeOsType("kDnE");
constexpr OsType kEventKindKeyUp = MakeOsType("kUpE");
constexpr OsType kEventKindMouseDown = MakeOsType("mDnE");
constexpr OsType kEventKindMouseUp = MakeOsType("mUpE");
constexpr OsType kEventKindMouseMoved = MakeOsType("mMoE");
constexpr OsType kEventKindMouseDragged = MakeOsType("mDrE");
constexpr OsType kEventKindWheel = MakeOsType("wMoE");

// Modifier flags of events.
using KeyModifiers = uLONG;
constexpr KeyModifiers kModifierCommand = 0x01;
constexpr KeyModifiers kModifierShift = 0x02;
constexpr KeyModifiers kModifierCapsLock = 0x04;
constexpr KeyModifiers kModifierOption = 0x08;
constexpr KeyModifiers kModifierControl = 0x10;
// Set on a key event that carries typed text (an input method's result) rather than a key press.
constexpr KeyModifiers kModifierTextInput = 0x20;
// No modifier key.
constexpr KeyModifiers kKEY_MODIFIERS_NONE = 0;

// Key codes of the named keys; a character key has code 0 and its text.
using KeyCode = uLONG;
enum : KeyCode {
  kKeyBackspace = 8,
  kKeyTab = 9,
  kKeyReturn = 13,
  kKeyEscape = 27,
  kKeyPageUp = 33,
  kKeyPageDown = 34,
  kKeyEnd = 35,
  kKeyHome = 36,
  kKeyLeftArrow = 37,
  kKeyUpArrow = 38,
  kKeyRightArrow = 39,
  kKeyDownArrow = 40,
  kKeyEnter = 43,
  kKeyDelete = 46,
  kKeyHelp = 47,
  kKeyF1 = 112,
  kKeyF12 = 123,
};

// A position in global (screen) coordinates.
struct VEventPoint {
  double x = 0;
  double y = 0;
};

// The base of input events: class, kind, modifiers and time stamp (seconds of the steady clock).
// Reference counted, created with one reference.
class VEvent : public VObject, public IRefCountable {
 public:
  OsType GetClass() const { return fClass; }
  OsType GetKind() const { return fKind; }
  KeyModifiers GetModifiers() const { return fModifiers; }
  double GetTimeStamp() const { return fTimeStamp; }

 protected:
  VEvent(OsType eventClass, OsType kind, KeyModifiers modifiers);
  ~VEvent() override = default;

 private:
  OsType fClass;
  OsType fKind;
  KeyModifiers fModifiers;
  double fTimeStamp;
};

class VKeyEvent : public VEvent {
 public:
  // kind: kEventKindKeyDown or kEventKindKeyUp; code: a named key or 0 for a character key, whose
  // text is given. repeat: the key is held down and the system repeats it.
  VKeyEvent(OsType kind, KeyCode code, const VString& text, KeyModifiers modifiers, bool repeat = false);
  KeyCode GetKeyCode() const { return fKeyCode; }
  const VString& GetText() const { return fText; }
  // The flag byte: set on a repeat of a held key (queues keep only one of those waiting).
  uBYTE GetFlagByte() const { return fRepeat; }
  bool IsRepeat() const { return fRepeat != 0; }

 private:
  KeyCode fKeyCode;
  VString fText;
  uBYTE fRepeat;
};

class VMouseEvent : public VEvent {
 public:
  // button: 1 the main button, 2 the secondary one. contextual: a click that asks for a context menu.
  VMouseEvent(OsType kind, VEventPoint where, KeyModifiers modifiers, sLONG button = 1, bool contextual = false);
  VEventPoint GetScreenPosition() const { return fWhere; }
  sLONG GetButtonNumber() const { return fButton; }
  bool IsContextualMenuClick() const { return fContextual; }

 private:
  VEventPoint fWhere;
  sLONG fButton;
  bool fContextual;
};

class VWheelEvent : public VEvent {
 public:
  VWheelEvent(VEventPoint where, double deltaX, double deltaY, KeyModifiers modifiers);
  VEventPoint GetScreenPosition() const { return fWhere; }
  double GetDeltaX() const { return fDeltaX; }
  double GetDeltaY() const { return fDeltaY; }

 private:
  VEventPoint fWhere;
  double fDeltaX;
  double fDeltaY;
};

}  // namespace kelp
