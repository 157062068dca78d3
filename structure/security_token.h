// VSecurityToken: the logged-in user of a process, as the security manager hands it out. Until users
// and groups exist no token is ever made, so every process runs without one (null).
#pragma once

#include "platform/basalt/vobject.h"

class VSecurityToken : public kelp::IRefCountable {
 public:
  VSecurityToken() = default;

 protected:
  ~VSecurityToken() override = default;
};
