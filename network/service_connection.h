// What the client/server connection gives the timer process: the service connection through which a
// remote client serves the requests its server pushes, the network log and the network fatal error
// dialog. There is no client yet: no handler is ever made, the log keeps nothing and the dialog is
// the standard error stream.
#pragma once

#include <cstdint>

#include "platform/basalt/types.h"

namespace kelp {
class VString;
class VSyncEvent;
class IRefCountable;
}  // namespace kelp
class VQ7Database;

// Whether the older network component is in use (never: there is only the current one).
extern bool gUseLegacyNetworkComponent;

class VQ7ServiceConnectionHandler {
 public:
  // The handler of database's service connection (owned by the caller), null when none can be made
  // (always, until the client exists).
  static VQ7ServiceConnectionHandler* Create(VQ7Database* database);
  virtual ~VQ7ServiceConnectionHandler() = default;
  virtual bool Postpone(uint64_t& outTime) = 0;
  virtual bool IsPostponed() = 0;
  // Serves one pending pushed request; whether one was served.
  virtual bool PeekNextRequest() = 0;
  virtual void SetIdleTimeOut(uint32_t value) = 0;
};

// One line of the network log at that level.
void LogNetMessage(const kelp::VString& text, int32_t level);

class VNetworkFatalErrorDialogDelegate {
 public:
  // Shows the network fatal error dialog; closed is set when it closes. Without a dialog layer the
  // error goes to the standard error stream and the dialog counts as closed at once, so that the
  // error dialogs of other processes never wait for it. outDialog receives the open dialog or null.
  static void CreateAndShow(kelp::VError error, kelp::VSyncEvent* closed, kelp::IRefCountable** outDialog);
};
