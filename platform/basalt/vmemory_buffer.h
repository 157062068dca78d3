// VMemoryBuffer: a block of bytes owned by one holder, handed between the platform's services.
#pragma once

#include <cstring>
#include <vector>

#include "platform/basalt/types.h"

namespace kelp {

class VMemoryBuffer {
 public:
  VMemoryBuffer() = default;
  VMemoryBuffer(const void* data, VSize size)
      : fBytes(static_cast<const uBYTE*>(data), static_cast<const uBYTE*>(data) + size) {}

  const uBYTE* GetDataPtr() const { return fBytes.data(); }
  uBYTE* GetDataPtr() { return fBytes.data(); }
  VSize GetDataSize() const { return fBytes.size(); }

 private:
  std::vector<uBYTE> fBytes;
};

}  // namespace kelp
