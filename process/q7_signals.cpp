// The program's signal handlers and the main thread's side of them.
#include "process/q7_signals.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "platform/basalt/types.h"
#include "platform/basalt/vtask.h"
#include "process/q7_event.h"

namespace {

constexpr uint32_t kCommandQuit = kelp::MakeOsType("QUIT");

// Both are lock-free on this platform, so a signal handler may touch them.
std::atomic<bool> sQuitRequested{false};
std::atomic<int> sWakeUpFD{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Only the main thread reads and writes it.
Q7SignalCommandHandler sHandler = nullptr;

void Install(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // A system call the signal interrupts is restarted: the handler's only effect is the flag.
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

}  // namespace

void Signal_BrokenPipe(int) {}

void Signal_Interrupt(int) {
  int savedErrno = errno;
  sQuitRequested.store(true, std::memory_order_release);
  int fd = sWakeUpFD.load(std::memory_order_acquire);
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t written = write(fd, &one, sizeof one);
    (void)written;  // a full counter already wakes the reader
  }
  errno = savedErrno;
}

void InstallQ7SignalHandlers() {
  // The descriptor is made here, never in the handler.
  kelp::VTask::GetCurrent();  // the main task exists from here on
  sWakeUpFD.store(kelp::VTask::GetMain()->GetMessageQueueEventFD(), std::memory_order_release);
  Install(SIGPIPE, &Signal_BrokenPipe);
  Install(SIGINT, &Signal_Interrupt);
  Install(SIGTERM, &Signal_Interrupt);
}

void RemoveQ7SignalHandlers() {
  Install(SIGINT, SIG_DFL);
  Install(SIGTERM, SIG_DFL);
  Install(SIGPIPE, SIG_DFL);
}

void SetQ7SignalCommandHandler(Q7SignalCommandHandler handler) { sHandler = handler; }

bool HasPendingQ7QuitSignal() { return sQuitRequested.load(std::memory_order_acquire); }

bool ProcessPendingQ7Signals() {
  if (!sHandler || !sQuitRequested.load(std::memory_order_acquire)) return false;
  if (!sQuitRequested.exchange(false, std::memory_order_acq_rel)) return false;
  auto* command = new VQ7Command(kCommandQuit, -1, 0, kelp::VString(), 0);
  sHandler(command);
  command->Release();
  return true;
}
