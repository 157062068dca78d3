// Ending a pass of the main loop.
#include "app/shell/quitting.h"

#include <vector>

#include "app/shell/core_application.h"
#include "platform/basalt/vobject.h"
#include "process/q7_event.h"
#include "process/q7_scheduler.h"
#include "process/q7_task.h"
#include "process/task_queries.h"

uint8_t instartup = 0;
uint8_t okkillpremieretache = 0;
uint8_t dejacallexitproc = 0;
int32_t structprocess = -1;

namespace {

// Ticks of 1/60 second.
constexpr uint32_t kTicksBeforeFirstProcessAbort = 600;
constexpr uint32_t kTicksForProcessesToEnd = 780;

uint32_t sTimeToKill_t0 = 0;

// Aborts the live processes (the first process too when withFirst).
void AbortProcesses(bool withFirst) {
  std::vector<kelp::VRefPtr<VQ7Task>> processes;
  for (VQ7TaskIterator iterator; iterator.GetTask(); iterator._Next()) {
    VQ7Task* process = iterator.GetTask();
    if (!withFirst && process->GetKind() == kTaskKindFirstProcess) continue;
    processes.emplace_back(process);
  }
  // Aborted outside the iteration: an abort may end a process and change the table.
  for (auto& process : processes) process->Abort();
}

// Runs the scheduler until no process is left or limit ticks passed since sTimeToKill_t0.
bool WaitForProcesses(uint32_t limit) {
  while (HasActiveQ7Tasks()) {
    if (Q7TickCount() - sTimeToKill_t0 >= limit) return false;
    if (VQ7Scheduler::sInstance) {
      VQ7Scheduler::sInstance->scanprocess(true, true);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

void SetTimeToKill_t0(uint32_t ticks) { sTimeToKill_t0 = ticks; }

void AbortControlerTask() {}

void ferme() {
  NotifyQ7StartupStep("ferme");
  SetTimeToKill_t0(Q7TickCount());
  okkillpremieretache = 1;
  // The other processes are asked to end; the first one sees the quit flags and returns by itself.
  AbortProcesses(false);
  if (WaitForProcesses(kTicksBeforeFirstProcessAbort)) return;
  AbortProcesses(true);
  SetTimeToKill_t0(Q7TickCount());
  WaitForProcesses(kTicksForProcessesToEnd);
}
