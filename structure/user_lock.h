// VQ7UserLock: the design lock that the users-and-groups editor of a process holds while it edits;
// the language context keeps it for the process.
#pragma once

#include "platform/basalt/vobject.h"

class VQ7UserLock : public kelp::IRefCountable {
 public:
  VQ7UserLock() = default;

 protected:
  ~VQ7UserLock() override = default;
};
