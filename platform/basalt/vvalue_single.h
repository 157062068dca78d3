// VValueSingle and the scalar values: booleans, integers of every size, reals, strings, subtable keys.
//
// VValueSingle is the base of every value that holds one datum (as opposed to arrays of values). The
// time stamp, duration, UUID and BLOB values derive from it in their own headers (vtime.h,
// vduration.h, vuuid.h, vblob.h).
//
// Serial forms of the values in this file (see vvalue.h; stream form in stream byte order, flat form
// in machine byte order, same layout):
//   VBoolean 1 byte (0 or 1) · VByte 1 · VWord 2 · VLong and VSubTableKey 4 · VLong8 8 ·
//   VReal and VFloat 8 (IEEE double) · VStringValue: 32-bit count of UTF-16 units, then the units.
#pragma once

#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue.h"

namespace kelp {

class VValueSingle : public VValue {
 public:
  VValueSingle* Clone() const override = 0;
  VError GetValue(VValueSingle& target) const override;
};

// ---------------------------------------------------------------------------------------------
// Numbers

// The shared body of the numeric values: T is the held type (an integer, or double for the reals),
// K the kind. Only the kinds instantiated in vvalue_single.cpp exist.
template <class T, ValueKind K>
class VNumberValue : public VValueSingle {
 public:
  using ValueType = T;

  VNumberValue() = default;
  explicit VNumberValue(T value) : fValue(value) {}

  T Get() const { return fValue; }
  void Set(T value) {
    fValue = value;
    GotValue();
  }

  ValueKind GetValueKind() const override { return K; }
  void SetNull(bool isNull) override;
  VError FromValue(const VValueSingle& source) override;
  VError FromValueSameKind(const VValue* source) override;

  sLONG8 GetLong8() const override;
  Real GetReal() const override;
  // Integers in decimal; reals in the shortest form that reads back to the same double ("0.1", "1e+300").
  void GetString(VString& out) const override;
  // A number read as a duration is a count of milliseconds.
  void GetDuration(VDuration& out) const override;

  VError WriteToStream(VStream* stream) const override;
  VError ReadFromStream(VStream* stream) override;
  VSize GetSpace() const override { return sizeof(T); }
  void* WriteToPtr(void* dst) const override;
  const void* LoadFromPtr(const void* src) override;

 private:
  T fValue{};  // 0 while null
};

extern template class VNumberValue<sBYTE, VK_BYTE>;
extern template class VNumberValue<sWORD, VK_WORD>;
extern template class VNumberValue<sLONG, VK_LONG>;
extern template class VNumberValue<sLONG8, VK_LONG8>;
extern template class VNumberValue<Real, VK_REAL>;
extern template class VNumberValue<Real, VK_FLOAT>;
extern template class VNumberValue<sLONG, VK_SUBTABLE_KEY>;

class VByte final : public VNumberValue<sBYTE, VK_BYTE> {
 public:
  using VNumberValue::VNumberValue;
  VByte* Clone() const override { return new VByte(*this); }
};

class VWord final : public VNumberValue<sWORD, VK_WORD> {
 public:
  using VNumberValue::VNumberValue;
  VWord* Clone() const override { return new VWord(*this); }
};

class VLong final : public VNumberValue<sLONG, VK_LONG> {
 public:
  using VNumberValue::VNumberValue;
  VLong* Clone() const override { return new VLong(*this); }
};

class VLong8 final : public VNumberValue<sLONG8, VK_LONG8> {
 public:
  using VNumberValue::VNumberValue;
  VLong8* Clone() const override { return new VLong8(*this); }
};

class VReal final : public VNumberValue<Real, VK_REAL> {
 public:
  using VNumberValue::VNumberValue;
  VReal* Clone() const override { return new VReal(*this); }

  // The XML Schema form of a double: the shortest decimal text that reads back as the same value
  // ("12", "-0.5", "1.5E+20"), "INF", "-INF" or "NaN".
  static void RealToXMLString(Real value, VString& outText);
  // Reads the longest leading number of text (after spaces): a decimal with "." and an optional
  // exponent, or "INF", "-INF", "NaN". "12-3" reads 12; a text without a number reads 0.
  static Real XMLStringToReal(const VString& text);
};

class VFloat final : public VNumberValue<Real, VK_FLOAT> {
 public:
  using VNumberValue::VNumberValue;
  VFloat* Clone() const override { return new VFloat(*this); }
};

// The key of a subtable record: a 32-bit integer of its own kind.
class VSubTableKey final : public VNumberValue<sLONG, VK_SUBTABLE_KEY> {
 public:
  using VNumberValue::VNumberValue;
  VSubTableKey* Clone() const override { return new VSubTableKey(*this); }
};

// ---------------------------------------------------------------------------------------------
// Booleans

class VBoolean final : public VValueSingle {
 public:
  VBoolean() = default;
  explicit VBoolean(bool value) : fValue(value) {}

  bool Get() const { return fValue; }
  void Set(bool value) {
    fValue = value;
    GotValue();
  }

  ValueKind GetValueKind() const override { return VK_BOOLEAN; }
  VBoolean* Clone() const override { return new VBoolean(*this); }
  void SetNull(bool isNull) override;
  VError FromValue(const VValueSingle& source) override;
  VError FromValueSameKind(const VValue* source) override;

  bool GetBoolean() const override { return fValue; }
  sLONG8 GetLong8() const override { return fValue ? 1 : 0; }
  Real GetReal() const override { return fValue ? 1 : 0; }
  // "true" or "false".
  void GetString(VString& out) const override;

  VError WriteToStream(VStream* stream) const override;
  VError ReadFromStream(VStream* stream) override;
  VSize GetSpace() const override { return 1; }
  void* WriteToPtr(void* dst) const override;
  const void* LoadFromPtr(const void* src) override;

 private:
  bool fValue = false;  // false while null
};

// ---------------------------------------------------------------------------------------------
// The empty value (kind VK_EMPTY): always null, no content, an empty serial form.

class VEmpty final : public VValueSingle {
 public:
  VEmpty() { VValueSingle::SetNull(true); }
  ValueKind GetValueKind() const override { return VK_EMPTY; }
  VEmpty* Clone() const override { return new VEmpty(*this); }
  void SetNull(bool) override {}
  VError FromValue(const VValueSingle&) override { return VE_OK; }
  VError FromValueSameKind(const VValue*) override { return VE_OK; }
  VError WriteToStream(VStream*) const override { return VE_OK; }
  VError ReadFromStream(VStream*) override { return VE_OK; }
  VSize GetSpace() const override { return 0; }
  void* WriteToPtr(void* dst) const override { return dst; }
  const void* LoadFromPtr(const void* src) override { return src; }
};

// ---------------------------------------------------------------------------------------------
// Strings

// The string value (kind VK_STRING); the text itself is a VString, shared with copies.
class VStringValue final : public VValueSingle {
 public:
  VStringValue() = default;
  explicit VStringValue(const VString& value) : fValue(value) {}

  const VString& Get() const { return fValue; }
  void Set(const VString& value) {
    fValue = value;
    GotValue();
  }

  ValueKind GetValueKind() const override { return VK_STRING; }
  VStringValue* Clone() const override { return new VStringValue(*this); }
  void SetNull(bool isNull) override;
  VError FromValue(const VValueSingle& source) override;
  VError FromValueSameKind(const VValue* source) override;

  // Numbers are read from the text in the C locale ("12", "-3.5", "1e3"); text that is not a number
  // reads as 0. GetBoolean is true for "true" (any case) and for a non-zero number.
  bool GetBoolean() const override;
  sLONG8 GetLong8() const override;
  Real GetReal() const override;
  void GetString(VString& out) const override { out = fValue; }

  VError WriteToStream(VStream* stream) const override;
  VError ReadFromStream(VStream* stream) override;
  VSize GetSpace() const override;
  void* WriteToPtr(void* dst) const override;
  const void* LoadFromPtr(const void* src) override;

 private:
  VString fValue;  // empty while null
};

}  // namespace kelp
