// Telling the user something while the program is not in front: user notifications, and the request
// for the user's attention.
#pragma once

namespace kelp {
class VString;
}

// Whether the application is in the background. Without a window layer (headless) it never is.
bool IsApplicationInBackground();
// Delivers a user notification through the desktop's notification service; true when delivered.
bool DeliverNSUserNotification(const kelp::VString& title, const kelp::VString& text);
// Asks for the user's attention (a bouncing or flashing icon), more insistently when critical. Does
// nothing without a window layer.
void RequestUserAttention(bool critical);

// Makes these the notifications the language's errors use (SetUserNotificationHost).
void InstallUserNotifications();
