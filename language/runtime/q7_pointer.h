// VQ7Pointer: the language's pointer value (to a variable, an array element, a table or a field),
// shared by counted reference between the value cells that hold it.
#pragma once

#include <cstdint>

#include "platform/basalt/vobject.h"

// For now a pointer is only the counted object that value cells share; what it designates and how it
// resolves arrive with the interpreter's variables.
class VQ7Pointer : public kelp::IRefCountable {
 public:
  VQ7Pointer() = default;

 protected:
  ~VQ7Pointer() override = default;
};
