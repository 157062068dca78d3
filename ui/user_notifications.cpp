// User notifications over the desktop's notification service.
#include "ui/user_notifications.h"

#include "language/runtime/language_errors.h"
#include "platform/basalt/vsystem.h"
#include "platform/basalt/vstring.h"

bool IsApplicationInBackground() { return false; }

bool DeliverNSUserNotification(const kelp::VString& title, const kelp::VString& text) {
  // Whether the notification counts as delivered is whatever VSystem::DisplayNotification reports;
  // the third argument is always 0.
  return kelp::VSystem::DisplayNotification(title, text, 0);
}

// The parameter is unnamed because nothing is done with it.
void RequestUserAttention(bool) {}

void InstallUserNotifications() {
  // The host is a static, so the pointer passed on stays valid after return. Its three entries are
  // the functions above, in that order.
  static const VUserNotificationHost host{&IsApplicationInBackground, &DeliverNSUserNotification,
                                          &RequestUserAttention};
  SetUserNotificationHost(&host);
}
