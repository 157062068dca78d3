// VQ7SemaphoreList: the named semaphores of a language root. The semaphores and their operations
// come with the processes; the list so far only owns what it holds.
#pragma once

#include <cstdint>
#include <map>

#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VQ7SemaphoreList : public kelp::IRefCountable {
 public:
  // Names compared code unit by code unit (case and accents count).
  struct VStringLess_strict {
    bool operator()(const kelp::VString& a, const kelp::VString& b) const;
  };

  VQ7SemaphoreList();
  size_t GetCount() const { return fSemaphores.size(); }

 protected:
  ~VQ7SemaphoreList() override;

 private:
  std::map<kelp::VString, kelp::IRefCountable*, VStringLess_strict> fSemaphores;  // retained
  kelp::IRefCountable* fSpare = nullptr;  // retained; kept for reuse
  kelp::VCriticalSection fLock;
};
