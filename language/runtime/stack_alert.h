// The machine stack of the running process: how much is left, and the alert given when an
// evaluation finds too little to go on safely.
#pragma once

#include <cstddef>

#include "platform/basalt/vmessage.h"

// Bytes of machine stack left to the calling fiber or thread; a task whose stack bounds are unknown
// answers SIZE_MAX. The lowest value answered to a task is kept (freestackLowest).
size_t freestack();
// The lowest value freestack answered to the calling task; SIZE_MAX before the first call.
size_t freestackLowest();

// Whether the calling task has guard bytes of stack or less left: the check made before language
// work starts (an execution, an expression). Room lent to an error method (StStackReserve) lowers
// every guard by that much.
bool IsStackAtGuard(size_t guard);

// Lends the error method that handles a full stack room below the guards while it runs: it is called
// where the stack was found full, a depth that depends on where the stack happens to start, and must
// run every time, not only when the overflow tripped a little above a guard.
class StStackReserve {
 public:
  StStackReserve();
  ~StStackReserve();
  StStackReserve(const StStackReserve&) = delete;
  StStackReserve& operator=(const StStackReserve&) = delete;

 private:
  size_t fPrevious;
};

// The stack-overflow alert: the current process's language context gets language error -9996 (as
// does the task's last-error word) and the alert is written to the standard error stream. There is
// no dialog: the error reaches the person through the error handling of the language.
void AlertStack();

// The text of the stack alert.
inline constexpr char kStackAlertText[] = "Not enough stack space to complete the current method.";

// A message without data that shows the stack alert in the task that runs it (sent to the main task,
// which still has stack to show it when a process has none).
class VAlertStackMessage : public kelp::VMessage {
 protected:
  void DoExecute() override;
};
