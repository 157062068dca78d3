// freestack and AlertStack over the task layer's recorded stack bounds.
#include "language/runtime/stack_alert.h"

#include <cstdint>
#include <cstdio>

#include "core/text/legacy_handles.h"
#include "language/runtime/language_context.h"
#include "language/runtime/subsystem_hooks.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"

namespace {

constexpr int16_t kStackFullError = -9996;
// Room for an error method that records the error and calls a method of its own, at the sanitizers'
// frame sizes; lowered by it, the expression guard still keeps 8 KB for the commands below it.
constexpr size_t kErrorMethodReserve = 24576;

kelp::VTaskDataKey LowestKey() {
  static const kelp::VTaskDataKey key = kelp::VTask::CreateDataKey();
  return key;
}

kelp::VTaskDataKey LentKey() {
  static const kelp::VTaskDataKey key = kelp::VTask::CreateDataKey();
  return key;
}

size_t Lent() { return reinterpret_cast<uintptr_t>(kelp::VTask::GetCurrent()->GetData(LentKey())); }

// What the guard reads of the current task's data, kept per thread: the guard is checked several
// times per method call, and each read of a task's data is a call. A thread runs one task at a time
// (its own fibers take turns; a fiber never moves to another thread), so the entry serves while it
// names the current task (its address and ID: a later task at the same address has another ID). Both
// values are only written through here, and the entry follows every write.
struct GuardMemo {
  const kelp::VTask* task = nullptr;
  kelp::VTaskID id = 0;
  size_t lent = 0;           // as under LentKey
  size_t lowest = SIZE_MAX;  // as recorded under LowestKey
};
thread_local GuardMemo tGuard;

[[gnu::noinline]] GuardMemo& RefillGuard(kelp::VTask* task) {
  GuardMemo& memo = tGuard;
  memo.task = task;
  memo.id = task->GetID();
  memo.lent = reinterpret_cast<uintptr_t>(task->GetData(LentKey()));
  memo.lowest = SIZE_MAX - reinterpret_cast<uintptr_t>(task->GetData(LowestKey()));
  return memo;
}

inline GuardMemo& GuardOf(kelp::VTask* task) {
  GuardMemo& memo = tGuard;
  return memo.task == task && memo.id == task->GetID() ? memo : RefillGuard(task);
}

// The free stack of task (the current one), its lowest value kept as freestack says.
size_t FreeStackOf(kelp::VTask* task, GuardMemo& memo) {
  size_t free = kelp::VTaskMgr::GetFreeStackSize(task);
  if (free == 0) return SIZE_MAX;  // bounds unknown: nothing to measure against
  // The lowest value is kept as its complement, so that a task never measured reads as SIZE_MAX.
  if (free < memo.lowest) {
    memo.lowest = free;
    task->SetData(LowestKey(), reinterpret_cast<void*>(uintptr_t(SIZE_MAX - free)));
  }
  return free;
}

void SetLent(size_t lent) {
  kelp::VTask* task = kelp::VTask::GetCurrent();
  task->SetData(LentKey(), reinterpret_cast<void*>(uintptr_t(lent)));
  GuardOf(task).lent = lent;
}

}  // namespace

size_t freestack() {
  kelp::VTask* task = kelp::VTask::GetCurrent();
  return FreeStackOf(task, GuardOf(task));
}

size_t freestackLowest() {
  auto inverted = reinterpret_cast<uintptr_t>(kelp::VTask::GetCurrent()->GetData(LowestKey()));
  return SIZE_MAX - inverted;
}

bool IsStackAtGuard(size_t guard) {
  kelp::VTask* task = kelp::VTask::GetCurrent();
  GuardMemo& memo = GuardOf(task);
  const size_t lent = memo.lent;
  return FreeStackOf(task, memo) <= (guard > lent ? guard - lent : 0);
}

// Lent once: an error method is not called again while it runs, and a reserve never grows by nesting.
StStackReserve::StStackReserve() : fPrevious(Lent()) { SetLent(kErrorMethodReserve); }

StStackReserve::~StStackReserve() { SetLent(fPrevious); }

void AlertStack() {
  if (!kelp::VTask::GetCurrent()->IsDying()) std::fputs("Q7: the stack of the process is full (error -9996)\n", stderr);
  if (VDBLanguageContext* context = VDBLanguageContext::GetCurrent()) context->GetParentOwner()->SetError(kStackFullError);
  erreure = kStackFullError;
}

void VAlertStackMessage::DoExecute() { ShowLanguageAlert(kelp::VString(kStackAlertText)); }
