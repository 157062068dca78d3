// VQ7WebSessionManager: the web processes of the sessions the program serves, found by the engine
// context of their session. VQ7WebProcess: one of them, a language process that runs the requests of
// a web or REST session in its own task.
//
// The web server binds each web process it starts to the engine context of its session and unbinds it
// when the process ends; until the server exists nothing is bound and every lookup answers none.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vuuid.h"

namespace kelp {
class VString;
class VTask;
}  // namespace kelp

class VLanguageProcess;

class VQ7WebProcess : public kelp::IRefCountable {
 public:
  // messagingTask (retained) runs the process's messages; process (borrowed) is its process record,
  // which lives at least as long as the web process is bound.
  VQ7WebProcess(kelp::VTask* messagingTask, VLanguageProcess* process);

  kelp::VTask* GetMessagingTask() const { return fMessagingTask; }
  VLanguageProcess* GetProcess() const { return fProcess; }

 protected:
  ~VQ7WebProcess() override;

 private:
  kelp::VTask* fMessagingTask;  // retained
  VLanguageProcess* fProcess;          // borrowed
};

class VQ7WebSessionManager {
 public:
  // The program's manager.
  static VQ7WebSessionManager* Get();

  // The web process bound to the engine context contextID (a new reference the caller gives back
  // with ReleaseWebProcess), or null. A session kept for timeoutSeconds, of sessionKind ("REST") and
  // sessionID (null: any) is what the server would open for a context it does not serve yet; it
  // opens none.
  VQ7WebProcess* RetainWebProcessWithDBJ6ContextUUID(const kelp::VUUID& contextID, int32_t timeoutSeconds,
                                                     const kelp::VString& sessionKind, const kelp::VUUID& sessionID);
  // Gives back a reference from RetainWebProcessWithDBJ6ContextUUID (null: nothing).
  void ReleaseWebProcess(VQ7WebProcess* process);

  // Binds process (retained) to the engine context contextID, replacing the one bound before;
  // Unbind lets the binding go.
  void BindWebProcess(const kelp::VUUID& contextID, VQ7WebProcess* process);
  void UnbindWebProcess(const kelp::VUUID& contextID);

 private:
  std::mutex fLock;  // the bindings; any thread
  std::map<kelp::VUUID, kelp::VRefPtr<VQ7WebProcess>> fProcesses;
};
