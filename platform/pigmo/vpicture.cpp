// The picture value: bytes with the value operations and the serial forms of a BLOB.
#include "platform/pigmo/vpicture.h"

#include <algorithm>
#include <cstring>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vstring.h"

namespace kelp {

// Composition of 3×3 matrices with rows (a c tx), (b d ty), (0 0 1). Example:
// Translation(5,0).Multiply(Scaling(2,2)) gives a=2, d=2, tx=5, so x=1 becomes 2·1+5=7: scaling
// first, then translation.
VAffineTransform VAffineTransform::Multiply(const VAffineTransform& o) const {
  return {a * o.a + c * o.b,  b * o.a + d * o.b,  a * o.c + c * o.d,
          b * o.c + d * o.d,  a * o.tx + c * o.ty + tx, b * o.tx + d * o.ty + ty};
}

void VPicture::GetKeywords(VString& out) const { out = VString(fKeywords.data(), VIndex(fKeywords.size())); }

void VPicture::SetKeywords(const VString& keywords) { fKeywords.assign(keywords.View()); }

VPicture* VPicture::CreateCombined(const VPicture& first, const VPicture& second, EPictureCombination mode) {
  auto* picture = new VPicture;
  // The parts are copies, so later changes to first or second do not reach the combined picture.
  picture->fParts = {first, second};
  picture->fCombination = mode;
  picture->GotValue();
  return picture;
}

// Recursive over parts, compared in order. Keywords are not compared, so pictures differing only
// in keywords count as the same drawing.
bool VPicture::IsSameDrawing(const VPicture& other) const {
  if (fBytes != other.fBytes || !(fTransform == other.fTransform) || fCombination != other.fCombination ||
      fParts.size() != other.fParts.size())
    return false;
  for (size_t i = 0; i < fParts.size(); ++i)
    if (!fParts[i].IsSameDrawing(other.fParts[i])) return false;
  return true;
}

VPicture* VPicture::CreateDifference(const VPicture& first, const VPicture& second) {
  // Null means the drawings match; callers must check before using the result.
  if (first.IsSameDrawing(second)) return nullptr;
  return CreateCombined(first, second, ePC_Difference);
}

// Becoming null drops bytes and parts but keeps the transform, keywords and combination. Clearing
// the null state leaves content as it is.
void VPicture::SetNull(bool isNull) {
  if (isNull) {
    fBytes.clear();
    fParts.clear();
  }
  VValueSingle::SetNull(isNull);
}

VError VPicture::FromValue(const VValueSingle& source) { return FromValueSameKind(&source); }

VError VPicture::FromValueSameKind(const VValue* source) {
  const auto* other = dynamic_cast<const VPicture*>(source);
  if (!other) return _ThrowError(VE_INVALID_PARAMETER);
  // The check skips assignment to itself; otherwise every field is copied, keywords and parts
  // included.
  if (other != this) *this = *other;
  return VE_OK;
}

VError VPicture::WriteToStream(VStream* stream) const {
  if (!stream) return _ThrowError(VE_INVALID_PARAMETER);
  // The size must fit the positive range of the 32-bit prefix that ReadFromStream accepts.
  if (fBytes.size() > 0x7FFFFFFFu) return _ThrowError(VE_CANNOT_FLATTEN);
  if (VError err = stream->PutLong(sLONG(fBytes.size()))) return err;
  return stream->PutData(fBytes.data(), fBytes.size());
}

VError VPicture::ReadFromStream(VStream* stream) {
  if (!stream) return _ThrowError(VE_INVALID_PARAMETER);
  sLONG size = 0;
  if (VError err = stream->GetLong(size)) return err;
  // A negative prefix is rejected as bad data rather than read as empty.
  if (size < 0) return _ThrowError(VE_STREAM_BAD_DATA);
  // Read in chunks so that a forged size in a short stream cannot make us allocate it.
  std::string bytes;
  char chunk[65536];
  while (bytes.size() < size_t(size)) {
    // Each pass asks for at most 64 KiB. Example: a size of 100000 reads 65536, then 34464.
    VSize want = std::min(sizeof chunk, size_t(size) - bytes.size());
    VSize got = 0;
    if (VError err = stream->GetData(chunk, want, &got)) return err;
    bytes.append(chunk, got);
  }
  // The bytes are stored only once all of them have arrived, so an error from GetData leaves the
  // picture unchanged.
  SetBytes(bytes);
  return VE_OK;
}

// dst must have GetSpace() bytes, 4 plus the data size. The size is written in machine byte order,
// and the pointer just past the data is returned.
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
  // A negative size loads as an empty picture, and the returned pointer then moves past the 4-byte
  // size only.
  if (size < 0) size = 0;
  SetBytes(std::string_view(p + 4, size_t(size)));
  return p + 4 + size;
}

}  // namespace kelp
