// The object value.
#include "platform/basalt/vobject_value.h"

#include "platform/basalt/verror.h"

namespace kelp {

// Clearing to null also drops the held reference; SetNull(false) keeps whatever object is already
// held.
void VObjectValue::SetNull(bool isNull) {
  if (isNull) fObject = nullptr;
  VValueSingle::SetNull(isNull);
}

VError VObjectValue::FromValue(const VValueSingle& source) { return FromValueSameKind(&source); }

VError VObjectValue::FromValueSameKind(const VValue* source) {
  const auto* other = dynamic_cast<const VObjectValue*>(source);
  if (!other) return _ThrowError(VE_INVALID_PARAMETER);
  // Copying from itself is skipped; otherwise the assignment makes this value share the other's
  // object.
  if (other != this) *this = *other;
  return VE_OK;
}

// Both stream directions always fail, so these values cannot be flattened.
VError VObjectValue::WriteToStream(VStream*) const { return _ThrowError(VE_CANNOT_FLATTEN); }
VError VObjectValue::ReadFromStream(VStream*) { return _ThrowError(VE_CANNOT_FLATTEN); }

}  // namespace kelp
