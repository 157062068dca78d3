// VQ7FileManager: the documents opened by the document commands, by document number.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/basalt/vobject.h"

class VQ7FileManager : public kelp::IRefCountable {
 public:
  VQ7FileManager();
  // Removes the document with that number (closing it); false when there is none.
  bool RemoveFileByID(int32_t id);

 protected:
  ~VQ7FileManager() override;

 private:
  std::mutex fLock;
  std::map<int32_t, kelp::IRefCountable*> fFiles;  // retained documents by number
};
