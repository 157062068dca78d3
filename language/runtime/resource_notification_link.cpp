// The processes behind the listeners of design-resource changes: a change is queued in the
// process that registered the listener, and a process runs its own messages.
#include "language/runtime/resource_notification_link.h"

#include "language/runtime/current_process.h"
#include "platform/basalt/vtask.h"
#include "structure/res_messages.h"

namespace {

int32_t CurrentProcess() {
  if (VLanguageProcess* process = GetCurrentLanguageProcess()) return process->GetProcessNumber();
  kelp::VTask* task = kelp::VTask::GetCurrent();
  return task && task->IsMain() ? 0 : -1;
}

bool Post(int32_t number, ResMessageFunction proc, uint32_t type, int32_t id, int16_t kind) {
  auto process = kelp::VRefPtr<VLanguageProcess>::Adopt(RetainLanguageProcess(number));
  if (!process) return false;
  process->PostResourceNotification(proc, type, id, kind);
  return true;
}

void RunCurrent() {
  if (VLanguageProcess* process = GetCurrentLanguageProcess()) process->ExecuteResourceNotifications();
}

}  // namespace

void InstallResourceNotificationLink() {
  static const VResProcessLink link{&CurrentProcess, &Post, &RunCurrent};
  SetResProcessLink(&link);
}
