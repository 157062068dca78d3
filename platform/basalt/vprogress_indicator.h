// VProgressIndicator: the progress of a long operation, and the user's request to stop it.
//
// The operation opens a session (BeginSession with its maximum, or BeginUndeterminedSession),
// reports its current value (Progress) and ends the session (EndSession). Sessions nest: an
// operation may run others inside its own; each keeps its own maximum and message. Progress
// answers false once a stop was asked (Stop) in a session that can be interrupted: the operation
// then stops and answers VE_USER_ABORT. The program's indicators (dialogs, the shutdown window)
// derive from it and show what the hooks tell them; the base class shows nothing.
// While a session is open the indicator is listed by the progress manager (vprogress_manager.h),
// each session with an identifier and the time it began.
// All members may be called from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vuuid.h"

namespace kelp {

class VJSONObject;
class VProgressIndicatorInfo;

class VProgressIndicator : public IRefCountable {
 public:
  VProgressIndicator() = default;

  // Opens a session of values 0 to maximum; canInterrupt lets Stop end it.
  void BeginSession(sLONG8 maximum, const VString& message, bool canInterrupt = true);
  // A session whose end is not known (maximum -1).
  void BeginUndeterminedSession(const VString& message, bool canInterrupt = true);
  void EndSession();
  // Reports the current value of the innermost session; false when the operation must stop.
  bool Progress(sLONG8 current);
  // Asks the running operation to stop (kept until the outermost session ends).
  void Stop();
  bool IsStopAsked() const { return fStopAsked.load(); }

  // The innermost session's figures (0, -1 and empty without session) and the sessions open.
  sLONG8 GetValue() const;
  sLONG8 GetMaximum() const;
  VString GetMessage() const;
  size_t GetSessionCount() const;

  // What the operation tells about itself beside its message (the table, the query...), shown with
  // its outermost session by the progress manager; null removes it.
  void SetAttachedJSONObject(VJSONObject* object);
  // A snapshot of the open sessions, outermost first (for the progress manager).
  void _GetSessionInfos(std::vector<VProgressIndicatorInfo>& out) const;

 protected:
  ~VProgressIndicator() override;
  // What the program's indicators show; called without the indicator's lock. DoProgress answering
  // false asks a stop as Stop does.
  virtual void DoBeginSession(sLONG8 /*maximum*/, const VString& /*message*/, bool /*canInterrupt*/) {}
  virtual bool DoProgress(sLONG8 /*current*/, sLONG8 /*maximum*/) { return true; }
  virtual void DoEndSession() {}

 private:
  struct Session {
    sLONG8 fMaximum = -1;
    sLONG8 fValue = 0;
    VString fMessage;
    bool fCanInterrupt = true;
    VUUID fUUID;          // random, given when the session begins
    uLONG fStartTick = 0;  // VSystem::GetCurrentTime when it began
  };
  mutable std::mutex fLock;
  std::vector<Session> fSessions;
  std::atomic<bool> fStopAsked{false};
  VJSONObject* fAttached = nullptr;  // one reference, or null
};

}  // namespace kelp
