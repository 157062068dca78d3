// The utility process: its start, its end and its event loop.
#include "commands/methods/utility_task.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "core/text/localization_manager.h"
#include "language/runtime/database_language.h"
#include "language/runtime/parameter_list.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "process/process_windows.h"
#include "process/q7_event.h"
#include "process/q7_event_hooks.h"
#include "process/q7_event_scope.h"
#include "process/q7_scheduler.h"
#include "process/q7_task.h"
#include "process/q7_task_launch.h"
#include "process/task_queries.h"
#include "structure/q7_database.h"
#include "structure/security_token.h"

using kelp::VString;

namespace {

// The start options of the utility process: base context and its flag, base window, language
// contexts, and the creator waits for the start.
constexpr uint32_t kUtilityTaskFlags = 79;

std::atomic<int32_t> sNumber{-1};        // the number the running process stored; -1: none
std::atomic<bool> sLaunched{false};       // a process was started and has not ended yet
std::atomic<uint32_t> sIdleLimit{kUtilityTaskIdleLimit};
std::mutex sPendingMutex;                 // guards sPending and the store of sNumber by the process
std::vector<uint32_t> sPending;           // commands posted before the process stored its number

std::mutex sHooksMutex;
VUtilityTaskHooks sHooks;

VUtilityTaskHooks Hooks() {
  std::lock_guard<std::mutex> guard(sHooksMutex);
  return sHooks;
}

bool ApplicationRuns() {
  VUtilityTaskHooks hooks = Hooks();
  return (!hooks.isRunning || hooks.isRunning()) && !(hooks.isQuitting && hooks.isQuitting());
}

// Runs On System Event of the application database with event (1 background, 2 foreground) when the
// database defines it.
void RunSystemEventMethod(int32_t event) {
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  if (!application || !application->IsDatabaseMethodDefined(kDatabaseMethod_OnSystemEvent)) return;
  VDBLanguageContext* context = GetProcessLanguageContext(application);
  if (!context) return;
  VLanguageParameterList parameters(2, kCV_Undefined);
  parameters.SetLong(1, event);
  ExecuteDatabaseMethod(application, context, kDatabaseMethod_OnSystemEvent, 1, parameters.GetCells());
}

void HandleEvent(VQ7Event* event) {
  if (event->GetKind() == kQ7EventKindCommand) {
    VQ7Command* command = event->GetCommand();
    if (!command) return;
    if (command->GetCode() == kUtilityCommandBackground) RunSystemEventMethod(1);
    else if (command->GetCode() == kUtilityCommandForeground) RunSystemEventMethod(2);
    else ProcessQ7Command(command);
    return;
  }
  if (drivesaisie(nullptr, event)) return;
  if (event->GetKind() == 0 && event->GetRecord().what == kQ7WhatDragAndDrop) {
    if (auto perform = Hooks().performDrop) perform(event);
  }
}

// Whether the process shows nothing that keeps it alive: no window of its own.
bool ShowsNoWindow(int32_t number) { return Q7ProcessWindows().GetLastStackWindow(number) == nullptr; }

}  // namespace

int32_t LaunchUtilityTask() {
  if (ApplicationRuns()) {
    bool expected = false;
    if (sLaunched.compare_exchange_strong(expected, true)) {
      VString name("Utility Process");
      VString localized;
      if (LocalizeQ7String(178, 1, localized) && !localized.IsEmpty()) name = localized;
      if (NewQ7Task(&UtilityTaskProc, 0, name, kTaskKindUtility, kUtilityTaskFlags, nullptr, nullptr) <= 0) {
        sLaunched.store(false);
      }
    }
  }
  return sNumber.load();
}

void KillUtilityTask() {
  const int32_t number = sNumber.load();
  if (number <= 0) return;
  auto process = kelp::VRefPtr<VQ7Task>::Adopt(GetQ7Task(number));
  if (!process) return;
  kelp::VTask* task = process->GetTask();
  task->Kill();
  task->SetMessageQueueEvent();
  if (VQ7Scheduler::sInstance) VQ7Scheduler::sInstance->WakeUpFiberEventQueue(number);
  kelp::VTaskMgr::YieldNow();
}

int32_t GetUtilityTaskNumber() { return sNumber.load(); }

void PostApplicationActivationToUtilityTask(bool background) {
  const uint32_t code = background ? kUtilityCommandBackground : kUtilityCommandForeground;
  LaunchUtilityTask();
  int32_t number;
  {
    std::lock_guard<std::mutex> guard(sPendingMutex);
    number = sNumber.load();
    // The process takes what is pending once it stored its number; nothing is pending without a
    // process on its way.
    if (number <= 0) {
      if (sLaunched.load()) sPending.push_back(code);
      return;
    }
  }
  PostQ7Command(number, code, 0, 0);
}

void UtilityTaskProc(VQ7TaskConcrete* process, kelp::IRefCountable* argument) {
  (void)argument;
  const int32_t number = process->GetNumber();
  std::vector<uint32_t> pending;
  {
    std::lock_guard<std::mutex> guard(sPendingMutex);
    sNumber.store(number);
    pending.swap(sPending);
  }
  for (uint32_t code : pending) PostQ7Command(number, code, 0, 0);

  // Without a login of its own, the process works under the first process's.
  if (ApplicationRuns()) {
    auto token = kelp::VRefPtr<VSecurityToken>::Adopt(process->GetLoginToken());
    if (!token) {
      auto first = kelp::VRefPtr<VQ7Task>::Adopt(GetQ7Task(1));
      if (first) {
        auto firstToken = kelp::VRefPtr<VSecurityToken>::Adopt(first->GetLoginToken());
        if (firstToken) process->SetLoginToken(firstToken.Get());
      }
    }
  }
  kelp::VTask::ReleaseCurrentActivityToken();

  uint32_t lastEvent = Q7TickCount();
  VQ7EventScope scope;
  while (!process->GetTask()->IsDying()) {
    if (VQ7Event* event = scope.WaitNextQ7Event()) {
      if (!EventDialQ7Palette(event)) {
        lastEvent = Q7TickCount();
        HandleEvent(event);
      }
    } else {
      Q7ProcessWindows().IdleWindows();
    }
    if (Q7TickCount() - lastEvent > sIdleLimit.load() && ShowsNoWindow(number)) break;
  }
  {
    std::lock_guard<std::mutex> guard(sPendingMutex);
    sNumber.store(-1);
    sLaunched.store(false);
  }
}

void SetUtilityTaskHooks(const VUtilityTaskHooks& hooks) {
  std::lock_guard<std::mutex> guard(sHooksMutex);
  sHooks = hooks;
}

void SetUtilityTaskIdleLimit(uint32_t ticks) { sIdleLimit.store(ticks); }
