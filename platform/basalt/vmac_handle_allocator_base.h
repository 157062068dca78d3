// VMacHandleAllocatorBase: the allocator of relocatable handles that the platform's picture services
// keep their data in; the application supplies the implementation.
#pragma once

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"

namespace kelp {

class VMemoryBuffer;

class VMacHandleAllocatorBase : public IRefCountable {
 public:
  using Handle = char**;

  // A new handle of size bytes; null on failure.
  virtual Handle Allocate(VSize size) = 0;
  // A new handle holding a copy of size bytes at data; null on failure.
  virtual Handle AllocateFromBuffer(const void* data, VSize size) = 0;
  // A copy of the handle; null on failure.
  virtual Handle Duplicate(Handle handle) = 0;
  virtual void Free(Handle handle) = 0;
  // Resizes; true on success.
  virtual bool SetSize(Handle handle, VSize size) = 0;
  virtual VSize GetSize(Handle handle) = 0;
  virtual void Lock(Handle handle) = 0;
  virtual void Unlock(Handle handle) = 0;
  // True when the handle designates a block.
  virtual bool CheckBlock(Handle handle) = 0;
  // A new buffer with a copy of the bytes (the caller deletes it); null for a null handle or on failure.
  virtual VMemoryBuffer* ToMemoryBuffer(Handle handle) = 0;
  // A new block from malloc with a copy of the bytes (the caller frees it with free()) and its size;
  // null for a null handle or on failure.
  virtual void* ToVPtr(Handle handle, VSize& size) = 0;
  virtual bool IsLocked(Handle handle) = 0;
  // The error of the last handle operation (0 after a success).
  virtual sWORD MemError() = 0;

 protected:
  ~VMacHandleAllocatorBase() override = default;
};

}  // namespace kelp
