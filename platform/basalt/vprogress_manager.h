// VProgressManager: every progress indicator of the program that has a session open, so that the
// long operations running at a moment can be listed whatever process runs them.
//
// An indicator registers itself when its first session begins and leaves when its last one ends (or
// when it is destroyed). GetAllProgressInfo hands out a snapshot of each registered indicator: a
// VRefCountedSessionInfo whose first VProgressIndicatorInfo is the operation itself and whose
// following ones are the sessions nested inside it, in nesting order.
#pragma once

#include <mutex>
#include <vector>

#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vuuid.h"

namespace kelp {

class VProgressIndicator;

// One session of an indicator as it was when the snapshot was taken.
class VProgressIndicatorInfo {
 public:
  VProgressIndicatorInfo(const VUUID& uuid, uLONG startTick, const VString& message, sLONG8 value, sLONG8 maximum,
                         bool canInterrupt, VJSONObject* attached);

  const VUUID& GetUUID() const { return fUUID; }
  // When the session began, in milliseconds of VSystem::GetCurrentTime (32 bits, wrapping).
  uLONG GetStartTime() const { return fStartTick; }
  const VString& GetMessage() const { return fMessage; }
  sLONG8 GetValue() const { return fValue; }
  sLONG8 GetMaximum() const { return fMaximum; }
  bool CanInterrupt() const { return fCanInterrupt; }
  // What the operation attached to describe itself (borrowed; null when nothing).
  VJSONObject* GetAttachedJSONObject() const { return fAttached.Get(); }
  // The JSON form: "uuid" (32 hexadecimal digits), "message", "startTime" (local time with
  // milliseconds and offset), "duration" (milliseconds), "currentValue", "maxValue" (-1 while not
  // known), "interruptible". Properties already in out stay unless replaced.
  void GetJSONObject(VJSONObject& out) const;

 private:
  VUUID fUUID;
  uLONG fStartTick;
  VString fMessage;
  sLONG8 fValue;
  sLONG8 fMaximum;
  bool fCanInterrupt;
  VRefPtr<VJSONObject> fAttached;
};

// The sessions of one indicator, outermost first.
class VRefCountedSessionInfo : public IRefCountable {
 public:
  explicit VRefCountedSessionInfo(std::vector<VProgressIndicatorInfo> infos) : fInfos(std::move(infos)) {}
  const std::vector<VProgressIndicatorInfo>& GetInfos() const { return fInfos; }

 protected:
  ~VRefCountedSessionInfo() override = default;

 private:
  std::vector<VProgressIndicatorInfo> fInfos;
};

class VProgressManager {
 public:
  // The program's manager (never null).
  static VProgressManager* const sProgressManager;

  // Fills out with a snapshot of every indicator that has a session open, in the order they began.
  void GetAllProgressInfo(std::vector<VRefPtr<VRefCountedSessionInfo>>& out);

  // Called by the indicators themselves.
  void _Register(VProgressIndicator* indicator);
  void _Unregister(VProgressIndicator* indicator);

 private:
  std::mutex fLock;  // taken before any indicator's own lock
  std::vector<VProgressIndicator*> fIndicators;  // not retained: each leaves before it goes
};

}  // namespace kelp
