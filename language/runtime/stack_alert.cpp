// freestack and AlertStack over the task layer's recorded stack bounds.
#include "language/runtime/stack_alert.h"

#include <cstdint>
#include <cstdio>

#include "core/text/legacy_handles.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"

namespace {

constexpr int16_t kStackFullError = -9996;

kelp::VTaskDataKey LowestKey() {
  static const kelp::VTaskDataKey key = kelp::VTask::CreateDataKey();
  return key;
}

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

void AlertStack() {
  if (!kelp::VTask::GetCurrent()->IsDying()) std::fputs("Q7: the stack of the process is full (error -9996)\n", stderr);
  if (VDBLanguageContext* context = VDBLanguageContext::GetCurrent()) context->GetParentOwner()->SetError(kStackFullError);
  erreure = kStackFullError;
}
