// The language commands on process information (number, name, state, time, origin, counts, activity)
// and process control (pause, resume, delay, hide, show, bring to the front). Four of them ask the
// server when the database is a remote client.
#include <cmath>
#include <cstdint>

#include "language/runtime/command_parameters.h"
#include "language/runtime/language_errors.h"
#include "structure/q7_request.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "process/process_commands.h"
#include "process/process_windows.h"
#include "process/q7_task.h"
#include "process/task_manager.h"
#include "process/task_queries.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

constexpr int32_t kStateEnded = -1;       // a number that was used; its process has ended
constexpr int32_t kStateNeverUsed = -100;  // below 1 or above the greatest number handed out
constexpr int32_t kActionHideProcess = 101;  // action text of group 91
constexpr int16_t kRequestCountUsers = 40;
constexpr int16_t kRequestCountUserProcesses = 41;
constexpr int16_t kRequestFindProcess = 67;

// The process number parameter 1 names, with its process (null when it has none).
VRefPtr<VQ7Task> ProcessParam(runtimeq7Link* link, int32_t* number) {
  *number = GetLongParam(link, 1);
  return VRefPtr<VQ7Task>::Adopt(*number >= 1 ? GetQ7Task(*number) : nullptr);
}

int32_t ProcessState(int32_t number, VQ7Task* process) {
  if (number < 1) return kStateNeverUsed;
  if (process) return TaskUserStateToQ7ProcessState(process->GetTask()->GetUserState());
  return number > GetGreatestQ7TaskID() ? kStateNeverUsed : kStateEnded;
}

// Sends a request with an empty body (or the body write) and reads its answer with read; false when
// the exchange failed, the answer then staying as it was.
template <class Write, class Read>
bool AskServer(int16_t number, Write write, Read read) {
  StQ7Request request(number);
  write(request->GetOutputStream());
  if (request->Send() != 0) return false;
  return read(request->GetInputStream()) == kelp::VE_OK;
}

}  // namespace

void do_processid(runtimeq7Link* link) {
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  int32_t number = process ? process->GetNumber() : kelp::VTask::GetCurrent()->IsMain() ? 0 : -1;
  returnLong(link, number);
}

void do_CurrentProcessName(runtimeq7Link* link) { returnString(link, kelp::VTask::GetCurrent()->GetName()); }

void do_nbprocess(runtimeq7Link* link) { returnLong(link, GetGreatestQ7TaskID()); }

void do_processstate(runtimeq7Link* link) {
  int32_t number = 0;
  auto process = ProcessParam(link, &number);
  returnLong(link, ProcessState(number, process.Get()));
}

void do_getprocessinfo(runtimeq7Link* link) {
  int32_t number = 0;
  auto process = ProcessParam(link, &number);
  VString name;
  int32_t state = ProcessState(number, process.Get());
  double time = 0;
  bool visible = false, preemptive = false;
  int32_t uniqueID = 0, kind = 0;
  if (process) {
    kelp::VTask* task = process->GetTask();
    name = task->GetName();
    double user = 0, system = 0;
    if (task->GetCPUTimes(user, system)) time = (user + system) * 60;
    visible = !process->IsHidden();
    preemptive = process->IsPreemptive();
    uniqueID = int32_t(process->GetUniqueID());
    kind = process->GetKind();
  } else if (state == kStateEnded) {
    GetTaskName(number, name);
    visible = true;
  }
  SetStringParam(link, 2, name);
  SetLongParam(link, 3, state);
  SetRealParam(link, 4, time);
  if (link->fParameterCount < 5) return;
  if (IsNumericalKind(GetParamKind(link, 5)))
    SetLongParam(link, 5, (visible ? 1 : 0) + (preemptive ? 2 : 0));
  else
    SetBoolParam(link, 5, visible);
  if (link->fParameterCount >= 6) SetLongParam(link, 6, uniqueID);
  if (link->fParameterCount >= 7) SetLongParam(link, 7, kind);
}

void do_findtask(runtimeq7Link* link) {
  VString name;
  GetStringParam(link, 1, name);
  int32_t number = 0;
  if (link->IsHostDatabaseRemote() && link->fParameterCount >= 2) {
    kelp::sWORD answer = 0;
    if (AskServer(
            kRequestFindProcess, [&](kelp::VStream* out) { out->PutString(name); },
            [&](kelp::VStream* in) { return in->GetWord(answer); }))
      number = -int32_t(answer);
  } else {
    number = FindQ7TaskByName(name);
  }
  returnLong(link, int16_t(number));
}

void do_countuserprocess(runtimeq7Link* link) {
  int32_t count = 0;
  if (link->IsHostDatabaseRemote()) {
    kelp::sWORD answer = 0;
    if (AskServer(
            kRequestCountUserProcesses, [](kelp::VStream*) {}, [&](kelp::VStream* in) { return in->GetWord(answer); }))
      count = answer;
  } else {
    count = CountUserProcesses();
  }
  returnLong(link, count);
}

void do_countusers(runtimeq7Link* link) {
  int32_t count = 1;  // a stand-alone application has its one user
  if (link->IsHostDatabaseRemote()) {
    kelp::sLONG answer = 0;
    count = AskServer(
                kRequestCountUsers, [](kelp::VStream*) {}, [&](kelp::VStream* in) { return in->GetLong(answer); })
                ? answer
                : 0;
  }
  returnLong(link, count);
}

void do_IsProcessStopped(runtimeq7Link* link) { returnBool(link, kelp::VTask::GetCurrent()->IsDying()); }

void do_GetActivity(runtimeq7Link* link) {
  int32_t options = 0;
  if (link->fParameterCount >= 1) options = GetLongParam(link, 1);
  if (options != 0 && options != 1) {
    returnJSONObject(link, nullptr);
    return;
  }
  auto processes = VRefPtr<kelp::VJSONArray>::Adopt(CreateProcessesJSONArray());
  auto activity = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  activity->SetProperty(VString("processes"), kelp::VJSONValue(processes.Get()));
  returnJSONObject(link, activity.Get());
}

void do_frontmost(runtimeq7Link* link) {
  IQ7ProcessWindows& windows = Q7ProcessWindows();
  VWindowRecord* window = link->fParameterCount >= 1 ? windows.GetFrontDocumentWindow() : windows.GetFrontWindow(false);
  returnLong(link, windows.GetOwner(window));
}

void do_freeze(runtimeq7Link* link) { VQ7TaskManager::Get()->FreezeTask(GetLongParam(link, 1)); }

void do_awake(runtimeq7Link* link) { VQ7TaskManager::Get()->AwakeTask(GetLongParam(link, 1)); }

void do_puttosleep(runtimeq7Link* link) {
  int32_t number = GetLongParam(link, 1);
  double ticks = GetRealParam(link, 2);
  // Ticks in milliseconds, truncated toward zero; a duration beyond 32 bits is the longest one (a
  // NaN none at all), rather than an undefined conversion.
  double ms = std::trunc(ticks * 1000.0 / 60.0);
  int32_t milliseconds = std::isnan(ms) ? 0 : ms >= 2147483647.0 ? INT32_MAX : ms <= -2147483648.0 ? INT32_MIN : int32_t(ms);
  if (milliseconds > 0) {
    VQ7TaskManager::Get()->SleepTask(number, milliseconds);
  } else if (milliseconds == 0) {
    VQ7TaskConcrete* caller = GetCurrentQ7Task();
    if (caller && caller->GetNumber() == number)
      kelp::VTaskMgr::YieldNow();
    else
      VQ7TaskManager::Get()->AwakeTask(number);
  }
}

void do_hideprocess(runtimeq7Link* link) {
  int16_t error = HideQ7Task(GetLongParam(link, 1));
  if (error != 0) procerr7(link->fBlock, kActionHideProcess, error);
}

void do_showprocess(runtimeq7Link* link) { ShowQ7Task(GetLongParam(link, 1)); }

void do_bringtofront(runtimeq7Link* link) { BringQ7TaskToFront(GetLongParam(link, 1), link->GetDatabase()); }
