// VTreeCommands: the registry of the hierarchical lists of a database family, behind the list
// commands. So far it only lives and is shared.
#pragma once

#include "platform/basalt/vobject.h"

class VTreeCommands : public kelp::IRefCountable {
 public:
  VTreeCommands();

 protected:
  ~VTreeCommands() override;
};
