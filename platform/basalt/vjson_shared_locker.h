// VJSONSharedLocker: holds a shared JSON object or array in use (its storage locker claimed) for as
// long as the locker lives or until EndUse.
#pragma once

#include "platform/basalt/vobject.h"

namespace kelp {

class VJSONArray;
class VJSONObject;
class VStorageLocker;

class VJSONSharedLocker : public IRefCountable, public VObject {
 public:
  // Retains the target and claims locker (Use) when there is one: a target without a locker is not
  // shared and is only retained. The claim waits while another task uses the target.
  VJSONSharedLocker(VJSONObject* target, VStorageLocker* locker);
  VJSONSharedLocker(VJSONArray* target, VStorageLocker* locker);
  VJSONSharedLocker(const VJSONSharedLocker&) = delete;
  VJSONSharedLocker& operator=(const VJSONSharedLocker&) = delete;

  // Gives the claim back and drops the target; later calls do nothing.
  void EndUse();
  VJSONObject* GetObject() const { return fObject; }
  VJSONArray* GetArray() const { return fArray; }
  // False when the claim could not be made (the task was killed while it waited, or its wait would
  // have closed a cycle of waits: IsDeadlocked).
  bool IsInUse() const { return fClaimed; }
  bool IsDeadlocked() const { return fDeadlocked; }

 protected:
  ~VJSONSharedLocker() override;

 private:
  void _Claim();

  VJSONObject* fObject = nullptr;   // retained until EndUse
  VJSONArray* fArray = nullptr;     // retained until EndUse
  VStorageLocker* fLocker = nullptr;  // retained until EndUse
  bool fClaimed = false;
  bool fDeadlocked = false;
};

}  // namespace kelp
