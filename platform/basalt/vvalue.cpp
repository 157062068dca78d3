// The value family's shared behaviour: the default conversions of VValue and the factory by kind.
#include "platform/basalt/vvalue.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/basalt/vblob.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_single.h"

namespace kelp {

namespace {

// Rounds to nearest, halves away from zero, saturating; NaN gives 0.
sLONG8 RealToLong8(Real r) {
  if (std::isnan(r)) return 0;
  // 2^63 is exactly representable; everything at or above it saturates.
  if (r >= 9223372036854775808.0) return std::numeric_limits<sLONG8>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<sLONG8>::min();
  Real rounded = std::round(r);
  if (rounded >= 9223372036854775808.0) return std::numeric_limits<sLONG8>::max();
  return sLONG8(rounded);
}

template <class T>
T Saturate(sLONG8 v) {
  return T(std::clamp<sLONG8>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

}  // namespace

VValueSingle* VValue::NewValueFromKind(ValueKind kind) {
  switch (kind) {
    case VK_BOOLEAN: return new VBoolean();
    case VK_BYTE: return new VByte();
    case VK_WORD: return new VWord();
    case VK_LONG: return new VLong();
    case VK_LONG8: return new VLong8();
    case VK_REAL: return new VReal();
    case VK_FLOAT: return new VFloat();
    case VK_TIME: return new VTime();
    case VK_DURATION: return new VDuration();
    case VK_STRING: return new VStringValue();
    case VK_BLOB: return new VBlobWithPtr();
    case VK_UUID: return new VUUID();
    case VK_SUBTABLE_KEY: return new VSubTableKey();
    case VK_EMPTY: return new VEmpty();
    case VK_IMAGE:
    case VK_TEXT:
    case VK_SUBTABLE:
    case VK_OBJECT:
      break;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Assignment: a value that does not override these takes nothing.

VError VValue::FromValue(const VValueSingle&) { return _ThrowError(VE_INVALID_PARAMETER); }

VError VValue::FromValueSameKind(const VValue*) { return _ThrowError(VE_INVALID_PARAMETER); }

VError VValue::GetValue(VValueSingle&) const { return _ThrowError(VE_INVALID_PARAMETER); }

VError VValueSingle::GetValue(VValueSingle& target) const { return target.FromValue(*this); }

// ---------------------------------------------------------------------------------------------
// Scalar readers: each derives from the next wider one, down to GetReal, which has no form here.

bool VValue::GetBoolean() const { return GetReal() != 0; }

sWORD VValue::GetWord() const { return Saturate<sWORD>(GetLong8()); }

sLONG VValue::GetLong() const { return Saturate<sLONG>(GetLong8()); }

sLONG8 VValue::GetLong8() const { return RealToLong8(GetReal()); }

Real VValue::GetReal() const { return 0; }

void VValue::GetString(VString& out) const { out.Clear(); }

void VValue::GetTime(VTime& out) const { out.SetNull(true); }

void VValue::GetDuration(VDuration& out) const { out.SetNull(true); }

}  // namespace kelp
