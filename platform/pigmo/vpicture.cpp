// The picture value: bytes with the value operations and the serial forms of a BLOB.
#include "platform/pigmo/vpicture.h"

#include <algorithm>
#include <cstring>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"

namespace kelp {

void VPicture::SetNull(bool isNull) {
  if (isNull) fBytes.clear();
  VValueSingle::SetNull(isNull);
}

VError VPicture::FromValue(const VValueSingle& source) { return FromValueSameKind(&source); }

VError VPicture::FromValueSameKind(const VValue* source) {
  const auto* other = dynamic_cast<const VPicture*>(source);
  if (!other) return _ThrowError(VE_INVALID_PARAMETER);
  if (other != this) *this = *other;
  return VE_OK;
}

VError VPicture::WriteToStream(VStream* stream) const {
  if (!stream) return _ThrowError(VE_INVALID_PARAMETER);
  if (fBytes.size() > 0x7FFFFFFFu) return _ThrowError(VE_CANNOT_FLATTEN);
  if (VError err = stream->PutLong(sLONG(fBytes.size()))) return err;
  return stream->PutData(fBytes.data(), fBytes.size());
}

VError VPicture::ReadFromStream(VStream* stream) {
  if (!stream) return _ThrowError(VE_INVALID_PARAMETER);
  sLONG size = 0;
  if (VError err = stream->GetLong(size)) return err;
  if (size < 0) return _ThrowError(VE_STREAM_BAD_DATA);
  // Read in chunks so that a forged size in a short stream cannot make us allocate it.
  std::string bytes;
  char chunk[65536];
  while (bytes.size() < size_t(size)) {
    VSize want = std::min(sizeof chunk, size_t(size) - bytes.size());
    VSize got = 0;
    if (VError err = stream->GetData(chunk, want, &got)) return err;
    bytes.append(chunk, got);
  }
  SetBytes(bytes);
  return VE_OK;
}

void* VPicture::WriteToPtr(void* dst) const {
  auto* p = static_cast<char*>(dst);
  sLONG size = sLONG(fBytes.size());
  std::memcpy(p, &size, 4);
  std::memcpy(p + 4, fBytes.data(), fBytes.size());
  return p + 4 + fBytes.size();
}

const void* VPicture::LoadFromPtr(const void* src) {
  const auto* p = static_cast<const char*>(src);
  sLONG size;
  std::memcpy(&size, p, 4);
  if (size < 0) size = 0;
  SetBytes(std::string_view(p + 4, size_t(size)));
  return p + 4 + size;
}

}  // namespace kelp
