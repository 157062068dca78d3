// The handle allocator, handle stream, handle BLOB and string-or-bytes holder.
#include "core/text/mac_handle_values.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/text/legacy_handles.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vmemory_buffer.h"

using kelp::VError;
using kelp::VSize;

// ================================================================================================
// VMacHandleAllocator

VMacHandleAllocator::Handle VMacHandleAllocator::Allocate(VSize size) {
  // The counter only moves when the block was really made, so a failed allocation leaves
  // GetBlockCount unchanged.
  Handle h = nouvhandle(int64_t(size));
  if (h) ++fBlockCount;
  return h;
}

VMacHandleAllocator::Handle VMacHandleAllocator::AllocateFromBuffer(const void* data, VSize size) {
  Handle h = Allocate(size);
  // The copy is skipped for a zero size, so an empty block never touches data; the block is left
  // as the allocation made it if the copy does not run.
  if (h && size) std::memcpy(*h, data, size);
  return h;
}

VMacHandleAllocator::Handle VMacHandleAllocator::Duplicate(Handle handle) {
  Handle copy = nullptr;
  // Both a non-zero result and a missing copy count as failure; the tests expect
  // Duplicate(nullptr) to give null. Only a real copy is counted.
  if (handletohandle(handle, &copy) != 0 || !copy) return nullptr;
  ++fBlockCount;
  return copy;
}

void VMacHandleAllocator::Free(Handle handle) {
  if (!handle) return;
  // A null handle returns before the count is touched, so Free(nullptr) keeps GetBlockCount
  // unchanged.
  effhandle(handle);
  --fBlockCount;
}

bool VMacHandleAllocator::SetSize(Handle handle, VSize size) {
  // A null handle is refused up front; sethsize reports success with 0.
  return handle && sethsize(handle, int64_t(size)) == 0;
}

// The tests expect a null handle to give 0.
VSize VMacHandleAllocator::GetSize(Handle handle) { return VSize(gethsize(handle)); }

void VMacHandleAllocator::Lock(Handle handle) {
  if (handle) wlock(handle);
}

void VMacHandleAllocator::Unlock(Handle handle) {
  if (handle) wunlock(handle);
}

kelp::VMemoryBuffer* VMacHandleAllocator::ToMemoryBuffer(Handle handle) {
  if (!handle) return nullptr;
  // The nothrow form gives null instead of throwing when memory runs out; the caller owns and
  // deletes the buffer.
  return new (std::nothrow) kelp::VMemoryBuffer(*handle, VSize(gethsize(handle)));
}

void* VMacHandleAllocator::ToVPtr(Handle handle, VSize& size) {
  if (!handle) return nullptr;
  size = VSize(gethsize(handle));
  // At least one byte is requested, so an empty handle still yields a non-null block that the
  // caller releases with std::free. size is set even if malloc fails.
  void* block = std::malloc(std::max<VSize>(size, 1));
  if (block && size) std::memcpy(block, *handle, size);
  return block;
}

kelp::sWORD VMacHandleAllocator::MemError() { return os::MemError(); }

// ================================================================================================
// VMacHandleStream

namespace {
// The stream's growth rule: half again, plus 15, down to a multiple of 16.
int64_t GrownCapacity(int64_t need) { return (need + need / 2 + 15) & ~int64_t(15); }
}  // namespace

VMacHandleStream::~VMacHandleStream() {
  // Closing runs first, while fHandle is still the stream's handle.
  if (IsWriting()) CloseWriting(true);
  effhandle(fHandle);
}

char** VMacHandleStream::ForgetHandle() {
  char** h = fHandle;
  fHandle = nullptr;
  // Size and capacity are reset with the handle, so the stream then reports 0 bytes.
  fCapacity = fSize = 0;
  return h;
}

VError VMacHandleStream::DoOpenReading() {
  if (!fHandle) return kelp::VE_STREAM_NO_HANDLE;
  // A reading stream has no slack: capacity and size are both the handle's size.
  fCapacity = fSize = gethsize(fHandle);
  return kelp::VE_OK;
}

VError VMacHandleStream::DoOpenWriting() {
  if (fHandle) {
    // Writing over a given handle keeps all its bytes as the size, so a short write at the start
    // does not shorten it.
    fCapacity = fSize = gethsize(fHandle);
    return kelp::VE_OK;
  }
  // Zero-filled, like every growth below, so that a gap left by a seek never shows stale bytes.
  fHandle = nouvhandle(256, 0);
  if (!fHandle) return kelp::VE_STREAM_NO_HANDLE;
  fCapacity = 256;
  fSize = 0;
  return kelp::VE_OK;
}

VError VMacHandleStream::DoCloseWriting(bool setSize) {
  // The handle is trimmed only when asked and only if there is slack; on failure fCapacity keeps
  // its old value.
  if (setSize && fHandle && fCapacity != fSize) {
    if (sethsize(fHandle, fSize) != 0) return kelp::VE_MEMORY_FULL;
    fCapacity = fSize;
  }
  return kelp::VE_OK;
}

VError VMacHandleStream::Grow(int64_t need) {
  if (need <= fCapacity) return kelp::VE_OK;
  // The result is never below need, since the rounding takes off at most 15. For example 300 gives
  // 300 + 150 + 15 = 465, down to 464.
  int64_t capacity = GrownCapacity(need);
  if (sethsize(fHandle, capacity, 0) != 0) return kelp::VE_MEMORY_FULL;
  fCapacity = capacity;
  return kelp::VE_OK;
}

VError VMacHandleStream::DoPutData(const void* data, VSize size) {
  if (!fHandle) return kelp::VE_STREAM_NO_HANDLE;
  int64_t pos = GetPos();
  // end may lie inside the current size (an overwrite) or past it (an append).
  int64_t end = pos + int64_t(size);
  if (VError err = Grow(end); err != kelp::VE_OK) return err;
  if (size) std::memcpy(*fHandle + pos, data, size);
  // An overwrite inside the data keeps the size; only writing past the end raises it.
  fSize = std::max(fSize, end);
  return kelp::VE_OK;
}

VError VMacHandleStream::DoGetData(void* data, VSize& size) {
  if (!fHandle) {
    size = 0;
    return kelp::VE_STREAM_NO_HANDLE;
  }
  int64_t pos = GetPos();
  if (pos >= fSize) {
    // Asking for zero bytes at the end is not an error; asking for more is VE_STREAM_EOF.
    bool wanted = size > 0;
    size = 0;
    return wanted ? kelp::VE_STREAM_EOF : kelp::VE_OK;
  }
  VSize available = VSize(fSize - pos);
  VError err = kelp::VE_OK;
  // A short read copies what is left and reports EOF. With 100 bytes, position 95 and 10 asked, 5
  // bytes are copied.
  if (size > available) {
    size = available;
    err = kelp::VE_STREAM_EOF;
  }
  if (size) std::memcpy(data, *fHandle + pos, size);
  return err;
}

VError VMacHandleStream::DoSetPos(kelp::sLONG8 pos) {
  if (!IsWriting()) return kelp::VE_OK;  // a reading stream never grows past its bytes
  // Seeking past the capacity grows it zero-filled by the stream's rule: from 256, a seek to 1000
  // gives 1000 + 500 + 15 = 1515, down to 1504.
  if (fCapacity < pos) {
    int64_t capacity = GrownCapacity(pos);
    if (sethsize(fHandle, capacity, 0) != 0) return kelp::VE_MEMORY_FULL;
    fCapacity = capacity;
  }
  // The gap up to pos counts as data, so seeking to 1000 makes the size 1000 before anything is
  // written.
  fSize = std::max(fSize, int64_t(pos));
  return kelp::VE_OK;
}

VError VMacHandleStream::DoSetSize(kelp::sLONG8 size) {
  if (!fHandle) return kelp::VE_STREAM_NO_HANDLE;
  // The size is set exactly, with no slack, and new bytes are zero.
  if (sethsize(fHandle, size, 0) != 0) return kelp::VE_MEMORY_FULL;
  fCapacity = fSize = size;
  return kelp::VE_OK;
}

// ================================================================================================
// VBlobWithMacHandle

VBlobWithMacHandle::VBlobWithMacHandle(char** handle) : fHandle(handle) { SetNull(false); }

VBlobWithMacHandle::VBlobWithMacHandle(const VBlobWithMacHandle& other) : VBlob(other) {
  // Each copy gets its own duplicate handle, which is what Clone relies on.
  handletohandle(other.fHandle, &fHandle);
}

VBlobWithMacHandle::~VBlobWithMacHandle() { effhandle(fHandle); }

char** VBlobWithMacHandle::ForgetHandle() {
  char** h = fHandle;
  fHandle = nullptr;
  return h;
}

VError VBlobWithMacHandle::FromValueSameKind(const kelp::VValue* source) {
  auto* other = dynamic_cast<const VBlobWithMacHandle*>(source);
  if (!other) return VBlob::FromValueSameKind(source);
  // Copying onto itself is done without touching the handle.
  if (other == this) return kelp::VE_OK;
  char** copy = nullptr;
  // The copy is made before the old handle is freed, so a failure leaves this BLOB as it was.
  if (handletohandle(other->fHandle, &copy) != 0) return kelp::_ThrowError(kelp::VE_MEMORY_FULL);
  effhandle(fHandle);
  fHandle = copy;
  SetNull(other->IsNull());
  return kelp::VE_OK;
}

VSize VBlobWithMacHandle::GetSize() const { return VSize(gethsize(fHandle)); }

VError VBlobWithMacHandle::SetSize(VSize size) {
  if (!fHandle) {
    // An empty BLOB with no handle stays without one when set to 0; only a real size creates the
    // zero-filled handle.
    if (size == 0) return kelp::VE_OK;
    fHandle = nouvhandle(int64_t(size), 0);
    return fHandle ? kelp::VE_OK : kelp::_ThrowError(kelp::VE_MEMORY_FULL);
  }
  // An existing handle is resized in place; new bytes are zero and SetSize(0) keeps a 0-byte
  // handle.
  if (sethsize(fHandle, int64_t(size), 0) != 0) return kelp::_ThrowError(kelp::VE_MEMORY_FULL);
  return kelp::VE_OK;
}

VError VBlobWithMacHandle::GetData(void* dst, VSize size, VSize offset, VSize* outRead) const {
  VSize total = GetSize();
  // An offset at or past the end reads nothing. With 11 bytes, offset 8 and size 10 give 3 bytes
  // and VE_STREAM_EOF.
  VSize n = offset < total ? std::min(size, total - offset) : 0;
  if (n) std::memcpy(dst, *fHandle + offset, n);
  if (outRead) *outRead = n;
  return n == size ? kelp::VE_OK : kelp::_ThrowError(kelp::VE_STREAM_EOF);
}

VError VBlobWithMacHandle::PutData(const void* src, VSize size, VSize offset) {
  VSize end = offset + size;
  // Writing past the end first extends the BLOB zero-filled. "world" at offset 6 of an empty BLOB
  // gives 11 bytes, the first 6 zero. SetSize has already raised the error, so it is only returned
  // here.
  if (end > GetSize() && SetSize(end) != kelp::VE_OK) return kelp::VE_MEMORY_FULL;
  if (size) std::memcpy(*fHandle + offset, src, size);
  SetNull(false);
  return kelp::VE_OK;
}

VError VBlobWithMacHandle::Assign(const void* src, VSize size) {
  // The new handle is filled before the old one is freed, so on failure the BLOB keeps its bytes.
  char** h = nouvhandle(int64_t(size));
  if (!h) return kelp::_ThrowError(kelp::VE_MEMORY_FULL);
  if (size) std::memcpy(*h, src, size);
  effhandle(fHandle);
  fHandle = h;
  return kelp::VE_OK;
}

// ================================================================================================
// VStringOrBlob

VStringOrBlob::~VStringOrBlob() { effhandle(fHandle); }

void VStringOrBlob::Clear() {
  fString.Clear();
  effhandle(&fHandle);
}

void VStringOrBlob::SetString(const kelp::VString& text) {
  // Only the flag changes mode; any handle held stays until Clear or the destructor.
  fIsBlob = false;
  fString = text.Composed();
}

void VStringOrBlob::AppendString(const kelp::VString& text) {
  fIsBlob = false;
  fString.AppendString(text.Composed());
}

bool VStringOrBlob::GetString(kelp::VString& out) const {
  if (fIsBlob) return false;
  out = fString;
  return true;
}

int16_t VStringOrBlob::SetBlob(char** handle) {
  // A null handle, or one whose block pointer is null, returns 0 with the text, handle and mode
  // left as they were.
  if (!handle || !*handle) return 0;
  // Clear runs before the copy, so a failed copy still drops the old contents and keeps the
  // previous mode.
  Clear();
  char** copy = nullptr;
  int16_t err = handletohandle(handle, &copy);
  fHandle = copy;
  if (copy) fIsBlob = true;
  return err;
}

// The handle is lent, not given: the holder still frees it.
void VStringOrBlob::GetBlob(char*** handle) const { *handle = fIsBlob ? fHandle : nullptr; }

void VStringOrBlob::GrabBlob(char*** handle) {
  effhandle(handle);
  if (fIsBlob && fHandle) {
    *handle = fHandle;  // handed over rather than copied: same result, no allocation that could fail
    // fHandle is emptied before Clear, so Clear cannot free the block just handed to the caller;
    // the mode stays byte mode, but GetBlob then yields null.
    fHandle = nullptr;
    Clear();
  }
}
