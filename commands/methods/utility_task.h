// The utility process: a background language process that serves application-wide events. The
// application moving to the background or the foreground reaches the database method On System Event
// through it (parameter 1: background, 2: foreground); other commands go to the application's
// command handler, and a drop on the application is performed there. It ends by itself after ten
// minutes without events when it shows no window, and starts again at the next such event.
#pragma once

#include <cstdint>

namespace kelp {
class IRefCountable;
}
class VQ7Event;
class VQ7TaskConcrete;

// The commands the application posts to the utility process.
constexpr uint32_t kUtilityCommandBackground = 0x41704D42;  // 'ApMB': the application moved to the background
constexpr uint32_t kUtilityCommandForeground = 0x41704D46;  // 'ApMF': it moved to the foreground
// The database method that hears of them.
constexpr int16_t kDatabaseMethod_OnSystemEvent = 14;
// Ten minutes: how long the utility process waits for events before it ends (in ticks).
constexpr uint32_t kUtilityTaskIdleLimit = 36000;

// Starts the utility process when none runs and the application runs and does not quit. Answers the
// number the running utility process stored for itself, -1 until it has (so a first call may answer
// -1 although the process was started).
int32_t LaunchUtilityTask();
// Ends the utility process when one runs (kill, wake its event queue, yield so that it can end).
// The application database calls it when it opens.
void KillUtilityTask();
// The utility process's number, -1 when none runs.
int32_t GetUtilityTaskNumber();
// The entry of the utility process.
void UtilityTaskProc(VQ7TaskConcrete* process, kelp::IRefCountable* argument);

// The application moved to the background (true) or the foreground (false): starts the utility
// process when needed and hands it the command. A command posted while the process starts is kept
// and handed to it once it runs, so that no such change is lost.
void PostApplicationActivationToUtilityTask(bool background);

// What the utility process asks of the application; an unset hook answers running, not quitting,
// and drops nothing.
struct VUtilityTaskHooks {
  bool (*isRunning)() = nullptr;
  bool (*isQuitting)() = nullptr;
  // Performs the drag and drop an event of code 45 carries.
  void (*performDrop)(VQ7Event* event) = nullptr;
};
void SetUtilityTaskHooks(const VUtilityTaskHooks& hooks);
// For the tests: the idle period after which the process may end, in ticks (default
// kUtilityTaskIdleLimit).
void SetUtilityTaskIdleLimit(uint32_t ticks);
