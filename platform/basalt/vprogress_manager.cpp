// The list of the progress indicators that have a session open, and their snapshots.
#include "platform/basalt/vprogress_manager.h"

#include <algorithm>

#include "platform/basalt/vduration.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtime.h"

namespace kelp {

// Never destroyed: indicators released while the program ends still leave it.
VProgressManager* const VProgressManager::sProgressManager = new VProgressManager;

VProgressIndicatorInfo::VProgressIndicatorInfo(const VUUID& uuid, uLONG startTick, const VString& message,
                                               sLONG8 value, sLONG8 maximum, bool canInterrupt, VJSONObject* attached)
    : fUUID(uuid),
      fStartTick(startTick),
      fMessage(message),
      fValue(value),
      fMaximum(maximum),
      fCanInterrupt(canInterrupt),
      fAttached(attached) {}

void VProgressIndicatorInfo::GetJSONObject(VJSONObject& out) const {
  // The unsigned subtraction absorbs one wrap of the 32-bit tick: a start of 0xFFFFFF00 read at
  // 0x00000100 gives 512 ms.
  const sLONG elapsed = sLONG(uLONG(VSystem::GetCurrentTime()) - fStartTick);
  // The tick has no calendar base, so the start time is rebuilt as the current time minus the
  // elapsed milliseconds.
  VTime start = VTime::Now();
  start.AddMilliseconds(-sLONG8(elapsed));
  VString uuid, startText;
  fUUID.GetString(uuid);
  start.GetXMLString(startText, XML_TIME_LOCAL | XML_TIME_WITH_MILLISECONDS);
  out.SetProperty(VString("uuid"), VJSONValue(uuid));
  out.SetProperty(VString("message"), VJSONValue(fMessage));
  out.SetProperty(VString("startTime"), VJSONValue(startText));
  out.SetProperty(VString("duration"), VJSONValue(Real(elapsed)));
  out.SetProperty(VString("currentValue"), VJSONValue(Real(fValue)));
  out.SetProperty(VString("maxValue"), VJSONValue(Real(fMaximum)));
  out.SetProperty(VString("interruptible"), VJSONValue(fCanInterrupt));
}

// The manager's lock is held across each indicator's own lock, the same order the indicators keep.
// An indicator's destructor therefore waits in _Unregister while a snapshot runs. Entries are
// appended to out, and each new snapshot's initial reference is adopted rather than retained
// again.
void VProgressManager::GetAllProgressInfo(std::vector<VRefPtr<VRefCountedSessionInfo>>& out) {
  std::lock_guard<std::mutex> lock(fLock);
  for (VProgressIndicator* indicator : fIndicators) {
    std::vector<VProgressIndicatorInfo> infos;
    indicator->_GetSessionInfos(infos);
    out.push_back(VRefPtr<VRefCountedSessionInfo>::Adopt(new VRefCountedSessionInfo(std::move(infos))));
  }
}

void VProgressManager::_Register(VProgressIndicator* indicator) {
  std::lock_guard<std::mutex> lock(fLock);
  // A linear search keeps each indicator listed once, however many times it registers.
  if (std::find(fIndicators.begin(), fIndicators.end(), indicator) == fIndicators.end()) fIndicators.push_back(indicator);
}

void VProgressManager::_Unregister(VProgressIndicator* indicator) {
  std::lock_guard<std::mutex> lock(fLock);
  // Removes every copy; nothing happens for an indicator not listed, as when the destructor runs
  // after the last EndSession.
  std::erase(fIndicators, indicator);
}

}  // namespace kelp
