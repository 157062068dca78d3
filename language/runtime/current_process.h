// What the language and the data contexts read of the process the calling task runs: the process
// itself (VLanguageProcess, implemented by the process object above), whether the task runs one at
// all, and that process's data context, language context and live error disablers.
//
// The process floor binds its process object to the task (SetCurrentLanguageProcess); the request
// word is kept here so that the line loop asks for pending requests without a call.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/basalt/vobject.h"

namespace kelp {
class VString;
}

class VDBBaseContext;
class VDBLanguageContext;
class VSecurityToken;

class VLanguageProcess : public kelp::IRefCountable {
 public:
  // Serves the first pending request (see ServeRequests); nothing when none is pending, which the
  // line loop asks at every line.
  void CheckThingsToDo() {
    if (GetRequests() != 0) ServeRequests();
  }
  uint32_t GetRequests() const { return fRequests.load(std::memory_order_acquire); }

  // The process's number in the process table; 0 for a process the table did not make.
  virtual int32_t GetProcessNumber() const = 0;
  // The process's name as the process table knows it.
  virtual void GetProcessName(kelp::VString& name) const = 0;
  // The process's data context and language context (borrowed); null until the database makes them.
  virtual VDBBaseContext* GetProcessBaseContext() const = 0;
  virtual VDBLanguageContext* GetProcessLanguageContext() const = 0;
  // The login token with a new reference; null when none.
  virtual VSecurityToken* RetainProcessLoginToken() const = 0;
  // Queues a resource notification, from any task; the process runs its queue itself.
  virtual void PostResourceNotification(void (*function)(uint32_t, int32_t, int16_t), uint32_t a, int32_t b,
                                        int16_t c) = 0;
  virtual void ExecuteResourceNotifications() = 0;

  // Whether the debugger's trace window closes before a plug-in command runs; 1 at creation.
  uint8_t GetCloseTraceBeforePluginCalls() const { return fCloseTraceBeforePluginCalls; }
  void SetCloseTraceBeforePluginCalls(uint8_t value) { fCloseTraceBeforePluginCalls = value; }

  // The number of live error disablers of the process: while above 0, its errors are recorded, never
  // shown to the user.
  int32_t GetErrorDisablerDepth() const { return fErrorDisablerDepth; }
  void RaiseErrorDisablerDepth() { ++fErrorDisablerDepth; }
  void LowerErrorDisablerDepth() { --fErrorDisablerDepth; }

  // The number of language formulas the engine is evaluating in the process right now (per-record
  // query criteria, sort keys, computed columns): raised before each evaluation, lowered after.
  int32_t GetEngineEvaluationDepth() const { return fEngineEvaluationDepth; }
  void RaiseEngineEvaluationDepth() { ++fEngineEvaluationDepth; }
  void LowerEngineEvaluationDepth() {
    if (fEngineEvaluationDepth > 0) --fEngineEvaluationDepth;
  }

 protected:
  ~VLanguageProcess() override = default;
  // Serves the first pending request; called only while one is pending.
  virtual void ServeRequests() = 0;

  std::atomic<uint32_t> fRequests{0};  // request bits, set from any thread
  uint8_t fCloseTraceBeforePluginCalls = 1;
  int32_t fErrorDisablerDepth = 0;     // live StLanguageContextErrorDisabler of the process
  int32_t fEngineEvaluationDepth = 0;  // formulas the engine is evaluating in the process
};

// The process the calling task runs, or null when it is not a language process.
VLanguageProcess* GetCurrentLanguageProcess();
// Binds process to the calling task (null unbinds).
void SetCurrentLanguageProcess(VLanguageProcess* process);

// The process of number in the process table, with a new reference; null when none. The process
// floor installs the lookup as it makes its first process: until then there is none to find.
VLanguageProcess* RetainLanguageProcess(int32_t number);
void SetLanguageProcessFinder(VLanguageProcess* (*retain)(int32_t number));

// Whether the calling task runs a language process.
bool RunsLanguageProcess();
// The data context and the language context of the calling task's process; null without one.
VDBBaseContext* GetCurrentProcessBaseContext();
VDBLanguageContext* GetCurrentProcessLanguageContext();
// The live error disablers of the calling task's process (its errors are recorded, never shown,
// while above 0); -1 without a process.
int32_t GetCurrentProcessErrorDisablerDepth();
