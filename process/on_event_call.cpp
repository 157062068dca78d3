// The on-event-call process and its controllers, one per open database.
#include "process/on_event_call.h"

#include <cmath>
#include <map>
#include <mutex>

#include "core/value/champvar.h"
#include "language/runtime/language_context.h"
#include "language/runtime/variables.h"
#include "platform/basalt/vtask.h"
#include "platform/vistra/vevent.h"
#include "process/controller_services.h"
#include "process/process_windows.h"
#include "process/q7_event.h"
#include "process/q7_scheduler.h"
#include "process/q7_task.h"
#include "process/q7_task_launch.h"
#include "process/task_queries.h"
#include "process/window_records.h"
#include "structure/method_list.h"
#include "structure/q7_database.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// A single flag shared by every controller's process. The loop sets it true before each event, the
// discard command clears it, and _CallOnEvenProc reads it once the method has returned.
std::atomic<bool> sKeepEvent{true};

// Guards the exchange of a controller's method against a reader taking its reference.
std::mutex sMethodLock;

std::mutex sControllersLock;
// Each value holds the reference made by new in GetOnEventCallBackController;
// ForgetOnEventCallBackController erases the entry and drops that reference.
std::map<VQ7Database*, VOnEventCallBackController*> sControllers;  // retained

// The system variables the process sets before each call.
const char* const kVariables[] = {"Mousedown", "Mousex", "Mousey", "Mouseproc", "Keycode", "Modifiers"};
// Indices into kVariables, so the two must list the names in the same order.
enum { kMousedown, kMousex, kMousey, kMouseproc, kKeycode, kModifiers };

// With a null context nothing is set. The value goes into a fresh longint cell passed with
// kSetValueTakePayload; only when SetVariable returns nonzero does this function call effcv on the
// cell itself.
void SetLong(VDBLanguageContext* context, int which, int32_t value) {
  if (!context) return;
  ChampVar cell;
  BuildEmptyCV(kCV_Longint, 0, cell);
  CVSet<int32_t>(cell, kCVOff_Payload, value);
  if (context->SetVariable(1, VString(kVariables[which]), 0, &cell, kSetValueTakePayload) != 0) effcv(cell);
}

// All six are written for every event, so nothing is left over from the previous one: a key press
// sets the mouse values to 0, and a click sets Keycode to 0.
void SetAll(VDBLanguageContext* context, int32_t down, int32_t x, int32_t y, int32_t process, int32_t key,
            int32_t modifiers) {
  SetLong(context, kMousedown, down);
  SetLong(context, kMousex, x);
  SetLong(context, kMousey, y);
  SetLong(context, kMouseproc, process);
  SetLong(context, kKeycode, key);
  SetLong(context, kModifiers, modifiers);
}

// False when there are no controller services.
bool QuitRequested() {
  IQ7ControllerServices* services = GetQ7ControllerServices();
  return services && services->IsQuitRequested();
}

}  // namespace

void SetKeepEvent(bool keep) { sKeepEvent.store(keep); }
bool GetKeepEvent() { return sKeepEvent.load(); }

// ================================================================================================
// The controllers of the databases

VOnEventCallBackController* GetOnEventCallBackController(VQ7Database* database) {
  if (!database) return nullptr;
  std::lock_guard lock(sControllersLock);
  // The first request for a database inserts a null entry, which is filled here. The caller
  // borrows the pointer and gets no reference of its own.
  VOnEventCallBackController*& controller = sControllers[database];
  if (!controller) controller = new VOnEventCallBackController();
  return controller;
}

void ForgetOnEventCallBackController(VQ7Database* database) {
  VOnEventCallBackController* controller = nullptr;
  {
    std::lock_guard lock(sControllersLock);
    auto it = sControllers.find(database);
    // A database with no controller is ignored.
    if (it == sControllers.end()) return;
    controller = it->second;
    sControllers.erase(it);
  }
  // The kill and release happen outside sControllersLock, after the entry is gone.
  controller->KillTask();
  controller->Release();
}

// ================================================================================================
// VOnEventCallBackController

VOnEventCallBackController::~VOnEventCallBackController() {
  if (VMethodInfo_resource* method = fMethod.exchange(nullptr)) method->Release();
}

int32_t VOnEventCallBackController::GetProcessNumber() const {
  VQ7TaskConcrete* process = fProcess.load();
  return process ? process->GetNumber() : 0;
}

// fProcess is not retained, so it is trusted only when the task registered under its number is
// that same object. Any other result, including null, yields null.
kelp::VTask* VOnEventCallBackController::RetainVTask() {
  VQ7TaskConcrete* process = fProcess.load();
  if (!process) return nullptr;
  auto found = VRefPtr<VQ7Task>::Adopt(GetQ7Task(process->GetNumber()));
  if (found.Get() != process) return nullptr;
  kelp::VTask* task = found->GetTask();
  if (task) task->Retain();
  return task;
}

bool VOnEventCallBackController::IsActive() {
  auto task = VRefPtr<kelp::VTask>::Adopt(RetainVTask());
  return task && !task->IsDead() && !task->IsDying();
}

// After Kill, the task's message queue is signalled so that a loop waiting on messages returns and
// tests IsDying.
void VOnEventCallBackController::KillTask() {
  auto task = VRefPtr<kelp::VTask>::Adopt(RetainVTask());
  if (!task) return;
  task->Kill();
  task->SetMessageQueueEvent();
}

bool VOnEventCallBackController::Start(VQ7Database* database, const VString& processName, const VString& methodName) {
  // 1. The method, swapped in for the running loop's next event.
  VMethodInfo_resource* method = database ? database->RetainRunnableMethodInfo(methodName) : nullptr;
  VMethodInfo_resource* previous;
  {
    std::lock_guard lock(sMethodLock);
    // The method is swapped before the process is looked at, so a loop that is already running
    // calls the new method from its next event onward.
    previous = fMethod.exchange(method);
    fMethodName = methodName;
  }
  // The old method is released after the lock is dropped. A reader that took its own reference
  // under the lock keeps the method alive.
  if (previous) previous->Release();

  // 2. A running process keeps going under its new name; one that is ending is let go first.
  if (auto task = VRefPtr<kelp::VTask>::Adopt(RetainVTask())) {
    // A live process keeps its number and only its name changes.
    if (!task->IsDying() && !task->IsDead()) {
      task->SetName(processName);
      return true;
    }
    const int32_t number = GetProcessNumber();
    // The dying process gets a command and is then waited for. That is up to 20000 ms in 10 ms
    // steps (2000 rounds). On the main task messages are executed instead of sleeping. After the
    // limit, a new process is started anyway.
    PostQ7Command(number, 0, 0, 0);
    for (int i = 0; i < 20000 && !task->IsDead(); i += 10) {
      if (kelp::VTask::GetCurrent() == kelp::VTask::GetMain())
        kelp::VTask::GetCurrent()->ExecuteMessagesWithTimeout(10);
      else
        kelp::VTask::Sleep(10);
    }
  }

  // 3. A new process, local when its name says so.
  uint32_t flags = VTaskStartupOptions::kBaseContextFlag | VTaskStartupOptions::kBaseWindow |
                   VTaskStartupOptions::kBaseContext | VTaskStartupOptions::kLanguageContexts |
                   VTaskStartupOptions::kWaitForStart;
  // For example, "$Events" drops kBaseContextFlag, while "Events" or an empty name keeps it.
  if (!processName.IsEmpty() && processName.BeginsWith(VString("$"))) flags &= ~VTaskStartupOptions::kBaseContextFlag;
  // The controller travels as the argument to _RunProc. A result above 0 is the new process
  // number.
  return NewQ7Task(&VOnEventCallBackController::_RunProc, 0, processName, kTaskKindOnEventCall, flags, this,
                   nullptr) > 0;
}

void VOnEventCallBackController::_RunProc(VQ7TaskConcrete* process, kelp::IRefCountable* argument) {
  // An argument that is not a controller returns at once, so the process ends without taking
  // events.
  if (auto* controller = dynamic_cast<VOnEventCallBackController*>(argument)) controller->_Run(process);
}

void VOnEventCallBackController::_Run(VQ7TaskConcrete* process) {
  // 1.
  fProcess.store(process);
  // The context may be null; SetLong and the other uses all check it.
  VDBLanguageContext* context = process->GetLanguageContext();
  SetAll(context, 0, 0, 0, 0, 0, 0);
  const int32_t number = process->GetNumber();
  // Makes this process the one that key and mouse events are queued to first; the final step
  // undoes it.
  setpriorityevent(number);
  kelp::VTask* task = process->GetTask();

  // 2.
  while (!task->IsDying() && !task->IsDead() && !QuitRequested()) {
    // Reset before each wait, so a discard only affects the event during which it ran.
    SetKeepEvent(true);
    task->ExecuteMessages();
    SetCurrentQ7Event(nullptr);
    if (VQ7Scheduler::sInstance)
      VQ7Scheduler::sInstance->WaitForEvent(60);
    else
      task->WaitAndExecuteMessages(16);
    // Without an event the loop goes back to its tests, which is where a kill or quit is noticed.
    auto event = VRefPtr<VQ7Event>::Adopt(getevent(number, true));
    if (!event) continue;
    SetCurrentQ7Event(event.Get());
    if (context) context->SetError(0);
    const EventQ7Record& record = event->GetRecord();
    kelp::VEvent* toolbox = event->GetToolboxEvent();
    switch (event->GetKind()) {
      case kQ7EventKindKey: {
        // Only presses: releases are neither seen nor passed on.
        if (!toolbox || toolbox->GetKind() != kelp::kEventKindKeyDown) break;
        // When the low byte is 16, the key is minus the second byte; for example message 0x7A10
        // gives -122. Otherwise it is the low byte, so 97 gives 97.
        const int32_t low = int32_t(record.message & 0xFF);
        const int32_t key = low == 16 ? -int32_t((record.message >> 8) & 0xFF) : low;
        SetAll(context, 0, 0, 0, 0, key, KeyModifiersToMacModifiers(toolbox->GetModifiers()));
        _CallOnEvenProc(process, event.Get());
        break;
      }
      case kQ7EventKindMouse: {
        auto* mouse = dynamic_cast<kelp::VMouseEvent*>(toolbox);
        // A release, or an event that is not a mouse event, goes on to its window without a method
        // call.
        if (!mouse || mouse->GetKind() == kelp::kEventKindMouseUp) {
          processpostevent(event.Get());
          break;
        }
        kelp::VEventPoint where = mouse->GetScreenPosition();
        VWindowRecord* window = Q7ProcessWindows().FindWindowByHit(where);
        // When no window is hit, the last window on this process's own stack is used.
        if (!window) window = Q7ProcessWindows().GetLastStackWindow(number);
        // Window-relative position: screen (150,160) in a frame whose left and top are 100 gives
        // (50,60).
        if (window) {
          where.x -= window->GetFrame().left;
          where.y -= window->GetFrame().top;
        }
        // Mouseproc is -1 when no window was found.
        const int32_t owner = window ? Q7ProcessWindows().GetOwner(window) : -1;
        int32_t modifiers = KeyModifiersToMacModifiers(mouse->GetModifiers());
        // Button 2 adds the control key to the modifiers.
        if (mouse->GetButtonNumber() == 2) modifiers += kQ7MacControlKey;
        SetAll(context, 1, int32_t(std::trunc(where.x)), int32_t(std::trunc(where.y)), owner, 0, modifiers);
        _CallOnEvenProc(process, event.Get());
        break;
      }
      case 0:
        if (record.what == kQ7WhatNextMouseUp)
          processpostevent(event.Get());
        else
          event->Execute();
        break;
      default:
        event->Execute();
        break;
    }
  }
  // 3.
  SetCurrentQ7Event(nullptr);
  if (context) context->Reset();
  VQ7TaskConcrete* self = process;
  // The slot and the priority are cleared only while fProcess still names this process, so a
  // process stored by a later start is left alone.
  if (fProcess.compare_exchange_strong(self, nullptr)) setpriorityevent(-1);
}

void VOnEventCallBackController::_CallOnEvenProc(VQ7TaskConcrete* process, VQ7Event* event) {
  VRefPtr<VMethodInfo_resource> method;
  {
    std::lock_guard lock(sMethodLock);
    // The reference is taken while the lock is held, so a concurrent Start cannot release the
    // method between the load and the retain.
    method = VRefPtr<VMethodInfo_resource>(fMethod.load());
  }
  // Without a method the event is dropped.
  if (!method) return;
  // Keeps the event alive across the method call.
  VRefPtr<VQ7Event> keep(event);
  VDBLanguageContext* context = process->GetLanguageContext();
  // With no language context, the event is neither handled nor passed on.
  if (!context) return;
  // A method that fails ends the process after this event.
  if (context->ExecuteProjectMethod(method.Get(), 0, nullptr, nullptr, nullptr, 0, 0) != 0) process->GetTask()->Kill();
  context->HideDebugWindow();
  // The flag is false only when the discard command ran during the method.
  if (GetKeepEvent()) processpostevent(event);
}
