// VMemoryBuffer: a block of bytes owned by one holder, handed between the platform's services.
#pragma once

#include <cstring>
#include <new>
#include <stdexcept>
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

  // Frees the data: the size and the capacity become 0.
  void Clear() { std::vector<uBYTE>().swap(fBytes); }
  // Sets the size to size bytes (new bytes are 0, the capacity grows once as needed). False, with the
  // buffer unchanged, when memory runs out.
  bool SetDataSize(VSize size) {
    try {
      fBytes.resize(size);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    return true;
  }

 private:
  std::vector<uBYTE> fBytes;
};

}  // namespace kelp
