// VQ7FileManager: the documents opened by the document commands, by document number.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/basalt/vobject.h"

// An open document as the commands that read and write at its position see it. Documents come with
// the document commands.
class VQ7OpenDocument : public kelp::IRefCountable {
 public:
  // The current position (bytes from the start).
  virtual int64_t GetPosition() const = 0;
};

class VQ7FileManager : public kelp::IRefCountable {
 public:
  VQ7FileManager();
  // The open document with that number, or null (the manager keeps its reference).
  VQ7OpenDocument* GetFileByID(int32_t id);
  // Removes the document with that number (closing it); false when there is none.
  bool RemoveFileByID(int32_t id);

 protected:
  ~VQ7FileManager() override;

 private:
  std::mutex fLock;
  std::map<int32_t, kelp::IRefCountable*> fFiles;  // retained documents by number
};
