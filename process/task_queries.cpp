/*
 * Answers questions about the language processes by reading the table of VQ7TaskManager::Get():
 * lookups by number, by toolbox task, by unique ID or by name, counts and names, and a JSON list
 * of every toolbox task with its process data. The lookups by number hand out retained processes;
 * helpers here wrap them with VRefPtr Adopt so that each one is released when it leaves scope.
 * VQ7TaskIterator walks the numbers from 1 up to the greatest one and holds one process at a time.
 * Hiding, showing and bringing a process forward set the process's hidden flag and pass its number
 * on to the process windows. WaitForTaskEnd keeps the calling task serving its messages or the
 * scheduler while it waits.
 */
#include "process/task_queries.h"

#include <string>
#include <vector>

#include "platform/basalt/vcollator.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vtask_mgr.h"
#include "process/process_windows.h"
#include "process/q7_scheduler.h"
#include "process/task_manager.h"

namespace {

VQ7TaskManager* Table() { return VQ7TaskManager::Get(); }

// Takes over the reference GetQ7Task hands out, so it is released when the pointer leaves scope.
kelp::VRefPtr<VQ7Task> Retained(int32_t number) { return kelp::VRefPtr<VQ7Task>::Adopt(GetQ7Task(number)); }

// The type the process list gives a task that is no language process, by its kind tag.
int32_t TypeOfOtherTask(kelp::VTask* task) {
  static constexpr struct {
    kelp::OsType tag;
    int32_t type;
  } kTypes[] = {
      {kelp::MakeOsType("WKPL"), -41}, {kelp::MakeOsType("WKPS"), -42}, {kelp::MakeOsType("SNET"), -43},
      {kelp::MakeOsType("SNSM"), -44}, {kelp::MakeOsType("STRI"), -45}, {kelp::MakeOsType("STRF"), -46},
      {kelp::MakeOsType("STRG"), -47}, {kelp::MakeOsType("STRU"), -48}, {kelp::MakeOsType("STRC"), -49},
      {kelp::MakeOsType("STRM"), -50}, {kelp::MakeOsType("STRL"), -51}, {kelp::MakeOsType("SQLS"), -52},
      {kelp::MakeOsType("SQLN"), -53}, {kelp::MakeOsType("SQLL"), -54}, {kelp::MakeOsType("HTTP"), -55},
      {kelp::MakeOsType("HTLS"), -56}, {kelp::MakeOsType("LOGG"), -57}, {kelp::MakeOsType("HTLF"), -58},
  };
  // The first entry whose tag equals the task's kind gives the type; a task matching no entry gets
  // -39 when it is the main task and -40 otherwise.
  for (const auto& entry : kTypes)
    if (entry.tag == task->GetKind()) return entry.type;
  return task->IsMain() ? -39 : -40;
}

}  // namespace

VQ7Task* GetQ7Task(int32_t number) { return Table()->GetTask(number); }

// A linear scan over every number from 1 up to the greatest, retaining and releasing each process
// probed; 0 for a null task or a task that belongs to no process.
int32_t getprocessid(kelp::VTask* task) {
  if (!task) return 0;
  int32_t greatest = Table()->GetGreatestPID();
  for (int32_t number = 1; number <= greatest; ++number) {
    auto process = Retained(number);
    if (process && process->GetTask() == task) return number;
  }
  return 0;
}

VQ7Task* GetTaskuserForTask(kelp::VTask* task) {
  int32_t number = getprocessid(task);
  if (number <= 0) return nullptr;
  VQ7Task* process = GetQ7Task(number);
  // The slot may have changed hands since the number was found.
  if (process && process->GetTask() != task) {
    process->Release();
    return nullptr;
  }
  return process;
}

// Null unless the process in that slot has the unique ID given and is running, so a number reused
// by a newer process, or a process still starting, is not answered.
VQ7Task* GetTaskuserForIndexAndID(int32_t number, uint32_t uniqueID) {
  VQ7Task* process = GetQ7Task(number);
  if (process && (uint32_t(process->GetUniqueID()) != uniqueID || process->GetStartState() != VQ7Task::kRunning)) {
    process->Release();
    return nullptr;
  }
  return process;
}

bool IsValidTaskID(int32_t number) { return Table()->IsValidPID(number); }
int32_t GetGreatestQ7TaskID() { return Table()->GetGreatestPID(); }
bool HasActiveQ7Tasks() { return Table()->HasActiveTasks(); }
int32_t CountActiveQ7Tasks() { return Table()->CountActiveTasks(); }
void GetTaskName(int32_t number, kelp::VString& name) { Table()->GetTaskName(number, name); }

taskusertype getprocesstype(int32_t number) {
  auto process = Retained(number);
  // A number that holds no process gives kind 0.
  return process ? process->GetKind() : 0;
}

void settasktype(int32_t number, taskusertype kind) {
  if (auto process = Retained(number)) process->SetKind(kind);
}

int32_t FindQ7TaskByName(const kelp::VString& name) {
  kelp::VCollator* collator = kelp::VCollator::GetCurrent();
  // The first process in number order whose name the current collator's EqualString_Like matches;
  // 0 when none matches.
  for (VQ7TaskIterator it; it.GetTask(); it._Next())
    if (collator->EqualString_Like(it.GetTask()->GetTask()->GetName(), name, false)) return it.GetNumber();
  return 0;
}

int16_t CountUserProcesses() {
  int16_t count = 0;
  for (VQ7TaskIterator it; it.GetTask(); it._Next()) {
    taskusertype kind = it.GetTask()->GetKind();
    // Processes of kind -31, of kTaskKindTimer and of kind -15 are not counted.
    if (kind != -31 && kind != kTaskKindTimer && kind != -15) ++count;
  }
  return count;
}

void GetTaskSystemID(kelp::VTask* task, kelp::VString& out) {
  out = kelp::VString();
  // A null task leaves out empty; any other task gives its system ID written in decimal.
  if (task) out = kelp::VString(std::to_string(static_cast<long long>(task->GetSystemID())).c_str());
}

int32_t TaskUserStateToQ7ProcessState(kelp::TaskUserState state) {
  // Several user states share one process state: 3 and 4 both give 2, 5, 7 and 8 give 4, and any
  // state not listed gives 0.
  switch (state) {
    case 1: return 1;
    case 2: return 5;
    case 3:
    case 4: return 2;
    case 5:
    case 7:
    case 8: return 4;
    case 6: return 3;
    case 9: return 7;
    default: return 0;
  }
}

kelp::VJSONArray* CreateProcessesJSONArray() {
  auto* array = new kelp::VJSONArray();
  std::vector<kelp::VRefPtr<kelp::VTask>> tasks;
  // Lists every toolbox task, not only language processes: a task of no process gets number 0, ID
  // 0, visible false and the type from TypeOfOtherTask.
  kelp::VTaskMgr::Get()->GetTasks(tasks);
  for (const auto& task : tasks) {
    auto process = kelp::VRefPtr<VQ7Task>::Adopt(GetTaskuserForTask(task.Get()));
    kelp::VString name = task->GetName();
    // Only the main task gets a name in place of an empty one; other unnamed tasks keep the empty
    // name.
    if (task->IsMain() && name.IsEmpty()) name = kelp::VString("Main");
    kelp::VString systemID;
    GetTaskSystemID(task.Get(), systemID);
    double user = 0, system = 0;
    task->GetCPUTimes(user, system);
    auto* object = new kelp::VJSONObject();
    object->SetProperty(kelp::VString("name"), kelp::VJSONValue(name));
    object->SetProperty(kelp::VString("sessionID"), kelp::VJSONValue(kelp::VString()));
    object->SetProperty(kelp::VString("number"), kelp::VJSONValue(double(process ? process->GetNumber() : 0)));
    object->SetProperty(kelp::VString("ID"), kelp::VJSONValue(double(process ? process->GetUniqueID() : 0)));
    object->SetProperty(kelp::VString("visible"), kelp::VJSONValue(bool(process && !process->IsHidden())));
    object->SetProperty(kelp::VString("systemID"), kelp::VJSONValue(systemID));
    object->SetProperty(kelp::VString("type"),
                        kelp::VJSONValue(double(process ? process->GetKind() : TypeOfOtherTask(task.Get()))));
    object->SetProperty(kelp::VString("state"),
                        kelp::VJSONValue(double(TaskUserStateToQ7ProcessState(task->GetUserState()))));
    object->SetProperty(kelp::VString("cpuUsage"), kelp::VJSONValue(task->GetCPUUsage()));
    object->SetProperty(kelp::VString("cpuTime"), kelp::VJSONValue(user + system));
    object->SetProperty(kelp::VString("preemptive"), kelp::VJSONValue(bool(!task->IsFiber())));
    array->Push(kelp::VJSONValue(object));
    // Drops the reference from new once the object is in the array; the caller owns the array that
    // is returned.
    object->Release();
  }
  return array;
}

int16_t HideQ7Task(int32_t number) {
  // Numbers 1 and below are never hidden, and 0 is returned for them.
  if (number <= 1) return 0;
  auto process = Retained(number);
  if (!process) return 0;
  int16_t result = Q7ProcessWindows().HideProcessWindows(number);
  // The hidden flag is set only when hiding the windows answered 0; any other result is returned
  // and the flag is left unchanged.
  if (result == 0) process->SetHidden(true);
  return result;
}

// The flag is cleared before the windows are shown, with no check of what showing them answers.
void ShowQ7Task(int32_t number) {
  auto process = Retained(number);
  if (!process) return;
  process->SetHidden(false);
  Q7ProcessWindows().ShowProcessWindows(number);
}

void BringQ7TaskToFront(int32_t number, VQ7Database* database) {
  auto process = Retained(number);
  // A hidden process is not brought forward.
  if (!process || process->IsHidden()) return;
  // The process's own language context stands for its context in the database.
  Q7ProcessWindows().BringProcessWindowsToFront(number, database ? process->GetLanguageContext() : nullptr);
}

void WaitTaskTermination(int32_t number, uint32_t uniqueID) {
  auto process = Retained(number);
  // The unique ID check keeps a number reused by a newer process from being waited on.
  if (!process || uint32_t(process->GetUniqueID()) != uniqueID) return;
  kelp::VRefPtr<kelp::VTask> task(process->GetTask());
  // The process reference is dropped before the wait, so that only the toolbox task stays held
  // while it ends.
  process = nullptr;
  WaitForTaskEnd(task.Get());
}

bool WaitForTaskEnd(kelp::VTask* task, int32_t timeoutMs) {
  // A negative timeout means no limit; the clamp to 0 only keeps the deadline from lying in the
  // past.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  kelp::VTask* self = kelp::VTask::GetCurrent();
  while (!task->IsDead()) {
    // A timeout of 0 with a task still alive returns false at the first check.
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
    if (self->IsMain() && VQ7Scheduler::sInstance) {
      // On the main task with the scheduler installed, the wait drives scheduler scans, so the
      // fibers, the awaited one included, keep running.
      VQ7Scheduler::sInstance->scanprocess(true, true);
    } else {
      self->ExecuteMessages();
      kelp::VTaskMgr::YieldNow();
      // A thread of its own without fibers to hand over to: a short sleep instead of a busy loop.
      if (!self->IsFiber()) kelp::VTask::Sleep(1);
    }
  }
  return true;
}

// Positions the iterator on the first process at once; GetTask answering null marks the end.
VQ7TaskIterator::VQ7TaskIterator() { _Next(); }

VQ7TaskIterator::~VQ7TaskIterator() {
  if (fTask) fTask->Release();
}

// Releases the process held so far before moving on, so the iterator holds at most one reference.
void VQ7TaskIterator::_Next() {
  if (fTask) fTask->Release();
  fTask = nullptr;
  if (fNumber < 0) return;
  // The greatest number is read again on each call, so a process added during the walk with a
  // higher number is still reached.
  int32_t greatest = GetGreatestQ7TaskID();
  while (fNumber < greatest) {
    ++fNumber;
    fTask = GetQ7Task(fNumber);
    if (fTask) return;
  }
  // Marks the end, so that any further call returns at once with no process held.
  fNumber = -1;
}

StMessageOffSetter::StMessageOffSetter(bool off) {
  // Only the main task or a fiber changes the flag, and only while rurar is set; any other caller
  // records nothing.
  if (!kelp::VTask::GetCurrent()->IsFiber() && !kelp::VTask::GetCurrent()->IsMain()) return;
  if (!rurar) return;
  fNumber = rurar->GetNumber();
  fSavedOff = rurar->GetMessagesOff() ? 1 : 0;
  rurar->SetMessagesOff(off);
}

StMessageOffSetter::~StMessageOffSetter() {
  if (fNumber < 0 || !rurar) return;
  // Restores the saved flag only when rurar still has the number recorded; when another process
  // has become rurar since, its flag is left as it is.
  if (rurar->GetNumber() == fNumber) rurar->SetMessagesOff(fSavedOff != 0);
}
