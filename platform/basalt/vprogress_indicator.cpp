// The progress of a long operation and the user's stop.
#include "platform/basalt/vprogress_indicator.h"

namespace kelp {

void VProgressIndicator::BeginSession(sLONG8 maximum, const VString& message, bool canInterrupt) {
  {
    std::lock_guard<std::mutex> lock(fLock);
    fSessions.push_back(Session{maximum, 0, message, canInterrupt});
  }
  DoBeginSession(maximum, message, canInterrupt);
}

void VProgressIndicator::BeginUndeterminedSession(const VString& message, bool canInterrupt) {
  BeginSession(-1, message, canInterrupt);
}

void VProgressIndicator::EndSession() {
  {
    std::lock_guard<std::mutex> lock(fLock);
    if (fSessions.empty()) return;
    fSessions.pop_back();
    if (fSessions.empty()) fStopAsked.store(false);
  }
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
