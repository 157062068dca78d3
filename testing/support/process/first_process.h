// The process a test opens a database from, as the program's first process does, and what quitting
// does with its contexts before the database closes.
#pragma once

#include "language/runtime/language_context.h"
#include "platform/basalt/vobject.h"
#include "process/q7_task.h"

namespace process_test {

// A new process, current on this thread.
inline kelp::VRefPtr<VQ7TaskConcrete> BeginFirstProcess() {
  auto process = kelp::VRefPtr<VQ7TaskConcrete>::Adopt(new VQ7TaskConcrete());
  SetCurrentQ7Task(process.Get());
  return process;
}

// Lets the process's contexts and login go, makes no process current and drops the process.
inline void EndFirstProcess(kelp::VRefPtr<VQ7TaskConcrete>& process) {
  if (!process) return;
  if (VDBLanguageContext* context = process->GetLanguageContext()) context->ReleaseComponentContexts();
  process->SetLanguageContext(nullptr);
  process->SetBaseContext(nullptr);
  process->SetEngineContext(nullptr);
  process->SetLoginToken(nullptr);
  SetCurrentQ7Task(nullptr);
  process = nullptr;
}

}  // namespace process_test
