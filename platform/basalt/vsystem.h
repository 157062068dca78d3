// VSystem: services of the desktop session the program runs in: notifications shown to the user by
// the desktop's notification service, the clocks, and who and where the program runs.
#pragma once

#include <functional>

#include "platform/basalt/types.h"

namespace kelp {

class VString;

// Options of DisplayNotification.
enum : uLONG {
  kNOTIFICATION_CRITICAL = 512,  // the user should not miss it (an urgent notification)
};

class VSystem {
 public:
  // Shows a notification with a title and a message through the freedesktop notification service
  // of the user's session bus. When no session bus or no notification service answers (a headless
  // server), the notification goes to the log instead. Answers true when the desktop showed it.
  // Blocks for at most a couple of seconds.
  static bool DisplayNotification(const VString& title, const VString& message, uLONG options);

  // Where notifications go when the desktop cannot show them; the default writes one line to the
  // standard error stream. Null restores the default.
  using NotificationLog = std::function<void(const VString& title, const VString& message, bool critical)>;
  static void SetNotificationLog(NotificationLog log);

  // A pseudo-random number from 0 to 2^31 - 1, from a generator of the calling thread seeded from
  // the system's entropy; not for secrets.
  static uLONG Random();
  // The offset of the local time zone from UTC now, in seconds (east positive, daylight saving
  // included).
  static sLONG GetGMTOffset();
  // Milliseconds of a steady clock (never set back, unaffected by changes of the date), counted
  // from an arbitrary start: for measuring time-outs and durations.
  static sLONG8 GetCurrentTime();

  // The login name of the user the program runs as (the password database's entry of the real user
  // id; else $USER); empty when neither says.
  static void GetLoginUserName(VString& outName);
  // The machine's host name; empty when the system gives none.
  static void GetHostName(VString& outName);
};

}  // namespace kelp
