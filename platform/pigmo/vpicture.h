// VPicture: a picture value (kind VK_IMAGE). Until the graphics layer decodes and draws pictures, a
// picture is the bytes it was made from, copied and compared as a whole.
//
// Serial forms (as for BLOBs): a 32-bit size (stream byte order / machine byte order), then the bytes.
#pragma once

#include <string>
#include <string_view>

#include "platform/basalt/vvalue_single.h"

namespace kelp {

class VPicture final : public VValueSingle {
 public:
  VPicture() = default;
  explicit VPicture(std::string_view bytes) : fBytes(bytes) {}
  VPicture(const VPicture&) = default;
  VPicture& operator=(const VPicture&) = default;

  bool IsEmpty() const { return fBytes.empty(); }
  const std::string& GetBytes() const { return fBytes; }
  void SetBytes(std::string_view bytes) {
    fBytes.assign(bytes);
    GotValue();
  }
  // True when both pictures hold the same data.
  bool IsSameData(const VPicture& other) const { return fBytes == other.fBytes; }

  ValueKind GetValueKind() const override { return VK_IMAGE; }
  VPicture* Clone() const override { return new VPicture(*this); }
  void SetNull(bool isNull) override;
  // Only another picture converts to a picture.
  VError FromValue(const VValueSingle& source) override;
  VError FromValueSameKind(const VValue* source) override;

  VError WriteToStream(VStream* stream) const override;
  VError ReadFromStream(VStream* stream) override;
  VSize GetSpace() const override { return 4 + fBytes.size(); }
  void* WriteToPtr(void* dst) const override;
  const void* LoadFromPtr(const void* src) override;

 private:
  std::string fBytes;  // the picture's data; empty while null
};

}  // namespace kelp
