// Objects built on relocatable handles: the handle allocator given to the picture services, a stream
// over a handle, a BLOB value stored in a handle, and the string-or-bytes holder of web responses.
#pragma once

#include <atomic>

#include "platform/basalt/vblob.h"
#include "platform/basalt/vmac_handle_allocator_base.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vstring.h"

// The application's handle allocator: counts the blocks it has allocated and not freed.
class VMacHandleAllocator final : public kelp::VMacHandleAllocatorBase {
 public:
  Handle Allocate(kelp::VSize size) override;
  Handle AllocateFromBuffer(const void* data, kelp::VSize size) override;
  Handle Duplicate(Handle handle) override;
  void Free(Handle handle) override;
  bool SetSize(Handle handle, kelp::VSize size) override;
  kelp::VSize GetSize(Handle handle) override;
  void Lock(Handle handle) override;
  void Unlock(Handle handle) override;
  bool CheckBlock(Handle handle) override { return handle != nullptr; }
  kelp::VMemoryBuffer* ToMemoryBuffer(Handle handle) override;
  void* ToVPtr(Handle handle, kelp::VSize& size) override;
  bool IsLocked(Handle) override { return false; }
  kelp::sWORD MemError() override;

  // Blocks allocated through this allocator and not freed.
  int64_t GetBlockCount() const { return fBlockCount.load(); }

 private:
  std::atomic<int64_t> fBlockCount{0};
};

// A stream over a handle it owns. Writing grows the handle by half again (rounded to 16 bytes) so that
// repeated small writes stay cheap; CloseWriting(true) gives the slack back. Without a handle, opening
// for writing makes a 256-byte one; opening for reading fails with VE_STREAM_NO_HANDLE.
class VMacHandleStream final : public kelp::VStream {
 public:
  // Takes ownership of handle (may be null).
  explicit VMacHandleStream(char** handle = nullptr) : fHandle(handle) {}
  ~VMacHandleStream() override;

  // Gives the handle to the caller and forgets it.
  char** ForgetHandle();
  char** GetHandle() const { return fHandle; }
  int64_t GetCapacity() const { return fCapacity; }

 protected:
  kelp::VError DoOpenReading() override;
  kelp::VError DoOpenWriting() override;
  kelp::VError DoCloseWriting(bool setSize) override;
  kelp::VError DoPutData(const void* data, kelp::VSize size) override;
  kelp::VError DoGetData(void* data, kelp::VSize& size) override;
  kelp::VError DoSetPos(kelp::sLONG8 pos) override;
  kelp::sLONG8 DoGetSize() override { return fSize; }
  kelp::VError DoSetSize(kelp::sLONG8 size) override;

 private:
  // Makes the capacity at least need bytes, growing by the stream's rule; new bytes are zero.
  kelp::VError Grow(int64_t need);

  char** fHandle;         // owned; null until opened for writing or given
  int64_t fCapacity = 0;  // bytes of the handle
  int64_t fSize = 0;      // logical size, never above the capacity
};

// A BLOB value whose bytes are one handle it owns (null while the BLOB is empty and never written).
class VBlobWithMacHandle final : public kelp::VBlob {
 public:
  VBlobWithMacHandle() { SetNull(false); }
  // Takes ownership of handle; the value is not null.
  explicit VBlobWithMacHandle(char** handle);
  VBlobWithMacHandle(const VBlobWithMacHandle& other);
  VBlobWithMacHandle& operator=(const VBlobWithMacHandle&) = delete;
  ~VBlobWithMacHandle() override;

  VBlobWithMacHandle* Clone() const override { return new VBlobWithMacHandle(*this); }
  kelp::VError FromValueSameKind(const kelp::VValue* source) override;

  kelp::VSize GetSize() const override;
  kelp::VError SetSize(kelp::VSize size) override;
  kelp::VError GetData(void* dst, kelp::VSize size, kelp::VSize offset = 0,
                       kelp::VSize* outRead = nullptr) const override;
  kelp::VError PutData(const void* src, kelp::VSize size, kelp::VSize offset = 0) override;

  char** GetHandle() const { return fHandle; }
  // Gives the handle to the caller; the BLOB is left empty.
  char** ForgetHandle();

 protected:
  kelp::VError Assign(const void* src, kelp::VSize size) override;

 private:
  char** fHandle = nullptr;
};

// Holds either a text or a handle of bytes (the answer of a web request, for instance).
class VStringOrBlob : public kelp::IRefCountable {
 public:
  VStringOrBlob() = default;

  // Empties the text and frees the handle; the mode stays.
  void Clear();
  // Text mode; the text is kept in composed Unicode form.
  void SetString(const kelp::VString& text);
  void AppendString(const kelp::VString& text);
  // In text mode out receives the text; in byte mode it is left unchanged. True in text mode.
  bool GetString(kelp::VString& out) const;
  // Byte mode with a copy of handle. A null handle changes nothing. Returns the copy's error code.
  int16_t SetBlob(char** handle);
  // In byte mode the holder's handle (still owned by the holder), else null.
  void GetBlob(char*** handle) const;
  // Frees what *handle held; in byte mode the caller then receives the holder's bytes and the holder
  // is cleared.
  void GrabBlob(char*** handle);
  bool IsBlob() const { return fIsBlob; }

 protected:
  ~VStringOrBlob() override;

 private:
  kelp::VString fString;
  char** fHandle = nullptr;
  bool fIsBlob = false;
};
