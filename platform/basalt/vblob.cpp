// BLOB values: the value operations of VBlob over its storage operations, and the in-memory VBlobWithPtr.
#include "platform/basalt/vblob.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"

namespace kelp {

namespace {

// BLOBs move between a stream and storage this many bytes at a time, so that reading allocates only
// for bytes that really arrived.
constexpr VSize kChunk = 64 * 1024;

// The flat forms store the size in four bytes, so larger BLOBs fail with VE_CANNOT_FLATTEN.
constexpr VSize kMaxFlatSize = std::numeric_limits<uLONG>::max();

}  // namespace

// ---------------------------------------------------------------------------------------------
// VBlob

void VBlob::SetNull(bool isNull) {
  // Becoming null first drops the bytes. Becoming non-null keeps the current size.
  if (isNull) SetSize(0);
  VValueSingle::SetNull(isNull);
}

VError VBlob::FromValue(const VValueSingle& source) {
  if (source.GetValueKind() != VK_BLOB) return _ThrowError(VE_INVALID_PARAMETER);
  return FromValueSameKind(&source);
}

VError VBlob::FromValueSameKind(const VValue* source) {
  const auto* blob = dynamic_cast<const VBlob*>(source);
  if (!blob) return _ThrowError(VE_INVALID_PARAMETER);
  // Assigning a BLOB to itself changes nothing.
  if (blob == this) return VE_OK;
  if (blob->IsNull()) {
    SetNull(true);
    return VE_OK;
  }
  // The copy goes through a temporary buffer with GetData and Assign, so it works between any two
  // kinds of VBlob storage. A size beyond what the vector can hold surfaces as length_error and is
  // reported as VE_MEMORY_FULL.
  std::vector<uBYTE> bytes;
  try {
    bytes.resize(blob->GetSize());
  } catch (const std::bad_alloc&) {
    return _ThrowError(VE_MEMORY_FULL);
  } catch (const std::length_error&) {
    return _ThrowError(VE_MEMORY_FULL);
  }
  if (VError err = blob->GetData(bytes.data(), bytes.size())) return err;
  return Assign(bytes.data(), bytes.size());
}

VError VBlob::Assign(const void* src, VSize size) {
  // If resizing fails, nothing is written.
  if (VError err = SetSize(size)) return err;
  return PutData(src, size, 0);
}

VError VBlob::WriteToStream(VStream* stream) const {
  if (!stream) return _ThrowError(VE_INVALID_PARAMETER);
  VSize size = GetSize();
  if (size > kMaxFlatSize) return _ThrowError(VE_CANNOT_FLATTEN);
  // The count is written as a signed 32-bit value. A size above 0x7FFFFFFF goes out negative, and
  // ReadFromStream reads it back through uLONG.
  if (VError err = stream->PutLong(sLONG(uLONG(size)))) return err;
  std::vector<uBYTE> buffer(std::min(size, kChunk));
  // A 150 KB BLOB (153600 bytes) goes out as 65536, 65536 and 22528 bytes. An empty one writes
  // only the count.
  for (VSize offset = 0; offset < size;) {
    VSize n = std::min(size - offset, kChunk);
    if (VError err = GetData(buffer.data(), n, offset)) return err;
    if (VError err = stream->PutData(buffer.data(), n)) return err;
    offset += n;
  }
  return VE_OK;
}

VError VBlob::ReadFromStream(VStream* stream) {
  if (!stream) return _ThrowError(VE_INVALID_PARAMETER);
  sLONG size = 0;
  if (VError err = stream->GetLong(size)) return err;
  VSize remaining = uLONG(size);
  std::vector<uBYTE> bytes;
  try {
    // Storage grows one chunk at a time, so a corrupt huge count allocates only for the bytes the
    // stream really delivers. A short stream fails with its GetData error.
    while (remaining > 0) {
      VSize n = std::min(remaining, kChunk);
      VSize done = bytes.size();
      bytes.resize(done + n);
      if (VError err = stream->GetData(bytes.data() + done, n)) return err;
      remaining -= n;
    }
  } catch (const std::bad_alloc&) {
    return _ThrowError(VE_MEMORY_FULL);
  }
  // Assigned only after every byte has arrived, so a failed read leaves this value unchanged.
  return Assign(bytes.data(), bytes.size());
}

// Layout: a four-byte count in host byte order, then the bytes. dst needs room for 4 + size, and
// the result points just past the data, or is null on failure.
void* VBlob::WriteToPtr(void* dst) const {
  VSize size = GetSize();
  if (size > kMaxFlatSize) {
    _ThrowError(VE_CANNOT_FLATTEN);
    return nullptr;
  }
  uBYTE* p = static_cast<uBYTE*>(dst);
  uLONG count = uLONG(size);
  std::memcpy(p, &count, 4);
  if (GetData(p + 4, size) != VE_OK) return nullptr;
  return p + 4 + size;
}

const void* VBlob::LoadFromPtr(const void* src) {
  const uBYTE* p = static_cast<const uBYTE*>(src);
  uLONG count;
  std::memcpy(&count, p, 4);
  // Reads the layout WriteToPtr writes and answers the pointer just past the data.
  if (Assign(p + 4, count) != VE_OK) return nullptr;
  return p + 4 + count;
}

// ---------------------------------------------------------------------------------------------
// VBlobWithPtr

VBlobWithPtr::VBlobWithPtr(const void* data, VSize size) {
  const uBYTE* bytes = static_cast<const uBYTE*>(data);
  if (bytes && size) fData.assign(bytes, bytes + size);
}

VError VBlobWithPtr::SetSize(VSize size) {
  try {
    fData.resize(size);
  } catch (const std::bad_alloc&) {
    return _ThrowError(VE_MEMORY_FULL);
  } catch (const std::length_error&) {
    return _ThrowError(VE_MEMORY_FULL);
  }
  // A zero size does not call GotValue, so the null state stays as it was.
  if (size) GotValue();
  return VE_OK;
}

VError VBlobWithPtr::GetData(void* dst, VSize size, VSize offset, VSize* outRead) const {
  // An offset past the end leaves nothing available. With 10 bytes stored, offset 8 and size 4,
  // two bytes are copied, outRead is 2 and the answer is VE_STREAM_EOF.
  VSize available = offset < fData.size() ? fData.size() - offset : 0;
  VSize n = std::min(size, available);
  if (n) std::memcpy(dst, fData.data() + offset, n);
  if (outRead) *outRead = n;
  return n < size ? _ThrowError(VE_STREAM_EOF) : VE_OK;
}

VError VBlobWithPtr::PutData(const void* src, VSize size, VSize offset) {
  // Rejects an offset + size that would overflow. Writing past the end grows the storage, and
  // resize zero-fills any gap before offset.
  if (size > std::numeric_limits<VSize>::max() - offset) return _ThrowError(VE_INVALID_PARAMETER);
  if (offset + size > fData.size()) {
    if (VError err = SetSize(offset + size)) return err;
  }
  if (size) std::memcpy(fData.data() + offset, src, size);
  GotValue();
  return VE_OK;
}

VError VBlobWithPtr::Assign(const void* src, VSize size) {
  const uBYTE* bytes = static_cast<const uBYTE*>(src);
  try {
    // The copy is built before the swap, so an allocation failure leaves fData as it was.
    std::vector<uBYTE> copy(bytes, bytes + size);
    fData.swap(copy);
  } catch (const std::bad_alloc&) {
    return _ThrowError(VE_MEMORY_FULL);
  }
  GotValue();
  return VE_OK;
}

}  // namespace kelp
