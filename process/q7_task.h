// VQ7Task and VQ7TaskConcrete: the process object of a language process, so far the part that its
// language context needs: the toolbox task it runs on, its language context, the requests other
// processes make to it (abort, sleep, freeze) and the count of its live error disablers. The process
// table, which makes these objects and binds them to their tasks, comes with the processes.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/basalt/vobject.h"

namespace kelp {
class VTask;
}
class VDBLanguageContext;

class VQ7Task : public kelp::VObject, public kelp::IRefCountable {
 public:
  // Request bits of the request word.
  static constexpr uint32_t kRequestAbort = 1u << 1;
  static constexpr uint32_t kRequestSleep = 1u << 2;

  // A process running on task (retained; null: the calling task).
  explicit VQ7Task(kelp::VTask* task = nullptr);

  kelp::VTask* GetTask() const { return fTask; }
  // The process's language context (retained); null until the database makes it.
  VDBLanguageContext* GetLanguageContext() const { return fLanguageContext; }
  void SetLanguageContext(VDBLanguageContext* context);

  // ----- Requests, set from any thread and served by the process itself (CheckThingsToDo).
  // Asks the process to stop: the abort request when it has a language context, then its task is
  // killed and woken.
  void Abort();
  // A sleep of ms milliseconds (nothing for 0 or less), or a wait until the process is woken.
  void AskToSleep(int32_t ms);
  void AskToFreeze();
  uint32_t GetRequests() const { return fRequests.load(std::memory_order_acquire); }
  // Serves the first pending request, sleep before abort: one request per call.
  void CheckThingsToDo();
  // Sleeps ms milliseconds, or waits until the task's message queue is signalled when ms is 0 or
  // less, executing the task's messages meanwhile.
  void FreezeOrSleep(int32_t ms);

  // Whether the debugger's trace window closes before a plug-in command runs; 1 at creation.
  uint8_t GetCloseTraceBeforePluginCalls() const { return fCloseTraceBeforePluginCalls; }
  void SetCloseTraceBeforePluginCalls(uint8_t value) { fCloseTraceBeforePluginCalls = value; }

 protected:
  ~VQ7Task() override;

 private:
  kelp::VTask* fTask;                              // retained
  VDBLanguageContext* fLanguageContext = nullptr;  // retained
  std::atomic<uint32_t> fRequests{0};              // kRequest... bits
  int32_t fSleepDuration = 0;                      // ms of a sleep; -1 a freeze; written before the bit
  uint8_t fCloseTraceBeforePluginCalls = 1;
};

class VQ7TaskConcrete : public VQ7Task {
 public:
  using VQ7Task::VQ7Task;

  // The number of live error disablers of the process: while above 0, its errors are recorded, never
  // shown to the user.
  int32_t GetErrorDisablerDepth() const { return fErrorDisablerDepth; }
  void RaiseErrorDisablerDepth() { ++fErrorDisablerDepth; }
  void LowerErrorDisablerDepth() { --fErrorDisablerDepth; }

 private:
  int32_t fErrorDisablerDepth = 0;  // live StLanguageContextErrorDisabler of the process
};

// The process the calling task runs, or null when it is not a language process.
VQ7TaskConcrete* GetCurrentQ7Task();
// Binds process to the calling task (null unbinds); the process table does it for the tasks it starts.
void SetCurrentQ7Task(VQ7TaskConcrete* process);
