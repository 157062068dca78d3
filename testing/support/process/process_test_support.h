// What the tests of processes share: waiting for a condition or for a process's end while the
// cooperative processes run, and launching a harness method in a new process.
#pragma once

#include <chrono>
#include <utility>
#include <string>
#include <vector>

#include "structure/q7_database.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vuuid.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"
#include "structure/method_list.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"

namespace process_test {

// The options of a process with its contexts.
constexpr uint32_t kContexts = VTaskStartupOptions::kBaseContext | VTaskStartupOptions::kLanguageContexts;

// Waits up to about seconds for condition, letting the cooperative processes run and executing the
// main task's messages (a thread starts its fibers through them).
template <class Condition>
bool WaitUntil(Condition condition, int seconds = 10) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    kelp::VTask::GetCurrent()->ExecuteMessagesWithTimeout(1);
  }
  return true;
}

// Waits until the process has ended.
inline void WaitForEnd(VQ7Task* process) {
  while (!process->GetTask()->IsDead()) kelp::VTask::Sleep(1);
}

// The runnable project method of that name in the harness's database.
inline kelp::VRefPtr<VMethodInfo_resource> Method(VLanguageHarness& harness, const char* name) {
  return kelp::VRefPtr<VMethodInfo_resource>::Adopt(
      harness.GetDatabase()->RetainRunnableMethodInfo(kelp::VString(name)));
}

// Launches method in a new process of kind 4 with flags and arguments (taken: freed here); the
// process's number, negative when it could not start.
inline int32_t LaunchNumber(VLanguageHarness& harness, const char* method, uint32_t flags,
                            std::vector<ChampVar> arguments = {}, Q7TaskEntry entry = nullptr,
                            uint32_t* outUniqueID = nullptr) {
  std::vector<ChampVar> cells(arguments.size() + 1);
  BuildEmptyCV(kCV_Undefined, 0, cells[0]);
  for (size_t i = 0; i < arguments.size(); ++i) cells[i + 1] = arguments[i];
  int32_t number = LaunchMethodTask(Method(harness, method).Get(), 0, kelp::VString(method), kTaskKindNewProcess, flags,
                                    int32_t(arguments.size()), cells.data(), outUniqueID, entry, nullptr, kelp::VUUID());
  for (ChampVar& cell : cells) effcv(cell);
  return number;
}

// As LaunchNumber; the process, or null (also when it has already ended).
inline kelp::VRefPtr<VQ7Task> Launch(VLanguageHarness& harness, const char* method, uint32_t flags,
                                      std::vector<ChampVar> arguments = {}, Q7TaskEntry entry = nullptr,
                                      uint32_t* outUniqueID = nullptr) {
  int32_t number = LaunchNumber(harness, method, flags, std::move(arguments), entry, outUniqueID);
  if (number < 0) return {};
  return kelp::VRefPtr<VQ7Task>::Adopt(VQ7TaskManager::Get()->GetTask(number));
}

// Whether the process of that number has ended (or is no longer listed).
inline bool Ended(int32_t number) {
  auto process = kelp::VRefPtr<VQ7Task>::Adopt(VQ7TaskManager::Get()->GetTask(number));
  return !process || process->GetTask()->IsDead();
}

using test_cells::Real;
using test_cells::Text;

}  // namespace process_test
