// Shared JSON objects and arrays held in use by a task.
#include "platform/basalt/vjson_shared_locker.h"

#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vsync_event.h"

namespace kelp {

VJSONSharedLocker::VJSONSharedLocker(VJSONObject* target, VStorageLocker* locker) : fObject(target), fLocker(locker) {
  // The target is retained before _Claim waits, and EndUse releases it whether or not the claim
  // succeeded.
  if (fObject) fObject->Retain();
  _Claim();
}

VJSONSharedLocker::VJSONSharedLocker(VJSONArray* target, VStorageLocker* locker) : fArray(target), fLocker(locker) {
  if (fArray) fArray->Retain();
  _Claim();
}

VJSONSharedLocker::~VJSONSharedLocker() { EndUse(); }

void VJSONSharedLocker::_Claim() {
  if (!fLocker) return;
  fLocker->Retain();
  // The locker stays retained even when Use fails; fDeadlocked reports a refused wait.
  fClaimed = fLocker->Use(kWaitForever, &fDeadlocked);
}

void VJSONSharedLocker::EndUse() {
  if (fLocker) {
    // EndUse goes to the storage locker only after a successful Use; clearing fLocker makes later
    // calls skip this.
    if (fClaimed) fLocker->EndUse();
    fLocker->Release();
    fLocker = nullptr;
  }
  fClaimed = false;
  if (fObject) fObject->Release();
  if (fArray) fArray->Release();
  fObject = nullptr;
  fArray = nullptr;
}

}  // namespace kelp
