// VWindowStack: the windows a process opened, the top one first. So far the language context only
// makes, holds and releases it; the window operations come with the windows of this folder.
#pragma once

#include "platform/basalt/vobject.h"

class VWindowStack : public kelp::IRefCountable {
 public:
  // An empty stack.
  VWindowStack() = default;

 protected:
  ~VWindowStack() override = default;
};
