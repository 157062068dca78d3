// VPicture: a picture as the value model holds it. Until the graphics layer decodes and draws
// pictures, a picture is the bytes it was made from, copied and compared as a whole.
#pragma once

#include <string>
#include <string_view>

#include "platform/basalt/vobject.h"

namespace kelp {

class VPicture : public VObject {
 public:
  VPicture() = default;
  explicit VPicture(std::string_view bytes) : fBytes(bytes) {}
  VPicture(const VPicture&) = default;
  VPicture& operator=(const VPicture&) = default;

  bool IsEmpty() const { return fBytes.empty(); }
  const std::string& GetBytes() const { return fBytes; }
  void SetBytes(std::string_view bytes) { fBytes.assign(bytes); }
  // True when both pictures hold the same data.
  bool IsSameData(const VPicture& other) const { return fBytes == other.fBytes; }

 private:
  std::string fBytes;
};

}  // namespace kelp
