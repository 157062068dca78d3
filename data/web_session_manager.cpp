// The web processes of the sessions, by engine context.
#include "data/web_session_manager.h"

#include "platform/basalt/vtask.h"

VQ7WebProcess::VQ7WebProcess(kelp::VTask* messagingTask, VLanguageProcess* process)
    : fMessagingTask(messagingTask), fProcess(process) {
  if (fMessagingTask) fMessagingTask->Retain();
}

VQ7WebProcess::~VQ7WebProcess() {
  if (fMessagingTask) fMessagingTask->Release();
}

VQ7WebSessionManager* VQ7WebSessionManager::Get() {
  static VQ7WebSessionManager manager;
  return &manager;
}

VQ7WebProcess* VQ7WebSessionManager::RetainWebProcessWithDBJ6ContextUUID(const kelp::VUUID& contextID, int32_t,
                                                                         const kelp::VString&, const kelp::VUUID&) {
  std::lock_guard<std::mutex> hold(fLock);
  auto found = fProcesses.find(contextID);
  if (found == fProcesses.end()) return nullptr;
  VQ7WebProcess* process = found->second.Get();
  process->Retain();
  return process;
}

void VQ7WebSessionManager::ReleaseWebProcess(VQ7WebProcess* process) {
  if (process) process->Release();
}

void VQ7WebSessionManager::BindWebProcess(const kelp::VUUID& contextID, VQ7WebProcess* process) {
  std::lock_guard<std::mutex> hold(fLock);
  fProcesses[contextID] = kelp::VRefPtr<VQ7WebProcess>(process);
}

void VQ7WebSessionManager::UnbindWebProcess(const kelp::VUUID& contextID) {
  kelp::VRefPtr<VQ7WebProcess> released;
  std::lock_guard<std::mutex> hold(fLock);
  auto found = fProcesses.find(contextID);
  if (found == fProcesses.end()) return;
  released = std::move(found->second);
  fProcesses.erase(found);
}
