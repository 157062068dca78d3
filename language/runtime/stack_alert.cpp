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

}  // namespace

size_t freestack() {
  size_t free = kelp::VTaskMgr::GetCurrentFreeStackSize();
  if (free == 0) return SIZE_MAX;  // bounds unknown: nothing to measure against
  // The lowest value is kept as its complement, so that a task never measured reads as SIZE_MAX.
  kelp::VTask* task = kelp::VTask::GetCurrent();
  auto inverted = reinterpret_cast<uintptr_t>(task->GetData(LowestKey()));
  if (SIZE_MAX - free > inverted) task->SetData(LowestKey(), reinterpret_cast<void*>(uintptr_t(SIZE_MAX - free)));
  return free;
}

size_t freestackLowest() {
  auto inverted = reinterpret_cast<uintptr_t>(kelp::VTask::GetCurrent()->GetData(LowestKey()));
  return SIZE_MAX - inverted;
}

bool IsStackAtGuard(size_t guard) {
  size_t lent = Lent();
  return freestack() <= (guard > lent ? guard - lent : 0);
}

// Lent once: an error method is not called again while it runs, and a reserve never grows by nesting.
StStackReserve::StStackReserve() : fPrevious(Lent()) {
  kelp::VTask::GetCurrent()->SetData(LentKey(), reinterpret_cast<void*>(uintptr_t(kErrorMethodReserve)));
}

StStackReserve::~StStackReserve() {
  kelp::VTask::GetCurrent()->SetData(LentKey(), reinterpret_cast<void*>(uintptr_t(fPrevious)));
}

void AlertStack() {
  if (!kelp::VTask::GetCurrent()->IsDying()) std::fputs("Q7: the stack of the process is full (error -9996)\n", stderr);
  if (VDBLanguageContext* context = VDBLanguageContext::GetCurrent()) context->GetParentOwner()->SetError(kStackFullError);
  erreure = kStackFullError;
}

void VAlertStackMessage::DoExecute() { ShowLanguageAlert(kelp::VString(kStackAlertText)); }
