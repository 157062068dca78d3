// VQ7FileManager: the table of open documents.
#include "commands/file_manager.h"

VQ7FileManager::VQ7FileManager() = default;

VQ7FileManager::~VQ7FileManager() {
  for (auto& [id, file] : fFiles) file->Release();
}

bool VQ7FileManager::RemoveFileByID(int32_t id) {
  kelp::IRefCountable* file = nullptr;
  {
    std::lock_guard<std::mutex> lock(fLock);
    auto found = fFiles.find(id);
    if (found == fFiles.end()) return false;
    file = found->second;
    fFiles.erase(found);
  }
  file->Release();
  return true;
}

VQ7OpenDocument* VQ7FileManager::GetFileByID(int32_t id) {
  std::lock_guard<std::mutex> lock(fLock);
  auto found = fFiles.find(id);
  return found == fFiles.end() ? nullptr : dynamic_cast<VQ7OpenDocument*>(found->second);
}
