// Desktop notifications over the session's D-Bus (sd-bus), with the log as the fallback.
#include "platform/basalt/vsystem.h"

#include <systemd/sd-bus.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/basalt/vstring.h"

namespace kelp {

namespace {

std::mutex sLogMutex;
VSystem::NotificationLog sLog;  // guarded by sLogMutex; empty: standard error

// The sink is copied under sLogMutex and called after the lock is released, so a sink that calls
// SetNotificationLog itself does not block on the mutex, and a concurrent replacement cannot
// destroy the function while it runs.
void LogNotification(const VString& title, const VString& message, bool critical) {
  VSystem::NotificationLog log;
  {
    std::lock_guard lock(sLogMutex);
    log = sLog;
  }
  if (log) return log(title, message, critical);
  std::string line = critical ? "Q7 notification (critical): " : "Q7 notification: ";
  if (!title.IsEmpty()) line += title.ToUTF8() + ": ";
  line += message.ToUTF8();
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Bounds how long DisplayNotification can block when the bus is up but nothing answers Notify:
// sd_bus_call takes microseconds, so this is two seconds.
constexpr uint64_t kCallTimeoutMicroseconds = 2'000'000;

// Calls Notify on the session bus; true when the service answered with an id.
bool NotifyOverBus(const std::string& title, const std::string& message, bool critical) {
  sd_bus* bus = nullptr;
  // Without a session bus (a headless server), false sends the caller to the log fallback.
  if (sd_bus_open_user(&bus) < 0 || !bus) return false;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  bool shown = false;
  // Each step runs only while r is non-negative, so the first failure skips the rest and falls
  // through to the cleanup below.
  int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                         "org.freedesktop.Notifications", "Notify");
  // app_name, replaces_id, app_icon, summary, body, actions, hints (urgency), expire_timeout
  if (r >= 0) r = sd_bus_message_append(call, "susss", "Q7", 0u, "", title.c_str(), message.c_str());
  // An empty array of actions: the count 0 and no elements.
  if (r >= 0) r = sd_bus_message_append(call, "as", 0);
  // A hints dictionary with one entry; the freedesktop urgency byte is 2 for critical and 1 for
  // normal.
  if (r >= 0) r = sd_bus_message_append(call, "a{sv}", 1, "urgency", "y", uint8_t(critical ? 2 : 1));
  // An expire_timeout of -1 leaves the display time to the notification server.
  if (r >= 0) r = sd_bus_message_append(call, "i", int32_t(-1));
  if (r >= 0) r = sd_bus_call(bus, call, kCallTimeoutMicroseconds, &error, &reply);
  uint32_t id = 0;
  // The reply is read only after a successful call; the id it holds is not kept, only whether it
  // was read.
  if (r >= 0 && sd_bus_message_read(reply, "u", &id) >= 0) shown = true;
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return shown;
}

}  // namespace

bool VSystem::DisplayNotification(const VString& title, const VString& message, uLONG options) {
  const bool critical = (options & kNOTIFICATION_CRITICAL) != 0;
  // The bus goes first; the log is used only when the desktop did not show the notification, and
  // false tells the caller the user may not have seen it.
  if (NotifyOverBus(title.ToUTF8(), message.ToUTF8(), critical)) return true;
  LogNotification(title, message, critical);
  return false;
}

void VSystem::SetNotificationLog(NotificationLog log) {
  std::lock_guard lock(sLogMutex);
  // A null function leaves sLog empty, which LogNotification takes as the standard error default.
  sLog = std::move(log);
}

}  // namespace kelp
