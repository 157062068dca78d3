// The process object: its requests and their serving, and the binding of a process to its task.
#include "process/q7_task.h"

#include "language/runtime/language_context.h"
#include "platform/basalt/vtask.h"

namespace {

// The task data key under which the calling task's process is found (borrowed).
kelp::VTaskDataKey CurrentProcessKey() {
  static const kelp::VTaskDataKey key = kelp::VTask::CreateDataKey();
  return key;
}

// Task user states shown in process lists while a process sleeps or is frozen.
constexpr kelp::TaskUserState kUserStateSleeping = 1;
constexpr kelp::TaskUserState kUserStateFrozen = 2;

}  // namespace

VQ7Task::VQ7Task(kelp::VTask* task) : fTask(task ? task : kelp::VTask::GetCurrent()) { fTask->Retain(); }

VQ7Task::~VQ7Task() {
  if (fLanguageContext) fLanguageContext->Release();
  fTask->Release();
}

void VQ7Task::SetLanguageContext(VDBLanguageContext* context) {
  if (context) context->Retain();
  if (fLanguageContext) fLanguageContext->Release();
  fLanguageContext = context;
}

void VQ7Task::Abort() {
  if (fLanguageContext) fRequests.fetch_or(kRequestAbort, std::memory_order_acq_rel);
  fTask->Kill();
  fTask->SetMessageQueueEvent();
}

void VQ7Task::AskToSleep(int32_t ms) {
  if (ms <= 0) return;
  fSleepDuration = ms;
  fRequests.fetch_or(kRequestSleep, std::memory_order_acq_rel);
}

void VQ7Task::AskToFreeze() {
  fSleepDuration = -1;
  fRequests.fetch_or(kRequestSleep, std::memory_order_acq_rel);
}

void VQ7Task::CheckThingsToDo() {
  if (GetRequests() == 0) return;
  if (fRequests.fetch_and(~kRequestSleep, std::memory_order_acq_rel) & kRequestSleep) {
    int32_t duration = fSleepDuration;
    fSleepDuration = 0;
    FreezeOrSleep(duration);
    return;
  }
  if ((fRequests.fetch_and(~kRequestAbort, std::memory_order_acq_rel) & kRequestAbort) && fLanguageContext)
    fLanguageContext->Abort(true);
}

void VQ7Task::FreezeOrSleep(int32_t ms) {
  // The engine's periodic tasks for the process's data context join here with the data access layer.
  if (fLanguageContext) fLanguageContext->HideDebugWindow();
  kelp::TaskUserState state = ms > 0 ? kUserStateSleeping : kUserStateFrozen;
  bool mark = fTask->GetUserState() == 0;
  if (mark) fTask->SetUserState(state);
  fTask->WaitAndExecuteMessages(ms > 0 ? ms : kelp::kWaitForever);
  if (mark) fTask->SetUserState(0);
}

VQ7TaskConcrete* GetCurrentQ7Task() {
  return static_cast<VQ7TaskConcrete*>(kelp::VTask::GetCurrent()->GetData(CurrentProcessKey()));
}

void SetCurrentQ7Task(VQ7TaskConcrete* process) {
  kelp::VTask::GetCurrent()->SetData(CurrentProcessKey(), process);
}
