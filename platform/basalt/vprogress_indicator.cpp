// The progress of a long operation and the user's stop.
#include "platform/basalt/vprogress_indicator.h"

#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vprogress_manager.h"
#include "platform/basalt/vsystem.h"

namespace kelp {

VProgressIndicator::~VProgressIndicator() {
  // An indicator dropped with sessions still open must not stay listed.
  VProgressManager::sProgressManager->_Unregister(this);
  // Drops the single reference that SetAttachedJSONObject took on the attached object.
  if (fAttached) fAttached->Release();
}

// The session is pushed under this lock, but the manager is told only after the lock is released.
// GetAllProgressInfo holds the manager's lock while it takes this one, so registering under fLock
// could deadlock against it. Only the session that finds the list empty registers the indicator.
void VProgressIndicator::BeginSession(sLONG8 maximum, const VString& message, bool canInterrupt) {
  Session session;
  session.fMaximum = maximum;
  session.fMessage = message;
  session.fCanInterrupt = canInterrupt;
  session.fUUID.Regenerate();
  // Truncated to 32 bits, so the tick wraps; readers work with the unsigned difference.
  session.fStartTick = uLONG(VSystem::GetCurrentTime());
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(fLock);
    first = fSessions.empty();
    fSessions.push_back(std::move(session));
  }
  if (first) VProgressManager::sProgressManager->_Register(this);
  DoBeginSession(maximum, message, canInterrupt);
}

// Retaining the new object before releasing the old one means a repeated call with the same object
// never drops its count to zero in between.
void VProgressIndicator::SetAttachedJSONObject(VJSONObject* object) {
  if (object) object->Retain();
  VJSONObject* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(fLock);
    old = fAttached;
    fAttached = object;
  }
  if (old) old->Release();
}

void VProgressIndicator::_GetSessionInfos(std::vector<VProgressIndicatorInfo>& out) const {
  std::lock_guard<std::mutex> lock(fLock);
  for (size_t i = 0; i < fSessions.size(); ++i) {
    const Session& s = fSessions[i];
    // Only the outermost session (index 0) carries the attached object; entries are appended to
    // out, which is not cleared here.
    out.emplace_back(s.fUUID, s.fStartTick, s.fMessage, s.fValue, s.fMaximum, s.fCanInterrupt,
                     i == 0 ? fAttached : nullptr);
  }
}

void VProgressIndicator::BeginUndeterminedSession(const VString& message, bool canInterrupt) {
  BeginSession(-1, message, canInterrupt);
}

void VProgressIndicator::EndSession() {
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(fLock);
    // Without a session there is nothing to end, and the hook is not called.
    if (fSessions.empty()) return;
    fSessions.pop_back();
    last = fSessions.empty();
    // The stop request is cleared only here, so it outlives inner sessions. A Stop during a
    // non-interruptible inner session makes the next Progress of an interruptible outer session
    // answer false.
    if (last) fStopAsked.store(false);
  }
  if (last) VProgressManager::sProgressManager->_Unregister(this);
  DoEndSession();
}

bool VProgressIndicator::Progress(sLONG8 current) {
  sLONG8 maximum = -1;
  bool canInterrupt = true;
  {
    std::lock_guard<std::mutex> lock(fLock);
    if (!fSessions.empty()) {
      fSessions.back().fValue = current;
      maximum = fSessions.back().fMaximum;
      canInterrupt = fSessions.back().fCanInterrupt;
    }
  }
  if (!DoProgress(current, maximum)) fStopAsked.store(true);
  return !(canInterrupt && fStopAsked.load());
}

void VProgressIndicator::Stop() { fStopAsked.store(true); }

sLONG8 VProgressIndicator::GetValue() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fSessions.empty() ? 0 : fSessions.back().fValue;
}

sLONG8 VProgressIndicator::GetMaximum() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fSessions.empty() ? -1 : fSessions.back().fMaximum;
}

VString VProgressIndicator::GetMessage() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fSessions.empty() ? VString() : fSessions.back().fMessage;
}

size_t VProgressIndicator::GetSessionCount() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fSessions.size();
}

}  // namespace kelp
