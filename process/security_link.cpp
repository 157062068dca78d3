// The processes behind a login: the security manager sets the login token of the calling process,
// and with a start-up login that of the other processes, through this link.
#include "process/security_link.h"

#include "process/q7_task.h"
#include "process/task_manager.h"
#include "process/task_queries.h"
#include "structure/security_manager.h"

namespace {

bool SetLoginToken(int32_t number, VSecurityToken* token) {
  if (number <= 0) {
    VQ7TaskConcrete* process = GetCurrentQ7Task();
    if (!process) return false;
    process->SetLoginToken(token);
    return true;
  }
  auto process = kelp::VRefPtr<VQ7Task>::Adopt(GetQ7Task(number));
  if (!process) return false;
  process->SetLoginToken(token);
  return true;
}

void ListProcesses(std::vector<std::pair<int32_t, int32_t>>& out) {
  out.clear();
  VQ7TaskManager* table = VQ7TaskManager::Get();
  int32_t greatest = table->GetGreatestPID();
  for (int32_t number = 1; number <= greatest; ++number) {
    auto process = kelp::VRefPtr<VQ7Task>::Adopt(table->GetTask(number));
    if (process) out.emplace_back(number, process->GetKind());
  }
}

int32_t CurrentProcess() {
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  return process ? process->GetNumber() : 0;
}

}  // namespace

void InstallSecurityProcessLink() {
  static const VSecurityProcessLink link{&SetLoginToken, &ListProcesses, &CurrentProcess, &RetainCurrentLoginToken};
  SetSecurityProcessLink(&link);
}
