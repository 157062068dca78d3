// VBlob: the BLOB value (an untyped run of bytes), and VBlobWithPtr, a BLOB held in memory.
//
// VBlob implements everything a value does (copying, serial forms) on top of four storage operations,
// so that a BLOB kept elsewhere (a relocatable memory handle, a record's storage) only has to provide
// GetSize, SetSize, GetData and PutData, plus Clone.
//
// Stream and flat forms: a 32-bit size (stream byte order / machine byte order), then the bytes. A
// BLOB of 4 GiB or more has no serial form (VE_CANNOT_FLATTEN).
#pragma once

#include <vector>

#include "platform/basalt/vvalue_single.h"

namespace kelp {

class VBlob : public VValueSingle {
 public:
  ValueKind GetValueKind() const override { return VK_BLOB; }
  VBlob* Clone() const override = 0;

  // --- storage
  virtual VSize GetSize() const = 0;
  // Changes the size; bytes added are zero. VE_MEMORY_FULL (nothing changes) when memory is short.
  virtual VError SetSize(VSize size) = 0;
  // Copies up to size bytes from offset into dst; outRead (may be null) receives the count copied.
  // Fewer bytes than asked (the end is reached) gives VE_STREAM_EOF after copying those there were.
  virtual VError GetData(void* dst, VSize size, VSize offset = 0, VSize* outRead = nullptr) const = 0;
  // Writes size bytes at offset, growing the BLOB (with zeros between its end and offset).
  virtual VError PutData(const void* src, VSize size, VSize offset = 0) = 0;

  // --- value operations, on top of the storage ones
  // Setting null empties the BLOB.
  void SetNull(bool isNull) override;
  // Only another BLOB converts to a BLOB; any other kind gives VE_INVALID_PARAMETER.
  VError FromValue(const VValueSingle& source) override;
  VError FromValueSameKind(const VValue* source) override;

  VError WriteToStream(VStream* stream) const override;
  // Memory grows with the bytes actually read: a forged size in a short stream fails with
  // VE_STREAM_EOF without allocating it. The BLOB is unchanged on failure.
  VError ReadFromStream(VStream* stream) override;
  VSize GetSpace() const override { return 4 + GetSize(); }
  void* WriteToPtr(void* dst) const override;
  const void* LoadFromPtr(const void* src) override;

 protected:
  // Replaces the whole content with size bytes at src; VE_MEMORY_FULL leaves it unchanged.
  virtual VError Assign(const void* src, VSize size);
};

// A BLOB whose bytes are in memory, owned by the value.
class VBlobWithPtr final : public VBlob {
 public:
  VBlobWithPtr() = default;
  // Starts with a copy of size bytes at data.
  VBlobWithPtr(const void* data, VSize size);

  VBlobWithPtr* Clone() const override { return new VBlobWithPtr(*this); }

  // The GetSize() bytes (null when empty), valid until the BLOB changes.
  const uBYTE* GetDataPtr() const { return fData.data(); }

  VSize GetSize() const override { return fData.size(); }
  VError SetSize(VSize size) override;
  VError GetData(void* dst, VSize size, VSize offset = 0, VSize* outRead = nullptr) const override;
  VError PutData(const void* src, VSize size, VSize offset = 0) override;

 protected:
  VError Assign(const void* src, VSize size) override;

 private:
  std::vector<uBYTE> fData;  // the content; empty while null
};

}  // namespace kelp
