// VJSONCloner: deep copies of JSON objects and arrays that keep the original's sharing and cycles.
#pragma once

#include "platform/basalt/types.h"

namespace kelp {

class VJSONValue;
class VJSONObject;
class VJSONArray;

// Copies a JSON graph deeply. Every object and array reachable from the source is copied exactly
// once, so a sub-object reached through two paths is one shared object in the copy too, and a
// cycle in the source is the same cycle in the copy (whose owner must break it as for the source,
// see VJSONObject::ClearAll). Strings share their buffers, which VString copies on write. An object
// with binary content (a picture) is copied by the factory registered for its kind (vjson_binary.h),
// so that the copy is of the same kind; without a factory the copy fails with VE_JSON_NOT_CLONABLE.
// Works with an explicit stack, so depth is limited by memory only.
class VJSONCloner {
 public:
  // flags are kept for subclasses (GetFlags); the plain cloner ignores them.
  explicit VJSONCloner(sLONG flags = 0) : fFlags(flags) {}
  virtual ~VJSONCloner() = default;

  sLONG GetFlags() const { return fFlags; }

  // Sets *out to a new copy of source with one reference for the caller. VE_INVALID_PARAMETER when
  // source or out is null, VE_MEMORY_FULL when memory is short, VE_JSON_NOT_CLONABLE (see above);
  // *out is null on error.
  VError CloneObject(const VJSONObject* source, VJSONObject** out);
  VError CloneArray(const VJSONArray* source, VJSONArray** out);
  // out becomes a deep copy of source (a plain copy for values that are not objects or arrays).
  // On error out is unchanged. source and out may be the same value.
  VError CloneValue(const VJSONValue& source, VJSONValue& out);

 private:
  sLONG fFlags;
};

}  // namespace kelp
