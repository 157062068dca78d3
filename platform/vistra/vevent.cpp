// Input events of the window layer.
#include "platform/vistra/vevent.h"

#include <chrono>

namespace kelp {

// The time stamp is the steady clock's time since its own epoch, in seconds as a double, so only
// the difference between two events' stamps is meaningful, not the value as a time of day.
VEvent::VEvent(OsType eventClass, OsType kind, KeyModifiers modifiers)
    : fClass(eventClass),
      fKind(kind),
      fModifiers(modifiers),
      fTimeStamp(std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count()) {}

// The repeat flag is stored as the byte 1 or 0, which GetFlagByte hands out as it is.
VKeyEvent::VKeyEvent(OsType kind, KeyCode code, const VString& text, KeyModifiers modifiers, bool repeat)
    : VEvent(kEventClassKey, kind, modifiers), fKeyCode(code), fText(text), fRepeat(repeat ? 1 : 0) {}

VMouseEvent::VMouseEvent(OsType kind, VEventPoint where, KeyModifiers modifiers, sLONG button, bool contextual)
    : VEvent(kEventClassMouse, kind, modifiers), fWhere(where), fButton(button), fContextual(contextual) {}

// A wheel event has the one fixed kind kEventKindWheel, while key and mouse events take their kind
// from the caller.
VWheelEvent::VWheelEvent(VEventPoint where, double deltaX, double deltaY, KeyModifiers modifiers)
    : VEvent(kEventClassWheel, kEventKindWheel, modifiers), fWhere(where), fDeltaX(deltaX), fDeltaY(deltaY) {}

}  // namespace kelp
