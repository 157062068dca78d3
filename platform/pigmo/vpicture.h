// VPicture: a picture value (kind VK_IMAGE). Until the graphics layer decodes and draws pictures, a
// picture is the bytes it was made from, copied and compared as a whole, with the transformation it
// is drawn through, its keywords, and, for a combined picture, the pictures it is made of.
//
// Serial forms (as for BLOBs): a 32-bit size (stream byte order / machine byte order), then the bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/basalt/vvalue_single.h"

namespace kelp {

// An affine transformation of the plane: (x, y) becomes (a x + c y + tx, b x + d y + ty).
struct VAffineTransform {
  Real a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  static VAffineTransform Translation(Real x, Real y) { return {1, 0, 0, 1, x, y}; }
  static VAffineTransform Scaling(Real x, Real y) { return {x, 0, 0, y, 0, 0}; }
  // This transformation applied after other (the matrix product this × other).
  VAffineTransform Multiply(const VAffineTransform& other) const;
  bool IsIdentity() const { return *this == VAffineTransform(); }
  bool operator==(const VAffineTransform&) const = default;
};

// How a combined picture puts its two parts together.
enum EPictureCombination : sLONG {
  ePC_Superimpose = 0,   // the second drawn over the first
  ePC_Beside = 1,        // side by side
  ePC_Below = 2,         // the second under the first
  ePC_Difference = 3,    // what differs between them (the comparison picture)
};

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
  // True when the picture has something to draw: data or parts.
  bool HasContent() const { return !fBytes.empty() || !fParts.empty(); }

  const VAffineTransform& GetTransform() const { return fTransform; }
  void SetTransform(const VAffineTransform& transform) { fTransform = transform; }

  // The keywords of the picture's metadata, separated by spaces; empty when it has none.
  void GetKeywords(VString& out) const;
  void SetKeywords(const VString& keywords);

  // A new combined picture (owned by the caller) of first and second in the mode.
  static VPicture* CreateCombined(const VPicture& first, const VPicture& second, EPictureCombination mode);
  // A new picture (owned by the caller) showing what differs between the two as they are drawn, or
  // null when nothing does.
  static VPicture* CreateDifference(const VPicture& first, const VPicture& second);
  // The parts of a combined picture, and how they are combined.
  const std::vector<VPicture>& GetParts() const { return fParts; }
  EPictureCombination GetCombination() const { return fCombination; }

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
  // Same drawing: data, transformation and parts.
  bool IsSameDrawing(const VPicture& other) const;

  std::string fBytes;                 // the picture's data; empty while null
  VAffineTransform fTransform;        // applied when the picture is drawn; identity by default
  std::u16string fKeywords;           // metadata keywords; not part of the serial forms yet
  std::vector<VPicture> fParts;       // a combined picture's parts (two), else empty
  EPictureCombination fCombination = ePC_Superimpose;  // meaningful with parts only
};

}  // namespace kelp
