// VUUID: a 16-byte universally unique identifier, random (version 4) when generated, with its text forms.
#pragma once

#include <array>
#include <compare>
#include <cstring>
#include <functional>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_single.h"

namespace kelp {

// Sixteen bytes in the order they are written and shown. All zero is the null UUID, which is also
// the default: IsNull() is true exactly when every byte is zero.
//
// As a value (kind VK_UUID): GetString is the 32-digit text (empty when null, as for every null
// value); it takes UUIDs and text in either form. Stream and flat forms: the 16 bytes as they are.
class VUUID final : public VValueSingle {
 public:
  static constexpr VSize kSize = 16;
  using Bytes = std::array<uBYTE, kSize>;

  VUUID() { VValueSingle::SetNull(true); }
  explicit VUUID(const Bytes& bytes) : fBytes(bytes) { SyncNull(); }

  // Fills the UUID with fresh random bytes from the kernel's cryptographic source and marks it as a
  // random UUID (version 4, variant 10). Returns VE_UNIMPLEMENTED (pushed, nothing changed) when
  // the system has no such source.
  VError Regenerate();

  // kSize bytes.
  void FromBuffer(const void* bytes);
  void ToBuffer(void* bytes) const { std::memcpy(bytes, fBytes.data(), kSize); }
  const Bytes& GetBytes() const { return fBytes; }

  // Setting null zeroes the bytes; clearing it cannot make a zero UUID other than null.
  void SetNull(bool isNull) override;

  // 32 upper-case hexadecimal digits, no dashes: "0F8FAD5BD9CB469FA16570867728950E".
  void GetString(VString& outText) const override;
  // The 8-4-4-4-12 form with lower-case digits: "0f8fad5b-d9cb-469f-a165-70867728950e"; empty
  // when null.
  void GetDashedString(VString& outText) const;
  // Reads either form, digits in any case. Anything else (braces, spaces, other lengths, a misplaced
  // dash) returns false and changes nothing.
  bool FromString(const VString& text);

  // Byte-wise order, so that sorting by UUID is the same as sorting by its text.
  bool operator==(const VUUID& other) const { return fBytes == other.fBytes; }
  std::strong_ordering operator<=>(const VUUID& other) const { return fBytes <=> other.fBytes; }

  // --- value operations
  ValueKind GetValueKind() const override { return VK_UUID; }
  VUUID* Clone() const override { return new VUUID(*this); }
  VError FromValue(const VValueSingle& source) override;
  VError FromValueSameKind(const VValue* source) override;
  VError WriteToStream(VStream* stream) const override;
  VError ReadFromStream(VStream* stream) override;
  VSize GetSpace() const override { return kSize; }
  void* WriteToPtr(void* dst) const override;
  const void* LoadFromPtr(const void* src) override;

 private:
  // Keeps the null flag equal to "all bytes are zero".
  void SyncNull() { VValueSingle::SetNull(fBytes == Bytes{}); }

  Bytes fBytes{};
};

}  // namespace kelp

template <>
struct std::hash<kelp::VUUID> {
  size_t operator()(const kelp::VUUID& id) const noexcept {
    // The bytes are random or chosen by whoever made them: mix all of them rather than trust any half.
    size_t h = 1469598103934665603ull;
    for (kelp::uBYTE b : id.GetBytes()) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};
