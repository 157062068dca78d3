// The outside path of a value: a file of its own where the value's owner (a database's record)
// keeps the value instead of its own storage, and the store that owner installs on the value to
// check, resolve and read that file.
//
// An outside path is "" (the value is kept inside, the default), "*" (the owner chooses a file when
// it saves the value) or a path: one that does not start with "/", or one set as relative, is
// relative to the store's folder.
//
// The path and the store are kept beside the value, by its address, so that every value can have
// them without carrying room for them. The owner of a value that has been given an outside path or
// a store calls ForgetOutsidePath before the value goes away (a value destroyed without it would
// leave its path to the next value made at the same address); values that never had one cost
// nothing.
#pragma once

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"

namespace kelp {

class VString;
class VValue;

class VValueOutsideStore : public IRefCountable {
 public:
  // VE_OK when a value may be kept at path ("*": a file the store chooses); otherwise the refusal
  // (pushed on the error stack).
  virtual VError CheckOutsidePath(const VString& path) const = 0;
  // The full path of path; false when it cannot be made one.
  virtual bool GetFullOutsidePath(const VString& path, VString& outFullPath) const = 0;
  // Replaces the content of value with that of the file at path (its outside path stays).
  virtual VError LoadFromOutsidePath(VValue& value, const VString& path) const = 0;

 protected:
  ~VValueOutsideStore() override = default;
};

// The value's outside path; without outIsRelative, a relative path is answered as its full path
// when the value has a store. Empty for a value kept inside.
void GetOutsidePath(const VValue& value, VString& out, bool* outIsRelative = nullptr);
// Sets the outside path ("" keeps the value inside again). When the value has a store, the store
// checks the path first: a refused path (its error returned) leaves the value as it was. A path
// holding a zero character is refused with VE_INVALID_PATH.
VError SetOutsidePath(VValue& value, const VString& path, bool isRelative);
// Takes the content of the file the outside path names: VE_OK and nothing done for "" and "*",
// VE_UNIMPLEMENTED (pushed) for a value without a store, else the store's answer.
VError ReloadFromOutsidePath(VValue& value);
bool HasOutsidePath(const VValue& value);

// The store of the value's owner (retained beside the value); null detaches it.
void SetOutsideStore(VValue& value, VValueOutsideStore* store);
// A new reference to the value's store, or null.
VValueOutsideStore* RetainOutsideStore(const VValue& value);

// Gives to the outside path and store of from (none included).
void CopyOutsidePath(const VValue& from, VValue& to);
// Forgets the value's path and store; cheap when no value has any.
void ForgetOutsidePath(const VValue& value);

}  // namespace kelp
